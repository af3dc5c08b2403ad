// Events: one-slot mailboxes with a consuming take, and the thread wait over several events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "qvrefhost.h"

namespace test_events {

namespace {

// Gives each test its own host. The destroy at the end must return 0, and it reports objects still
// alive, so a test that forgets to destroy an event fails here even if its own checks pass.
struct HostFixture : ::testing::Test {
    QVHost *host = nullptr;
    void SetUp() override { host = qvHostCreate(); }
    void TearDown() override { EXPECT_EQ(qvHostDestroy(host), 0); }
    QVEvent *event() {
        QVEventDesc d{};
        return host->qvEventCreate(host, &d, 0, 0);
    }
    // Yields the thread object of whichever thread calls it, so it serves the test's main thread;
    // threads that a test starts ask the host for their own.
    QVThread *waiter() { return host->qvThreadCurrent(host); }
};

using Events = HostFixture;

// A script of operations on one event and what each must give.
enum Op { Post, Take, Reset };
// Fields that an operation does not use are written as 0: value counts only for Post, taken only
// for Take, and expected only when taken is 1.
struct Step {
    Op op;
    uint64_t value;    // posted value
    uint8_t taken;     // for Take: expected result
    uint32_t expected; // for a successful Take: the value
};
struct Script {
    const char *name;
    std::vector<Step> steps;
};

// Runs each script on a fresh event, so no value carries over. In the replacement script, posts of
// 1 and 2 are followed by a take that gives 2 and a take that fails, which shows that the slot
// holds one value and keeps no queue.
TEST_F(Events, MailboxScripts) {
    const Script scripts[] = {
        {"take on empty fails", {{Take, 0, 0, 0}}},
        {"post then take consumes once", {{Post, 7, 0, 0}, {Take, 0, 1, 7}, {Take, 0, 0, 0}}},
        {"second post replaces the value",
         {{Post, 1, 0, 0}, {Post, 2, 0, 0}, {Take, 0, 1, 2}, {Take, 0, 0, 0}}},
        {"reset clears", {{Post, 5, 0, 0}, {Reset, 0, 0, 0}, {Take, 0, 0, 0}}},
        {"reset on empty is harmless", {{Reset, 0, 0, 0}, {Post, 3, 0, 0}, {Take, 0, 1, 3}}},
        {"a posted zero is a value", {{Post, 0, 0, 0}, {Take, 0, 1, 0}, {Take, 0, 0, 0}}},
        {"a posted -1 is taken as 32 bits",
         {{Post, ~uint64_t(0), 0, 0}, {Take, 0, 1, 0xFFFFFFFFu}}},
    };
    for (const Script &s : scripts) {
        SCOPED_TRACE(s.name);
        QVEvent *e = event();
        ASSERT_NE(e, nullptr);
        for (const Step &st : s.steps) {
            if (st.op == Post) {
                EXPECT_EQ(e->qvEventPost(e, st.value), 0u);
            } else if (st.op == Reset) {
                e->qvEventReset(e);
            } else {
                // This filler differs from every value the scripts expect, so an untouched
                // variable can be told from a written one.
                uint32_t v = 0xABCDu;
                EXPECT_EQ(e->qvEventTake(e, &v), st.taken);
                EXPECT_EQ(v, st.taken ? st.expected : 0xABCDu); // a failed take writes nothing
            }
        }
        EXPECT_EQ(e->qvEventDestroy(e), 0u);
    }
    EXPECT_EQ(qvHostLive(host, QVHostResource::Event), 0);
}

// Waits over three events with some of them full beforehand.
struct WaitCase {
    const char *name;
    bool full[3];
    bool all;
    int32_t timeout;
    QVStatus status;
    int32_t index;
};

// The cases with timeout -1 are all satisfied before the wait begins, so none of them can block. A
// satisfied wait for any reports the lowest full slot, and a satisfied wait for all reports 0.
TEST_F(Events, WaitAnyAndAllWithoutBlocking) {
    const WaitCase cases[] = {
        {"any, one full", {false, true, false}, false, -1, 0, 1},
        {"any, first full wins", {true, false, true}, false, -1, 0, 0},
        {"any, none full, zero timeout", {false, false, false}, false, 0, QV_WAIT_TIMEOUT, -5},
        {"any, none full, short timeout", {false, false, false}, false, 20, QV_WAIT_TIMEOUT, -5},
        {"all, all full", {true, true, true}, true, -1, 0, 0},
        {"all, all full, zero timeout", {true, true, true}, true, 0, 0, 0},
        {"all, one missing, short timeout", {true, false, true}, true, 20, QV_WAIT_TIMEOUT, -5},
        {"all, none, zero timeout", {false, false, false}, true, 0, QV_WAIT_TIMEOUT, -5},
    };
    for (const WaitCase &c : cases) {
        SCOPED_TRACE(c.name);
        QVEvent *ev[3];
        for (int i = 0; i < 3; ++i) {
            ev[i] = event();
            // Each slot gets a value of its own, 10, 11 or 12, so the takes below also notice
            // values swapped between events.
            if (c.full[i]) ev[i]->qvEventPost(ev[i], 10 + i);
        }
        // The same -5 stands in the timeout cases as the expected index, so they check that a wait
        // that times out leaves the index alone.
        int32_t index = -5;
        QVThread *t = waiter();
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(t->qvThreadWait(t, 3, ev, &index, c.all, c.timeout), c.status);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
        EXPECT_EQ(index, c.index);
        // Only a lower bound is checked, with a tenth of slack: the 20 ms cases must last at least
        // 18 ms. A busy machine may take longer without failing the test.
        if (c.status == QV_WAIT_TIMEOUT && c.timeout > 0) {
            EXPECT_GE(ms, c.timeout * 0.9);
        }
        // Waiting does not consume: every full event still holds its value.
        for (int i = 0; i < 3; ++i) {
            uint32_t v = 0;
            EXPECT_EQ(ev[i]->qvEventTake(ev[i], &v), c.full[i] ? 1 : 0);
            if (c.full[i]) {
                EXPECT_EQ(v, uint32_t(10 + i));
            }
            ev[i]->qvEventDestroy(ev[i]);
        }
    }
}

// Covers an empty list and a list with a null entry. The zero timeout keeps the test from blocking
// should either be accepted.
TEST_F(Events, WaitRejectsBadArguments) {
    QVThread *t = waiter();
    int32_t index = 0;
    EXPECT_EQ(t->qvThreadWait(t, 0, nullptr, &index, 0, 0), QV_ERR_BAD_ATTRIBUTE);
    QVEvent *none[1] = {nullptr};
    EXPECT_EQ(t->qvThreadWait(t, 1, none, &index, 0, 0), QV_ERR_BAD_ATTRIBUTE);
}

// A thread blocked in a wait wakes when another thread posts, for any and for all, with and
// without a time limit.
struct BlockCase {
    const char *name;
    bool all;
    int32_t timeout;
};

// With the 60000 ms limit a missed wake-up shows as a timeout status; without a limit it would
// show as a hang at the join.
TEST_F(Events, BlockedWaitWakesOnPost) {
    const BlockCase cases[] = {
        {"any, no limit", false, -1},
        {"any, long limit", false, 60000},
        {"all, no limit", true, -1},
        {"all, long limit", true, 60000},
    };
    for (const BlockCase &c : cases) {
        SCOPED_TRACE(c.name);
        QVEvent *ev[4];
        for (QVEvent *&e : ev) e = event();
        // Atomic because the main thread reads it while the waiter runs. status and index are
        // plain variables, since they are read only after the join.
        std::atomic<bool> returned{false};
        QVStatus status = 1;
        int32_t index = -1;
        std::thread w([&] {
            QVThread *self = host->qvThreadCurrent(host);
            status = self->qvThreadWait(self, 4, ev, &index, c.all, c.timeout);
            returned = true;
        });
        // Gives the waiter time to block. If it starts late the check below still holds, so a slow
        // machine cannot cause a false failure here.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(returned.load());
        if (c.all) {
            for (int i = 0; i < 3; ++i) ev[i]->qvEventPost(ev[i], 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_FALSE(returned.load()) << "three of four is not all";
            ev[3]->qvEventPost(ev[3], 1);
        } else {
            // Posts to a middle slot, so the expected index 2 cannot be confused with the 0 that a
            // wait for all reports.
            ev[2]->qvEventPost(ev[2], 9);
        }
        w.join();
        EXPECT_TRUE(returned.load());
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(index, c.all ? 0 : 2);
        for (QVEvent *e : ev) e->qvEventDestroy(e);
    }
}

TEST_F(Events, ManyWaitersOnManyEvents) {
    // More events than the wait keeps inline, and several waiters on shared events.
    constexpr int kEvents = 20;
    std::vector<QVEvent *> ev;
    for (int i = 0; i < kEvents; ++i) ev.push_back(event());
    std::vector<std::thread> waiters;
    std::atomic<int> woke{0};
    for (int k = 0; k < 4; ++k)
        waiters.emplace_back([&] {
            QVThread *self = host->qvThreadCurrent(host);
            int32_t index = -1;
            // Waiting consumes nothing, so one post per event is enough to satisfy all four
            // waiters.
            if (self->qvThreadWait(self, kEvents, ev.data(), &index, 1, -1) == 0) ++woke;
        });
    // Filling from the back makes the first event in the list the last to become full, so a waiter
    // cannot finish by looking at the early entries alone.
    for (int i = kEvents - 1; i >= 0; --i) ev[size_t(i)]->qvEventPost(ev[size_t(i)], uint64_t(i));
    for (std::thread &t : waiters) t.join();
    EXPECT_EQ(woke.load(), 4);
    for (QVEvent *e : ev) e->qvEventDestroy(e);
}

TEST_F(Events, InjectedPostFailureOnOneEvent) {
    QVEvent *a = event();
    QVEvent *b = event();
    // Arms the second post to b alone. The post to a in between does not advance the count, so b's
    // next post is the one refused.
    qvHostFailPostOn(b, 2);
    EXPECT_EQ(b->qvEventPost(b, 1), 0u);
    EXPECT_EQ(a->qvEventPost(a, 1), 0u) << "other events do not count";
    EXPECT_EQ(b->qvEventPost(b, 2), QV_ERR_MEMORY);
    uint32_t v = 0;
    EXPECT_EQ(b->qvEventTake(b, &v), 1) << "the refused post left the earlier value";
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(b->qvEventPost(b, 3), 0u) << "the failure fires once";
    a->qvEventDestroy(a);
    b->qvEventDestroy(b);
}

// A wait for all returns only when every event held a value at one moment: here the two
// events are full by turns, never together, so the wait runs into its time limit.
TEST_F(Events, WaitForAllNeedsAllFullAtOnce) {
    QVEvent *ev[2] = {event(), event()};
    std::atomic<bool> stop{false};
    std::thread toggler([&] {
        uint32_t v = 0;
        while (!stop.load()) {
            for (QVEvent *e : ev) {
                e->qvEventPost(e, 1);
                e->qvEventTake(e, &v);
            }
        }
    });
    int32_t index = -1;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(waiter()->qvThreadWait(waiter(), 2, ev, &index, 1, 200), QV_WAIT_TIMEOUT);
    // Allows 20 ms of slack below the 200 ms limit.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(180));
    // The toggler uses both events until it sees the flag, so it must be joined before they are
    // destroyed.
    stop = true;
    toggler.join();
    for (QVEvent *e : ev) e->qvEventDestroy(e);
}

// Posts from several threads at once to the events of one wait for all: however they
// interleave, the last post wakes the waiter (a lost wake-up would hang a round here).
TEST_F(Events, RacingPostsWakeAWaitForAll) {
    constexpr int kPosters = 4;
    constexpr int kRounds = 2000;
    QVEvent *done[kPosters];
    QVEvent *go[kPosters];
    for (int i = 0; i < kPosters; ++i) {
        done[i] = event();
        go[i] = event();
    }
    std::vector<std::thread> posters;
    for (int i = 0; i < kPosters; ++i)
        posters.emplace_back([&, i] {
            QVThread *self = host->qvThreadCurrent(host);
            for (;;) {
                int32_t index = 0;
                // The wait leaves the value in place, so the take must follow or the next wait
                // would return at once. Taking before posting to done also guarantees that go is
                // empty when the main thread starts the next round.
                self->qvThreadWait(self, 1, &go[i], &index, 1, -1);
                uint32_t v = 0;
                go[i]->qvEventTake(go[i], &v);
                // Zero asks for one more round and any other value ends the thread.
                if (v != 0) return;
                done[i]->qvEventPost(done[i], uint64_t(i));
            }
        });
    int failures = 0;
    for (int r = 0; r < kRounds; ++r) {
        for (QVEvent *e : go) e->qvEventPost(e, 0);
        int32_t index = -1;
        // The limit turns a missed wake-up into a counted failure, so the test can still reach its
        // end.
        if (waiter()->qvThreadWait(waiter(), kPosters, done, &index, 1, 10000) != 0) ++failures;
        for (int i = 0; i < kPosters; ++i) {
            // 99 is no poster's number. Taking every done event also empties them, so the next
            // round's wait cannot be satisfied by old posts.
            uint32_t v = 99;
            if (done[i]->qvEventTake(done[i], &v) != 1 || v != uint32_t(i)) ++failures;
        }
    }
    EXPECT_EQ(failures, 0);
    // Releases the posters from their unlimited waits; they must be joined before their events are
    // destroyed.
    for (QVEvent *e : go) e->qvEventPost(e, 1);
    for (std::thread &t : posters) t.join();
    for (int i = 0; i < kPosters; ++i) {
        done[i]->qvEventDestroy(done[i]);
        go[i]->qvEventDestroy(go[i]);
    }
}

TEST_F(Events, InjectedPostFailurePostsNothing) {
    QVEvent *a = event();
    QVEvent *b = event();
    // Counts posts over the whole host, unlike the per-event form: the post to a is the first and
    // the post to b the second, which fails.
    qvHostFailPostAt(host, 2);
    EXPECT_EQ(a->qvEventPost(a, 1), 0u);
    EXPECT_EQ(b->qvEventPost(b, 2), QV_ERR_MEMORY);
    uint32_t v = 0;
    EXPECT_EQ(b->qvEventTake(b, &v), 0) << "a failed post leaves the event empty";
    EXPECT_EQ(b->qvEventPost(b, 3), 0u) << "the failure fires once";
    EXPECT_EQ(b->qvEventTake(b, &v), 1);
    EXPECT_EQ(v, 3u);
    a->qvEventDestroy(a);
    b->qvEventDestroy(b);
}

TEST(FallbackWait, UsableWithoutACurrentThread) {
    QVHostConfig cfg;
    cfg.noCurrentThread = true;
    QVHost *host = qvHostCreate(&cfg);
    EXPECT_EQ(host->qvThreadCurrent(host), nullptr);
    // Stands in as the waiter when the host has no thread object for the caller.
    QVThread *fb = host->fallbackWait;
    ASSERT_NE(fb, nullptr);
    QVEventDesc d{};
    QVEvent *e = host->qvEventCreate(host, &d, 0, 0);
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        e->qvEventPost(e, 4);
    });
    int32_t index = -1;
    EXPECT_EQ(fb->qvThreadWait(fb, 1, &e, &index, 1, -1), 0u);
    EXPECT_EQ(index, 0);
    // The poster uses e through a reference, so it must finish before the event is destroyed.
    poster.join();
    e->qvEventDestroy(e);
    EXPECT_EQ(qvHostDestroy(host), 0);

    // noCurrentThread is still set in cfg, so this second host offers neither way to wait.
    cfg.noFallbackWait = true;
    host = qvHostCreate(&cfg);
    EXPECT_EQ(host->qvThreadCurrent(host), nullptr);
    EXPECT_EQ(host->fallbackWait, nullptr);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

TEST(Notifier, CountsArmsAndSignals) {
    QVHost *host = qvHostCreate();
    QVNotifierDesc d{};
    QVNotifier *n = host->qvNotifierCreate(host, &d, nullptr, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->qvNotifierArm(n, 1, 1), 0u);
    EXPECT_EQ(n->qvNotifierSignal(n), 0u);
    EXPECT_EQ(n->qvNotifierSignal(n), 0u);
    EXPECT_EQ(qvHostNotifierArms(n), 1);
    EXPECT_EQ(qvHostNotifierSignals(n), 2);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Notifier), 1);
    EXPECT_EQ(n->qvNotifierDestroy(n), 0u);
    // The host's totals outlast the notifier, whose own counters could be read only before its
    // destruction.
    EXPECT_EQ(qvHostNotifierArmsTotal(host), 1);
    EXPECT_EQ(qvHostNotifierSignalsTotal(host), 2);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

} // namespace

} // namespace test_events
