#!/bin/sh
# qelva-extcap.exe under Wine on the virtual bus: it answers Wireshark's
# questions, and captures what qelva.exe sends into a file given as its fifo
# (read back by tshark where it is installed), which qelva.exe replay plays
# back from a pipe.
# Usage: run_wine_extcap_test.sh <folder of qelva-extcap.exe, qelva.exe and DLLs> <file.reg>
set -eu
folder=$1
registry=$2
scripts=$(cd "$(dirname "$0")/../../../scripts" && pwd)
. "$scripts/wine-prefix.sh"
work=$(mktemp -d /tmp/qelva-wine-extcap.XXXXXX)
capture=""
cleanup() {
    [ -z "$capture" ] || kill "$capture" 2>/dev/null || true
    wine_prefix_stop
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*"
    exit 1
}
arch=$("$scripts/wine-arch" "$folder/qelva-extcap.exe")
wine_prefix_start "$arch"
wine_registry_import "$arch" "$registry"
cd "$folder"

answer() { wine qelva-extcap.exe "$@" </dev/null | tr -d '\r'; }
answer --extcap-interfaces --extcap-version=4.0 >"$work/interfaces.txt" ||
    fail "--extcap-interfaces ended with status $?"
head -n 1 "$work/interfaces.txt" | grep -q '^extcap {version=' || fail "no extcap line"
grep -qx 'interface {value=qelva0}{display=Qelva CAN net 0}' "$work/interfaces.txt" ||
    fail "qelva0 is not listed: $(cat "$work/interfaces.txt")"
answer --extcap-dlts --extcap-interface qelva0 | grep -q '^dlt {number=227}' ||
    fail "--extcap-dlts"
answer --extcap-config --extcap-interface qelva0 | grep -q '{call=--filter}' ||
    fail "--extcap-config"

file="$work/capture.pcap"
wine qelva-extcap.exe --capture --extcap-interface qelva0 --fifo "$(winepath -w "$file")" \
    --events true </dev/null &
capture=$!
# The capture writes its header at once, and each batch of frames as it comes.
tries=0
until [ -f "$file" ] && [ "$(wc -c <"$file")" -gt 24 ]; do
    tries=$((tries + 1))
    [ "$tries" -le 60 ] || fail "the capture never wrote a frame"
    wine qelva.exe send qelva0 7FE# || fail "send of a sync frame"
    sleep 0.2
done
wine qelva.exe send qelva0 123#AA55 1F334455#1122 123##1AABB || fail "send"
wine qelva.exe inject qelva0 state warn || fail "inject"
sleep 1
kill "$capture"
wait "$capture" 2>/dev/null || true
capture=""

# The capture plays back through a pipe (a classic pcap's frames are if0).
log="$work/replayed.log"
wine qelva.exe dump -L -T 3000 qelva1 </dev/null >"$log" &
dump=$!
tries=0
until wine qelva.exe status qelva1 | tr -d '\r' | grep -q '^handles *2 on the net'; do
    tries=$((tries + 1))
    [ "$tries" -le 60 ] || fail "the dump never opened qelva1"
    sleep 0.2
done
cat "$file" | wine qelva.exe replay -t qelva1=if0 2>"$work/replay.err" ||
    fail "replay of the capture from a pipe: $(cat "$work/replay.err")"
wait "$dump" || fail "the dump ended with status $?"
played=$(grep -v '7FE#' "$log" | sed 's/^([0-9.]*) //' | tr -d '\r' | tr '\n' ' ')
[ "$played" = "qelva1 123#AA55 qelva1 1F334455#1122 qelva1 123##5AABB " ] ||
    fail "replayed: $played"

if command -v tshark >/dev/null 2>&1; then
    got=$(tshark -r "$file" -Y '!(can.id == 0x7fe)' -T fields -e can.id -e can.flags.xtd \
        -e can.flags.err -e can.len -e canfd.flags.brs -e data.data 2>/dev/null | tr '\t\n' ' ')
    expected="291 0 0 2  aa55 523453525 1 0 2  1122 291 0  2 1 aabb   1 8   "
    [ "$got" = "$expected" ] || fail "tshark read: '$got', expected '$expected'"
    echo "PASSED: qelva-extcap.exe listed its nets and captured 3 frames and an error frame"
elif [ "${CI:-}" = true ]; then
    fail "tshark is not installed (setup.sh installs it)"
else
    echo "PASSED: qelva-extcap.exe listed its nets and wrote $(wc -c <"$file") bytes (no tshark to read them)"
fi
