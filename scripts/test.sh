#!/usr/bin/env bash
# The whole test suite: set-up, then a warnings-as-errors build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build, each built and run by CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== build with warnings as errors"
run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== build with AddressSanitizer and UndefinedBehaviorSanitizer"
run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZE=ON
