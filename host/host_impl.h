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

#include "host_internal.h"
#include "qvadd_hostdata.h"
#include "qvrefhost.h"

namespace qvhost {

struct HostImpl;
struct ThreadImpl;

// ---- events ----

// One thread blocked in a wait; every event it waits on links to it.
struct Waiter {
    std::condition_variable cv;
};
struct WaitLink {
    Waiter *waiter;
    WaitLink *prev;
    WaitLink *next;
};

struct EventImpl {
    QVEvent ops;
    HostImpl *host;
    uint64_t value;
    uint64_t posts; // number of posts ever made; lets a waiter see a post already taken back
    bool full;      // holds a value
    WaitLink *waiters;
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
    uint64_t startPosts = 0;       // posts of the start event when the thread was made
    bool cancelled = false;        // guarded by the host's event mutex
    Waiter *startWaiter = nullptr; // guarded by the host's event mutex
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

    // events and waits
    std::mutex eventMutex;
    int64_t failPostAt = 0; // guarded by eventMutex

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
// Blocks the calling thread until done() holds (evaluated under the host's event mutex), woken by
// posts to any of the events; timeoutMs -1 waits without limit. *expose (when given) holds the
// waiter while it waits, so that others can wake it. False on timeout.
template <class Done>
bool waitUntil(HostImpl *h, EventImpl *const *events, int32_t count, Done &&done, int32_t timeoutMs,
               Waiter **expose);
// Posts without failure injection (the host's own posts: a thread's end event). postLocked
// needs the host's event mutex held.
void postLocked(EventImpl *e, uint64_t value);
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
bool waitUntil(HostImpl *h, EventImpl *const *events, int32_t count, Done &&done, int32_t timeoutMs,
               Waiter **expose) {
    std::unique_lock<std::mutex> lk(h->eventMutex);
    if (done()) return true;
    if (timeoutMs == 0) return false;
    Waiter w;
    WaitLink small[8];
    std::vector<WaitLink> large;
    WaitLink *links = small;
    if (count > 8) {
        large.resize(size_t(count));
        links = large.data();
    }
    for (int32_t i = 0; i < count; ++i) {
        EventImpl *e = events[i];
        links[i] = WaitLink{&w, nullptr, e->waiters};
        if (e->waiters) e->waiters->prev = &links[i];
        e->waiters = &links[i];
    }
    if (expose) *expose = &w;
    bool ok = true;
    if (timeoutMs < 0) {
        while (!done()) w.cv.wait(lk);
    } else {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (w.cv.wait_until(lk, deadline) == std::cv_status::timeout) {
                ok = done();
                break;
            }
        }
    }
    if (expose) *expose = nullptr;
    for (int32_t i = 0; i < count; ++i) {
        EventImpl *e = events[i];
        WaitLink *l = &links[i];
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
