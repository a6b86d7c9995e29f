#!/usr/bin/env bash
# Runs the tests of a Windows build (scripts/build-windows.sh) under Wine:
# headless, in a throwaway prefix inside the build directory, with one
# persistent Wine server for the whole run so each test program starts in a
# tenth of a second instead of nearly two. The server and its services are
# stopped at the end, also when a test fails or the run is interrupted.
#
# Usage: bash scripts/wine-ctest.sh BUILD_DIR [CTEST_ARGS...]
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: bash scripts/wine-ctest.sh BUILD_DIR [CTEST_ARGS...]" >&2
  exit 2
fi
dir=$(realpath "$1")
shift

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
unset DISPLAY WAYLAND_DISPLAY
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEPREFIX=$dir/wineprefix
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"

stop_wine() {
  # Ending the server's process alone would leave Wine's services running.
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT
trap 'exit 130' INT TERM

setsid "$wineserver" -f -p </dev/null >/dev/null 2>&1 &
# Creates the prefix; its complaint about a missing syswow64 is harmless.
"$wine" wineboot -i >"$dir/wineboot.log" 2>&1

ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@"
