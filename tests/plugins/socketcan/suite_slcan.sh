# Sourced by kernel_suite.sh: a real can-dev interface, the kernel's slcan
# driver on a pty played by scripts/slcan-sim.py, as net 8 (can0).
slcan_start() {
  export SLCAN_CONTROL="$work/slcan.control" SLCAN_LOG="$work/slcan.log"
  /usr/bin/python3 "$source_dir/scripts/slcan-sim.py" --name "$work/slcan.name" \
    --log "$SLCAN_LOG" --control "$SLCAN_CONTROL" &
  slcan_pid=$!
  for _ in $(seq 100); do [ -e "$work/slcan.name" ] && break; sleep 0.05; done
  local name
  name=$(cat "$work/slcan.name" 2>/dev/null) || return 1
  [ "$name" = can0 ] || ip link set "$name" name can0 || return 1
  ip link set can0 type can bitrate 250000 && ip link set can0 up
}

slcan_unprivileged_refused() {
  # Without CAP_NET_ADMIN: a clear result (5, access denied) and nothing changed.
  setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all \
    env PYTHONPATH="$source_dir/python/src" QELVA_LIBRARY="$build/lib/libqelva.so.5" \
    /usr/bin/python3 -c '
import sys
from qelva.can_interface import QelvaBus
import can
try:
    QelvaBus(channel=8, bitrate=125000)
except can.CanInitializationError as error:
    sys.exit(0 if error.error_code == 5 else "code %r" % error.error_code)
sys.exit("the bit rate was set")' || return 1
  ip -d link show can0 | grep -q "bitrate 250000"
}

section_slcan() {
  if ! slcan_start; then
    fail "slcan adapter simulator: no interface"
    return
  fi
  check "slcan: bit rate, frames, states, full queue, down (socketcan_kernel_tests)" \
    "$build/tests/plugins/socketcan/socketcan_kernel_tests" --gtest_brief=1 --gtest_filter='SlcanAdapter.*'
  check "slcan: without CAP_NET_ADMIN the bit rate is refused and kept" slcan_unprivileged_refused
  echo quit >"$SLCAN_CONTROL"
  wait "$slcan_pid" 2>/dev/null
  unset SLCAN_CONTROL SLCAN_LOG
}
