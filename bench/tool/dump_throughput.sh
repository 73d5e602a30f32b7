#!/usr/bin/env bash
# Does `qelva dump -l` (candump's -l: candump-DATE_TIME.log in the current
# folder) keep up with `qelva gen -g 0` on the virtual bus? Each run logs
# FRAMES generated frames in another process and reports gen's rate, the
# frames logged and dropped, the dump's rate (frames logged by the time the
# log was last written, from gen's start) and its ratio to gen's rate, then
# the floor: `cat` of the same log (the goal: at least 0.3x of it). A dump
# cannot log faster than gen sends, so the writer alone follows
# (bench_dump_writer: the same lines from records in memory to a file)
# against cat of its log. Then can-utils' log2asc for comparison.
# Usage: bench/tool/dump_throughput.sh [BUILD_DIR] [FRAMES] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/linux}
frames=${2:-2000000}
runs=${3:-5}
qelva=$(cd "$build/tools" && pwd)/qelva
work=$(mktemp -d /tmp/qelva-dump-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

cat > "$work/virtual.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins\\libqelva_virtual.so]
"Entry"="virtualEntry"
"LogNets"=hex:ff,ff
REG
export QELVA_REGISTRY=$work/virtual.reg
export LD_LIBRARY_PATH=$(cd "$build/plugins/virtual" && pwd)${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

now() { date +%s.%N; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "frames per run: $frames; runs: $runs"
for run in $(seq "$runs"); do
  export QELVA_VIRTUAL_NAMESPACE=dumpbench$$_$run
  mkdir "$work/run$run"
  # Only the generated identifier is logged, so that -n counts exactly them;
  # -T ends a run that lost frames a second after the last one.
  (cd "$work/run$run" && exec "$qelva" dump -l -n "$frames" -T 1000 qelva0,123:7FF) \
    2>"$work/dump$run.err" &
  dump=$!
  sleep 0.5 # the dump opens its net
  start=$(now)
  "$qelva" gen -g 0 -n "$frames" -I 123 -L 8 qelva0
  generated=$(now)
  if ! timeout 30 tail --pid="$dump" -f /dev/null; then
    kill -INT "$dump" # a dump that never ends
  fi
  wait "$dump" || true
  log=$(ls "$work/run$run"/candump-*.log)
  logged=$(wc -l < "$log")
  # The log was last written when its last frame was.
  written=$(stat -c %.9Y "$log")
  dropped=$(grep -o '[0-9]* frames dropped' "$work/dump$run.err" | grep -o '^[0-9]*' || echo 0)
  gen_rate=$(rate "$frames" "$(echo "$generated - $start" | bc)")
  dump_rate=$(rate "$logged" "$(echo "$written - $start" | bc)")
  copy_start=$(now)
  cat "$log" > "$work/copy.log"
  cat_rate=$(rate "$logged" "$(echo "$(now) - $copy_start" | bc)")
  echo "run $run: gen $gen_rate frames/s; dump logged $logged, dropped ${dropped:-0}," \
       "at $dump_rate frames/s: $(ratio "$dump_rate" "$gen_rate")x gen;" \
       "cat $cat_rate frames/s: $(ratio "$dump_rate" "$cat_rate")x cat"
  grep -v "^Enabling Logfile" "$work/dump$run.err" || true
  [ "$run" = 1 ] || rm -f "$log"
done

writer=$build/bench/tool/bench_dump_writer
if [ -x "$writer" ]; then
  for run in $(seq "$runs"); do
    written_rate=$("$writer" "$work/writer.log" "$frames")
    copy_start=$(now)
    cat "$work/writer.log" > "$work/copy.log"
    cat_rate=$(rate "$frames" "$(echo "$(now) - $copy_start" | bc)")
    echo "writer alone, run $run: $written_rate frames/s; cat $cat_rate frames/s:" \
         "$(ratio "$written_rate" "$cat_rate")x cat"
  done
  rm -f "$work/writer.log"
fi
rm -f "$work/copy.log"

log=$(ls "$work/run1"/candump-*.log)
if command -v log2asc >/dev/null; then
  lines=$(wc -l < "$log")
  start=$(now)
  log2asc -I "$log" -O "$work/run1.asc" qelva0
  took=$(echo "$(now) - $start" | bc)
  echo "log2asc: $lines frames at $(rate "$lines" "$took") frames/s"
  start=$(now)
  "$qelva" replay -t -g 0 -I "$log" >/dev/null 2>&1 || true
  echo "(replay -t -g 0 of the same log, to a net without readers: $(rate "$lines" "$(echo "$(now) - $start" | bc)") frames/s)"
fi
