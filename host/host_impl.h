// Private structures of the host kernel shared by its parts (host.cpp, event.cpp, thread.cpp,
// pool.cpp, settings.cpp, sysquery.cpp, textsvc.cpp, clock.cpp). Every object begins with its
// table of operations, so the table pointer the engine holds is the object's address.
#ifndef QVHOST_IMPL_H
#define QVHOST_IMPL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "futex.h"
#include "host_internal.h"
#include "qvadd_hostdata.h"
#include "qvrefhost.h"

namespace qvhost {

struct HostImpl;
struct ThreadImpl;

// ---- events ----

// One thread blocked in a wait; every event it waits on links to it. A post to any of them
// bumps its word; a post wakes a sleeping waiter for all of its events only when they all
// hold a value (the last of several posts sees every earlier one).
struct EventImpl;
struct Waiter : WakeWord {
    EventImpl *const *allOf = nullptr; // a wait for all of these events, or null: any post
    int32_t allCount = 0;
};
struct WaitLink {
    Waiter *waiter;
    WaitLink *prev;
    WaitLink *next;
};

// Each event has its own lock, so that posts and takes on different events never meet. The
// lock guards `value` and the list of waiters; `state` is also read without it by waits.
struct alignas(64) EventImpl {
    QVEvent ops;
    HostImpl *host;
    std::mutex lock;
    // Bit 0: holds a value. The rest counts changes (post, take, reset), so that a wait on
    // several events can tell that it saw all of them at one moment.
    std::atomic<uint64_t> state{0};
    std::atomic<uint64_t> posts{0}; // posts ever made; lets a waiter see a post taken back
    uint64_t value = 0;
    WaitLink *waiters = nullptr;
    int64_t failPostAt = 0; // guarded by lock: the n-th post from now on this event fails

    bool full() const { return (state.load(std::memory_order_acquire) & 1u) != 0; }
};

// ---- threads ----

struct Registration {
    QVInterruptCallback callback;
    void *argument;
    Registration *next;
};

struct ThreadImpl {
    QVThread ops;
    HostImpl *host;
    QVHostScope *scope = nullptr; // the creator's accounting scope, entered by the new thread
    enum Kind { Created, Adopted, Fallback } kind;
    std::string name;
    // Created threads: the routine, its events and the OS thread.
    QVThreadStart start = nullptr;
    void *argument = nullptr;
    EventImpl *startEvent = nullptr;
    EventImpl *endEvent = nullptr;
    uint64_t startPosts = 0; // posts of the start event when the thread was made
    std::atomic<bool> cancelled{false};
    std::mutex startMutex;         // guards startWaiter
    Waiter *startWaiter = nullptr; // the thread while it waits for its start
    std::thread os;
    std::thread::id osId;
    // Interrupt registrations (most recent first) and the pending mark.
    std::mutex regMutex;
    Registration *registrations = nullptr;
    std::atomic<bool> pending{false};
    std::atomic<int64_t> pendingCode{0};
};

// ---- the host ----

struct Setting {
    int32_t type;
    std::vector<uint8_t> bytes; // the value as stored: 8 bytes for numbers, UTF-16 units for text
};

struct ClockState {
    std::mutex m;
    bool fake = false;
    uint64_t micros = 0; // fake time in microseconds
    uint64_t step = 0;
};

struct HostContextRecord {
    void *words[5];
    QVHost *host; // word 5
};
// The context record: QVHostContext (qvFormatNumber at word 1, the record at word 3).
using HostContext = QVHostContext;

struct HostImpl {
    QVHost ops;
    QVHostConfig config;
    uint64_t generation;
    bool poison;

    // accounting
    std::mutex accMutex;
    int64_t live[int(Resource::Count)] = {};
    int64_t calls[int(Resource::Count)] = {};
    int64_t baseline[int(Resource::Count)] = {};
    int64_t callsTotal = 0;
    int64_t failAt[int(Resource::Count)] = {};
    int64_t failAtAny = 0;
    int64_t failures = 0;
    std::atomic<int64_t> badFrees{0};

    // injected post failures
    std::mutex failPostMutex;
    std::atomic<int64_t> failPostAt{0}; // written under failPostMutex

    // threads
    std::mutex threadMutex;
    std::unordered_map<std::thread::id, ThreadImpl *> threads; // OS thread -> its object
    std::vector<ThreadImpl *> adopted;
    ThreadImpl *fallback = nullptr;
    std::atomic<uint64_t> nextThreadNumber{1};
    std::atomic<int64_t> pendingInterrupts{0};

    // notifier totals
    std::atomic<int64_t> notifierArms{0};
    std::atomic<int64_t> notifierSignals{0};

    // settings
    std::mutex settingsMutex;
    std::map<std::u16string, Setting> settings;

    // extensions on this host only
    std::mutex extMutex;
    std::map<std::string, QVHostExtensionLoader> extensions;

    ClockState clock;
    // row data and keyed collections (reader.cpp, keyed.cpp)
    std::atomic<uint64_t> storeBlockRows{0}; // 0: the default
    std::atomic<int64_t> liveSources{0};
    std::atomic<bool> keyedLocks{false};
    std::atomic<int64_t> lockTakes{0};
    std::atomic<int64_t> lockReleases{0};
    HostContextRecord contextRecord{};
    HostContext context{};
};

inline HostImpl *impl(QVHost *host) { return reinterpret_cast<HostImpl *>(host); }

// Fillers of the host table, one per part.
void fillEventSlots(QVHost *host);
void fillThreadSlots(QVHost *host);
void fillPoolSlots(QVHost *host);
// A mapping of at least `bytes`, 2 MiB-aligned and marked for transparent huge pages
// (*length its length): part of one that a pool's freed large block left (not zero), else a
// fresh one; or null (no mapping; always null in sanitizer builds, whose blocks stay on the
// heap where the sanitizer sees them).
void *mapHuge(uint64_t bytes, uint64_t *length);
void unmapHuge(void *block, uint64_t length);
void fillSettingSlots(QVHost *host);
void fillTextServices(QVHost *host);
QVStatus systemQuery(int32_t code, void *record, uint32_t flags);

// The calling OS thread's accounting scope (null: none).
QVHostScope *currentScope();
void setCurrentScope(QVHostScope *scope);

// Threads: the host's own thread objects.
ThreadImpl *makeHostThread(HostImpl *host, ThreadImpl::Kind kind);
void freeHostThread(ThreadImpl *t);
// The calling OS thread's object on this host, or null when it has none yet.
ThreadImpl *findCurrentThread(HostImpl *host);
// The hosts alive (see thread.cpp: threads that end leave them).
void registerLiveHost(HostImpl *h);
void unregisterLiveHost(HostImpl *h);
// Records the status of a jump on the calling thread (system query 33 reports it).
void noteAbortStatus(uint32_t status);
bool takeAbortStatus(uint32_t *status);

// Events and waits.
EventImpl *eventFrom(QVEvent *event);
// Blocks the calling thread until done() holds, woken by posts to any of the events; done()
// reads the events' states without their locks. timeoutMs -1 waits without limit. `waiter`
// (when given) is the caller's, which others can then wake too. False on timeout.
template <class Done>
bool waitUntil(EventImpl *const *events, int32_t count, Done &&done, int32_t timeoutMs,
               Waiter *waiter = nullptr);
// Posts without failure injection (the host's own posts: a thread's end event).
void postEvent(EventImpl *e, uint64_t value);
// The thread wait: any or all of the events full; QV_WAIT_TIMEOUT on timeout.
QVStatus waitEvents(HostImpl *h, int32_t count, QVEvent **events, int32_t *index, bool all,
                    int32_t timeoutMs);

// Extension registry.
QVExtension *extensionLoad(QVHost *host, const char16_t *name, int64_t length, QVJournal *target);

// Settings preset at creation.
QVStatus settingSet(HostImpl *h, const std::u16string &name, int32_t type, const void *value,
                    int64_t bytes);
std::u16string settingKey(const char16_t *name, int64_t length);
std::u16string asciiToU16(const char *s);

template <class Done>
bool waitUntil(EventImpl *const *events, int32_t count, Done &&done, int32_t timeoutMs,
               Waiter *waiter) {
    if (done()) return true;
    if (timeoutMs == 0) return false;
    // Most hand-offs are over within the spin: it polls the events' states without linking
    // to them, so a wait the spin satisfies takes no event's lock and its posts wake nobody.
    using Clock = std::chrono::steady_clock;
    thread_local AdaptiveSpin spin{kWaitSpinMost, kWaitSpinLeast, kWaitSpinMost};
    const auto start = Clock::now();
    bool lost = false;
    if (spinYieldFor(spin.budget(), std::chrono::microseconds(kWaitSpinAlone),
                     std::chrono::microseconds(kWaitYieldLate), &lost, done)) {
        spin.ended(Clock::now() - start);
        return true;
    }
    Waiter local;
    Waiter &w = waiter ? *waiter : local;
    WaitLink small[8];
    std::vector<WaitLink> large;
    WaitLink *links = small;
    if (count > 8) {
        large.resize(size_t(count));
        links = large.data();
    }
    for (int32_t i = 0; i < count; ++i) {
        EventImpl *e = events[i];
        std::lock_guard<std::mutex> lk(e->lock);
        links[i] = WaitLink{&w, nullptr, e->waiters};
        if (e->waiters) e->waiters->prev = &links[i];
        e->waiters = &links[i];
    }
    const auto deadline = start + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    bool ok = false;
    for (;;) {
        // The word is read before the check: a post after the check changes it.
        const uint32_t seen = w.seq.load(std::memory_order_acquire);
        if (done()) {
            ok = true;
            break;
        }
        if (timeoutMs < 0) {
            w.sleep(seen, nullptr);
            continue;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            ok = done();
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        timespec limit{time_t(left.count() / 1000000000), long(left.count() % 1000000000)};
        w.sleep(seen, &limit);
    }
    // How long a spin would have had to last: until the post that ended the wait (stamped
    // by the poster, which found this waiter linked), without the wake-up.
    const int64_t readyNs = w.readyNs.load(std::memory_order_relaxed);
    const auto startNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch());
    if (lost) // others want this processor: the next waits sleep sooner
        spin.ended(std::chrono::microseconds(spin.most));
    else if (ok && readyNs != 0)
        spin.ended(std::chrono::nanoseconds(std::max<int64_t>(0, readyNs - startNs.count())));
    else
        spin.ended(Clock::now() - start);
    for (int32_t i = 0; i < count; ++i) {
        EventImpl *e = events[i];
        WaitLink *l = &links[i];
        std::lock_guard<std::mutex> lk(e->lock);
        if (l->prev)
            l->prev->next = l->next;
        else
            e->waiters = l->next;
        if (l->next) l->next->prev = l->prev;
    }
    return ok;
}

} // namespace qvhost

// An accounting scope; its counters are guarded by its host's accounting mutex.
struct QVHostScope {
    qvhost::HostImpl *host;
    int64_t calls = 0;
    int64_t failAt = 0;
    int64_t failures = 0;
};

#endif
