#!/usr/bin/env bash
# Runs bench_socketcan inside the user-mode kernel, net 0 on vcan0:
#   bench/socketcan/run.sh [BUILD_DIR]   (default build/linux)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/linux}" && pwd)
registry=$(mktemp "${TMPDIR:-/tmp}/bench-socketcan.XXXXXX.reg")
trap 'rm -f "$registry"' EXIT
cat >"$registry" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\Software\Varnel\QELVA\Plugins\libqelva_socketcan.so]
"Entry"="socketcanEntry"
"LogNets"=hex:01

[HKEY_LOCAL_MACHINE\Software\Varnel\QELVA\Plugins\libqelva_socketcan.so\Net0]
"Interface"="vcan0"
REG
chmod 644 "$registry"
QELVA_REGISTRY="$registry" LD_LIBRARY_PATH="$build/plugins/socketcan" \
  "$root/scripts/uml-run.sh" -- "$build/bench/socketcan/bench_socketcan"
