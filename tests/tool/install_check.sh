#!/usr/bin/env bash
# cmake --install as a user runs it: the tool runs from the prefix, its man
# page holds every option each subcommand's --help gives, its bash completion
# completes subcommands and options, and the tree's ./rilvex wrapper works
# through a symlink from another directory.
#   install_check.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1 source=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/rilvex-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
failed=0 skipped=""
fail() { echo "FAILED: $*"; failed=1; }

cmake --install "$build" --prefix "$prefix" >"$prefix/install.log" 2>&1 || { cat "$prefix/install.log"; exit 1; }
tool=$prefix/bin/rilvex
[ "$("$tool" --version)" = "$("$build/tools/rilvex/rilvex" --version)" ] || fail "the installed tool's --version"

# The man page: every option of every subcommand's help is in it.
page=$prefix/share/man/man1/rilvex.1
if [ -f "$page" ]; then
  text=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\e/\\/g' "$page")
  subcommands=$("$tool" --help | awk '/^Subcommands:/{on=1; next} on && /^  [a-z]/{print $1} on && /^$/{exit}')
  for sub in $subcommands "mixer get" "mixer set"; do
    grep -qF "rilvex $sub" <<<"$text" || fail "the man page has no section for rilvex $sub"
    for option in $("$tool" help $sub | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u); do
      grep -qF -- "$option" <<<"$text" || fail "the man page lacks $sub $option"
    done
  done
elif command -v help2man >/dev/null; then
  fail "no man page installed though help2man is there"
else
  skipped="help2man is not installed: no man page to check"
fi

# The completion, as bash calls it.
completion=$prefix/share/bash-completion/completions/rilvex
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _rilvex; echo "${COMPREPLY[*]}"' \
    _ "$completion" "$@"
}
if [ -f "$completion" ]; then
  [ "$(complete_words "$tool" pl)" = "play" ] || fail "completion of 'pl': '$(complete_words "$tool" pl)'"
  [ "$(complete_words "$tool" play --fail)" = "--fail-on-underrun" ] || fail "completion of 'play --fail'"
  [ "$(complete_words "$tool" power D)" = "D0 D1 D2 D3" ] || fail "completion of 'power D'"
  [ "$(complete_words "$tool" mixer s)" = "set" ] || fail "completion of 'mixer s'"
  listed=$("$tool" --help | awk '/^Subcommands:/{on=1; next} on && /^  [a-z]/{print $1} on && /^$/{exit}' | sort | tr '\n' ' ')
  completed=$(complete_words "$tool" "" | tr ' ' '\n' | grep -v '^-' | sort | tr '\n' ' ')
  [ "$listed" = "$completed" ] || fail "the completion's subcommands ($completed) are not the tool's ($listed)"
else
  fail "no bash completion installed"
fi

# The wrapper through a symlink, called from elsewhere.
ln -s "$source/rilvex" "$prefix/linked-rilvex"
out=$(cd / && RILVEX_BUILD_DIR=$build "$prefix/linked-rilvex" --version 2>&1) || fail "the wrapper through a symlink: $out"

[ "$failed" -eq 0 ] || exit 1
if [ -n "$skipped" ]; then
  echo "SKIP: $skipped"
  exit 77
fi
echo "installed and checked"
