#!/usr/bin/env bash
# Does `qelva dump -f` (candump's -l to a named file) keep up with `qelva gen
# -g 0` on the virtual bus? Logs FRAMES generated frames to a file in another
# process and reports the frames logged per second, the frames dropped and
# the ratio to gen's rate, then the floor: `cat` of the same log (the goal:
# at least 0.3x of it), and can-utils' log2asc for comparison.
# Usage: bench/tool/dump_throughput.sh [BUILD_DIR] [FRAMES] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/linux}
frames=${2:-2000000}
runs=${3:-3}
qelva=$build/tools/qelva
work=$(mktemp -d /tmp/qelva-dump-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

cat > "$work/virtual.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins\\libqelva_virtual.so]
"Entry"="virtualEntry"
"LogNets"=hex:ff,ff
REG
export QELVA_REGISTRY=$work/virtual.reg
export LD_LIBRARY_PATH=$build/plugins/virtual${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

now() { date +%s.%N; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }

echo "frames per run: $frames; runs: $runs"
for run in $(seq "$runs"); do
  export QELVA_VIRTUAL_NAMESPACE=dumpbench$$_$run
  log=$work/run$run.log
  # Only the generated identifier is logged, so that -n counts exactly them.
  "$qelva" dump -f "$log" -n "$frames" qelva0,123:7FF 2>"$work/dump.err" &
  dump=$!
  sleep 0.5 # the dump opens its net
  start=$(now)
  "$qelva" gen -g 0 -n "$frames" -I 123 -L 8 qelva0
  generated=$(now)
  if ! timeout 5 tail --pid="$dump" -f /dev/null; then
    kill -INT "$dump"
  fi
  wait "$dump" || true
  logged_at=$(now)
  logged=$(wc -l < "$log")
  dropped=$(grep -o '[0-9]* frames dropped' "$work/dump.err" | grep -o '^[0-9]*' || echo 0)
  gen_rate=$(rate "$frames" "$(echo "$generated - $start" | bc)")
  dump_rate=$(rate "$logged" "$(echo "$logged_at - $start" | bc)")
  echo "run $run: gen $gen_rate frames/s, dump logged $logged at $dump_rate frames/s" \
       "($(awk -v a="$dump_rate" -v b="$gen_rate" 'BEGIN {printf "%.2f", a / b}')x gen)," \
       "dropped ${dropped:-0}"
  cat "$work/dump.err"
done

log=$work/run1.log
lines=$(wc -l < "$log")
start=$(now)
cat "$log" > "$work/copy.log"
cat_rate=$(rate "$lines" "$(echo "$(now) - $start" | bc)")
echo "cat: $lines frames at $cat_rate frames/s (floor; the dump's last rate is" \
     "$(awk -v a="$dump_rate" -v b="$cat_rate" 'BEGIN {printf "%.3f", a / b}')x of it)"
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
