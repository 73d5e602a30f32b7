#!/bin/sh
# Inside a Linux kernel with vcan0 (scripts/uml-run.sh): sends each case's
# frames with cansend and writes what candump showed, as the table
# tests/data/candump_screen.tsv holds it:
#   options<TAB>frames (space-separated)<TAB>candump's output, "\n" for line ends, "\t" for tabs
# Timestamps are left out (-L lines lose their "(...)").
set -u
cases=$1
out=$2
. "$(dirname "$0")/receivers.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
: > "$out"
while IFS='	' read -r options frames; do
  case "$options" in '#'*|'') continue ;; esac
  [ "$options" = "-" ] && options=""
  filter=vcan0
  case "$options" in *-e*) filter="vcan0,0:0,#FFFFFFFF" ;; esac
  # shellcheck disable=SC2086
  # candump ends 1.5 s after the last frame it showed.
  before=$(vcan0_receivers)
  candump -T 1500 $options "$filter" > "$tmp"/candump_case.txt 2>/dev/null &
  pid=$!
  wait_listening "$pid" "$before"
  for frame in $frames; do cansend vcan0 "$frame"; done
  wait "$pid" 2>/dev/null
  shown=$(sed -e 's/^([0-9.]*) //' "$tmp"/candump_case.txt | awk '{gsub(/\t/, "\\t"); printf "%s\\n", $0}')
  printf '%s\t%s\t%s\n' "${options:--}" "$frames" "$shown" >> "$out"
done < "$cases"
