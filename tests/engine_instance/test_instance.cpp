// Instance creation, reset and destruction against the reference host: the order of the
// host calls, every failure path, thread counts, modes, the options copy and the release
// of everything made.
#include <array>
#include <vector>

#include "qvoptimizer.h"
#include "test_support.h"

namespace test_instance {

using namespace enginetest;

namespace {

using K = QVHostResource;
// Sizes the counter arrays and bounds the loops that cast 0 to kKinds - 1 back to the enum, so the
// kinds have to be numbered from zero without gaps and Count has to stay last.
constexpr int kKinds = static_cast<int>(QVHostResource::Count);

// Takes a snapshot of the host's running call counters. Tests subtract one snapshot from another,
// so calls made earlier by the fixture or by a previous creation do not matter.
std::array<int64_t, kKinds> callsByKind(QVHost *host) {
    std::array<int64_t, kKinds> c{};
    for (int k = 0; k < kKinds; ++k) c[k] = qvHostCalls(host, static_cast<QVHostResource>(k));
    return c;
}

// One resource-making host call of creation; `sibling` when it is made by (or is) the
// loading of a sibling extension.
struct Call {
    K kind;
    bool sibling;
};

// The resource-making host calls of a successful local creation with `threads` workers, in
// order: instance pool and its four records; the clock; the worker array and the done-event
// array; per worker four events, its journal and its thread; the instance journal; the four
// other siblings (the reference optimizer sibling makes a pool and a block of its own);
// notifier; logger.
std::vector<Call> creationSequence(int threads) {
    // Failure numbers used in the tests below are 1-based positions in this list: 1 to 5 are the
    // pool and its records, 6 is the clock, 7 and 8 are the two arrays. The whole list has 17 + 6
    // * threads entries, so 29 for two workers.
    std::vector<Call> s = {{K::Pool, false},  {K::Block, false}, {K::Block, false},
                           {K::Block, false}, {K::Block, false}, {K::Extension, true},
                           {K::Block, false}, {K::Block, false}};
    // Each worker adds six consecutive entries. With two workers the first takes positions 9 to 14
    // and the second 15 to 20, the thread being the last of each group.
    for (int i = 0; i < threads; ++i) {
        for (int e = 0; e < 4; ++e) s.push_back({K::Event, false});
        s.push_back({K::Journal, false});
        s.push_back({K::Thread, false});
    }
    s.push_back({K::Journal, false});
    s.push_back({K::Extension, true}); // qvreport
    s.push_back({K::Extension, true}); // qvoptimizer
    // These two are not extension calls, but they run while qvoptimizer loads. A failure here is a
    // failed sibling load, which the sweep expects to give two messages instead of one.
    s.push_back({K::Pool, true});
    s.push_back({K::Block, true});
    s.push_back({K::Extension, true}); // qvreader
    s.push_back({K::Extension, true}); // qvkeyed
    s.push_back({K::Notifier, false});
    s.push_back({K::Logger, false});
    return s;
}

using Creation = HostFixture;

TEST_F(Creation, SucceedsWithEveryPartInPlace) {
    QVADDOptions o = defaultOptions(host, 2);
    // The filler value makes the later check for 0 meaningful: it passes only if creation really
    // wrote the status.
    QVStatus status = 0xDEADBEEF;
    QVADDInstance *inst = create(o, &status);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(status, 0u);
    // A successful creation must leave the caller's journal empty. Any record found is reported
    // with its number and text, so a failing run shows what was said and not just that something
    // was.
    for (const auto &r : qvhost::qvJournalRecords(target))
        ADD_FAILURE() << "message " << std::hex << r.number << ": " << qvhost::toUtf8(r.text);
    QVADDEngine *e = inst->engine;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->instance, inst);
    EXPECT_NE(inst->journal, nullptr);
    EXPECT_EQ(qvhost::qvJournalName(inst->journal), "qvaddJnl");
    EXPECT_NE(inst->callbacks, nullptr);
    EXPECT_EQ(inst->callbacks->qvTaskRunner, nullptr);
    EXPECT_EQ(inst->callbacks->qvResultReceive, nullptr);
    EXPECT_NE(e->clock, nullptr);
    EXPECT_NE(e->reportExt, nullptr);
    EXPECT_NE(e->optimizerExt, nullptr);
    EXPECT_NE(e->readerExt, nullptr);
    EXPECT_NE(e->keyedExt, nullptr);
    EXPECT_NE(e->notifier, nullptr);
    EXPECT_NE(e->logger, nullptr);
    EXPECT_EQ(qvhost::qvLoggerName(e->logger), u"App.qv.qvstat.qvadd");
    ASSERT_EQ(e->threadCount, 2);
    for (int i = 0; i < 2; ++i) {
        const QVADDWorker &w = e->workers[i];
        EXPECT_EQ(w.index, i);
        EXPECT_EQ(w.engine, e);
        EXPECT_EQ(w.started, 1);
        EXPECT_EQ(w.stopped, 0);
        EXPECT_NE(w.thread, nullptr);
        // The engine's array holds the same event handles as the workers, not events of its own,
        // so each done event must be counted and released once.
        EXPECT_EQ(e->doneEvents[i], w.doneEvent);
        EXPECT_EQ(qvhost::qvJournalName(w.journal), "threadJnl");
        EXPECT_EQ(w.pool, nullptr) << "pools are made by the first task";
    }
    EXPECT_FALSE(qvIsMissing(e->timeStart));
    EXPECT_GE(e->timeCreate, 0.0);
    // The engine block starts zero-filled: nothing creation does not set is left over.
    EXPECT_EQ(e->status, 0);
    EXPECT_EQ(e->msgBuf, nullptr);
    EXPECT_EQ(e->msgBufCap, 0);
    EXPECT_EQ(e->outputStores, nullptr);
    // Slots 0 to 10 filled, 11 to 13 only in the distributed modes.
    const QVADDInstanceTable *t = inst->table;
    EXPECT_NE(t->qvaddInstanceDestroy, nullptr);
    EXPECT_NE(t->qvaddInstanceReset, nullptr);
    ASSERT_NE(t->qvaddInstanceNothing, nullptr);
    // This slot has to be callable on a fresh instance and report success, unlike the run slot
    // checked below.
    EXPECT_EQ(t->qvaddInstanceNothing(inst), 0u);
    EXPECT_EQ(t->qvaddRunTaskLocal, nullptr);
    EXPECT_EQ(t->qvaddPackPoints, nullptr);
    EXPECT_EQ(t->qvaddReceivePoints, nullptr);
    // A run before any model set-up fails instead of succeeding on nothing.
    EXPECT_NE(t->qvaddInstanceRun(inst), 0u);
    destroy(inst);
}

TEST_F(Creation, OptionsAreCopiedWholeAndGammaIsAtLeastOne) {
    struct Case {
        double gamma;
        double expected;
    };
    // The gamma rule is a floor, not a replacement: 2.5 passes unchanged, while 0.5 and -3.0 are
    // raised to 1.0. A missing value must end as 1.0 too, so a change to the comparison has to
    // keep that row working.
    const Case cases[] = {{0.5, 1.0}, {2.5, 2.5}, {1.0, 1.0}, {qvMissing(), 1.0}, {-3.0, 1.0}};
    for (const Case &c : cases) {
        QVADDOptions o = defaultOptions(host, 1);
        o.gamma = c.gamma;
        o.flags = QVADD_OPT_HISTORIES | QVADD_OPT_SPLINE_ROWS | QVADD_OPT_COVARIANCE;
        o.prefixMessages = 1;
        o.optimizer.smoothTechnique = 7;
        o.infoTextLen = 42;
        // The address of the options block serves only as a recognizable non-null pointer. The
        // check below shows that the pointer itself is carried over.
        o.scoreOutput[1] = &o;
        QVADDInstance *inst = create(o);
        ASSERT_NE(inst, nullptr);
        QVADDEngine *e = inst->engine;
        EXPECT_EQ(e->gamma, c.expected) << c.gamma;
        EXPECT_EQ(e->flags, o.flags) << "the histories and spline-row bits stay";
        EXPECT_EQ(e->msgPrefix, 1);
        EXPECT_EQ(e->smoothSettings.technique, 7u);
        EXPECT_EQ(e->infoTextLen, 42);
        EXPECT_EQ(e->scoreOutput[1], &o);
        EXPECT_EQ(e->hostContext, o.hostContext);
        destroy(inst);
    }
}

// Follows a seed from the options into the opened stream and back into seedUsed. 12345 is exact as
// a double and fits 32 bits, so neither conversion can change it.
TEST_F(Creation, SeedGoesIntoTheStream) {
    QVADDOptions o = defaultOptions(host, 1);
    o.seed = 12345;
    QVADDInstance *inst = create(o);
    ASSERT_NE(inst, nullptr);
    QVADDEngine *e = inst->engine;
    EXPECT_EQ(e->stream.dseed, 12345.0);
    EXPECT_EQ(e->stream.ready, 1);
    EXPECT_EQ(e->seedUsed, static_cast<uint32_t>(e->stream.seed));
    EXPECT_EQ(e->seedUsed, 12345u);
    destroy(inst);
}

// The status becomes 0 even though creation fails, so a caller has to judge success by the
// returned pointer and not by the status.
TEST_F(Creation, NullOptionsFailWithStatusZero) {
    QVStatus status = 0xDEADBEEF;
    EXPECT_EQ(ext->qvaddInstanceCreate(ext, nullptr, target, &status), nullptr);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(errorMessages(target, QVADD_MSG_CREATE_FAILED), 1);
    // With no target and no status address either, creation still has to return null without
    // writing through the missing pointers.
    EXPECT_EQ(ext->qvaddInstanceCreate(ext, nullptr, nullptr, nullptr), nullptr);
}

// Every resource-making call of creation, made to fail in turn: creation stops at exactly
// that call (so the calls come in the stated order), returns no instance, says why by its
// status and its messages, and leaves nothing alive.
TEST_F(Creation, FailureSweepOverEveryHostCall) {
    const int threads = 2;
    const std::vector<Call> seq = creationSequence(threads);
    QVADDOptions o = defaultOptions(host, threads);

    // One successful creation checks the totals before the sweep relies on the list. For two
    // workers they are 2 pools, 7 blocks, 5 extensions, 8 events, 3 journals, 2 threads, 1
    // notifier and 1 logger, 29 calls in all. An extra call of any kind in creation has to be
    // added to creationSequence.
    const auto before = callsByKind(host);
    QVADDInstance *inst = create(o);
    ASSERT_NE(inst, nullptr);
    const auto after = callsByKind(host);
    std::array<int64_t, kKinds> expected{};
    for (const Call &c : seq) ++expected[static_cast<int>(c.kind)];
    for (int k = 0; k < kKinds; ++k) EXPECT_EQ(after[k] - before[k], expected[k]) << "kind " << k;
    destroy(inst);

    for (size_t n = 1; n <= seq.size(); ++n) {
        SCOPED_TRACE(testing::Message() << "failing call " << n);
        // Messages are counted over the whole target journal, so records of the previous round
        // must go first or the expected 1 or 2 would grow with n.
        qvhost::qvJournalClear(target);
        const auto start = callsByKind(host);
        const int64_t failures = qvHostFailures(host);
        // The count starts at this arming, so n is a position within the next creation, however
        // many calls the host has already served.
        qvHostFailAtAny(host, static_cast<int64_t>(n));
        QVStatus status = 0xDEADBEEF;
        EXPECT_EQ(create(o, &status), nullptr);
        // Disarming comes before the checks and the next round, so no later host call can be
        // refused by a leftover setting.
        qvHostFailAtAny(host, 0);
        EXPECT_EQ(qvHostFailures(host), failures + 1);
        // Exactly the first n calls were made.
        const auto end = callsByKind(host);
        // The refused call is counted as made. For n = 7 the prefix is 1 pool, 5 blocks and 1
        // extension. Since each n adds just one call of a known kind, matching the counts for
        // every n also pins the order of the kinds.
        std::array<int64_t, kKinds> prefix{};
        for (size_t i = 0; i < n; ++i) ++prefix[static_cast<int>(seq[i].kind)];
        for (int k = 0; k < kKinds; ++k) EXPECT_EQ(end[k] - start[k], prefix[k]) << "kind " << k;
        // Before the engine exists (pool and its four records) the status says out of memory.
        EXPECT_EQ(status, n <= 5 ? QVADD_MSG_OUT_OF_MEMORY : 0u);
        // With two workers the sibling positions are 6 and 22 to 27. A failure there gives two
        // creation-failed messages, any other position gives one.
        const bool sibling = seq[n - 1].sibling;
        EXPECT_EQ(errorMessages(target, QVADD_MSG_CREATE_FAILED), sibling ? 2 : 1);
        EXPECT_EQ(qvHostLiveTotal(host), baseline);
    }
}

TEST_F(Creation, FailureWithoutTargetIssuesNothing) {
    QVADDOptions o = defaultOptions(host, 1);
    // With one worker the list has 23 entries. These positions are the instance pool, the clock,
    // the done-event array, the worker's thread and the qvreader load, so the cleanup is tried at
    // early, middle and late stages.
    for (int n : {1, 6, 8, 14, 20}) {
        qvHostFailAtAny(host, n);
        QVStatus status = 0xDEADBEEF;
        EXPECT_EQ(ext->qvaddInstanceCreate(ext, &o, nullptr, &status), nullptr);
        qvHostFailAtAny(host, 0);
        EXPECT_EQ(qvHostLiveTotal(host), baseline);
    }
    EXPECT_TRUE(qvhost::qvJournalRecords(target).empty());
    // Without a caller's target the messages are dropped and not redirected: the host's default
    // journal must not receive them either.
    EXPECT_EQ(errorMessages(host->defaultJournal, QVADD_MSG_CREATE_FAILED), 0);
}

// Posts are not among the resource-making calls of creationSequence, so the sweep cannot reach
// them and they have their own failure switch. Refusing the first, second or third post makes the
// cleanup meet different numbers of workers already under way.
TEST_F(Creation, FailedStartPostStopsTheWorkersMadeSoFar) {
    for (int post = 1; post <= 3; ++post) {
        qvhost::qvJournalClear(target);
        QVADDOptions o = defaultOptions(host, 3);
        qvHostFailPostAt(host, post);
        QVStatus status = 0xDEADBEEF;
        EXPECT_EQ(create(o, &status), nullptr);
        qvHostFailPostAt(host, 0);
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(errorMessages(target, QVADD_MSG_CREATE_FAILED), 1);
        EXPECT_EQ(qvHostLive(host, K::Thread), 0);
        EXPECT_EQ(qvHostLiveTotal(host), baseline);
    }
}

// Stands in for the stream opener and reports failure through a nonzero return, without touching
// the stream.
int32_t failingOpen(qvnrstream *) { return 1; }
int g_opens = 0;
// Counts the call and then opens the stream for real, so creation behaves as usual while the test
// learns how often it was asked.
int32_t countingOpen(qvnrstream *s) {
    ++g_opens;
    return qvnrstreamopen(s);
}

TEST_F(Creation, StreamThatCannotBeOpenedFailsAsOutOfMemory) {
    QVADDOptions o = defaultOptions(host, 2);
    const QVADDStreamOpenFn previous = qvaddSetStreamOpener(failingOpen);
    QVStatus status = 0;
    EXPECT_EQ(create(o, &status), nullptr);
    // The opener setting outlives the instance, so it must be put back before the test ends. The
    // checks before this line are of the EXPECT kind, which do not leave the function and so
    // cannot skip the restore.
    qvaddSetStreamOpener(previous);
    EXPECT_EQ(status, QVADD_MSG_OUT_OF_MEMORY);
    EXPECT_EQ(errorMessages(target, QVADD_MSG_CREATE_FAILED), 1);
    EXPECT_EQ(qvHostLiveTotal(host), baseline);
}

TEST_F(Creation, ModesAndTheNodeChannel) {
    int channel = 0;
    struct Case {
        uint32_t mode;
        void *channel;
        bool created;
        bool distributedSlots;
        int opens;
    };
    // Mode 0 needs no channel and opens the stream once. Modes 1 and 2 need a channel and fill the
    // extra slots, but only mode 1 opens a stream. Without a channel both are refused before any
    // stream is opened, hence the 0 in the last two rows.
    const Case cases[] = {
        {0, nullptr, true, false, 1},  {1, &channel, true, true, 1},  {2, &channel, true, true, 0},
        {1, nullptr, false, false, 0}, {2, nullptr, false, false, 0},
    };
    const QVADDStreamOpenFn previous = qvaddSetStreamOpener(countingOpen);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode);
        qvhost::qvJournalClear(target);
        // Reset for each case, since the expected number of opens is per creation.
        g_opens = 0;
        QVADDOptions o = defaultOptions(host, 1);
        o.mode = c.mode;
        o.channel = c.channel;
        QVStatus status = 0xDEADBEEF;
        QVADDInstance *inst = create(o, &status);
        EXPECT_EQ(inst != nullptr, c.created);
        // The status is 0 for the refused cases as well as the created ones, so only the pointer
        // tells them apart.
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(g_opens, c.opens);
        if (!inst) {
            EXPECT_EQ(errorMessages(target, QVADD_MSG_CREATE_FAILED), 1);
            EXPECT_EQ(qvHostLiveTotal(host), baseline);
            continue;
        }
        const QVADDInstanceTable *t = inst->table;
        EXPECT_EQ(t->qvaddRunTaskLocal != nullptr, c.distributedSlots);
        EXPECT_EQ(t->qvaddPackPoints != nullptr, c.distributedSlots);
        EXPECT_EQ(t->qvaddReceivePoints != nullptr, c.distributedSlots);
        if (c.distributedSlots) {
            EXPECT_EQ(t->qvaddRunTaskLocal, &qvaddRunTaskLocal);
        }
        destroy(inst);
    }
    qvaddSetStreamOpener(previous);
}

// ---- thread counts ----

struct ThreadCase {
    int32_t threads;  // options
    bool set;         // "host.cpucount" set
    int64_t setting;  // its value (8-byte integer)
    int32_t workers;  // expected thread count
    int32_t cpuCount; // expected QVADDEngine.cpuCount
};

struct ThreadCounts : HostFixture, ::testing::WithParamInterface<ThreadCase> {
    // The parameter is known before the fixture object is built, so the host can be configured
    // from here. A count of 0 leaves the setting absent, which the rows with set == false depend
    // on.
    QVHostConfig config() const override {
        QVHostConfig c;
        c.cpuCount = 0; // unset unless the case sets it
        return c;
    }
};

TEST_P(ThreadCounts, FromOptionsOrHostSetting) {
    const ThreadCase &c = GetParam();
    if (c.set) {
        ASSERT_EQ(qvHostSetInt(host, "host.cpucount", c.setting), 0u);
    }
    QVADDOptions o = defaultOptions(host, c.threads);
    QVADDInstance *inst = create(o);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->engine->threadCount, c.workers);
    // cpuCount keeps the raw setting while threadCount is the corrected number: a setting of -5
    // gives one worker but a cpuCount of -5. When the options give 3 threads, the setting of 5 is
    // not read and cpuCount stays 0.
    EXPECT_EQ(inst->engine->cpuCount, c.cpuCount);
    EXPECT_EQ(qvHostLive(host, K::Thread), c.workers);
    destroy(inst);
    EXPECT_EQ(qvHostLive(host, K::Thread), 0);
    if (c.set) qvHostClearSetting(host, "host.cpucount");
}

// An options count of 0 or below hands the decision to the host setting, which is why -2 with a
// setting of 2 gives two workers.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadCounts,
    ::testing::Values(ThreadCase{0, false, 0, 1, 1}, // unreadable setting: one worker
                      ThreadCase{3, true, 5, 3, 0},  // options decide, setting unread
                      ThreadCase{0, true, 4, 4, 4},  // the setting decides
                      ThreadCase{-2, true, 2, 2, 2},
                      ThreadCase{0, true, 0, 1, 0}, // below 1: still one worker
                      ThreadCase{0, true, -5, 1, -5}));

// A text value is treated like an absent setting: both numbers become 1. That differs from a
// readable setting of 0, which also gives one worker but leaves cpuCount at 0.
TEST_F(Creation, CpuCountOfAnotherTypeIsNotRead) {
    ASSERT_EQ(qvHostSetText(host, "host.cpucount", u"lots"), 0u);
    QVADDOptions o = defaultOptions(host, 0);
    QVADDInstance *inst = create(o);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->engine->threadCount, 1);
    EXPECT_EQ(inst->engine->cpuCount, 1);
    destroy(inst);
    qvHostClearSetting(host, "host.cpucount");
}

// ---- missing siblings ----

struct MissingSibling : HostFixture, ::testing::WithParamInterface<const char *> {
    QVHostConfig config() const override {
        QVHostConfig c;
        // The named extension is absent from the host from the start, so its load fails by itself,
        // without an armed failure.
        c.missingExtensions = {GetParam()};
        return c;
    }
};

TEST_P(MissingSibling, FailsCreationWithTwoMessages) {
    QVADDOptions o = defaultOptions(host, 2);
    QVStatus status = 0xDEADBEEF;
    EXPECT_EQ(create(o, &status), nullptr);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(errorMessages(target, QVADD_MSG_CREATE_FAILED), 2);
    EXPECT_EQ(qvHostLiveTotal(host), baseline);
}

TEST_P(MissingSibling, WithoutCallerTargetNothingReachesTheHostJournal) {
    QVADDOptions o = defaultOptions(host, 1);
    EXPECT_EQ(ext->qvaddInstanceCreate(ext, &o, nullptr, nullptr), nullptr);
    EXPECT_TRUE(qvhost::qvJournalRecords(target).empty());
    EXPECT_EQ(errorMessages(host->defaultJournal, QVADD_MSG_CREATE_FAILED), 0);
}

// These are the five extensions that creation loads. The clock is loaded before any worker exists,
// the other four after the threads are running, so both kinds of cleanup are covered.
INSTANTIATE_TEST_SUITE_P(Each, MissingSibling,
                         ::testing::Values("qvclock", "qvreport", "qvoptimizer", "qvreader",
                                           "qvkeyed"));

// ---- reset and destroy ----

using Lifecycle = HostFixture;

// The body does nothing because running any task is enough to make the workers create their pools.
QVStatus noBody(QVADDWorker *) { return 0; }

TEST_F(Lifecycle, ResetKeepsThreadsAndEventsAndFreesPerRunObjects) {
    QVADDOptions o = defaultOptions(host, 3);
    QVADDInstance *inst = create(o);
    ASSERT_NE(inst, nullptr);
    QVADDEngine *e = inst->engine;
    QVADDTaskTable table{};
    table.entries[5].body = noBody;
    // The engine keeps a pointer to this local table, so the table must stay alive for both task
    // runs.
    e->taskTable = &table;
    ASSERT_EQ(qvaddRunTask(e, 5), 0u);
    // A per-model work pool as model set-up makes it.
    QVPoolDesc desc{};
    // The engine takes over this pool through the field: the reset is expected to release it and
    // clear the pointer.
    e->workPool = host->qvPoolCreate(host, &desc, nullptr, "WORKPOOL");
    ASSERT_NE(e->workPool, nullptr);
    // Any nonzero values would do; they only make the zeroes after the reset visible.
    e->effectCount = 4;
    e->effectCount2 = 4;
    std::vector<QVThread *> threads;
    std::vector<QVEvent *> events;
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(e->workers[i].pool, nullptr);
        threads.push_back(e->workers[i].thread);
        events.push_back(e->workers[i].goEvent);
    }
    // The snapshot is taken after the first task, so it includes the pools the workers made. With
    // three workers the reset must then remove 3 * 3 + 1 = 10 pools.
    const int64_t pools = qvHostLive(host, K::Pool);
    const int64_t journals = qvHostLive(host, K::Journal);

    EXPECT_EQ(inst->table->qvaddInstanceReset(inst), 0u);
    EXPECT_EQ(e->workPool, nullptr);
    EXPECT_EQ(e->effectCount, 0);
    EXPECT_EQ(e->effectCount2, 0);
    // Per worker: main pool and two point pools gone, and its journal; plus the work pool.
    EXPECT_EQ(qvHostLive(host, K::Pool), pools - 3 * 3 - 1);
    EXPECT_EQ(qvHostLive(host, K::Journal), journals - 3);
    EXPECT_EQ(qvHostLive(host, K::Thread), 3);
    for (int i = 0; i < 3; ++i) {
        const QVADDWorker &w = e->workers[i];
        EXPECT_EQ(w.thread, threads[i]);
        EXPECT_EQ(w.goEvent, events[i]);
        EXPECT_EQ(w.pool, nullptr);
        EXPECT_EQ(w.jumpArea, nullptr);
        // The journals go although the threads stay, so a worker has to tolerate a null journal
        // until its next task makes a new one.
        EXPECT_EQ(w.journal, nullptr);
        EXPECT_EQ(w.started, 1);
    }
    EXPECT_NE(inst->journal, nullptr);
    EXPECT_NE(e->notifier, nullptr);

    // The next task makes the pools and the journals again, so the workers' messages are kept.
    ASSERT_EQ(qvaddRunTask(e, 5), 0u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(e->workers[i].pool, nullptr);
        EXPECT_NE(e->workers[i].journal, nullptr);
    }
    EXPECT_EQ(qvHostLive(host, K::Journal), journals);
    destroy(inst);
}

TEST_F(Lifecycle, ResetKeepsAndDestroyReleasesTheFactoryAndOptimizers) {
    QVADDOptions o = defaultOptions(host, 1);
    QVADDInstance *inst = create(o);
    ASSERT_NE(inst, nullptr);
    QVADDEngine *e = inst->engine;
    // Taken before the factory and the optimizers are made, so the later comparison proves that
    // they hold live host objects which destruction has to release.
    const int64_t live = qvHostLiveTotal(host);
    QVReportRequest request{};
    request.words[0] = 1;
    request.words[2] = 1;
    ASSERT_NE(e->reportExt->qvReportFactoryCreate, nullptr);
    e->tableFactory = e->reportExt->qvReportFactoryCreate(e->reportExt, &request, inst->journal);
    ASSERT_NE(e->tableFactory, nullptr);
    e->optimizers[0] = e->optimizerExt->qvOptimizerCreate(e->optimizerExt, 0);
    // Slot 1 is left unset on purpose of coverage: destruction has to look past an empty slot to
    // release the optimizer in slot 2.
    e->optimizers[2] = e->optimizerExt->qvOptimizerCreate(e->optimizerExt, 0);
    ASSERT_NE(e->optimizers[0], nullptr);
    ASSERT_NE(e->optimizers[2], nullptr);
    EXPECT_GT(qvHostLiveTotal(host), live);
    // The handles are remembered because the reset must keep the very same objects; a released and
    // newly made one would not satisfy the comparison.
    QVTableFactory *factory = e->tableFactory;
    QVOptimizer *first = e->optimizers[0];
    EXPECT_EQ(inst->table->qvaddInstanceReset(inst), 0u);
    EXPECT_EQ(e->tableFactory, factory);
    EXPECT_EQ(e->optimizers[0], first);
    destroy(inst); // the fixture checks that nothing is left
}

TEST_F(Lifecycle, DestroyTwiceAndWithoutInstance) {
    QVADDOptions o = defaultOptions(host, 2);
    QVADDInstance *inst = create(o);
    ASSERT_NE(inst, nullptr);
    QVADDInstance *copy = inst;
    // Destruction takes the address of the caller's pointer and clears it. The second call
    // therefore finds null and succeeds without work, and a null address is accepted in the same
    // way.
    EXPECT_EQ(qvaddInstanceDestroy(&inst), 0u);
    EXPECT_EQ(inst, nullptr);
    EXPECT_EQ(qvaddInstanceDestroy(&inst), 0u);
    EXPECT_EQ(qvaddInstanceDestroy(nullptr), 0u);
    (void)copy;
    EXPECT_EQ(qvHostLiveTotal(host), baseline);
}

TEST_F(Lifecycle, DestroyStopsTheWorkersEvenWhenAStopPostIsRefused) {
    QVADDOptions o = defaultOptions(host, 2);
    QVADDInstance *inst = create(o);
    ASSERT_NE(inst, nullptr);
    // Armed only after creation, so the refused post is the first one made during destruction and
    // not a start post.
    qvHostFailPostAt(host, 1);
    destroy(inst);
    qvHostFailPostAt(host, 0);
    EXPECT_EQ(qvHostLive(host, K::Thread), 0);
}

TEST_F(Lifecycle, HundredCyclesLeaveNothingAlive) {
    for (int i = 0; i < 100; ++i) {
        // The worker count cycles through 1 to 4 while every third cycle resets. As 4 and 3 share
        // no factor, twelve cycles meet each worker count both with and without a reset, for
        // example 4 workers with a reset at i = 3.
        QVADDOptions o = defaultOptions(host, 1 + i % 4);
        QVADDInstance *inst = create(o);
        ASSERT_NE(inst, nullptr);
        if (i % 3 == 0) inst->table->qvaddInstanceReset(inst);
        destroy(inst);
        // Checked inside the loop and fatal, so the first cycle that leaves something alive is the
        // one named.
        ASSERT_EQ(qvHostLiveTotal(host), baseline) << "cycle " << i;
    }
    // A balanced live count alone would not reveal a wrong release, so the host's count of bad
    // frees is checked as well.
    EXPECT_EQ(qvHostBadFrees(host), 0);
}

} // namespace

} // namespace test_instance
