// Costs of the host calls that run per pivot or per task: an event's whole life, a post and
// take, a wake-up across threads, a pool block.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "qvrefhost.h"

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

} // namespace

BENCHMARK_MAIN();
