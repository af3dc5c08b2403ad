// The inner penalized fit at fixed smoothing parameters against mgcv's gam with the same
// design and penalties (paraPen, sp given): coefficients, and after the covariance step the
// deviance, its gradient and Hessian (penalty stripped) and the inverse of the penalized
// Hessian against mgcv's Vp.
#include <cmath>
#include <cstring>

#include "../common/ref_table.h"
#include "inner_fixture.h"

namespace test_inner_fit {

using namespace innertest;
using qvtest::near;

namespace {

struct InnerFit : InnerFixture {};

// The fit's coefficients against mgcv's.
void expectMgcvCoefficients(const OracleFit &f, const double *b, int32_t K) {
    for (int i = 0; i < K; ++i)
        EXPECT_TRUE(near(b[i], f.coef[i], 1e-7, 1e-9)) << i << ": " << b[i] << " " << f.coef[i];
}

} // namespace

TEST_F(InnerFit, CoefficientsAndStrippedDerivativesAgainstMgcv) {
    for (const OracleFit &f : oracle().fits) {
        SCOPED_TRACE(f.index);
        setUpModel(f.dist, f.link, f.sp[0], f.sp[1]);
        if (HasFatalFailure()) return;
        ASSERT_EQ(fit(0, 1), 0) << "optimizer status " << e->innerResult.status;
        expectMgcvCoefficients(f, e->coefficients, K);
        // The penalty is gone from the value, the gradient and the Hessian.
        EXPECT_TRUE(near(e->objValue, f.deviance, 1e-9, 0.0)) << e->objValue << " " << f.deviance;
        ASSERT_NE(e->gradOut, nullptr);
        ASSERT_NE(e->hessOut, nullptr);
        double gscale = 0.0;
        for (double g : f.grad) gscale = std::max(gscale, std::fabs(g));
        for (int i = 0; i < K; ++i)
            EXPECT_TRUE(near(e->gradOut[i], f.grad[i], 1e-6, 1e-6 * gscale))
                << i << ": " << e->gradOut[i] << " " << f.grad[i];
        double hscale = 0.0;
        for (double h : f.hess) hscale = std::max(hscale, std::fabs(h));
        for (int i = 0; i < K * (K + 1) / 2; ++i)
            EXPECT_TRUE(near(e->hessOut[i], f.hess[i], 1e-6, 1e-9 * hscale))
                << i << ": " << e->hessOut[i] << " " << f.hess[i];
        EXPECT_EQ(e->nSwept, K);
        // Vp of mgcv is the inverse of X'WX + S_lambda (phi = 1): twice penHess.
        if (f.dist == QVADD_DIST_POISSON || f.dist == QVADD_DIST_BINARY) {
            for (int i = 0; i < K * (K + 1) / 2; ++i)
                EXPECT_TRUE(near(2.0 * e->penHess[i], f.vp[i], 1e-6, 1e-10))
                    << i << ": " << 2.0 * e->penHess[i] << " " << f.vp[i];
        }
        EXPECT_EQ(e->sweepA, nullptr) << "the sweep object lives for one call";
    }
}

// mgcv's fits of fit_inner_r.txt and the inverse Gaussian 1/mu^2 fit of
// fit_inner_units_r.txt (tools/oracles/fit_inner_units_r.R) on the same design.
std::vector<OracleFit> unitsCases(std::vector<double> &igResponse) {
    std::vector<OracleFit> cases = oracle().fits;
    OracleFit ig;
    ig.index = 6;
    ig.dist = QVADD_DIST_INV_GAUSS;
    ig.link = QVADD_LINK_RECIP_SQ;
    for (const auto &t : qvtest::readTokens("fit_inner_units_r.txt")) {
        std::vector<double> v;
        for (size_t i = 1; i < t.size(); ++i) v.push_back(std::strtod(t[i].c_str(), nullptr));
        if (t[0] == "y") igResponse = v;
        if (t[0] == "fit") {
            ig.sp[0] = v[0];
            ig.sp[1] = v[1];
            ig.deviance = v[2];
        }
        if (t[0] == "coef") ig.coef = v;
    }
    cases.push_back(ig);
    return cases;
}

// Penalized columns in small or large units, under the optimizer's default settings: the
// columns times c and the penalties times c_i c_j leave the problem the same, with
// coefficients b_i / c_i, so mgcv's fit of the unscaled problem is the answer. The factors
// are powers of 2, so the scaled problem is exactly the unscaled one. Under the 1/mu^2 link,
// columns of 2^-30 stopped the fit short: its trust radius, a length in the coefficients'
// units, only doubled per iteration, the relative objective change fell below its tolerance
// first, and the full Newton step from there leaves the link's domain.
TEST_F(InnerFit, ColumnUnitsLeaveTheFitUnderDefaultSettings) {
    const double lo = std::ldexp(1.0, -30), hi = std::ldexp(1.0, 24);
    const std::vector<std::vector<double>> scales = {
        {1, 1, 1, 1, 1},      {lo, lo, lo, 1, 1},
        {lo, lo, lo, lo, lo}, {1, lo, 1, std::ldexp(1.0, -20), 1},
        {hi, hi, hi, 1, 1},   {lo, lo, lo, hi, hi}};
    std::vector<double> igResponse;
    for (const OracleFit &f : unitsCases(igResponse)) {
        ASSERT_FALSE(f.coef.empty());
        for (size_t c = 0; c < scales.size(); ++c) {
            SCOPED_TRACE(testing::Message() << f.index << " scales " << c);
            columnScale = scales[c];
            defaultSettings = true;
            if (f.dist == QVADD_DIST_INV_GAUSS) yValues = igResponse;
            setUpModel(f.dist, f.link, f.sp[0], f.sp[1]);
            columnScale.clear();
            yValues.clear();
            defaultSettings = false;
            if (HasFatalFailure()) return;
            ASSERT_EQ(fit(0, 1), 0) << "optimizer status " << e->innerResult.status;
            const std::vector<double> b = coef();
            for (int i = 0; i < K; ++i) {
                const double unscaled = i < 2 ? b[i] : b[i] * scales[c][i - 2];
                EXPECT_TRUE(near(unscaled, f.coef[i], 1e-6, 1e-8))
                    << i << ": " << unscaled << " " << f.coef[i];
            }
            EXPECT_TRUE(near(e->objValue, f.deviance, 1e-9, 0.0))
                << e->objValue << " " << f.deviance;
        }
    }
}

TEST_F(InnerFit, NormalIdentityConvergesInOneNewtonStep) {
    const OracleFit &f = oracle().fits.back();
    ASSERT_EQ(f.dist, 1u);
    setUpModel(1, 1, f.sp[0], f.sp[1]);
    if (HasFatalFailure()) return;
    e->fitSettings.technique = 3;
    ASSERT_EQ(fit(0, 1), 0);
    EXPECT_LE(e->innerResult.iterations, 1);
    for (int i = 0; i < K; ++i) EXPECT_TRUE(near(e->coefficients[i], f.coef[i], 1e-9, 1e-11)) << i;
}

TEST_F(InnerFit, RidgeStaysInValueAndGradientButLeavesTheHessian) {
    const OracleFit &f = oracle().fits[0];
    setUpModel(f.dist, f.link, f.sp[0], f.sp[1]);
    if (HasFatalFailure()) return;
    const double r = 0.25;
    e->ridge = r;
    ASSERT_EQ(fit(0, 1), 0);
    const double *b = e->coefficients;
    double bb = 0.0;
    for (int i = 0; i < K; ++i) bb += b[i] * b[i];
    // The fit minimizes D + penalty + r|b|^2: the gradient of what is left is -2 lambda S b
    // (the stripped penalty's), so D' + 2rb + 2 lambda S b = 0.
    std::vector<double> pg(e->gradOut, e->gradOut + K);
    const std::vector<double> SA = unpack(oracle().SA, 3), SB = unpack(oracle().SB, 2);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) pg[2 + i] += 2 * f.sp[0] * SA[i * 3 + j] * b[2 + j];
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) pg[5 + i] += 2 * f.sp[1] * SB[i * 2 + j] * b[5 + j];
    for (int i = 0; i < K; ++i) EXPECT_NEAR(pg[i], 0.0, 1e-6) << i;
    // The ridge's 2r is gone from the diagonal: the Hessian is the deviance's at b, which
    // the deviance Hessian pass gives directly.
    std::vector<double> h(e->hessOut, e->hessOut + K * (K + 1) / 2);
    const double value = e->objValue;
    std::vector<double> g(K + 1), hh(K * (K + 1) / 2 + 1);
    e->gradOut = g.data();
    e->hessOut = hh.data();
    e->objScale = -1.0;
    ASSERT_EQ(run(QVADD_TASK_DEVIANCE_HESSIAN), 0u);
    for (int i = 0; i < K * (K + 1) / 2; ++i) EXPECT_TRUE(near(h[i], hh[i], 1e-12, 1e-12)) << i;
    EXPECT_TRUE(near(value, e->objValue + r * bb, 1e-12, 0.0));
}

// After the fit the Hessian, gradient and value describe the returned coefficients, however
// the finishing Newton steps ended: the deviance passes at those coefficients give them again.
TEST_F(InnerFit, StateAfterTheFitBelongsToTheReturnedCoefficients) {
    for (const OracleFit &f : oracle().fits) {
        for (int32_t technique : {0, 3}) {
            SCOPED_TRACE(testing::Message() << f.index << " technique " << technique);
            setUpModel(f.dist, f.link, f.sp[0], f.sp[1]);
            if (HasFatalFailure()) return;
            if (technique) e->fitSettings.technique = technique;
            ASSERT_EQ(fit(0, 1), 0);
            ASSERT_NE(e->hessOut, nullptr);
            ASSERT_NE(e->gradOut, nullptr);
            const int P = K * (K + 1) / 2;
            const std::vector<double> h(e->hessOut, e->hessOut + P), g(e->gradOut, e->gradOut + K);
            const double value = e->objValue;
            std::vector<double> gg(K + 1), hh(P + 1);
            e->gradOut = gg.data();
            e->hessOut = hh.data();
            e->objScale = -1.0;
            ASSERT_EQ(run(QVADD_TASK_DEVIANCE_HESSIAN), 0u);
            double hscale = 0.0, gscale = 0.0;
            for (int i = 0; i < P; ++i) hscale = std::max(hscale, std::fabs(hh[i]));
            for (int i = 0; i < K; ++i) gscale = std::max(gscale, std::fabs(gg[i]));
            for (int i = 0; i < P; ++i) EXPECT_TRUE(near(h[i], hh[i], 1e-12, 1e-13 * hscale)) << i;
            for (int i = 0; i < K; ++i) EXPECT_TRUE(near(g[i], gg[i], 1e-9, 1e-11 * gscale)) << i;
            EXPECT_TRUE(near(value, e->objValue, 1e-12, 0.0)) << value << " " << e->objValue;
        }
    }
}

namespace {

// A host task runner that records every pass of the inner fit's callbacks with the
// coefficients it ran at.
struct PassRecord {
    uint32_t code;
    std::vector<double> point;
};
std::vector<PassRecord> g_passes;
QVStatus recordingRunner(QVADDInstance *instance, uint32_t code) {
    const QVADDEngine *en = instance->engine;
    if (code >= QVADD_TASK_DEVIANCE_OBJECTIVE && code <= QVADD_TASK_DEVIANCE_HESSIAN)
        g_passes.push_back(
            {code, std::vector<double>(en->coefficients, en->coefficients + en->nParms)});
    return qvaddRunTaskLocal(instance, code);
}

bool samePoint(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), 8 * a.size()) == 0;
}

} // namespace

// The evaluations one inner fit holds change no bit of the fit: coefficients, value,
// gradient, Hessian, inverse, the derivative arrays and the callback counts equal those of the
// fit that runs a pass for every callback, on both routes and for four techniques. With them
// no pass runs at a point where the Hessian pass already ran, and with a technique of Newton
// type the objective and gradient passes give way to the Hessian pass at the same point.
TEST_F(InnerFit, HeldEvaluationsRunNoPassTwiceAndChangeNoBit) {
    struct Run {
        std::vector<double> state;
        std::vector<PassRecord> passes;
    };
    const std::vector<double> rho = {std::log(0.7), std::log(2.0)};
    for (const OracleFit &f : oracle().fits) {
        for (uint32_t route : {0u, 1u}) {
            for (int32_t technique : {0, 3, 4, 10}) {
                SCOPED_TRACE(testing::Message()
                             << f.index << " route " << route << " technique " << technique);
                Run runs[2];
                for (int reuse = 0; reuse < 2; ++reuse) {
                    if (route == 0)
                        setUpModel(f.dist, f.link, qvMissing(), qvMissing(), rho);
                    else
                        setUpModel(f.dist, f.link, f.sp[0], f.sp[1]);
                    if (HasFatalFailure()) return;
                    e->fitSettings.technique = static_cast<uint32_t>(technique);
                    inst->callbacks->qvTaskRunner = recordingRunner;
                    g_passes.clear();
                    qvaddInnerReuseEvaluations(reuse == 1);
                    const int32_t status = fit(route == 0 ? 2 : 0, route);
                    qvaddInnerReuseEvaluations(true);
                    inst->callbacks->qvTaskRunner = nullptr;
                    ASSERT_EQ(status, 0) << e->innerResult.status;
                    EXPECT_EQ(e->innerEvals, nullptr) << "the evaluations live for one fit";
                    const int P = K * (K + 1) / 2;
                    std::vector<double> &v = runs[reuse].state;
                    v.assign(e->coefficients, e->coefficients + e->nParms);
                    v.push_back(e->objValue);
                    v.insert(v.end(), e->gradOut, e->gradOut + K);
                    v.insert(v.end(), e->hessOut, e->hessOut + P);
                    v.insert(v.end(), e->penHess, e->penHess + P);
                    v.insert(v.end(), e->work, e->work + e->workSize);
                    const QVOptResult &r = e->innerResult;
                    for (int32_t c : {r.status, r.iterations, r.evaluations, r.objCalls,
                                      r.gradCalls, r.hessCalls})
                        v.push_back(c);
                    runs[reuse].passes = g_passes;
                }
                ASSERT_EQ(runs[0].state.size(), runs[1].state.size());
                for (size_t i = 0; i < runs[0].state.size(); ++i)
                    ASSERT_EQ(std::memcmp(&runs[0].state[i], &runs[1].state[i], 8), 0)
                        << "entry " << i << ": " << runs[0].state[i] << " " << runs[1].state[i];
                const std::vector<PassRecord> &held = runs[1].passes;
                size_t hessian = 0, other = 0;
                for (size_t i = 0; i < held.size(); ++i) {
                    if (held[i].code == QVADD_TASK_DEVIANCE_HESSIAN)
                        ++hessian;
                    else
                        ++other;
                    for (size_t j = 0; j < i; ++j) {
                        if (held[j].code != QVADD_TASK_DEVIANCE_HESSIAN) continue;
                        EXPECT_FALSE(samePoint(held[i].point, held[j].point))
                            << "pass " << i << " (task " << held[i].code
                            << ") repeats the Hessian pass " << j;
                    }
                }
                EXPECT_LT(held.size(), runs[0].passes.size());
                if (technique != 10) {
                    // Only after a Hessian pass run ahead that went unasked.
                    EXPECT_LE(other, hessian / 4 + 1) << hessian << " Hessian passes";
                }
            }
        }
    }
}

// Within a smoothing search (the inner fits between qvaddInnerKeepBegin and qvaddInnerKeepEnd)
// the fits from the intercept-only start take the first fit's Hessian pass there: the Hessian
// pass runs once at the start for all of them, and every fit's bits (coefficients, value,
// gradient, Hessian, inverse and derivative arrays) equal those of fits that run a pass for
// every callback. The held evaluation goes with the search.
TEST_F(InnerFit, TheStartEvaluationServesEveryFitOfASearch) {
    const std::vector<std::vector<double>> rhos = {{std::log(0.7), std::log(2.0)},
                                                   {std::log(3.0), std::log(0.2)},
                                                   {std::log(1.5), std::log(1.5)}};
    for (const OracleFit &f : oracle().fits) {
        SCOPED_TRACE(testing::Message() << f.index);
        std::vector<double> states[2];
        std::vector<PassRecord> passes[2];
        for (int reuse = 0; reuse < 2; ++reuse) {
            setUpModel(f.dist, f.link, qvMissing(), qvMissing(), rhos[0]);
            if (HasFatalFailure()) return;
            inst->callbacks->qvTaskRunner = recordingRunner;
            g_passes.clear();
            qvaddInnerReuseEvaluations(reuse == 1);
            ASSERT_TRUE(qvaddInnerKeepBegin(e));
            for (const std::vector<double> &rho : rhos) {
                setRho(rho);
                const int32_t status = fit(2, 0);
                ASSERT_EQ(status, 0) << e->innerResult.status;
                const int P = K * (K + 1) / 2;
                std::vector<double> &v = states[reuse];
                v.insert(v.end(), e->coefficients, e->coefficients + e->nParms);
                v.push_back(e->objValue);
                v.insert(v.end(), e->gradOut, e->gradOut + K);
                v.insert(v.end(), e->hessOut, e->hessOut + P);
                v.insert(v.end(), e->penHess, e->penHess + P);
                v.insert(v.end(), e->work, e->work + e->workSize);
            }
            qvaddInnerKeepEnd(e);
            EXPECT_EQ(e->innerStart, nullptr);
            qvaddInnerReuseEvaluations(true);
            inst->callbacks->qvTaskRunner = nullptr;
            passes[reuse] = g_passes;
        }
        ASSERT_EQ(states[0].size(), states[1].size());
        for (size_t i = 0; i < states[0].size(); ++i)
            ASSERT_EQ(std::memcmp(&states[0][i], &states[1][i], 8), 0)
                << "entry " << i << ": " << states[0][i] << " " << states[1][i];
        // Every fit's first pass is at the start.
        ASSERT_FALSE(passes[0].empty());
        const std::vector<double> start = passes[0].front().point;
        const auto count = [&](const std::vector<PassRecord> &run, bool hessianOnly) {
            int32_t n = 0;
            for (const PassRecord &p : run)
                n += samePoint(p.point, start) &&
                     (!hessianOnly || p.code == QVADD_TASK_DEVIANCE_HESSIAN);
            return n;
        };
        EXPECT_GE(count(passes[0], false), static_cast<int32_t>(rhos.size()));
        EXPECT_EQ(count(passes[1], true), 1);
        EXPECT_EQ(count(passes[1], false), 1);
    }
}

// The probes of a search's end start warm, one after another, at the end's solution: the
// first probe's Hessian pass there serves the later ones, and every fit's bits equal those of
// fits that run a pass for every callback. A fit that starts at its own solution runs at most
// a Newton step more: its steps at the rounding of the gradient end.
TEST_F(InnerFit, TheWarmStartEvaluationServesEveryProbeFromThere) {
    const std::vector<double> end = {std::log(0.7), std::log(2.0)};
    const std::vector<std::vector<double>> probes = {{std::log(0.7), std::log(2.0)},
                                                     {std::log(0.7) + 3.0, std::log(2.0)},
                                                     {std::log(0.7), std::log(2.0) - 6.0},
                                                     {std::log(0.7) - 9.0, std::log(2.0) + 9.0}};
    for (const OracleFit &f : oracle().fits) {
        SCOPED_TRACE(testing::Message() << f.index);
        std::vector<double> states[2], b0;
        std::vector<PassRecord> passes[2];
        size_t firstFit = 0; // Hessian passes of the first probe, with reuse
        for (int reuse = 0; reuse < 2; ++reuse) {
            setUpModel(f.dist, f.link, qvMissing(), qvMissing(), end);
            if (HasFatalFailure()) return;
            ASSERT_EQ(fit(2, 0), 0) << e->innerResult.status;
            b0.assign(e->coefficients, e->coefficients + e->nParms);
            inst->callbacks->qvTaskRunner = recordingRunner;
            g_passes.clear();
            qvaddInnerReuseEvaluations(reuse == 1);
            ASSERT_TRUE(qvaddInnerKeepBegin(e));
            for (const std::vector<double> &rho : probes) {
                setRho(rho);
                std::memcpy(e->coefficients, b0.data(), sizeof(double) * b0.size());
                e->innerWarmStart = 1;
                const int32_t status = fit(2, 0);
                e->innerWarmStart = 0;
                ASSERT_EQ(status, 0) << e->innerResult.status;
                if (reuse == 1 && &rho == &probes[0])
                    for (const PassRecord &p : g_passes)
                        firstFit += p.code == QVADD_TASK_DEVIANCE_HESSIAN;
                const int P = K * (K + 1) / 2;
                std::vector<double> &v = states[reuse];
                v.insert(v.end(), e->coefficients, e->coefficients + e->nParms);
                v.push_back(e->objValue);
                v.insert(v.end(), e->hessOut, e->hessOut + P);
                v.insert(v.end(), e->penHess, e->penHess + P);
            }
            qvaddInnerKeepEnd(e);
            qvaddInnerReuseEvaluations(true);
            inst->callbacks->qvTaskRunner = nullptr;
            passes[reuse] = g_passes;
        }
        ASSERT_EQ(states[0].size(), states[1].size());
        for (size_t i = 0; i < states[0].size(); ++i)
            ASSERT_EQ(std::memcmp(&states[0][i], &states[1][i], 8), 0)
                << "entry " << i << ": " << states[0][i] << " " << states[1][i];
        const auto atStart = [&](const std::vector<PassRecord> &run) {
            int32_t n = 0;
            for (const PassRecord &p : run)
                n += samePoint(p.point, b0) && p.code == QVADD_TASK_DEVIANCE_HESSIAN;
            return n;
        };
        EXPECT_GE(atStart(passes[0]), static_cast<int32_t>(probes.size()));
        EXPECT_EQ(atStart(passes[1]), 1);
        // The first probe is the end itself: one Hessian pass at most, with the start held.
        EXPECT_LE(firstFit, 1u);
    }
}

namespace {
// A runner whose Hessian passes return the gradient with a relative error of `noiseShare`, as a
// pass's rounding gives it (a fixed sequence).
double g_noiseShare = 0.0;
uint64_t g_noiseState = 0;
QVStatus noisyRunner(QVADDInstance *instance, uint32_t code) {
    const QVStatus s = recordingRunner(instance, code);
    QVADDEngine *en = instance->engine;
    if (s == QV_OK && code == QVADD_TASK_DEVIANCE_HESSIAN && en->gradOut)
        for (int32_t i = 0; i < en->nCoef; ++i) {
            g_noiseState = g_noiseState * 6364136223846793005ull + 1442695040888963407ull;
            const double u = static_cast<double>(g_noiseState >> 11) * 0x1p-53 - 0.5;
            en->gradOut[i] += g_noiseShare * u * std::fabs(en->gradOut[i]);
        }
    return s;
}
} // namespace

// Newton steps on the rounding of the gradient end. With every Hessian pass's gradient off by
// 1e-10 of itself, the fit from the intercept-only start still reaches mgcv's coefficients,
// and a fit started at its own solution ends after one Newton step at most, where steps of
// noise went on to the step limit (9 Hessian passes).
TEST_F(InnerFit, NewtonStepsOnTheGradientsRoundingEnd) {
    for (const OracleFit &f : oracle().fits) {
        SCOPED_TRACE(f.index);
        setUpModel(f.dist, f.link, f.sp[0], f.sp[1]);
        if (HasFatalFailure()) return;
        inst->callbacks->qvTaskRunner = noisyRunner;
        g_noiseShare = 1e-10;
        g_noiseState = 1;
        ASSERT_EQ(fit(0, 1), 0) << e->innerResult.status;
        expectMgcvCoefficients(f, e->coefficients, K);
        g_passes.clear();
        e->innerWarmStart = 1;
        const int32_t status = fit(0, 1);
        e->innerWarmStart = 0;
        inst->callbacks->qvTaskRunner = nullptr;
        g_noiseShare = 0.0;
        ASSERT_EQ(status, 0);
        int32_t hessian = 0;
        for (const PassRecord &p : g_passes) hessian += p.code == QVADD_TASK_DEVIANCE_HESSIAN;
        EXPECT_LE(hessian, 2);
        expectMgcvCoefficients(f, e->coefficients, K);
    }
}

} // namespace test_inner_fit
