#!/bin/sh
# Gives every filter of tests/data/filter_verdicts.tsv to the real candump
# inside a Linux kernel (scripts/uml-run.sh), sends every frame of the table
# with cansend, and compares the frames shown with the table's verdicts.
# 77: no kernel here.
set -u
root=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! command -v candump >/dev/null 2>&1 || ! command -v cansend >/dev/null 2>&1; then
  echo "can-utils (candump, cansend) is not installed" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
table=$root/tests/data/filter_verdicts.tsv
"$root/scripts/uml-run.sh" --timeout 400 -- \
  "$root/tests/tools/oracle/candump_filters.sh" "$table" "$work/made.tsv"
status=$?
[ "$status" -eq 0 ] || exit "$status"
grep -v '^#' "$table" | tail -n +2 > "$work/kept.tsv"
if ! diff -u "$work/kept.tsv" "$work/made.tsv"; then
  echo "candump and the kernel filter otherwise than tests/data/filter_verdicts.tsv says" >&2
  exit 1
fi
