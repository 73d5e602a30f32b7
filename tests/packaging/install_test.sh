#!/bin/sh
# Installs the build into a fresh prefix and builds and runs the consumer there.
# Usage: install_test.sh <build folder> <libdir>
set -eu
build=$1
libdir=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/qelva-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for file in bin/qelva include/qelva.h include/qelva_emu.h "$libdir/libqelva.so.5.0.9" \
    "$libdir/libqelva.so" "$libdir/libqelva_loopback.so" "$libdir/pkgconfig/qelva.pc" \
    "$libdir/cmake/Qelva/QelvaConfig.cmake" share/doc/qelva/README.md; do
    test -e "$work/prefix/$file" || { echo "not installed: $file" >&2; exit 1; }
done
test "$(readlink "$work/prefix/$libdir/libqelva.so.5")" = libqelva.so.5.0.9
# The API reference and its manual pages, where the build made them; the
# tool's manual page, where the tree has it.
if [ -f "$build/docs/api/html/index.html" ]; then
    for file in share/doc/qelva/api/index.html share/man/man3/qelva.h.3 share/man/man3/canOpen.3 \
        share/man/man3/qelva_emu.h.3; do
        test -e "$work/prefix/$file" || { echo "not installed: $file" >&2; exit 1; }
    done
    if ls "$work/prefix/share/man/man3" | grep -qv '^\(qelva\|can\)'; then
        echo "manual pages under names not of ours:" >&2
        ls "$work/prefix/share/man/man3" >&2
        exit 1
    fi
fi
if [ -f "$here/../../tools/qelva.1" ]; then
    test -e "$work/prefix/share/man/man1/qelva.1" || { echo "not installed: qelva.1" >&2; exit 1; }
fi
sh "$here/consumer_test.sh" "$work/prefix" "$libdir" "$work/consumer"
echo "install test passed"
