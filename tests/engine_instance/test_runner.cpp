// The task runner and merge step with a test registry of set-ups, bodies and merges, the
// pass selection, interrupts, and a long run of tasks on eight workers.
#include <atomic>
#include <vector>

#include "qvadd_messages.h"
#include "test_support.h"

namespace test_runner {

using namespace enginetest;

namespace {

// ---- the test registry: what each body returns and what the merges saw ----

constexpr int kMaxWorkers = 16;
uint32_t g_bodyStatus[kMaxWorkers]; // per worker index; written before each task
std::atomic<int> g_bodyRuns{0};
std::atomic<int> g_setupRuns{0};
int g_mergeRuns = 0; // merges run on the calling thread
QVStatus g_mergeSeen = 0;
QVStatus g_mergeResult = 0;
QVStatus g_setupResult = 0;
QVHost *g_host = nullptr;

QVStatus scriptedBody(QVADDWorker *w) {
    ++g_bodyRuns;
    return g_bodyStatus[w->index];
}
QVStatus countingSetup(QVADDInstance *) {
    ++g_setupRuns;
    return g_setupResult;
}
QVStatus recordingMerge(QVADDEngine *, QVStatus status) {
    ++g_mergeRuns;
    g_mergeSeen = status;
    return g_mergeResult;
}
// Worker 1 leaves a message in its journal.
QVStatus messageBody(QVADDWorker *w) {
    if (w->index == 1) qvaddMessageSend(w->journal, QV_SEV_NOTE, QVADD_MSG_CREATE_FAILED);
    return 0;
}
// Worker 0 is interrupted by the host at its next poll point; the rest of its body is
// unwound and must not run.
std::atomic<int> g_afterPoll{0};
QVStatus interruptedBody(QVADDWorker *w) {
    if (w->index == 0) {
        QVThread *self = g_host->qvThreadCurrent(g_host);
        qvHostInterrupt(self, 77);
        g_host->qvThreadPoll(g_host);
        ++g_afterPoll;
    }
    return 0;
}
// Each worker counts its own tasks in its own record.
QVStatus countBody(QVADDWorker *w) {
    ++w->scratchCap;
    return 0;
}

struct Runner : HostFixture {
    QVADDInstance *inst = nullptr;
    QVADDEngine *e = nullptr;
    QVADDTaskTable table{};
    int channel = 0;

    void make(int threads, uint32_t mode = 0) {
        QVADDOptions o = defaultOptions(host, threads);
        o.mode = mode;
        o.channel = mode ? &channel : nullptr;
        inst = create(o);
        ASSERT_NE(inst, nullptr);
        e = inst->engine;
        e->taskTable = &table;
        g_host = host;
        for (auto &s : g_bodyStatus) s = 0;
        g_bodyRuns = 0;
        g_setupRuns = 0;
        g_mergeRuns = 0;
        g_mergeSeen = 0xDEADBEEF;
        g_mergeResult = 0;
        g_setupResult = 0;
        for (uint32_t c = 1; c <= QVADD_TASK_LAST; ++c) table.entries[c] = QVADDTaskEntry{};
    }
    void TearDown() override {
        if (inst) destroy(inst);
        HostFixture::TearDown();
    }
};

// ---- status fold ----

struct FoldCase {
    uint32_t w0, w1;
    QVStatus expected;
};

TEST_F(Runner, StatusFoldOverTheWorkers) {
    make(2);
    table.entries[8] = QVADDTaskEntry{nullptr, scriptedBody, nullptr, 0, {}};
    const FoldCase cases[] = {
        {0, 0, 0},
        {2, 0, 2},
        {0, 2, 2},
        {7, 0, 7},
        {0, 7, 7},
        {5, 0, QV_ERR_NO_WAIT},
        {0, 0x86FFC8FF, QV_ERR_NO_WAIT},
        {2, 7, 7},
        {7, 2, 2},
        {5, 2, 2},
        {2, 5, QV_ERR_NO_WAIT},
    };
    for (const FoldCase &c : cases) {
        g_bodyStatus[0] = c.w0;
        g_bodyStatus[1] = c.w1;
        g_bodyRuns = 0;
        EXPECT_EQ(qvaddRunTask(e, 8), c.expected) << c.w0 << ", " << c.w1;
        EXPECT_EQ(g_bodyRuns.load(), 2);
    }
}

TEST_F(Runner, MergesThatAlwaysRunAndThoseThatNeedSuccess) {
    make(2);
    struct Case {
        uint8_t always;
        uint32_t body;
        QVStatus mergeResult;
        int mergeRuns;
        QVStatus expected;
    };
    const Case cases[] = {
        {0, 0, 0, 1, 0},
        {0, 2, 0, 0, 2},
        {0, 0, 9, 1, 9},
        {1, 0, 0, 1, 0},
        {1, 2, 0, 1, 2},
        {1, 7, 9, 1, 9},
        {1, 5, 0, 1, QV_ERR_NO_WAIT},
    };
    for (const Case &c : cases) {
        table.entries[13] = QVADDTaskEntry{nullptr, scriptedBody, recordingMerge, c.always, {}};
        g_bodyStatus[0] = g_bodyStatus[1] = c.body;
        g_mergeRuns = 0;
        g_mergeSeen = 0xDEADBEEF;
        g_mergeResult = c.mergeResult;
        EXPECT_EQ(qvaddRunTask(e, 13), c.expected);
        EXPECT_EQ(g_mergeRuns, c.mergeRuns);
        if (c.mergeRuns) {
            const QVStatus folded = c.body == 5 ? QV_ERR_NO_WAIT : c.body;
            EXPECT_EQ(g_mergeSeen, folded) << "the always-merge sees the pass's status";
        }
    }
}

// A status outside the catalogue's numbers, which no host takes for a message or success.
constexpr QVStatus kFailed = 0x86FFC8FFu;
QVStatus failingBody(QVADDWorker *) { return kFailed; }
QVStatus failingMerge(QVADDEngine *, QVStatus) { return kFailed; }

TEST_F(Runner, BuiltInTableAndFailingEntries) {
    make(2);
    {
        // In a copy of the built-in table: a failing body fails the pass; a merge marked
        // always reports its own status too.
        QVADDTaskTable table = *qvaddDefaultTaskTable();
        table.entries[6] = QVADDTaskEntry{nullptr, failingBody, failingMerge, 0, {}};
        e->taskTable = &table;
        EXPECT_EQ(qvaddRunTask(e, 6), QV_ERR_NO_WAIT);
        table.entries[6].mergeAlways = 1;
        EXPECT_EQ(qvaddRunTask(e, 6), kFailed);
        e->taskTable = qvaddDefaultTaskTable();
    }
    // The knot hand-out has nothing to hand out in a local run.
    EXPECT_EQ(qvaddRunTask(e, 2), 0u);
    // Codes outside 1..37 have no entry, no body and no merge.
    EXPECT_EQ(qvaddTaskEntry(e, 0), nullptr);
    EXPECT_EQ(qvaddTaskEntry(e, 38), nullptr);
    // Instance creation installs the built-in table; the runner has no table of its own.
    EXPECT_EQ(e->taskTable, qvaddDefaultTaskTable());
    EXPECT_EQ(qvaddTaskEntry(e, 13), &qvaddDefaultTaskTable()->entries[13]);
    EXPECT_EQ(qvaddTaskEntry(nullptr, 13), nullptr);
    EXPECT_EQ(qvaddRunTask(e, 0), 0u);
    EXPECT_EQ(qvaddRunTask(e, 38), 0u);
    EXPECT_EQ(qvaddRunTask(nullptr, 8), 0xFFFFFFFFu);
    {
        // Without a table no task runs, and none passes for done.
        e->taskTable = nullptr;
        EXPECT_EQ(qvaddTaskEntry(e, 13), nullptr);
        EXPECT_EQ(qvaddRunTask(e, 8), QVADD_STATUS_NO_ENGINE);
        EXPECT_EQ(qvaddRunTask(e, 2), QVADD_STATUS_NO_ENGINE);
        e->taskTable = qvaddDefaultTaskTable();
    }
    EXPECT_EQ(qvaddRunTaskLocal(nullptr, 8), 0xFFFFFFFFu);
}

// ---- modes ----

TEST_F(Runner, CoordinatorRunsOnlyItsOwnCodesAndGoesToTheMerge) {
    make(2, QVADD_MODE_COORDINATOR);
    for (uint32_t c = 1; c <= QVADD_TASK_LAST; ++c)
        table.entries[c] = QVADDTaskEntry{nullptr, scriptedBody, recordingMerge, 0, {}};
    for (uint32_t c = 1; c <= QVADD_TASK_LAST + 1; ++c) {
        if (c == QVADD_TASK_KNOTS) continue;
        SCOPED_TRACE(testing::Message() << "code " << c);
        g_bodyRuns = 0;
        g_mergeRuns = 0;
        g_mergeSeen = 0xDEADBEEF;
        EXPECT_EQ(qvaddRunTask(e, c), 0u);
        const bool local = c == 26 || c == 30 || c == 31 || c == 34 || c == 35;
        const bool noMerge = c == 7 || c == 29 || c == 32 || c == 33 || c > QVADD_TASK_LAST;
        EXPECT_EQ(g_bodyRuns.load(), local ? 2 : 0);
        EXPECT_EQ(g_mergeRuns, noMerge ? 0 : 1);
        if (!noMerge) {
            EXPECT_EQ(g_mergeSeen, 0u);
        }
        if (c <= QVADD_TASK_LAST) {
            EXPECT_EQ(e->workers[0].code, c);
        }
    }
    // Task 29 builds no output-store array in mode 1.
    EXPECT_EQ(e->outputStores, nullptr);
}

TEST_F(Runner, SetupsRunOnlyInTheDistributedModes) {
    for (uint32_t mode : {0u, 1u, 2u}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        make(2, mode);
        table.entries[13] = QVADDTaskEntry{countingSetup, scriptedBody, recordingMerge, 1, {}};
        EXPECT_EQ(qvaddRunTask(e, 13), 0u);
        EXPECT_EQ(g_setupRuns.load(), mode ? 1 : 0);
        // A failing set-up is returned at once: no pass, no merge.
        g_setupResult = 2;
        g_bodyRuns = 0;
        g_mergeRuns = 0;
        EXPECT_EQ(qvaddRunTask(e, 13), mode ? 2u : 0u);
        EXPECT_EQ(g_bodyRuns.load(), mode ? 0 : 2);
        EXPECT_EQ(g_mergeRuns, mode ? 0 : 1);
        destroy(inst);
    }
}

TEST_F(Runner, TaskTwoIsItsSetupAloneInEveryMode) {
    make(2);
    table.entries[5] = QVADDTaskEntry{nullptr, scriptedBody, nullptr, 0, {}};
    table.entries[2] = QVADDTaskEntry{countingSetup, scriptedBody, recordingMerge, 1, {}};
    ASSERT_EQ(qvaddRunTask(e, 5), 0u);
    ASSERT_NE(e->workers[0].pointPoolA, nullptr);
    const int64_t pools = qvHostLive(host, QVHostResource::Pool);
    g_bodyRuns = 0;
    g_setupResult = 2;
    EXPECT_EQ(qvaddRunTask(e, 2), 2u);
    EXPECT_EQ(g_setupRuns.load(), 1);
    EXPECT_EQ(g_bodyRuns.load(), 0);
    EXPECT_EQ(g_mergeRuns, 0);
    EXPECT_EQ(e->workers[0].pointPoolA, nullptr);
    EXPECT_EQ(e->workers[0].pointPoolB, nullptr);
    EXPECT_NE(e->workers[1].pointPoolA, nullptr);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Pool), pools - 2);
    // The next pass makes them again.
    EXPECT_EQ(qvaddRunTask(e, 5), 0u);
    EXPECT_NE(e->workers[0].pointPoolA, nullptr);
}

TEST_F(Runner, ScoringCollectsTheOutputStores) {
    make(3);
    table.entries[29] = QVADDTaskEntry{nullptr, scriptedBody, nullptr, 0, {}};
    QVRowStore *stores[3] = {reinterpret_cast<QVRowStore *>(&channel), nullptr,
                             reinterpret_cast<QVRowStore *>(&table)};
    for (int i = 0; i < 3; ++i) e->workers[i].outStore = stores[i];
    EXPECT_EQ(qvaddRunTask(e, 29), 0u);
    ASSERT_NE(e->outputStores, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(e->outputStores[i], stores[i]);
    for (int i = 0; i < 3; ++i) e->workers[i].outStore = nullptr;
}

// ---- journals, interrupts, start state ----

TEST_F(Runner, WorkerMessagesRaiseTheStatusAndReachTheInstanceJournal) {
    make(2);
    table.entries[8] = QVADDTaskEntry{nullptr, messageBody, nullptr, 0, {}};
    EXPECT_EQ(e->status, 0);
    EXPECT_EQ(qvaddRunTask(e, 8), 0u) << "the task itself succeeded";
    EXPECT_GE(e->status, 4);
    const auto records = qvhost::qvJournalRecords(inst->journal);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].number, QVADD_MSG_CREATE_FAILED);
    EXPECT_FALSE(e->workers[1].journal->qvJournalPending(e->workers[1].journal))
        << "messages were moved";
}

TEST_F(Runner, InterruptFailsOneTaskAndSignalsTheNotifier) {
    make(2);
    table.entries[14] = QVADDTaskEntry{nullptr, interruptedBody, recordingMerge, 1, {}};
    g_afterPoll = 0;
    EXPECT_EQ(qvaddRunTask(e, 14), 7u);
    EXPECT_EQ(g_afterPoll.load(), 0) << "the body was unwound at the poll point";
    EXPECT_EQ(g_mergeRuns, 1) << "the merge still runs";
    EXPECT_EQ(g_mergeSeen, 7u);
    EXPECT_EQ(e->workers[0].interrupted, 1);
    EXPECT_EQ(e->workers[0].interruptCode, 77);
    // The next task starts with a clear mark.
    table.entries[14].body = scriptedBody;
    EXPECT_EQ(qvaddRunTask(e, 14), 0u);
    EXPECT_EQ(e->workers[0].interrupted, 0);
    // The worker carrying an interrupt code signals the notifier when its loop ends.
    const int64_t before = qvHostNotifierSignalsTotal(host);
    destroy(inst);
    EXPECT_EQ(qvHostNotifierSignalsTotal(host), before + 1);
}

TEST_F(Runner, WorkerWhoseThreadDidNotStartFailsTheTask) {
    make(2);
    table.entries[8] = QVADDTaskEntry{nullptr, scriptedBody, recordingMerge, 1, {}};
    e->workers[1].started = 0;
    EXPECT_EQ(qvaddRunTask(e, 8), 2u);
    EXPECT_EQ(g_bodyRuns.load(), 0);
    e->workers[1].started = 1;
    EXPECT_EQ(qvaddRunTask(e, 8), 0u);
    EXPECT_EQ(g_bodyRuns.load(), 2);
}

TEST_F(Runner, FailedGoPostReturnsTwoAfterTheStartedWorkersReport) {
    make(3);
    table.entries[8] = QVADDTaskEntry{nullptr, scriptedBody, recordingMerge, 1, {}};
    qvHostFailPostOn(e->workers[1].goEvent, 1);
    EXPECT_EQ(qvaddRunTask(e, 8), 2u);
    EXPECT_EQ(g_bodyRuns.load(), 1);
    EXPECT_EQ(g_mergeRuns, 0);
    // Nothing is left over in the done events: the next task folds only its own reports.
    g_bodyStatus[0] = 0;
    EXPECT_EQ(qvaddRunTask(e, 8), 0u);
    EXPECT_EQ(g_bodyRuns.load(), 4);
}

// A worker whose report post is refused posts it again: the runner, which waits for every
// report without a time limit, still gets it.
TEST_F(Runner, RefusedReportIsPostedAgain) {
    make(3);
    table.entries[8] = QVADDTaskEntry{nullptr, scriptedBody, recordingMerge, 1, {}};
    g_bodyStatus[2] = 7;
    qvHostFailPostOn(e->workers[2].doneEvent, 1);
    EXPECT_EQ(qvaddRunTask(e, 8), 7u);
    EXPECT_EQ(g_bodyRuns.load(), 3);
    EXPECT_EQ(g_mergeSeen, 7u);
}

TEST_F(Runner, PoolFailureReturnsTwo) {
    make(2);
    table.entries[8] = QVADDTaskEntry{nullptr, scriptedBody, recordingMerge, 1, {}};
    qvHostFailAt(host, QVHostResource::Pool, 3);
    EXPECT_EQ(qvaddRunTask(e, 8), 2u);
    qvHostFailAt(host, QVHostResource::Pool, 0);
    EXPECT_EQ(g_bodyRuns.load(), 0);
    EXPECT_EQ(qvaddRunTask(e, 8), 0u);
}

QVStatus hostRunner(QVADDInstance *, uint32_t code) { return 1000 + code; }

TEST_F(Runner, StartTaskUsesTheHostsRunnerWhenSet) {
    make(1);
    table.entries[8] = QVADDTaskEntry{nullptr, scriptedBody, nullptr, 0, {}};
    EXPECT_EQ(qvaddStartTask(e, 8), 0u);
    EXPECT_EQ(g_bodyRuns.load(), 1);
    inst->callbacks->qvTaskRunner = hostRunner;
    EXPECT_EQ(qvaddStartTask(e, 8), 1008u);
    EXPECT_EQ(g_bodyRuns.load(), 1);
}

TEST_F(Runner, TenThousandTasksOnEightWorkers) {
    make(8);
    table.entries[5] = QVADDTaskEntry{nullptr, countBody, nullptr, 0, {}};
    for (int i = 0; i < 8; ++i) e->workers[i].scratchCap = 0;
    int failures = 0;
    for (int t = 0; t < 10000; ++t) failures += qvaddRunTask(e, 5) != 0;
    EXPECT_EQ(failures, 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(e->workers[i].scratchCap, 10000u) << "worker " << i;
    for (int i = 0; i < 8; ++i) e->workers[i].scratchCap = 0;
}

// ---- pass selection ----

TEST_F(Runner, RunningPassSlotsAreLoadedBeforeThePass) {
    make(2);
    for (uint32_t c : {13u, 14u, 15u, 18u, 19u, 20u, 23u, 24u, 25u})
        table.entries[c] = QVADDTaskEntry{nullptr, scriptedBody, nullptr, 0, {}};
    QVADDFamily &f = e->family;
    ASSERT_NE(f.negLogLik, nullptr) << "normal family installed";
    ASSERT_EQ(qvaddRunTask(e, 15), 0u);
    EXPECT_EQ(f.taskTerm, famTaskTermOf(f.negLogLik));
    EXPECT_EQ(f.taskTermD1, f.negLogLikD1);
    EXPECT_EQ(f.taskTermD2, f.negLogLikD2);
    EXPECT_EQ(f.taskEtaD1, f.logLikEtaD1);
    EXPECT_EQ(f.taskEtaD2, f.logLikEtaD2);
    // Task 18 leaves the eta slot as the previous pass left it.
    ASSERT_EQ(qvaddRunTask(e, 18), 0u);
    EXPECT_EQ(f.taskTerm, famTaskTermOf(f.pearson));
    EXPECT_EQ(f.taskEtaD1, f.logLikEtaD1);
    ASSERT_EQ(qvaddRunTask(e, 19), 0u);
    EXPECT_EQ(f.taskTermD1, f.pearsonD1);
    EXPECT_EQ(f.taskEtaD1, &famChainEtaD1);
    ASSERT_EQ(qvaddRunTask(e, 20), 0u);
    EXPECT_EQ(f.taskTermD2, f.pearsonD2);
    EXPECT_EQ(f.taskEtaD2, &famChainEtaD2);
    ASSERT_EQ(qvaddRunTask(e, 25), 0u);
    EXPECT_EQ(f.taskTerm, famTaskTermOf(f.deviance));
    EXPECT_EQ(f.taskTermD1, f.devianceD1);
    EXPECT_EQ(f.taskTermD2, f.devianceD2);
    EXPECT_EQ(f.taskEtaD1, f.devianceEtaD1);
    EXPECT_EQ(f.taskEtaD2, f.devianceEtaD2);
    // Task 13 after 25 replaces only the term and the first eta slot.
    ASSERT_EQ(qvaddRunTask(e, 13), 0u);
    EXPECT_EQ(f.taskTerm, famTaskTermOf(f.negLogLik));
    EXPECT_EQ(f.taskEtaD1, f.logLikEtaD1);
    EXPECT_EQ(f.taskTermD1, f.devianceD1);
    EXPECT_EQ(f.taskEtaD2, f.devianceEtaD2);
}

struct SelectCase {
    uint32_t code;
    int32_t termCount, nTermsActive, nParmCols, nParmActive;
    uint32_t distCode;
    uint8_t familyPass, shape; // familyParmPass, shapeInParms
    QVADDSelectBody expected;
};

using SB = QVADDSelectBody;
const SelectCase kSelectCases[] = {
    // objective: no spline terms, one parametric column, general
    {13, 0, 0, 3, 3, 1, 0, 0, SB::ObjectiveParametric},
    {18, 2, 0, 3, 3, 9, 0, 0, SB::ObjectiveParametricTweedie}, // all terms aliased
    {23, 2, 2, 1, 1, 1, 0, 0, SB::ObjectiveSmoothIntercept},
    {13, 2, 2, 3, 1, 9, 0, 0,
     SB::ObjectiveSmoothInterceptTweedie}, // one column left after aliasing
    {13, 2, 2, 3, 3, 9, 0, 0, SB::ObjectiveSmoothTweedie},
    {18, 2, 2, 3, 3, 4, 0, 0, SB::ObjectiveSmooth},
    // gradient
    {14, 0, 0, 3, 3, 1, 1, 0, SB::GradientParametric},
    {19, 0, 0, 3, 3, 9, 1, 0, SB::GradientParametricTweedie},
    {24, 1, 1, 1, 1, 1, 0, 0, SB::GradientSmoothIntercept},
    {24, 1, 1, 1, 1, 1, 1, 0, SB::GradientSmoothInterceptScale},
    {14, 1, 1, 1, 1, 9, 1, 0, SB::GradientSmoothInterceptTweedie},
    {14, 1, 1, 4, 4, 9, 1, 0, SB::GradientSmoothTweedie},
    {19, 1, 1, 4, 4, 2, 1, 0, SB::GradientSmoothScale},
    {19, 1, 1, 4, 4, 2, 0, 0, SB::GradientSmooth},
    // Hessian: no Tweedie variants
    {15, 0, 0, 4, 4, 9, 1, 0, SB::HessianParametric},
    {20, 1, 1, 1, 1, 1, 1, 0, SB::HessianSmoothInterceptScale},
    {25, 1, 1, 1, 1, 1, 0, 0, SB::HessianSmoothIntercept},
    {15, 1, 1, 4, 4, 9, 0, 0, SB::HessianSmooth},
    {15, 1, 1, 4, 4, 9, 1, 0, SB::HessianSmoothScale},
    // family-parameter passes: only the one-column test
    {27, 0, 0, 3, 1, 7, 0, 0, SB::Task27SmoothIntercept},
    {27, 0, 0, 1, 1, 7, 0, 1, SB::Task27SmoothInterceptShape},
    {27, 0, 0, 3, 3, 7, 0, 0, SB::Task27Smooth},
    {27, 2, 2, 3, 3, 7, 0, 1, SB::Task27SmoothShape},
    {28, 0, 0, 1, 1, 7, 0, 0, SB::Task28SmoothIntercept},
    {28, 2, 2, 3, 3, 7, 0, 0, SB::Task28Smooth},
    // scoring
    {29, 0, 0, 1, 1, 1, 0, 0, SB::Task29Score},
    {29, 2, 2, 1, 1, 1, 0, 0, SB::Task29ScoreSmoothIntercept},
    {29, 2, 2, 3, 3, 1, 0, 0, SB::Task29ScoreSmooth},
};

TEST(PassSelection, BodyByModelShape) {
    auto e = std::make_unique<QVADDEngine>();
    for (const SelectCase &c : kSelectCases) {
        e->termCount = c.termCount;
        e->nTermsActive = c.nTermsActive;
        e->nParmCols = c.nParmCols;
        e->nParmActive = c.nParmActive;
        e->distCode = c.distCode;
        e->familyParmPass = c.familyPass;
        e->scaleInParms = 0; // the dispersion in the inner fit chooses no body
        e->shapeInParms = c.shape;
        EXPECT_EQ(static_cast<int>(qvaddSelectBodyFor(e.get(), c.code)),
                  static_cast<int>(c.expected))
            << "code " << c.code << " terms " << c.termCount << "/" << c.nTermsActive << " cols "
            << c.nParmCols << "/" << c.nParmActive << " dist " << c.distCode;
    }
}

TEST(PassSelection, AWorkerWithoutAnEngineIsRefused) {
    QVADDWorker w{};
    for (auto select : {qvaddTaskObjectiveSelect, qvaddTaskGradientSelect, qvaddTaskHessianSelect,
                        qvaddTask27Select, qvaddTask28Select, qvaddTaskScoreSelect}) {
        EXPECT_EQ(select(nullptr), QVADD_STATUS_NO_ENGINE);
        EXPECT_EQ(select(&w), QVADD_STATUS_NO_ENGINE);
    }
}

TEST(PassSelection, TaskOneByTheMissingCoordinateFlag) {
    auto e = std::make_unique<QVADDEngine>();
    EXPECT_EQ(static_cast<int>(qvaddSelectBodyFor(e.get(), 1)), static_cast<int>(SB::Task1Points));
    e->flags = QVADD_OPT_SKIP_MISSING_POINTS | QVADD_OPT_COVARIANCE;
    EXPECT_EQ(static_cast<int>(qvaddSelectBodyFor(e.get(), 1)),
              static_cast<int>(SB::Task1PointsAlt));
}

} // namespace

} // namespace test_runner
