#!/usr/bin/env bash
# Runs a benchmark program once at its smallest size, so that CI keeps every benchmark built
# and running: of each family (the name up to its first '/') only the first registered case,
# which is the smallest size where a family registers its sizes in increasing order, one
# iteration (--benchmark_min_time=0), unless a case fixes its own count.
# Usage: bench/smoke.sh PROGRAM
set -euo pipefail
prog=$1
names=$("$prog" --benchmark_list_tests=true)
filter=$(printf '%s\n' "$names" | awk -F/ '!seen[$1]++' |
  sed 's/[][\\^$.|?*+(){}]/\\&/g; s/.*/^&$/' | paste -sd'|' -)
[ -n "$filter" ] || { echo "smoke.sh: $prog lists no benchmarks" >&2; exit 1; }
exec "$prog" --benchmark_min_time=0 "--benchmark_filter=$filter"
