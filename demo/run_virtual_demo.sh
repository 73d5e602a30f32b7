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
    # if, not &&: a false test would be the script's exit status under set -e
    if [ -n "$prefix" ]; then wine_prefix_stop; fi
    if [ -n "${demo_runtime:-}" ]; then rm -rf "$demo_runtime"; fi
}
trap cleanup EXIT
if [ "$mode" = linux ]; then
    # The net's segment goes to a runtime directory of the demo's own.
    demo_runtime=$(mktemp -d /tmp/qelva-demo.XXXXXX)
    export XDG_RUNTIME_DIR="$demo_runtime"
    export QELVA_REGISTRY="$demo/virtual.reg" LD_LIBRARY_PATH="$build/plugins/virtual"
    run() { "$build/demo/qelva_virtual_demo" "$@"; }
else
    # A fresh prefix of the program's architecture; a 64-bit DLL reads the
    # 64-bit registry view.
    . "$demo/../scripts/wine-prefix.sh"
    program="$build/demo/qelva_virtual_demo.exe"
    arch=$("$demo/../scripts/wine-arch" "$program")
    wine_prefix_start "$arch"
    prefix=$WINEPREFIX
    wine_registry_import "$arch" "$demo/virtual.reg"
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
