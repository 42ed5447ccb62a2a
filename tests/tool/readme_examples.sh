#!/usr/bin/env bash
# Runs every example command of the README's tool section as a user would on
# a fresh clone: each line that starts with "./rilvex", in order, in a new
# directory with the tool as ./rilvex and the tree's examples/ and driver/
# beside it, so a file one example writes is there for the next. Each must
# exit 0. One change is made, said here: a race explored over 100000 seeds
# (tens of seconds) explores 200.
#   readme_examples.sh README.md TOOL SOURCE_DIR
set -uo pipefail
readme=$1 tool=$2 source=$3
dir=$(mktemp -d "${TMPDIR:-/tmp}/rilvex-readme.XXXXXX")
trap 'rm -rf "$dir"' EXIT
ln -s "$tool" "$dir/rilvex"
ln -s "$source/examples" "$dir/examples"
ln -s "$source/driver" "$dir/driver"

mapfile -t lines < <(awk '/^## /{inside = ($0 == "## The tool")} inside && /^    \.\/rilvex /{sub(/^    /, ""); print}' "$readme")
passed=0 failed=0
for line in "${lines[@]}"; do
  command=${line//--seeds 100000/--seeds 200}
  if (cd "$dir" && eval "$command") >"$dir/.out" 2>&1; then
    passed=$((passed + 1))
  else
    status=$?
    failed=$((failed + 1))
    echo "FAILED (exit $status): $line"
    tail -n 5 "$dir/.out" | sed 's/^/    /'
  fi
done
if [ "${#lines[@]}" -eq 0 ]; then
  echo "no example found in $readme"
  exit 1
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
