#!/bin/sh
# Gives every text of tests/data/frame_grammar.tsv to the real cansend inside
# a Linux kernel (scripts/uml-run.sh) and compares what became of each with
# tests/data/cansend_sent.tsv. 77: no kernel here.
set -u
root=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! command -v candump >/dev/null 2>&1 || ! command -v cansend >/dev/null 2>&1; then
  echo "can-utils (candump, cansend) is not installed" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
"$root/scripts/uml-run.sh" --timeout 300 -- "$root/tests/tools/oracle/cansend_grammar.sh" \
  "$root/tests/data/frame_grammar.tsv" "$work/made.tsv"
status=$?
[ "$status" -eq 0 ] || exit "$status"
grep -v '^#' "$root/tests/data/cansend_sent.tsv" | tail -n +2 > "$work/kept.tsv"
if ! diff -u "$work/kept.tsv" "$work/made.tsv"; then
  echo "cansend and candump treat the texts otherwise than tests/data/cansend_sent.tsv says" >&2
  exit 1
fi
