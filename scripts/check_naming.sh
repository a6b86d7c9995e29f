#!/usr/bin/env bash
# Holds the product's C++ to one naming style (.clang-tidy at the root):
# clang-tidy's naming check alone, over the files of internal, cmd, game and
# tools that BUILD_DIR compiles (its compile_commands.json). One run per
# processor, all at once, each given every n-th file so that each folder's
# files are shared out (a run reads each header once for all its files: a
# run per file would cost nearly twice the time). Headers are checked through
# the files that include them.
#
# clang-tidy 16: the one of clang 14 cannot parse std::expected of
# libstdc++ 12. The command lines are GCC's, given as clang 16 understands
# them (see scripts/check_narrow_paths.py), with the compiler's warnings
# silenced: the GCC builds hold the code to those.
#
# Usage: check_naming.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: check_naming.sh BUILD_DIR}" && pwd)
source=$(cd "$(dirname "$0")/.." && pwd)
tool=$(command -v clang-tidy-16) || { echo "clang-tidy-16 is missing: run scripts/setup.sh" >&2; exit 2; }

runs=$(nproc)
# The files in the order the runs take them: the first run's, then the second's, ...
files=$(python3 - "$build" "$source" "$runs" <<'PY'
import json, os, sys
build, source, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
    commands = json.load(f)
checked = tuple(os.path.join(source, d) + os.sep for d in ("internal", "cmd", "game", "tools"))
files = sorted({e["file"] for e in commands if e["file"].endswith(".cc") and e["file"].startswith(checked)})
print("\n".join(f for run in range(runs) for f in files[run::runs]))
PY
)
if [ -z "$files" ]; then
  echo "no checked sources in $build/compile_commands.json" >&2
  exit 2
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
count=$(printf '%s\n' "$files" | wc -l)
printf '%s\n' "$files" | xargs -P "$runs" -n $(((count + runs - 1) / runs)) "$tool" -p "$build" --quiet \
  --extra-arg=-std=c++2b --extra-arg=-w \
  --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L >"$out" 2>/dev/null || status=$?
# A header's findings come once per file that includes it: each is shown once.
findings=$(grep -E '^/.*: (error|warning): ' "$out" | sort -u || true)
if [ -n "$findings" ]; then
  printf '%s\n' "$findings"
  echo "$(printf '%s\n' "$findings" | wc -l) name(s) off the house style (.clang-tidy)" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  cat "$out" >&2
  echo "clang-tidy failed" >&2
  exit 2
fi
echo "$count sources checked: every name in the house style"
