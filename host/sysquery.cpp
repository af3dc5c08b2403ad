// System query (QVHost slot 33, no host argument):
// - code 8, selector 0x10000000: the system record; words 0..4 hold the process id, the hardware
//   thread count, the page size, 0 and 0; the entropy word (byte 40) mixes the time, the process
//   id, the calling thread and a call counter, so it differs between processes and calls;
// - code 16, selector 0x10800000: two doubles whose difference first - second is the time of
//   day in seconds (second is 0);
// - code 16, selector 0x10200000: the processor query, whose pointer at byte 344 addresses the
//   host's processor record (RDRAND from the processor, or as qvHostSetProcessorMode forces);
// - code 33, selector 0x10000000: the 32-bit status left by the calling thread's last jump,
//   written once after each jump; nothing is written when there was none.
// Anything else gives 0x803FC264 and writes nothing.
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "host_impl.h"

namespace qvhost {

namespace {

std::atomic<int32_t> g_processorMode{int32_t(QVHostProcessorMode::Real)};
std::atomic<uint64_t> g_queryCounter{0};

uint64_t mix64(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
}

bool processorHasRdrand() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d)) return (c & (1u << 30)) != 0;
#endif
    return false;
}

void fillProcessor(QVProcessorRecord *r, QVHostProcessorMode mode) {
    std::memset(r, 0, sizeof *r);
    bool rdrand = false;
    switch (mode) {
    case QVHostProcessorMode::Real: rdrand = processorHasRdrand(); break;
    case QVHostProcessorMode::Rdrand: rdrand = true; break;
    case QVHostProcessorMode::Invalid: r->invalid = 1; break;
    default: break;
    }
    if (rdrand) r->features |= QV_CPU_RDRAND_BIT;
}

thread_local QVProcessorRecord t_processor;

} // namespace

QVStatus systemQuery(int32_t code, void *record, uint32_t flags) {
    if (!record) return QV_ERR_BAD_ATTRIBUTE;
    if (code == QV_SYSQ_SYSTEM && flags == QV_SYSQ_SEL_SYSTEM) {
        QVSystemRecord *r = static_cast<QVSystemRecord *>(record);
        std::memset(r, 0, sizeof *r);
        r->words[0] = uint64_t(getpid());
        r->words[1] = std::thread::hardware_concurrency();
        r->words[2] = uint64_t(sysconf(_SC_PAGESIZE));
        uint64_t t = uint64_t(std::chrono::high_resolution_clock::now().time_since_epoch().count());
        uint64_t tid = uint64_t(std::hash<std::thread::id>()(std::this_thread::get_id()));
        uint64_t n = g_queryCounter.fetch_add(1);
        r->entropy =
            mix64(t ^ mix64(uint64_t(getpid()) * 0x9E3779B97F4A7C15ull ^ tid) ^ mix64(n + 1));
        return 0;
    }
    if (code == QV_SYSQ_CLOCK_CPU && flags == QV_SYSQ_SEL_CLOCK) {
        QVClockPair *r = static_cast<QVClockPair *>(record);
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        r->first = double(tv.tv_sec) + double(tv.tv_usec) * 1e-6;
        r->second = 0.0;
        return 0;
    }
    if (code == QV_SYSQ_CLOCK_CPU && flags == QV_SYSQ_SEL_PROCESSOR) {
        QVProcessorQuery *q = static_cast<QVProcessorQuery *>(record);
        auto mode = QVHostProcessorMode(g_processorMode.load());
        if (mode == QVHostProcessorMode::None) {
            q->processor = nullptr;
        } else {
            fillProcessor(&t_processor, mode);
            q->processor = &t_processor;
        }
        return 0;
    }
    if (code == QV_SYSQ_ABORT_STATUS && flags == QV_SYSQ_SEL_SYSTEM) {
        uint32_t status;
        if (takeAbortStatus(&status)) std::memcpy(record, &status, 4);
        return 0;
    }
    return QV_ERR_BAD_ATTRIBUTE;
}

} // namespace qvhost

void qvHostSetProcessorMode(QVHostProcessorMode mode) {
    qvhost::g_processorMode.store(int32_t(mode));
}
