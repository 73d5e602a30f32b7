# Sourced by kernel_suite.sh: the gateway serves a SocketCAN net, unchanged,
# to python-can's socketcand client (loopback only, a port the system picks).
gateway_serves_a_socketcan_net() {
  "$qelva" gateway --listen 127.0.0.1:0 0 >"$work/gateway.log" 2>&1 &
  local gateway=$! port=""
  for _ in $(seq 100); do
    port=$(grep -oE '127\.0\.0\.1:[0-9]+' "$work/gateway.log" | head -n1 | cut -d: -f2)
    [ -n "$port" ] && [ "$port" != 0 ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { cat "$work/gateway.log"; kill "$gateway"; return 1; }
  local base
  base=$(can_sockets vcan0)
  timeout 10 candump -L -n 1 vcan0 >"$work/gateway-cd.log" &
  local cd=$!
  wait_sockets vcan0 $((base + 1)) || return 1
  timeout 20 /usr/bin/python3 - "$port" <<'PY'
import subprocess, sys, time
import can
bus = can.Bus(interface="socketcand", host="127.0.0.1", port=int(sys.argv[1]), channel="qelva0")
try:
    bus.send(can.Message(arbitration_id=0x2A1, data=b"\x01\x02", is_extended_id=False))
    time.sleep(0.2)
    subprocess.run(["cansend", "vcan0", "1F000001#AABB"], check=True)
    got = bus.recv(timeout=3.0)
    while got is not None and got.arbitration_id == 0x2A1:  # a gateway may echo the client's own
        got = bus.recv(timeout=3.0)
    assert got is not None and got.arbitration_id == 0x1F000001 and got.is_extended_id, got
    assert bytes(got.data) == b"\xaa\xbb", got
finally:
    bus.shutdown()
PY
  local client=$?
  wait "$cd"
  kill "$gateway"
  wait "$gateway" 2>/dev/null
  [ $client -eq 0 ] && grep -q ' 2A1#0102$' "$work/gateway-cd.log"
}

section_gateway() {
  check "gateway: a socketcand client on a SocketCAN net" gateway_serves_a_socketcan_net
}
