// The Wald tests of the smooth components: closed forms on a rotated diagonal fixture, the
// statistic against mgcv's testStat given mgcv's Vp/scale, the term's columns and edf1
// (tools/oracles/summary_mgcv_r.R), failures, and the size of the test under a null term.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "qvadd_summary.h"
#include "qvmissing.h"
#include "qvrefhost.h"
#include "qvrefjournal.h"
#include "qvsf.h"
#include "summary_fixture.h"

namespace test_smooth_tests {

namespace {

using summarytest::CaseTable;
using summarytest::missing;
using summarytest::oracle;
using summarytest::rel;
using summarytest::SummaryFixture;
using summarytest::TermSpec;

// Packed lower triangle of a dense n x n matrix (row-major).
std::vector<double> packed(const std::vector<double> &A, int n) {
    std::vector<double> p;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) p.push_back(A[static_cast<size_t>(i) * n + j]);
    return p;
}

TermSpec penalizedTerm(int q, double lambda) {
    TermSpec s;
    s.nPen = q;
    s.penalty.assign(static_cast<size_t>(q) * (q + 1) / 2, 0.0);
    s.fixedLambda = lambda;
    return s;
}

// ---- closed forms ------------------------------------------------------------------------

// One parametric column and one term of four columns, W = I and V's term block H D H with H
// the 4 x 4 Hadamard matrix / 2 (symmetric, orthogonal, first row positive, so the sign
// convention keeps its columns as they are) and D = diag(d): the eigenvectors of R V R' are
// H's columns with eigenvalues d, and b = H a gives u'q_c = a_c. Cases with zero eigenvalues
// take H = I, so that they are exactly zero (no rounding of H D H); no mixing happens there,
// and the eigenvectors' signs do not matter. Then the statistic is a sum
// of a_c^2 / d_c over the directions, mixed or weighted as the method says.
struct Rotated : SummaryFixture {
    void build(const double d[4], const double a[4], double testDf, uint32_t method, bool rotate) {
        model(1, {penalizedTerm(4, 1.0)}, 1);
        static const double Hadamard[4][4] = {{0.5, 0.5, 0.5, 0.5},
                                              {0.5, -0.5, 0.5, -0.5},
                                              {0.5, 0.5, -0.5, -0.5},
                                              {0.5, -0.5, -0.5, 0.5}};
        static const double Id[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
        const double(*H)[4] = rotate ? Hadamard : Id;
        std::vector<double> V(25, 0.0), W(25, 0.0);
        V[0] = 1.0;
        for (int i = 0; i < 5; ++i) W[i * 5 + i] = 1.0;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                double s = 0.0;
                for (int c = 0; c < 4; ++c) s += H[i][c] * d[c] * H[j][c];
                V[(i + 1) * 5 + j + 1] = s;
            }
        for (int i = 0; i < 4; ++i) {
            double s = 0.0;
            for (int c = 0; c < 4; ++c) s += H[i][c] * a[c];
            coef[i + 1] = s;
        }
        setW(packed(W, 5));
        setV(packed(V, 5));
        testCross = packed(W, 5);
        bases[0].testDf = testDf;
        e->testMethod = method;
        e->nObs = 50;
        e->residualDf = 40;
    }
};

// Chi-square upper tails at whole df (closed forms).
double chiTail(double x, double df) {
    const double pi = 3.141592653589793;
    if (df == 1) return std::erfc(std::sqrt(x / 2));
    if (df == 2) return std::exp(-x / 2);
    if (df == 3) return std::erfc(std::sqrt(x / 2)) + std::sqrt(2 * x / pi) * std::exp(-x / 2);
    if (df == 4) return std::exp(-x / 2) * (1 + x / 2);
    return -1;
}

TEST_F(Rotated, ClosedForms) {
    const double full[4] = {4, 2, 1, 0.5}, rank2[4] = {4, 2, 0, 0}, zero[4] = {0, 0, 0, 0};
    const double ones[4] = {1, 1, 1, 1}, flipped[4] = {1, 1, -1, 1};
    const double rho = std::sqrt(0.5 * 0.5 / 2); // mixing weight at nu = 0.5
    struct Case {
        const char *what;
        const double *d, *a;
        double testDf;
        uint32_t method;
        double T;  // missing: statistic and p-value missing
        double df; // testDf after the call
        bool rotate = true;
    };
    const double m = qvMissing();
    const Case cases[] = {
        {"3.0 full rank, rounded", full, ones, 3.0, 0, 1.75, 3},
        {"3.0 full rank, Wood", full, ones, 3.0, 1, 1.75, 3},
        {"3.0 full rank, Wood rho 0", full, ones, 3.0, 2, 1.75, 3},
        {"3.03 rounded down", full, ones, 3.03, 0, 1.75, 3},
        {"3.06 rounded up", full, ones, 3.06, 0, 3.75, 4},
        {"2.5 at rank 2, Wood", rank2, ones, 2.5, 1, 0.75, 2, false},
        {"2.5 at rank 2, rounded", rank2, ones, 2.5, 0, 0.75, 2, false},
        {"0.4 rounded", full, ones, 0.4, 0, 0.25, 1},
        {"2.5 Wood mixing", full, ones, 2.5, 1, 0.25 + 0.5 + 0.5 + 2 * rho / std::sqrt(2.0), 2.5},
        {"2.5 Wood mixing, a_3 negative", full, flipped, 2.5, 1,
         0.25 + 0.5 + 0.5 - 2 * rho / std::sqrt(2.0), 2.5},
        {"2.5 Wood rho 0", full, ones, 2.5, 2, 0.25 + 0.5 + 0.5, 2.5},
        {"0.4 Wood", full, ones, 0.4, 1, 0.25, 0.4},
        {"0.4 Wood rho 0", full, ones, 0.4, 2, 0.4 / 4, 0.4},
        {"testDf 0", full, ones, 0.0, 1, m, 0},
        {"largest eigenvalue 0, Wood, k = 0", zero, ones, 0.4, 1, m, 0},
        {"largest eigenvalue 0, rounded", zero, ones, 0.4, 0, m, 0},
        {"method 3", full, ones, 2.0, 3, m, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        build(c.d, c.a, c.testDf, c.method, c.rotate);
        ASSERT_EQ(qvaddTestSmooths(e), 0);
        const QVADDSplineBasis &b = bases[0];
        EXPECT_NEAR(b.testDf, c.df, 1e-15);
        if (missing(c.T)) {
            EXPECT_TRUE(missing(b.testStat));
            EXPECT_TRUE(missing(b.testPValue));
            continue;
        }
        EXPECT_LT(rel(b.testStat, c.T), 1e-13);
        const double p = chiTail(b.testStat, b.testDf);
        if (p >= 0) {
            EXPECT_LT(rel(b.testPValue, p), 1e-13);
        }
    }
}

// ---- against mgcv --------------------------------------------------------------------------

struct MgcvTests : SummaryFixture {
    std::vector<double> edf1;
    void loadCase(const std::string &c, int32_t route) {
        const CaseTable &o = oracle();
        const std::vector<double> &q = o.get(c, "q");
        std::vector<TermSpec> specs;
        for (double x : q) specs.push_back(penalizedTerm(static_cast<int>(x), 1.0));
        const int32_t K = static_cast<int32_t>(o.get(c, "K")[0]);
        int32_t nParm = K;
        for (double x : q) nParm -= static_cast<int32_t>(x);
        model(nParm, specs, route);
        const std::vector<double> &b = o.get(c, "coef");
        std::copy(b.begin(), b.end(), coef.begin());
        std::vector<double> V = o.get(c, "V");
        if (route == 0)
            for (double &x : V) x *= 0.5; // the outer route's V: half the covariance
        setW(o.get(c, "W"));
        setV(V);
        testCross = o.get(c, "W");
        edf1 = o.get(c, "edf1");
        e->nObs = o.get(c, "n")[0];
        e->residualDf = o.get(c, "resdf")[0];
    }
    void setDf() {
        for (size_t j = 0; j < edf1.size(); ++j)
            bases[j].testDf = std::fmin(edf1[j], static_cast<double>(bases[j].nKept));
    }
};

// Normal fit with estimated scale (F tests): T against mgcv's statistic for every method,
// relative 1e-8; the p-value pf(T/(phi df), df, resdf) within 1e-5 relative (T's error of
// 1e-8 times the tail's log-derivative, at most ~1e3 here).
TEST_F(MgcvTests, NormalFTests) {
    const CaseTable &o = oracle();
    loadCase("gauss", 1);
    const int32_t K = e->nCoef;
    const double phi = o.get("gauss", "phi")[0];
    e->hasScale = 1;
    e->distCode = QVADD_DIST_NORMAL;
    e->nParms = K + 1;
    coef[K] = phi;
    for (uint32_t method : {0u, 1u, 2u}) {
        SCOPED_TRACE(method);
        const std::string mm = std::to_string(method);
        const std::vector<double> &T = o.get("gauss", "T" + mm), &df = o.get("gauss", "df" + mm),
                                  &p = o.get("gauss", "p" + mm);
        setDf();
        e->testMethod = method;
        ASSERT_EQ(qvaddTestSmooths(e), 0);
        for (size_t j = 0; j < T.size(); ++j) {
            SCOPED_TRACE(j);
            const QVADDSplineBasis &b = bases[j];
            EXPECT_LT(rel(b.testDf, df[j]), 1e-15);
            EXPECT_LT(rel(b.testStat * phi * b.testDf, T[j]), 1e-8);
            EXPECT_LT(rel(b.testPValue, p[j]), 1e-5);
        }
    }
}

// Poisson (chi-square tests) on both routes: the outer route's V is doubled as it is copied,
// so the statistics equal mgcv's, and a second call gives the same (V is left alone).
TEST_F(MgcvTests, PoissonChiSquareBothRoutes) {
    const CaseTable &o = oracle();
    for (int32_t route : {1, 0}) {
        SCOPED_TRACE(route);
        loadCase("pois", route);
        e->distCode = QVADD_DIST_POISSON;
        const std::vector<double> V0 = penHess;
        for (int call = 0; call < 2; ++call) {
            for (uint32_t method : {0u, 1u, 2u}) {
                const std::string mm = std::to_string(method);
                const std::vector<double> &T = o.get("pois", "T" + mm),
                                          &p = o.get("pois", "p" + mm);
                setDf();
                e->testMethod = method;
                ASSERT_EQ(qvaddTestSmooths(e), 0);
                for (size_t j = 0; j < T.size(); ++j) {
                    EXPECT_LT(rel(bases[j].testStat, T[j]), 1e-8) << method << " " << j;
                    if (p[j] > 0)
                        EXPECT_LT(rel(bases[j].testPValue, p[j]), 1e-5);
                    else
                        EXPECT_LT(bases[j].testPValue, 1e-300);
                }
            }
        }
        EXPECT_EQ(penHess, V0);
    }
}

// A negative binomial with k estimated: phi = 1 whatever the parameter, and the F form:
// the statistic T/df and pf(T/df, df, resdf).
TEST_F(MgcvTests, NegativeBinomialUsesUnitScaleAndF) {
    const CaseTable &o = oracle();
    loadCase("pois", 0);
    const int32_t K = e->nCoef;
    e->hasScale = 1;
    e->distCode = QVADD_DIST_NEG_BIN;
    e->shapeInParms = 1;
    e->nParms = K + 1;
    coef[K] = 3.0;
    const std::vector<double> &T = o.get("pois", "T1"), &pF = o.get("pois", "pF1");
    setDf();
    e->testMethod = 1;
    ASSERT_EQ(qvaddTestSmooths(e), 0);
    for (size_t j = 0; j < T.size(); ++j) {
        EXPECT_LT(rel(bases[j].testStat * bases[j].testDf, T[j]), 1e-8) << j;
        EXPECT_LT(rel(bases[j].testPValue, pF[j]), 1e-5) << j;
    }
}

// Under a term that is pure noise the F test keeps its size: over 200 normal data sets the
// share of p < 0.05 stays below 0.15. T/phi passed to the F tail without the division by
// the df would reject far more often.
TEST_F(MgcvTests, NullTermSize) {
    const auto &rows = oracle().rows.at("null").at("row");
    ASSERT_EQ(rows.size(), 200u);
    const int q = 5;
    int small = 0, smallUndivided = 0;
    for (const std::vector<double> &r : rows) {
        model(0, {penalizedTerm(q, 1.0)}, 1);
        const double phi = r[0];
        const size_t tri = q * (q + 1) / 2;
        std::vector<double> W(r.begin() + 3 + q, r.begin() + 3 + q + tri);
        std::vector<double> V(r.begin() + 3 + q + tri, r.begin() + 3 + q + 2 * tri);
        for (int i = 0; i < q; ++i) coef[i] = r[3 + i];
        coef[q] = phi;
        setW(W);
        setV(V);
        testCross = W;
        e->hasScale = 1;
        e->distCode = QVADD_DIST_NORMAL;
        e->nParms = q + 1;
        e->residualDf = r[1];
        e->testMethod = 1;
        bases[0].testDf = std::fmin(r[2], q);
        ASSERT_EQ(qvaddTestSmooths(e), 0);
        const QVADDSplineBasis &b = bases[0];
        ASSERT_FALSE(missing(b.testPValue));
        small += b.testPValue < 0.05;
        smallUndivided += sfFUpperProb(b.testStat * b.testDf, b.testDf, r[1]) < 0.05;
    }
    EXPECT_LT(small / 200.0, 0.15);
    EXPECT_GT(smallUndivided / 200.0, 0.15);
}

// ---- failures ------------------------------------------------------------------------------

// Eigen decompositions that fail (a V block with a NaN) give one message per term, the term
// number in the fourth; the term after them is still tested.
TEST_F(SummaryFixture, EigenFailureMessages) {
    std::vector<TermSpec> specs(5, penalizedTerm(2, 1.0));
    model(0, specs, 1);
    const int K = 10;
    std::vector<double> W(K * K, 0.0), V(K * K, 0.0);
    for (int i = 0; i < K; ++i) {
        W[i * K + i] = 1.0;
        V[i * K + i] = 0.5;
        coef[i] = 1.0;
    }
    for (int t = 0; t < 4; ++t) V[(2 * t + 1) * K + 2 * t] = std::nan("");
    setW(packed(W, K));
    setV(packed(V, K));
    testCross = packed(W, K);
    for (auto &b : bases) b.testDf = 2.0;
    e->testMethod = 1;
    ASSERT_EQ(qvaddTestSmooths(e), 0);
    for (uint32_t n :
         {QVADD_MSG_TEST_EIGEN_TERM1, 0x86FFC817u, 0x86FFC818u, QVADD_MSG_TEST_EIGEN_TERM})
        EXPECT_EQ(messages(n), 1) << std::hex << n;
    bool numbered = false;
    for (const auto &r : qvhost::qvJournalRecords(inst->journal))
        if (r.number == QVADD_MSG_TEST_EIGEN_TERM)
            numbered = r.text.find(u"term 4 ") != std::u16string::npos;
    EXPECT_TRUE(numbered);
    for (int t = 0; t < 4; ++t) EXPECT_TRUE(missing(bases[t].testStat)) << t;
    // Term 5: u = (1, 1), V = I/2: T = 2 + 2.
    EXPECT_NEAR(bases[4].testStat, 4.0, 1e-13);
    EXPECT_NEAR(bases[4].testPValue, std::exp(-2.0), 1e-15);
}

// No test cross products yet, no V, or a failing test pass: every statistic missing, 0.
TEST_F(SummaryFixture, MissingInputsAndFailedPass) {
    for (int what : {0, 1, 2}) {
        SCOPED_TRACE(what);
        unitTerm();
        runnerCalls = 0;
        runnerStatus = 0;
        if (what == 0) setW({});
        if (what == 1) setV({});
        if (what == 2) runnerStatus = 2;
        ASSERT_EQ(qvaddTestSmooths(e), 0);
        EXPECT_EQ(runnerCalls, what == 2 ? 1 : 0);
        EXPECT_TRUE(missing(bases[0].testStat));
        EXPECT_TRUE(missing(bases[0].testPValue));
    }
}

// Work arrays that cannot be had: -1 and no test field written.
TEST_F(SummaryFixture, WorkArraysRefused) {
    for (int64_t n : {1, 2, 3}) {
        SCOPED_TRACE(n);
        unitTerm();
        qvaddPoolRelease(e->workPool, e->work);
        e->workSize = 0;
        // The runner's packed array exists already: the n-th block is one of the work areas.
        qvHostFailAt(host, QVHostResource::Block, n);
        EXPECT_EQ(qvaddTestSmooths(e), QVADD_SUMMARY_NO_MEMORY);
        qvHostFailAt(host, QVHostResource::Block, 0);
        EXPECT_EQ(bases[0].testStat, 42.0);
        EXPECT_EQ(bases[0].testPValue, 42.0);
        EXPECT_EQ(bases[0].testDf, 2.0);
    }
}

} // namespace

namespace {

// With the trace logger on at level 2: the method's line, then per tested term its head and
// one line per eigenvalue; nothing at all with the logger off.
TEST_F(SummaryFixture, TraceLines) {
    ASSERT_NE(e->logger, nullptr);
    for (int32_t level : {0, 2}) {
        SCOPED_TRACE(level);
        unitTerm();
        qvhost::qvLoggerSetLevel(e->logger, level);
        qvhost::qvLoggerClear(e->logger);
        e->testMethod = 0;
        ASSERT_EQ(qvaddTestSmooths(e), 0);
        const std::vector<std::u16string> lines = qvhost::qvLoggerLines(e->logger);
        if (level == 0) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_NE(lines[0].find(u"====using round up df method for the wald test===="),
                  std::u16string::npos);
        EXPECT_NE(lines[1].find(u"====RVR' eigen values for spline 1===="), std::u16string::npos);
        EXPECT_NE(lines[2].find(u"1.0000000000000000"), std::u16string::npos);
    }
}

} // namespace

} // namespace test_smooth_tests
