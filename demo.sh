#!/usr/bin/env bash
# Runs the demo: two handles on net 0, served by the loopback plug-in as
# demo/loopback.reg configures it; frames sent on one handle and read on the
# other, with their bit images and the texts of the result codes. First the
# native build, then the real qelva.dll under Wine with the same .reg file
# imported into a fresh prefix (skip it with --linux-only).
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
jobs=$(nproc)

echo "=== Linux: libqelva.so over the emulation"
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs" --target qelva_demo qelva_cli >/dev/null
QELVA_REGISTRY="$PWD/demo/loopback.reg" \
LD_LIBRARY_PATH="$PWD/build/linux/plugins/loopback${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  ./build/linux/demo/qelva_demo

[ "${1:-}" = "--linux-only" ] && exit 0

echo
echo "=== Windows: qelva.dll under Wine"
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs" --target qelva_demo >/dev/null
sh tests/plugins/run_wine_plugin_test.sh "$PWD/demo/loopback.reg" "$PWD/build/win32/demo/qelva_demo.exe"
