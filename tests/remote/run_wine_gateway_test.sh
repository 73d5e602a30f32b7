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
prefix=$(mktemp -d)
cleanup() {
    WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
    rm -rf "$work" "$prefix"
}
trap cleanup EXIT
cp "$@" "$work"
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
wineserver -p </dev/null >/dev/null 2>&1
wineboot -i </dev/null >/dev/null 2>&1
wine reg import "$(winepath -w "$registry")" >/dev/null 2>&1
cd "$work"
QELVA_TOOL_RUNNER=wine /usr/bin/python3 "$test_script" "$work/qelva.exe" unused unused
