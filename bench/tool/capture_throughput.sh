#!/usr/bin/env bash
# Does `qelva dump -w` (a pcapng capture) keep up with `qelva gen -g 0` on the
# virtual bus, as the log lines do? Captures FRAMES generated frames in
# another process and reports the frames written per second and the frames
# dropped, beside the same runs writing candump log lines (-L) for
# comparison. The goal: at least 1M frames/s captured, none dropped.
# Usage: bench/tool/capture_throughput.sh [BUILD_DIR] [FRAMES] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/linux}
frames=${2:-2000000}
runs=${3:-3}
qelva=$build/tools/qelva
work=$(mktemp -d /tmp/qelva-capture-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

cat > "$work/virtual.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins\\libqelva_virtual.so]
"Entry"="virtualEntry"
"LogNets"=hex:01
REG
export QELVA_REGISTRY=$work/virtual.reg
export LD_LIBRARY_PATH=$build/plugins/virtual${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

now() { date +%s.%N; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }

# Enhanced packet blocks of a pcapng file.
count_packets() {
  python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
at = count = 0
while at + 8 <= len(data):
    kind, length = struct.unpack_from("<II", data, at)
    count += kind == 6
    at += length
print(count)
PY
}

echo "frames per run: $frames; runs: $runs"
for mode in pcapng lines; do
  for run in $(seq "$runs"); do
    export QELVA_VIRTUAL_NAMESPACE=capturebench$$_${mode}_$run
    out=$work/run$run.$mode
    # Only the generated identifier is taken, so that -n counts exactly them.
    if [ "$mode" = pcapng ]; then
      "$qelva" dump -w "$out" -n "$frames" qelva0,123:7FF 2>"$work/dump.err" &
    else
      "$qelva" dump -L -n "$frames" qelva0,123:7FF >"$out" 2>"$work/dump.err" &
    fi
    dump=$!
    sleep 0.5 # the dump opens its net
    start=$(now)
    "$qelva" gen -g 0 -n "$frames" -I 123 -L 8 qelva0
    generated=$(now)
    if ! timeout 5 tail --pid="$dump" -f /dev/null; then
      kill -INT "$dump"
    fi
    wait "$dump" || true
    written_at=$(now)
    if [ "$mode" = pcapng ]; then written=$(count_packets "$out"); else written=$(wc -l <"$out"); fi
    dropped=$(grep -o '[0-9]* frames dropped' "$work/dump.err" | grep -o '^[0-9]*' || echo 0)
    written_rate=$(rate "$written" "$(echo "$written_at - $start" | bc)")
    echo "$mode run $run: gen $(rate "$frames" "$(echo "$generated - $start" | bc)") frames/s," \
         "dump wrote $written at $written_rate frames/s" \
         "($(awk -v r="$written_rate" 'BEGIN { printf "%.2f", r / 1000000 }')x the 1M floor)," \
         "dropped ${dropped:-0}"
    rm -f "$out" /dev/shm/qelva-virtual.u"$(id -u)"."$QELVA_VIRTUAL_NAMESPACE".*
  done
done
