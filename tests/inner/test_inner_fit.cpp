// The inner penalized fit at fixed smoothing parameters against mgcv's gam with the same
// design and penalties (paraPen, sp given): coefficients, and after the covariance step the
// deviance, its gradient and Hessian (penalty stripped) and the inverse of the penalized
// Hessian against mgcv's Vp.
#include <cmath>

#include "../common/ref_table.h"
#include "inner_fixture.h"

using namespace innertest;
using qvtest::near;

namespace {

struct InnerFit : InnerFixture {};

} // namespace

TEST_F(InnerFit, CoefficientsAndStrippedDerivativesAgainstMgcv) {
    for (const OracleFit &f : oracle().fits) {
        SCOPED_TRACE(f.index);
        setUpModel(f.dist, f.link, f.sp[0], f.sp[1]);
        if (HasFatalFailure()) return;
        ASSERT_EQ(fit(0, 1), 0) << "optimizer status " << e->innerResult.status;
        const std::vector<double> b = coef();
        for (int i = 0; i < K; ++i)
            EXPECT_TRUE(near(b[i], f.coef[i], 1e-7, 1e-9)) << i << ": " << b[i] << " " << f.coef[i];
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
        if (f.dist == 4 || f.dist == 2) {
            for (int i = 0; i < K * (K + 1) / 2; ++i)
                EXPECT_TRUE(near(2.0 * e->penHess[i], f.vp[i], 1e-6, 1e-10))
                    << i << ": " << 2.0 * e->penHess[i] << " " << f.vp[i];
        }
        EXPECT_EQ(e->sweepA, nullptr) << "the sweep object lives for one call";
    }
}

TEST_F(InnerFit, NormalIdentityConvergesInOneNewtonStep) {
    const OracleFit &f = oracle().fits.back();
    ASSERT_EQ(f.dist, 1u);
    setUpModel(1, 1, f.sp[0], f.sp[1]);
    if (HasFatalFailure()) return;
    e->technique = 3;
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
            if (technique) e->technique = technique;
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
