// Sleeping on a 32-bit word (Linux futex), and the bounded spin that comes before it.
//
// A thread hand-off that is over within microseconds costs little when the receiving thread
// is still awake; once it sleeps, waking it costs a system call on the posting side and a
// scheduler round trip on the other. Waits therefore spin for a short, bounded and adaptive
// time before they sleep on the word.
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

// Spins on the processor until ready() holds or the budget is spent; true when ready()
// held. It never yields, so a hand-off between two running threads is seen at once; where
// many threads wait at the same time (team threads, workers) yieldFor serves better.
template <class Ready> bool spinFor(std::chrono::microseconds budget, Ready &&ready) {
    if (ready()) return true;
    if (budget.count() <= 0) return false;
    const auto end = std::chrono::steady_clock::now() + budget;
    for (uint32_t n = 1;; ++n) {
        cpuRelax();
        if (ready()) return true;
        if ((n & 31u) == 0 && std::chrono::steady_clock::now() >= end) return ready();
    }
}

// Like spinFor, but after `alone` of plain spinning it gives the processor to any other
// runnable thread between its looks, so that a thread that is ready to run on this processor
// (with more threads than processors, the very thread waited for) runs within microseconds
// rather than at the end of a time slice. A yield that comes back late shows that others
// want the processor: the spin ends there (false; *lost set), since a thread that sleeps is
// woken at the post, while one that yields may wait a whole time slice for its turn.
template <class Ready>
bool spinYieldFor(std::chrono::microseconds budget, std::chrono::microseconds alone,
                  std::chrono::microseconds late, bool *lost, Ready &&ready) {
    *lost = false;
    if (ready()) return true;
    if (budget.count() <= 0) return false;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end = start + budget;
    const auto plain = start + alone;
    for (uint32_t n = 1;; ++n) {
        cpuRelax();
        if (ready()) return true;
        if ((n & 31u) != 0) continue;
        const auto now = Clock::now();
        if (now >= end) return ready();
        if (now < plain) continue;
        sched_yield();
        if (ready()) return true;
        if (Clock::now() - now >= late) {
            *lost = true;
            return ready();
        }
    }
}

// Like spinFor, but gives the processor to any other runnable thread between its looks: on
// an idle processor a look comes about as often as a spin's, while on an oversubscribed one
// the threads this one waits for (or any other process's) run in its place.
template <class Ready> bool yieldFor(std::chrono::microseconds budget, Ready &&ready) {
    if (ready()) return true;
    if (budget.count() <= 0) return false;
    const auto end = std::chrono::steady_clock::now() + budget;
    for (;;) {
        sched_yield();
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= end) return ready();
    }
}

// A spin budget that follows how long one thread's waits last: a wait shorter than `most`
// raises the budget to twice its length (up to `most`), so that the next wait of that kind
// ends in the spin, while a longer one halves it (down to `least`). A wait that slept counts
// until the post that ended it, not until its own wake-up: a wake-up can take longer than
// `most` on its own (tens of microseconds on a virtual machine), and counted in, it would
// keep a group of threads that hand off to each other asleep for good, every wait long
// because every partner sleeps. Spinning pays on an idle machine, where the other side
// of a hand-off answers within microseconds; when the thread waited for is not running, or
// the waits are long, the budget falls so that waits sleep almost at once.
struct AdaptiveSpin {
    int32_t micros;
    int32_t least;
    int32_t most;

    std::chrono::microseconds budget() const { return std::chrono::microseconds(micros); }
    void ended(std::chrono::nanoseconds waited) {
        const int64_t us = waited.count() / 1000;
        if (us < most)
            micros = int32_t(std::min<int64_t>(most, std::max<int64_t>(micros, 2 * us + 1)));
        else
            micros = std::max(least, micros / 2);
    }
};

// The wait of a host thread: at most 50 us of spinning, at least 1 us; after 2 us of plain
// spinning it yields between looks, and a yield that takes 20 us ends the spin.
inline constexpr int32_t kWaitSpinMost = 50;
inline constexpr int32_t kWaitSpinLeast = 1;
inline constexpr int32_t kWaitSpinAlone = 2;
inline constexpr int32_t kWaitYieldLate = 20;

inline int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A thread that waits on a word: posters bump `seq` and, when it sleeps, wake it. The
// sleeper announces itself before it checks `seq` one last time, and the poster reads the
// mark after its bump (both sequentially consistent), so no wake-up is lost.
struct alignas(64) WakeWord {
    std::atomic<uint32_t> seq{0};
    std::atomic<uint32_t> sleeping{0};
    // The steady clock (ns) at the first post that made the wait's condition hold, stamped by
    // a poster that found this waiter linked; 0: none yet.
    std::atomic<int64_t> readyNs{0};

    void stampReady() {
        int64_t none = 0;
        if (readyNs.load(std::memory_order_relaxed) == 0)
            readyNs.compare_exchange_strong(none, steadyNs(), std::memory_order_relaxed);
    }

    void wake() {
        seq.fetch_add(1, std::memory_order_seq_cst);
        if (sleeping.load(std::memory_order_seq_cst) != 0) futexWake(&seq, 1);
    }
    // The bump alone: a spinning waiter sees it, a sleeping one sleeps on.
    void bump() { seq.fetch_add(1, std::memory_order_seq_cst); }
    // The bump of wake(); true when the waiter sleeps and the caller is to wake it with
    // futexWake(&seq, 1).
    bool bumpSleeping() {
        seq.fetch_add(1, std::memory_order_seq_cst);
        return sleeping.load(std::memory_order_seq_cst) != 0;
    }
    // Sleeps until seq differs from `seen` (or the limit passes, or a spurious return).
    void sleep(uint32_t seen, const timespec *limit) {
        sleeping.store(1, std::memory_order_seq_cst);
        if (seq.load(std::memory_order_seq_cst) == seen) futexWait(&seq, seen, limit);
        sleeping.store(0, std::memory_order_relaxed);
    }
};

} // namespace qvhost

#endif
