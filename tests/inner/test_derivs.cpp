// Derivatives of the inner fit's coefficients in the log smoothing parameters against
// central differences of the fit itself (against mgcv's coefficients elsewhere), and the data
// Hessian's derivatives H1 and H2 against differences of the deviance Hessian along the fit.
#include <cmath>

#include "../common/ref_table.h"
#include "inner_fixture.h"
#include "qvmat_packed.h"

namespace test_derivs {

using namespace innertest;
using qvtest::near;

namespace {

struct Derivs : InnerFixture {
    int32_t M = 0;
    std::vector<double> rho0;
    QVADDDerivLayout L{};

    void model(uint32_t dist, uint32_t link, double lamA, double lamB, std::vector<double> rho,
               double scale = 1.0) {
        rho0 = rho;
        setUpModel(dist, link, lamA, lamB, rho, 2, scale);
        if (HasFatalFailure()) return;
        M = e->nSmooth;
        ASSERT_EQ(M, static_cast<int32_t>(rho.size()));
        L = qvaddDerivLayout(K, K, M);
    }
    // Coefficients at rho (a performance-route fit: no derivatives).
    std::vector<double> coefAt(const std::vector<double> &rho) {
        std::copy(rho.begin(), rho.end(), rhoBuf.begin());
        EXPECT_EQ(fit(0, 1), 0);
        return coef();
    }
    // The deviance Hessian at the fit at rho (what the covariance step leaves in hessOut).
    std::vector<double> hessAt(const std::vector<double> &rho) {
        std::copy(rho.begin(), rho.end(), rhoBuf.begin());
        EXPECT_EQ(fit(0, 1), 0);
        return std::vector<double>(e->hessOut, e->hessOut + K * (K + 1) / 2);
    }
    // d_j at rho by the derivative step.
    std::vector<double> d1At(const std::vector<double> &rho, int j) {
        std::copy(rho.begin(), rho.end(), rhoBuf.begin());
        EXPECT_EQ(fit(1, 0), 0);
        return std::vector<double>(e->work + L.d1 + j * K, e->work + L.d1 + (j + 1) * K);
    }
    std::vector<double> arr(int64_t at, int64_t n) const {
        return std::vector<double>(e->work + at, e->work + at + n);
    }
};

template <class F>
std::vector<double> centralDiff(const std::vector<double> &rho, int j, double h, F &&f) {
    std::vector<double> p = rho, m = rho;
    p[j] += h;
    m[j] -= h;
    const std::vector<double> a = f(p), b = f(m);
    std::vector<double> r(a.size());
    for (size_t i = 0; i < r.size(); ++i) r[i] = (a[i] - b[i]) / (2 * h);
    return r;
}

void expectNear(const std::vector<double> &got, const std::vector<double> &want, double rel,
                const char *what) {
    ASSERT_EQ(got.size(), want.size());
    double scale = 0.0;
    for (double w : want) scale = std::max(scale, std::fabs(w));
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(near(got[i], want[i], rel, rel * scale)) << what << " " << i;
}

struct Case {
    uint32_t dist, link;
    double lamB; // missing: estimated
    std::vector<double> rho;
};
const Case kCases[] = {
    {4, 4, qvMissing(), {std::log(0.7), std::log(2.0)}}, // Poisson, M = 2
    {4, 4, 2.0, {std::log(0.7)}},                        // Poisson, M = 1 and a fixed term
    {5, 4, qvMissing(), {std::log(0.6), std::log(3.0)}}, // gamma, M = 2
    {5, 4, 3.0, {std::log(0.6)}},                        // gamma, M = 1 and a fixed term
};

} // namespace

TEST_F(Derivs, CoefficientDerivativesAgainstDifferencesOfTheFit) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.dist * 10 + static_cast<int>(c.rho.size()));
        model(c.dist, c.link, qvMissing(), c.lamB, c.rho, c.dist == QVADD_DIST_GAMMA ? 2.5 : 1.0);
        if (HasFatalFailure()) return;
        ASSERT_EQ(fit(2, 0), 0) << e->innerResult.status;
        const std::vector<double> D1 = arr(L.d1, int64_t{M} * K), D2 = arr(L.d2, L.h1 - L.d2);
        const std::vector<double> H1 = arr(L.h1, L.h2 - L.h1);
        const int64_t tk = K * (K + 1) / 2;
        // C = E - E H E (E the inverse of the penalized Hessian, H the deviance Hessian), by
        // dense products, then the traces tr(C H2_jk) after it.
        const std::vector<double> C = arr(L.h2, tk), traces = arr(L.h2 + tk, M * (M + 1) / 2);
        {
            const std::vector<double> E = unpack(e->penHess, K), H = unpack(e->hessOut, K);
            std::vector<double> want(tk);
            for (int i = 0; i < K; ++i)
                for (int j = 0; j <= i; ++j) {
                    double ehe = 0.0;
                    for (int a = 0; a < K; ++a)
                        for (int b = 0; b < K; ++b)
                            ehe += E[i * K + a] * H[a * K + b] * E[b * K + j];
                    want[i * (i + 1) / 2 + j] = E[i * K + j] - ehe;
                }
            expectNear(C, want, 1e-12, "C");
        }
        const double h = 1e-4;
        for (int j = 0; j < M; ++j) {
            const std::vector<double> dj(D1.begin() + j * K, D1.begin() + (j + 1) * K);
            expectNear(dj, centralDiff(rho0, j, h, [&](auto &r) { return coefAt(r); }), 1e-6,
                       "d_j");
            // H1_j: the deviance Hessian's derivative along the fit.
            const std::vector<double> h1(H1.begin() + j * tk, H1.begin() + (j + 1) * tk);
            expectNear(h1, centralDiff(rho0, j, 1e-4, [&](auto &r) { return hessAt(r); }), 1e-6,
                       "H1_j");
        }
        for (int j = 0; j < M; ++j)
            for (int k = 0; k <= j; ++k) {
                const int p = j * (j + 1) / 2 + k;
                const std::vector<double> djk(D2.begin() + p * K, D2.begin() + (p + 1) * K);
                expectNear(djk, centralDiff(rho0, k, h, [&](auto &r) { return d1At(r, j); }), 1e-6,
                           "d_jk");
                // H2_jk: derivative in rho_k of the derivative step's H1_j, met with C.
                const std::vector<double> want = centralDiff(rho0, k, 1e-4, [&](auto &r) {
                    std::copy(r.begin(), r.end(), rhoBuf.begin());
                    EXPECT_EQ(fit(1, 0), 0);
                    return arr(L.h1 + j * tk, tk);
                });
                std::vector<double> absC(C), absW(want);
                for (double &v : absC) v = std::fabs(v);
                for (double &v : absW) v = std::fabs(v);
                const double scale = matPackedTraceProduct(absC.data(), absW.data(), K);
                EXPECT_TRUE(near(traces[p], matPackedTraceProduct(C.data(), want.data(), K), 1e-5,
                                 1e-5 * scale))
                    << "tr(C H2_jk) " << p;
            }
    }
}

TEST_F(Derivs, NormalIdentityRunsNoDerivativePass) {
    model(1, 1, qvMissing(), qvMissing(), {std::log(2.0), std::log(0.8)});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(e->gaussianIdentity);
    ASSERT_EQ(fit(2, 0), 0);
    for (double v : arr(L.h1, L.scratch - L.h1)) EXPECT_EQ(v, 0.0);
    const std::vector<double> D2 = arr(L.d2, L.h1 - L.d2);
    const double h = 1e-4;
    for (int j = 0; j < M; ++j)
        for (int k = 0; k <= j; ++k) {
            const int p = j * (j + 1) / 2 + k;
            const std::vector<double> djk(D2.begin() + p * K, D2.begin() + (p + 1) * K);
            expectNear(djk, centralDiff(rho0, k, h, [&](auto &r) { return d1At(r, j); }), 1e-6,
                       "d_jk");
        }
}

TEST_F(Derivs, FixedSmoothingParametersOnlyInvertAndStrip) {
    const OracleFit &f = oracle().fits[0];
    model(f.dist, f.link, f.sp[0], f.sp[1], {});
    if (HasFatalFailure()) return;
    ASSERT_EQ(M, 0);
    ASSERT_EQ(fit(2, 0), 0);
    EXPECT_TRUE(near(e->objValue, f.deviance, 1e-9));
    EXPECT_EQ(e->nSwept, K);
}

TEST_F(Derivs, AliasedParameterHasZeroDerivativeRows) {
    // Column x carries nothing (every value 0): its Hessian row and column vanish, the sweep
    // refuses the pivot, and every derivative keeps a zero there.
    model(4, 4, qvMissing(), qvMissing(), {std::log(0.7), std::log(2.0)});
    if (HasFatalFailure()) return;
    for (auto &in : inputs)
        for (size_t r = 0; r * in->rowBytes < in->data.size(); ++r) {
            double *v = reinterpret_cast<double *>(in->data.data() + r * in->rowBytes);
            v[passtest::kParmOffset / 8 + 1] = 0.0;
        }
    ASSERT_EQ(fit(2, 0), 0) << e->innerResult.status;
    EXPECT_EQ(e->nSwept, K - 1);
    EXPECT_EQ(e->pivotFlags[1], '0');
    for (int v = 0; v < M + M * (M + 1) / 2; ++v) EXPECT_EQ(e->work[L.d1 + v * K + 1], 0.0) << v;
}

} // namespace test_derivs
