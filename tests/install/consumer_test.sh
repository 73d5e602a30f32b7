#!/bin/sh
# Builds the consumer against an installed tree, once with pkg-config and once
# with find_package(Qelva), and runs both on net 0 served by the installed
# loopback plug-in, named by its bare file name as a user's registry would.
# Usage: consumer_test.sh <prefix> <libdir> <work folder>
set -eu
prefix=$1
libdir=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"

cat >"$work/loopback.reg" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\Software\Varnel\QELVA\Plugins\libqelva_loopback.so]
"Entry"="loopbackEntry"
"LogNets"=hex:01
REG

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
    LD_LIBRARY_PATH="$prefix/$libdir" QELVA_REGISTRY="$work/loopback.reg" "$program"
    LD_LIBRARY_PATH="$prefix/$libdir" ldd "$program" | grep -q "$prefix/$libdir/libqelva.so.5"
done
readelf -d "$prefix/$libdir/libqelva.so.5" | grep -q 'SONAME.*\[libqelva\.so\.5\]'
echo "--- the installed tool"
"$prefix/bin/qelva" error 0xE0000001
