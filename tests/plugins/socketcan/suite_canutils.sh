# Sourced by kernel_suite.sh: qelva's dump and send against can-utils on the
# same interface and the same traffic, line for line.

# A log line without its time and interface; candump of this kernel shows the
# FD flags with the FD bit (4) set, qelva the flags the frame asked for.
canutils_body() {
  sed -E 's/^\([0-9]+\.[0-9]+\) [^ ]+ //; s/##([0-9A-F])/##\1@/' "$1" |
    awk -F'@' '{ if (NF == 2) { d = substr($1, length($1)); v = index("0123456789ABCDEF", d) - 1;
                 printf "%s%X%s\n", substr($1, 1, length($1) - 1), v % 4, $2 } else print }'
}

# The gaps between consecutive log times, in microseconds.
canutils_gaps() {
  sed -E 's/^\(([0-9]+)\.([0-9]+)\).*/\1\2/' "$1" | awk 'NR > 1 { print $1 - last } { last = $1 }'
}

CANUTILS_FRAMES=(123#DEADBEEF 12345678#R 7FF#R3 000# 1FFFFFFF#0011223344556677
  001##1112233445566778899AA 002##0 003##3 55D#01.02.03 010#1122334455667788)

canutils_dump_matches_candump() {
  local n=${#CANUTILS_FRAMES[@]} base
  base=$(can_sockets vcan0)
  candump -L -n "$n" vcan0 >"$work/candump.log" &
  local candump_pid=$!
  "$qelva" dump -L -n "$n" -T 5000 qelva0 >"$work/qdump.log" &
  local qdump_pid=$!
  wait_sockets vcan0 $((base + 2)) || return 1
  for frame in "${CANUTILS_FRAMES[@]}"; do cansend vcan0 "$frame"; done
  wait "$candump_pid" "$qdump_pid" || return 1
  diff <(canutils_body "$work/candump.log") <(canutils_body "$work/qdump.log") || return 1
  # Both show the kernel's receive times: the same gaps to the microsecond.
  diff <(canutils_gaps "$work/candump.log") <(canutils_gaps "$work/qdump.log")
}

canutils_send_matches_cansend() {
  local n=${#CANUTILS_FRAMES[@]} base
  base=$(can_sockets vcan0)
  candump -L -n "$n" vcan0 >"$work/by-qelva.log" &
  local pid=$!
  wait_sockets vcan0 $((base + 1)) || return 1
  "$qelva" send qelva0 "${CANUTILS_FRAMES[@]}" || return 1
  wait "$pid" || return 1
  candump -L -n "$n" vcan0 >"$work/by-cansend.log" &
  pid=$!
  wait_sockets vcan0 $((base + 1)) || return 1
  for frame in "${CANUTILS_FRAMES[@]}"; do cansend vcan0 "$frame"; done
  wait "$pid" || return 1
  diff <(canutils_body "$work/by-cansend.log") <(canutils_body "$work/by-qelva.log")
}

# The same filter given to candump and to qelva dump: the same frames. A
# filter of 3 digits is given 11-bit frames and one of 8 digits 29-bit
# frames: candump lets a mask without the 29-bit flag pass frames of both
# kinds, qelva dump keeps to the kind the digits name.
canutils_filters_match_candump() {
  local filter ids base
  base=$(can_sockets vcan0)
  for filter in 123:7FF 100:700 100~700 12345678:1FFFFFFF 00000100:00000F00 1F000000~1F000000; do
    if [ "${#filter}" -gt 8 ]; then
      ids="00000100 12345678 1F345678 00000F00 1F000000 00000000"
    else
      ids="000 123 100 1FF 2FF 723 7FF"
    fi
    timeout 30 candump -L -T 6000 "vcan0,$filter" >"$work/cf.log" &
    local c=$!
    timeout 30 "$qelva" dump -L -T 6000 "qelva0,$filter" >"$work/qf.log" &
    local q=$!
    wait_sockets vcan0 $((base + 2)) || return 1
    for id in $ids; do
      cansend vcan0 "$id#01"
    done
    wait "$c" "$q"
    if ! diff <(canutils_body "$work/cf.log") <(canutils_body "$work/qf.log"); then
      echo "filter $filter differs"
      return 1
    fi
  done
}

section_canutils() {
  check "cansend -> qelva dump -L equals candump -L, times included" canutils_dump_matches_candump
  check "qelva send -> candump equals cansend -> candump" canutils_send_matches_cansend
  check "qelva dump filters equal candump's" canutils_filters_match_candump
}
