#!/bin/sh
# Runs every case of tests/data/tool_habits.tsv with the real cangen,
# canplayer and canbusload and with qelva gen, replay and busload inside a
# Linux kernel (scripts/uml-run.sh), and compares each case's outcome with the
# one the table records. 77: no kernel here.
#
#   check_tool_habits.sh BUILD_DIR
set -u
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "${1:?build directory}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for program in candump cansend cangen canplayer canbusload stdbuf; do
  if ! command -v "$program" >/dev/null 2>&1; then
    echo "$program is not installed (can-utils, coreutils)" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
  fi
done
if [ ! -x "$build/tools/qelva" ] || [ ! -f "$build/plugins/socketcan/libqelva_socketcan.so" ]; then
  echo "the tool or the SocketCAN plug-in is not built in $build" >&2
  exit 1
fi
"$root/scripts/uml-run.sh" --timeout 300 -- "$root/tests/tools/oracle/tool_habits.sh" \
  "$root/tests/data/tool_habits.tsv" "$work/made.tsv" "$build"
status=$?
[ "$status" -eq 0 ] || exit "$status"
grep -v '^#' "$root/tests/data/tool_habits.tsv" | tail -n +2 | cut -f1,5 > "$work/kept.tsv"
if ! diff -u "$work/kept.tsv" "$work/made.tsv"; then
  echo "cangen, canplayer, canbusload and the tool compare otherwise than tests/data/tool_habits.tsv says" >&2
  exit 1
fi
echo "$(wc -l < "$work/kept.tsv") cases as tests/data/tool_habits.tsv says"
