# Sourced by kernel_suite.sh: QELVA_TRACE=1 says why a net was or was not served.

trace_says() { # trace_says NET TEXT
  QELVA_TRACE=1 timeout 10 "$qelva" dump -n 1 -T 300 "qelva$1" >/dev/null 2>"$work/trace.log"
  grep -F -- "$2" "$work/trace.log" >/dev/null || { cat "$work/trace.log"; return 1; }
}

section_trace() {
  check "trace: a net served" trace_says 0 "socketcan: net 0 served by vcan0 (vcan, MTU 72, FD)"
  check "trace: no such interface" trace_says 5 "net 5 not served: no such interface nosuchcan0"
  check "trace: interface down" trace_says 6 "net 6 not served: interface vcandown is down"
  check "trace: FD on a classic MTU" trace_says 7 "\"FD\"=1 but vcan16 has the classic MTU 16"
  check "trace: a net without a subkey" trace_says 10 "not served: no plug-in subkey with \"Entry\"=\"socketcanEntry\" and a subkey Net10"
}
