// Sleeping on a 32-bit word (Linux futex), and the bounded spin that comes before it.
//
// A thread hand-off that is over within microseconds costs little when the receiving thread
// is still awake; once it sleeps, waking it costs a system call on the posting side and a
// scheduler round trip on the other. Waits therefore spin for a short, bounded time, giving
// way now and then so that spinning never starves the thread it is waiting for on a machine
// with more runnable threads than processors, and then sleep on the word.
#ifndef QVHOST_FUTEX_H
#define QVHOST_FUTEX_H

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace qvhost {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is 32 bits");

// Sleeps while *word == expected, at most `limit` when it is given (null: no limit).
// Returns on a wake, a change of the word, a signal or the time limit: callers re-check.
inline void futexWait(std::atomic<uint32_t> *word, uint32_t expected, const timespec *limit) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE, expected, limit,
            nullptr, 0);
}

inline void futexWake(std::atomic<uint32_t> *word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spin budget of one wait: the hand-offs that matter (a task round, a ping-pong) come back
// within a few microseconds when the other side is running. The first kWaitPause of it
// spins on the processor, the rest yields it at every step.
inline constexpr std::chrono::microseconds kWaitSpin{20};
inline constexpr std::chrono::microseconds kWaitPause{5};

// Spins until ready() holds or the budget is spent; true when ready() held. The first
// microseconds (at most kWaitPause) spin on the processor; after that every step yields it,
// so that a spinning thread gives way to any runnable thread on its processor.
template <class Ready> bool spinFor(std::chrono::microseconds budget, Ready &&ready) {
    if (budget.count() <= 0) return ready();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + budget;
    const auto pauseEnd = start + std::min(budget, kWaitPause);
    bool yielding = false;
    for (uint32_t n = 1;; ++n) {
        if (ready()) return true;
        if (yielding) {
            sched_yield();
            if (std::chrono::steady_clock::now() >= end) return ready();
            continue;
        }
        cpuRelax();
        if ((n & 31u) == 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= end) return ready();
            yielding = now >= pauseEnd;
        }
    }
}

// A thread that waits on a word: posters bump `seq` and, when it sleeps, wake it. The
// sleeper announces itself before it checks `seq` one last time, and the poster reads the
// mark after its bump (both sequentially consistent), so no wake-up is lost.
struct alignas(64) WakeWord {
    std::atomic<uint32_t> seq{0};
    std::atomic<uint32_t> sleeping{0};

    void wake() {
        seq.fetch_add(1, std::memory_order_seq_cst);
        if (sleeping.load(std::memory_order_seq_cst) != 0) futexWake(&seq, 1);
    }
    // The bump alone: a spinning waiter sees it, a sleeping one sleeps on.
    void bump() { seq.fetch_add(1, std::memory_order_seq_cst); }
    // Sleeps until seq differs from `seen` (or the limit passes, or a spurious return).
    void sleep(uint32_t seen, const timespec *limit) {
        sleeping.store(1, std::memory_order_seq_cst);
        if (seq.load(std::memory_order_seq_cst) == seen) futexWait(&seq, seen, limit);
        sleeping.store(0, std::memory_order_relaxed);
    }
};

} // namespace qvhost

#endif
