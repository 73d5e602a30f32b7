#!/bin/sh
# Start-up of the tool as a whole process against cansend --help: both run
# in turn, ROUNDS rounds of RUNS runs each, on one pinned core; prints the
# median microseconds per run of each and their ratio. The tool runs from a
# copy, as an installed program does: the file a linker has just written sits
# in the page cache in small pieces, which alone makes each start of it
# measurably slower than the same program installed.
#   bench/startup/startup.sh [path/to/qelva] [core] [rounds] [runs]
set -eu
tool=${1:-build/linux/tools/qelva}
core=${2:-1}
rounds=${3:-7}
runs=${4:-200}
command -v cansend >/dev/null || { echo "cansend is not installed (can-utils)" >&2; exit 1; }
[ -x "$tool" ] || { echo "no tool at $tool" >&2; exit 1; }
# A copy of the tool, made once, in a folder of its own (removed at exit).
if [ -z "${STARTUP_COPY:-}" ]; then
    copy_dir=$(mktemp -d /tmp/qelva-startup.XXXXXX)
    trap 'rm -rf "$copy_dir"' EXIT
    cp "$tool" "$copy_dir/qelva"
    STARTUP_COPY=1 "$0" "$copy_dir/qelva" "$core" "$rounds" "$runs"
    exit $?
fi
# Pin this shell once; the programs it starts inherit the core.
if [ -z "${STARTUP_PINNED:-}" ]; then
    STARTUP_PINNED=1 exec taskset -c "$core" "$0" "$tool" "$core" "$rounds" "$runs"
fi

# Microseconds per run of the command, averaged over $runs runs.
per_run() {
    start=$(date +%s%N)
    i=0
    while [ $i -lt "$runs" ]; do
        "$@" >/dev/null 2>&1 || true
        i=$((i + 1))
    done
    end=$(date +%s%N)
    echo $(((end - start) / runs / 1000))
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

tool_times=""
cansend_times=""
round=0
while [ $round -lt "$rounds" ]; do
    tool_times="$tool_times $(per_run "$tool" frame 123#AA55)"
    cansend_times="$cansend_times $(per_run cansend --help)"
    round=$((round + 1))
done
tool_median=$(echo "$tool_times" | tr ' ' '\n' | grep . | median)
cansend_median=$(echo "$cansend_times" | tr ' ' '\n' | grep . | median)
echo "qelva frame 123#AA55: $tool_median us"
echo "cansend --help:       $cansend_median us"
awk -v a="$tool_median" -v b="$cansend_median" 'BEGIN {printf "ratio: %.2f\n", a / b}'
