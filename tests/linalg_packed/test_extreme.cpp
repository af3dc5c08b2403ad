// zeigen2 and the sweep under extreme input: every returned eigenpair meets the residual bound
// whatever the scale of the entries, eigenvalues beyond the range of doubles are a failure, and
// a NaN tolerance or pivot never lets a pivot through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "packed_test_util.h"
#include "qvmat_packed.h"
#include "qvadd.h"
#include "qvmissing.h"
#include "qvrefhost.h"

namespace test_extreme {

using namespace ptest;

namespace {

constexpr double kEps = DBL_EPSILON;

// max_j |A z_j - w_j z_j| and max |Z'Z - I| over the k pairs, with A and w divided by a power of
// two near max |a| so that the check itself cannot overflow; the residual is relative to that.
struct PairErrors {
    double residual = 0.0;
    double orthogonality = 0.0;
};

PairErrors pairErrors(const std::vector<double> &a, int32_t n, const std::vector<double> &w,
                      const std::vector<double> &z, int32_t k) {
    double big = 0.0;
    for (double x : a) big = std::max(big, std::fabs(x));
    int32_t e = 0;
    std::frexp(big > 0.0 ? big : 1.0, &e);
    std::vector<double> s(a.size());
    for (size_t i = 0; i < a.size(); ++i) s[i] = std::ldexp(a[i], -e);
    const std::vector<double> f = expand(s, n);
    PairErrors r;
    for (int32_t j = 0; j < k; ++j) {
        const double lambda = std::ldexp(w[j], -e);
        for (int32_t i = 0; i < n; ++i) {
            double t = -lambda * z[j * n + i];
            for (int32_t c = 0; c < n; ++c) t += f[i * n + c] * z[j * n + c];
            r.residual = std::max(r.residual, std::fabs(t));
        }
        for (int32_t l = 0; l <= j; ++l) {
            double d = 0.0;
            for (int32_t i = 0; i < n; ++i) d += z[j * n + i] * z[l * n + i];
            r.orthogonality = std::max(r.orthogonality, std::fabs(d - (l == j ? 1.0 : 0.0)));
        }
    }
    return r;
}

struct ZeigenCase {
    std::string name;
    int32_t n;
    int32_t k;
    std::vector<double> a; // packed
    int32_t status;        // expected result
};

// Packed symmetric matrix with diagonal d (scaled), off-diagonal entries off (scaled).
std::vector<double> banded(int32_t n, double scale, double diag, double off) {
    std::vector<double> a(packedSize(n));
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j)
            a[rs(i) + j] = scale * (i == j ? diag * ((i % 2) ? 1.0 : -0.5)
                                           : (i - j == 1 ? off : 0.4 * off / (i - j)));
    return a;
}

TEST(Zeigen2Extreme, EveryPairMeetsTheResidualBound) {
    const double tiny = std::numeric_limits<double>::denorm_min();
    const std::vector<ZeigenCase> cases = {
        // Rows reflected at a scale between the reduction's and the back-transformation's
        // thresholds paired the vectors with the wrong eigenvalues (residual 4.09).
        {"pairing",
         3,
         2,
         {-13.769487901163444, 8.8579061395205215e-222, -17.860653897001125, 1e-300,
          2.2250738585072014e-308, -19.409442346276421},
         0},
        {"reflected tiny row",
         4,
         4,
         {1, 1e-200, 2, 3e-250, 1e-260, 3, 4e-290, 1e-300, 1e-299, 4},
         0},
        // A graded matrix whose middle eigenvalue is tiny: the inverse iterate overflowed
        // into NaN through the tiny pivots of the top rows.
        {"graded",
         3,
         3,
         {9.6819915164617605e-119, -1.1087782004287022e-118, 1.6055160798098873e-118,
          2.2785182429097311e+108, -2.0722560441645876e+109, -3.8164307471910961e+107},
         0},
        {"near DBL_MAX", 3, 3, banded(3, DBL_MAX, 0.25, 0.125), 0},
        {"1e308", 5, 5, banded(5, 1e308, 0.5, 0.1), 0},
        {"1e300", 12, 12, banded(12, 1e300, 1.0, 0.3), 0},
        {"1e-300", 12, 12, banded(12, 1e-300, 1.0, 0.3), 0},
        {"subnormal", 6, 6, banded(6, 1e-310, 1.0, 0.3), 0},
        {"smallest subnormals", 3, 3, {tiny, tiny, 2 * tiny, 0, tiny, 4 * tiny}, 0},
    };
    for (const ZeigenCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> a = c.a, w(c.n), z(static_cast<size_t>(c.n) * c.k), work(9 * c.n);
        ASSERT_EQ(zeigen2(c.n, a.data(), w.data(), c.k, z.data(), work.data()), c.status);
        for (int32_t i = 0; i < c.n; ++i) ASSERT_TRUE(std::isfinite(w[i])) << i;
        for (int32_t i = 1; i < c.n; ++i) EXPECT_GE(w[i - 1], w[i]);
        const PairErrors r = pairErrors(c.a, c.n, w, z, c.k);
        // Subnormal entries carry only their own few bits: the bound is absolute there.
        double big = 0.0;
        for (double x : c.a) big = std::max(big, std::fabs(x));
        const double floor = big < DBL_MIN ? 4.0 * tiny / big : 0.0;
        EXPECT_LE(r.residual, 20.0 * c.n * kEps + floor);
        EXPECT_LE(r.orthogonality, 100.0 * c.n * kEps + floor);
    }
}

TEST(Zeigen2Extreme, EigenvalueBeyondTheRangeFails) {
    // Eigenvalues about 1.3 and -0.9 times DBL_MAX: no double holds the first.
    std::vector<double> a = {DBL_MAX, DBL_MAX / 2, DBL_MAX / 2, 0, 0, 1.0};
    std::vector<double> w(3), z(9), work(27);
    EXPECT_EQ(zeigen2(3, a.data(), w.data(), 3, z.data(), work.data()), 96);
}

// ---- Sweep ------------------------------------------------------------------------------

// The sweep's own pool comes from the engine's host.
class SweepExtreme : public ::testing::Test {
protected:
    QVHost *host = nullptr;
    void SetUp() override {
        host = qvHostCreate();
        ASSERT_NE(host, nullptr);
        qvextent(host);
    }
    void TearDown() override {
        EXPECT_EQ(qvHostLiveTotal(host), 0);
        EXPECT_EQ(qvHostDestroy(host), 0);
    }
};

QVADDSweepRequest sweepRequest(int32_t n, double *matrix, double tol) {
    QVADDSweepRequest r{};
    r.n = n;
    r.threads = 1;
    r.matrix = matrix;
    r.tolerance = tol;
    return r;
}

// A NaN tolerance is replaced by the default, so the decisions are those of the default.
TEST_F(SweepExtreme, NaNToleranceTakesTheDefault) {
    const int32_t n = 18;
    std::mt19937_64 g(18);
    std::vector<double> base = spd(g, n, 0.5);
    // Column 7 a combination of columns 2 and 3 up to 1e-12: refused by the default tolerance.
    {
        std::vector<double> f = expand(base, n);
        for (int32_t i = 0; i < n; ++i) f[i * n + 7] = f[i * n + 2] + f[i * n + 3];
        for (int32_t i = 0; i < n; ++i) f[7 * n + i] = f[i * n + 7];
        f[7 * n + 7] = f[2 * n + 2] + 2 * f[2 * n + 3] + f[3 * n + 3] + 1e-12;
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j <= i; ++j) base[rs(i) + j] = f[i * n + j];
    }
    std::vector<uint8_t> flagsNaN, flagsDefault;
    for (double tol : {std::numeric_limits<double>::quiet_NaN(), 0.0}) {
        std::vector<double> m = base;
        QVADDSweepRequest r = sweepRequest(n, m.data(), tol);
        QVADDSweep *s = matSweepCreate(&r, nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->state->request.tolerance, kMatSweepDefaultTolerance);
        for (int32_t k = 0; k < n; ++k) ASSERT_EQ(matSweepPivot(s, k), 0);
        (std::isnan(tol) ? flagsNaN : flagsDefault).assign(s->state->flags, s->state->flags + n);
        EXPECT_EQ(s->state->flags[7], '0');
        matSweepDestroy(s);
    }
    EXPECT_EQ(flagsNaN, flagsDefault);
}

// A pivot whose diagonal is NaN (the missing value included) is refused at any tolerance and
// leaves the matrix as it was.
TEST_F(SweepExtreme, NaNPivotIsNeverAccepted) {
    const int32_t n = 5;
    for (double nan : {std::numeric_limits<double>::quiet_NaN(), qvMissing()}) {
        for (double tol : {0.0, 1e-9, std::numeric_limits<double>::quiet_NaN()}) {
            std::mt19937_64 g(5);
            std::vector<double> m = spd(g, n, 1.0);
            m[rs(2) + 2] = nan;
            const std::vector<double> before = m;
            QVADDSweepRequest r = sweepRequest(n, m.data(), tol);
            QVADDSweep *s = matSweepCreate(&r, nullptr);
            ASSERT_NE(s, nullptr);
            ASSERT_EQ(matSweepPivot(s, 2), 0);
            EXPECT_EQ(s->state->flags[2], '0') << tol;
            for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(bits(m[i]), bits(before[i])) << i;
            matSweepDestroy(s);
        }
    }
}

} // namespace

} // namespace test_extreme
