#!/usr/bin/env bash
# Writes the tool's man page from its own help texts with help2man: the
# top-level --help, then each subcommand's, so the page and --help agree.
#   make-manpage.sh TOOL OUT
set -euo pipefail
tool=$1 out=$2
include=$(mktemp)
trap 'rm -f "$include"' EXIT
# A help text as roff: backslashes escaped, a line that begins with a dot or
# a quote kept as text.
roff() { sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"; }
subcommands=$("$tool" --help | awk '/^Subcommands:/{on=1; next} on && /^  [a-z]/{print $1} on && /^$/{exit}')
{
  echo "[SUBCOMMANDS]"
  for sub in $subcommands; do
    [ "$sub" = help ] && continue
    echo ".SS \"rilvex $sub\""
    echo ".nf"
    "$tool" help "$sub" | roff
    echo ".fi"
    if [ "$sub" = mixer ]; then
      for word in get set; do
        echo ".SS \"rilvex mixer $word\""
        echo ".nf"
        "$tool" help mixer "$word" | roff
        echo ".fi"
      done
    fi
  done
} >"$include"
help2man --no-info --section 1 --name "the AC'97 adapter driver on a simulated Intel ICH, in virtual time" \
  --include "$include" --output "$out" "$tool"
