#!/bin/sh
# Starts the Linux gateway (serving loopback nets) on 127.0.0.1, writes a
# registry file that points the remote plug-in's nets at it, imports that
# into a fresh Wine prefix and runs the Windows test program there.
# Usage: run_wine_remote_test.sh NATIVE_QELVA NATIVE_LOOPBACK_DIR GATEWAY_REG PROGRAM.exe
# Exits 77 (skipped) when the native build is missing.
set -eu
tool=$1
loopback_dir=$2
gateway_reg=$3
program=$4
if [ ! -x "$tool" ] || [ ! -d "$loopback_dir" ]; then
    echo "native gateway not built ($tool); build the linux preset first"
    exit 77
fi
work=$(mktemp -d)
scripts=$(dirname "$0")/../../../scripts
. "$scripts/wine-prefix.sh"
gateway_pid=""
cleanup() {
    [ -n "$gateway_pid" ] && kill "$gateway_pid" 2>/dev/null && wait "$gateway_pid" 2>/dev/null
    wine_prefix_stop
    rm -rf "$work"
}
trap cleanup EXIT

QELVA_REGISTRY="$gateway_reg" LD_LIBRARY_PATH="$loopback_dir" \
    "$tool" gateway --listen 127.0.0.1:0 0 >"$work/gateway.out" &
gateway_pid=$!
port=""
for _ in $(seq 1 100); do
    port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$work/gateway.out")
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "the gateway did not start"; exit 1; }
closed_port=1  # nobody listens on 127.0.0.1:1

key='HKEY_LOCAL_MACHINE\Software\Varnel\QELVA\Plugins\qelva_remote.dll'
net() {
    printf '\r\n[%s\\Net%s]\r\n"Host"="127.0.0.1"\r\n"Port"=dword:%08x\r\n"Bus"="qelva0"\r\n' \
        "$key" "$1" "$2"
}
{
    printf 'Windows Registry Editor Version 5.00\r\n\r\n[%s]\r\n"Entry"="remoteEntry"\r\n"LogNets"=hex:07\r\n' "$key"
    net 0 "$port"
    net 1 "$port"
    net 2 "$closed_port"
} >"$work/remote.reg"

# A 64-bit program gets a 64-bit prefix, whose 64-bit registry view is the
# one a 64-bit DLL reads.
arch=$("$scripts/wine-arch" "$program")
wine_prefix_start "$arch"
wine_registry_import "$arch" "$work/remote.reg"
cd "$(dirname "$program")"
wine "$program"
