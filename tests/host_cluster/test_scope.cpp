// The reference host's accounting scopes: calls counted and failed per scope, inherited by the
// threads a scope's thread makes.
#include <thread>

#include "cluster_fixture.h"

namespace test_scope {

namespace {

using HostScopes = enginetest::HostFixture;

// Creates pools, events and threads on the host from threads that have entered an accounting
// scope, then compares the scope's call and failure counts. A scope applies to the thread that
// enters it, so each test works on a thread of its own, enters the scope there, leaves it by
// entering null, and is joined before the counts are read. makePool stands for one counted call,
// and makeOnePool wraps it as a thread's start routine.
QVPool *makePool(QVHost *host) {
    QVPoolDesc d{};
    return host->qvPoolCreate(host, &d, nullptr, "scopePool");
}

// The return value reaches the creator through the thread's end event: 1 if the pool could not be
// made, 0 otherwise.
QVStatus makeOnePool(void *arg) {
    auto *host = static_cast<QVHost *>(arg);
    QVPool *p = makePool(host);
    if (!p) return 1;
    p->qvPoolDestroy(p);
    return 0;
}

TEST_F(HostScopes, CallsAreCountedAndFailedPerScope) {
    QVHostScope *a = qvHostScopeCreate(host);
    QVHostScope *b = qvHostScopeCreate(host);
    ASSERT_TRUE(a && b);
    const int64_t hostBefore = qvHostCallsTotal(host);
    qvHostScopeFailAt(b, 2);
    std::thread ta([&] {
        qvHostScopeEnter(a);
        for (int i = 0; i < 3; ++i) {
            QVPool *p = makePool(host);
            EXPECT_NE(p, nullptr) << "scope a, call " << i + 1;
            if (p) p->qvPoolDestroy(p);
        }
        qvHostScopeEnter(nullptr);
    });
    ta.join();
    std::thread tb([&] {
        // Entering returns the scope that was current before: null on a new thread, b when leaving
        // below.
        EXPECT_EQ(qvHostScopeEnter(b), nullptr);
        QVPool *p1 = makePool(host);
        QVPool *p2 = makePool(host); // the scope's second call fails
        QVPool *p3 = makePool(host);
        EXPECT_NE(p1, nullptr);
        EXPECT_EQ(p2, nullptr);
        EXPECT_NE(p3, nullptr);
        for (QVPool *p : {p1, p3})
            if (p) p->qvPoolDestroy(p);
        EXPECT_EQ(qvHostScopeEnter(nullptr), b);
    });
    tb.join();
    EXPECT_EQ(qvHostScopeCalls(a), 3);
    // The failed call counts too: p1, p2 and p3 make 3.
    EXPECT_EQ(qvHostScopeCalls(b), 3);
    EXPECT_EQ(qvHostScopeFailures(a), 0);
    EXPECT_EQ(qvHostScopeFailures(b), 1);
    EXPECT_EQ(qvHostCallsTotal(host) - hostBefore, 6); // the host sees every call
    // Outside any scope nothing is counted in one.
    QVPool *p = makePool(host);
    ASSERT_NE(p, nullptr);
    p->qvPoolDestroy(p);
    EXPECT_EQ(qvHostScopeCalls(a) + qvHostScopeCalls(b), 6);
    qvHostScopeDestroy(a);
    qvHostScopeDestroy(b);
}

TEST_F(HostScopes, ThreadsMadeInAScopeStartInIt) {
    QVHostScope *s = qvHostScopeCreate(host);
    std::thread t([&] {
        qvHostScopeEnter(s);
        QVEventDesc ed{};
        QVEvent *start = host->qvEventCreate(host, &ed, 0, 0);
        QVEvent *end = host->qvEventCreate(host, &ed, 0, 0);
        ASSERT_TRUE(start && end);
        QVThreadDesc td{};
        td.start = makeOnePool;
        td.argument = host;
        td.startEvent = start;
        td.endEvent = end;
        QVThread *th = host->qvThreadCreate(host, &td, 0, "scoped");
        ASSERT_NE(th, nullptr);
        // Calls so far: two events and the thread; the pool is the new thread's.
        qvHostScopeFailAt(s, 1);
        start->qvEventPost(start, 0);
        QVThread *self = host->qvThreadCurrent(host);
        int32_t index = 0;
        ASSERT_EQ(self->qvThreadWait(self, 1, &end, &index, 1, 10000), 0u);
        // Starts at a value the routine never returns, so the check below cannot pass on a
        // leftover.
        uint32_t value = 7;
        ASSERT_TRUE(end->qvEventTake(end, &value));
        EXPECT_EQ(value, 1u) << "the new thread's pool did not fail";
        th->qvThreadDestroy(th);
        start->qvEventDestroy(start);
        end->qvEventDestroy(end);
        qvHostScopeEnter(nullptr);
    });
    t.join();
    // Two events, the thread and the failed pool.
    EXPECT_EQ(qvHostScopeCalls(s), 4);
    EXPECT_EQ(qvHostScopeFailures(s), 1);
    qvHostScopeDestroy(s);
}

} // namespace

} // namespace test_scope
