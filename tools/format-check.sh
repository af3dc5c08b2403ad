#!/usr/bin/env bash
# Checks every C++ source of the tree against .clang-format (generated tables excepted), the
# shell scripts with shellcheck and the Python scripts with pyflakes. With --fix, rewrites the
# C++ files in place instead (the other two only report).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(--dry-run --Werror)
[ "${1:-}" = "--fix" ] && mode=(-i)
git ls-files '*.cpp' '*.h' | grep -v -E '^(specfun/quad_tables\.cpp|rng/qvnrcasetab\.cpp)$' |
  xargs -r clang-format "${mode[@]}"
{ echo .ci/run; git ls-files '*.sh'; } | xargs -r shellcheck
git ls-files '*.py' | xargs -r pyflakes3
