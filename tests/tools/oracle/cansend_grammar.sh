#!/bin/sh
# Inside a Linux kernel with vcan0 (scripts/uml-run.sh): gives every text of
# tests/data/frame_grammar.tsv to the real cansend and writes what became of
# it: text<TAB>sent|refused<TAB>the frame candump -L showed (or -).
set -u
table=$1
out=$2
. "$(dirname "$0")/receivers.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
: > "$out"
grep -v '^#' "$table" | tail -n +2 | cut -f1 > "$tmp"/texts.txt
while IFS= read -r text; do
  before=$(vcan0_receivers)
  candump -L -n 1 -T 1000 "vcan0,0:0,#FFFFFFFF" > "$tmp"/shown.txt 2>/dev/null &
  pid=$!
  wait_listening "$pid" "$before"
  if cansend vcan0 "$text" >/dev/null 2>&1; then verdict=sent; else verdict=refused; fi
  wait "$pid" 2>/dev/null
  shown=$(awk '{print $3}' "$tmp"/shown.txt | head -1)
  printf '%s\t%s\t%s\n' "$text" "$verdict" "${shown:--}" >> "$out"
done < "$tmp"/texts.txt
