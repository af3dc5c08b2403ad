// Processor helpers: the clock and the processor record through the host's system query,
// and the RDRAND instruction behind replaceable hooks.
#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define QVNR_X86 1
#endif

#include "qvnr_internal.h"

namespace {

// Whether this processor has RDRAND, asked of CPUID once (thread-safe static).
int32_t cpuHasRdrand() {
#ifdef QVNR_X86
    static const int32_t has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
        return (c & bit_RDRND) ? 1 : 0;
    }();
    return has;
#else
    return 0;
#endif
}

#ifdef QVNR_X86
__attribute__((target("rdrnd"))) int32_t rdrandOnce(uint64_t *value, int32_t bits) {
    if (bits <= 32) {
        unsigned int v = 0;
        int ok = _rdrand32_step(&v);
        *value = v;
        return ok ? 1 : 0;
    }
    unsigned long long v = 0;
    int ok = _rdrand64_step(&v);
    *value = v;
    return ok ? 1 : 0;
}
#else
int32_t rdrandOnce(uint64_t *value, int32_t) {
    *value = 0;
    return 0;
}
#endif

std::atomic<int32_t (*)(void)> g_present{cpuHasRdrand};
std::atomic<int32_t (*)(uint64_t *, int32_t)> g_read{rdrandOnce};

// One RDRAND read of `bits` bits, at most QVNR_RDRAND_TRIES attempts; 0 when every
// attempt failed or the instruction may not be executed.
uint64_t rdrandRead(int32_t bits) {
    if (!g_present.load(std::memory_order_acquire)()) return 0;
    auto read = g_read.load(std::memory_order_acquire);
    for (int i = 0; i < QVNR_RDRAND_TRIES; ++i) {
        uint64_t v = 0;
        if (read(&v, bits)) return bits <= 32 ? (v & 0xFFFFFFFFu) : v;
    }
    return 0;
}

} // namespace

qvnrrdrandhooks qvnrsetrdrandhooks(const qvnrrdrandhooks *hooks) {
    qvnrrdrandhooks old{g_present.load(), g_read.load()};
    g_present.store(hooks && hooks->present ? hooks->present : cpuHasRdrand,
                    std::memory_order_release);
    g_read.store(hooks && hooks->read ? hooks->read : rdrandOnce, std::memory_order_release);
    return old;
}

double qvnrclock(void) {
    QVHost *h = qvnr::host();
    if (!h || !h->qvSystemQuery) return 0.0;
    QVClockPair rec{};
    h->qvSystemQuery(QV_SYSQ_CLOCK_CPU, &rec, QV_SYSQ_SEL_CLOCK);
    return rec.first - rec.second;
}

void qvnrcpuinfo(QVProcessorQuery *record) {
    QVHost *h = qvnr::host();
    if (!record || !h || !h->qvSystemQuery) return;
    h->qvSystemQuery(QV_SYSQ_CLOCK_CPU, record, QV_SYSQ_SEL_PROCESSOR);
}

int32_t qvnrhasrdrand(void) {
    QVProcessorQuery q{};
    qvnrcpuinfo(&q);
    if (!q.processor || q.processor->invalid != 0) return 0;
    if (!(q.processor->features & QV_CPU_RDRAND_BIT)) return 0;
    // The host's word alone never lets the instruction run on a processor without it.
    return g_present.load(std::memory_order_acquire)() ? 1 : 0;
}

uint32_t qvnrrdrandread32(void) { return static_cast<uint32_t>(rdrandRead(32)); }

uint64_t qvnrrdrandread64(void) { return rdrandRead(64); }
