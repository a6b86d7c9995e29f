#!/usr/bin/env bash
# Cross-builds the program for 64-bit Windows: BUILD_DIR/updater.exe, static,
# importing only DLLs that ship with Windows. Installs the toolchain and Wine,
# prepares the dependencies (scripts/windows-deps.sh, cached outside the clone)
# and configures with cmake/mingw-w64.cmake; the remaining arguments go to
# CMake as they would on Linux (-DUPDATER_RELEASE_KEYS=..., -DUPDATER_TESTS=OFF).
#
# Usage: bash scripts/build-windows.sh BUILD_DIR [CMAKE_ARGS...]
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: bash scripts/build-windows.sh BUILD_DIR [CMAKE_ARGS...]" >&2
  exit 2
fi
dir=$(realpath -m "$1")
shift
cd "$(dirname "$0")/.."

bash scripts/setup.sh --windows
deps=$(bash scripts/windows-deps.sh)
# A library found by an earlier configure stays in the tree's cache, and
# would keep an older build of a dependency; a new set configures afresh.
if [ "$(cat "$dir/windows-deps" 2>/dev/null)" != "$deps" ]; then
  rm -f "$dir/CMakeCache.txt"
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DUPDATER_WINDOWS_DEPS="$deps" "$@"
printf '%s' "$deps" > "$dir/windows-deps"
cmake --build "$dir" -j "$(nproc)"
