#!/usr/bin/env bash
# Builds every preset and runs every test suite: native, native under the
# address and undefined-behaviour sanitizers, the concurrency suites under the
# thread sanitizer, both 32-bit Windows builds under Wine in a fresh 32-bit
# prefix, and the 64-bit Windows build in a fresh 64-bit prefix.
set -euo pipefail
cd "$(dirname "$0")"

./setup.sh
jobs=$(nproc)

wine_prefix=""
wine_prefixes=()
stop_wine() {
  for prefix in "${wine_prefixes[@]}"; do
    WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
    rm -rf "$prefix"
  done
  wine_prefixes=()
}
trap stop_wine EXIT

# A fresh 32-bit prefix, booted before the tests so that its services do not
# hold the test runner's output open; the debugger is disabled so that a
# crashing program fails at once.
start_wine() {
  local arch=${1:-win32}
  wine_prefix=$(mktemp -d /tmp/qelva-wine.XXXXXX)
  wine_prefixes+=("$wine_prefix")
  export WINEPREFIX="$wine_prefix" WINEARCH=$arch WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
  wineserver -p </dev/null >/dev/null 2>&1
  wineboot -i </dev/null >/dev/null 2>&1
}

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
start_wine
run_tests win32
run_tests win32-emu
stop_wine

build win64
start_wine win64
run_tests win64
echo "=== all test suites passed"
