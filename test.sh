#!/usr/bin/env bash
# Builds every preset and runs every test suite: native, native under the
# address and undefined-behaviour sanitizers, the concurrency suites under the
# thread sanitizer, both 32-bit Windows builds under Wine in a fresh 32-bit
# prefix, and the 64-bit Windows build in a fresh 64-bit prefix.
set -euo pipefail
cd "$(dirname "$0")"

./setup.sh
jobs=$(nproc)

# The Windows builds run in fresh prefixes (scripts/wine-prefix.sh): a 32-bit
# one for win32 and win32-emu, a 64-bit one for win64.
. scripts/wine-prefix.sh
trap wine_prefix_stop EXIT

build() {
  local preset=$1
  echo "=== build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
}

run_tests() {
  local preset=$1
  shift
  echo "=== test: $preset"
  ctest --test-dir "build/$preset" --output-on-failure -j "$jobs" "$@"
}

build linux
run_tests linux
build linux-asan
ASAN_OPTIONS=detect_leaks=1 run_tests linux-asan
build linux-tsan
TSAN_OPTIONS=halt_on_error=1 run_tests linux-tsan -L concurrency

build win32
build win32-emu
wine_prefix_start
run_tests win32
run_tests win32-emu
wine_prefix_stop

build win64
wine_prefix_start win64
run_tests win64
echo "=== all test suites passed"
