#!/bin/sh
# qelva.exe under Wine on the virtual bus, a process per command: what send
# and gen put on net 0 from processes of their own reaches a dump in another.
# Usage: run_wine_virtual_test.sh <folder of qelva.exe and its DLLs> <file.reg>
set -eu
folder=$1
registry=$2
log=$(mktemp)
scripts=$(dirname "$0")/../../../scripts
. "$scripts/wine-prefix.sh"
cleanup() {
    wine_prefix_stop
    rm -f "$log"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*"
    echo "--- log:"
    cat "$log"
    exit 1
}
# A prefix of the program's architecture; a 64-bit DLL reads the 64-bit
# registry view.
arch=$("$scripts/wine-arch" "$folder/qelva.exe")
wine_prefix_start "$arch"
wine_registry_import "$arch" "$registry"
cd "$folder"

# The dump ends 10 s after the last frame.
wine qelva.exe dump -f "$(winepath -w "$log")" -T 10000 qelva0 &
dump=$!
tries=0
until grep -q "7FF#" "$log"; do
    tries=$((tries + 1))
    [ "$tries" -le 60 ] || fail "the dump never showed a frame"
    wine qelva.exe send qelva0 7FF# || fail "send of a sync frame"
    sleep 0.2
done
wine qelva.exe send qelva0 123#AA55 1F334455#1122 123##1AABB || fail "send"
wine qelva.exe gen -g 1 -n 3 -I 321 -L 1 -D i qelva0 || fail "gen"
wait "$dump" || fail "the dump ended with status $?"

frames=$(grep -v "7FF#" "$log" | sed 's/^([0-9.]*) //')
expected="qelva0 123#AA55
qelva0 1F334455#1122
qelva0 123##5AABB
qelva0 321#00
qelva0 321#01
qelva0 321#02"
[ "$frames" = "$expected" ] || fail "frames logged:
$frames"
echo "PASSED: $(grep -c . "$log") frames logged across Wine processes"
