// The outer route on given designs: whole fits against mgcv's outer Newton search on the same
// design and penalties (paraPen) for four families, minima for links that are not canonical,
// the paths without estimated smoothing parameters, and the failures of its passes.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "../common/oracle_fits.h"
#include "../common/ref_table.h"
#include "../common/settings.h"
#include "../passes/pass_fixture.h"
#include "../passes/two_term_fit.h"
#include "qvadd_fit.h"
#include "qvadd_inner.h"
#include "qvadd_outer.h"
#include "qvadd_perf.h"
#include "qvadd_tables.h"
#include "qvmissing.h"
#include "qvrefhost.h"

namespace test_outer_fit {

namespace {

struct OracleFit : qvtest::OracleFitRows {
    double value = 0, deviance = 0, edf[2] = {0, 0}, logSp[2] = {0, 0}, scale = 1;
};

// The fixed field is a dispersion or shape when positive.
std::vector<OracleFit> oracleFits(const char *file = "outer_fit_r.txt") {
    std::vector<OracleFit> fits;
    for (const qvtest::OracleFitRows &r : qvtest::readOracleFits(file)) {
        OracleFit f;
        static_cast<qvtest::OracleFitRows &>(f) = r;
        if (qvIsMissing(f.fixed) || f.fixed <= 0.0) f.fixed = qvMissing();
        const std::vector<double> &s = r.results;
        f.value = s[0];
        f.deviance = s[1];
        f.edf[0] = s[2];
        f.edf[1] = s[3];
        f.logSp[0] = s[4];
        f.logSp[1] = s[5];
        if (s.size() > 6) f.scale = s[6];
        fits.push_back(f);
    }
    return fits;
}

struct OuterFitTest : passtest::Fixture {
    void makeRoute(uint32_t dist, uint32_t link, double scaleFixed = qvMissing()) {
        make(2, dist, link, scaleFixed);
        if (HasFatalFailure()) return;
        e->fitRoute = 0;
        qvtest::settingsMissing(e, true);
    }
    // What a criterion call leaves: its value and gradient, the Hessian where one is given,
    // the coefficients, the penalized Hessian and its inverse.
    std::vector<double> fitState(const std::vector<double> &grad,
                                 const std::vector<double> *hess = nullptr) const {
        const int32_t K = e->nCoef;
        std::vector<double> v{e->criterionValue};
        v.insert(v.end(), grad.begin(), grad.end());
        if (hess) v.insert(v.end(), hess->begin(), hess->end());
        v.insert(v.end(), e->coefficients, e->coefficients + K);
        v.insert(v.end(), e->penHess, e->penHess + K * (K + 1) / 2);
        v.insert(v.end(), e->hessOut, e->hessOut + K * (K + 1) / 2);
        return v;
    }
    static void expectSameBits(const std::vector<double> &a, const std::vector<double> &b) {
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i)
            EXPECT_EQ(std::memcmp(&a[i], &b[i], sizeof(double)), 0) << "entry " << i;
    }
    // The oracle's rows: 2 parametric columns, two terms of 5 penalized columns.
    void loadFit(const OracleFit &f, bool estimated = true, double lambda = 1.0) {
        loadTwoTermFit(f, estimated, lambda);
        e->nSmoothEst = estimated ? 2 : 0;
        // As after model set-up: the route counts the parameters (a dispersion among them).
        e->nParms = 0;
    }
    // The outer fit with the inner fits and the search run to their minima (ABSGCONV and GCONV
    // of both groups).
    void fitToTheMinimum() {
        e->fitSettings.absgconv = 1e-10;
        e->fitSettings.gconv = 1e-12;
        e->smoothSettings.absgconv = 1e-12;
        e->smoothSettings.gconv = 1e-12;
        EXPECT_EQ(qvaddFitOuter(e), QV_OK);
        EXPECT_GT(e->smoothResult.status, 0) << "search status";
    }
    // The solution against the oracle's: criterion within valueTol relative, log lambda 1e-3
    // where the criterion is curved (an edf of the term above 0.5), edf per term 1e-4, fitted
    // values within fittedTol sd(y).
    void expectSolution(const OracleFit &f, double ref, double valueTol, double fittedTol) {
        EXPECT_TRUE(qvtest::near(e->criterionValue, ref, valueTol));
        for (int t = 0; t < 2; ++t) {
            if (f.edf[t] > 0.5) {
                // The search's point is relative to the term's penalty scale.
                const double rho = e->rho[t] + (e->rhoShift ? e->rhoShift[t] : 0.0);
                EXPECT_NEAR(rho, f.logSp[t], 1e-3) << "term " << t;
            }
            EXPECT_NEAR(bases[t].edf, f.edf[t], 1e-4) << "term " << t;
        }
        double mean = 0.0, ss = 0.0;
        for (double v : f.y) mean += v;
        mean /= f.y.size();
        for (double v : f.y) ss += (v - mean) * (v - mean);
        const double sd = std::sqrt(ss / (f.y.size() - 1));
        const std::vector<double> mu = fitted(f);
        double worst = 0.0;
        for (size_t i = 0; i < mu.size(); ++i) {
            const double m = f.dist == QVADD_DIST_BINOMIAL ? f.trials[i] : 1.0;
            worst = std::max(worst, std::fabs(m * mu[i] - m * f.fitted[i]));
        }
        EXPECT_LE(worst, fittedTol * sd);
    }
    std::vector<double> fitted(const OracleFit &f) const {
        std::vector<double> mu;
        for (const auto &row : f.x) {
            double eta = 0.0;
            for (size_t c = 0; c < row.size(); ++c) eta += row[c] * e->coefficients[c];
            mu.push_back(qvtest::oracleInverseLink(f.link, eta));
        }
        return mu;
    }
};

// Criterion 3e-7 relative, log lambda 1e-3 where the criterion is curved (an edf of the term
// above 0.5), edf per term 1e-4, fitted values 2e-6 sd(y). (The Poisson criterion comes out
// 1.5e-7 below mgcv's at the same point, the binomial fitted values 1.2e-6 sd(y) apart,
// whatever the inner tolerances.)
TEST_F(OuterFitTest, FitsAgreeWithMgcvOuterNewton) {
    for (const OracleFit &f : oracleFits()) {
        SCOPED_TRACE(::testing::Message() << "dist " << f.dist);
        makeRoute(f.dist, f.link);
        if (HasFatalFailure()) return;
        loadFit(f);
        fitToTheMinimum();
        // The binomial deviance of the passes is measured from zero, mgcv's from the saturated
        // model: UBRE differs by their difference over n.
        double ref = f.value;
        if (f.dist == QVADD_DIST_BINOMIAL) {
            auto ylogy = [](double a, double b) { return a > 0.0 ? a * std::log(a / b) : 0.0; };
            double sat = 0.0;
            for (size_t i = 0; i < f.y.size(); ++i)
                sat -=
                    2.0 * (ylogy(f.y[i], f.trials[i]) + ylogy(f.trials[i] - f.y[i], f.trials[i]));
            ref += sat / f.y.size();
        }
        expectSolution(f, ref, 3e-7, 2e-6);
        destroy(inst);
        e = nullptr;
    }
}

// Links that are not canonical (log with the negative binomial of fixed k and the gamma), where
// the trace t = tr(H E) comes from the observed information of the deviance: minima of UBRE with
// the family's dispersion (1 for the negative binomial, whose k is no dispersion; the reciprocal
// of a fixed gamma shape) and of GCV, found by R on mgcv's fits at given smoothing parameters
// (tools/oracles/outer_observed_r.R). Criterion 1e-7 relative, the rest as above.
TEST_F(OuterFitTest, NonCanonicalLinksReachTheMinimumOfTheObservedTrace) {
    for (const OracleFit &f : oracleFits("outer_observed_r.txt")) {
        SCOPED_TRACE(::testing::Message() << "dist " << f.dist << " criterion " << f.criterion);
        makeRoute(f.dist, f.link, f.fixed);
        if (HasFatalFailure()) return;
        loadFit(f);
        e->criterion = f.criterion;
        fitToTheMinimum();
        expectSolution(f, f.value, 1e-7, 2e-6);
        destroy(inst);
        e = nullptr;
    }
}

const OracleFit &fitOf(uint32_t dist) {
    static const std::vector<OracleFit> fits = oracleFits();
    for (const OracleFit &f : fits)
        if (f.dist == dist) return f;
    return fits.front();
}

// The route: no term with a basis takes the parametric fit whatever fitRoute holds; spline
// terms take the outer iteration with fitRoute 0 and the performance iteration otherwise
// (seen by the criterion installed in the slots).
TEST_F(OuterFitTest, RouteChoice) {
    const OracleFit &f = fitOf(1);
    for (uint32_t route : {0u, 1u, 7u}) {
        SCOPED_TRACE(route);
        makeRoute(1, 1);
        ASSERT_FALSE(HasFatalFailure());
        loadFit(f);
        e->fitRoute = route;
        EXPECT_EQ(qvaddFit(e), QV_OK);
        if (route == 0) {
            EXPECT_EQ(e->critObjective, &qvaddOuterGcvObjective);
            EXPECT_EQ(e->critGradient, &qvaddOuterGcvGradientGauss);
        } else {
            EXPECT_NE(e->critObjective, &qvaddOuterGcvObjective);
        }
        destroy(inst);
        e = nullptr;
    }
}

// Terms of a given dimension without a smoothing parameter: lambda 0, allUnpenalized, no
// search and one evaluation of the criterion, whose value then stands.
TEST_F(OuterFitTest, GivenDimensionsFitUnpenalized) {
    const OracleFit &f = fitOf(4);
    makeRoute(4, 4);
    ASSERT_FALSE(HasFatalFailure());
    loadFit(f, true);
    for (QVADDTerm &t : termRecords) t.basisDim = 5;
    e->nSmoothEst = 0;
    EXPECT_EQ(qvaddFitOuter(e), QV_OK);
    EXPECT_EQ(e->allUnpenalized, 1);
    EXPECT_EQ(e->nSmooth, 0);
    for (const QVADDTerm &t : termRecords) EXPECT_EQ(t.fixedLambda, 0.0);
    EXPECT_EQ(e->smoothResult.status, 0) << "no search";
    EXPECT_FALSE(qvIsMissing(e->criterionValue));
    // Unpenalized: the edf of each term is its column count.
    EXPECT_NEAR(bases[0].edf, 5.0, 1e-8);
    EXPECT_NEAR(bases[1].edf, 5.0, 1e-8);
}

// Normal identity with every smoothing parameter fixed: the single inner fit is penalized
// least squares, b = (X'X + sum lambda_j S_j)^-1 X'y (Cholesky in long double), within
// 1e-10 relative to the largest coefficient.
TEST_F(OuterFitTest, NormalIdentityFixedIsPenalizedLeastSquares) {
    const OracleFit &f = fitOf(1);
    makeRoute(1, 1);
    ASSERT_FALSE(HasFatalFailure());
    loadFit(f, false, 0.5);
    e->fitSettings.absgconv = 1e-10;
    e->fitSettings.gconv = 1e-12;
    EXPECT_EQ(qvaddFit(e), QV_OK);
    const int K = 12;
    ASSERT_EQ(e->nCoef, K);
    std::vector<long double> A(K * K, 0.0L), r(K, 0.0L);
    for (size_t i = 0; i < f.y.size(); ++i)
        for (int a = 0; a < K; ++a) {
            r[a] += static_cast<long double>(f.x[i][a]) * f.y[i];
            for (int c = 0; c < K; ++c)
                A[a * K + c] += static_cast<long double>(f.x[i][a]) * f.x[i][c];
        }
    for (int t = 0; t < 2; ++t)
        for (int a = 0; a < 5; ++a) A[(2 + 5 * t + a) * (K + 1)] += 0.5L * std::pow(a + 1.0L, 4);
    for (int j = 0; j < K; ++j) { // Cholesky A = L L'
        for (int k = 0; k < j; ++k) A[j * K + j] -= A[j * K + k] * A[j * K + k];
        A[j * K + j] = std::sqrt(A[j * K + j]);
        for (int i = j + 1; i < K; ++i) {
            for (int k = 0; k < j; ++k) A[i * K + j] -= A[i * K + k] * A[j * K + k];
            A[i * K + j] /= A[j * K + j];
        }
    }
    for (int i = 0; i < K; ++i) {
        for (int k = 0; k < i; ++k) r[i] -= A[i * K + k] * r[k];
        r[i] /= A[i * K + i];
    }
    for (int i = K - 1; i >= 0; --i) {
        for (int k = i + 1; k < K; ++k) r[i] -= A[k * K + i] * r[k];
        r[i] /= A[i * K + i];
    }
    long double top = 0.0L;
    for (long double v : r) top = std::max(top, std::fabs(v));
    for (int i = 0; i < K; ++i)
        EXPECT_NEAR(e->coefficients[i], static_cast<double>(r[i]), 1e-10 * static_cast<double>(top))
            << i;
    EXPECT_EQ(e->smoothResult.status, 0) << "no search";
}

// Normal identity with estimated smoothing parameters: the outer and the performance route
// reach the same GCV minimum (1e-8 relative).
TEST_F(OuterFitTest, NormalIdentityRoutesAgree) {
    const OracleFit &f = fitOf(1);
    double value[2] = {0, 0};
    for (uint32_t route : {0u, 1u}) {
        makeRoute(1, 1);
        ASSERT_FALSE(HasFatalFailure());
        loadFit(f);
        e->fitRoute = route;
        e->fitSettings.absgconv = 1e-10;
        e->fitSettings.gconv = 1e-12;
        e->smoothSettings.absgconv = 1e-12;
        e->smoothSettings.gconv = 1e-12;
        EXPECT_EQ(qvaddFit(e), QV_OK);
        value[route] = e->criterionValue;
        destroy(inst);
        e = nullptr;
    }
    EXPECT_TRUE(qvtest::near(value[0], value[1], 1e-8));
}

// A second run of the model on the same instance gives the fit of the first.
TEST_F(OuterFitTest, SecondRunGivesTheSameFit) {
    makeRoute(4, 4);
    ASSERT_FALSE(HasFatalFailure());
    loadFit(fitOf(4));
    ASSERT_EQ(qvaddFitOuter(e), QV_OK);
    const std::vector<double> first(e->coefficients, e->coefficients + e->nCoef);
    const std::vector<double> rho(e->rho, e->rho + 2);
    const double value = e->criterionValue;
    ASSERT_EQ(qvaddFitOuter(e), QV_OK);
    for (int32_t i = 0; i < e->nCoef; ++i) EXPECT_EQ(e->coefficients[i], first[i]) << i;
    EXPECT_EQ(e->rho[0], rho[0]);
    EXPECT_EQ(e->rho[1], rho[1]);
    EXPECT_EQ(e->criterionValue, value);
}

// A host task runner that counts the deviance-Hessian passes (the inner optimizer's).
int g_hessianPasses = 0;
QVStatus countingRunner(QVADDInstance *instance, uint32_t code) {
    if (code == QVADD_TASK_DEVIANCE_HESSIAN) ++g_hessianPasses;
    return qvaddRunTaskLocal(instance, code);
}

// The rho of every deviance-Hessian pass and whether its fit started warm (a probe).
struct RhoPass {
    std::vector<double> rho;
    bool warm;
};
std::vector<RhoPass> g_rhoPasses;
QVStatus rhoRunner(QVADDInstance *instance, uint32_t code) {
    const QVADDEngine *en = instance->engine;
    if (code == QVADD_TASK_DEVIANCE_HESSIAN && en->rho)
        g_rhoPasses.push_back(
            {std::vector<double>(en->rho, en->rho + en->nSmooth), en->innerWarmStart != 0});
    return qvaddRunTaskLocal(instance, code);
}

// A term whose columns are noise (fixed pseudo-random values) ends on its plateau, where the
// criterion goes as a + b exp(-rho): Newton steps there are one unit up each, without end.
// The search's end takes none for it: after the probes (warm fits) no fit from the
// intercept-only start runs, and four units up the criterion is lower by less than 1e-8 of
// itself.
TEST_F(OuterFitTest, ATermOnItsPlateauTakesNoNewtonStepsAtTheEnd) {
    OracleFit f = fitOf(4);
    uint64_t state = 7;
    for (std::vector<double> &row : f.x)
        for (size_t c = 7; c < row.size(); ++c) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            row[c] = static_cast<double>(state >> 11) * 0x1p-52 - 1.0;
        }
    makeRoute(f.dist, f.link);
    ASSERT_FALSE(HasFatalFailure());
    loadFit(f);
    inst->callbacks->qvTaskRunner = rhoRunner;
    g_rhoPasses.clear();
    ASSERT_EQ(qvaddFitOuter(e), QV_OK);
    inst->callbacks->qvTaskRunner = nullptr;
    // The search's criterion at its end. After the fit the objective holds the log-likelihood
    // constant again, which shifts the criterion slot's values below by a constant.
    const double level = e->criterionValue;
    EXPECT_LT(bases[1].edf, 1e-3);
    size_t lastWarm = 0;
    for (size_t i = 0; i < g_rhoPasses.size(); ++i)
        if (g_rhoPasses[i].warm) lastWarm = i + 1;
    ASSERT_GT(lastWarm, 0u) << "no probes ran";
    for (size_t i = lastWarm; i < g_rhoPasses.size(); ++i)
        ADD_FAILURE() << "a fit from the start after the probes at rho " << g_rhoPasses[i].rho[0]
                      << ", " << g_rhoPasses[i].rho[1];
    // The criterion at the end and four units up, each refitted.
    ASSERT_TRUE(qvaddInnerKeepBegin(e));
    ASSERT_EQ(e->critObjective(e), QV_OK);
    const double value = e->criterionValue;
    e->rho[1] += 4.0;
    ASSERT_EQ(e->critObjective(e), QV_OK);
    qvaddInnerKeepEnd(e);
    EXPECT_LE(e->criterionValue, value);
    EXPECT_LE(value - e->criterionValue, 1e-8 * std::fabs(level))
        << value << " " << e->criterionValue << " " << level;
}

// A probe of the search's end serves the criterion's value alone, judged by a margin of 1e-7
// of it: its Newton steps end at 1e-8, with the value within 1e-10 of the converged fit's,
// in fewer Hessian passes; and it keeps no state of its own, so the end's fit stays kept.
TEST_F(OuterFitTest, AProbesFitServesItsValueAndLeavesTheEndKept) {
    const OracleFit &f = fitOf(4);
    makeRoute(f.dist, f.link);
    ASSERT_FALSE(HasFatalFailure());
    loadFit(f);
    ASSERT_EQ(qvaddFitOuter(e), QV_OK);
    const std::vector<double> end(e->rho, e->rho + 2);
    inst->callbacks->qvTaskRunner = countingRunner;
    ASSERT_TRUE(qvaddInnerKeepBegin(e));
    ASSERT_EQ(e->critObjective(e), QV_OK);
    const std::vector<double> b0(e->coefficients, e->coefficients + e->nParms);
    // A probe elsewhere, then the end again: the end's fit is still the one kept (no pass).
    e->rho[0] += 3.0;
    e->innerWarmStart = 1;
    e->innerProbe = 1;
    ASSERT_EQ(e->critObjective(e), QV_OK);
    e->innerWarmStart = 0;
    e->innerProbe = 0;
    std::copy(end.begin(), end.end(), e->rho);
    g_hessianPasses = 0;
    ASSERT_EQ(e->critObjective(e), QV_OK);
    EXPECT_EQ(g_hessianPasses, 0);
    for (int32_t i = 0; i < e->nParms; ++i) EXPECT_EQ(e->coefficients[i], b0[i]) << i;
    int32_t probePasses = 0, fullPasses = 0;
    for (int32_t j = 0; j < 2; ++j)
        for (double step : {-3.0, 3.0}) {
            SCOPED_TRACE(testing::Message() << "term " << j << " step " << step);
            double value[2];
            for (int probe = 1; probe >= 0; --probe) {
                std::copy(end.begin(), end.end(), e->rho);
                e->rho[j] += step;
                std::copy(b0.begin(), b0.end(), e->coefficients);
                e->innerWarmStart = 1;
                e->innerProbe = static_cast<uint8_t>(probe);
                g_hessianPasses = 0;
                ASSERT_EQ(e->critObjective(e), QV_OK);
                e->innerWarmStart = 0;
                e->innerProbe = 0;
                value[probe] = e->criterionValue;
                (probe ? probePasses : fullPasses) += g_hessianPasses;
            }
            EXPECT_LE(std::fabs(value[1] - value[0]), 1e-10 * std::fabs(value[0]))
                << value[1] << " " << value[0];
        }
    qvaddInnerKeepEnd(e);
    inst->callbacks->qvTaskRunner = nullptr;
    EXPECT_LT(probePasses, fullPasses);
}

// Every criterion call refits at its rho from the intercept-only point, so a call at the rho
// of the kept fit takes that fit's state and runs no optimizer: the same criterion, gradient,
// Hessian, coefficients and inverse, bit for bit, as a fresh fit there; the next ulp of rho
// refits. Value, gradient and Hessian in each order, on the Poisson and the gamma fits (the
// gamma's dispersion is a parameter after the coefficients).
TEST_F(OuterFitTest, ACallAtTheKeptRhoTakesTheKeptFit) {
    for (uint32_t dist : {4u, 5u}) {
        for (int order = 0; order < 3; ++order) {
            SCOPED_TRACE("dist " + std::to_string(dist) + " order " + std::to_string(order));
            const OracleFit &f = fitOf(dist);
            makeRoute(f.dist, f.link);
            ASSERT_FALSE(HasFatalFailure());
            loadFit(f);
            ASSERT_EQ(qvaddFitOuter(e), QV_OK);
            const int32_t M = 2;
            std::vector<double> grad(M), hess(3);
            e->critGradOut = grad.data();
            e->critHessOut = hess.data();
            e->rho[0] += 0.25;
            e->rho[1] -= 0.5;
            QVADDCriterionFn first = order == 0   ? e->critObjective
                                     : order == 1 ? e->critGradient
                                                  : e->critHessian;
            QVADDCriterionFn second = order == 2 ? e->critObjective : e->critHessian;
            inst->callbacks->qvTaskRunner = countingRunner;
            ASSERT_TRUE(qvaddInnerKeepBegin(e));
            g_hessianPasses = 0;
            ASSERT_EQ(first(e), QV_OK);
            EXPECT_GT(g_hessianPasses, 0);
            g_hessianPasses = 0;
            ASSERT_EQ(second(e), QV_OK);
            EXPECT_EQ(g_hessianPasses, 0) << "no refit at the kept rho";
            const std::vector<double> *h = second == e->critHessian ? &hess : nullptr;
            const std::vector<double> kept = fitState(grad, h);
            qvaddInnerKeepEnd(e);
            EXPECT_EQ(e->innerKept, nullptr);
            ASSERT_EQ(second(e), QV_OK);
            expectSameBits(kept, fitState(grad, h));

            ASSERT_TRUE(qvaddInnerKeepBegin(e));
            ASSERT_EQ(first(e), QV_OK);
            e->rho[1] = std::nextafter(e->rho[1], 1.0);
            g_hessianPasses = 0;
            ASSERT_EQ(second(e), QV_OK);
            EXPECT_GT(g_hessianPasses, 0) << "another rho refits";
            qvaddInnerKeepEnd(e);
            inst->callbacks->qvTaskRunner = nullptr;
            destroy(inst);
            e = nullptr;
        }
    }
}

// A copy of the kept fit at rho A, put back after a fit at rho B displaced it, makes a call at
// A take it: no pass, and the same criterion, gradient, coefficients and inverse, bit for bit,
// as a fresh fit at A. Put back while the engine is at B it leaves B's kept fit in place;
// with a warm start in force there is no copy.
TEST_F(OuterFitTest, AKeptFitPutBackServesItsRhoAgain) {
    const OracleFit &f = fitOf(4);
    makeRoute(f.dist, f.link);
    ASSERT_FALSE(HasFatalFailure());
    loadFit(f);
    ASSERT_EQ(qvaddFitOuter(e), QV_OK);
    const int32_t M = 2;
    std::vector<double> grad(M), hess(3);
    e->critGradOut = grad.data();
    e->critHessOut = hess.data();
    const std::vector<double> a(e->rho, e->rho + M);
    const std::vector<double> b{a[0] + 0.5, a[1] - 0.25};
    const auto at = [&](const std::vector<double> &r) { std::copy(r.begin(), r.end(), e->rho); };
    inst->callbacks->qvTaskRunner = countingRunner;
    ASSERT_TRUE(qvaddInnerKeepBegin(e));
    at(a);
    ASSERT_EQ(e->critGradient(e), QV_OK);
    double *copy = qvaddInnerKeptCopy(e);
    ASSERT_NE(copy, nullptr);
    at(b);
    ASSERT_EQ(e->critGradient(e), QV_OK);
    at(a);
    qvaddInnerKeptPutBack(e, copy);
    g_hessianPasses = 0;
    ASSERT_EQ(e->critGradient(e), QV_OK);
    EXPECT_EQ(g_hessianPasses, 0) << "the copy serves A";
    const std::vector<double> kept = fitState(grad);
    qvaddInnerKeepEnd(e);
    ASSERT_EQ(e->critGradient(e), QV_OK);
    expectSameBits(kept, fitState(grad));

    // At B the copy of A does not displace B's kept fit.
    ASSERT_TRUE(qvaddInnerKeepBegin(e));
    ASSERT_EQ(e->critGradient(e), QV_OK);
    copy = qvaddInnerKeptCopy(e);
    ASSERT_NE(copy, nullptr);
    at(b);
    ASSERT_EQ(e->critGradient(e), QV_OK);
    qvaddInnerKeptPutBack(e, copy);
    g_hessianPasses = 0;
    ASSERT_EQ(e->critGradient(e), QV_OK);
    EXPECT_EQ(g_hessianPasses, 0) << "B's own kept fit";
    at(a);
    g_hessianPasses = 0;
    ASSERT_EQ(e->critGradient(e), QV_OK);
    EXPECT_GT(g_hessianPasses, 0) << "A refits";
    e->innerWarmStart = 1;
    EXPECT_EQ(qvaddInnerKeptCopy(e), nullptr);
    e->innerWarmStart = 0;
    qvaddInnerKeptPutBack(e, nullptr);
    qvaddInnerKeepEnd(e);
    inst->callbacks->qvTaskRunner = nullptr;
}

// A host task runner that fails one task code, or sets the engine's waiting interrupt when it
// runs it.
uint32_t g_failCode = 0;
bool g_interruptInstead = false;
QVStatus failingRunner(QVADDInstance *instance, uint32_t code) {
    if (code == g_failCode) {
        if (!g_interruptInstead) return 0x86FFC8EEu;
        instance->engine->interrupted = 1;
    }
    return qvaddRunTaskLocal(instance, code);
}

struct OuterFailTest : OuterFitTest {
    void SetUp() override {
        OuterFitTest::SetUp();
        g_failCode = 0;
        g_interruptInstead = false;
    }
    void open(uint32_t failCode, bool interrupt = false) {
        makeRoute(4, 4);
        if (HasFatalFailure()) return;
        loadFit(fitOf(4));
        g_failCode = failCode;
        g_interruptInstead = interrupt;
        inst->callbacks->qvTaskRunner = failingRunner;
    }
    void TearDown() override {
        if (inst) inst->callbacks->qvTaskRunner = nullptr;
        OuterFitTest::TearDown();
    }
};

TEST_F(OuterFailTest, FailedLogLikelihoodConstant) {
    open(QVADD_TASK_LOGLIK_CONST);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(qvaddFitOuter(e), QVADD_STATUS_RESOURCE);
}

// The final log-likelihood pass is the one failure that sets fitStatus.
TEST_F(OuterFailTest, FailedFinalLogLikelihood) {
    open(QVADD_TASK_OBJECTIVE);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(qvaddFitOuter(e), QVADD_MSG_FINAL_LOGLIK_FAILED);
    EXPECT_EQ(e->fitStatus, QVADD_MSG_FINAL_LOGLIK_FAILED);
    EXPECT_GT(e->smoothResult.status, 0) << "the search itself ran";
}

// Failing derivative passes fail the search; the route still ends with the summary and the
// tests.
TEST_F(OuterFailTest, FailedSearchStillSummarizes) {
    open(QVADD_TASK_FAMILY_TERMS);
    ASSERT_FALSE(HasFatalFailure());
    const QVStatus s = qvaddFitOuter(e);
    EXPECT_NE(s, QVADD_STATUS_RESOURCE);
    EXPECT_NE(s, QVADD_MSG_FINAL_LOGLIK_FAILED);
    EXPECT_EQ(e->fitStatus, 0u);
    EXPECT_FALSE(e->smoothResult.status >= 1 && e->smoothResult.status <= 9);
    EXPECT_GT(bases[0].edf, 0.0);
}

// An interrupt inside an inner fit fails that evaluation (-1 from the criterion, a failed
// callback for the optimizer); the route ends with its summary and no registration is left.
TEST_F(OuterFailTest, InterruptDuringTheSearch) {
    open(QVADD_TASK_DEVIANCE_OBJECTIVE, true);
    ASSERT_FALSE(HasFatalFailure());
    (void)qvaddFitOuter(e);
    EXPECT_EQ(e->interruptReg, nullptr);
    EXPECT_NE(e->smoothResult.status, 0) << "the search ran";
    EXPECT_GT(bases[0].edf, 0.0);
}

// Every resource call of the route made to fail in turn: 2 or the route's own statuses, and
// nothing is left live.
TEST_F(OuterFailTest, FailureInjectionSweep) {
    int64_t fired = 0;
    for (int64_t n = 1; n < 2000; ++n) {
        open(0);
        ASSERT_FALSE(HasFatalFailure());
        const int64_t before = qvHostFailures(host);
        qvHostFailAtAny(host, n);
        const QVStatus s = qvaddFitOuter(e);
        qvHostFailAtAny(host, 0);
        const bool hit = qvHostFailures(host) > before;
        if (hit) ++fired;
        EXPECT_TRUE(s == QV_OK || s == QVADD_STATUS_RESOURCE ||
                    s == QVADD_MSG_FINAL_LOGLIK_FAILED || hit)
            << n;
        inst->callbacks->qvTaskRunner = nullptr;
        destroy(inst);
        e = nullptr;
        EXPECT_EQ(qvHostLiveTotal(host), baseline) << "left alive after failure " << n;
        if (!hit) break;
    }
    EXPECT_GT(fired, 5);
}

} // namespace

} // namespace test_outer_fit
