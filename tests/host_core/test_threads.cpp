// Threads: the start/end-event protocol, finish, the current thread, interrupt registration and
// delivery at poll points, and the jump back to a catch point.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "qvrefhost.h"

namespace test_threads {

namespace {

// Checks how a host runs threads and interrupts them. A created thread waits for its start event,
// runs its routine and posts the routine's status to its end event. An interrupt is a mark on a
// thread object; it is delivered when that thread polls, and the callback may jump out by way of a
// QVJumpException. The Threads fixture owns one host and one pair of events, so a test that runs
// threads one after another must clear the events in between.
QVEvent *makeEvent(QVHost *host) {
    QVEventDesc d{};
    return host->qvEventCreate(host, &d, 0, 0);
}

// Waits on one event from the calling thread (no limit).
QVStatus waitOne(QVHost *host, QVEvent *e) {
    // Waiting is done through the calling thread's own object, so each caller looks up its own and
    // does not borrow another thread's.
    QVThread *self = host->qvThreadCurrent(host);
    int32_t index = -1;
    // The wait returns once the event is posted but leaves the value there; takeValue collects it
    // afterwards.
    return self->qvThreadWait(self, 1, &e, &index, 1, -1);
}

// Expects a value to be present, so it belongs after a wait or a finish. The 0xDEAD start makes a
// take that stored nothing easy to spot.
uint32_t takeValue(QVEvent *e) {
    uint32_t v = 0xDEADu;
    EXPECT_EQ(e->qvEventTake(e, &v), 1);
    return v;
}

// Shared between a test and the thread that runs routine, so it must outlive that thread. The test
// sets host, status and sleepMs before the start event is posted. The plain fields written by the
// routine are read after the end event, while runs and finished are atomic and can be read at
// other times.
struct RoutineRun {
    QVHost *host;
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    void *argumentSeen = nullptr;
    QVThread *current = nullptr;
    int sleepMs = 0;
    QVStatus status = 0;
};

QVStatus routine(void *argument) {
    RoutineRun *r = static_cast<RoutineRun *>(argument);
    r->argumentSeen = argument;
    r->current = r->host->qvThreadCurrent(r->host);
    ++r->runs;
    if (r->sleepMs) std::this_thread::sleep_for(std::chrono::milliseconds(r->sleepMs));
    // Set after the sleep, so a finish or destroy that returned without joining would find it
    // still false.
    r->finished = true;
    return r->status;
}

struct Threads : ::testing::Test {
    QVHost *host = nullptr;
    QVEvent *start = nullptr;
    QVEvent *end = nullptr;
    void SetUp() override {
        host = qvHostCreate();
        start = makeEvent(host);
        end = makeEvent(host);
    }
    void TearDown() override {
        // Threads wait on start and post to end, so each test must have destroyed its threads
        // before the events go.
        start->qvEventDestroy(start);
        end->qvEventDestroy(end);
        EXPECT_EQ(qvHostDestroy(host), 0);
    }
    QVThread *create(RoutineRun *r) {
        QVThreadDesc d{routine, r, start, end, 0x80000000u};
        return host->qvThreadCreate(host, &d, 0, "qvaddThread");
    }
};

TEST_F(Threads, StartEndProtocolAsTheRunnerUsesIt) {
    RoutineRun r{host};
    r.status = 5;
    QVThread *t = create(&r);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Thread), 1);
    // Gives a thread that ignored its start event time to show itself. A shorter pause would
    // weaken the check but could not make a correct host fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(r.runs.load(), 0) << "the routine waits for its start event";
    // The runner posts 0 and at once takes it back; the thread must still start.
    ASSERT_EQ(start->qvEventPost(start, 0), 0u);
    uint32_t v = 1;
    // The value may be gone before the new thread wakes up, so the host cannot decide to start by
    // looking at the event's value after the wait.
    while (!start->qvEventTake(start, &v)) {}
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(waitOne(host, end), 0u);
    EXPECT_EQ(takeValue(end), 5u); // the routine's status
    EXPECT_EQ(r.runs.load(), 1);
    EXPECT_EQ(r.argumentSeen, &r);
    EXPECT_EQ(r.current, t) << "qvThreadCurrent on the thread gives the created object";
    EXPECT_EQ(t->qvThreadFinish(t, 0, 0), 0u);
    EXPECT_EQ(t->qvThreadDestroy(t), 0u);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Thread), 0);
}

TEST_F(Threads, StartValueLeftInTheEventAlsoStarts) {
    // Instance creation posts 0 and leaves it there.
    RoutineRun r{host};
    QVThread *t = create(&r);
    start->qvEventPost(start, 0);
    EXPECT_EQ(waitOne(host, end), 0u);
    EXPECT_EQ(takeValue(end), 0u);
    EXPECT_EQ(takeValue(start), 0u) << "the thread does not consume its start value";
    t->qvThreadFinish(t, 0, 0);
    t->qvThreadDestroy(t);
}

TEST_F(Threads, FinishJoins) {
    RoutineRun r{host};
    r.sleepMs = 60;
    QVThread *t = create(&r);
    start->qvEventPost(start, 0);
    // Nothing has waited on the end event yet, so finish itself has to block through the 60 ms
    // sleep.
    EXPECT_EQ(t->qvThreadFinish(t, 0, 0), 0u);
    EXPECT_TRUE(r.finished.load()) << "finish returns only after the routine ended";
    EXPECT_EQ(t->qvThreadFinish(t, 0, 0), 0u) << "a second finish is harmless";
    // The status is still there after two finishes, so finish does not consume the end value.
    EXPECT_EQ(takeValue(end), 0u);
    t->qvThreadDestroy(t);
}

TEST_F(Threads, FinishBeforeStartCancelsWithoutRunning) {
    RoutineRun r{host};
    QVThread *t = create(&r);
    // The start event has not been posted, so the thread is still waiting for it. Finish has to
    // release the thread, or the join would not end.
    EXPECT_EQ(t->qvThreadFinish(t, 0, 0), 0u);
    EXPECT_EQ(r.runs.load(), 0);
    EXPECT_EQ(waitOne(host, end), 0u) << "the end event is posted, so a wait on it returns";
    // The cancelled value takes the place of a routine status, so a waiter can tell that the
    // routine did not run.
    EXPECT_EQ(takeValue(end), QV_HOST_THREAD_CANCELLED);
    t->qvThreadDestroy(t);
}

TEST_F(Threads, DestroyWithoutFinishJoins) {
    RoutineRun r{host};
    r.sleepMs = 30;
    QVThread *t = create(&r);
    start->qvEventPost(start, 0);
    // Destroy must join on its own here. r lives in this test's stack frame, and a thread still
    // running would write to it after the test had returned.
    EXPECT_EQ(t->qvThreadDestroy(t), 0u);
    EXPECT_TRUE(r.finished.load());
    EXPECT_EQ(qvHostLive(host, QVHostResource::Thread), 0);
}

TEST_F(Threads, BadDescriptorsMakeNoThread) {
    // The first member is the routine, and it is null. Both events are valid, so the missing
    // routine is the one thing wrong.
    QVThreadDesc noStart{nullptr, nullptr, start, end, 0};
    EXPECT_EQ(host->qvThreadCreate(host, &noStart, 0, "x"), nullptr);
    EXPECT_EQ(host->qvThreadCreate(host, nullptr, 0, "x"), nullptr);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Thread), 0);
}

TEST(CurrentThread, OneObjectPerThreadWithDistinctNumbers) {
    QVHost *host = qvHostCreate();
    QVThread *mainA = host->qvThreadCurrent(host);
    QVThread *mainB = host->qvThreadCurrent(host);
    ASSERT_NE(mainA, nullptr);
    EXPECT_EQ(mainA, mainB);
    QVThread *other = nullptr;
    QVThread *otherAgain = nullptr;
    std::thread([&] {
        other = host->qvThreadCurrent(host);
        otherAgain = host->qvThreadCurrent(host);
    }).join();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other, otherAgain);
    EXPECT_NE(other, mainA);
    // The other thread has ended by now, but the host keeps its object, so the number can still be
    // read.
    EXPECT_NE(other->threadNumber, mainA->threadNumber);
    EXPECT_NE(host->fallbackWait->threadNumber, mainA->threadNumber);
    // A second host has its own objects.
    QVHost *second = qvHostCreate();
    EXPECT_NE(second->qvThreadCurrent(second), mainA);
    EXPECT_EQ(qvHostDestroy(second), 0);
    // The host's own thread objects are not destroyed by their users.
    EXPECT_EQ(mainA->qvThreadDestroy(mainA), 0u);
    EXPECT_EQ(host->qvThreadCurrent(host), mainA);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

void noop(QVThread *, void *, int64_t) {}

TEST(CurrentThread, AThreadThatEndedLeavesNothingToItsSuccessor) {
    // Thread ids are reused; a new thread must not inherit an ended thread's object and its
    // registrations.
    QVHost *host = qvHostCreate();
    std::vector<QVThread *> seen;
    for (int i = 0; i < 6; ++i) {
        // Each thread leaves a registration and an undelivered interrupt behind on purpose, and
        // the next one must start with neither. Joining inside the loop ends one thread before the
        // next begins, which makes a reused id likely and keeps push_back to one thread at a time.
        std::thread([&] {
            QVThread *t = host->qvThreadCurrent(host);
            EXPECT_EQ(qvHostRegistrations(t), 0);
            EXPECT_FALSE(qvHostInterruptPending(t));
            t->qvThreadRegister(t, noop, nullptr, 0);
            qvHostInterrupt(t, 1);
            seen.push_back(t);
        }).join();
    }
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

// ---- interrupts ----

struct Guard {
    std::atomic<int> *count;
    // Runs when the scope is left, by an exception too, so the count tells whether a jump unwound
    // the stack.
    ~Guard() { ++*count; }
};

// Shared with a thread that loops until it is interrupted. The test reads what the callback and
// the catch block stored after it has seen the end event.
struct Victim {
    QVHost *host;
    QVPool *pool = nullptr; // when set, the loop polls through pool allocations
    QVThread *self = nullptr;
    std::thread::id routineThread{};
    std::thread::id callbackThread{};
    std::atomic<bool> ready{false};
    std::atomic<bool> stop{false};
    std::atomic<int> destructed{0};
    int64_t callbackCode = 0;
    int64_t caughtCode = 0;
    uint32_t abortStatus = 0;
    // Its address names the catch point; the bytes in it are not used here.
    char jumpArea[16] = {};
};

// Runs on the interrupted thread, inside its poll or allocation. The jump leaves by an exception,
// so control does not come back to the loop.
void onInterrupt(QVThread *thread, void *argument, int64_t code) {
    Victim *v = static_cast<Victim *>(argument);
    v->callbackThread = std::this_thread::get_id();
    v->callbackCode = code;
    thread->qvThreadJump(thread, v->jumpArea, code);
}

QVStatus victimBody(Victim *v) {
    v->routineThread = std::this_thread::get_id();
    v->self = v->host->qvThreadCurrent(v->host);
    // Must come before ready is set: the test sends its interrupt as soon as it sees ready, and a
    // callback has to be there by then.
    void *reg = v->self->qvThreadRegister(v->self, onInterrupt, v, 0);
    QVStatus status = 0;
    try {
        // Placed inside the try block so that its destructor runs before the catch block is
        // entered.
        Guard g{&v->destructed};
        // self was stored before this, so the test may read it once it has seen ready turn true.
        v->ready = true;
        while (!v->stop) {
            if (v->pool)
                v->pool->qvPoolAlloc(v->pool, 16, 0);
            else
                v->host->qvThreadPoll(v->host);
            std::this_thread::yield();
        }
    } catch (const QVJumpException &j) {
        // A jump meant for another catch point carries a different address and is passed on.
        if (j.jumpArea != v->jumpArea) throw;
        v->caughtCode = j.code;
        uint32_t abort = 0;
        v->host->qvSystemQuery(QV_SYSQ_ABORT_STATUS, &abort, QV_SYSQ_SEL_SYSTEM);
        v->abortStatus = abort;
        // Tells the two ways out apart in the end event: 7 after a jump, 0 after an ordinary stop.
        status = 7;
    }
    // Reached after a stop and after a caught jump alike. The registration holds the address of v,
    // so it must not outlast v.
    v->self->qvThreadUnregister(v->self, reg);
    return status;
}

QVStatus victimRoutine(void *argument) { return victimBody(static_cast<Victim *>(argument)); }

TEST_F(Threads, InterruptReachesTheCallbackOnItsThreadAndUnwinds) {
    struct Case {
        const char *name;
        bool viaPool;
    };
    // Both passes do the same work but reach the interrupt at different points: a direct poll, or
    // a poll made inside a pool allocation.
    for (Case c : {Case{"explicit poll", false}, Case{"pool allocation", true}}) {
        SCOPED_TRACE(c.name);
        Victim v{host};
        QVPoolDesc pd{};
        if (c.viaPool) v.pool = host->qvPoolCreate(host, &pd, nullptr, "victim");
        QVThreadDesc d{victimRoutine, &v, start, end, 0x80000000u};
        QVThread *t = host->qvThreadCreate(host, &d, 0, "victim");
        ASSERT_NE(t, nullptr);
        start->qvEventPost(start, 0);
        while (!v.ready) std::this_thread::yield();
        EXPECT_EQ(v.self, t);
        EXPECT_EQ(qvHostRegistrations(t), 1);
        qvHostInterrupt(t, 42);
        EXPECT_EQ(waitOne(host, end), 0u);
        EXPECT_EQ(takeValue(end), 7u);
        EXPECT_EQ(v.callbackThread, v.routineThread);
        EXPECT_NE(v.callbackThread, std::this_thread::get_id());
        EXPECT_EQ(v.callbackCode, 42);
        EXPECT_EQ(v.caughtCode, 42);
        EXPECT_EQ(v.abortStatus, 42u) << "the status the jump left";
        EXPECT_EQ(v.destructed.load(), 1) << "destructors ran on the way to the catch point";
        EXPECT_EQ(qvHostRegistrations(t), 0);
        EXPECT_FALSE(qvHostInterruptPending(t));
        t->qvThreadFinish(t, 0, 0);
        t->qvThreadDestroy(t);
        if (v.pool) v.pool->qvPoolDestroy(v.pool);
        // The thread leaves its start value in the event. Without the reset, the thread of the
        // next pass could run before its own post.
        start->qvEventReset(start);
    }
    EXPECT_EQ(qvHostLiveTotal(host), 2); // the fixture's two events
}

// Plain integers are enough, as the callback runs on the same thread that polls and checks the
// counts.
struct Counter {
    int calls = 0;
    int64_t code = 0;
};
void countingCallback(QVThread *, void *argument, int64_t code) {
    Counter *c = static_cast<Counter *>(argument);
    ++c->calls;
    c->code = code;
}

TEST(Interrupt, OnTheCallingThreadWithStackedRegistrations) {
    QVHost *host = qvHostCreate();
    QVThread *self = host->qvThreadCurrent(host);
    Counter outer, inner;
    // A mark without a registration waits.
    qvHostInterrupt(self, 3);
    host->qvThreadPoll(host);
    // With no registration the poll has nowhere to deliver, so it must keep both the mark and its
    // code. The poll after r1 is made then passes on the 3.
    EXPECT_TRUE(qvHostInterruptPending(self));
    void *r1 = self->qvThreadRegister(self, countingCallback, &outer, 0);
    host->qvThreadPoll(host);
    EXPECT_EQ(outer.calls, 1);
    EXPECT_EQ(outer.code, 3);
    EXPECT_FALSE(qvHostInterruptPending(self));
    host->qvThreadPoll(host);
    EXPECT_EQ(outer.calls, 1) << "one mark, one delivery";
    // The most recent registration receives the interrupt; after it goes, the earlier one.
    void *r2 = self->qvThreadRegister(self, countingCallback, &inner, 0);
    EXPECT_NE(r2, nullptr);
    EXPECT_NE(r1, r2);
    qvHostInterrupt(self, 4);
    host->qvThreadPoll(host);
    EXPECT_EQ(inner.calls, 1);
    EXPECT_EQ(outer.calls, 1);
    self->qvThreadUnregister(self, r2);
    qvHostInterrupt(self, 5);
    host->qvThreadPoll(host);
    EXPECT_EQ(outer.calls, 2);
    EXPECT_EQ(outer.code, 5);
    self->qvThreadUnregister(self, r1);
    EXPECT_EQ(qvHostRegistrations(self), 0);
    // Another thread's mark is not delivered here.
    QVThread *other = nullptr;
    std::thread([&] { other = host->qvThreadCurrent(host); }).join();
    self->qvThreadRegister(self, countingCallback, &inner, 0);
    qvHostInterrupt(other, 6);
    host->qvThreadPoll(host);
    // inner was called once earlier, so a count still at 1 means that this poll delivered nothing.
    // The mark stays with other, although its thread has ended.
    EXPECT_EQ(inner.calls, 1);
    EXPECT_TRUE(qvHostInterruptPending(other));
    EXPECT_EQ(qvHostDestroy(host), 0);
}

TEST(Interrupt, JumpOnTheCallingThread) {
    QVHost *host = qvHostCreate();
    QVThread *self = host->qvThreadCurrent(host);
    char area[8];
    struct Arg {
        char *area;
    } arg{area};
    // The lambda captures nothing, so it can become the plain function pointer that registration
    // takes. The area reaches it through the argument instead.
    auto cb = [](QVThread *t, void *a, int64_t code) {
        t->qvThreadJump(t, static_cast<Arg *>(a)->area, code);
    };
    void *reg = self->qvThreadRegister(self, cb, &arg, 0);
    std::atomic<int> destructed{0};
    int64_t caught = 0;
    // A nonzero start separates a query that wrote nothing from one that wrote 0.
    uint32_t abort = 0xFFu;
    host->qvSystemQuery(QV_SYSQ_ABORT_STATUS, &abort, QV_SYSQ_SEL_SYSTEM);
    EXPECT_EQ(abort, 0xFFu) << "no jump yet: nothing written";
    try {
        Guard g{&destructed};
        qvHostInterrupt(self, -1);
        host->qvThreadPoll(host);
        ADD_FAILURE() << "the poll should not return";
    } catch (const QVJumpException &j) {
        EXPECT_EQ(j.jumpArea, area);
        caught = j.code;
    }
    EXPECT_EQ(caught, -1);
    EXPECT_EQ(destructed.load(), 1);
    host->qvSystemQuery(QV_SYSQ_ABORT_STATUS, &abort, QV_SYSQ_SEL_SYSTEM);
    // The code -1 seen as a 32-bit unsigned value is 0xFFFFFFFF, while the exception still carries
    // it as -1.
    EXPECT_EQ(abort, 0xFFFFFFFFu);
    self->qvThreadUnregister(self, reg);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

// Nothing in the routine catches this, so the exception leaves it and reaches the host.
QVStatus throwingRoutine(void *) { throw QVJumpException{nullptr, 1}; }

TEST_F(Threads, RoutineThatThrowsReportsAborted) {
    QVThreadDesc d{throwingRoutine, nullptr, start, end, 0};
    QVThread *t = host->qvThreadCreate(host, &d, 0, "thrower");
    start->qvEventPost(start, 0);
    EXPECT_EQ(waitOne(host, end), 0u);
    // An exception that escaped a thread's outermost function would end the process. The host has
    // to stop it and still post to the end event, or the wait above would not return.
    EXPECT_EQ(takeValue(end), QV_HOST_THREAD_ABORTED);
    t->qvThreadDestroy(t);
}

// The worker protocol end to end: start, run tasks on go, post done, stop on -1.
struct Worker {
    QVHost *host;
    // go carries orders to the worker and done carries replies. A go value of 0 asks for one task;
    // a nonzero value ends the loop.
    QVEvent *go, *done;
    std::atomic<int> tasks{0};
};

QVStatus workerMain(void *argument) {
    Worker *w = static_cast<Worker *>(argument);
    QVThread *self = w->host->qvThreadCurrent(w->host);
    QVStatus last = 0;
    for (;;) {
        int32_t index;
        // 99 would arrive in the end event as the routine's status and so point to a failed wait.
        if (self->qvThreadWait(self, 1, &w->go, &index, 1, -1) != 0) return 99;
        uint32_t v = 0;
        if (w->go->qvEventTake(w->go, &v)) {
            // Cleared before done is posted. The test sends the next order once it has seen done,
            // so a reset placed after the reply could wipe that order.
            w->go->qvEventReset(w->go);
            if (v != 0) break;
        }
        // Comes after the stop check, so the stop order is not counted and the total matches the
        // number of tasks sent.
        ++w->tasks;
        last = 0;
        w->done->qvEventPost(w->done, last);
    }
    w->done->qvEventPost(w->done, last);
    return last;
}

TEST_F(Threads, WorkerLoopRunsTasksAndStops) {
    constexpr int kWorkers = 3, kTasks = 25;
    // Given its full size at once, because each thread keeps the address of its Worker. The atomic
    // member also means a Worker cannot be copied or moved.
    std::vector<Worker> workers(kWorkers);
    std::vector<QVEvent *> ends, starts, dones;
    std::vector<QVThread *> threads;
    for (Worker &w : workers) {
        w.host = host;
        w.go = makeEvent(host);
        w.done = makeEvent(host);
        dones.push_back(w.done);
        starts.push_back(makeEvent(host));
        ends.push_back(makeEvent(host));
        QVThreadDesc d{workerMain, &w, starts.back(), ends.back(), 0x80000000u};
        threads.push_back(host->qvThreadCreate(host, &d, 0, "qvaddThread"));
        ASSERT_NE(threads.back(), nullptr);
    }
    for (int k = 0; k < kTasks; ++k) {
        for (int i = 0; i < kWorkers; ++i) {
            // The first round starts each worker and then sends its first task. The worker may not
            // be waiting on go yet, so the post has to stay in the event until it is.
            if (k == 0) {
                starts[size_t(i)]->qvEventPost(starts[size_t(i)], 0);
                uint32_t v;
                while (!starts[size_t(i)]->qvEventTake(starts[size_t(i)], &v)) {}
            }
            workers[size_t(i)].go->qvEventPost(workers[size_t(i)].go, 0);
        }
        QVThread *self = host->qvThreadCurrent(host);
        int32_t index;
        ASSERT_EQ(self->qvThreadWait(self, kWorkers, dones.data(), &index, 1, -1), 0u);
        for (QVEvent *d : dones) {
            uint32_t v = 1;
            // Take and reset empty the event, so a reply from this round is not mistaken for one
            // from the next. v starts at 1, so the expected 0 has to come from the event.
            while (d->qvEventTake(d, &v)) {
                d->qvEventReset(d);
                EXPECT_EQ(v, 0u);
            }
        }
    }
    for (int i = 0; i < kWorkers; ++i) {
        // With all bits set the value is nonzero, so workerMain leaves its loop.
        workers[size_t(i)].go->qvEventPost(workers[size_t(i)].go, ~uint64_t(0));
        EXPECT_EQ(waitOne(host, ends[size_t(i)]), 0u);
        EXPECT_EQ(threads[size_t(i)]->qvThreadFinish(threads[size_t(i)], 0, 0), 0u);
        EXPECT_EQ(waitOne(host, ends[size_t(i)]), 0u) << "the end event stays posted";
        threads[size_t(i)]->qvThreadDestroy(threads[size_t(i)]);
        // Read after the thread has been joined. A count of 25 means that no order was lost and
        // none was run twice.
        EXPECT_EQ(workers[size_t(i)].tasks.load(), kTasks);
    }
    // The workers wait on and post to these events, so they are destroyed after all the threads
    // are gone.
    for (Worker &w : workers) {
        w.go->qvEventDestroy(w.go);
        w.done->qvEventDestroy(w.done);
    }
    for (QVEvent *e : starts) e->qvEventDestroy(e);
    for (QVEvent *e : ends) e->qvEventDestroy(e);
    // The two still alive are the fixture's start and end, which this test does not use.
    EXPECT_EQ(qvHostLiveTotal(host), 2);
}

} // namespace

} // namespace test_threads
