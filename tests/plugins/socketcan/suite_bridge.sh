# Sourced by kernel_suite.sh: qelva bridge between a virtual net (qelva16)
# and vcan0: candump sees the net, qelva dump on the net sees the interface,
# nothing comes back where it came from, error frames become events, and the
# counts are reported.
bridge_both_ways() {
  local base
  base=$(can_sockets vcan0)
  "$qelva" bridge -T 12000 qelva16 vcan0 2>"$work/bridge.log" &
  local bridge=$!
  wait_sockets vcan0 $((base + 1)) || return 1
  timeout 30 candump -L -T 6000 vcan0,0:0,#FFFFFFFF >"$work/bridge-cd.log" &
  local cd=$!
  timeout 30 "$qelva" dump -L -e -T 6000 qelva16 >"$work/bridge-qd.log" &
  local qd=$!
  wait_sockets vcan0 $((base + 2)) || return 1
  sleep 1 # the dump on the virtual net: no socket to wait for
  "$qelva" send qelva16 123#11 1ABCDEF0#2233 7FF#R2 || return 1
  cansend vcan0 321#44
  cansend vcan0 00000055#5566
  cansend vcan0 20000040#0000000000000000 # an error frame: bus-off
  wait "$cd" "$qd"
  kill -INT "$bridge"
  wait "$bridge"
  echo "--- candump on vcan0"; cat "$work/bridge-cd.log"
  echo "--- qelva dump on qelva16"; cat "$work/bridge-qd.log"
  echo "--- bridge"; cat "$work/bridge.log"
  # candump: the net's three frames, its own two and the error frame, once each.
  [ "$(canutils_body "$work/bridge-cd.log" | tr '\n' ' ')" = \
    "123#11 1ABCDEF0#2233 7FF#R2 321#44 00000055#5566 20000040#0000000000000000 " ] || return 1
  # the net: every frame once (its own not again from the interface), and the
  # error frame as the bus-off event (logged as the bus-off error frame).
  [ "$(canutils_body "$work/bridge-qd.log" | tr '\n' ' ')" = \
    "123#11 1ABCDEF0#2233 7FF#R2 321#44 00000055#5566 200000C0#0000000000000000 " ] || return 1
  grep -q 'qelva16 -> vcan0: 3 frames, 0 dropped' "$work/bridge.log" &&
    grep -q 'vcan0 -> qelva16: 3 frames, 0 dropped' "$work/bridge.log"
}

section_bridge() {
  # shellcheck source=/dev/null
  declare -F canutils_body >/dev/null || . "$source_dir/tests/plugins/socketcan/suite_canutils.sh"
  check "bridge: a virtual net and vcan0 both ways, no echo, events, counts" bridge_both_ways
}
