// Derivative passes of the working Hessian (tasks 27, 28) against finite differences of the
// Hessian passes along the coefficient derivatives: H1_j is the derivative of the deviance
// Hessian's row sums along b_j, H2_jl its second derivative along b_j, b_l plus the first
// along b_jl, which task 28 gives as tr(C H2_jl) with the C it is given; with k among the
// parameters the (K+1)-triangles and H2 are derivatives of task 15's Hessian of -2 log L.
// The pair vectors are T_jl = H1_j b_l.
#include <cmath>

#include "../common/ref_table.h"
#include "deriv_fixture.h"
#include "qvadd_family.h"
#include "qvmat_packed.h"

namespace test_hessian_derivs {

using namespace passtest;
using qvtest::near;

namespace {

struct HDerivFixture : DerivFixture {
    int32_t M = 2;
    std::vector<double> work; // D1 then D2, vectors of K' doubles
    int32_t Kp = 0;

    // D1 and D2 of fixed values; k's entries (s = 1) non-zero; then room for the first
    // derivatives' triangles and task 28's C, of fixed values too.
    void setDerivs(int32_t m) {
        M = m;
        Kp = K + e->shapeInParms;
        const int32_t P = M * (M + 1) / 2;
        const size_t tk = static_cast<size_t>(K) * (K + 1) / 2;
        work.assign(static_cast<size_t>(Kp) * (M + P) + tk * (M + 1), 0.0);
        for (size_t i = 0; i < work.size(); ++i)
            work[i] = 0.3 * std::sin(1.7 * static_cast<double>(i) + 0.4);
        e->nSmooth = M;
        e->work = work.empty() ? nullptr : work.data();
        e->workSize = work.size();
        e->innerDim = static_cast<uint64_t>(Kp);
    }
    const double *D1(int32_t j) const { return work.data() + static_cast<size_t>(Kp) * j; }
    const double *D2(int32_t p) const { return work.data() + static_cast<size_t>(Kp) * (M + p); }
    const double *C() const {
        return work.data() + work.size() - static_cast<size_t>(K) * (K + 1) / 2;
    }
    // tr(C H) of a packed symmetric H, for task 28's sums.
    double traceC(const std::vector<double> &H) const {
        return matPackedTraceProduct(C(), H.data(), K);
    }
    std::vector<double> result(uint32_t code) {
        e->innerDim = static_cast<uint64_t>(Kp);
        std::copy(theta.begin(), theta.end(), e->coefficients);
        last = run(code);
        const uint64_t n = qvaddTask27Length(e, code);
        const double *s = e->workers[0].scratch;
        return s ? std::vector<double>(s, s + n) : std::vector<double>{};
    }
    // The Hessian block of the given pass (over m parameters) at theta + step along dir.
    std::vector<double> hessAt(Kind k, uint64_t m, const std::vector<double> &base,
                               const double *dir, int32_t n, double step) {
        for (int32_t i = 0; i < n; ++i) theta[i] = base[i] + step * dir[i];
        std::vector<double> h = hessian(k, m).hess;
        theta = base;
        return h;
    }
};

void expectNear(const std::vector<double> &got, const std::vector<double> &want, double rel,
                double abs, const char *what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(near(got[i], want[i], rel, abs))
            << what << " " << i << ": " << got[i] << " " << want[i];
}

// (Fourth-order) central difference of the packed Hessian along dir.
template <class H> std::vector<double> slope(H &&hess, double h) {
    const std::vector<double> a = hess(2 * h), b = hess(h), c = hess(-h), d = hess(-2 * h);
    std::vector<double> r(a.size());
    for (size_t i = 0; i < r.size(); ++i) r[i] = (-a[i] + 8 * b[i] - 8 * c[i] + d[i]) / (12 * h);
    return r;
}

const FamilyCase kCases[] = {
    {4, 4, 1.0, {0.3, 0.8, 0.2, -0.3}},  // Poisson, log
    {2, 2, 1.0, {-0.2, 1.1, 0.4, -0.5}}, // binary, logit
    {5, 4, 2.5, {0.3, 0.8, 0.2, -0.3}},  // gamma, log
    {7, 4, 0.4, {0.3, 0.8, 0.2, -0.3}},  // negative binomial, log, k fixed
};

} // namespace

TEST_F(HDerivFixture, Task27AgainstDifferencesOfTheDevianceHessian) {
    for (const FamilyCase &c : kCases) {
        for (Form f : {Form::General, Form::Intercept}) {
            SCOPED_TRACE(c.dist * 10 + c.link + (f == Form::General ? 0 : 100));
            setUp(c, false, f, 3);
            if (HasFatalFailure()) return;
            K = static_cast<int32_t>(theta.size());
            e->objScale = -1.0;
            e->fitSettings.technique = 2;
            setDerivs(2);
            const std::vector<double> r = result(27);
            ASSERT_EQ(last, 0u);
            const int32_t P = M * (M + 1) / 2;
            const uint64_t tk = tri(K);
            const std::vector<double> base = theta;
            for (int32_t j = 0; j < M; ++j) {
                const std::vector<double> H1(r.begin() + K * P + j * tk,
                                             r.begin() + K * P + (j + 1) * tk);
                // Task 25's Hessian at objective scale -1 is the sum of f h2 x x'.
                const std::vector<double> d = slope(
                    [&](double s) { return hessAt(Kind::Deviance, K, base, D1(j), K, s); }, 1e-3);
                expectNear(H1, d, 1e-6, 1e-8, "H1");
                // T_jl = H1_j b_l.
                for (int32_t l = 0; l <= j; ++l) {
                    const double *T = r.data() + static_cast<size_t>(K) * (j * (j + 1) / 2 + l);
                    for (int32_t i = 0; i < K; ++i) {
                        double want = 0.0;
                        for (int32_t q = 0; q < K; ++q) {
                            const int32_t a = i > q ? i : q, b = i > q ? q : i;
                            want += H1[a * (a + 1) / 2 + b] * D1(l)[q];
                        }
                        EXPECT_TRUE(near(T[i], want, 1e-12, 1e-13)) << j << l << i;
                    }
                }
            }
            // Outside techniques 2 to 4 the pair vectors stay 0 while H1 is summed alike.
            e->fitSettings.technique = 1;
            const std::vector<double> r1 = result(27);
            ASSERT_EQ(last, 0u);
            for (int32_t i = 0; i < K * P; ++i) EXPECT_EQ(r1[i], 0.0);
            for (size_t i = K * P; i < r.size(); ++i) EXPECT_TRUE(near(r1[i], r[i], 1e-13, 1e-14));
        }
    }
}

TEST_F(HDerivFixture, Task28AgainstSecondDifferencesOfTheDevianceHessian) {
    for (const FamilyCase &c : kCases) {
        SCOPED_TRACE(c.dist * 10 + c.link);
        setUp(c, false, Form::General, 3);
        if (HasFatalFailure()) return;
        K = static_cast<int32_t>(theta.size());
        e->objScale = -1.0;
        setDerivs(3);
        const std::vector<double> r = result(28);
        ASSERT_EQ(last, 0u);
        ASSERT_EQ(r.size(), static_cast<size_t>(M * (M + 1) / 2));
        const uint64_t tk = tri(K);
        const std::vector<double> base = theta;
        const double h = 1e-3;
        int32_t p = 0;
        for (int32_t j = 0; j < M; ++j)
            for (int32_t l = 0; l <= j; ++l, ++p) {
                // Mixed second difference along b_j, b_l, plus the slope along b_jl.
                std::vector<double> dir(K);
                const auto at = [&](double s, double t) {
                    for (int32_t i = 0; i < K; ++i) dir[i] = s * D1(j)[i] + t * D1(l)[i];
                    return hessAt(Kind::Deviance, K, base, dir.data(), K, 1.0);
                };
                const std::vector<double> a = at(h, h), b = at(h, -h), c2 = at(-h, h),
                                          d = at(-h, -h);
                const std::vector<double> u = slope(
                    [&](double s) { return hessAt(Kind::Deviance, K, base, D2(p), K, s); }, h);
                std::vector<double> want(tk);
                for (uint64_t i = 0; i < tk; ++i)
                    want[i] = (a[i] - b[i] - c2[i] + d[i]) / (4 * h * h) + u[i];
                expectNear({r[p]}, {traceC(want)}, 2e-5, 1e-6, "tr(C H2)");
            }
    }
}

TEST_F(HDerivFixture, ShapeAmongTheParametersAgainstTask15AtScaleMinus2) {
    const FamilyCase c{7, 4, 0.7, {0.3, 0.8, 0.2, -0.3}};
    setUp(c, true, Form::General, 3);
    if (HasFatalFailure()) return;
    K = static_cast<int32_t>(theta.size()) - 1;
    ASSERT_EQ(e->shapeInParms, 1);
    ASSERT_EQ(e->family.devianceEtaD34, &famNegBinDevianceEtaD34Shape);
    e->objScale = -2.0;
    setDerivs(2);
    const std::vector<double> base = theta;
    const uint64_t tk1 = tri(K + 1), tk = tri(K);
    // Task 27: the (K+1)-triangles are the slopes of task 15's Hessian over (b, k) along
    // (b_j, dk_j).
    const std::vector<double> r = result(27);
    ASSERT_EQ(last, 0u);
    ASSERT_EQ(r.size(), M * tk1);
    for (int32_t j = 0; j < M; ++j) {
        const std::vector<double> H1(r.begin() + j * tk1, r.begin() + (j + 1) * tk1);
        const std::vector<double> d = slope(
            [&](double s) { return hessAt(Kind::LogLik, K + 1, base, D1(j), K + 1, s); }, 1e-3);
        expectNear(H1, d, 1e-6, 1e-7, "H1 (b, k)");
    }
    // Task 28: H2 over the coefficients with k held: second differences of the K x K block.
    const std::vector<double> r2 = result(28);
    ASSERT_EQ(last, 0u);
    const double h = 1e-3;
    int32_t p = 0;
    const auto block = [&](const std::vector<double> &full) {
        return std::vector<double>(full.begin(), full.begin() + static_cast<int64_t>(tk));
    };
    for (int32_t j = 0; j < M; ++j)
        for (int32_t l = 0; l <= j; ++l, ++p) {
            std::vector<double> dir(K);
            const auto at = [&](double s, double t) {
                for (int32_t i = 0; i < K; ++i) dir[i] = s * D1(j)[i] + t * D1(l)[i];
                return block(hessAt(Kind::LogLik, K + 1, base, dir.data(), K, 1.0));
            };
            const std::vector<double> a = at(h, h), b = at(h, -h), c2 = at(-h, h), d = at(-h, -h);
            const std::vector<double> u = slope(
                [&](double s) { return block(hessAt(Kind::LogLik, K + 1, base, D2(p), K, s)); }, h);
            std::vector<double> want(tk);
            for (uint64_t i = 0; i < tk; ++i)
                want[i] = (a[i] - b[i] - c2[i] + d[i]) / (4 * h * h) + u[i];
            expectNear({r2[p]}, {traceC(want)}, 2e-5, 1e-6, "tr(C H2) (k held)");
        }
}

TEST_F(HDerivFixture, EmptyAndWorkersKeepTheirParts) {
    const FamilyCase c = kCases[0];
    setUp(c, false, Form::General, 3);
    if (HasFatalFailure()) return;
    K = static_cast<int32_t>(theta.size());
    e->fitSettings.technique = 3;
    // M = 0: nothing summed.
    setDerivs(0);
    EXPECT_TRUE(result(27).empty());
    EXPECT_EQ(last, 0u);
    EXPECT_TRUE(result(28).empty());
    EXPECT_EQ(last, 0u);
    // Three workers: worker 0 holds the sum, the others their own parts.
    setDerivs(2);
    const std::vector<double> sum = result(27);
    ASSERT_EQ(last, 0u);
    const uint64_t n = sum.size();
    double parts = 0.0, total = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        const double s1 = e->workers[1].scratch[i], s2 = e->workers[2].scratch[i];
        parts += std::fabs(s1) + std::fabs(s2);
        total += std::fabs(sum[i]);
    }
    EXPECT_GT(parts, 0.0);
    // Worker 0's own part is the sum minus the other two: against a one-worker run.
    std::vector<double> w12(n);
    for (uint64_t i = 0; i < n; ++i) w12[i] = e->workers[1].scratch[i] + e->workers[2].scratch[i];
    setUp(c, false, Form::General, 1);
    K = static_cast<int32_t>(theta.size());
    e->fitSettings.technique = 3;
    setDerivs(2);
    const std::vector<double> one = result(27);
    ASSERT_EQ(last, 0u);
    expectNear(sum, one, 1e-12, 1e-13, "three workers against one");
    EXPECT_GT(total, 0.0);
}

TEST_F(HDerivFixture, SizesBeyondTheMergeAreRefused) {
    setUp(kCases[0], false, Form::General, 2);
    if (HasFatalFailure()) return;
    K = static_cast<int32_t>(theta.size());
    setDerivs(2);
    // K = 20000, M = 11: 11 * 200010000 + 20000 * 66 doubles in task 27; task 28 sums 66.
    e->nCoef = 20000;
    e->nSmooth = 11;
    EXPECT_GT(qvaddTask27Length(e, 27), 2147483647u);
    EXPECT_EQ(qvaddTask27Length(e, 28), 66u);
    e->workers[0].code = 27;
    EXPECT_EQ(qvaddTask27Merge(e, 0), 2u);
    // A length whose product wraps in 64 bits is saturated, never a small size.
    e->nCoef = 2000000000;
    e->nSmooth = 2000000000;
    EXPECT_GT(qvaddTask27Length(e, 28), 2147483647u);
    EXPECT_EQ(qvaddTask27Length(e, 27), UINT64_MAX);
    EXPECT_GT(qvaddScratchSize(e, 28), 2147483647u);
    EXPECT_EQ(qvaddScratchSize(e, 27), UINT64_MAX);
    e->shapeInParms = 1;
    EXPECT_EQ(qvaddScratchSize(e, 27), UINT64_MAX);
    e->shapeInParms = 0;
    // The bodies refuse before reading a row.
    e->workers[0].code = 28;
    e->workers[1].code = 28;
    EXPECT_EQ(qvaddTask28Smooth(&e->workers[0]), 2u);
    e->nCoef = K;
    e->nSmooth = M;
}

} // namespace test_hessian_derivs
