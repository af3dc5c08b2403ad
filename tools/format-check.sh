#!/usr/bin/env bash
# Checks every C++ source of the tree against .clang-format (generated tables excepted).
# With --fix, rewrites the files in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(--dry-run --Werror)
[ "${1:-}" = "--fix" ] && mode=(-i)
git ls-files '*.cpp' '*.h' | grep -v -E '^(specfun/quad_tables\.cpp|rng/qvnrcasetab\.cpp)$' |
  xargs -r clang-format "${mode[@]}"
