#!/usr/bin/env bash
# Lands the current branch of a work tree on main: rebases it onto main, checks the format,
# builds everything and runs every test (plain build), then fast-forwards main. The build and
# the tests (and clang-tidy over the changed engine sources) run before the lock is taken; under the lock, a main that moved meanwhile is
# rebased onto, rebuilt and retested, so main only ever moves to a tested state.
# Usage, from a work tree: tools/land.sh [MAIN_WORKTREE]   (default /work/main)
set -euo pipefail
main=${1:-/work/main}
branch=$(git rev-parse --abbrev-ref HEAD)
[ "$branch" != main ] || { echo "land.sh: run it from a branch work tree" >&2; exit 2; }
[ -z "$(git status --porcelain --untracked-files=no)" ] || { echo "land.sh: commit first" >&2; exit 2; }

check() {
    bash tools/format-check.sh || { echo "land.sh: format check failed (tools/format-check.sh --fix)" >&2; return 1; }
    # ccache (when present) makes the rebuild after a rebase cheap: most sources are unchanged.
    local launcher=()
    if command -v ccache > /dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVADD_BENCH=ON "${launcher[@]}" > /dev/null
    mkdir -p build
    cmake --build build -j "$1" > build/land-build.log 2>&1 || { grep -E "error|Error" build/land-build.log | head -30; echo "land.sh: build failed (build/land-build.log)" >&2; return 1; }
    (cd build && ctest -j 6 --output-on-failure > land-test.log 2>&1) || { grep -E "Failed|FAILED|\*\*\*" build/land-test.log | head -40; echo "land.sh: tests failed (build/land-test.log)" >&2; return 1; }
    # clang-tidy over the engine sources this branch changes (make test runs it over all of them).
    local changed
    mapfile -t changed < <(git diff --name-only --diff-filter=d main...HEAD -- 'engine/*.cpp' 'hostview/*.cpp' \
        'tables/*.cpp' 'specfun/*.cpp' 'linalg/*.cpp' 'families/*.cpp' 'rng/*.cpp' 'runner/*.cpp' \
        'passes/*.cpp' 'qvstat/src/*.cpp' 'platform/*.cpp')
    if [ ${#changed[@]} -gt 0 ] && command -v clang-tidy > /dev/null; then
        JOBS=$1 bash tools/tidy.sh build "${changed[@]}" || { echo "land.sh: clang-tidy findings" >&2; return 1; }
    fi
}

git rebase main
check 4
exec 9>/work/wt/.land.lock
flock 9
if [ "$(git merge-base HEAD main)" != "$(git rev-parse main)" ]; then
    git rebase main
    check 8
fi
git -C "$main" merge --ff-only "$branch"
echo "land.sh: main is now $(git -C "$main" rev-parse --short HEAD)"
