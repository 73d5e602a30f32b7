#!/bin/sh
# Start-up against the floor: `qelva --version`, `qelva frame 123#AA55` (an
# offline command through the library), `cansend --help` and `/bin/true`, in turn, ROUNDS rounds of RUNS runs each on one pinned core;
# prints the median microseconds of each and the ratio of the tool's time
# above /bin/true to cansend's above /bin/true (the goal: at most 2). The
# tool runs from a copy, as an installed program does.
#   bench/tool/startup.sh [path/to/qelva] [core] [rounds] [runs]
set -eu
tool=${1:-build/linux/tools/qelva}
core=${2:-1}
rounds=${3:-7}
runs=${4:-300}
command -v cansend >/dev/null || { echo "cansend is not installed (can-utils)" >&2; exit 1; }
[ -x "$tool" ] || { echo "no tool at $tool" >&2; exit 1; }
if [ -z "${STARTUP_COPY:-}" ]; then
    copy_dir=$(mktemp -d /tmp/qelva-startup.XXXXXX)
    trap 'rm -rf "$copy_dir"' EXIT
    cp "$tool" "$copy_dir/qelva"
    STARTUP_COPY=1 "$0" "$copy_dir/qelva" "$core" "$rounds" "$runs"
    exit $?
fi
if [ -z "${STARTUP_PINNED:-}" ]; then
    STARTUP_PINNED=1 exec taskset -c "$core" "$0" "$tool" "$core" "$rounds" "$runs"
fi

per_run() {
    start=$(date +%s%N)
    i=0
    while [ $i -lt "$runs" ]; do
        "$@" >/dev/null 2>&1 || true
        i=$((i + 1))
    done
    end=$(date +%s%N)
    echo $(((end - start) / runs / 100))
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

tool_times="" frame_times="" cansend_times="" true_times=""
round=0
while [ $round -lt "$rounds" ]; do
    tool_times="$tool_times $(per_run "$tool" --version)"
    frame_times="$frame_times $(per_run "$tool" frame 123#AA55)"
    cansend_times="$cansend_times $(per_run cansend --help)"
    true_times="$true_times $(per_run /bin/true)"
    round=$((round + 1))
done
tool_median=$(echo "$tool_times" | tr ' ' '\n' | grep . | median)
cansend_median=$(echo "$cansend_times" | tr ' ' '\n' | grep . | median)
true_median=$(echo "$true_times" | tr ' ' '\n' | grep . | median)
frame_median=$(echo "$frame_times" | tr ' ' '\n' | grep . | median)
# Tenths of microseconds above.
awk -v q="$tool_median" -v c="$cansend_median" -v t="$true_median" -v f="$frame_median" 'BEGIN {
    printf "qelva --version: %.1f us, cansend --help: %.1f us, /bin/true: %.1f us\n", q / 10, c / 10, t / 10
    printf "above /bin/true: qelva %.1f us, cansend %.1f us, ratio %.2f (goal: at most 2)\n",
        (q - t) / 10, (c - t) / 10, (q - t) / (c - t)
    printf "qelva frame 123#AA55: %.1f us, %.2f of cansend --help\n", f / 10, f / c }'
