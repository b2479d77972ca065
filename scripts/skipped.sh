#!/bin/sh
# Says why each test that the last ctest run in BUILD skipped was skipped:
# ctest shows the output of failed tests only, and its list of tests that
# did not run names them without a reason.
#   scripts/skipped.sh BUILD     (after ctest ... -O BUILD/Testing/ctest.out)
set -eu
build=$1
out=$build/Testing/ctest.out
log=$build/Testing/Temporary/LastTest.log
[ -f "$out" ] && [ -f "$log" ] || exit 0
names=$(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .*\*\*\*Skipped.*/\1/p' "$out")
[ -n "$names" ] || exit 0
echo "Skipped, and why:"
for name in $names; do
  # The test's own output, without GoogleTest's frame: what it said.
  reason=$(awk -v name="$name" '
    /^[0-9]+\/[0-9]+ Testing: / { inside = ($3 == name); output = 0; next }
    inside && /^<end of output>/ { inside = 0 }
    inside && output && NF && !/^(Running main|Note: Google|\[|-+$)/ &&
      !/: Skipped$/ { print }
    inside && /^Output:/ { output = 1 }
  ' "$log" | head -3 | tr '\n' ' ')
  echo "  $name: ${reason:-(it gave no reason)}"
done
