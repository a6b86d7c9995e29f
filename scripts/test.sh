#!/usr/bin/env bash
# The whole test suite: set-up, then a warnings-as-errors build, the naming
# check of its sources, and an AddressSanitizer + UndefinedBehaviorSanitizer
# build that also has the fault tests, each build run by CTest; then every
# fuzz target for a bounded time and the tests of the threads (context, cancel
# watcher, signals, the program) under ThreadSanitizer; last the Windows
# build, its portable tests run under Wine. Each stage's time is printed as it
# ends and all of them at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

timings=()
stage_name=
stage_start=$SECONDS
# Ends the running stage, noting its time, and begins the stage named $1 (if any).
stage() {
  if [ -n "$stage_name" ]; then
    timings+=("$(printf '%6d s  %s' $((SECONDS - stage_start)) "$stage_name")")
    echo "== $stage_name: $((SECONDS - stage_start)) s"
  fi
  stage_name=${1:-}
  stage_start=$SECONDS
  if [ -n "$stage_name" ]; then echo "== $stage_name"; fi
}
print_timings() {
  stage
  echo "== time per stage"
  printf '%s\n' "${timings[@]}"
  printf '%6d s  total\n' "$SECONDS"
}

stage "set-up"
bash scripts/setup.sh --windows

# The Windows dependencies (about 20 minutes of CPU from nothing, seconds once
# cached) build in the background at the lowest priority, using what the Linux
# suites leave idle while their tests wait.
mkdir -p build
setsid -w nice -n 19 bash scripts/windows-deps.sh >build/windows-deps.out 2>build/windows-deps.log &
deps_pid=$!
# In a session of its own, so a failing suite can stop it with its compilers.
trap 'kill -- -"$deps_pid" 2>/dev/null || true; print_timings' EXIT

jobs=$(nproc)
# run_suite DIR CTEST_ARGS -- CMAKE_ARGS: configures, builds everything, runs the tests.
run_suite() {
  local dir=$1; shift
  local ctest_args=()
  while [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  shift
  local start=$SECONDS
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  echo "built $dir in $((SECONDS - start)) s"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"
}

# No stage runs the benchmark programs (they print figures when run by hand):
# no tree builds them here. The first tree has the flags the program ships
# with; without debug information it compiles in two thirds of the time.
stage "build with warnings as errors"
run_suite build/test -- -DCMAKE_BUILD_TYPE=Release -DUPDATER_BENCHMARKS=OFF
# One naming style (.clang-tidy), over the product's sources of the tree just built.
stage "naming check"
bash scripts/check_naming.sh build/test
# The slow tests wait out the same real time limits again; the build above ran them.
# The same tree fails every disk call of prepare and launch in turn and cuts
# the power at every step (the fault tests); the hooks are inert until a test
# arms them.
stage "build with AddressSanitizer and UndefinedBehaviorSanitizer, and with fault injection"
run_suite build/sanitize -LE slow -- -DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZE=ON -DUPDATER_BENCHMARKS=OFF \
  -DUPDATER_FAULT_INJECTION=ON
stage "fuzz targets, $((${FUZZ_SECONDS:-30}))s each"
bash scripts/fuzz.sh
stage "context, cancel watcher, signals and the program under ThreadSanitizer"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_TSAN=ON
cmake --build build/tsan -j "$jobs" --target base_test platform_test cmd_test
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build/tsan --output-on-failure -j "$jobs" \
  -L '^(base|platform|cmd)$'
stage "waiting for the Windows dependencies"
if ! wait "$deps_pid"; then
  cat build/windows-deps.log >&2
  exit 1
fi
cat build/windows-deps.log
stage "Windows: cross build, its tests under Wine"
bash scripts/build-windows.sh build/windows -DUPDATER_LINUX_PROGRAM="$PWD/build/test/updater"
bash scripts/wine-ctest.sh build/windows
stage "updater.exe end to end under Wine, driven from the Linux build"
cmake -S . -B build/test -DUPDATER_WINDOWS_BUILD_DIR="$PWD/build/windows"
cmake --build build/test -j "$jobs" --target wine_test wine_slow_test
bash scripts/wine-ctest.sh build/test -L '^wine$'
bash scripts/wine-ctest.sh build/test -R '^Modes/SilentGame\.'
