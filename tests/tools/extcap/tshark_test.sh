#!/bin/sh
# What qelva writes and captures, read by the real Wireshark (Debian's tshark):
#   1. qelva dump -w (pcapng), --pcap and -L on the same traffic of the virtual
#      bus: every frame kind and controller event with its fields;
#   2. qelva replay plays the pcapng file and a pcap piped to it;
#   3. a live capture through the installed extcap program while qelva send
#      sends, and the extcap program's own answers and options.
# Usage: tshark_test.sh <qelva> <build folder> <registry> <plug-in folder>
set -eu
qelva=$1
build=$2
registry=$3
plugins=$4

if ! command -v tshark >/dev/null 2>&1; then
    if [ "${CI:-}" = true ]; then
        echo "FAILED: tshark is not installed (setup.sh installs it)"
        exit 1
    fi
    echo "SKIPPED: tshark is not installed (apt-get install tshark)"
    exit 77
fi

namespace=test-wireshark-$$
export QELVA_REGISTRY="$registry" LD_LIBRARY_PATH="$plugins" QELVA_VIRTUAL_NAMESPACE="$namespace"
work=$(mktemp -d /tmp/qelva-wireshark.XXXXXX)
started=""
cleanup() {
    for pid in $started; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
    rm -f /dev/shm/qelva-virtual.u"$(id -u)"."$namespace".*
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*"
    exit 1
}
# Fields of every frame, tab-separated, empty where a field is absent.
FIELDS="-e frame.interface_name -e can.id -e can.flags.xtd -e can.flags.rtr -e can.flags.err
 -e can.len -e canfd.flags.brs -e canfd.flags.esi -e data.data"
ERROR_FIELDS="-e can.err.ctrl -e can.err.prot -e can.err.ack -e can.err.busoff -e can.err.buserror
 -e can.err.ctrl.rx_overflow -e can.err.ctrl.rx_warning -e can.err.ctrl.tx_warning
 -e can.err.ctrl.rx_passive -e can.err.ctrl.tx_passive -e can.err.ctrl.active
 -e can.err.prot.type.bit -e can.err.prot.type.form -e can.err.prot.type.stuff
 -e can.err.prot.type.tx -e can.err.prot.location -e can.err.ctrl_specific"
fields() { # file, display filter, field options
    # shellcheck disable=SC2086 # the field list is words
    tshark -r "$1" -Y "$2" -T fields -E occurrence=f $3 2>/dev/null || fail "tshark -r $1"
}
handles_on() { # the handles open on a net, besides the one of status itself
    open=$("$qelva" status "$1" | sed -n 's/^handles *\([0-9]*\) on the net.*/\1/p')
    echo $((open - 1))
}
wait_for_handles() { # net, count
    tries=0
    until [ "$(handles_on "$1")" -ge "$2" ]; do
        tries=$((tries + 1))
        [ "$tries" -le 100 ] || fail "$1 never had $2 handles open"
        sleep 0.1
    done
}

# --- 1. dump -w, --pcap and -L on the same frames --------------------------
"$qelva" dump -e -T 3000 -w "$work/all.pcapng" qelva0 qelva1 &
started="$started $!"
dump_ng=$!
"$qelva" dump -e -T 3000 --pcap -w "$work/all.pcap" qelva0 &
started="$started $!"
dump_pcap=$!
"$qelva" dump -T 3000 -L qelva0 >"$work/all.log" &
started="$started $!"
dump_log=$!
wait_for_handles qelva0 3
wait_for_handles qelva1 1

"$qelva" send qelva0 123#AA55 1F334455#1122 123#R5 12345678#R 7FF# 5A5#0102030405060708 \
    123##1AABB 456##2 1ABCDEF0##3001122334455667788 \
    7FF##0$(printf '00112233445566778899AABBCCDDEEFF%.0s' 1 2 3 4) ||
    fail "send on qelva0"
# Wireshark 4.0's candump reader takes no "_C" length code: qelva1 is not logged.
"$qelva" send qelva1 321#C0FFEE 123#1122334455667788_C || fail "send on qelva1"
for state in warn passive bus-off ok; do
    "$qelva" inject qelva0 state "$state" || fail "inject state $state"
done
"$qelva" inject qelva0 error --type stuff --segment sof --tx-errors 8 || fail "inject error"
"$qelva" inject qelva0 error --type bit --rx --segment data --rx-errors 130 --tx-errors 2 ||
    fail "inject error"
"$qelva" inject qelva0 error --type other --segment ack-slot --tx-errors 96 || fail "inject error"
for pid in $dump_ng $dump_pcap $dump_log; do
    wait "$pid" || fail "a dump ended with status $?"
done
started=""

# Interface, id, 29-bit, remote, error, length, BRS, ESI, data.
expected_frames=$(printf '%s\n' \
    "qelva0	291	0	0	0	2			aa55" \
    "qelva0	523453525	1	0	0	2			1122" \
    "qelva0	291	0	1	0	5			0000000000" \
    "qelva0	305419896	1	1	0	0			" \
    "qelva0	2047	0	0	0	0			" \
    "qelva0	1445	0	0	0	8			0102030405060708" \
    "qelva0	291	0			2	1	0	aabb" \
    "qelva0	1110	0			0	0	1	" \
    "qelva0	448585456	1			12	1	1	001122334455667788000000" \
    "qelva0	2047	0			64	0	0	00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff" \
    "qelva1	801	0	0	0	3			c0ffee" \
    "qelva1	291	0	0	0	8			1122334455667788")
got=$(fields "$work/all.pcapng" "!(can.flags.err == 1)" "$FIELDS")
[ "$got" = "$expected_frames" ] || fail "pcapng frames:
$got
expected:
$expected_frames"
# Classic pcap: the same frames of qelva0, without interface names.
got=$(fields "$work/all.pcap" "!(can.flags.err == 1)" "$FIELDS")
expected_pcap=$(echo "$expected_frames" | grep '^qelva0' | sed 's/^qelva0//')
[ "$got" = "$expected_pcap" ] || fail "pcap frames:
$got
expected:
$expected_pcap"

# Error frames: ctrl prot ack busoff buserror, rx_overflow rx/tx warning
# rx/tx passive active (with ctrl), bit form stuff tx location (with prot),
# bytes 5 to 7 (the counters: transmit, receive). Warning, error passive,
# bus-off, back to active; a stuff error on transmit at start of frame, a
# bit error while receiving in the data field, an error in the acknowledge
# slot (docs/error-frames.md: the protocol location, no class of its own).
expected_errors=$(printf '%s\n' \
    "1	0	0	0	1	0	1	1	0	0	0						00 00 00" \
    "1	0	0	0	1	0	0	0	1	1	0						00 00 00" \
    "0	0	0	1	1												00 00 00" \
    "1	0	0	0	1	0	0	0	0	0	1						00 00 00" \
    "0	1	0	0	1							0	0	1	1	3	00 08 00" \
    "0	1	0	0	1							1	0	0	0	10	00 02 82" \
    "0	1	0	0	1							0	0	0	1	25	00 60 00")
for file in all.pcapng all.pcap; do
    got=$(fields "$work/$file" "can.flags.err == 1" "$ERROR_FIELDS")
    [ "$got" = "$expected_errors" ] || fail "$file error frames:
$got
expected:
$expected_errors"
done
# Time stamps: microseconds, in order, near now.
first=$(tshark -r "$work/all.pcapng" -T fields -e frame.time_epoch -c 1 2>/dev/null)
now=$(date +%s)
awk -v t="$first" -v now="$now" 'BEGIN { exit !(t > now - 60 && t <= now + 1) }' ||
    fail "the first time stamp $first is not near $now"

# The candump log of the same frames reads in Wireshark with the same fields.
got=$(fields "$work/all.log" "!(can.flags.err == 1)" "$FIELDS" | cut -f2-)
expected_log=$(echo "$expected_frames" | grep '^qelva0' | cut -f2-)
[ "$got" = "$expected_log" ] || fail "candump log frames in tshark:
$got
expected:
$expected_log"
echo "dump -w (pcapng, pcap) and -L: $(echo "$expected_frames" | grep -c .) frames and" \
    "$(echo "$expected_errors" | grep -c .) error frames as sent"

# dump -w - into a pipe, read live by tshark -i - as Wireshark reads it.
("$qelva" dump -n 3 -w - qelva7 | tshark -i - -T fields -e frame.interface_name -e can.id \
    -e data.data >"$work/piped.txt" 2>"$work/piped.err") &
started="$! "
piped=$!
wait_for_handles qelva7 1
"$qelva" send qelva7 100#01 101#02 102#03 || fail "send on qelva7"
wait "$piped" || fail "dump -w - | tshark -i - ended with status $?: $(cat "$work/piped.err")"
started=""
got=$(tr '\t\n' '  ' <"$work/piped.txt")
[ "$got" = "qelva7 256 01 qelva7 257 02 qelva7 258 03 " ] || fail "dump -w - | tshark -i -: $got"
echo "dump -w - | tshark -i -: 3 frames"

# --- 2. replay of pcapng and of a pcap from standard input -----------------
"$qelva" dump -T 2000 -L qelva2 qelva3 >"$work/replayed.log" &
started="$! "
replay_dump=$!
wait_for_handles qelva2 1
wait_for_handles qelva3 1
"$qelva" replay -I "$work/all.pcapng" qelva2=qelva0 qelva3=qelva1 2>"$work/replay.err" ||
    fail "replay of pcapng: $(cat "$work/replay.err")"
# Its error frames go out as the controller events they stand for, as a
# log's do; this dump shows no events.
"$qelva" replay -t qelva2=if0 <"$work/all.pcap" 2>"$work/replay.err" ||
    fail "replay of pcap from a pipe: $(cat "$work/replay.err")"
wait "$replay_dump" || fail "the replay's dump ended with status $?"
started=""
logged=$(sed 's/^([0-9.]*) //' "$work/all.log" | sed 's/^qelva0/qelva2/')
expected_replay=$(printf '%s\n%s\n%s\n%s\n' "$logged" "qelva3 321#C0FFEE" \
    "qelva3 123#1122334455667788_C" "$logged" | sort)
got=$(sed 's/^([0-9.]*) //' "$work/replayed.log" | sort)
[ "$got" = "$expected_replay" ] || fail "replayed frames:
$got
expected:
$expected_replay"
echo "replay: pcapng by interface names, pcap from a pipe"

# --- 3. the installed extcap program ---------------------------------------
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
    fail "install: $(cat "$work/install.log")"
installed=$(find "$work/prefix/lib" -path '*/wireshark/extcap/qelva-extcap')
[ -n "$installed" ] || fail "the install put no qelva-extcap in a wireshark/extcap folder"
case "$installed" in
*/lib/"$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)"/wireshark/extcap/*) ;;
*) fail "installed as $installed, not where Debian's Wireshark looks" ;;
esac
# Wireshark's personal extcap folder, in a configuration folder of the test.
export WIRESHARK_CONFIG_DIR="$work/wireshark"
mkdir -p "$WIRESHARK_CONFIG_DIR/extcap"
cp "$installed" "$WIRESHARK_CONFIG_DIR/extcap/"
tshark -D 2>/dev/null | grep -q "qelva4 (Qelva CAN net 4)" ||
    fail "tshark -D does not list qelva4: $(tshark -D 2>&1)"

# The capture has begun once a sync frame (7FE) comes through.
tshark -l -i qelva4 -a duration:8 -T fields $FIELDS >"$work/live.txt" 2>"$work/live.err" &
started="$! "
live=$!
tries=0
until grep -q "	2046	" "$work/live.txt"; do
    tries=$((tries + 1))
    [ "$tries" -le 25 ] || fail "the live capture never showed a frame: $(cat "$work/live.err")"
    "$qelva" send qelva4 7FE# || fail "send of a sync frame"
    sleep 0.2
done
"$qelva" send qelva4 123#AA55 1F334455#1122 123##1AABB 7FF#R2 || fail "send on qelva4"
wait "$live" || fail "tshark -i ended with status $?: $(cat "$work/live.err")"
started=""
expected_live=$(printf '%s\n' \
    "qelva4	291	0	0	0	2			aa55" \
    "qelva4	523453525	1	0	0	2			1122" \
    "qelva4	291	0			2	1	0	aabb" \
    "qelva4	2047	0	1	0	2			0000")
got=$(grep -v "	2046	" "$work/live.txt")
[ "$got" = "$expected_live" ] || fail "live capture:
$got
expected:
$expected_live
$(cat "$work/live.err")"
# Stopped by tshark, the program closed its handle.
wait_for_zero=0
until [ "$(handles_on qelva4)" -eq 0 ]; do
    wait_for_zero=$((wait_for_zero + 1))
    [ "$wait_for_zero" -le 50 ] || fail "the extcap program kept its handle after the capture"
    sleep 0.1
done
echo "live capture through the installed extcap program: 4 frames"

# The program's options, with a plain file as its fifo.
extcap="$installed"
"$extcap" --extcap-config --extcap-interface qelva5 >"$work/config.txt"
for call in --events --filter --listen-only --bitrate; do
    grep -q "{call=$call}" "$work/config.txt" || fail "no $call in --extcap-config"
done
"$extcap" --extcap-dlts --extcap-interface qelva5 | grep -q '^dlt {number=227}' ||
    fail "--extcap-dlts"
"$extcap" --capture --extcap-interface qelva5 --fifo "$work/f.pcap" --events false \
    --filter '100:700,12345678:1FFFFFFF' --bitrate 250000 --listen-only &
started="$! "
capture=$!
wait_for_handles qelva5 1
"$qelva" status qelva5 | grep -q "250000 bit/s" || fail "the bit rate was not set"
"$qelva" gen -g 5 -n 4 -I 1AA -L 1 -D i qelva5 || fail "gen on qelva5"
# With a bit rate the frames take their time on the wire: gen waits for them.
"$qelva" gen -g 5 -n 2 -e -I 12345678 -L 1 -D i qelva5 || fail "gen on qelva5"
"$qelva" gen -g 5 -n 1 -e -I 12345679 -L 1 -D i qelva5 || fail "gen on qelva5"
"$qelva" gen -g 5 -n 1 -I 2AA -L 1 -D i qelva5 || fail "gen on qelva5"
"$qelva" inject qelva5 state warn || fail "inject on qelva5"
sleep 0.5
kill -TERM "$capture"
wait "$capture" || fail "the capture ended with status $? on SIGTERM"
started=""
got=$(tshark -r "$work/f.pcap" -T fields -e can.id -e data.data 2>/dev/null | tr '\t\n' ' ')
[ "$got" = "426 00 426 01 426 02 426 03 305419896 00 305419896 01 " ] || fail "filtered capture: $got"
"$extcap" --capture --extcap-interface qelva6 --fifo "$work/g.pcap" --listen-only \
    2>"$work/lom.err" && fail "listen-only without a bit rate was accepted"
grep -q "listen-only needs a bit rate" "$work/lom.err" || fail "listen-only: $(cat "$work/lom.err")"
"$extcap" --capture --extcap-interface qelva6 --fifo "$work/g.pcap" --filter 'zz' \
    2>"$work/filter.err" && fail "a bad filter was accepted"
# Wireshark closing the fifo ends a capture on a quiet net, with status 0.
mkfifo "$work/fifo"
"$extcap" --capture --extcap-interface qelva6 --fifo "$work/fifo" &
started="$! "
capture=$!
head -c 24 "$work/fifo" >"$work/header.bin"
tries=0
while kill -0 "$capture" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -le 50 ] || fail "the capture went on after its fifo was closed"
    sleep 0.1
done
wait "$capture" || fail "the capture ended with status $? when its fifo was closed"
started=""
[ "$(od -An -tx1 -N4 "$work/header.bin" | tr -d ' ')" = d4c3b2a1 ] || fail "no pcap header on the fifo"
echo "PASSED: extcap options (filter, events off, bit rate, listen-only), refusals, closed fifo"
