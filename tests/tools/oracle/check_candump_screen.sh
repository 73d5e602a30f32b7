#!/bin/sh
# Makes tests/data/candump_screen.tsv again with the real candump and cansend
# inside a Linux kernel (scripts/uml-run.sh) and compares: the table the
# tool's test reads must still be what candump shows. 77: no kernel here.
set -u
root=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! command -v candump >/dev/null 2>&1 || ! command -v cansend >/dev/null 2>&1; then
  echo "can-utils (candump, cansend) is not installed" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
"$root/scripts/uml-run.sh" --timeout 300 -- \
  "$root/tests/tools/oracle/candump_screen.sh" "$root/tests/tools/oracle/candump_cases.txt" \
  "$work/made.tsv"
status=$?
[ "$status" -eq 0 ] || exit "$status"
grep -v '^#' "$root/tests/data/candump_screen.tsv" | tail -n +2 > "$work/kept.tsv"
if ! diff -u "$work/kept.tsv" "$work/made.tsv"; then
  echo "candump shows the cases otherwise than tests/data/candump_screen.tsv says" >&2
  exit 1
fi
