#!/bin/sh
# Builds the consumer against an installed tree, once with pkg-config and once
# with find_package(Qelva), and runs both on net 0 served by each installed
# plug-in (the loopback, the virtual bus), named by its bare file name as a
# user's registry would.
# Usage: consumer_test.sh <prefix> <libdir> <work folder>
set -eu
prefix=$1
libdir=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"

# A registry file per plug-in installed, naming it by its bare file name.
plugins=""
for plugin in loopback virtual; do
    [ -e "$prefix/$libdir/libqelva_$plugin.so" ] || continue
    plugins="$plugins $plugin"
    cat >"$work/$plugin.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins\\libqelva_$plugin.so]
"Entry"="${plugin}Entry"
"LogNets"=hex:01
REG
done
# Each run gets a virtual bus of its own, whose shared segments go with it.
QELVA_VIRTUAL_NAMESPACE="qelva-consumer-$$"
export QELVA_VIRTUAL_NAMESPACE
# The segments go to a runtime directory of the test's own.
XDG_RUNTIME_DIR=$(mktemp -d /tmp/qelva-consumer.XXXXXX)
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT

echo "--- pkg-config"
PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig"
export PKG_CONFIG_PATH PKG_CONFIG_LIBDIR
test "$(pkg-config --modversion qelva)" = 5.0.9
cc -std=c99 -Wall -Wextra -Werror "$here/consumer/consumer.c" $(pkg-config --cflags --libs qelva) \
    -o "$work/consumer_pkgconfig"

echo "--- find_package"
cmake -S "$here/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null

for program in "$work/consumer_pkgconfig" "$work/cmake/consumer"; do
    echo "--- run $program"
    # The soname the program records is the versioned one.
    readelf -d "$program" | grep -q 'NEEDED.*\[libqelva\.so\.5\]'
    # The program must use the installed library, not one of the build tree.
    for plugin in $plugins; do
        echo "on the $plugin plug-in:"
        LD_LIBRARY_PATH="$prefix/$libdir" QELVA_REGISTRY="$work/$plugin.reg" "$program"
    done
    LD_LIBRARY_PATH="$prefix/$libdir" ldd "$program" | grep -q "$prefix/$libdir/libqelva.so.5"
done
readelf -d "$prefix/$libdir/libqelva.so.5" | grep -q 'SONAME.*\[libqelva\.so\.5\]'
echo "--- the installed tool"
"$prefix/bin/qelva" error 0xE0000001
