#!/bin/sh
# Runs a device suite over the simulated device in the Wine prefix that
# ./test.sh prepared: starts the device on the suite's nets, runs the
# program, and stops the device again, whatever the program's outcome.
# Usage: run_sim_device_suite.sh DRIVER PROGRAM [ARGUMENTS...]
set -eu
: "${WINEPREFIX:?WINEPREFIX is not set; run the tests through ./test.sh}"
root=$(cd "$(dirname "$0")/../.." && pwd)
driver=$1
shift
WINEARCH=$("$root/scripts/wine-arch" "$1")
export WINEARCH
# The suite's nets (sim_device_client.h), apart from the nets the other
# Windows tests open without a device.
"$root/scripts/sim-device.sh" start --driver "$driver" --first-net 224 --nets 12
trap '"$root/scripts/sim-device.sh" stop' EXIT
# The first failed open of a process once lost its reason: that case runs
# first in a process of its own, then the whole suite.
"$root/scripts/wine-run" "$@" --gtest_filter='SimDeviceOpen.FirstFailedOpen*'
"$root/scripts/wine-run" "$@"
