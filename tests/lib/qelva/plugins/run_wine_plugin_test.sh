#!/bin/sh
# Runs a Windows test program in a fresh Wine prefix of its own whose registry
# has been given a .reg file with `reg import` first.
# Usage: run_wine_plugin_test.sh <file.reg> <program.exe>
set -eu
registry_file=$1
program=$2
scripts=$(dirname "$0")/../../../../scripts
. "$scripts/wine-prefix.sh"
trap wine_prefix_stop EXIT
# A 64-bit program gets a 64-bit prefix, whose 64-bit registry view is the
# one a 64-bit DLL reads.
arch=$("$scripts/wine-arch" "$program")
wine_prefix_start "$arch"
wine_registry_import "$arch" "$registry_file"
cd "$(dirname "$program")"
wine "$program"
