// Cost of the in-process cluster's collectives (sum to all over P processes of n doubles)
// against a bare barrier on as many threads that does the same work (rank-order sum by the
// last arrival, copy to all) and nothing else: the ratio is what the checks, logs and hashes
// cost on top of the exchange itself.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "qvadd.h"
#include "qvadd_instance.h"
#include "qvrefcluster.h"
#include "qvrefhost.h"
#include "../tests/engine_instance/test_support.h"

namespace {

// Times the same sum to all in two ways for equal process counts and lengths, so results with the
// same arguments can be set against each other. Both give each rank its own buffer of n doubles
// and run 100 exchanges in one timed step, which spreads the cost of starting and ending a step.
// The cluster version goes through the callbacks of each node's instance; the bare one sums under
// a mutex and releases its waiters by a generation count.
constexpr int kRounds = 100; // collectives per step

void BM_ClusterSumToAll(benchmark::State &state) {
    const int32_t procs = static_cast<int32_t>(state.range(0));
    const int64_t n = state.range(1);
    QVHost *host = qvHostCreate();
    qvHostSetExtension(host, "qvreader", enginetest::standInLoad);
    qvHostSetExtension(host, "qvkeyed", enginetest::standInLoad);
    qvextent(host);
    QVADDExtension *ext = qvadd(host, nullptr);
    QVClusterConfig cfg;
    cfg.dataNodes = procs - 1;
    cfg.options = enginetest::defaultOptions(host, 1);
    QVCluster *c = qvClusterCreate(host, ext, cfg);
    if (!c) {
        state.SkipWithError("cluster creation failed");
        return;
    }
    std::vector<std::vector<double>> buffers(static_cast<size_t>(procs),
                                             std::vector<double>(static_cast<size_t>(n), 1.0));
    for (auto _ : state) {
        const QVStatus s = qvClusterRun(c, [&](QVClusterNode &node) -> QVStatus {
            double *b = buffers[static_cast<size_t>(node.rank)].data();
            QVStatus r = 0;
            for (int i = 0; i < kRounds; ++i) {
                b[0] = 1.0;
                // The statuses are ORed and the loop goes on after a failure, so each rank makes
                // the same number of collective calls and one bad round still gives a nonzero
                // result.
                r |= node.instance->callbacks->qvNodeSumToAll(node.instance, b, n,
                                                              QVADD_NODE_DOUBLE);
            }
            return r;
        });
        if (s != 0) state.SkipWithError("exchange failed");
    }
    state.SetItemsProcessed(state.iterations() * kRounds);
    // One round counts n doubles for each process: 3 processes with n = 4096 give 4096 * 8 * 3 =
    // 98304 bytes.
    state.SetBytesProcessed(state.iterations() * kRounds * n * 8 * procs);
    qvClusterDestroy(c);
    ext->qvaddExtensionDestroy(ext);
    qvHostDestroy(host);
}

// The same rounds on plain threads and one barrier: the floor of any exchange.
void BM_BareBarrierSumToAll(benchmark::State &state) {
    const int32_t procs = static_cast<int32_t>(state.range(0));
    const int64_t n = state.range(1);
    std::vector<std::vector<double>> buffers(static_cast<size_t>(procs),
                                             std::vector<double>(static_cast<size_t>(n), 1.0));
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    // Waiters watch for a new generation, not for arrived to be 0: a fast rank may enter the next
    // round and raise arrived again before a slow one wakes.
    int64_t generation = 0;
    auto exchange = [&](int32_t rank) {
        std::unique_lock<std::mutex> lk(m);
        const int64_t mine = generation;
        if (++arrived == procs) {
            double *acc = buffers[0].data();
            // Adding in rank order, whichever rank came last, keeps the rounding of the sum
            // independent of thread timing.
            for (int32_t r = 1; r < procs; ++r)
                for (int64_t i = 0; i < n; ++i) acc[i] += buffers[r][i];
            for (int32_t r = 1; r < procs; ++r)
                std::memcpy(buffers[r].data(), acc, static_cast<size_t>(n) * 8);
            arrived = 0;
            ++generation;
            cv.notify_all();
        } else {
            cv.wait(lk, [&] { return generation != mine; });
        }
        (void)rank;
    };
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int32_t r = 0; r < procs; ++r)
            threads.emplace_back([&, r] {
                for (int i = 0; i < kRounds; ++i) {
                    // Written without the mutex: the last arrival reads this buffer after this
                    // rank has locked the mutex in exchange, which orders the write before the
                    // sum.
                    buffers[r][0] = 1.0;
                    exchange(r);
                }
            });
        for (auto &t : threads) t.join();
    }
    state.SetItemsProcessed(state.iterations() * kRounds);
    state.SetBytesProcessed(state.iterations() * kRounds * n * 8 * procs);
}

void Sizes(benchmark::internal::Benchmark *b) {
    for (int64_t p : {3, 4})
        for (int64_t n : {1, 4096, 1 << 18}) b->Args({p, n});
    // The ranks' work runs on other threads, which the CPU time of the calling thread would leave
    // out.
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_ClusterSumToAll)->Apply(Sizes);
BENCHMARK(BM_BareBarrierSumToAll)->Apply(Sizes);

} // namespace

BENCHMARK_MAIN();
