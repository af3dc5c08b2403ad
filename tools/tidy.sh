#!/usr/bin/env bash
# clang-tidy (the checks of .clang-tidy) over the engine's sources, in parallel, against the
# compile commands of a configured build tree. Fails on any finding.
# Usage: tools/tidy.sh [BUILD_DIR] [FILE...]   (default: build, every engine source)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
tidy=$(command -v clang-tidy-14 || command -v clang-tidy) || { echo "tidy.sh: clang-tidy not found" >&2; exit 2; }
[ -f "$build/compile_commands.json" ] || { echo "tidy.sh: no $build/compile_commands.json (configure first)" >&2; exit 2; }
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'engine/*.cpp' 'hostview/*.cpp' 'tables/*.cpp' 'specfun/*.cpp' \
    'linalg/*.cpp' 'families/*.cpp' 'rng/*.cpp' 'runner/*.cpp' 'passes/*.cpp' 'qvstat/src/*.cpp' \
    'platform/*.cpp')
fi
# The compile commands name GCC-only warning options, which clang does not know.
log="$build/tidy.log"
if ! printf '%s\n' "${files[@]}" |
    xargs -r -P "${JOBS:-$(nproc)}" -n 4 "$tidy" -p "$build" --quiet \
      --extra-arg=-Wno-unknown-warning-option > "$log" 2>&1 ||
    grep -q -E '(warning|error):' "$log"; then
  grep -E -A2 '(warning|error):' "$log" | head -200
  echo "tidy.sh: clang-tidy findings ($log)" >&2
  exit 1
fi
echo "tidy.sh: ${#files[@]} files clean"
