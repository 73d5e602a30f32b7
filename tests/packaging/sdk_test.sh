#!/bin/sh
# Makes the Windows SDK zip of the build and checks it: the files a Windows
# developer needs, both import libraries naming the 32 functions, and a
# program linked with the Microsoft-compatible linker against qelva.lib that
# runs under Wine with the zip's qelva.dll.
# Usage: sdk_test.sh <build folder> <win32|win64>
set -eu
build=$1
arch=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/qelva-sdk.XXXXXX)
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -G ZIP -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
name=qelva-sdk-5.0.9-$arch
test -f "$work/out/$name.zip"
unzip -q "$work/out/$name.zip" -d "$work"
sdk="$work/$name"
for file in bin/qelva.dll bin/qelva.exe bin/qelva_loopback.dll include/qelva.h lib/libqelva.dll.a \
    lib/qelva.lib lib/qelva.def share/doc/qelva/README.md share/doc/qelva/plugins.md \
    extcap/qelva-extcap.exe extcap/qelva.dll extcap/qelva_virtual.dll; do
    test -f "$sdk/$file" || { echo "not in the SDK: $file" >&2; exit 1; }
done
test "$("$here/../../scripts/wine-arch" "$sdk/bin/qelva.dll")" = "$arch"
# The HTML reference, where the build made it (doxygen installed): every
# result code has its entry.
if [ -f "$build/docs/api/html/index.html" ]; then
    test -f "$sdk/share/doc/qelva/api/index.html" || { echo "no API reference in the SDK" >&2; exit 1; }
    grep -q 'QELVA_SOCK_HOST_NOT_FOUND' "$sdk/share/doc/qelva/api/qelva__results_8h.html" ||
        { echo "the SDK's reference lists no result codes" >&2; exit 1; }
fi

if [ "$arch" = win64 ]; then
    prefix=__imp_
    target=x86_64-pc-windows-msvc
    machine=x64
else
    prefix=__imp__
    target=i686-pc-windows-msvc
    machine=x86
fi
functions=$(grep -c '^[a-zA-Z]' "$here/../../lib/qelva/handles/exports.txt")
for library in qelva.lib libqelva.dll.a; do
    for name in $(sed -n 's/^\([a-zA-Z][A-Za-z0-9_]*\) .*/\1/p' "$here/../../lib/qelva/handles/exports.txt"); do
        llvm-nm "$sdk/lib/$library" 2>/dev/null | grep -q " $prefix$name\$" ||
            { echo "$library does not import $name" >&2; exit 1; }
    done
done
echo "both import libraries name the $functions functions"

# Microsoft's linker takes qelva.lib: lld-link is its compatible stand-in.
clang --target=$target -ffreestanding -fno-stack-protector -O1 -I"$sdk/include" \
    -c "$here/msvc_client.c" -o "$work/msvc_client.obj"
lld-link /nologo /nodefaultlib /entry:start /subsystem:console /machine:$machine \
    /out:"$sdk/bin/msvc_client.exe" "$work/msvc_client.obj" "$sdk/lib/qelva.lib"
(cd "$sdk/bin" && "$here/../../scripts/wine-run" ./msvc_client.exe)
# mingw takes the SDK's CMake package: find_package(Qelva) gives Qelva::qelva
# with libqelva.dll.a; the program loads the SDK's qelva.dll (no plug-in is
# configured in this prefix, so the open is refused as an unserved net).
if [ "$arch" = win64 ]; then toolchain=mingw-x86_64.cmake; else toolchain=mingw-i686.cmake; fi
cmake -S "$here/consumer" -B "$work/mingw" -DCMAKE_TOOLCHAIN_FILE="$here/../../cmake/$toolchain" \
    -DCMAKE_PREFIX_PATH="$sdk" -DCMAKE_EXE_LINKER_FLAGS="-static" >/dev/null
cmake --build "$work/mingw" >/dev/null
cp "$work/mingw/consumer.exe" "$sdk/bin/"
answer=$(cd "$sdk/bin" && "$here/../../scripts/wine-run" ./consumer.exe 2>&1 || true)
echo "$answer" | grep -q "canOpen sender: 0x00000002 QELVA_NET_NOT_FOUND" ||
    { echo "the mingw-built program did not run as expected: $answer" >&2; exit 1; }
echo "sdk test passed"
