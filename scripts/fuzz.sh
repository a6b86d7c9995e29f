#!/usr/bin/env bash
# Fuzzing: builds the libFuzzer targets of tests/fuzz with clang 16 under
# AddressSanitizer and UndefinedBehaviorSanitizer, runs each for a bounded
# time on a copy of its seed corpus (one target per core at a time), prints
# the executions per target, and
# fails on any finding (crash, sanitizer report, broken invariant, leak,
# time-out or memory limit). Findings are kept in build/fuzz/findings/.
#
#   scripts/fuzz.sh [target...]     FUZZ_SECONDS=30 per target by default
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
build=build/fuzz
findings=$build/findings

if (($#)); then
  targets=("$@")
else
  targets=()
  for source in tests/fuzz/*_fuzz.cc; do
    name=$(basename "$source" .cc)
    targets+=("${name%_fuzz}")
  done
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DUPDATER_FUZZ=ON -DUPDATER_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

# Corpora grow in a copy; the targets' scratch files go to memory where possible.
base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
work=$(mktemp -d "$base/updater-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$findings"

symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer UBSAN_SYMBOLIZER_PATH=$symbolizer
export UBSAN_OPTIONS=print_stacktrace=1

# One target for its time; its exit status goes to $work/$target.status.
fuzz() {
  local target=$1 corpus=$work/$1-corpus status=0
  mkdir -p "$corpus" "$work/$target-tmp"
  cp tests/fuzz/corpus/"$target"/* "$corpus"/
  TMPDIR=$work/$target-tmp "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -timeout=20 -print_final_stats=1 -artifact_prefix="$findings/$target-" "$corpus" >"$work/$target.log" 2>&1 ||
    status=$?
  echo "$status" >"$work/$target.status"
}

# Each target runs on one core: as many run at once as there are cores.
jobs=$(nproc)
running=0
for target in "${targets[@]}"; do
  echo "== fuzz $target for ${seconds}s"
  fuzz "$target" &
  running=$((running + 1))
  if ((running == jobs)); then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=()
summary=()
for target in "${targets[@]}"; do
  log=$work/$target.log
  status=$(cat "$work/$target.status")
  runs=$(awk '/^stat::number_of_executed_units:/ {print $2}' "$log")
  coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  if ((status != 0)); then
    failed+=("$target")
    tail -n 60 "$log"
    summary+=("$(printf '%-10s FAILED after %s executions (exit %d), see %s' "$target" "${runs:-?}" "$status" "$findings")")
  else
    summary+=("$(printf '%-10s %10s executions in %ss, %s coverage points, corpus %s inputs' "$target" "${runs:-?}" \
      "$seconds" "${coverage:-?}" "$(ls "$work/$target-corpus" | wc -l)")")
  fi
done

echo "== fuzz summary"
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]}"
  exit 1
fi
