#!/bin/sh
# Makes the Debian package of the build and checks it without installing it
# on this machine: its metadata, its contents, that every library a program
# or plug-in in it needs comes from the package itself or from a package it
# depends on, and that the tree it unpacks to works (the tool runs; a
# program built against it with pkg-config and find_package runs).
# Usage: package_test.sh <build folder>
set -eu
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/qelva-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
deb=$(ls "$work"/out/qelva_*.deb)
test "$(basename "$deb")" = "qelva_5.0.9_$(dpkg --print-architecture).deb"

field() { dpkg-deb -f "$deb" "$1"; }
test "$(field Package)" = qelva
test "$(field Version)" = 5.0.9
test "$(field Architecture)" = "$(dpkg --print-architecture)"
depends=$(field Depends)
echo "Depends: $depends"
for needed_package in libc6 libstdc++6 libgcc-s1; do
    echo "$depends" | grep -q "\\b$needed_package\\b" || { echo "no dependency on $needed_package" >&2; exit 1; }
done
# The shared library is announced to dpkg-shlibdeps of other packages, and
# the loader's cache is refreshed after installation.
dpkg-deb -I "$deb" shlibs | grep -qx 'libqelva 5 qelva (= 5.0.9)'
dpkg-deb -I "$deb" postinst | grep -q ldconfig
# A configuration at the library's default path, so that qelva0 opens right
# after installation; made by postinst from the packaged default.
dpkg-deb -I "$deb" postinst | grep -q '/etc/qelva/registry.reg'

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\./#/#' >"$work/contents"
for file in /usr/bin/qelva /usr/lib/libqelva.so.5.0.9 /usr/lib/libqelva.so.5 /usr/lib/libqelva.so \
    /usr/lib/libqelva_loopback.so /usr/lib/libqelva_virtual.so /usr/include/qelva.h \
    /usr/include/qelva_emu.h /usr/lib/pkgconfig/qelva.pc /usr/lib/cmake/Qelva/QelvaConfig.cmake \
    /usr/share/doc/qelva/README.md /usr/share/qelva/registry.reg; do
    grep -qx "$file" "$work/contents" || { echo "not in the package: $file" >&2; exit 1; }
done
# Wireshark's extcap program where Debian's Wireshark looks, and its guide.
for file in /usr/lib/"$(dpkg-architecture -qDEB_HOST_MULTIARCH)"/wireshark/extcap/qelva-extcap \
    /usr/share/doc/qelva/wireshark.md; do
    grep -qx "$file" "$work/contents" || { echo "not in the package: $file" >&2; exit 1; }
done
# The manual pages: the tool's, where the tree has it; the API's, where the
# build made them.
pages=""
[ -f "$here/../../tools/qelva.1" ] && pages="/usr/share/man/man1/qelva.1"
[ -f "$build/docs/api/html/index.html" ] &&
    pages="$pages /usr/share/man/man3/qelva.h.3 /usr/share/man/man3/canOpen.3 /usr/share/doc/qelva/api/index.html"
for file in $pages; do
    grep -qx "$file" "$work/contents" || { echo "not in the package: $file" >&2; exit 1; }
done
if grep -v '^/usr/' "$work/contents" | grep -q .; then
    echo "files outside /usr:" >&2
    grep -v '^/usr/' "$work/contents" >&2
    exit 1
fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
# Every library needed by an ELF file of the package is in the package or
# belongs to one of the packages named in Depends.
find "$root" -type f | while read -r file; do
    if ! head -c 4 "$file" | grep -q 'ELF'; then continue; fi
    if file -b "$file" 2>/dev/null | grep -q 'not stripped'; then
        echo "not stripped: $file" >&2
        exit 1
    fi
    readelf -d "$file" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p' | while read -r library; do
        if [ -e "$root/usr/lib/$library" ]; then continue; fi
        owner=$(dpkg -S "$(ldconfig -p | awk -v l="$library" '$1 == l {print $NF; exit}')" 2>/dev/null |
            head -1 | cut -d: -f1)
        echo "$depends" | grep -q "\\b$owner\\b" ||
            { echo "$file needs $library from ${owner:-an unknown package}, not a dependency" >&2; exit 1; }
    done
done

LD_LIBRARY_PATH="$root/usr/lib" "$root/usr/bin/qelva" frame 123#AA55 >/dev/null
# The packaged default configuration serves qelva0 with the virtual bus: a
# frame sent there reaches a dump (in a namespace of this test's own).
(
    export QELVA_REGISTRY="$root/usr/share/qelva/registry.reg" LD_LIBRARY_PATH="$root/usr/lib"
    export QELVA_VIRTUAL_NAMESPACE="package$$"
    "$root/usr/bin/qelva" dump -n 1 -T 5000 -L qelva0 >"$work/dumped" &
    dump=$!
    sleep 1
    "$root/usr/bin/qelva" send qelva0 123#11
    wait "$dump"
    grep -q ' qelva0 123#11$' "$work/dumped" || { echo "the default configuration serves no qelva0" >&2; exit 1; }
)
sh "$here/consumer_test.sh" "$root/usr" lib "$work/consumer"
echo "package test passed"
