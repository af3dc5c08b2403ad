// Events (one-slot mailboxes), the multi-event wait, and the notifier.
//
// Every event has its own lock, and a waiting thread links itself into exactly the events it
// waits on, so a post wakes only the threads waiting on that event. A wait reads the events'
// states without locks: a wait for all of them checks that none changed between two reads of
// every state, so it returns only when all were full at one moment.
#include <chrono>
#include <new>

#include "host_impl.h"

namespace qvhost {

EventImpl *eventFrom(QVEvent *event) { return reinterpret_cast<EventImpl *>(event); }

struct NotifierImpl {
    QVNotifier ops;
    HostImpl *host;
    std::atomic<int64_t> arms;
    std::atomic<int64_t> signals;
};

NotifierImpl *notifierFrom(QVNotifier *n) { return reinterpret_cast<NotifierImpl *>(n); }

namespace {

constexpr uint64_t kFull = 1;
constexpr uint64_t kChange = 2;

// All events full at one moment: two reads of every state, and no state changed between
// them. A change between the reads is retried a few times before the caller waits again.
bool allFull(EventImpl *const *evs, int32_t count) {
    constexpr int kTries = 4;
    uint64_t small[8];
    std::vector<uint64_t> large;
    uint64_t *seen = small;
    if (count > 8) {
        large.resize(size_t(count));
        seen = large.data();
    }
    for (int t = 0; t < kTries; ++t) {
        bool full = true;
        for (int32_t i = 0; i < count && full; ++i) {
            seen[i] = evs[i]->state.load(std::memory_order_acquire);
            full = (seen[i] & kFull) != 0;
        }
        if (!full) return false;
        bool same = true;
        for (int32_t i = 0; i < count && same; ++i)
            same = evs[i]->state.load(std::memory_order_acquire) == seen[i];
        if (same) return true;
    }
    return false;
}

// Every event full as one read each sees it (sequentially consistent, like the posts' stores,
// so that of two racing posts at least the later one sees both).
bool fullNow(EventImpl *const *evs, int32_t count) {
    for (int32_t i = 0; i < count; ++i)
        if ((evs[i]->state.load(std::memory_order_seq_cst) & kFull) == 0) return false;
    return true;
}

void setEmptyLocked(EventImpl *e) {
    const uint64_t s = e->state.load(std::memory_order_relaxed);
    if ((s & kFull) == 0) return;
    e->value = 0;
    e->state.store((s + kChange) & ~kFull, std::memory_order_release);
}

} // namespace

QVStatus waitEvents(HostImpl *, int32_t count, QVEvent **events, int32_t *index, bool all,
                    int32_t timeoutMs) {
    if (count <= 0 || !events) return QV_ERR_BAD_ATTRIBUTE;
    EventImpl *small[8];
    std::vector<EventImpl *> large;
    EventImpl **evs = small;
    if (count > 8) {
        large.resize(size_t(count));
        evs = large.data();
    }
    for (int32_t i = 0; i < count; ++i) {
        if (!events[i]) return QV_ERR_BAD_ATTRIBUTE;
        evs[i] = eventFrom(events[i]);
    }
    int32_t found = -1;
    auto done = [&]() {
        if (all) {
            if (!allFull(evs, count)) return false;
            found = 0;
            return true;
        }
        for (int32_t i = 0; i < count; ++i)
            if (evs[i]->full()) {
                found = i;
                return true;
            }
        return false;
    };
    Waiter w;
    if (all) {
        w.allOf = evs;
        w.allCount = count;
    }
    if (!waitUntil(evs, count, done, timeoutMs, &w)) return QV_WAIT_TIMEOUT;
    if (index) *index = found;
    return 0;
}

void postEvent(EventImpl *e, uint64_t value) {
    // Sleeping waiters are woken after the lock is released: a waiter woken under it would
    // at once block on it to unlink itself. A waiter may be gone by then; a wake of its word
    // reads no memory, and whatever sleeps there now takes it as a spurious return.
    constexpr int kInline = 8;
    std::atomic<uint32_t> *sleepers[kInline];
    int sleeping = 0;
    {
        std::lock_guard<std::mutex> lk(e->lock);
        e->value = value;
        e->state.store((e->state.load(std::memory_order_relaxed) + kChange) | kFull,
                       std::memory_order_seq_cst);
        e->posts.fetch_add(1, std::memory_order_seq_cst);
        // The waiters unlink under this lock before they return, so each is alive here.
        for (WaitLink *l = e->waiters; l; l = l->next) {
            Waiter *w = l->waiter;
            if (w->allOf && !fullNow(w->allOf, w->allCount)) {
                w->bump();
                continue;
            }
            w->stampReady();
            if (w->bumpSleeping()) {
                if (sleeping < kInline)
                    sleepers[sleeping++] = &w->seq;
                else
                    futexWake(&w->seq, 1);
            }
        }
    }
    for (int i = 0; i < sleeping; ++i) futexWake(sleepers[i], 1);
}

namespace {

QVStatus eventDestroy(QVEvent *event) {
    EventImpl *e = eventFrom(event);
    if (!e) return 0;
    HostImpl *h = e->host;
    // A waiter can see the event full and return while the post that filled it is still
    // releasing the event's lock; taking the lock once waits for that post to leave it.
    { std::lock_guard<std::mutex> lk(e->lock); }
    releaseResource(&h->ops, Resource::Event);
    delete e;
    return 0;
}

void eventReset(QVEvent *event) {
    EventImpl *e = eventFrom(event);
    if (!e) return;
    // An empty event needs no lock: a post that races with this reset comes after it.
    if (!e->full()) return;
    std::lock_guard<std::mutex> lk(e->lock);
    setEmptyLocked(e);
}

// An armed post failure counts every post on the host until it fires.
bool injectedPostFailure(HostImpl *h) {
    if (h->failPostAt.load(std::memory_order_acquire) <= 0) return false;
    std::lock_guard<std::mutex> lk(h->failPostMutex);
    const int64_t left = h->failPostAt.load(std::memory_order_relaxed);
    if (left <= 0) return false;
    h->failPostAt.store(left - 1, std::memory_order_release);
    return left == 1;
}

QVStatus eventPost(QVEvent *event, uint64_t value) {
    EventImpl *e = eventFrom(event);
    if (!e) return QV_ERR_BAD_ATTRIBUTE;
    if (injectedPostFailure(e->host)) return QV_ERR_MEMORY;
    {
        std::lock_guard<std::mutex> lk(e->lock);
        if (e->failPostAt > 0 && --e->failPostAt == 0) return QV_ERR_MEMORY;
    }
    postEvent(e, value);
    return 0;
}

uint8_t eventTake(QVEvent *event, uint32_t *value) {
    EventImpl *e = eventFrom(event);
    if (!e) return 0;
    if (!e->full()) return 0; // nothing to take: no lock needed
    std::lock_guard<std::mutex> lk(e->lock);
    if ((e->state.load(std::memory_order_relaxed) & kFull) == 0) return 0;
    if (value) *value = uint32_t(e->value);
    setEmptyLocked(e);
    return 1;
}

QVEvent *eventCreate(QVHost *host, const QVEventDesc *, int64_t, int64_t) {
    if (!takeResource(host, Resource::Event)) return nullptr;
    EventImpl *e = new (std::nothrow) EventImpl();
    if (!e) {
        releaseResource(host, Resource::Event);
        return nullptr;
    }
    e->ops.qvEventDestroy = eventDestroy;
    e->ops.qvEventReset = eventReset;
    e->ops.qvEventPost = eventPost;
    e->ops.qvEventTake = eventTake;
    e->host = impl(host);
    return &e->ops;
}

// ---- notifier ----

QVStatus notifierDestroy(QVNotifier *notifier) {
    NotifierImpl *n = notifierFrom(notifier);
    if (!n) return 0;
    releaseResource(&n->host->ops, Resource::Notifier);
    delete n;
    return 0;
}

QVStatus notifierArm(QVNotifier *notifier, int64_t, int64_t) {
    NotifierImpl *n = notifierFrom(notifier);
    if (!n) return QV_ERR_BAD_ATTRIBUTE;
    ++n->arms;
    ++n->host->notifierArms;
    return 0;
}

QVStatus notifierSignal(QVNotifier *notifier) {
    NotifierImpl *n = notifierFrom(notifier);
    if (!n) return QV_ERR_BAD_ATTRIBUTE;
    ++n->signals;
    ++n->host->notifierSignals;
    return 0;
}

QVNotifier *notifierCreate(QVHost *host, const QVNotifierDesc *, QVJournal *, int64_t) {
    if (!takeResource(host, Resource::Notifier)) return nullptr;
    NotifierImpl *n = new (std::nothrow) NotifierImpl();
    if (!n) {
        releaseResource(host, Resource::Notifier);
        return nullptr;
    }
    n->ops.qvNotifierDestroy = notifierDestroy;
    n->ops.qvNotifierArm = notifierArm;
    n->ops.qvNotifierSignal = notifierSignal;
    n->host = impl(host);
    return &n->ops;
}

} // namespace

void fillEventSlots(QVHost *host) {
    host->qvEventCreate = eventCreate;
    host->qvNotifierCreate = notifierCreate;
}

} // namespace qvhost

int64_t qvHostNotifierArms(QVNotifier *notifier) {
    return notifier ? qvhost::notifierFrom(notifier)->arms.load() : 0;
}
int64_t qvHostNotifierSignals(QVNotifier *notifier) {
    return notifier ? qvhost::notifierFrom(notifier)->signals.load() : 0;
}
int64_t qvHostNotifierArmsTotal(QVHost *host) {
    return host ? qvhost::impl(host)->notifierArms.load() : 0;
}
int64_t qvHostNotifierSignalsTotal(QVHost *host) {
    return host ? qvhost::impl(host)->notifierSignals.load() : 0;
}

void qvHostFailPostAt(QVHost *host, int64_t n) {
    if (!host) return;
    qvhost::HostImpl *h = qvhost::impl(host);
    std::lock_guard<std::mutex> lk(h->failPostMutex);
    h->failPostAt.store(n > 0 ? n : 0, std::memory_order_release);
}

void qvHostFailPostOn(QVEvent *event, int64_t n) {
    if (!event) return;
    qvhost::EventImpl *e = qvhost::eventFrom(event);
    std::lock_guard<std::mutex> lk(e->lock);
    e->failPostAt = n > 0 ? n : 0;
}
