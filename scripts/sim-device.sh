#!/bin/sh
# Installs and starts, or stops and removes, the simulated device
# (qelvasim.sys) in the Wine prefix that WINEPREFIX and WINEARCH name.
#
#   scripts/sim-device.sh start [--driver FILE] [--first-net N] [--nets COUNT]
#   scripts/sim-device.sh stop
#   scripts/sim-device.sh status
#
# start serves nets 0 to 3 unless told otherwise (at most 16 nets), as the
# device objects \\.\CAN<net>\<net>. The driver is the one of the prefix's
# architecture from build/win32 or build/win64, unless --driver names
# another. A prefix that does not exist yet is made and booted. The prefix's
# server is kept running (wineserver -p): the driver lives in the server's
# device host and would go with it.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
. "$here/wine-prefix.sh"
: "${WINEPREFIX:?WINEPREFIX names the prefix the device is started in}"
export WINEPREFIX
wine_environment "${WINEARCH:-win32}"

service=qelvasim
service_key='HKLM\System\CurrentControlSet\Services\qelvasim'
# Every wait of this script is bounded: a step that does not finish in time
# fails the script.
step_seconds=60

usage() {
    echo "usage: $0 start [--driver FILE] [--first-net N] [--nets COUNT] | stop | status" >&2
    exit 2
}

# The service manager starts a driver's host in the bitness of the program
# that created the service: in a 64-bit prefix sc and reg run as 64-bit
# programs, through the 64-bit loader.
wine_loader=wine
if [ "$WINEARCH" = win64 ]; then
    for candidate in wine64 /usr/lib/wine/wine64 /usr/lib64/wine/wine64; do
        if command -v "$candidate" >/dev/null 2>&1; then
            wine_loader=$candidate
            break
        fi
    done
fi

# Runs a Wine program with a time limit, its output discarded.
wine_quiet() {
    timeout "$step_seconds" "$wine_loader" "$@" </dev/null >/dev/null 2>&1
}

# The service's state word from sc query (RUNNING, STOPPED, ...), or nothing.
service_state() {
    timeout "$step_seconds" "$wine_loader" sc query "$service" </dev/null 2>/dev/null |
        tr -d '\r' | awk '$1 == "STATE" { print $4; exit }'
}

is_number() {
    case "$1" in
    '' | *[!0-9]*) return 1 ;;
    *) return 0 ;;
    esac
}

# A new prefix is booted; its first server is then ended once, or a second
# service manager may answer the start request.
ensure_prefix() {
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        mkdir -p "$WINEPREFIX"
        timeout "$step_seconds" wineboot -i </dev/null >/dev/null 2>&1
        wineserver -k 2>/dev/null || true
    fi
    wineserver -p </dev/null >/dev/null 2>&1 || true # a server may already run
}

default_driver() {
    if [ "$WINEARCH" = win64 ]; then
        echo "$here/../build/win64/drivers/qelvasim/qelvasim.sys"
    else
        echo "$here/../build/win32/drivers/qelvasim/qelvasim.sys"
    fi
}

stop_device() {
    # A prefix that was never made has no device to stop (and is not made).
    [ -f "$WINEPREFIX/system.reg" ] || return 0
    state=$(service_state)
    if [ -z "$state" ]; then
        return 0
    fi
    if [ "$state" != STOPPED ]; then
        wine_quiet sc stop "$service" || true
        waited=0
        while [ "$(service_state)" != STOPPED ] && [ "$waited" -lt "$step_seconds" ]; do
            sleep 0.2
            waited=$((waited + 1))
        done
    fi
    wine_quiet sc delete "$service" || true
}

start_device() {
    driver=$(default_driver)
    first_net=0
    net_count=4
    while [ $# -gt 0 ]; do
        case "$1" in
        --driver) driver=${2:?}; shift 2 ;;
        --first-net) first_net=${2:?}; shift 2 ;;
        --nets) net_count=${2:?}; shift 2 ;;
        *) usage ;;
        esac
    done
    if ! is_number "$first_net" || ! is_number "$net_count"; then
        usage
    fi
    if [ "$net_count" -lt 1 ] || [ "$net_count" -gt 16 ] ||
        [ $((first_net + net_count)) -gt 256 ]; then
        echo "$0: nets $first_net to $((first_net + net_count - 1)) cannot be served" >&2
        exit 2
    fi
    if [ ! -f "$driver" ]; then
        echo "$0: no driver at $driver (build the win32 or win64 preset)" >&2
        exit 1
    fi
    ensure_prefix
    stop_device
    drivers_dir="$WINEPREFIX/drive_c/windows/system32/drivers"
    mkdir -p "$drivers_dir"
    cp "$driver" "$drivers_dir/$service.sys"
    wine_quiet sc create "$service" type= kernel start= demand \
        binPath= "C:\\windows\\system32\\drivers\\$service.sys"
    wine_quiet reg add "$service_key" /v FirstNet /t REG_DWORD /d "$first_net" /f
    wine_quiet reg add "$service_key" /v NetCount /t REG_DWORD /d "$net_count" /f
    wine_quiet sc start "$service" || true
    if [ "$(service_state)" != RUNNING ]; then
        echo "$0: the simulated device did not start in $WINEPREFIX" >&2
        exit 1
    fi
}

case "${1:-}" in
start) shift; start_device "$@" ;;
stop) stop_device ;;
status)
    state=""
    [ -f "$WINEPREFIX/system.reg" ] && state=$(service_state)
    echo "${state:-NOT INSTALLED}"
    ;;
*) usage ;;
esac
