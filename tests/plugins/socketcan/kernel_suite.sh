#!/usr/bin/env bash
# The SocketCAN suite, run inside a kernel with SocketCAN:
#
#   scripts/uml-run.sh --vcan 1 --vxcan 1 -- tests/plugins/socketcan/kernel_suite.sh BUILD_DIR [SECTION...]
#
# Sections (all by default): kernel (the plug-in against raw sockets),
# canutils (qelva dump/send against candump/cansend byte for byte), trace,
# python (python-can's socketcan interface against qelva's interface),
# slcan (bit rate and state through a serial-line adapter simulator), bridge
# (qelva bridge with a virtual net), gateway (socketcand clients on a SocketCAN net).
# Prints one line per check and "N passed, N failed" at the end.
set -uo pipefail

build=$(cd "${1:?build directory}" && pwd)
shift
source_dir=$(cd "$(dirname "$0")/../../.." && pwd)
sections=("$@")
[ ${#sections[@]} -gt 0 ] || sections=(kernel canutils trace python slcan bridge gateway)

if ! ip link show vcan0 >/dev/null 2>&1; then
  echo "kernel_suite: no vcan0 here; run it through scripts/uml-run.sh" >&2
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/socketcan-suite.XXXXXX")
chmod 755 "$work" # the unprivileged checks read the registry too
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
pass() { echo "PASS: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
check() { # check NAME COMMAND...: passes when the command succeeds
  local name=$1
  shift
  if "$@" >"$work/check.log" 2>&1; then pass "$name"; else
    fail "$name"
    sed 's/^/    /' "$work/check.log" | tail -n 40
  fi
}

# The raw sockets receiving on an interface (each once, whatever its
# filters), and a wait until there are so many: a reader started in the
# background is ready before the traffic it must see.
can_sockets() {
  cat /proc/net/can/rcvlist_* 2>/dev/null | awk -v dev="$1" '$1 == dev { print $5 }' | sort -u | wc -l
}
wait_sockets() { # wait_sockets INTERFACE COUNT (10 s at most)
  for _ in $(seq 500); do
    [ "$(can_sockets "$1")" -ge "$2" ] && return 0
    sleep 0.02
  done
  echo "only $(can_sockets "$1") sockets on $1, not $2"
  return 1
}

ip link add dev vcandown type vcan
ip link add dev vcan16 type vcan && ip link set vcan16 mtu 16 && ip link set up vcan16

plugin_dir="$build/plugins/socketcan"
virtual_dir="$build/plugins/virtual"
export LD_LIBRARY_PATH="$plugin_dir:$virtual_dir:$build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export QELVA_REGISTRY="$work/registry.reg"
export QELVA_VIRTUAL_NAMESPACE="socketcan-suite-$$"
net_key() { # net_key N INTERFACE [VALUE...]
  local net=$1 interface=$2
  shift 2
  printf '\n[HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins\\libqelva_socketcan.so\\Net%s]\n' "$net"
  printf '"Interface"="%s"\n' "$interface"
  for value in "$@"; do printf '%s\n' "$value"; done
}
{
  printf 'Windows Registry Editor Version 5.00\n\n'
  printf '[HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins\\libqelva_socketcan.so]\n'
  printf '"Entry"="socketcanEntry"\n"LogNets"=hex:ff,07\n'
  net_key 0 vcan0
  net_key 1 vxcanA0
  net_key 2 vxcanB0
  net_key 3 vcan0 '"FD"=dword:00000000'
  net_key 4 vcan0 '"ListenOnly"=dword:00000001'
  net_key 5 nosuchcan0
  net_key 6 vcandown
  net_key 7 vcan16 '"FD"=dword:00000001'
  net_key 8 can0
  net_key 9 vcan16
  printf '\n[HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins\\libqelva_virtual.so]\n'
  printf '"Entry"="virtualEntry"\n"LogNets"=hex:00,00,ff\n'
} >"$QELVA_REGISTRY"
qelva="$build/tools/qelva"

section_kernel() {
  check "plug-in against the kernel's raw sockets (socketcan_kernel_tests)" \
    "$build/tests/plugins/socketcan/socketcan_kernel_tests" --gtest_brief=1 --gtest_filter='-SlcanAdapter.*'
}

for section in "${sections[@]}"; do
  if [ -f "$source_dir/tests/plugins/socketcan/suite_$section.sh" ]; then
    # shellcheck source=/dev/null
    . "$source_dir/tests/plugins/socketcan/suite_$section.sh"
  fi
  if declare -F "section_$section" >/dev/null; then
    "section_$section"
  else
    fail "no section $section"
  fi
done

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
