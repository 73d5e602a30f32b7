#!/bin/sh
# Inside a Linux kernel with vcan0 (scripts/uml-run.sh): for each filter text
# of tests/data/filter_verdicts.tsv, a candump with that filter while cansend
# sends every frame of the table; writes the rows again with the verdicts the
# real candump and kernel gave (pass: shown, drop: not shown, refused:
# candump would not start).
set -u
table=$1
out=$2
. "$(dirname "$0")/receivers.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
grep -v '^#' "$table" | tail -n +2 | cut -f1 | uniq > "$tmp"/filters.txt
grep -v '^#' "$table" | tail -n +2 | cut -f2 | awk '!seen[$0]++' > "$tmp"/frames.txt
: > "$out"
while IFS= read -r filter; do
  # candump ends 1.5 s after the last frame it admitted (or after it began).
  before=$(vcan0_receivers)
  candump -L -T 1500 "vcan0,$filter" > "$tmp"/shown.txt 2>/dev/null &
  pid=$!
  if ! wait_listening "$pid" "$before"; then
    refused=1
  else
    refused=0
    while IFS= read -r frame; do cansend vcan0 "$frame"; done < "$tmp"/frames.txt
  fi
  wait "$pid" 2>/dev/null
  while IFS= read -r frame; do
    if [ "$refused" = 1 ]; then verdict=refused
    else
      # candump -L writes the frame as it arrived (the FD flags digit with
      # the kernel's FD bit): compare the frames without that digit.
      want=$(echo "$frame" | sed 's/##./##/')
      if awk '{print $3}' "$tmp"/shown.txt | sed 's/##./##/' | grep -qxF "$want"; then
        verdict=pass
      else
        verdict=drop
      fi
    fi
    printf '%s\t%s\t%s\n' "$filter" "$frame" "$verdict" >> "$out"
  done < "$tmp"/frames.txt
done < "$tmp"/filters.txt
