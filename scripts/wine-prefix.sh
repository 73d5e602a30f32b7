# The Wine set-up of the Windows tests, in one place; sourced (POSIX sh) by
# test.sh, scripts/wine-run and tests/lib/qelva/plugins/run_wine_plugin_test.sh.
#
#   . scripts/wine-prefix.sh
#   wine_prefix_start [win32|win64]   # a fresh, booted prefix in $WINEPREFIX
#   wine_registry_import ARCH FILE    # a .reg file into the view ARCH's DLLs read
#   ...                               # wine programs
#   wine_prefix_stop                  # its server ended, the prefix removed

# The environment every Windows test runs in: a 32-bit prefix (or the 64-bit
# one a 64-bit program needs), no debug output, no .NET or HTML engines to
# install, and the debugger disabled so that a crashing program fails at once.
wine_environment() {
    WINEARCH=${1:-${WINEARCH:-win32}}
    export WINEARCH WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
}

# Makes a fresh prefix under /tmp and boots it before any test runs, so that
# its services do not hold a test runner's output open.
wine_prefix_start() {
    wine_prefix_stop
    wine_environment "${1:-win32}"
    wine_prefix_made=$(mktemp -d /tmp/qelva-wine.XXXXXX)
    WINEPREFIX=$wine_prefix_made
    export WINEPREFIX
    wineserver -p </dev/null >/dev/null 2>&1
    wineboot -i </dev/null >/dev/null 2>&1
    # The first server of a new prefix is ended once and the prefix started
    # again: else a second service manager may answer a driver's start
    # (sim-device.sh).
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    wineserver -p </dev/null >/dev/null 2>&1
    wineboot </dev/null >/dev/null 2>&1
}

# Imports a .reg file into the prefix's registry: in a 64-bit prefix its
# 64-bit view, the one a 64-bit DLL reads.
wine_registry_import() {
    if [ "$1" = win64 ]; then
        wine reg import "$(winepath -w "$2")" /reg:64 >/dev/null 2>&1
    else
        wine reg import "$(winepath -w "$2")" >/dev/null 2>&1
    fi
}

# Ends the server of the prefix that wine_prefix_start made here and removes
# that prefix; any other prefix (one inherited from a caller) is left alone.
wine_prefix_stop() {
    if [ -n "${wine_prefix_made:-}" ] && [ -d "$wine_prefix_made" ]; then
        WINEPREFIX=$wine_prefix_made wineserver -k 2>/dev/null || true
        rm -rf "$wine_prefix_made"
    fi
    wine_prefix_made=""
}
