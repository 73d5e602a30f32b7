#!/bin/sh
# The decision trace of the Windows DLL under Wine: runs the plug-in program
# with QELVA_TRACE=1 in a fresh prefix (run_wine_plugin_test.sh) and checks
# that standard error holds a line for each kind of decision.
# Usage: wine_trace_test.sh <file.reg> <program.exe>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
output=$(QELVA_TRACE=1 sh "$here/run_wine_plugin_test.sh" "$1" "$2" 2>&1) || {
    printf '%s\n' "$output"
    exit 1
}
expect() {
    printf '%s\n' "$output" | grep -qE -- "$1" || {
        printf 'no trace line matches: %s\n%s\n' "$1" "$output"
        exit 1
    }
}
expect '^qelva: registry: subkey "qelva_loopback\.dll" taken as plug-in [0-4]: entry "loopbackEntry", nets 3-4$'
expect '^qelva: registry: ([0-9]+ subkeys read, [0-9]+ plug-ins taken|5 plug-ins taken, as many as there can be)'
expect '^qelva: load: "qelva_missing_plugin\.dll" failed \(error 126: [A-Za-z][^)]*\); tried again at the next open$'
expect '^qelva: entry: "loopbackEntry" found in "qelva_loopback\.dll"$'
expect '^qelva: offer: "qelva_loopback\.dll" is not asked: it does not serve net 9$'
expect '^qelva: answer: "qelva_loopback\.dll" took net 3$'
expect '^qelva: answer: "qelva_test_plugin_a\.dll" raised fault 0xC0000005 on net 5; counts as 0x00000002 \(QELVA_NET_NOT_FOUND\)$'
expect '^qelva: answer: "qelva_test_plugin_b\.dll" took net 6 without a record starting with PLUGIN_MAGIC'
expect '^qelva: offer: no plug-in took net 9: the offer.s result is 0x00000002 \(QELVA_NET_NOT_FOUND\)$'
echo "trace lines found"
