// Start values of the outer search: starts and bounds from the term records, the replacement
// of a start outside its bounds, and the closed-form rule on the diagonals of the cross
// products and penalties (with aliased columns and with the kept-column layout).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "../engine_instance/test_support.h"
#include "qvadd_fit.h"
#include "qvadd_outer.h"
#include "qvmissing.h"

namespace test_outer_start {

namespace {

const double kMiss = qvMissing();

// Terms with bases of q columns, nNull = 2 (one unpenalized column after the constraint),
// diagonal penalties, on an engine whose worker 0 holds packed cross products.
struct StartFixture : enginetest::HostFixture {
    QVADDEngine *e = nullptr;
    std::vector<QVADDTerm> terms;
    std::vector<QVADDSplineBasis> bases;
    std::vector<std::vector<double>> pens;
    QVADDWorker worker{};
    QVADDWorkerResult result{};
    std::vector<double> packed;
    std::vector<char> mask;
    QVPool *pool = nullptr;

    void SetUp() override {
        enginetest::HostFixture::SetUp();
        e = static_cast<QVADDEngine *>(std::calloc(1, sizeof(QVADDEngine)));
        QVPoolDesc desc{};
        pool = host->qvPoolCreate(host, &desc, nullptr, "WORKPOOL");
        ASSERT_NE(pool, nullptr);
        e->workPool = pool;
    }
    void TearDown() override {
        if (pool) pool->qvPoolDestroy(pool);
        std::free(e);
        enginetest::HostFixture::TearDown();
    }

    // One term per entry of q (its column count); the parametric part has one column.
    void build(const std::vector<int32_t> &q) {
        const int32_t T = static_cast<int32_t>(q.size());
        terms.assign(T, QVADDTerm{});
        bases.assign(T, QVADDSplineBasis{});
        pens.assign(T, {});
        int32_t p = 1;
        for (int32_t t = 0; t < T; ++t) {
            QVADDTerm &term = terms[t];
            term.fixedLambda = term.startLambda = term.lowerLambda = term.upperLambda = kMiss;
            term.basisDim = -1;
            term.basis = &bases[t];
            bases[t].nCols = q[t];
            bases[t].nNull = 2;
            bases[t].nKept = q[t];
            bases[t].nUnpenKept = 1;
            bases[t].nPenKept = q[t] - 1;
            const int32_t np = q[t] - 1;
            pens[t].assign(static_cast<size_t>(np) * (np + 1) / 2, 0.0);
            for (int32_t i = 0; i < np; ++i) pens[t][i * (i + 3) / 2] = 1.0;
            bases[t].usedPenalty = pens[t].data();
            p += q[t];
        }
        e->terms = terms.data();
        e->termCount = T;
        e->nTermsActive = T;
        e->nParmCols = 1;
        e->nParmActive = 1;
        e->nCols = p;
        packed.assign(static_cast<size_t>(p + 1) * (p + 2) / 2, 0.0);
        mask.assign(p, '1');
        e->colMask = mask.data();
        result.packed = packed.data();
        result.packedCap = packed.size();
        worker.result = &result;
        e->workers = &worker;
    }
    void setDiag(int32_t col, double v) { packed[static_cast<size_t>(col) * (col + 3) / 2] = v; }
};

// The rule's lambda for diagonals d and unit penalties, straight from its definition: the
// first lambda of the downward sequence of powers of ten with sum d/(d + lambda) >= n/2.
double ruleOracle(const std::vector<double> &d) {
    const double n = static_cast<double>(d.size());
    double sd = 0.0;
    for (double v : d) sd += v;
    double lambda = sd / n;
    auto e = [&](double l) {
        double s = 0.0;
        for (double v : d) s += v / (v + l);
        return s;
    };
    while (e(lambda) > n / 2) lambda *= 10.0;
    while (e(lambda) < n / 2) lambda *= 0.1;
    return lambda;
}

} // namespace

TEST(OuterStart, BoundedStartReplacement) {
    // (lower + upper)/2 with both bounds, upper/2 without a lower bound.
    EXPECT_EQ(qvaddOuterBoundedStart(2.0, 6.0, true), 4.0);
    EXPECT_EQ(qvaddOuterBoundedStart(0.0, 6.0, true), 3.0);
    // No upper bound: 10 lower, never the midpoint towards DBL_MAX, whose log lies beyond
    // the derivatives' limit.
    EXPECT_EQ(qvaddOuterBoundedStart(100.0, DBL_MAX, false), 1000.0);
    EXPECT_LT(std::log(qvaddOuterBoundedStart(100.0, DBL_MAX, false)), 709.0);
    // A huge upper bound: (lower + c)/2, c the cube root of DBL_MAX.
    EXPECT_EQ(qvaddOuterBoundedStart(4.0, 1e200, true), 0.5 * (4.0 + 5.643803094122288e+102));
}

// Starts and bounds from the records when every estimated term has a usable start.
TEST_F(StartFixture, UsableStartsTable) {
    struct Row {
        double start, lower, upper;
        bool usable;
    } rows[] = {
        {2.0, kMiss, kMiss, true},    {2.0, 2.0, kMiss, true},  {2.0, kMiss, 2.0, true},
        {2.0, 1.0, 3.0, true},        {0.5, 1.0, 3.0, false},   {4.0, 1.0, 3.0, false},
        {kMiss, kMiss, kMiss, false}, {2.0, 3.0, kMiss, false},
    };
    build({4});
    for (const Row &r : rows) {
        terms[0].startLambda = r.start;
        terms[0].lowerLambda = r.lower;
        terms[0].upperLambda = r.upper;
        EXPECT_EQ(qvaddOuterStartUsable(terms[0]), r.usable)
            << r.start << " " << r.lower << " " << r.upper;
    }
    // Two estimated terms with usable starts, a fixed one between them: no search, the
    // optimizer and the coefficients untouched.
    build({4, 3, 5});
    terms[0].startLambda = 2.0;
    terms[1].fixedLambda = 7.0;
    terms[2].startLambda = 0.25;
    terms[2].lowerLambda = 0.25;
    terms[2].upperLambda = 8.0;
    double rho[2], lo[2], up[2];
    int32_t layout = -5;
    ASSERT_EQ(qvaddOuterStart(e, rho, lo, up, &layout), 0);
    EXPECT_EQ(layout, QVADD_LAYOUT_FULL);
    EXPECT_EQ(rho[0], qvaddSafeLog(2.0));
    EXPECT_EQ(lo[0], qvaddSafeLog(0.0));
    EXPECT_EQ(up[0], qvaddSafeLog(DBL_MAX));
    EXPECT_EQ(rho[1], qvaddSafeLog(0.25));
    EXPECT_EQ(lo[1], qvaddSafeLog(0.25));
    EXPECT_EQ(up[1], qvaddSafeLog(8.0));
    EXPECT_EQ(e->optimizers[QVADD_OPT_SMOOTH], nullptr);
    EXPECT_EQ(e->coefficients, nullptr);
    EXPECT_TRUE(qvIsMissing(terms[0].fixedLambda));
}

// The rule on a fixture: e >= n/2 at the chosen lambda and e < n/2 at ten times it; starts
// given in the record (inside or outside the bounds) and the replacement with a lower bound
// only.
TEST_F(StartFixture, FallbackRule) {
    build({5, 4});
    // Term 0: columns 1..5, penalized 2..5; term 1: columns 6..9, penalized 7..9.
    const std::vector<double> d0 = {30.0, 2.0, 0.5, 0.01};
    const std::vector<double> d1 = {4.0, 4.0, 4.0};
    for (int i = 0; i < 4; ++i) setDiag(2 + i, d0[i]);
    for (int i = 0; i < 3; ++i) setDiag(7 + i, d1[i]);
    double rho[2], lo[2], up[2];
    ASSERT_EQ(qvaddOuterFallbackStart(e, rho, lo, up, QVADD_LAYOUT_FULL), 0);
    for (int t = 0; t < 2; ++t) {
        const std::vector<double> &d = t == 0 ? d0 : d1;
        const double lambda = std::exp(rho[t]);
        EXPECT_NEAR(lambda, ruleOracle(d), 1e-12 * ruleOracle(d)) << t;
        double at = 0.0, above = 0.0;
        for (double v : d) {
            at += v / (v + lambda);
            above += v / (v + 10.0 * lambda);
        }
        EXPECT_GE(at, d.size() / 2.0 - 1e-12) << t;
        EXPECT_LT(above, d.size() / 2.0) << t;
        EXPECT_EQ(lo[t], qvaddSafeLog(0.0));
        EXPECT_EQ(up[t], qvaddSafeLog(DBL_MAX));
    }
    // A start in the record wins over the rule; outside its bounds it is replaced; a lower
    // bound alone gives 10 lower.
    terms[0].startLambda = 3.0;
    terms[1].startLambda = 1.0;
    terms[1].lowerLambda = 100.0;
    ASSERT_EQ(qvaddOuterFallbackStart(e, rho, lo, up, QVADD_LAYOUT_FULL), 0);
    EXPECT_EQ(rho[0], qvaddSafeLog(3.0));
    EXPECT_EQ(rho[1], qvaddSafeLog(1000.0));
    EXPECT_EQ(lo[1], qvaddSafeLog(100.0));
    terms[0].startLambda = 9.0;
    terms[0].upperLambda = 4.0;
    ASSERT_EQ(qvaddOuterFallbackStart(e, rho, lo, up, QVADD_LAYOUT_FULL), 0);
    EXPECT_EQ(rho[0], qvaddSafeLog(2.0)) << "upper/2 without a lower bound";
}

// An aliased penalized column leaves n, d and s; after the working pass the matrix holds only
// the kept columns and the rule reads it through that layout.
TEST_F(StartFixture, FallbackRuleAliasedColumn) {
    build({5, 4});
    const std::vector<double> d0 = {30.0, 2.0, 0.5, 0.01};
    const std::vector<double> d1 = {4.0, 9.0, 1.0};
    // Column 3 (term 0's second penalized column) aliased.
    mask[3] = '0';
    const std::vector<double> kept0 = {30.0, 0.5, 0.01};
    std::vector<double> full(packed.size(), 0.0), keptPacked(packed.size(), 0.0);
    auto diag = [](std::vector<double> &m, int c, double v) {
        m[static_cast<size_t>(c) * (c + 3) / 2] = v;
    };
    for (int i = 0; i < 4; ++i) diag(full, 2 + i, d0[i]);
    diag(full, 3, 1e6); // what the aliased column holds must not matter
    for (int i = 0; i < 3; ++i) diag(full, 7 + i, d1[i]);
    // Kept layout: columns 0, 1, 2, 4, 5 | 6, 7, 8, 9 become 0..8.
    diag(keptPacked, 2, d0[0]);
    diag(keptPacked, 3, d0[2]);
    diag(keptPacked, 4, d0[3]);
    for (int i = 0; i < 3; ++i) diag(keptPacked, 6 + i, d1[i]);
    for (int layout : {QVADD_LAYOUT_FULL, QVADD_LAYOUT_KEPT}) {
        SCOPED_TRACE(layout);
        packed = layout == QVADD_LAYOUT_FULL ? full : keptPacked;
        result.packed = packed.data();
        double rho[2], lo[2], up[2];
        ASSERT_EQ(qvaddOuterFallbackStart(e, rho, lo, up, layout), 0);
        EXPECT_NEAR(std::exp(rho[0]), ruleOracle(kept0), 1e-12 * ruleOracle(kept0));
        EXPECT_NEAR(std::exp(rho[1]), ruleOracle(d1), 1e-12 * ruleOracle(d1));
    }
}

// A term whose diagonal sums are not positive and finite starts at lambda 1 within its
// bounds; the other terms keep the rule.
TEST_F(StartFixture, FallbackRuleUnusableSums) {
    build({4, 4});
    for (int i = 0; i < 3; ++i) setDiag(6 + i, 2.0);
    std::memset(pens[0].data(), 0, sizeof(double) * pens[0].size()); // sum s = 0
    double rho[2], lo[2], up[2];
    ASSERT_EQ(qvaddOuterFallbackStart(e, rho, lo, up, QVADD_LAYOUT_FULL), 0);
    EXPECT_EQ(rho[0], 0.0);
    EXPECT_NEAR(std::exp(rho[1]), ruleOracle({2.0, 2.0, 2.0}), 1e-12);
    terms[0].lowerLambda = 5.0;
    ASSERT_EQ(qvaddOuterFallbackStart(e, rho, lo, up, QVADD_LAYOUT_FULL), 0);
    EXPECT_EQ(rho[0], qvaddSafeLog(5.0));
    // Zero cross products (sum d = 0), and a NaN among them.
    for (int i = 0; i < 3; ++i) setDiag(6 + i, 0.0);
    terms[0].lowerLambda = kMiss;
    ASSERT_EQ(qvaddOuterFallbackStart(e, rho, lo, up, QVADD_LAYOUT_FULL), 0);
    EXPECT_EQ(rho[1], 0.0);
    setDiag(7, NAN);
    setDiag(6, 1.0);
    ASSERT_EQ(qvaddOuterFallbackStart(e, rho, lo, up, QVADD_LAYOUT_FULL), 0);
    EXPECT_EQ(rho[1], 0.0);
    // Most penalized columns without variance: the downward sequence never reaches n/2.
    setDiag(7, 0.0);
    ASSERT_EQ(qvaddOuterFallbackStart(e, rho, lo, up, QVADD_LAYOUT_FULL), 0);
    EXPECT_EQ(rho[1], 0.0);
}

// The rule's scratch comes from the work pool: without it the status is 2.
TEST_F(StartFixture, FallbackRuleWithoutScratch) {
    build({4});
    e->workPool = nullptr;
    double rho[1], lo[1], up[1];
    EXPECT_EQ(qvaddOuterFallbackStart(e, rho, lo, up, QVADD_LAYOUT_FULL), 2);
    e->workPool = pool;
}

} // namespace test_outer_start
