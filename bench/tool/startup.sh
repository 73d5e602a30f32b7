#!/bin/sh
# Start-up against the floor: `qelva --version`, `qelva --help`, `qelva frame
# 123#AA55` (an offline command through the library), `cansend --help` and
# `/bin/true`, interleaved (one run of each in turn, RUNS times) on one pinned
# core. Each run is timed alone, from spawn to exit; the script prints the
# median microseconds of each program, the tool's time above /bin/true against
# cansend's above /bin/true (the goal: at most 2), the same ratio in each of
# ROUNDS slices of the runs (its spread), the user-mode instructions of each
# program (perf where the machine has the counter, otherwise callgrind) and
# their page faults. The tool runs from a copy, as an installed program does.
#   bench/tool/startup.sh [path/to/qelva] [core] [rounds] [runs]
set -eu
tool=${1:-build/linux/tools/qelva}
core=${2:-1}
rounds=${3:-10}
runs=${4:-3000}
command -v cansend >/dev/null || { echo "cansend is not installed (can-utils)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is not installed" >&2; exit 1; }
[ -x "$tool" ] || { echo "no tool at $tool" >&2; exit 1; }
copy_dir=$(mktemp -d /tmp/qelva-startup.XXXXXX)
trap 'rm -rf "$copy_dir"' EXIT
cp "$tool" "$copy_dir/qelva"
tool=$copy_dir/qelva

# Instructions of one run in user mode, the dynamic loader included: perf's
# counter where the machine has one, otherwise callgrind's count.
instructions() {
    if perf stat -x, -e instructions:u "$@" 2>"$copy_dir/perf" >/dev/null &&
        count=$(awk -F, '$3 ~ /instructions/ && $1 ~ /^[0-9]+$/ {print $1}' "$copy_dir/perf") &&
        [ -n "$count" ]; then
        echo "$count"
    elif command -v valgrind >/dev/null; then
        valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
            awk '/Collected/ {print $NF}'
    fi
}
true_count=$(instructions /bin/true)
if [ -z "$true_count" ]; then
    echo "instructions: not counted (neither perf's counter nor valgrind)"
else
    cansend_count=$(instructions cansend --help)
    for program in "--version" "--help" "frame 123#AA55"; do
        # shellcheck disable=SC2086 # the words are the arguments
        count=$(instructions "$tool" $program)
        awk -v p="qelva $program" -v n="$count" -v t="$true_count" -v c="$cansend_count" 'BEGIN {
            printf "instructions %-22s %7d, above /bin/true %6d, %.2f of cansend --help above it\n",
                p, n, n - t, (n - t) / (c - t) }'
    done
    echo "instructions cansend --help           $cansend_count, /bin/true $true_count"
fi
# Page faults, the larger part of a short program's time on a virtual machine.
faults() {
    perf stat -x, -r 20 -e page-faults "$@" 2>&1 >/dev/null | awk -F, '/page-faults/ {print $1}'
}
if perf stat -x, -e page-faults /bin/true >/dev/null 2>&1; then
    echo "page faults: qelva --version $(faults "$tool" --version), qelva frame $(faults "$tool" frame 123#AA55)," \
        "cansend --help $(faults cansend --help), /bin/true $(faults /bin/true)"
fi

taskset -c "$core" python3 - "$tool" "$(command -v cansend)" "$rounds" "$runs" <<'EOF'
import os, statistics, sys, time

tool, cansend, rounds, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
programs = {
    "qelva --version": [tool, "--version"],
    "qelva --help": [tool, "--help"],
    "qelva frame 123#AA55": [tool, "frame", "123#AA55"],
    "cansend --help": [cansend, "--help"],
    "/bin/true": ["/bin/true"],
}
quiet = [(os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
         (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)]

def run_once(argv):
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=quiet)
    os.waitpid(pid, 0)
    return time.perf_counter_ns() - start

for argv in programs.values():  # warm the page cache and the loader's cache
    for _ in range(20):
        run_once(argv)
times = {name: [] for name in programs}
for _ in range(runs):
    for name, argv in programs.items():
        times[name].append(run_once(argv))

def above(name, part):
    return statistics.median(part[name]) - statistics.median(part["/bin/true"])

for name, samples in times.items():
    print(f"{name:22} median {statistics.median(samples) / 1000:8.1f} us")
tool_above, cansend_above = above("qelva --version", times), above("cansend --help", times)
print(f"above /bin/true: qelva --version {tool_above / 1000:.1f} us, "
      f"cansend --help {cansend_above / 1000:.1f} us, ratio {tool_above / cansend_above:.2f} (goal: at most 2)")
print(f"above /bin/true: qelva --help {above('qelva --help', times) / 1000:.1f} us, "
      f"qelva frame {above('qelva frame 123#AA55', times) / 1000:.1f} us")
slice_ratios = []
size = runs // rounds
for index in range(rounds):
    part = {name: samples[index * size:(index + 1) * size] for name, samples in times.items()}
    slice_ratios.append(above("qelva --version", part) / above("cansend --help", part))
print("ratio in each of %d slices: %s" % (rounds, " ".join(f"{r:.2f}" for r in slice_ratios)))
EOF
