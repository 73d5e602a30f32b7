#!/bin/sh
# Runs the python-can tests against the Windows gateway (qelva.exe gateway)
# under Wine, in a fresh prefix whose registry serves nets 0 and 1 with the
# loopback plug-in; the programs and DLLs are copied into one folder.
# Usage: run_wine_gateway_test.sh TEST.py REGISTRY.reg qelva.exe qelva.dll qelva_loopback.dll
set -eu
test_script=$1
registry=$2
shift 2
work=$(mktemp -d)
scripts=$(dirname "$0")/../../../scripts
. "$scripts/wine-prefix.sh"
cleanup() {
    wine_prefix_stop
    rm -rf "$work"
}
trap cleanup EXIT
cp "$@" "$work"
# A prefix of the program's architecture; a 64-bit DLL reads the 64-bit
# registry view.
arch=$("$scripts/wine-arch" "$work/qelva.exe")
wine_prefix_start "$arch"
wine_registry_import "$arch" "$registry"
cd "$work"
QELVA_TOOL_RUNNER=wine /usr/bin/python3 "$test_script" "$work/qelva.exe" unused unused
