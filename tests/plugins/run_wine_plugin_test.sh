#!/bin/sh
# Runs a Windows test program in a fresh Wine prefix whose registry has been
# given a .reg file with `reg import` first.
# Usage: run_wine_plugin_test.sh <file.reg> <program.exe>
set -eu
registry_file=$1
program=$2
prefix=$(mktemp -d)
# A 64-bit program gets a 64-bit prefix.
WINEARCH=$("$(dirname "$0")/../../scripts/wine-arch" "$program")
export WINEPREFIX="$prefix" WINEARCH WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
cleanup() {
    wineserver -k 2>/dev/null || true
    rm -rf "$prefix"
}
trap cleanup EXIT
wineserver -p </dev/null >/dev/null 2>&1
wineboot -i </dev/null >/dev/null 2>&1
# In a 64-bit prefix the 64-bit registry view is the one a 64-bit DLL reads.
view=""
[ "$WINEARCH" = win64 ] && view=/reg:64
wine reg import "$(winepath -w "$registry_file")" $view >/dev/null 2>&1
cd "$(dirname "$program")"
wine "$program"
