#!/bin/sh
# Runs a Windows test program in a fresh Wine prefix of its own whose registry
# has been given a .reg file with `reg import` first.
# Usage: run_wine_plugin_test.sh <file.reg> <program.exe>
set -eu
registry_file=$1
program=$2
. "$(dirname "$0")/../../scripts/wine-prefix.sh"
trap wine_prefix_stop EXIT
wine_prefix_start
wine reg import "$(winepath -w "$registry_file")" >/dev/null 2>&1
cd "$(dirname "$program")"
wine "$program"
