#!/bin/sh
# Runs the virtual bus demo: a listener and a sender, two processes on net 0.
# Usage: run_virtual_demo.sh linux <build dir>
#        run_virtual_demo.sh wine <build dir>   (a fresh Wine prefix with virtual.reg imported)
set -eu
mode=$1
build=$2
demo=$(cd "$(dirname "$0")" && pwd)
export QELVA_VIRTUAL_NAMESPACE="demo-$$"
out=$(mktemp)
prefix=""
cleanup() {
    rm -f "$out"
    if [ -n "$prefix" ]; then
        wineserver -k 2>/dev/null || true
        rm -rf "$prefix"
    fi
    rm -f "/dev/shm/qelva-virtual.u$(id -u).$QELVA_VIRTUAL_NAMESPACE.0"
}
trap cleanup EXIT
if [ "$mode" = linux ]; then
    export QELVA_REGISTRY="$demo/virtual.reg" LD_LIBRARY_PATH="$build/plugins/virtual"
    run() { "$build/demo/qelva_virtual_demo" "$@"; }
else
    prefix=$(mktemp -d)
    export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
    wineserver -p </dev/null >/dev/null 2>&1
    wineboot -i </dev/null >/dev/null 2>&1
    wine reg import "$(winepath -w "$demo/virtual.reg")" >/dev/null 2>&1
    run() { wine "$build/demo/qelva_virtual_demo.exe" "$@"; }
fi
echo "--- process 1: qelva_virtual_demo listen"
run listen >"$out" 2>&1 &
listener=$!
for _ in $(seq 100); do
    grep -q "listening" "$out" && break
    sleep 0.1
done
echo "--- process 2: qelva_virtual_demo send"
run send
wait "$listener"
echo "--- process 1's output"
cat "$out"
