#!/usr/bin/env bash
# Every test of the suite carries exactly one of the labels (unit, system,
# tool, race, fuzz, qemu, image), so `ctest -L NAME` runs one kind and the kinds
# together run everything.
#   labels_check.sh CTEST BUILD_DIR
set -uo pipefail
ctest=$1 build=$2
count() { "$ctest" --test-dir "$build" -N "$@" | sed -n 's/^Total Tests: //p'; }
total=$(count)
sum=0 status=0
for label in unit system tool race fuzz qemu image; do
  n=$(count -L "^$label\$")
  echo "$label: $n"
  # The kernel images' tests need the cross compilers; every other kind is
  # always there.
  if [ "${n:-0}" -eq 0 ] && [ "$label" != image ]; then
    echo "no test is labelled $label"
    status=1
  fi
  sum=$((sum + ${n:-0}))
done
echo "labelled: $sum of $total"
[ "$sum" -eq "$total" ] || status=1
exit $status
