// The QR factorization and the symmetric eigen solvers under extreme input: QR of tiny-scale
// matrices keeps a backward error of the order of eps, the eigen solvers give finite eigenpairs
// for entries near the top and the bottom of the range (LAPACK on the exactly rescaled matrix
// is the oracle), and an eigenvalue beyond the range of doubles is a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "dense_test_util.h"
#include "qvmat_dense.h"

namespace test_extreme {

using qvtest::kEps;

namespace {

constexpr double kDenormMin = std::numeric_limits<double>::denorm_min();

int32_t exponentOf(double x) {
    int32_t e = 0;
    std::frexp(x > 0.0 ? x : 1.0, &e);
    return e;
}

double maxAbs(const std::vector<double> &v) {
    double m = 0.0;
    for (double x : v) m = std::max(m, std::fabs(x));
    return m;
}

// ---- QR ---------------------------------------------------------------------------------

struct QRCase {
    std::string name;
    int32_t m, n;
    double scale;
};

// max |Q R - A| with Q applied by LAPACK dormqr to our reflectors.
double qrReconstructionError(int32_t m, int32_t n, const std::vector<double> &A) {
    std::vector<double> F = A, tau(std::min(m, n));
    const int32_t nb = std::min(m, n) < 1400 ? 32 : 96;
    std::vector<double> work(static_cast<size_t>(nb) * (nb + n));
    matQRFactor(m, n, F.data(), m, tau.data(), work.data());
    std::vector<double> R(static_cast<size_t>(m) * n, 0.0);
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i <= std::min(j, m - 1); ++i) R[j * m + i] = F[j * m + i];
    int32_t k = std::min(m, n), info = 0, lwork = -1;
    double q = 0.0;
    dormqr_("L", "N", &m, &n, &k, F.data(), &m, tau.data(), R.data(), &m, &q, &lwork, &info, 1, 1);
    lwork = static_cast<int32_t>(q);
    std::vector<double> w(std::max(lwork, 1));
    dormqr_("L", "N", &m, &n, &k, F.data(), &m, tau.data(), R.data(), &m, w.data(), &lwork, &info,
            1, 1);
    EXPECT_EQ(info, 0);
    return qvtest::maxDiff(m, n, R.data(), m, A.data(), m);
}

TEST(QRExtreme, TinyScaleKeepsTheBackwardErrorOfOrderEps) {
    const std::vector<QRCase> cases = {
        {"1e-303", 8, 5, 1e-303},
        {"1e-295", 40, 33, 1e-295},
        {"DBL_MIN", 6, 6, DBL_MIN},
        {"subnormal 1e-310", 7, 4, 1e-310},
        {"subnormal 1e-318", 5, 3, 1e-318},
        {"tall 1e-300", 300, 70, 1e-300}, // the blocked path
        {"normal", 20, 12, 1.0},
    };
    for (const QRCase &c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::Rng g(static_cast<uint64_t>(c.m * 100 + c.n));
        std::vector<double> A = g.matrix(c.m, c.n, c.m);
        for (double &x : A) x *= c.scale;
        const double big = maxAbs(A);
        // Subnormal entries hold only their own bits: a few units of the smallest subnormal
        // per product term on top of the relative bound.
        EXPECT_LE(qrReconstructionError(c.m, c.n, A),
                  30.0 * c.m * kEps * big + 4.0 * c.m * kDenormMin);
    }
}

// A tail far below half an ulp of the leading entry still gives the identity reflector.
TEST(QRExtreme, NegligibleTailGivesTheIdentity) {
    double x[3] = {1.0, 1e-300, -2e-300}, tau = -1.0;
    matHouseholder(3, x, &tau);
    EXPECT_EQ(tau, 0.0);
    EXPECT_EQ(x[0], 1.0);
    // A tiny vector as a whole is reflected: beta = -|x|, tau in [1, 2].
    double y[3] = {3e-310, 4e-310, 0.0};
    matHouseholder(3, y, &tau);
    EXPECT_NEAR(y[0], -5e-310, 2 * kDenormMin);
    EXPECT_NEAR(tau, 1.6, 1e-12);
    EXPECT_NEAR(y[1], 0.5, 1e-12); // 4 / (3 + 5)
}

// ---- Eigen solvers ----------------------------------------------------------------------

struct EigenCase {
    std::string name;
    int32_t n;
    double scale;
};

// Symmetric test matrix of the given scale (lower triangle by columns, full storage).
std::vector<double> denseCase(int32_t n, double scale, uint64_t seed) {
    qvtest::Rng g(seed);
    std::vector<double> A(static_cast<size_t>(n) * n);
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = j; i < n; ++i) A[j * n + i] = A[i * n + j] = g.uniform() * scale / n;
    return A;
}

// LAPACK dsyev on A times 2^-e (exact), eigenvalues scaled back by 2^e (long double keeps them).
std::vector<long double> dsyevScaled(int32_t n, const std::vector<double> &A, int32_t e) {
    std::vector<double> S(A.size()), w(n);
    for (size_t i = 0; i < A.size(); ++i) S[i] = std::ldexp(A[i], -e);
    int32_t info = 0, lwork = -1;
    double q = 0.0;
    dsyev_("N", "L", &n, S.data(), &n, w.data(), &q, &lwork, &info, 1, 1);
    lwork = static_cast<int32_t>(q);
    std::vector<double> work(lwork);
    dsyev_("N", "L", &n, S.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
    EXPECT_EQ(info, 0);
    std::vector<long double> r(n);
    for (int32_t i = 0; i < n; ++i) r[i] = std::ldexp(static_cast<long double>(w[i]), e);
    return r;
}

size_t eigenWorkV(int32_t n) {
    const int32_t nb = n <= 512 ? 64 : 96;
    const size_t a = static_cast<size_t>(n) * n + 4 * n;
    const size_t b = static_cast<size_t>(nb) * (n + nb);
    return 2 * n + static_cast<size_t>(n) * n + std::max(a, b) + 32 * n;
}

const std::vector<EigenCase> &eigenCases() {
    static const std::vector<EigenCase> v = {
        {"DBL_MAX", 5, DBL_MAX / 2}, {"1e308", 30, 1e308},     {"1e300", 40, 1e300},
        {"1e-300", 40, 1e-300},      {"DBL_MIN", 30, DBL_MIN}, {"subnormal", 30, 1e-312},
    };
    return v;
}

TEST(SymEigenExtreme, DenseDriverAgainstLapackOnTheRescaledMatrix) {
    for (const EigenCase &c : eigenCases()) {
        for (char job : {'V', 'N'}) {
            SCOPED_TRACE(c.name + " " + job);
            const int32_t n = c.n;
            const std::vector<double> A0 = denseCase(n, c.scale, 7 + n);
            const int32_t e = exponentOf(maxAbs(A0));
            std::vector<double> A = A0, w(n), work(eigenWorkV(n));
            std::vector<int32_t> iw(5 * n + 3);
            ASSERT_EQ(matSymEigen(job, n, A.data(), n, w.data(), work.data(), iw.data()), 0);
            const std::vector<long double> ref = dsyevScaled(n, A0, e);
            const long double tol = 20.0L * n * kEps * std::ldexp(1.0L, e) + 4 * kDenormMin;
            for (int32_t i = 0; i < n; ++i) {
                ASSERT_TRUE(std::isfinite(w[i])) << i;
                EXPECT_LE(std::fabs(w[i] - ref[i]), tol) << i;
            }
            if (job != 'V') continue;
            // Residual of every pair on the rescaled matrix.
            double worst = 0.0;
            for (int32_t j = 0; j < n; ++j)
                for (int32_t i = 0; i < n; ++i) {
                    long double t = -std::ldexp(static_cast<long double>(w[j]), -e) * A[j * n + i];
                    for (int32_t p = 0; p < n; ++p)
                        t += std::ldexp(static_cast<long double>(A0[p * n + i]), -e) * A[j * n + p];
                    worst = std::max(worst, static_cast<double>(std::fabs(t)));
                }
            const double floor = c.scale < DBL_MIN ? 8.0 * n * kDenormMin / std::ldexp(1.0, e) : 0;
            EXPECT_LE(worst, 20.0 * n * kEps + floor);
            EXPECT_LE(qvtest::orthoError(n, n, A.data(), n), 20.0 * n * kEps);
        }
    }
}

TEST(SymEigenExtreme, TridiagonalSolversAgainstLapackOnTheRescaledMatrix) {
    for (const EigenCase &c : eigenCases()) {
        for (int32_t n : {c.n, 60}) {
            SCOPED_TRACE(c.name + " n " + std::to_string(n));
            qvtest::Rng g(static_cast<uint64_t>(n) * 31);
            std::vector<double> d(n), e(n, 0.0);
            for (int32_t i = 0; i < n; ++i) d[i] = g.uniform() * c.scale / 3;
            for (int32_t i = 0; i + 1 < n; ++i) e[i] = g.uniform() * c.scale / 3;
            const int32_t x = exponentOf(std::max(maxAbs(d), maxAbs(e)));
            // Oracle: dsterf on the exactly rescaled matrix.
            std::vector<double> sd(n), se(n);
            for (int32_t i = 0; i < n; ++i) {
                sd[i] = std::ldexp(d[i], -x);
                se[i] = std::ldexp(e[i], -x);
            }
            int32_t info = 0;
            dsterf_(&n, sd.data(), se.data(), &info);
            ASSERT_EQ(info, 0);
            const long double tol = 20.0L * n * kEps * std::ldexp(1.0L, x) + 4 * kDenormMin;
            auto check = [&](const char *what, const std::vector<double> &w) {
                for (int32_t i = 0; i < n; ++i) {
                    ASSERT_TRUE(std::isfinite(w[i])) << what << i;
                    EXPECT_LE(std::fabs(w[i] - std::ldexp(static_cast<long double>(sd[i]), x)), tol)
                        << what << " " << i;
                }
            };
            std::vector<double> d1 = d, e1 = e, Z(static_cast<size_t>(n) * n),
                                work(static_cast<size_t>(n) * n + 4 * n);
            std::vector<int32_t> iw(5 * n + 3);
            ASSERT_EQ(matSymEigenTri(n, d1.data(), e1.data(), Z.data(), work.data(), iw.data()), 0);
            check("Tri", d1);
            EXPECT_LE(qvtest::orthoError(n, n, Z.data(), n), 20.0 * n * kEps);
            std::vector<double> d2 = d, e2 = e;
            ASSERT_EQ(matSymEigenTriQL(n, d2.data(), e2.data(), Z.data(), n, work.data()), 0);
            check("QL", d2);
            std::vector<double> d3 = d, e3 = e;
            ASSERT_EQ(matSymEigenTriValues(n, d3.data(), e3.data()), 0);
            check("Values", d3);
        }
    }
}

// Eigenvalues about 1.04 DBL_MAX: no double holds them, and each solver says so.
TEST(SymEigenExtreme, EigenvalueBeyondTheRangeFails) {
    const int32_t n = 2;
    const double d0[2] = {-DBL_MAX / 2, DBL_MAX}, e0[2] = {DBL_MAX / 4, 0.0};
    std::vector<double> d(d0, d0 + 2), e(e0, e0 + 2), Z(4), work(64);
    std::vector<int32_t> iw(16);
    EXPECT_EQ(matSymEigenTri(n, d.data(), e.data(), Z.data(), work.data(), iw.data()), 10);
    d.assign(d0, d0 + 2);
    e.assign(e0, e0 + 2);
    EXPECT_EQ(matSymEigenTriQL(n, d.data(), e.data(), Z.data(), n, work.data()), n);
    d.assign(d0, d0 + 2);
    e.assign(e0, e0 + 2);
    EXPECT_EQ(matSymEigenTriValues(n, d.data(), e.data()), n);
    for (char job : {'V', 'N'}) {
        std::vector<double> A = {d0[0], e0[0], e0[0], d0[1]}, w(2), wk(eigenWorkV(2));
        EXPECT_EQ(matSymEigen(job, n, A.data(), n, w.data(), wk.data(), iw.data()), 10) << job;
    }
}

} // namespace

} // namespace test_extreme
