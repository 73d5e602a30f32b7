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
# one for win32 and win32-emu, a 64-bit one for win64. The device suites of
# win32 and win64 start the simulated device (scripts/sim-device.sh) in them.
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

# Virtual-bus segments that earlier test runs left behind (a test killed
# before it could remove them) go first: a namespace made from a process
# number can come again, and a segment of an older layout would be refused.
remove_test_segments() {
  local namespace
  for namespace in 'test-' 'wine-' 'pytest-' 'tool[0-9]' 'remote-test-' 'demo-' 'qelva-consumer-'; do
    # shellcheck disable=SC2086 # the namespace is a pattern
    rm -f /dev/shm/qelva-virtual.u"$(id -u)".$namespace*
    # shellcheck disable=SC2086
    rm -f /dev/shm/qelva-virtual.u"$(id -u)"/qelva-virtual.$namespace*
  done
}
remove_test_segments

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
