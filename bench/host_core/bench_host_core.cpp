// Costs of the host calls that run per pivot or per task: an event's whole life, a post and
// take, a wake-up across threads, a pool block. The cross-thread round trip is measured
// against two references in the same run: a bare condition-variable ping-pong (what a
// blocking hand-off costs) and an atomic spin ping-pong (the floor).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "qvrefhost.h"
#include "qvteam.h"

namespace {

QVEvent *makeEvent(QVHost *host) {
    QVEventDesc d{};
    return host->qvEventCreate(host, &d, 0, 0);
}

void BM_EventLife(benchmark::State &state) {
    QVHost *host = qvHostCreate();
    for (auto _ : state) {
        QVEvent *e = makeEvent(host);
        e->qvEventPost(e, 1);
        uint32_t v;
        e->qvEventTake(e, &v);
        e->qvEventDestroy(e);
        benchmark::DoNotOptimize(v);
    }
    qvHostDestroy(host);
}
BENCHMARK(BM_EventLife);

void BM_PostTake(benchmark::State &state) {
    QVHost *host = qvHostCreate();
    QVEvent *e = makeEvent(host);
    for (auto _ : state) {
        e->qvEventPost(e, 1);
        uint32_t v;
        e->qvEventTake(e, &v);
        benchmark::DoNotOptimize(v);
    }
    e->qvEventDestroy(e);
    qvHostDestroy(host);
}
BENCHMARK(BM_PostTake);

void BM_WaitOnFullEvent(benchmark::State &state) {
    QVHost *host = qvHostCreate();
    QVEvent *e = makeEvent(host);
    e->qvEventPost(e, 1);
    QVThread *self = host->qvThreadCurrent(host);
    for (auto _ : state) {
        int32_t index;
        benchmark::DoNotOptimize(self->qvThreadWait(self, 1, &e, &index, 1, -1));
    }
    e->qvEventDestroy(e);
    qvHostDestroy(host);
}
BENCHMARK(BM_WaitOnFullEvent);

// One round trip: post to a waiting thread, which posts back (the runner and one worker).
void BM_PingPong(benchmark::State &state) {
    QVHost *host = qvHostCreate();
    QVEvent *go = makeEvent(host);
    QVEvent *done = makeEvent(host);
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        QVThread *self = host->qvThreadCurrent(host);
        for (;;) {
            int32_t index;
            self->qvThreadWait(self, 1, &go, &index, 1, -1);
            uint32_t v = 0;
            go->qvEventTake(go, &v);
            if (v) break;
            done->qvEventPost(done, 0);
        }
    });
    QVThread *self = host->qvThreadCurrent(host);
    for (auto _ : state) {
        go->qvEventPost(go, 0);
        int32_t index;
        self->qvThreadWait(self, 1, &done, &index, 1, -1);
        uint32_t v;
        done->qvEventTake(done, &v);
    }
    go->qvEventPost(go, 1);
    worker.join();
    go->qvEventDestroy(go);
    done->qvEventDestroy(done);
    qvHostDestroy(host);
}
BENCHMARK(BM_PingPong)->UseRealTime();

// The same round trip through a mutex and two condition variables.
void BM_CondVarPingPong(benchmark::State &state) {
    std::mutex m;
    std::condition_variable goCv, doneCv;
    int go = 0; // 1 run, 2 stop
    bool done = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            goCv.wait(lk, [&] { return go != 0; });
            const int g = go;
            go = 0;
            if (g == 2) break;
            done = true;
            doneCv.notify_one();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lk(m);
        go = 1;
        goCv.notify_one();
        doneCv.wait(lk, [&] { return done; });
        done = false;
    }
    {
        std::lock_guard<std::mutex> lk(m);
        go = 2;
        goCv.notify_one();
    }
    worker.join();
}
BENCHMARK(BM_CondVarPingPong)->UseRealTime();

// The same round trip on one atomic word that both threads spin on.
void BM_SpinPingPong(benchmark::State &state) {
    std::atomic<int> turn{0}; // 1: the worker's turn, 0: the caller's, 2: stop
    std::thread worker([&] {
        for (;;) {
            int t;
            while ((t = turn.load(std::memory_order_acquire)) == 0) std::this_thread::yield();
            if (t == 2) break;
            if (t == 1) turn.store(0, std::memory_order_release);
        }
    });
    for (auto _ : state) {
        turn.store(1, std::memory_order_release);
        while (turn.load(std::memory_order_acquire) != 0) {}
    }
    turn.store(2, std::memory_order_release);
    worker.join();
}
BENCHMARK(BM_SpinPingPong)->UseRealTime();

// One team round as the threaded sweep runs it, with items that do nothing: one item per
// thread submitted, an event made and attached, the wait for it, the end of the round.
void teamNothing(void *, void *) {}
void BM_TeamRound(benchmark::State &state) {
    const int previousYields = qvTeamSetIdleYields(int(state.range(1)));
    state.SetLabel(state.range(1) ? "idle yields" : "idle spins");
    QVHost *host = qvHostCreate();
    auto *ext =
        reinterpret_cast<QVTeamExtension *>(host->qvExtensionLoad(host, u"qvteam", 6, nullptr));
    const int64_t threads = state.range(0);
    QVTeamDesc d{};
    d.threadCount = d.threadCount2 = uint64_t(threads);
    d.one = 1;
    d.work = teamNothing;
    d.flags = QV_TEAM_DESC_FLAGS;
    QVTeam *team = ext->qvTeamCreate(ext, &d, 0, 0);
    QVThread *self = host->qvThreadCurrent(host);
    int items[8];
    for (auto _ : state) {
        for (int64_t i = 0; i < threads; ++i) team->qvTeamSubmit(team, &items[i], 0, 0, 0);
        QVEvent *e = makeEvent(host);
        team->qvTeamAttachEvent(team, e);
        int32_t index;
        self->qvThreadWait(self, 1, &e, &index, 1, -1);
        e->qvEventDestroy(e);
        team->qvTeamEndRound(team);
    }
    team->qvTeamStop(team, 0, 0, 0);
    team->qvTeamDestroy(team);
    ext->base.qvExtensionUnload(&ext->base);
    qvHostDestroy(host);
    qvTeamSetIdleYields(previousYields);
}
BENCHMARK(BM_TeamRound)
    ->ArgNames({"threads", "yields"})
    ->ArgsProduct({benchmark::CreateDenseRange(1, 8, 1), {0, 1}})
    ->UseRealTime();

void BM_PoolBlock(benchmark::State &state) {
    QVHost *host = qvHostCreate();
    QVPoolDesc d{};
    QVPool *p = host->qvPoolCreate(host, &d, nullptr, "WORKPOOL");
    const uint64_t size = uint64_t(state.range(0));
    for (auto _ : state) {
        void *b = p->qvPoolAlloc(p, size, QV_ALLOC_ZERO);
        benchmark::DoNotOptimize(b);
        p->qvPoolFree(p, b);
    }
    p->qvPoolDestroy(p);
    qvHostDestroy(host);
}
BENCHMARK(BM_PoolBlock)->Arg(64)->Arg(4096);

// Large zero-filled blocks, `count` of 16 MiB at once (a fit's radial matrices), each written
// through once and all freed again, by the pool (own mappings in huge pages) against the heap
// as the pool took them before (malloc, memset, free). With one block the heap keeps the
// freed block and hands it out again warm; with four, glibc gives the memory back at the free
// and every round touches fresh small pages. Read the pool's time against the heap's of the
// same count in the same run.
void largeBlocks(benchmark::State &state, bool pool) {
    QVHost *host = qvHostCreate();
    QVPoolDesc d{};
    QVPool *p = host->qvPoolCreate(host, &d, nullptr, "WORKPOOL");
    const size_t size = size_t(16) << 20;
    const int count = static_cast<int>(state.range(0));
    std::vector<void *> blocks(static_cast<size_t>(count));
    for (auto _ : state) {
        for (void *&b : blocks) {
            if (pool) {
                b = p->qvPoolAlloc(p, size, QV_ALLOC_ZERO);
            } else {
                b = std::malloc(size);
                if (b) std::memset(b, 0, size);
            }
            if (b) std::memset(b, 0x3C, size);
            benchmark::DoNotOptimize(b);
        }
        for (void *b : blocks) {
            if (pool)
                p->qvPoolFree(p, b);
            else
                std::free(b);
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size) * count);
    p->qvPoolDestroy(p);
    qvHostDestroy(host);
}
void BM_LargeBlocksPool(benchmark::State &s) { largeBlocks(s, true); }
void BM_LargeBlocksHeap(benchmark::State &s) { largeBlocks(s, false); }
BENCHMARK(BM_LargeBlocksPool)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeBlocksHeap)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
