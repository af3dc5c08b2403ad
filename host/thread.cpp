// Threads: real OS threads that start on their start event and post their end event, the
// calling thread's object for any thread, interrupt registration and delivery at poll points,
// the jump, and the wait.
#include <pthread.h>

#include <new>

#include "host_impl.h"

namespace qvhost {

namespace {

// The calling OS thread's object on the host it last looked up (by host generation, so a new
// host at an old address never sees a stale entry).
struct CurrentCache {
    // Generation 0 with a null thread is the empty state; findCurrentThread tests both fields, so
    // an empty cache is never taken for a hit.
    uint64_t generation = 0;
    ThreadImpl *thread = nullptr;
};
thread_local CurrentCache t_current;

// Hosts alive, by generation: a thread that ends drops its adopted objects from them, so that a
// later thread with the same id does not inherit its object.
std::mutex g_liveMutex;
std::unordered_map<uint64_t, HostImpl *> g_liveHosts;

// Runs its destructor when the OS thread ends. g_liveMutex is held throughout, so
// unregisterLiveHost cannot finish while a host found here is in use. The lock order is
// g_liveMutex first, then threadMutex. Only the map entry goes; the object stays in the host's
// adopted list.
struct AdoptedByThisThread {
    std::vector<std::pair<uint64_t, ThreadImpl *>> entries;
    ~AdoptedByThisThread() {
        std::lock_guard<std::mutex> lk(g_liveMutex);
        for (auto &[generation, t] : entries) {
            auto h = g_liveHosts.find(generation);
            if (h == g_liveHosts.end()) continue;
            std::lock_guard<std::mutex> tl(h->second->threadMutex);
            auto it = h->second->threads.find(t->osId);
            if (it != h->second->threads.end() && it->second == t) h->second->threads.erase(it);
        }
    }
};
thread_local AdoptedByThisThread t_adopted;

// Filled by noteAbortStatus and emptied by takeAbortStatus on the same thread, so no lock is
// needed. A second jump before the status is taken overwrites the first.
thread_local bool t_hasAbort = false;
thread_local uint32_t t_abortStatus = 0;

// The cast relies on ops being at the very start of ThreadImpl, since callers hold &t->ops. A null
// handle stays null, which callers test for.
ThreadImpl *threadFrom(QVThread *thread) { return reinterpret_cast<ThreadImpl *>(thread); }

void freeRegistrations(ThreadImpl *t) {
    std::lock_guard<std::mutex> lk(t->regMutex);
    while (t->registrations) {
        Registration *r = t->registrations;
        t->registrations = r->next;
        delete r;
    }
}

// The exchange lets just one caller see true, so the host's count drops once per mark even when
// two threads clear it together.
void clearPending(ThreadImpl *t) {
    if (t->pending.exchange(false)) --t->host->pendingInterrupts;
}

// New registrations go to the head of the list, and pollPoint calls only the head, so the latest
// one wins until it is removed. The returned pointer is the handle that threadUnregister expects.
void *threadRegister(QVThread *thread, QVInterruptCallback callback, void *argument, int64_t) {
    ThreadImpl *t = threadFrom(thread);
    if (!t || !callback) return nullptr;
    Registration *r = new (std::nothrow) Registration{callback, argument, nullptr};
    if (!r) return nullptr;
    std::lock_guard<std::mutex> lk(t->regMutex);
    r->next = t->registrations;
    t->registrations = r;
    return r;
}

void threadUnregister(QVThread *thread, void *registration) {
    ThreadImpl *t = threadFrom(thread);
    if (!t || !registration) return;
    std::lock_guard<std::mutex> lk(t->regMutex);
    // Walks the links rather than the nodes, so removing the head needs no special case. The
    // handle is only compared, never dereferenced; one that is not in the list changes nothing.
    for (Registration **p = &t->registrations; *p; p = &(*p)->next) {
        if (*p == registration) {
            Registration *r = *p;
            *p = r->next;
            delete r;
            return;
        }
    }
}

// The status must be noted before the throw, since nothing after it runs. Only the low 32 bits of
// the code are kept there, while the exception carries all 64.
[[noreturn]] void threadJump(QVThread *, void *jumpArea, int64_t code) {
    noteAbortStatus(uint32_t(code));
    throw QVJumpException{jumpArea, code};
}

QVStatus threadWait(QVThread *thread, int32_t count, QVEvent **events, int32_t *index,
                    uint8_t waitAll, int32_t timeout) {
    ThreadImpl *t = threadFrom(thread);
    if (!t) return QV_ERR_NO_WAIT;
    return waitEvents(t->host, count, events, index, waitAll != 0, timeout);
}

// Waits for the start event's post (or a cancel); returns false when cancelled before any post.
// The start event's value is left where it is: the poster may take it back at once. A post
// counts even when a cancel came as well.
bool awaitStart(ThreadImpl *t) {
    if (!t->startEvent) return true;
    EventImpl *e = t->startEvent;
    Waiter w;
    {
        // Published under startMutex, the lock threadFinish holds while it sets cancelled. Either
        // threadFinish finds this waiter and wakes it, or it came first and the predicate already
        // sees the cancel.
        std::lock_guard<std::mutex> lk(t->startMutex);
        t->startWaiter = &w;
    }
    waitUntil(
        &e, 1,
        [t, e]() {
            return t->cancelled.load(std::memory_order_acquire) ||
                   e->posts.load(std::memory_order_acquire) != t->startPosts;
        },
        -1, &w);
    {
        // The waiter lives on this stack frame, so it must be withdrawn before the return or
        // threadFinish could wake a dead object.
        std::lock_guard<std::mutex> lk(t->startMutex);
        t->startWaiter = nullptr;
    }
    return e->posts.load(std::memory_order_acquire) != t->startPosts;
}

// Enters the thread in the host's map first, so that findCurrentThread gives the created object
// and threadCurrent does not adopt a second one. The end event gets the start routine's result, or
// the cancelled or aborted status.
void threadBody(ThreadImpl *t) {
    HostImpl *h = t->host;
    {
        std::lock_guard<std::mutex> lk(h->threadMutex);
        h->threads[std::this_thread::get_id()] = t;
    }
    t_current = CurrentCache{h->generation, t};
    setCurrentScope(t->scope);
    QVStatus status = QV_HOST_THREAD_CANCELLED;
    if (awaitStart(t)) {
        try {
            status = t->start(t->argument);
        } catch (...) {
            status = QV_HOST_THREAD_ABORTED;
        }
    }
    {
        std::lock_guard<std::mutex> lk(h->threadMutex);
        auto it = h->threads.find(std::this_thread::get_id());
        if (it != h->threads.end() && it->second == t) h->threads.erase(it);
    }
    t_current = CurrentCache{};
    // Posted last, so whoever sees the end event finds the thread already gone from the map.
    if (t->endEvent) postEvent(t->endEvent, uint64_t(status));
}

// Joins a created thread; a repeated call finds it no longer joinable and returns 0. The cancel
// affects only a thread still waiting to start: a running one is waited for until its routine
// returns.
QVStatus threadFinish(QVThread *thread, int64_t, int64_t) {
    ThreadImpl *t = threadFrom(thread);
    if (!t) return QV_ERR_BAD_ATTRIBUTE;
    if (t->kind != ThreadImpl::Created) return 0;
    if (!t->os.joinable()) return 0;
    if (t->osId == std::this_thread::get_id()) return QV_ERR_BAD_ATTRIBUTE; // cannot join itself
    {
        // A thread whose start event was never posted would wait for ever: let it leave.
        std::lock_guard<std::mutex> lk(t->startMutex);
        t->cancelled.store(true, std::memory_order_release);
        if (t->startWaiter) t->startWaiter->wake();
    }
    t->os.join();
    return 0;
}

QVStatus threadDestroy(QVThread *thread) {
    ThreadImpl *t = threadFrom(thread);
    if (!t) return 0;
    if (t->kind != ThreadImpl::Created) return 0; // the host's own objects live with the host
    if (t->os.joinable()) {
        if (t->osId == std::this_thread::get_id()) return QV_ERR_BAD_ATTRIBUTE;
        threadFinish(thread, 0, 0);
    }
    // Read the host before freeHostThread deletes t; the resource taken in threadCreate is given
    // back here.
    HostImpl *h = t->host;
    freeHostThread(t);
    releaseResource(&h->ops, Resource::Thread);
    return 0;
}

void fillThreadOps(ThreadImpl *t) {
    t->ops.qvThreadDestroy = threadDestroy;
    t->ops.qvThreadUnregister = threadUnregister;
    t->ops.qvThreadRegister = threadRegister;
    t->ops.qvThreadJump = threadJump;
    t->ops.qvThreadWait = threadWait;
    t->ops.qvThreadFinish = threadFinish;
}

QVThread *threadCreate(QVHost *host, const QVThreadDesc *desc, int64_t, const char *name) {
    if (!desc || !desc->start) return nullptr;
    // Each later failure path must release this resource again, or the host's account would drift.
    if (!takeResource(host, Resource::Thread)) return nullptr;
    HostImpl *h = impl(host);
    ThreadImpl *t = makeHostThread(h, ThreadImpl::Created);
    if (!t) {
        releaseResource(host, Resource::Thread);
        return nullptr;
    }
    t->name = name ? name : "";
    // The new thread inherits the creator's scope; threadBody installs it.
    t->scope = currentScope();
    t->start = desc->start;
    t->argument = desc->argument;
    t->startEvent = desc->startEvent ? eventFrom(desc->startEvent) : nullptr;
    t->endEvent = desc->endEvent ? eventFrom(desc->endEvent) : nullptr;
    // Counted before the OS thread exists, so a post that arrives before awaitStart runs is still
    // noticed.
    if (t->startEvent) t->startPosts = t->startEvent->posts.load(std::memory_order_acquire);
    try {
        // What threadBody reads from t must be set above this line, as the thread may run at once.
        // The constructor throws when no thread can be started.
        t->os = std::thread(threadBody, t);
    } catch (...) {
        freeHostThread(t);
        releaseResource(host, Resource::Thread);
        return nullptr;
    }
    t->osId = t->os.get_id();
    if (!t->name.empty()) {
        // Linux limits a thread name to 15 bytes plus the NUL and rejects longer ones, hence the
        // cut.
        std::string shortName = t->name.substr(0, 15);
        pthread_setname_np(t->os.native_handle(), shortName.c_str());
    }
    return &t->ops;
}

// Gives one object per thread and host: a known thread gets its existing object, an unknown one is
// adopted. Adopted objects take no Thread resource, and threadDestroy leaves them alone.
QVThread *threadCurrent(QVHost *host) {
    HostImpl *h = impl(host);
    if (!h || h->config.noCurrentThread) return nullptr;
    if (ThreadImpl *t = findCurrentThread(h)) return &t->ops;
    ThreadImpl *t = makeHostThread(h, ThreadImpl::Adopted);
    if (!t) return nullptr;
    t->osId = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lk(h->threadMutex);
        h->threads[t->osId] = t;
        h->adopted.push_back(t);
    }
    t_adopted.entries.emplace_back(h->generation, t);
    t_current = CurrentCache{h->generation, t};
    return &t->ops;
}

} // namespace

ThreadImpl *makeHostThread(HostImpl *h, ThreadImpl::Kind kind) {
    ThreadImpl *t = new (std::nothrow) ThreadImpl();
    if (!t) return nullptr;
    t->host = h;
    t->kind = kind;
    fillThreadOps(t);
    t->ops.threadNumber = h->nextThreadNumber.fetch_add(1);
    return t;
}

// The mark is cleared first because a pending interrupt on a deleted thread would leave
// pendingInterrupts above zero for good.
void freeHostThread(ThreadImpl *t) {
    clearPending(t);
    freeRegistrations(t);
    delete t;
}

ThreadImpl *findCurrentThread(HostImpl *h) {
    // The fast path takes no lock, as the cache belongs to the calling thread.
    if (t_current.generation == h->generation && t_current.thread) return t_current.thread;
    std::lock_guard<std::mutex> lk(h->threadMutex);
    auto it = h->threads.find(std::this_thread::get_id());
    if (it == h->threads.end()) return nullptr;
    t_current = CurrentCache{h->generation, it->second};
    return it->second;
}

void registerLiveHost(HostImpl *h) {
    std::lock_guard<std::mutex> lk(g_liveMutex);
    g_liveHosts[h->generation] = h;
}

void unregisterLiveHost(HostImpl *h) {
    std::lock_guard<std::mutex> lk(g_liveMutex);
    g_liveHosts.erase(h->generation);
}

void noteAbortStatus(uint32_t status) {
    t_hasAbort = true;
    t_abortStatus = status;
}

bool takeAbortStatus(uint32_t *status) {
    if (!t_hasAbort) return false;
    *status = t_abortStatus;
    t_hasAbort = false;
    return true;
}

// With no interrupt pending on the host this costs one atomic load. Otherwise the calling thread
// takes only its own mark and runs the newest callback.
void pollPoint(QVHost *host) {
    HostImpl *h = impl(host);
    if (!h || h->pendingInterrupts.load(std::memory_order_acquire) == 0) return;
    ThreadImpl *t = findCurrentThread(h);
    if (!t || !t->pending.load(std::memory_order_acquire)) return;
    QVInterruptCallback callback = nullptr;
    void *argument = nullptr;
    {
        // The callback is copied out and the lock released before the call, so it may register or
        // unregister without deadlocking on regMutex.
        std::lock_guard<std::mutex> lk(t->regMutex);
        if (!t->registrations) return; // the mark waits for a registration
        callback = t->registrations->callback;
        argument = t->registrations->argument;
    }
    int64_t code = t->pendingCode.load();
    // Cleared before the call, because a callback that jumps never comes back here and the mark
    // would be delivered again.
    clearPending(t);
    callback(&t->ops, argument, code); // may leave through qvThreadJump
}

void fillThreadSlots(QVHost *host) {
    host->qvThreadCreate = threadCreate;
    host->qvThreadCurrent = threadCurrent;
}

} // namespace qvhost

using namespace qvhost;

void qvHostInterrupt(QVThread *thread, int64_t code) {
    if (!thread) return;
    ThreadImpl *t = reinterpret_cast<ThreadImpl *>(thread);
    // The code is stored before the mark, so a poller that sees the mark also sees a code.
    // Interrupts do not queue: codes 5 and then 7 before a poll give one callback with 7, and the
    // host's count rises only once.
    t->pendingCode.store(code);
    if (!t->pending.exchange(true, std::memory_order_acq_rel)) ++t->host->pendingInterrupts;
}

bool qvHostInterruptPending(QVThread *thread) {
    return thread && reinterpret_cast<ThreadImpl *>(thread)->pending.load();
}

int64_t qvHostRegistrations(QVThread *thread) {
    if (!thread) return 0;
    ThreadImpl *t = reinterpret_cast<ThreadImpl *>(thread);
    std::lock_guard<std::mutex> lk(t->regMutex);
    int64_t n = 0;
    for (Registration *r = t->registrations; r; r = r->next) ++n;
    return n;
}
