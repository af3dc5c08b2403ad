// The smoothing summary and the fit statistics: against mgcv fits given the same W, V and
// coefficients (tools/oracles/summary_mgcv_r.R), and closed forms on small fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>

#include "qvadd_summary.h"
#include "qvmissing.h"
#include "qvrefhost.h"
#include "summary_fixture.h"

namespace test_summary {

namespace {

using summarytest::CaseTable;
using summarytest::missing;
using summarytest::oracle;
using summarytest::rel;
using summarytest::SummaryFixture;
using summarytest::TermSpec;

struct Summary : SummaryFixture {
    // The mgcv fit `c`: every term fully penalized with its own penalty; the terms listed in
    // `fixed` take mgcv's smoothing parameter as a given one, the others rho = log(sp).
    void loadCase(const std::string &c, int32_t route, const std::vector<int> &fixed) {
        const CaseTable &o = oracle();
        const std::vector<double> &q = o.get(c, "q"), &sp = o.get(c, "sp");
        std::vector<TermSpec> specs;
        rho.clear();
        for (size_t j = 0; j < q.size(); ++j) {
            TermSpec s;
            s.nPen = static_cast<int32_t>(q[j]);
            s.penalty = o.get(c, "S" + std::to_string(j + 1));
            bool isFixed = false;
            for (int f : fixed) isFixed |= f == static_cast<int>(j);
            s.fixedLambda = isFixed ? sp[j] : qvMissing();
            if (!isFixed) rho.push_back(std::log(sp[j]));
            specs.push_back(s);
        }
        const int32_t K = static_cast<int32_t>(o.get(c, "K")[0]);
        int32_t nParm = K;
        for (double x : q) nParm -= static_cast<int32_t>(x);
        model(nParm, specs, route);
        e->rho = rho.data();
        e->nSmooth = static_cast<int32_t>(rho.size());
        const std::vector<double> &b = o.get(c, "coef");
        std::copy(b.begin(), b.end(), coef.begin());
        e->nObs = o.get(c, "n")[0];
    }
};

// ---- against mgcv ----------------------------------------------------------------------

// Normal fit on the performance route: per-term edf and edf1, model edf, residual df, the
// covariance, penalty values and the likelihood statistics' closed forms.
TEST_F(Summary, NormalFitAgainstMgcv) {
    const CaseTable &o = oracle();
    loadCase("gauss", 1, {1});
    const int32_t K = e->nCoef;
    setW(o.get("gauss", "W"));
    setV(o.get("gauss", "V"));
    e->hasScale = 1;
    e->distCode = QVADD_DIST_NORMAL;
    e->scaleMethod = QVADD_SCALE_PEARSON; // moment estimate: no standard error, DF 0
    e->nParms = K + 1;
    coef[K] = o.get("gauss", "phi")[0];
    e->objValue = -250.25;
    e->criterionValue = 3.5;

    ASSERT_EQ(qvaddSmoothingSummary(e), 0);
    const std::vector<double> &edf = o.get("gauss", "edf"), &pen = o.get("gauss", "pen"),
                              &sp = o.get("gauss", "sp");
    for (size_t j = 0; j < edf.size(); ++j) {
        SCOPED_TRACE(j);
        EXPECT_LT(rel(bases[j].edf, edf[j]), 1e-5);
        // lambda b'Sb on mgcv's coefficients, penalties and smoothing parameters.
        EXPECT_LT(rel(bases[j].penaltyValue, pen[j]), 1e-9);
        EXPECT_LT(rel(bases[j].lambda, sp[j]), 1e-14);
    }
    // Performance route: the covariance is V as it stands.
    const std::vector<double> &V = o.get("gauss", "V");
    for (int64_t i = 0; i < static_cast<int64_t>(K) * (K + 1) / 2; ++i)
        ASSERT_EQ(e->covariance[i], V[i]) << i;
    EXPECT_EQ(e->estimates, e->coefficients);
    EXPECT_EQ(e->scaleEstimate, coef[K]);
    EXPECT_TRUE(missing(e->scaleStdErr));
    EXPECT_EQ(e->scaleDf, 0.0);

    ASSERT_EQ(qvaddFitStatistics(e), 0);
    EXPECT_LT(rel(e->edfTotal, o.get("gauss", "edftotal")[0]), 1e-5);
    EXPECT_LT(rel(e->residualDf, o.get("gauss", "resdf")[0]), 1e-5);
    const std::vector<double> &edf1 = o.get("gauss", "edf1");
    for (size_t j = 0; j < edf1.size(); ++j) EXPECT_LT(rel(bases[j].testDf, edf1[j]), 1e-5) << j;
    double penalty = 0.0;
    for (double p : pen) penalty += p;
    EXPECT_LT(rel(e->penalty, penalty), 1e-9);
    const double n = e->nObs, k = e->edfTotal, LL = -250.25;
    EXPECT_DOUBLE_EQ(e->penLogLik, LL - penalty / 2);
    EXPECT_DOUBLE_EQ(e->aic, -2 * LL + 2 * k);
    EXPECT_DOUBLE_EQ(e->aicc, -2 * LL + 2 * n * k / (n - 1 - k));
    EXPECT_DOUBLE_EQ(e->bic, -2 * LL + k * std::log(n));
    EXPECT_EQ(e->criterionFinal, 3.5);
}

// Poisson on both routes: the outer route's W is the Hessian of -2 log L (2 X'WX) and its V
// half the covariance; edf agree with mgcv on both and the covariance is mgcv's Vp.
TEST_F(Summary, PoissonBothRoutesAgainstMgcv) {
    const CaseTable &o = oracle();
    for (int32_t route : {1, 0}) {
        SCOPED_TRACE(route);
        loadCase("pois", route, {});
        const int32_t K = e->nCoef;
        std::vector<double> W = o.get("pois", "W"), V = o.get("pois", "V");
        const std::vector<double> Vp = V;
        if (route == 0) {
            for (double &x : W) x *= 2.0;
            for (double &x : V) x *= 0.5;
        }
        setW(W);
        setV(V);
        e->distCode = QVADD_DIST_POISSON;
        ASSERT_EQ(qvaddSmoothingSummary(e), 0);
        ASSERT_EQ(qvaddFitStatistics(e), 0);
        const std::vector<double> &edf = o.get("pois", "edf"), &edf1 = o.get("pois", "edf1");
        for (size_t j = 0; j < edf.size(); ++j) {
            EXPECT_LT(rel(bases[j].edf, edf[j]), 1e-5) << j;
            EXPECT_LT(rel(bases[j].testDf, edf1[j]), 1e-5) << j;
        }
        EXPECT_LT(rel(e->edfTotal, o.get("pois", "edftotal")[0]), 1e-5);
        EXPECT_LT(rel(e->residualDf, o.get("pois", "resdf")[0]), 1e-5);
        for (int64_t i = 0; i < static_cast<int64_t>(K) * (K + 1) / 2; ++i)
            ASSERT_LT(std::fabs(e->covariance[i] - Vp[i]), 1e-15 * std::fabs(Vp[i]) + 1e-300) << i;
    }
}

// Negative binomial with k among the inner parameters (outer route): the covariance of the
// coefficients and the shape's standard error equal the inverse observed information of
// -log L + lambda/2 b'Sb (optimHess in R), although V inverts the Hessian of -2 log L.
TEST_F(Summary, NegativeBinomialShapeJointlyEstimated) {
    const CaseTable &o = oracle();
    TermSpec s;
    s.nPen = static_cast<int32_t>(o.get("nb", "q")[0]);
    s.penalty = o.get("nb", "S1");
    s.fixedLambda = o.get("nb", "sp")[0];
    model(1, {s}, 0);
    const int32_t K = e->nCoef;
    const std::vector<double> &b = o.get("nb", "coef");
    std::copy(b.begin(), b.end(), coef.begin());
    e->hasScale = 1;
    e->distCode = QVADD_DIST_NEG_BIN;
    e->shapeInParms = 1;
    e->nParms = K + 1;
    e->innerDim = static_cast<uint64_t>(K + 1);
    e->nObs = o.get("nb", "n")[0];
    setW(o.get("nb", "W"));
    setV(o.get("nb", "V"));
    ASSERT_EQ(qvaddSmoothingSummary(e), 0);
    const std::vector<double> &cov = o.get("nb", "cov");
    for (int64_t i = 0; i < static_cast<int64_t>(K) * (K + 1) / 2; ++i)
        EXPECT_LT(rel(e->covariance[i], cov[i]), 1e-4) << i;
    const double varK = cov[static_cast<int64_t>(K) * (K + 3) / 2];
    EXPECT_EQ(e->scaleEstimate, b[K]);
    EXPECT_LT(rel(e->scaleStdErr, std::sqrt(varK)), 1e-4);
    EXPECT_EQ(e->scaleDf, 1.0);
}

// ---- closed forms ------------------------------------------------------------------------

// Three terms of two columns each (one unpenalized, one penalized, penalty 2) after one
// parametric column, W = I and V = diag(v): F = diag(v), so a term's edf is its columns' v
// and its EDF2 2 edf - sum v^2.
struct SmallModel : Summary {
    void build(int32_t route, std::vector<TermSpec> specs) {
        model(1, specs, route);
        const int32_t K = e->nCoef;
        std::vector<double> W(static_cast<size_t>(K) * (K + 1) / 2, 0.0), V = W;
        for (int32_t i = 0; i < K; ++i) {
            W[static_cast<size_t>(i) * (i + 3) / 2] = 1.0;
            V[static_cast<size_t>(i) * (i + 3) / 2] = 0.5 + 0.1 * i;
        }
        setW(W);
        setV(V);
        for (int32_t i = 0; i < K; ++i) coef[i] = 1.0 + i;
    }
    static TermSpec term(double fixedLambda) {
        TermSpec s;
        s.nUnpen = 1;
        s.nPen = 1;
        s.penalty = {2.0};
        s.fixedLambda = fixedLambda;
        return s;
    }
};

// A given lambda is reported and used, and consumes no rho; rho = 710 reports a missing
// lambda and -709 reports 0.
TEST_F(SmallModel, SmoothingParameters) {
    build(1, {term(0.25), term(qvMissing()), term(qvMissing())});
    // The third term's second column at 0.8, so that its edf (1.8) is within its two columns.
    std::vector<double> V(28, 0.0);
    for (int32_t i = 0; i < 7; ++i) V[static_cast<size_t>(i) * (i + 3) / 2] = 0.5 + 0.1 * i;
    V[27] = 0.8;
    setV(V);
    rho = {710.0, -709.0};
    e->rho = rho.data();
    e->nSmooth = 2;
    ASSERT_EQ(qvaddSmoothingSummary(e), 0);
    EXPECT_EQ(bases[0].lambda, 0.25);
    // Penalized column of term 1 is column 2 (coefficient 3): 0.25 * 2 * 3^2.
    EXPECT_DOUBLE_EQ(bases[0].penaltyValue, 4.5);
    EXPECT_TRUE(missing(bases[1].lambda));
    EXPECT_EQ(bases[2].lambda, 0.0);
    EXPECT_EQ(bases[2].penaltyValue, 0.0);
    // v = 0.6, 0.7 for term 1's columns 1, 2.
    EXPECT_DOUBLE_EQ(bases[0].edf, 1.3);
    ASSERT_EQ(qvaddFitStatistics(e), 0);
    EXPECT_NEAR(bases[0].testDf, 2 * 1.3 - (0.36 + 0.49), 1e-15);
}

// A skipped term and a term without basis take no columns; an unswept column's coefficient
// becomes 0 and adds nothing to the edf.
TEST_F(SmallModel, SkippedTermsAndUnsweptColumns) {
    TermSpec none;
    none.basisDim = 0;
    none.fixedLambda = qvMissing();
    TermSpec skipped = term(qvMissing());
    skipped.skipped = true;
    build(1, {none, skipped, term(qvMissing())});
    rho = {std::log(3.0)};
    e->rho = rho.data();
    e->nSmooth = 1;
    marks[2] = '0';
    ASSERT_EQ(qvaddSmoothingSummary(e), 0);
    EXPECT_TRUE(missing(bases[0].lambda));
    EXPECT_TRUE(missing(bases[0].penaltyValue));
    EXPECT_EQ(bases[0].edf, 0.0);
    EXPECT_EQ(bases[1].lambda, 0.0);
    EXPECT_EQ(bases[1].edf, 0.0);
    EXPECT_EQ(bases[1].penaltyValue, 0.0);
    // The third term owns columns 1 and 2 and the only rho; column 2 unswept.
    EXPECT_NEAR(bases[2].lambda, 3.0, 1e-15);
    EXPECT_EQ(coef[2], 0.0);
    EXPECT_EQ(coef[1], 2.0);
    EXPECT_EQ(bases[2].penaltyValue, 0.0);
    EXPECT_DOUBLE_EQ(bases[2].edf, 0.6);
    ASSERT_EQ(qvaddFitStatistics(e), 0);
    EXPECT_EQ(bases[0].testDf, 0.0);
    EXPECT_EQ(bases[1].testDf, 0.0);
    EXPECT_NEAR(bases[2].testDf, 2 * 0.6 - 0.36, 1e-15);
}

// Every term fixed and unpenalized: each kept column counts 1, the model's edf is the swept
// count plus the family parameters' DF, and the residual df is not clipped.
TEST_F(SmallModel, AllUnpenalized) {
    build(1, {term(0.0), term(0.0)});
    e->allUnpenalized = 1;
    e->nSwept = 5;
    marks[4] = '0';
    e->hasScale = 1;
    e->distCode = QVADD_DIST_NORMAL;
    e->scaleMethod = QVADD_SCALE_LIKELIHOOD;
    familyHess = {0.04};
    e->familyHessOut = familyHess.data();
    coef[e->nCoef] = 2.0;
    e->nObs = 4;
    ASSERT_EQ(qvaddSmoothingSummary(e), 0);
    EXPECT_EQ(bases[0].edf, 2.0);
    EXPECT_EQ(bases[1].edf, 1.0);
    EXPECT_DOUBLE_EQ(e->scaleStdErr, 0.2);
    EXPECT_EQ(e->scaleDf, 1.0);
    ASSERT_EQ(qvaddFitStatistics(e), 0);
    EXPECT_EQ(e->edfTotal, 6.0);
    EXPECT_EQ(e->residualDf, -2.0);
    EXPECT_EQ(bases[0].testDf, 2.0);
    EXPECT_EQ(bases[1].testDf, 1.0);
}

// Without W or without V everything but the smoothing parameters is missing.
TEST_F(SmallModel, NoWorkingMatrixOrInverse) {
    for (int absent : {0, 1}) {
        SCOPED_TRACE(absent);
        build(1, {term(0.5), term(qvMissing())});
        rho = {0.0};
        e->rho = rho.data();
        e->nSmooth = 1;
        e->objValue = -10.0;
        if (absent == 0)
            setW({});
        else
            setV({});
        ASSERT_EQ(qvaddSmoothingSummary(e), 0);
        ASSERT_EQ(qvaddFitStatistics(e), 0);
        EXPECT_EQ(bases[0].lambda, 0.5);
        EXPECT_EQ(bases[1].lambda, 1.0);
        for (const QVADDSplineBasis &b : {bases[0], bases[1]}) {
            EXPECT_TRUE(missing(b.edf));
            EXPECT_TRUE(missing(b.penaltyValue));
            EXPECT_TRUE(missing(b.testDf));
        }
        for (double x : {e->edfTotal, e->residualDf, e->penLogLik, e->aic, e->aicc, e->bic})
            EXPECT_TRUE(missing(x));
        if (absent == 1) {
            EXPECT_TRUE(missing(e->covariance[0]));
        }
    }
}

// AICC at n = k + 2 and at n = 100, k = 4.5.
TEST_F(SmallModel, Aicc) {
    struct Case {
        double n, swept, want;
    };
    const double LL = -40.0;
    for (const Case &c :
         {Case{6.5, 4.5, 80.0 + 2 * 4.5 * 6.5}, Case{100, 4.5, 80.0 + 900 / 94.5}}) {
        build(1, {term(0.0)});
        e->allUnpenalized = 1;
        e->nSwept = c.swept;
        e->nObs = c.n;
        e->objValue = LL;
        ASSERT_EQ(qvaddSmoothingSummary(e), 0);
        ASSERT_EQ(qvaddFitStatistics(e), 0);
        EXPECT_DOUBLE_EQ(e->aicc, c.want) << c.n;
    }
}

// A fixed dispersion: its value, a missing standard error, DF 0, and the model's edf is
// trace(F) alone.
TEST_F(SmallModel, FixedDispersion) {
    build(1, {term(1.0)});
    e->hasScale = 1;
    e->distCode = QVADD_DIST_GAMMA;
    e->scaleFixed = 0.7;
    ASSERT_EQ(qvaddSmoothingSummary(e), 0);
    EXPECT_EQ(e->scaleEstimate, 0.7);
    EXPECT_TRUE(missing(e->scaleStdErr));
    EXPECT_EQ(e->scaleDf, 0.0);
    ASSERT_EQ(qvaddFitStatistics(e), 0);
    EXPECT_DOUBLE_EQ(e->edfTotal, 0.5 + 0.6 + 0.7);
}

// An EDF2 outside [0, kept columns] reports the edf: a two-column term whose F block gives
// 2 edf - tr(F F) = 9.554 (V and W from a random search in R; F = V W by hand in R).
TEST_F(Summary, SecondDfBeyondTheColumns) {
    TermSpec s;
    s.nPen = 2;
    s.penalty = {1.0, 0.0, 1.0};
    s.fixedLambda = 1.0;
    model(1, {s}, 1);
    // Lower triangles by rows.
    setV({7.37, -2.95, 2.08, 1.0, -1.26, 1.11});
    setW({2.54, 0.59, 0.17, 0.58, -0.05, 1.46});
    ASSERT_EQ(qvaddSmoothingSummary(e), 0);
    ASSERT_EQ(qvaddFitStatistics(e), 0);
    EXPECT_NEAR(bases[0].edf, 0.9397, 1e-12);
    EXPECT_EQ(bases[0].testDf, bases[0].edf);
}

// A term's effective degrees of freedom are refused outside 0 to its parameter count beyond a
// slack of 1e-6 of (count + 1): with diagonal W and V a term's edf is sum W_ii V_ii (a closed
// form). A term below 0 or above its two columns fails the summary, naming the term; one within
// the slack is held to the range; an intercept share of -5 is not a term's.
TEST_F(Summary, EdfOutsideItsRangeIsRefused) {
    struct Case {
        double w0, v1, v2; // intercept W (V 1), the term's V (W 1)
        int32_t summary;
        uint32_t status;
        double edf;
    };
    const double slack = 1e-6 * 3.0;
    for (const Case &c :
         {Case{1.0, 0.5, -1.5, QVADD_SUMMARY_EDF_OUTSIDE, QVADD_MSG_TERM_EDF_OUTSIDE, 0.0},
          Case{1.0, 1.2, 1.0, QVADD_SUMMARY_EDF_OUTSIDE, QVADD_MSG_TERM_EDF_OUTSIDE, 2.0},
          Case{1.0, 1.0, 1.0 + 0.5 * slack, 0, 0, 2.0}, Case{1.0, 0.0, -0.5 * slack, 0, 0, 0.0},
          Case{-5.0, 0.5, 0.5, 0, 0, 1.0}}) {
        SCOPED_TRACE(c.v1 + c.v2);
        TermSpec s;
        s.nPen = 2;
        s.penalty = {1.0, 0.0, 1.0};
        s.fixedLambda = 1.0;
        model(1, {s}, 1);
        setV({1.0, 0.0, c.v1, 0.0, 0.0, c.v2});
        setW({c.w0, 0.0, 1.0, 0.0, 0.0, 1.0});
        e->fitStatus = 0;
        const int before = messages(QVADD_MSG_TERM_EDF_OUTSIDE);
        ASSERT_EQ(qvaddSmoothingSummary(e), c.summary);
        EXPECT_EQ(bases[0].edf, c.edf);
        EXPECT_EQ(e->fitStatus, c.status);
        EXPECT_EQ(messages(QVADD_MSG_TERM_EDF_OUTSIDE) - before, c.status != 0 ? 1 : 0);
        if (c.summary == 0) {
            ASSERT_EQ(qvaddFitStatistics(e), 0);
            EXPECT_DOUBLE_EQ(e->edfTotal, c.w0 + c.v1 + c.v2);
        }
    }
}

// Family-parameter rows from the family fit's packed covariance: a Tweedie model with the
// dispersion and the power estimated reads its variances at 0 and at j(j+3)/2 = 2; a
// negative power or no matrix gives a missing standard error and DF 0; a dispersion of 0
// (not negative binomial) gives a standard error and DF of 0; a variance not above the
// smallest normal number counts as none.
TEST_F(SmallModel, FamilyParameterRows) {
    struct Case {
        const char *what;
        std::vector<double> fam; // empty: no matrix
        double scale, power;
        double scaleSe, scaleDf, powerSe, powerDf; // missing: missing
    };
    const double m = qvMissing();
    const Case cases[] = {
        {"both estimated", {0.09, 0.01, 0.16}, 2.0, 1.5, 0.3, 1, 0.4, 1},
        {"negative power", {0.09, 0.01, 0.16}, 2.0, -0.5, 0.3, 1, m, 0},
        {"dispersion 0", {0.09, 0.01, 0.16}, 0.0, 1.5, 0.0, 0, 0.4, 1},
        {"no matrix", {}, 2.0, 1.5, m, 0, m, 0},
        {"subnormal variances", {1e-310, 0.0, 2e-308}, 2.0, 1.5, m, 0, m, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        build(1, {term(1.0)});
        const int32_t K = e->nCoef;
        e->hasScale = 1;
        e->distCode = QVADD_DIST_TWEEDIE;
        e->tweedieEstScale = 1;
        e->tweedieEstPower = 1;
        e->nParms = K + 2;
        coef[K] = c.scale;
        coef[K + 1] = c.power;
        familyHess = c.fam;
        e->familyHessOut = familyHess.empty() ? nullptr : familyHess.data();
        ASSERT_EQ(qvaddSmoothingSummary(e), 0);
        EXPECT_EQ(e->scaleEstimate, c.scale);
        EXPECT_EQ(e->powerEstimate, c.power);
        for (auto [got, want] :
             {std::pair{e->scaleStdErr, c.scaleSe}, {e->powerStdErr, c.powerSe}}) {
            if (missing(want)) {
                EXPECT_TRUE(missing(got));
            } else {
                EXPECT_DOUBLE_EQ(got, want);
            }
        }
        EXPECT_EQ(e->scaleDf, c.scaleDf);
        EXPECT_EQ(e->powerDf, c.powerDf);
    }
    // A fixed power: its value, no standard error, DF 0.
    build(1, {term(1.0)});
    e->distCode = QVADD_DIST_TWEEDIE;
    e->tweedieEstPower = 0;
    e->tweediePower = 1.6;
    ASSERT_EQ(qvaddSmoothingSummary(e), 0);
    EXPECT_EQ(e->powerEstimate, 1.6);
    EXPECT_TRUE(missing(e->powerStdErr));
    EXPECT_EQ(e->powerDf, 0.0);
}

// A work area that is too small is grown; when it cannot be had the statistics say so.
TEST_F(SmallModel, WorkAreaGrownOrRefused) {
    build(1, {term(0.5)});
    e->objValue = -3.0;
    ASSERT_EQ(qvaddSmoothingSummary(e), 0);
    ASSERT_EQ(qvaddFitStatistics(e), 0);
    EXPECT_GE(e->workSize, 3u * 4 / 2 + 3);
    const double edf = e->edfTotal;
    EXPECT_DOUBLE_EQ(edf, 0.5 + 0.6 + 0.7);

    qvaddPoolRelease(e->workPool, e->work);
    e->workSize = 0;
    qvHostFailAt(host, QVHostResource::Block, 1);
    EXPECT_EQ(qvaddFitStatistics(e), QVADD_SUMMARY_NO_MEMORY);
    qvHostFailAt(host, QVHostResource::Block, 0);
    EXPECT_TRUE(missing(e->edfTotal));
    EXPECT_TRUE(missing(e->aic));
    EXPECT_TRUE(missing(bases[0].testDf));
}

// The covariance block cannot be had: -1, and the terms are left as they were.
TEST_F(SmallModel, CovarianceRefused) {
    build(1, {term(0.5)});
    bases[0].edf = 42.0;
    qvHostFailAt(host, QVHostResource::Block, 1);
    EXPECT_EQ(qvaddSmoothingSummary(e), QVADD_SUMMARY_NO_MEMORY);
    qvHostFailAt(host, QVHostResource::Block, 0);
    EXPECT_EQ(e->covariance, nullptr);
    EXPECT_EQ(bases[0].edf, 42.0);
}

} // namespace

} // namespace test_summary
