#!/usr/bin/env bash
# Builds the native library and runs the demo.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" --target qelva_demo
exec ./build/linux/demo/qelva_demo "$@"
