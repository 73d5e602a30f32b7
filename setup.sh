#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for building and testing Qelva.
# As root it installs the missing packages; as another user it prints the one
# command that would.
set -euo pipefail

packages=(
  cmake make g++ git pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-format
  gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix mingw-w64-tools
  mingw-w64-common mingw-w64-i686-dev mingw-w64-x86-64-dev
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix wine64
  wine wine32:i386
  python3-can python3-pytest python3-setuptools python3-pip python3-wheel python3-venv
  can-utils user-mode-linux kmod iproute2
  clang libclang-rt-14-dev llvm lld
  doxygen dpkg-dev zip unzip
  tshark
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

needs_i386=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  needs_i386=1
fi

if [ ${#missing[@]} -eq 0 ] && [ $needs_i386 -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Run as root:" >&2
  line="apt-get install -y ${missing[*]}"
  [ $needs_i386 -eq 1 ] && line="dpkg --add-architecture i386 && apt-get update && $line"
  echo "  $line"
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
[ $needs_i386 -eq 1 ] && dpkg --add-architecture i386
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
