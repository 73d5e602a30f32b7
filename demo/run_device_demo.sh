#!/bin/sh
# qelva_demo with the real qelva.dll under Wine, on net 0 of the simulated
# device: in a fresh prefix of its own, no plug-in configured, so that canOpen
# opens the device object \\.\CAN0\0 and the frames cross the driver's bus
# from one handle to the other.
# Usage: run_device_demo.sh BUILD_DIR (of the win32 preset)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
. "$root/scripts/wine-prefix.sh"
trap wine_prefix_stop EXIT
wine_prefix_start win32
"$root/scripts/sim-device.sh" start --driver "$build/drivers/qelvasim/qelvasim.sys"
timeout 120 wine "$build/demo/qelva_demo.exe"
"$root/scripts/sim-device.sh" stop
