#!/usr/bin/env bash
# Runs the demos. First: two handles on net 0, served by the loopback plug-in
# as demo/loopback.reg configures it; frames sent on one handle and read on
# the other, with their bit images and the texts of the result codes. Then:
# two processes on virtual net 0, served by the virtual bus plug-in as
# demo/virtual.reg configures it, a listener and a sender on a 500 kbit/s
# wire with bus-load events. Each on the native build, then with the real
# qelva.dll under Wine with the same .reg files imported into a fresh prefix.
# Last, the first demo again under Wine without plug-ins, on net 0 of the
# simulated device (skip Wine with --linux-only).
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
jobs=$(nproc)

echo "=== Linux: libqelva.so over the emulation"
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs" --target qelva_demo qelva_virtual_demo qelva_cli >/dev/null
QELVA_REGISTRY="$PWD/demo/loopback.reg" \
LD_LIBRARY_PATH="$PWD/build/linux/plugins/loopback${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  ./build/linux/demo/qelva_demo
echo
echo "=== Linux: two processes on one virtual net"
sh demo/run_virtual_demo.sh linux "$PWD/build/linux"

[ "${1:-}" = "--linux-only" ] && exit 0

echo
echo "=== Windows: qelva.dll under Wine"
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs" --target qelva_demo qelva_virtual_demo >/dev/null
sh tests/lib/qelva/plugins/run_wine_plugin_test.sh "$PWD/demo/loopback.reg" "$PWD/build/win32/demo/qelva_demo.exe"
echo
echo "=== Windows: two Wine processes on one virtual net"
sh demo/run_virtual_demo.sh wine "$PWD/build/win32"
echo
echo "=== Windows: qelva.dll under Wine opening net 0 of the simulated device (qelvasim.sys)"
cmake --build --preset win32 -j "$jobs" --target qelvasim >/dev/null
sh demo/run_device_demo.sh "$PWD/build/win32"
