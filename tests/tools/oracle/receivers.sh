# Sourced by the scripts that run inside the kernel: waits for a candump
# started in the background to have its socket on vcan0 (or to have ended,
# when it refused its arguments), so that no frame is sent before it listens
# however loaded the machine is.
vcan0_receivers() {
  cat /proc/net/can/rcvlist_* 2>/dev/null | awk '$1 == "vcan0"' | wc -l
}
# wait_listening PID RECEIVERS_BEFORE: 0 once listening, 1 when PID ended
# (10 s at most).
wait_listening() {
  for _ in $(seq 500); do
    kill -0 "$1" 2>/dev/null || return 1
    [ "$(vcan0_receivers)" -gt "$2" ] && return 0
    sleep 0.02
  done
  return 1
}
