// Events (one-slot mailboxes), the multi-event wait, and the notifier.
//
// All event state of a host is guarded by one mutex of that host: posts and takes are short,
// and a single lock makes a wait over several events (any or all) exact. A waiting thread
// links a Waiter into every event it waits on, so a post wakes only the threads waiting on
// that event.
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

QVStatus waitEvents(HostImpl *h, int32_t count, QVEvent **events, int32_t *index, bool all,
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
            for (int32_t i = 0; i < count; ++i)
                if (!evs[i]->full) return false;
            found = 0;
            return true;
        }
        for (int32_t i = 0; i < count; ++i)
            if (evs[i]->full) {
                found = i;
                return true;
            }
        return false;
    };
    if (!waitUntil(h, evs, count, done, timeoutMs, nullptr)) return QV_WAIT_TIMEOUT;
    if (index) *index = found;
    return 0;
}

void postLocked(EventImpl *e, uint64_t value) {
    e->value = value;
    e->full = true;
    ++e->posts;
    for (WaitLink *l = e->waiters; l; l = l->next) l->waiter->cv.notify_one();
}

void postEvent(EventImpl *e, uint64_t value) {
    std::lock_guard<std::mutex> lk(e->host->eventMutex);
    postLocked(e, value);
}

namespace {

QVStatus eventDestroy(QVEvent *event) {
    EventImpl *e = eventFrom(event);
    if (!e) return 0;
    HostImpl *h = e->host;
    releaseResource(&h->ops, Resource::Event);
    delete e;
    return 0;
}

void eventReset(QVEvent *event) {
    EventImpl *e = eventFrom(event);
    if (!e) return;
    std::lock_guard<std::mutex> lk(e->host->eventMutex);
    e->full = false;
    e->value = 0;
}

QVStatus eventPost(QVEvent *event, uint64_t value) {
    EventImpl *e = eventFrom(event);
    if (!e) return QV_ERR_BAD_ATTRIBUTE;
    std::lock_guard<std::mutex> lk(e->host->eventMutex);
    if (e->host->failPostAt > 0 && --e->host->failPostAt == 0) return QV_ERR_MEMORY; // injected
    postLocked(e, value);
    return 0;
}

uint8_t eventTake(QVEvent *event, uint32_t *value) {

    EventImpl *e = eventFrom(event);
    if (!e) return 0;
    std::lock_guard<std::mutex> lk(e->host->eventMutex);
    if (!e->full) return 0;
    if (value) *value = uint32_t(e->value);
    e->full = false;
    e->value = 0;
    return 1;
}

QVEvent *eventCreate(QVHost *host, const QVEventDesc *, int64_t, int64_t) {
    if (!takeResource(host, Resource::Event)) return nullptr;
    EventImpl *e = new (std::nothrow) EventImpl{};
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
    std::lock_guard<std::mutex> lk(qvhost::impl(host)->eventMutex);
    qvhost::impl(host)->failPostAt = n > 0 ? n : 0;
}
