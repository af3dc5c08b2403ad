// Whole runs across processes: the probe of the MPI tests under mpirun on 1 process (mode 0),
// and on a coordinator with 1, 2, 4 and 8 data nodes, one worker each, at 1e5 rows (the size
// CI runs once) and 4e6 rows: the run's passes at fixed coefficients (BM_MpiRun), and the
// whole Poisson fit (BM_MpiFit: the coordinator's optimizer, the data nodes running the
// passes it starts). The arguments are the rows and the processes. The time is the run's own
// (model set-up to the end of the fit, all processes started together), as the coordinator
// measures it; counters give the coordinator's and the slowest data node's time inside
// exchanges (waits for the others included), their processor times (all threads), the
// exchanges made, and the speed-ups over mode 0 and over one data node at the same rows. Processes on one machine
// share its memory bandwidth and, by default, the scheduler's share of the session that
// started them: measure with autogrouping off on a quiet machine.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// The reference runs' times by rows, of passes and of fits: mode 0, and one data node.
std::map<int64_t, double> g_mode0[2], g_oneNode[2];

std::map<std::string, double> readStats(const std::string &path) {
    std::map<std::string, double> out;
    std::ifstream in(path);
    std::string key;
    double v;
    while (in >> key >> v) out[key] = v;
    return out;
}

void mpiRun(benchmark::State &state, bool fit) {
    const int64_t rows = state.range(0);
    const int np = static_cast<int>(state.range(1));
    const std::string stats = "/tmp/bench_mpi_" + std::to_string(getpid());
    const std::string cmd = std::string(QVADD_MPIEXEC) +
                            " --oversubscribe --allow-run-as-root -np " + std::to_string(np) + " " +
                            QVADD_MPI_PROBE + " --case poisson --split slices --rows " +
                            std::to_string(rows) + " --threads 1 --timeout-ms 600000 --fit " +
                            (fit ? "1" : "0") + " --stats " + stats + " > /dev/null 2>&1";
    double exchange0 = 0.0, exchangeNode = 0.0, cpu0 = 0.0, cpuNode = 0.0, exchanges = 0.0;
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("the run under mpirun failed");
            return;
        }
        auto s0 = readStats(stats + ".0");
        state.SetIterationTime(s0["run_seconds"]);
        exchange0 = s0["exchange_seconds"];
        cpu0 = s0["cpu_seconds"];
        exchanges = s0["exchanges"];
        exchangeNode = cpuNode = 0.0;
        for (int r = 1; r < np; ++r) {
            auto sr = readStats(stats + "." + std::to_string(r));
            exchangeNode = std::max(exchangeNode, sr["exchange_seconds"]);
            cpuNode = std::max(cpuNode, sr["cpu_seconds"]);
        }
        double &mode0 = g_mode0[fit ? 1 : 0][rows], &oneNode = g_oneNode[fit ? 1 : 0][rows];
        if (np == 1) mode0 = s0["run_seconds"];
        if (np == 2) oneNode = s0["run_seconds"];
        state.counters["run_s"] = s0["run_seconds"];
        if (mode0 > 0.0) state.counters["speedup"] = mode0 / s0["run_seconds"];
        if (oneNode > 0.0 && np > 2) state.counters["speedup_1node"] = oneNode / s0["run_seconds"];
    }
    state.counters["exch_coord_s"] = exchange0;
    state.counters["exch_node_max_s"] = exchangeNode;
    state.counters["cpu_coord_s"] = cpu0;
    state.counters["cpu_node_max_s"] = cpuNode;
    state.counters["data_nodes"] = np > 1 ? np - 1 : 0;
    state.counters["exchanges"] = exchanges;
    for (int r = 0; r < np; ++r) std::remove((stats + "." + std::to_string(r)).c_str());
}

void BM_MpiRun(benchmark::State &state) { mpiRun(state, false); }
void BM_MpiFit(benchmark::State &state) { mpiRun(state, true); }

// The sizes in increasing order, mode 0 first: the first case is the smallest.
void sizes(benchmark::internal::Benchmark *b) {
    for (int64_t rows : {100000, 4000000})
        for (int64_t np : {1, 2, 3, 5, 9}) b->Args({rows, np});
    b->ArgNames({"rows", "np"})->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_MpiRun)->Apply(sizes);
BENCHMARK(BM_MpiFit)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
