// The run driver with a stub frame table: what reaches the result receiver, which tasks
// run, and the tables after failures.
#include <cstring>
#include <map>
#include <vector>

#include "model_fixture.h"
#include "qvadd_basis.h"
#include "qvrefhost.h"
#include "qvrefreport.h"

namespace test_run {

using setuptest::SetupFixture;
using setuptest::Term;

namespace {

// All exponent bits are set and the fraction is not zero, so as a double this is a NaN, which
// compares unequal even to itself. The tests therefore compare bit patterns through bits() instead
// of doubles.
constexpr uint64_t kMissing = 0xFFFFD10000000000ull;

uint64_t bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

// What the stubs saw and what they return.
struct Script {
    // Status 0 lets the run go on to its next step, so a default script describes a run where
    // everything succeeds. A test changes only the step it wants to fail.
    QVStatus bases = 0, aliasing = 0, fit = 0;
    uint32_t fitStatus = 0;
    int32_t parmActive = 2, termsActive = 1;
    // Keyed by task code; a code without an entry succeeds.
    std::map<uint32_t, QVStatus> taskStatus;
    std::vector<uint32_t> tasks;
    std::vector<int32_t> results;
    std::vector<std::string> calls;
    QVADDSplineBasis bases_[4]{};
} g;

QVStatus stubBases(QVADDEngine *e) {
    g.calls.push_back("bases");
    // The terms get their bases even when the scripted status is a failure, so whatever the driver
    // writes into a basis afterwards can be read back from g.
    for (int32_t i = 0; i < e->termCount; ++i) e->terms[i].basis = &g.bases_[i];
    return g.bases;
}
QVStatus stubAliasing(QVADDEngine *e) {
    g.calls.push_back("aliasing");
    // The driver chooses the column tasks from these two counts, which is why the script sets them
    // and not the model.
    e->nParmActive = g.parmActive;
    e->nTermsActive = g.termsActive;
    return g.aliasing;
}
QVStatus stubFit(QVADDEngine *e) {
    g.calls.push_back("fit");
    // A fit reports failure in two places, the status kept in the engine and the return value; the
    // script sets them separately.
    e->fitStatus = g.fitStatus;
    e->aic = 12.5;
    return g.fit;
}
// The four table stubs return distinct non-null addresses that are not real tables. This works
// because the receiver only checks for null and never reads the object.
QVTable *table6(QVADDEngine *) { return reinterpret_cast<QVTable *>(&g.bases_[0]); }
QVTable *table7(QVADDEngine *) { return reinterpret_cast<QVTable *>(&g.bases_[1]); }
QVTable *table8(QVADDEngine *) { return reinterpret_cast<QVTable *>(&g.bases_[2]); }
QVTable *table17(QVADDEngine *) { return reinterpret_cast<QVTable *>(&g.bases_[3]); }

// The initializers are positional, so their order must follow the members of QVADDFrameTable.
const QVADDFrameTable kStubs = {stubBases, stubAliasing, stubFit, table6, table7, table8, table17};

QVStatus runner(QVADDInstance *, uint32_t code) {
    // Recorded before the status is looked up, so a failing task also appears in g.tasks.
    g.tasks.push_back(code);
    auto it = g.taskStatus.find(code);
    return it == g.taskStatus.end() ? 0 : it->second;
}

QVStatus receiver(QVADDInstance *, int32_t code, void *object, QVADDEngine *) {
    EXPECT_NE(object, nullptr);
    g.results.push_back(code);
    return 0;
}

// The result handle: requests 1 to 3 give objects.
QVResultObject g_objects[4];
const QVResultObject *resultObject(QVResultHandle *, int32_t request, int64_t zero) {
    EXPECT_EQ(zero, 0);
    return request >= 1 && request <= 3 ? &g_objects[request] : nullptr;
}
QVResultHandleTable g_handleTable{};
// Its operation pointer stays null: a handle that exists but cannot deliver objects.
QVResultHandleTable g_emptyTable{};
QVResultHandle g_handle{};

struct Run : SetupFixture {
    void SetUp() override {
        SetupFixture::SetUp();
        // The script and the handle are globals that outlive a test. Both are put back here, since
        // one test leaves the handle on the empty table.
        g = Script{};
        setuptest::basicModel(model);
        g_handleTable.qvResultObject = resultObject;
        g_handle.table = &g_handleTable;
    }
    // Model and options must be complete before this call, because open() creates the instance
    // from them and setup() lays out the model. The stubs go in between, since they need the
    // instance and its engine.
    void start() {
        open();
        inst->callbacks->qvTaskRunner = runner;
        inst->callbacks->qvResultReceive = receiver;
        e->frameTable = &kStubs;
        ASSERT_EQ(inst->table->qvaddInstanceSetAttr(inst, 13, &g_handle), 0u);
        ASSERT_EQ(setup(), 0u);
    }
    void withTerm() {
        Term t;
        // Variable 5 has the known row position 0, so set-up needs no lookup through the role
        // record.
        t.covariates = {{5, 0}};
        model.terms = {t};
    }
    QVStatus run() { return inst->table->qvaddInstanceRun(inst); }
};

using Codes = std::vector<int32_t>;
using Tasks = std::vector<uint32_t>;

TEST_F(Run, EverythingReachesTheReceiverInOrder) {
    withTerm();
    options.flags = QVADD_OPT_COVARIANCE;
    start();
    ASSERT_EQ(run(), 0u);
    // Codes 1, 9, 10 and 3 arrive before the bases are built, as the failing-bases test shows; 5
    // to 8 follow the fit, and 17 comes last.
    EXPECT_EQ(g.results, (Codes{1, 9, 10, 3, 5, 6, 7, 8, 17}));
    EXPECT_EQ(g.tasks, Tasks{10});
    EXPECT_EQ(g.calls, (std::vector<std::string>{"bases", "aliasing", "fit"}));
    // Without 0x2000 no "Covariance".
    g.results.clear();
    // Cleared in the engine, because the instance already exists and later changes to options
    // would not reach it.
    e->flags = 0;
    ASSERT_EQ(run(), 0u);
    EXPECT_EQ(g.results, (Codes{1, 9, 10, 3, 5, 6, 7, 8}));
}

TEST_F(Run, NoTablesStillBuildsPassesAndFits) {
    withTerm();
    options.noTables = 1;
    options.flags = QVADD_OPT_COVARIANCE;
    start();
    ASSERT_EQ(run(), 0u);
    EXPECT_TRUE(g.results.empty());
    EXPECT_EQ(g.tasks, Tasks{10});
    EXPECT_EQ(g.calls, (std::vector<std::string>{"bases", "aliasing", "fit"}));
}

// The first pass by the model's shape, and the column tasks by flag 0x800 and the aliasing.
TEST_F(Run, FirstPassAndColumnTasks) {
    struct Case {
        bool term;
        int32_t parmCols;
        int32_t parmActive, termsActive;
        Tasks want;
    };
    // With a spline term, 36 and 37 are expected once kept columns and kept terms add up to at
    // least 2: 1 + 0 gives the pass alone, while 1 + 1 and 2 + 0 give all three tasks.
    const Case cases[] = {
        {false, 4, 4, 0, {8}},        // no spline terms: task 8, never 36 and 37
        {true, 1, 1, 1, {9, 36, 37}}, // intercept only
        {true, 4, 4, 1, {10, 36, 37}}, {true, 4, 1, 0, {10}}, // one kept column and no kept term
        {true, 4, 1, 1, {10, 36, 37}}, {true, 4, 2, 0, {10, 36, 37}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "term " << c.term << " parm " << c.parmActive
                                        << " terms " << c.termsActive);
        model = setuptest::Model{};
        setuptest::basicModel(model);
        // The intercept takes one column, so 4 columns leave 3 for this effect. With 1 column
        // nothing is left, and the effect is removed.
        model.effects[1].paramCount = c.parmCols - 1;
        if (c.parmCols == 1) model.effects.pop_back();
        if (c.term) withTerm();
        options.flags = QVADD_OPT_COLUMN_TASKS;
        if (inst) destroy(inst);
        start();
        // Cleared after start(), so that tasks recorded for the previous case do not count in this
        // one.
        g = Script{};
        g.parmActive = c.parmActive;
        g.termsActive = c.termsActive;
        ASSERT_EQ(run(), 0u);
        EXPECT_EQ(g.tasks, c.want);
    }
}

TEST_F(Run, FailingColumnTaskOnlyWarns) {
    withTerm();
    options.flags = QVADD_OPT_COLUMN_TASKS;
    start();
    g.taskStatus[36] = 2;
    ASSERT_EQ(run(), 0u);
    // The failure of 36 skips 37, but the run still returns 0 and goes on to the fit.
    EXPECT_EQ(g.tasks, (Tasks{10, 36}));
    EXPECT_EQ(messages(QVADD_MSG_COLUMN_TASKS, QV_SEV_NOTE), 1);
    EXPECT_EQ(g.calls.back(), "fit");
    // Task 37 failing warns the same way.
    g = Script{};
    g.taskStatus[37] = 7;
    ASSERT_EQ(run(), 0u);
    EXPECT_EQ(g.tasks, (Tasks{10, 36, 37}));
    // The messages add up over both runs of the instance: one from task 36, one from task 37.
    EXPECT_EQ(messages(QVADD_MSG_COLUMN_TASKS, QV_SEV_NOTE), 2);
}

TEST_F(Run, FailedBasesEndTheRunAtOnce) {
    withTerm();
    start();
    g.bases = 0xFFFFFFFEu;
    EXPECT_EQ(run(), 0xFFFFFFFEu);
    // Unlike a failed first pass, failed bases deliver none of the codes 5 to 8, and no run time
    // is recorded.
    EXPECT_EQ(g.results, (Codes{1, 9, 10, 3}));
    EXPECT_TRUE(g.tasks.empty());
    EXPECT_EQ(g.calls, std::vector<std::string>{"bases"});
    EXPECT_EQ(e->timeRun, 0.0);
}

TEST_F(Run, StoredFitFailureDeliversNoFitTables) {
    withTerm();
    start();
    g.fit = 0x86FFC801u;
    g.fitStatus = 0x86FFC801u;
    EXPECT_EQ(run(), 0x86FFC801u);
    EXPECT_EQ(g.results, (Codes{1, 9, 10, 3}));
}

// A failed first pass still delivers the fit tables; they show missing values, not zeros.
TEST_F(Run, FailedFirstPassShowsMissingValues) {
    withTerm();
    start();
    g.taskStatus[10] = 7;
    // Starts as a plain zero, so the missing value found after the run must have been written by
    // the driver.
    g.bases_[0].edf = 0.0;
    EXPECT_EQ(run(), 7u);
    EXPECT_EQ(g.calls, std::vector<std::string>{"bases"});
    EXPECT_EQ(g.results, (Codes{1, 9, 10, 3, 5, 6, 7, 8}));
    const auto fit = qvReportFindTable(e->tableFactory, "FitStatistics");
    ASSERT_TRUE(fit.has_value());
    ASSERT_EQ(fit->rowCount(), 7u); // no kept terms known
    for (size_t r = 0; r < 7; ++r) EXPECT_EQ(bits(fit->number(r, "Value")), kMissing) << r;
    EXPECT_EQ(bits(g.bases_[0].edf), kMissing);
    EXPECT_EQ(bits(g.bases_[0].testPValue), kMissing);
    EXPECT_EQ(bits(e->scaleEstimate), kMissing);
    EXPECT_EQ(e->scaleDf, 0.0);
    // A failing aliasing step likewise, after the pass.
    g = Script{};
    g.aliasing = 2;
    EXPECT_EQ(run(), 2u);
    EXPECT_EQ(g.calls, (std::vector<std::string>{"bases", "aliasing"}));
    EXPECT_EQ(g.results, (Codes{1, 9, 10, 3, 5, 6, 7, 8}));
}

TEST_F(Run, HandleWithoutItsOperation) {
    start();
    g_handle.table = &g_emptyTable;
    ASSERT_EQ(run(), 0u);
    EXPECT_EQ(g.results, (Codes{1, 5, 6, 7, 8}));
    g.results.clear();
    // No handle at all gives the same deliveries as a handle without the operation.
    e->resultHandle = nullptr;
    ASSERT_EQ(run(), 0u);
    EXPECT_EQ(g.results, (Codes{1, 5, 6, 7, 8}));
}

TEST_F(Run, BuiltInFrameBuildsTheBasesFirst) {
    // The built-in frame builds the spline bases through the host's runner: this term takes
    // its knots from the data (task 1), whose points the stand-in runner never collects, so
    // the knots cannot be placed and the run ends there.
    withTerm();
    start();
    e->frameTable = nullptr;
    EXPECT_EQ(run(), 2u);
    EXPECT_EQ(g.results, (Codes{1, 9, 10, 3}));
    EXPECT_EQ(g.tasks, Tasks{1});
}

TEST_F(Run, NoEngine) {
    start();
    // Its engine pointer is null; the call must return the same status as for a null instance.
    QVADDInstance bare{};
    EXPECT_EQ(inst->table->qvaddInstanceRun(&bare), 0xFFFFFFFFu);
    EXPECT_EQ(inst->table->qvaddInstanceRun(nullptr), 0xFFFFFFFFu);
}

// Set-up, run, reset, set-up, run on one instance: nothing freed into a destroyed pool.
TEST_F(Run, TwoModelsOnOneInstance) {
    Term a, b;
    // Three covariate entries but two distinct variables, since both terms use 6 at position 1;
    // hence the count of 2 at the end.
    a.covariates = {{5, 0}, {6, 1}};
    b.covariates = {{6, 1}};
    model.terms = {a, b};
    options.flags = QVADD_OPT_COLUMN_TASKS;
    start();
    ASSERT_EQ(run(), 0u);
    double *pairs = nullptr;
    int64_t size = 8;
    // This call and the next allocate from the work pool that the reset destroys. A pointer left
    // over from the first model would show up as a bad free in the second round.
    ASSERT_EQ(inst->table->qvaddInstanceGetAttr(inst, 21, &pairs, &size), 0u);
    ASSERT_EQ(inst->table->qvaddPrepareResults(inst), 0u);
    ASSERT_EQ(inst->table->qvaddInstanceReset(inst), 0u);
    ASSERT_EQ(setup(), 0u);
    ASSERT_EQ(run(), 0u);
    ASSERT_EQ(inst->table->qvaddInstanceGetAttr(inst, 21, &pairs, &size), 0u);
    ASSERT_EQ(inst->table->qvaddPrepareResults(inst), 0u);
    EXPECT_EQ(qvHostBadFrees(host), 0);
    EXPECT_EQ(e->nCovariates, 2);
}

} // namespace

} // namespace test_run
