#!/bin/sh
# The speed comparison with mgcv: engine runs (bench_mgcv) and mgcv peers (time_mgcv.R)
# interleaved case by case, so that the load of a shared machine falls on both alike, each
# in a process of its own (its peak resident memory is its own), repeated REPS times.
#
# Usage:  bench/mgcv/compare.sh DATA OUT [REPS] [BUILD]
#   DATA   directory that bench/mgcv/make_data.R wrote (Rscript bench/mgcv/make_data.R DATA 1e7)
#   OUT    directory for the raw results: engine-*.json (Google Benchmark) and mgcv.txt
#   REPS   repetitions (default 2); BUILD the build directory (default build)
# Then:   python3 bench/mgcv/summarize.py OUT > table.md
#
# Environment: CASES overrides the list of "case rows" pairs; THREADS the engine's thread
# counts (default "1 2 4 8"); ROUTES the engine's routes (default "outer perf"); PEERS the
# mgcv peers (default "gam gamperf bam bamdisc bamdisc1"; bam1 is bam on one thread; set
# and empty: none);
# BIG_ROWS (default 1000000): above it the engine runs on THREADS_BIG threads (default 8)
# and mgcv's gam() peers are left out (they need several copies of the n x p model matrix);
# STOP_AT (seconds since the epoch): no run starts after it; PEER_TIMEOUT (seconds): an mgcv
# run that takes longer is stopped and recorded as failed (bam's GCV.Cp route can iterate for
# many minutes).
set -eu
data=$1
out=$2
reps=${3:-2}
build=${4:-build}
here=$(dirname "$0")
bench=$build/bench/mgcv/bench_mgcv
cases=${CASES:-"b1 10000  b1 100000  b1 200000  b3 100000  b2 100000  b1 1000000  b2 1000000  b1 10000000"}
threads=${THREADS:-"1 2 4 8"}
routes=${ROUTES:-"outer perf"}
peers=${PEERS-"gam gamperf bam bamdisc bamdisc1"}
big=${BIG_ROWS:-1000000}
threadsBig=${THREADS_BIG:-8}
stopAt=${STOP_AT:-0}
late() { [ "$stopAt" -gt 0 ] && [ "$(date +%s)" -gt "$stopAt" ]; }
mkdir -p "$out"
# Serial BLAS on both sides; mgcv's bam threads through its own nthreads argument.
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
# One engine fit per process, as mgcv fits once per process: without it the small cases
# average three fits, the later ones on memory the first fit already touched.
export QVADD_BENCH_ONE=1
load() { cut -d' ' -f1 /proc/loadavg; }
{
    echo "# host $(hostname) cpus $(nproc --all) $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2)"
    echo "# started $(date -u +%Y-%m-%dT%H:%M:%SZ) R $(Rscript -e 'cat(R.version.string, "mgcv", format(packageVersion("mgcv")))' 2>/dev/null)"
} >> "$out/mgcv.txt"
rep=1
while [ "$rep" -le "$reps" ]; do
    # shellcheck disable=SC2086 # the case list splits into its words on purpose
    set -- $cases
    while [ $# -ge 2 ]; do
        cs=$1 n=$2
        shift 2
        file=$data/${cs}_$n.csv
        [ -f "$file" ] || { echo "skip $file: missing" >&2; continue; }
        ts=$threads
        [ "$n" -gt "$big" ] && ts=$threadsBig
        for route in $routes; do
            for t in $ts; do
                late && break
                l0=$(load)
                QVADD_BENCH_DATA=$data "$bench" \
                    --benchmark_filter="^$cs/$n/$route/threads:$t/" \
                    --benchmark_format=json \
                    --benchmark_context=load_before="$l0" \
                    > "$out/engine-$cs-$n-$route-$t-rep$rep.json"
                echo "engine $cs $n $route $t rep $rep load $l0 -> $(load)" >&2
            done
        done
        for p in $peers; do
            case $p in gam | gamperf) [ "$n" -gt "$big" ] && continue ;; esac
            late && break
            l0=$(load)
            t0=$(date +%s)
            line=$(timeout "${PEER_TIMEOUT:-0}" Rscript "$here/time_mgcv.R" "$cs" "$file" "$p" 2>/dev/null) ||
                line="$cs ${cs}_$n.csv $p $n failed after $(($(date +%s) - t0)) s"
            echo "$line load $l0 $(load) rep $rep" >> "$out/mgcv.txt"
            echo "mgcv $line load $l0" >&2
        done
    done
    rep=$((rep + 1))
done
