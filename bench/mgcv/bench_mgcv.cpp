// Whole fits of the speed comparison with mgcv, through the reference host as qvdrive runs
// them (the engine loaded with dlopen), on the rows bench/mgcv/make_data.R wrote:
//
//   B1  y ~ s(x0, k = 10) + s(x1, k = 10) + s(x2, k = 10) + s(x3, k = 10), Poisson
//   B2  y ~ s(x, z, k = 30), Gaussian
//   B3  y ~ s(x0, k = 20) + ... + s(x9, k = 20), binary
//
// on 1, 2, 4 and 8 workers, by outer iteration and by performance iteration. The data
// directory is $QVADD_BENCH_DATA (default bench-data); a case whose file is missing is
// skipped with a message. The CSV file is read outside the timed region, and the fit takes
// the table over as qvdrive's does (its columns given back once the model's rows hold them);
// $QVADD_BENCH_ENGINE names another engine module to load than the one built beside it.
// The time covers the model and design records, set-up, bases and fit, as gam()'s does,
// and the engine's summary and smooth tests besides (mgcv leaves those to summary()).
//
// Times: wall time and the process's CPU time (every thread). Counters: rows; the criterion (UBRE or GCV score) and the model's effective degrees of
// freedom, for the accuracy gate against the peer's; the engine's own timers of the last
// iteration (basis construction, data passes, the criterion search, the inner fits, the
// whole run after the bases); the calling thread's CPU time in the fit; the process's peak resident memory, that of the fit alone (from
// its start, with the CSV table already read) and the data's own size
// (rows x columns x 8 bytes). bench/mgcv/compare.sh runs one case per process, interleaved
// with the mgcv peers, and tabulates both.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "csv_io.h"
#include "formula.h"
#include "model_build.h"
#include "qvadd_engine.h"
#include "qvmissing.h"
#include "qvrefhost.h"
#include "session.h"

#ifndef QVADD_BENCH_ENGINE
#define QVADD_BENCH_ENGINE "libqvadd.so"
#endif

namespace {

using namespace qvdrive;

struct Case {
    const char *name;
    const char *formula;
    uint32_t distCode; // 1 normal, 2 binary, 4 Poisson
    int64_t rows[5];   // 0 ends the list
};

std::string b3Formula() {
    std::string f = "y ~ ";
    for (int j = 0; j < 10; ++j) f += (j ? " + s(x" : "s(x") + std::to_string(j) + ", k = 20)";
    return f;
}

const std::string kB3 = b3Formula();
const Case kCases[] = {
    {"b1",
     "y ~ s(x0, k = 10) + s(x1, k = 10) + s(x2, k = 10) + s(x3, k = 10)",
     4,
     {10000, 100000, 200000, 1000000, 10000000}},
    {"b2", "y ~ s(x, z, k = 30)", 1, {100000, 1000000, 0, 0, 0}},
    {"b3", kB3.c_str(), 2, {100000, 0, 0, 0, 0}},
};

std::string dataDir() {
    const char *d = std::getenv("QVADD_BENCH_DATA");
    return d && *d ? d : "bench-data";
}

// The last file read stays loaded: one process runs one file's cases after each other.
struct Loaded {
    std::string path;
    CsvData data;
    bool ok = false;
    std::string error;
};
Loaded &load(const std::string &path) {
    static Loaded l;
    if (l.path != path) {
        l = Loaded{};
        l.path = path;
        l.ok = readCsv(path, RowRange{}, &l.data, &l.error);
    }
    return l;
}

// Sets the peak resident set (VmHWM) to the present one: the peak of the fit alone can be
// read after it, apart from the CSV reading before it (its fields held as texts).
void resetPeak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

// CPU time of the calling thread alone: its own share of a fit on several workers.
double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Peak resident set of the process, KiB (VmHWM).
double peakKib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6);
    return 0.0;
}

// A statistic of the FitStatistics table by its description; missing when absent.
double fitStatistic(const FitOutcome &r, const std::string &prefix) {
    for (const Table &t : r.tables) {
        if (t.name != "FitStatistics") continue;
        const int d = t.column("Description"), v = t.column("Value");
        if (d < 0 || v < 0) break;
        for (size_t i = 0; i < t.rows.size(); ++i) {
            const auto *s = std::get_if<std::string>(&t.rows[i][static_cast<size_t>(d)]);
            if (s && s->rfind(prefix, 0) == 0) return t.number(i, v);
        }
    }
    return qvMissing();
}

// False when a ConvergenceStatus table reports a non-zero status (as qvdrive judges a fit).
bool converged(const FitOutcome &r) {
    for (const Table &t : r.tables) {
        const int st = t.column("Status");
        if (t.name == "ConvergenceStatus" && st >= 0 && !t.rows.empty())
            return t.number(0, st) == 0.0;
    }
    return true;
}

struct Timers {
    double basis = 0, passes = 0, search = 0, inner = 0, run = 0;
};

void BM_Fit(benchmark::State &state, const Case *c, int64_t rows, uint32_t route) {
    const int32_t threads = static_cast<int32_t>(state.range(0));
    const std::string path = dataDir() + "/" + c->name + "_" + std::to_string(rows) + ".csv";
    Loaded &l = load(path);
    if (!l.ok) {
        state.SkipWithError(("no data: " + l.error).c_str());
        return;
    }
    Formula f;
    ModelPlan plan;
    ModelOptions mo;
    mo.distCode = c->distCode;
    std::string err;
    if (!parseFormula(c->formula, &f, &err) || !planModel(f, mo, l.data, &plan, &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    EngineOptions eo;
    const char *engine = std::getenv("QVADD_BENCH_ENGINE");
    eo.enginePath = engine && *engine ? engine : QVADD_BENCH_ENGINE;
    eo.threads = threads;
    eo.fitRoute = route;
    eo.flags = 0;       // no iteration histories: mgcv keeps none either
    eo.seed = 20261216; // the same knot subset every run (mgcv fixes its seed too)
    Timers tm;
    eo.inspect = [&tm](QVADDInstance *inst) {
        const QVADDEngine *e = inst->engine;
        tm.basis = e->timeBasis;
        tm.passes = e->timePasses;
        tm.search = e->timeSearch;
        tm.inner = e->timeInnerFit;
        tm.run = e->timeRun;
    };
    QVHost *host = makeHost(threads);
    if (!host) {
        state.SkipWithError("the host could not be made");
        return;
    }
    FitOutcome r;
    double callerCpu = 0.0;
    const size_t columns = l.data.table.columns.size();
    const double before = peakKib();
    resetPeak();
    for (auto _ : state) {
        // The fit takes the table over as qvdrive's does, which gives back its columns once
        // the model's rows hold the data; a later iteration reads the file again, untimed.
        if (!l.ok) {
            state.PauseTiming();
            load(path);
            state.ResumeTiming();
        }
        CsvData own = std::move(l.data);
        l = Loaded{};
        const double caller0 = threadCpuSeconds();
        r = runFit(host, &own, {}, plan, mo, eo, false, nullptr, nullptr);
        callerCpu = threadCpuSeconds() - caller0;
        if (!r.failure.empty() || !converged(r)) break;
    }
    qvHostDestroy(host);
    if (!r.failure.empty()) {
        state.SkipWithError(r.failure.c_str());
        return;
    }
    if (!converged(r)) {
        state.SkipWithError("the smoothing search did not converge");
        return;
    }
    double score = fitStatistic(r, "UBRE Score");
    if (qvIsMissing(score)) score = fitStatistic(r, "GCV Score");
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["score"] = score;
    state.counters["edf"] = fitStatistic(r, "Effective Degrees of Freedom");
    state.counters["basis_s"] = tm.basis;
    state.counters["passes_s"] = tm.passes;
    state.counters["search_s"] = tm.search;
    state.counters["inner_s"] = tm.inner;
    state.counters["run_s"] = tm.run;
    state.counters["caller_cpu_s"] = callerCpu;
    const double fitPeak = peakKib();
    state.counters["peak_MiB"] = std::max(before, fitPeak) / 1024.0;
    state.counters["fit_peak_MiB"] = fitPeak / 1024.0;
    state.counters["data_MiB"] =
        static_cast<double>(rows) * static_cast<double>(columns) * 8.0 / (1024.0 * 1024.0);
}

// Fits per process: $QVADD_BENCH_FITS when set (the counters are the last fit's, so that 2
// gives a fit whose memory is the process's own again rather than first touches of the
// machine's), else 1 for a large case or under $QVADD_BENCH_ONE, else 3.
int64_t iterations(int64_t rows) {
    const char *fits = std::getenv("QVADD_BENCH_FITS");
    const int n = fits ? std::atoi(fits) : 0;
    if (n > 0) return n;
    return rows >= 100000 || std::getenv("QVADD_BENCH_ONE") ? 1 : 3;
}

void registerAll() {
    for (const Case &c : kCases)
        for (int64_t n : c.rows) {
            if (n == 0) break;
            for (uint32_t route : {0u, 1u}) {
                const std::string name = std::string(c.name) + "/" + std::to_string(n) + "/" +
                                         (route ? "perf" : "outer");
                benchmark::RegisterBenchmark(name.c_str(), BM_Fit, &c, n, route)
                    ->ArgName("threads")
                    ->Arg(1)
                    ->Arg(2)
                    ->Arg(4)
                    ->Arg(8)
                    ->Unit(benchmark::kSecond)
                    ->UseRealTime()
                    ->MeasureProcessCPUTime()
                    ->Iterations(iterations(n));
            }
        }
}

} // namespace

int main(int argc, char **argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
