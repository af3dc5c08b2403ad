// The clock sibling "qvclock": slot 14 fills seconds and microseconds of the time of day, or of
// the host's test clock when one is set (qvHostSetFakeClock).
#include <sys/time.h>

#include <new>

#include "host_impl.h"

namespace qvhost {

namespace {

// `ops` must stay the first member: the callbacks receive a pointer to the extension inside it and
// cast that back to ClockImpl.
struct ClockImpl {
    QVClockExtension ops;
    HostImpl *host;
};

QVStatus clockUnload(QVExtension *extension) {
    ClockImpl *c = reinterpret_cast<ClockImpl *>(extension);
    if (!c) return 0;
    // The host is read out before the delete, because the resource still has to be given back to
    // it afterwards.
    HostImpl *h = c->host;
    delete c;
    releaseResource(&h->ops, Resource::Extension);
    return 0;
}

QVStatus clockNow(QVClockExtension *clock, QVClockReading *reading) {
    ClockImpl *c = reinterpret_cast<ClockImpl *>(clock);
    if (!c || !reading) return QV_ERR_BAD_ATTRIBUTE;
    ClockState &s = c->host->clock;
    {
        std::lock_guard<std::mutex> lk(s.m);
        if (s.fake) {
            reading->seconds = s.micros / 1000000u;
            reading->microseconds = s.micros % 1000000u;
            // The step is added after the reading, so the first call returns the set time itself.
            // Set to 5 s with a step of 250, the clock gives 5 s 0 us, then 5 s 250 us.
            s.micros += s.step;
            return 0;
        }
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    reading->seconds = uint64_t(tv.tv_sec);
    reading->microseconds = uint64_t(tv.tv_usec);
    return 0;
}

} // namespace

QVExtension *clockLoad(QVHost *host, QVJournal *) {
    if (!takeResource(host, Resource::Extension)) return nullptr;
    ClockImpl *c = new (std::nothrow) ClockImpl{};
    if (!c) {
        // The resource was taken before the allocation, so a failed allocation must return it.
        releaseResource(host, Resource::Extension);
        return nullptr;
    }
    c->ops.base.qvExtensionUnload = clockUnload;
    c->ops.qvClockNow = clockNow;
    c->host = impl(host);
    return &c->ops.base;
}

} // namespace qvhost

void qvHostSetFakeClock(QVHost *host, uint64_t seconds, uint64_t microseconds,
                        uint64_t stepMicroseconds) {
    if (!host) return;
    qvhost::ClockState &s = qvhost::impl(host)->clock;
    std::lock_guard<std::mutex> lk(s.m);
    s.fake = true;
    // One count of microseconds lets an excess carry over: 2 s and 1500000 us are stored as
    // 3500000 and read back as 3 s 500000 us.
    s.micros = seconds * 1000000u + microseconds;
    s.step = stepMicroseconds;
}

void qvHostClearFakeClock(QVHost *host) {
    if (!host) return;
    qvhost::ClockState &s = qvhost::impl(host)->clock;
    std::lock_guard<std::mutex> lk(s.m);
    s.fake = false;
}
