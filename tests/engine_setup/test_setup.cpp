// Model set-up: counts and sizes, the distinct covariates and their places in a row, the
// data-knot slots, the effect table, the refusals of descriptions that cannot be laid out,
// and the failure sweep.
#include <cstring>

#include "model_fixture.h"
#include "qvrefhost.h"
#include "qvrefkeyed.h"

namespace test_setup {

using setuptest::Covariate;
using setuptest::SetupFixture;
using setuptest::Term;

namespace {

struct Setup : SetupFixture {
    void SetUp() override {
        SetupFixture::SetUp();
        setuptest::basicModel(model);
    }
    const int32_t *indices(int32_t t) const { return *model.termRecords[t].covIndex; }
};

TEST_F(Setup, NoSplineTerms) {
    open();
    const int64_t collections = qvHostCalls(host, QVHostResource::Collection);
    ASSERT_EQ(setup(), 0u);
    EXPECT_EQ(qvHostCalls(host, QVHostResource::Collection), collections) << "no collection made";
    EXPECT_EQ(e->nCovariates, 0);
    EXPECT_EQ(e->termCount, 0);
    EXPECT_EQ(e->nParmCols, 4);
    EXPECT_EQ(e->nParmPlus1, 5);
    EXPECT_EQ(e->packedParm, 10);
    EXPECT_EQ(e->packedParmAug, 15);
    EXPECT_EQ(e->nCols, 4);
    EXPECT_EQ(e->packedColsAug, 15);
    EXPECT_EQ(e->maxKnotDim, 1);
    EXPECT_EQ(e->dataKnotPairs, nullptr);
    EXPECT_EQ(e->infoVariant, 1); // 0 in the options
    EXPECT_EQ(e->startAdjust, 0.25);
    EXPECT_EQ(e->designRef, &model.design);
    EXPECT_EQ(e->responseVar, &model.variables[0]);
    EXPECT_EQ(e->buildDesign, 1);
    // The effect table in list order, with the running first column.
    ASSERT_EQ(e->effectCount, 2);
    EXPECT_EQ(e->effectCount2, 2);
    EXPECT_EQ(e->nEffects, 2);
    EXPECT_EQ(e->effects[1].effect, &model.effects[1]);
    EXPECT_EQ(e->effects[1].nameLen, 1);
    EXPECT_EQ(e->effects[1].levelIndex, 1);
    EXPECT_EQ(e->effects[1].paramCount, 3);
    EXPECT_EQ(e->effects[1].firstCol, 1);
    EXPECT_EQ(e->effects[1].typeCode, static_cast<int32_t>(QVEFFECT_CLASS));
    EXPECT_EQ(e->effects[1].levelRowMap, nullptr);
    // One small effect (the intercept) against three parameters of the other: sparse.
    EXPECT_EQ(e->sparseCross, 1);
}

TEST_F(Setup, InfoVariantAndCopiedFields) {
    options.infoVariant = 2;
    options.fitFlag = 5;
    options.alpha = 0.1;
    model.desc.summary.respEvents = 3;
    model.desc.summary.respTrials = 9;
    model.desc.summary.respWeight = 12;
    model.setRole(QVROLE_FREQ, u"f", 2);
    model.setRole(QVROLE_OFFSET, u"o", 3);
    open();
    ASSERT_EQ(setup(), 0u);
    EXPECT_EQ(e->infoVariant, 2);
    EXPECT_EQ(e->fitFlag, 1);
    EXPECT_EQ(e->plotAlpha, 0.1);
    EXPECT_EQ(e->respEvents, 3);
    EXPECT_EQ(e->respTrials, 9);
    EXPECT_EQ(e->respWeight, 12);
    EXPECT_EQ(e->roleVarA, model.role.record.roleVars[QVROLE_FREQ]);
    EXPECT_EQ(e->roleVarB, nullptr);
    EXPECT_EQ(e->trialsVar, nullptr);
    EXPECT_EQ(e->offsetVar, model.role.record.roleVars[QVROLE_OFFSET]);
    EXPECT_EQ(e->roleCounts[3], 2);
}

// Known positions 0 to 2 keep their index; the covariates found through the role record
// follow in variable-number order, their values after the response and the two present role
// variables: base 8 + 2 * 8 = 24, then 8 per place in the role list.
TEST_F(Setup, DistinctCovariatesAndTheirPlaces) {
    model.setRole(QVROLE_FREQ, u"f", 2);
    model.setRole(QVROLE_WEIGHT, u"w", 3);
    model.addAnalysis(40); // list place 0
    model.addAnalysis(30); // place 1
    model.addAnalysis(50); // place 2
    Term a, b, c, none;
    a.covariates = {{12, 2}, {50, -1}};
    b.covariates = {{50, -1}, {11, 0}, {30, -1}}; // 50 shared with a
    c.covariates = {{13, 1}};
    none.covariates = {{99, 7}}; // no basis: not looked at
    none.basisDim = 0;
    model.terms = {a, none, b, c};
    open();
    ASSERT_EQ(setup(), 0u);
    EXPECT_EQ(e->nCovariates, 5);
    EXPECT_EQ(e->nTermCovariates, 6);
    // 11, 12, 13 at 0, 1, 2 (their positions); then 30 (index 3), 50 (index 4).
    EXPECT_EQ(indices(0)[0], 2);
    EXPECT_EQ(indices(0)[1], 4);
    EXPECT_EQ(indices(2)[0], 4);
    EXPECT_EQ(indices(2)[1], 0);
    EXPECT_EQ(indices(2)[2], 3);
    EXPECT_EQ(indices(3)[0], 1);
    EXPECT_EQ(model.termRecords[1].covIndex[0], nullptr) << "no block without a basis";
    const int32_t offsets[5] = {-1, -1, -1, 24 + 8 * 1, 24 + 8 * 2};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(e->rowOffsets[i], offsets[i]) << i;
    ASSERT_NE(e->covMeans, nullptr);
    // The engine's copy carries the completed records.
    EXPECT_EQ(e->termCopy[2].covIndex, model.termRecords[2].covIndex);
    EXPECT_EQ(e->sparseCross, 0); // spline terms
}

// A covariate outside the role list reads the value after the list: base + 8 * length.
TEST_F(Setup, OneCovariateOutsideTheRoleList) {
    model.addAnalysis(40);
    model.addVariable(u"z", 60); // known to the lookup, not in the list
    Term a;
    a.covariates = {{60, -1}, {40, -1}};
    model.terms = {a};
    open();
    ASSERT_EQ(setup(), 0u);
    EXPECT_EQ(e->rowOffsets[indices(0)[0]], 8 + 8 * 1);
    EXPECT_EQ(e->rowOffsets[indices(0)[1]], 8);
}

TEST_F(Setup, DataKnotTermsAreGroupedByCovariateCount) {
    Term d2a, d1, grid, d2b, fixed;
    d2a.covariates = {{1, 0}, {2, 1}};
    d1.covariates = {{3, 2}};
    grid.covariates = {{1, 0}, {2, 1}, {3, 2}};
    grid.knotCount = 5; // knots on a grid: not a data-knot term
    d2b.covariates = {{2, 1}, {3, 2}};
    fixed.covariates = {{1, 0}};
    fixed.fixedLambda = 2.0; // a given smoothing parameter
    model.terms = {d2a, d1, grid, d2b, fixed};
    open();
    ASSERT_EQ(setup(), 0u);
    ASSERT_EQ(e->dataKnotTermCount, 4);
    EXPECT_EQ(e->maxKnotDim, 2);
    EXPECT_EQ(e->dimCounts[0], 2);
    EXPECT_EQ(e->dimCounts[1], 2);
    EXPECT_EQ(e->nDataKnotTerms, 4);
    EXPECT_EQ(e->pointBudget, 400);
    EXPECT_EQ(e->nSmoothEst, 4);
    // d = 2, 1, 2, 1: the d = 1 terms take slots 1, 0 (backwards), the d = 2 terms 3, 2.
    const int32_t slots[4] = {3, 1, 2, 0};
    const int32_t termIndex[4] = {0, 1, 3, 4};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(e->dataKnotPairs[i].term, &e->termCopy[termIndex[i]]) << i;
        EXPECT_EQ(e->dataKnotPairs[i].slot, slots[i]) << i;
    }
}

TEST_F(Setup, SlotsOfTheTermsTwoOneTwo) {
    Term a, b, c;
    a.covariates = {{1, 0}, {2, 1}};
    b.covariates = {{3, 2}};
    c.covariates = {{1, 0}, {3, 2}};
    model.terms = {a, b, c};
    open();
    ASSERT_EQ(setup(), 0u);
    EXPECT_EQ(e->dataKnotPairs[0].slot, 2);
    EXPECT_EQ(e->dataKnotPairs[1].slot, 0);
    EXPECT_EQ(e->dataKnotPairs[2].slot, 1);
}

struct SparseCase {
    const char *what;
    uint32_t flags;
    bool splineTerm;
    std::vector<std::pair<uint32_t, int32_t>> effects; // per-row field, parameters
    uint8_t want;
};

struct Sparse : Setup, testing::WithParamInterface<SparseCase> {};

// Set when the effects with no per-row columns or fewer than 3 parameters are fewer than
// the parameters of the others, else left as it was; 0x400 sets it, 0x200 or a spline term
// clears it.
TEST_P(Sparse, Cases) {
    const SparseCase &c = GetParam();
    options.flags = c.flags;
    model.effects.clear();
    for (const auto &[perRow, params] : c.effects) {
        QVEffect f{};
        f.perRow = perRow;
        f.paramCount = params;
        f.type = QVEFFECT_CLASS;
        model.effects.push_back(f);
    }
    if (c.splineTerm) {
        Term t;
        t.covariates = {{5, 0}};
        model.terms = {t};
    }
    open();
    e->sparseCross = 7; // what the rule leaves alone shows
    ASSERT_EQ(setup(), 0u);
    EXPECT_EQ(e->sparseCross, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Rule, Sparse,
    testing::Values(SparseCase{"one small, three others", 0, false, {{0, 1}, {1, 3}}, 1},
                    SparseCase{"three small, three others keeps the value",
                               0,
                               false,
                               {{0, 1}, {1, 2}, {0, 5}, {1, 3}},
                               7},
                    SparseCase{
                        "flag 0x400", QVADD_OPT_SPARSE_B | QVADD_OPT_SPARSE_A, true, {{0, 1}}, 1},
                    SparseCase{"flag 0x200", QVADD_OPT_SPARSE_A, false, {{0, 1}, {1, 3}}, 0},
                    SparseCase{"spline term", 0, true, {{0, 1}, {1, 3}}, 0},
                    SparseCase{"no effects keeps the value", 0, false, {}, 7}));

// Descriptions set-up cannot lay out: refused with the error message, nothing written.
struct RefusalCase {
    const char *what;
    void (*shape)(setuptest::Model &);
};

struct Refusals : Setup, testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, NothingWritten) {
    GetParam().shape(model);
    open();
    int32_t *sentinel = reinterpret_cast<int32_t *>(0x10);
    int32_t *entry = sentinel;
    for (QVADDTerm &t : model.termRecords) t.covIndex = &entry;
    e->nCovariates = 77;
    EXPECT_EQ(setup(), QV_ERR_BAD_ATTRIBUTE) << GetParam().what;
    EXPECT_EQ(messages(QVADD_MSG_BAD_MODEL, QV_SEV_ERROR), 1);
    EXPECT_EQ(e->status, QV_SEV_ERROR);
    EXPECT_EQ(e->workPool, nullptr);
    EXPECT_EQ(e->nCovariates, 77);
    EXPECT_EQ(e->nParmCols, 0);
    EXPECT_EQ(e->effects, nullptr);
    for (QVADDTerm &t : model.termRecords) EXPECT_EQ(t.covIndex, &entry);
    EXPECT_EQ(entry, sentinel);
}

void twoKnown(setuptest::Model &m, int32_t p0, int32_t p1) {
    Term t;
    t.covariates = {{1, p0}, {2, p1}};
    m.terms = {t};
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, Refusals,
    testing::Values(
        RefusalCase{"positions 1 and 3 of two", [](setuptest::Model &m) { twoKnown(m, 1, 3); }},
        RefusalCase{"one position twice", [](setuptest::Model &m) { twoKnown(m, 0, 0); }},
        RefusalCase{"second covariate outside the list",
                    [](setuptest::Model &m) {
                        m.addVariable(u"u", 7);
                        m.addVariable(u"v", 8);
                        Term t;
                        t.covariates = {{7, -1}, {8, -1}};
                        m.terms = {t};
                    }},
        RefusalCase{"a variable the lookup does not know",
                    [](setuptest::Model &m) {
                        m.nullHandleFor = {7};
                        Term t;
                        t.covariates = {{7, -1}};
                        m.terms = {t};
                    }},
        RefusalCase{"no lookup",
                    [](setuptest::Model &m) {
                        m.addAnalysis(7);
                        m.lookupMissing = true;
                        Term t;
                        t.covariates = {{7, -1}};
                        m.terms = {t};
                    }},
        RefusalCase{"no role record",
                    [](setuptest::Model &m) {
                        m.hasRole = false;
                        Term t;
                        t.covariates = {{7, -1}};
                        m.terms = {t};
                    }},
        RefusalCase{"parameters short of the columns",
                    [](setuptest::Model &m) { m.counts.nParmCols = 5; }},
        RefusalCase{"effect list shorter than its count",
                    [](setuptest::Model &m) { m.effectCountOverride = 3; }},
        RefusalCase{"a spline term without covariates",
                    [](setuptest::Model &m) { m.terms = {Term{}}; }}));

// The coordinator reads no rows of its own: a description that gives it some is refused
// rather than leaving them out of every pass; data nodes and a coordinator without rows set up.
TEST_F(Setup, RowsOnTheCoordinatorAreRefused) {
    int channel = 0;
    struct Case {
        uint32_t mode;
        uint64_t rows;
        QVStatus want;
    } cases[] = {{QVADD_MODE_COORDINATOR, 5, QV_ERR_BAD_ATTRIBUTE},
                 {QVADD_MODE_COORDINATOR, 0, QV_OK},
                 {QVADD_MODE_DATA_NODE, 5, QV_OK},
                 {QVADD_MODE_LOCAL, 5, QV_OK}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", " << c.rows << " rows");
        options.mode = c.mode;
        options.channel = c.mode ? &channel : nullptr;
        open(); // the model's own records: 10 rows
        model.counts.inputRows = c.rows;
        EXPECT_EQ(setup(), c.want);
        EXPECT_EQ(messages(QVADD_MSG_BAD_MODEL, QV_SEV_ERROR), c.want == QV_OK ? 0 : 1);
        if (c.want != QV_OK) {
            EXPECT_EQ(e->workPool, nullptr);
        }
        inst->table->qvaddInstanceReset(inst);
        destroy(inst);
    }
}

TEST_F(Setup, UnknownFamilyIsRefused) {
    options.distCode = 8;
    open();
    EXPECT_EQ(setup(), QV_ERR_BAD_ATTRIBUTE);
    EXPECT_EQ(messages(QVADD_MSG_UNKNOWN_FAMILY, QV_SEV_ERROR), 1);
    EXPECT_EQ(e->workPool, nullptr);
}

TEST_F(Setup, NoEngine) {
    open();
    QVADDInstance bare{};
    EXPECT_EQ(inst->table->qvaddModelSetup(&bare), 0xFFFFFFFFu);
}

// Every allocation and the collection failing in turn: 2 with 0x86FFC802; after reset
// nothing of the set-up is left.
TEST_F(Setup, FailureSweep) {
    qvRefKeyedSetLocking(host, true);
    model.addAnalysis(30);
    Term a, b;
    a.covariates = {{1, 0}, {30, -1}};
    b.covariates = {{2, 1}};
    model.terms = {a, b};
    open();
    // Reset also releases the workers' pools: count from a reset instance.
    ASSERT_EQ(inst->table->qvaddInstanceReset(inst), 0u);
    const int64_t live = qvHostLiveTotal(host);
    int failures = 0;
    for (int64_t n = 1;; ++n) {
        qvhost::qvJournalClear(inst->journal);
        qvHostFailAtAny(host, n);
        const int64_t fired = qvHostFailures(host);
        const QVStatus s = setup();
        const bool failed = qvHostFailures(host) > fired;
        qvHostFailAtAny(host, 0);
        if (!failed) {
            EXPECT_EQ(s, 0u);
            break;
        }
        ++failures;
        EXPECT_EQ(s, 2u) << "call " << n;
        EXPECT_EQ(messages(QVADD_MSG_OUT_OF_MEMORY, QV_SEV_ERROR), 1) << "call " << n;
        ASSERT_EQ(inst->table->qvaddInstanceReset(inst), 0u);
        EXPECT_EQ(qvHostLiveTotal(host), live) << "call " << n;
        EXPECT_EQ(qvRefLockTakes(host), qvRefLockReleases(host));
    }
    EXPECT_GE(failures, 10);
    EXPECT_EQ(qvHostBadFrees(host), 0);
}

// A second set-up without a reset releases the first model's work pool first.
TEST_F(Setup, RepeatedSetupReleasesTheEarlierPool) {
    Term a;
    a.covariates = {{1, 0}};
    model.terms = {a};
    open();
    ASSERT_EQ(setup(), 0u);
    const int64_t pools = qvHostLive(host, QVHostResource::Pool);
    ASSERT_EQ(setup(), 0u);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Pool), pools);
    EXPECT_EQ(qvHostBadFrees(host), 0);
    EXPECT_EQ(e->nCovariates, 1);
}

} // namespace

} // namespace test_setup
