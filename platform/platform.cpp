// Floating-point exception raising for the engine and the reference host.
#include "qvplatform.h"

#include <atomic>

namespace {

struct Handler {
    QVPlatformRaiseHandler fn;
    void *user;
};

std::atomic<Handler *> g_handler{nullptr};

// Per-thread counts for the codes we know; everything else lands in the last slot.
constexpr uint32_t kCodes[] = {QV_EXC_FLT_OVERFLOW, QV_EXC_FLT_DIVIDE_BY_ZERO, QV_EXC_FLT_INVALID,
                               QV_EXC_POW_DOMAIN};
constexpr int kSlots = 5;
thread_local uint64_t t_counts[kSlots];

int slotOf(uint32_t code) {
    for (int i = 0; i < 4; ++i)
        if (kCodes[i] == code) return i;
    return 4;
}

// Handlers are few and installed rarely. The records are static, in a ring of 64 reused in
// turn, so a raise racing with a replacement never reads freed memory; a record is rewritten
// at the 64th installation after its own, so a raise must not outlast 63 replacements.
Handler g_records[64];
std::atomic<int> g_next{0};

} // namespace

extern "C" {

void qvPlatformRaise(uint32_t code, uint32_t flags) {
    Handler *h = g_handler.load(std::memory_order_acquire);
    if (h && h->fn) {
        h->fn(code, flags, h->user);
        return;
    }
    ++t_counts[slotOf(code)];
}

QVPlatformRaiseHandler qvPlatformSetRaiseHandler(QVPlatformRaiseHandler handler, void *user,
                                                 void **oldUser) {
    Handler *rec = nullptr;
    if (handler) {
        int i = g_next.fetch_add(1) % 64;
        g_records[i].fn = handler;
        g_records[i].user = user;
        rec = &g_records[i];
    }
    Handler *old = g_handler.exchange(rec, std::memory_order_acq_rel);
    if (oldUser) *oldUser = old ? old->user : nullptr;
    return old ? old->fn : nullptr;
}

uint64_t qvPlatformRaiseCount(uint32_t code) { return t_counts[slotOf(code)]; }

uint64_t qvPlatformRaiseTotal(void) {
    uint64_t s = 0;
    for (uint64_t c : t_counts) s += c;
    return s;
}

void qvPlatformRaiseReset(void) {
    for (uint64_t &c : t_counts) c = 0;
}

} // extern "C"
