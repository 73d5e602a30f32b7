#!/usr/bin/env bash
# Runs one command inside a user-mode Linux kernel that has SocketCAN, and
# returns its exit status and output.
#
#   scripts/uml-run.sh [--vcan N] [--vxcan N] [--mem SIZE] [--timeout SEC] -- COMMAND [ARG...]
#
#   --vcan N     make N vcan interfaces, vcan0 .. vcan<N-1>, up (default 1)
#   --vxcan N    make N vxcan pairs, vxcanA<i> <-> vxcanB<i>, both ends up (default 0)
#   --mem SIZE   memory of the kernel (default 512M)
#   --timeout S  stop the kernel after S seconds; the command then fails with 124 (default 900)
#
# The kernel's root file system is this machine's / (hostfs), so every path
# stays the same inside. The command runs as root in the current working
# directory with the caller's environment, as process 1's only child; the
# modules can, can-raw, can-bcm, can-gw, can-dev, vcan, vxcan and slcan are
# loaded, and proc, sysfs, devtmpfs, devpts and tmpfs on /run and /dev/shm
# are mounted. The kernel has one CPU and no network besides CAN and lo.
#
# Output: the command's standard output and standard error come out on this
# script's standard output and standard error when the kernel has stopped.
# Exit status: the command's; 77 (skip) with the reason on standard error when
# the kernel cannot be started here; 125 when the runner itself fails. Under
# CI=true a missing user-mode-linux package is a failure (1), not a skip.
set -uo pipefail

vcan_count=1
vxcan_count=0
memory=512M
timeout_seconds=900

usage() {
  sed -n '2,/^set -uo/p' "$0" | sed -e '/^set -uo/d' -e 's/^# \{0,1\}//' >&2
  exit 125
}

while [ $# -gt 0 ]; do
  case "$1" in
  --vcan) vcan_count="${2:?}"; shift 2 ;;
  --vxcan) vxcan_count="${2:?}"; shift 2 ;;
  --mem) memory="${2:?}"; shift 2 ;;
  --timeout) timeout_seconds="${2:?}"; shift 2 ;;
  --) shift; break ;;
  -h | --help) usage ;;
  *) usage ;;
  esac
done
[ $# -gt 0 ] || usage
for number in "$vcan_count" "$vxcan_count" "$timeout_seconds"; do
  case "$number" in '' | *[!0-9]*) echo "uml-run: not a count: $number" >&2; exit 125 ;; esac
done
case "$memory" in '' | *[!0-9MGK]*) echo "uml-run: not a memory size: $memory" >&2; exit 125 ;; esac

skip() {
  echo "uml-run: SKIP: $*" >&2
  exit 77
}

kernel=$(command -v linux.uml || true)
if [ -z "$kernel" ]; then
  if [ "${CI:-}" = true ]; then
    echo "uml-run: FAIL: linux.uml not found (install user-mode-linux, see setup.sh)" >&2
    exit 1
  fi
  skip "linux.uml not found (install the user-mode-linux package)"
fi
version=$("$kernel" --version 2>/dev/null | head -n1)
modules="/usr/lib/uml/modules/$version/kernel"
[ -d "$modules" ] || skip "no modules for the kernel $version under $modules"
command -v insmod >/dev/null || skip "insmod not found (install kmod)"

work=$(mktemp -d "${TMPDIR:-/tmp}/uml-run.XXXXXX") || exit 125
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

# The command and its environment, quoted so that the kernel's shell sees them
# exactly as given here (no word of them is interpreted on the way).
{
  export -p | grep -v -E '^declare -x (BASH_|SHLVL=|OLDPWD=|_=)'
  printf 'cd %q || exit 125\n' "$PWD"
  printf 'exec'
  printf ' %q' "$@"
  printf '\n'
} >"$work/command.sh"

cat >"$work/init.sh" <<EOF
#!/bin/bash
# Process 1 of the kernel: prepare the CAN world, run the command, stop.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
work=$(printf %q "$work")
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null || true
mkdir -p /dev/pts /dev/shm
mount -t devpts -o ptmxmode=666,mode=620 devpts /dev/pts
[ -e /dev/ptmx ] || ln -sf pts/ptmx /dev/ptmx
[ -e /dev/fd ] || ln -s /proc/self/fd /dev/fd
for stream in stdin:0 stdout:1 stderr:2; do
  [ -e "/dev/\${stream%:*}" ] || ln -s "/proc/self/fd/\${stream#*:}" "/dev/\${stream%:*}"
done
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /dev/shm
ip link set lo up
modules=$(printf %q "$modules")
for module in net/can/can net/can/can-raw net/can/can-bcm net/can/can-gw \\
  drivers/net/can/dev/can-dev drivers/net/can/vcan drivers/net/can/vxcan \\
  drivers/net/can/slcan/slcan; do
  insmod "\$modules/\$module.ko" 2>>"\$work/setup.log" ||
    insmod "\$modules/\$module.ko.xz" 2>>"\$work/setup.log" ||
    echo "insmod \$module failed" >>"\$work/setup.log"
done
i=0
while [ \$i -lt $vcan_count ]; do
  ip link add dev vcan\$i type vcan && ip link set up vcan\$i || echo "vcan\$i failed" >>"\$work/setup.log"
  i=\$((i + 1))
done
i=0
while [ \$i -lt $vxcan_count ]; do
  ip link add dev vxcanA\$i type vxcan peer name vxcanB\$i &&
    ip link set up vxcanA\$i && ip link set up vxcanB\$i || echo "vxcan\$i failed" >>"\$work/setup.log"
  i=\$((i + 1))
done
echo booted >"\$work/booted"
bash "\$work/command.sh" </dev/null >"\$work/stdout" 2>"\$work/stderr"
echo \$? >"\$work/status"
sync
halt -f 2>/dev/null || poweroff -f 2>/dev/null || echo o >/proc/sysrq-trigger
EOF
chmod +x "$work/init.sh"

# The kernel's memory is a file under TMPDIR; keep it in our own folder.
TMPDIR="$work" timeout -k 10 "$timeout_seconds" "$kernel" "mem=$memory" rootfstype=hostfs rootflags=/ rw \
  "init=$work/init.sh" con=null con0=fd:0,fd:1 quiet loglevel=3 \
  </dev/null >"$work/console" 2>&1
kernel_status=$?

if [ ! -e "$work/booted" ]; then
  [ $kernel_status -eq 124 ] && skip "the kernel did not boot within $timeout_seconds s"
  tail -n 15 "$work/console" | sed 's/^/uml-run: kernel: /' >&2
  skip "the user-mode Linux kernel could not start here (status $kernel_status)"
fi
if [ -s "$work/setup.log" ]; then
  sed 's/^/uml-run: setup: /' "$work/setup.log" >&2
fi
[ -e "$work/stdout" ] && cat "$work/stdout"
[ -e "$work/stderr" ] && cat "$work/stderr" >&2
if [ ! -e "$work/status" ]; then
  if [ $kernel_status -eq 124 ]; then
    echo "uml-run: the command did not end within $timeout_seconds s" >&2
    exit 124
  fi
  tail -n 15 "$work/console" | sed 's/^/uml-run: kernel: /' >&2
  echo "uml-run: the kernel stopped before the command ended" >&2
  exit 125
fi
exit "$(cat "$work/status")"
