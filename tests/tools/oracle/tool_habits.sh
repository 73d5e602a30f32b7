#!/bin/bash
# Inside a Linux kernel with vcan0 (scripts/uml-run.sh): runs every case of
# tests/data/tool_habits.tsv with the real can-utils program and with the
# qelva tool (net 16 on vcan0 through the SocketCAN plug-in) and writes
# case<TAB>outcome, the outcome as the table's "outcome" column describes it.
#
#   tool_habits.sh TABLE OUT BUILD_DIR
set -u
table=$1
out=$2
build=$3
data=$(cd "$(dirname "$table")" && pwd)
. "$(dirname "$0")/receivers.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"

export LD_LIBRARY_PATH="$build/plugins/socketcan:$build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export QELVA_REGISTRY="$tmp/registry.reg"
qelva="$build/tools/qelva"
plugin='HKEY_LOCAL_MACHINE\Software\Varnel\QELVA\Plugins\libqelva_socketcan.so'
printf 'Windows Registry Editor Version 5.00\n\n[%s]\n"Entry"="socketcanEntry"\n"LogNets"=hex:00,00,01\n\n[%s\\Net16]\n"Interface"="vcan0"\n"FD"=dword:00000001\n' \
  "$plugin" "$plugin" > "$QELVA_REGISTRY"

# The frames the bus-load cases count.
load_frames="123#11223344 12345678#DEADBEEF 7FF#R 000# 321#0102030405060708 555#FF00FF00FF00FF00 1F000000#00"
load_count=7

# Expands the table's placeholders into an argument list.
expand() {
  local words=${1//LOG/$data/player_small.log}
  words=${words//IF/vcan0}
  printf '%s' "${words//NET/qelva16}"
}
run_real() { # run_real WORDS...: the can-utils program (on PATH)
  "$@" < /dev/null
}
run_qelva() { # run_qelva qelva WORDS...
  shift
  "$qelva" "$@" < /dev/null
}
# A candump -L line without its time and interface.
frame_body() { sed -E 's/^\([0-9]+\.[0-9]+\) [^ ]+ //' "$1"; }
# Screen lines with the interface names made one.
screen_body() { sed -E 's/\b(vcan0|qelva16)\b/IF/g; s/[[:space:]]+$//' "$1"; }

# outcome A_RC A_FILE B_RC B_FILE: "same N" or where the two first differ.
compare() {
  local a_rc=ok b_rc=ok
  [ "$1" -eq 0 ] || a_rc=failed
  [ "$3" -eq 0 ] || b_rc=failed
  awk -v a_rc="$a_rc" -v b_rc="$b_rc" \
    'FILENAME == ARGV[1] { a[FNR] = $0; na = FNR; next } { b[FNR] = $0; nb = FNR }
    END { n = (na > nb) ? na : nb
          for (i = 1; i <= n; i++) if (i > na || i > nb || a[i] != b[i]) { first = i; break }
          if (!first && a_rc == "ok" && b_rc == "ok") { print "same " na; exit }
          printf "real %s %d, qelva %s %d", a_rc, na, b_rc, nb
          if (first) printf "; line %d: real %s; qelva %s", first, (first <= na) ? a[first] : "(none)", (first <= nb) ? b[first] : "(none)"
          print "" }' "$2" "$4"
}

# Every bus case's two commands, one after the other, seen by one candump
# that ends by its idle timeout once all have run. A marker frame before each
# command (1FFFFFFE#, the case's number and 00 real or 01 qelva) tells whose
# frames follow.
bus_phase() {
  local before pid index mark
  printf '%s\n' "${kinds[@]}" | grep -qx 'bus\|count' || return 0
  before=$(vcan0_receivers)
  candump -L -T 3000 vcan0 > "$tmp/seen.log" 2>/dev/null < /dev/null &
  pid=$!
  wait_listening "$pid" "$before" || { echo "candump did not listen" >&2; return 1; }
  for index in "${!names[@]}"; do
    case "${kinds[$index]}" in bus | count) ;; *) continue ;; esac
    printf -v mark '%04X' "$index"
    cansend vcan0 "1FFFFFFE#${mark}00"
    # shellcheck disable=SC2046
    run_real $(expand "${reals[$index]}") > /dev/null 2>&1
    real_rcs[$index]=$?
    cansend vcan0 "1FFFFFFE#${mark}01"
    # shellcheck disable=SC2046
    run_qelva $(expand "${tools[$index]}") > /dev/null 2>&1
    qelva_rcs[$index]=$?
  done
  wait "$pid"
  frame_body "$tmp/seen.log" | awk -v dir="$tmp" \
    'BEGIN { f = dir "/stray.frames" } /^1FFFFFFE#/ { f = dir "/" substr($0, 10) ".frames"; printf "" > f; next } { print > f }'
  for index in "${!names[@]}"; do
    case "${kinds[$index]}" in bus | count) ;; *) continue ;; esac
    printf -v mark '%04X' "$index"
    touch "$tmp/${mark}00.frames" "$tmp/${mark}01.frames"
    if [ "${kinds[$index]}" = count ]; then # random content: how many frames, and of which id length
      sed -i -E 's/^([0-9A-F]+)#.*/\1/; s/[0-9A-F]/h/g' "$tmp/${mark}00.frames" "$tmp/${mark}01.frames"
    fi
    results[$index]=$(compare "${real_rcs[$index]}" "$tmp/${mark}00.frames" \
      "${qelva_rcs[$index]}" "$tmp/${mark}01.frames")
  done
}

# What each command prints (its standard output), the interface names made one.
case_out() { # case_out REAL QELVA
  local real_rc qelva_rc
  # shellcheck disable=SC2046
  run_real $(expand "$1") > "$tmp/real.out" 2>/dev/null
  real_rc=$?
  # shellcheck disable=SC2046
  run_qelva $(expand "$2") > "$tmp/qelva.out" 2>/dev/null
  qelva_rc=$?
  screen_body "$tmp/real.out" > "$tmp/a"
  screen_body "$tmp/qelva.out" > "$tmp/b"
  compare "$real_rc" "$tmp/a" "$qelva_rc" "$tmp/b"
}

# The sum over a bus-load monitor's lines of its frames, bits and data bits.
load_sums() { awk '$1 ~ /@/ { f += $2; b += $3; d += $4 } END { printf "%d %d %d", f, b, d }' "$1"; }
# 0 when every monitor's lines count all the frames sent.
all_counted() {
  awk -v want="$load_count" -v files=$# '$1 ~ /@/ { seen[FILENAME] += $2 }
    END { for (f in seen) if (seen[f] >= want) done++; exit !(done == files) }' "$@"
}
# The form of a monitor's lines: the name made one, each number with the
# blanks before it written as its width (<6>), so that any values show the
# same form.
load_form() {
  awk '$1 ~ /@/ { print; exit }' "$1" | sed -E 's/(vcan0|qelva16)@[0-9]+/IF/' |
    awk '{ out = ""; while (match($0, / *[0-9]+%?/)) { out = out substr($0, 1, RSTART - 1) "<" RLENGTH ">"; $0 = substr($0, RSTART + RLENGTH) } print out $0 }'
}

# Every load case's two monitors at once on the same traffic; all are
# stopped once each one's lines count every frame (10 s at most).
load_phase() {
  local before index pids=() monitor_files=() frame
  for index in "${!names[@]}"; do
    [ "${kinds[$index]}" = load ] || continue
    before=$(vcan0_receivers)
    # shellcheck disable=SC2046
    stdbuf -oL $(expand "${reals[$index]}") > "$tmp/$index.real.out" 2>/dev/null < /dev/null &
    pids+=($!) monitor_files+=("$tmp/$index.real.out")
    wait_listening "$!" "$before" || results[$index]="real monitor did not listen"
    before=$(vcan0_receivers)
    # shellcheck disable=SC2046
    stdbuf -oL "$qelva" $(expand "${tools[$index]#qelva }") > "$tmp/$index.qelva.out" 2>/dev/null < /dev/null &
    pids+=($!) monitor_files+=("$tmp/$index.qelva.out")
    wait_listening "$!" "$before" || results[$index]="qelva monitor did not listen"
  done
  [ ${#pids[@]} -gt 0 ] || return 0
  for frame in $load_frames; do cansend vcan0 "$frame"; done
  for _ in $(seq 100); do
    all_counted "${monitor_files[@]}" && break
    sleep 0.1
  done
  kill "${pids[@]}" 2>/dev/null
  wait "${pids[@]}" 2>/dev/null
  for index in "${!names[@]}"; do
    if [ "${kinds[$index]}" != load ] || [ -n "${results[$index]:-}" ]; then continue; fi
    for side in real qelva; do
      printf 'frames bits data %s | %s\n' "$(load_sums "$tmp/$index.$side.out")" \
        "$(load_form "$tmp/$index.$side.out")" > "$tmp/$index.$side"
    done
    results[$index]=$(compare 0 "$tmp/$index.real" 0 "$tmp/$index.qelva")
  done
}

names=() kinds=() reals=() tools=() results=() real_rcs=() qelva_rcs=()
while IFS=$'\t' read -r name kind real tool _; do
  names+=("$name") kinds+=("$kind") reals+=("$real") tools+=("$tool")
done < <(grep -v '^#' "$table" | tail -n +2)
bus_phase || exit 1
for index in "${!names[@]}"; do
  [ "${kinds[$index]}" = out ] && results[$index]=$(case_out "${reals[$index]}" "${tools[$index]}")
done
load_phase
: > "$out"
for index in "${!names[@]}"; do
  printf '%s\t%s\n' "${names[$index]}" "${results[$index]:-unknown kind ${kinds[$index]}}" >> "$out"
done
