#!/bin/sh
# Inside a Linux kernel with vcan0 (scripts/uml-run.sh): sends each case's
# frames with cansend and writes what candump showed, as the table
# tests/data/candump_screen.tsv holds it:
#   options<TAB>frames (space-separated)<TAB>candump's output, "\n" for line ends, "\t" for tabs
# Timestamps are left out (-L lines lose their "(...)").
set -u
cases=$1
out=$2
: > "$out"
while IFS='	' read -r options frames; do
  case "$options" in '#'*|'') continue ;; esac
  [ "$options" = "-" ] && options=""
  filter=vcan0
  case "$options" in *-e*) filter="vcan0,0:0,#FFFFFFFF" ;; esac
  # shellcheck disable=SC2086
  candump $options "$filter" > /tmp/candump_case.txt 2>/dev/null &
  pid=$!
  sleep 0.3
  for frame in $frames; do cansend vcan0 "$frame"; done
  sleep 0.3
  kill "$pid"; wait "$pid" 2>/dev/null
  shown=$(sed -e 's/^([0-9.]*) //' /tmp/candump_case.txt | awk '{gsub(/\t/, "\\t"); printf "%s\\n", $0}')
  printf '%s\t%s\t%s\n' "${options:--}" "$frames" "$shown" >> "$out"
done < "$cases"
