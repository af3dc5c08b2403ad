// sfPolygamma against mpmath and R's psigamma, runs of members, poles, reflection, ierr.
#include <cfloat>
#include <cmath>
#include <limits>

#include "qvconst.h"
#include "qvsf.h"
#include "sf_test_util.h"

namespace test_polygamma {

using namespace sftest;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
using qv::kPi;

double single(double x, int32_t n, int32_t *ierr = nullptr) {
    double v = 0;
    int32_t nz = -1, e = -1;
    sfPolygamma(x, n, 1, 1, &v, &nz, &e);
    if (ierr) *ierr = e;
    return v;
}

double factorial(int n) {
    double f = 1;
    for (int i = 2; i <= n; ++i) f *= i;
    return f;
}
} // namespace

// relative 1e-14 (for n = 0 absolute where |psi| < 1, near its zero), plus the error of
// the power x^-(n+1) the algorithm forms as sfExp(-t), t about (n + 1)|log x|: sfExp's
// 4 + 1.31|t| ulps and the rounding of t (|t| ulps of 1).
double polyTolerance(double x, int32_t n) {
    const double t = (n + 1) * std::fabs(std::log(x));
    return 1e-14 + (4 + 2.31 * t) * 0x1p-52;
}

// Rows "x n W(n, x)" of `file`: single members, each answered, handed to check(x, n, v, ref).
template <class Check> void forEachMember(const char *file, size_t minRows, Check check) {
    const auto rows = readTable(file);
    ASSERT_GT(rows.size(), minRows);
    for (const auto &r : rows) {
        const double x = static_cast<double>(r[0]);
        const int32_t n = static_cast<int32_t>(r[1]);
        int32_t ierr = -1;
        const double v = single(x, n, &ierr);
        ASSERT_EQ(ierr, 0) << x << " " << n;
        check(x, n, v, r[2]);
    }
}

TEST(SfPolygamma, AgainstMpmath) {
    forEachMember(
        "specfun_polygamma.txt", 2000u, [](double x, int32_t n, double v, long double ref) {
            const long double scale = n == 0 ? std::max(std::fabs(ref), 1.0L) : std::fabs(ref);
            EXPECT_LE(std::fabs(v - ref), polyTolerance(x, n) * scale)
                << "x=" << x << " n=" << n << " got " << v;
        });
}

// R's psigamma(x, n) is psi^(n)(x) = (-1)^(n+1) n! W(n, x).
TEST(SfPolygamma, AgainstR) {
    const auto rows = readTable("specfun_psigamma.txt");
    ASSERT_GT(rows.size(), 1000u);
    for (const auto &r : rows) {
        const double x = static_cast<double>(r[0]);
        const int32_t n = static_cast<int32_t>(r[1]);
        const long double ref = r[2] * ((n % 2 == 1) ? 1.0L : -1.0L) / factorial(n);
        int32_t ierr = -1;
        const double v = single(x, n, &ierr);
        ASSERT_EQ(ierr, 0);
        if (ref == 0) continue; // R underflows where W is below the smallest double
        const long double scale = n == 0 ? std::max(std::fabs(ref), 1.0L) : std::fabs(ref);
        EXPECT_LE(std::fabs(v - ref), polyTolerance(x, n) * scale)
            << "x=" << x << " n=" << n << " got " << v;
    }
}

// A run of m members agrees with single calls. A run takes its lower members from the
// top member's shifted argument (XMIN grows with the highest order) and the upper ones
// of the series road by division, while a single call forms x^-(n+1) through sfExp:
// the two differ by their rounding, not only by 2 ulps, so each must stay within the
// accuracy bound of the single calls.
TEST(SfPolygamma, RunsAgreeWithSingleCalls) {
    for (double x : {1e-3, 0.2, 1.0, 2.5, 7.3, 15.0, 42.0, 1e3, 1e6}) {
        for (int32_t n : {0, 1, 2, 5}) {
            double run[6];
            int32_t nz = -1, ierr = -1;
            sfPolygamma(x, n, 1, 6, run, &nz, &ierr);
            ASSERT_EQ(ierr, 0) << x << " " << n;
            for (int k = 0; k < 6 - nz; ++k) {
                const double s = single(x, n + k);
                const double scale = n + k == 0 ? std::max(std::fabs(s), 1.0) : std::fabs(s);
                EXPECT_LE(std::fabs(run[k] - s), 2 * polyTolerance(x, n + k) * scale)
                    << "x=" << x << " n=" << n << " k=" << k << " run " << run[k] << " single "
                    << s;
            }
        }
    }
}

TEST(SfPolygamma, EdgeCases) {
    double ans[4] = {7, 7, 7, 7};
    int32_t nz = -5, ierr = -5;
    // closed forms at 1
    EXPECT_NEAR(single(1.0, 0), 0.5772156649015329, 1e-15);
    EXPECT_NEAR(single(1.0, 1), kPi * kPi / 6, 3e-16);
    EXPECT_NEAR(single(1.0, 2), 1.2020569031595943, 3e-16); // zeta(3)
    // three members from n = 0 at 2.5
    sfPolygamma(2.5, 0, 1, 3, ans, &nz, &ierr);
    EXPECT_EQ(ierr, 0);
    EXPECT_EQ(nz, 0);
    double psi25 = 0;
    ASSERT_EQ(sfDigamma(2.5, &psi25), 0);
    uint32_t fl = 0;
    EXPECT_NEAR(ans[0], -psi25, 1e-15);
    EXPECT_NEAR(ans[1], sfTrigamma(2.5, &fl), 1e-15);
    EXPECT_NEAR(ans[2], 0.11810202582086370, 1e-15); // -psi''(2.5)/2
    // poles: missing value for even order, DBL_MAX for odd, ierr 0
    for (double x : {0.0, -2.0, -1e300}) {
        ans[0] = ans[1] = 7;
        ierr = -5;
        sfPolygamma(x, 0, 1, 2, ans, &nz, &ierr);
        EXPECT_EQ(ierr, 0) << x;
        EXPECT_TRUE(isStandardMissing(ans[0])) << x;
        EXPECT_EQ(ans[1], DBL_MAX) << x;
    }
    // reflection: psi'(-0.5) = pi^2 - psi'(1.5); with m = 2 ierr 4
    EXPECT_NEAR(single(-0.5, 1), kPi * kPi - single(1.5, 1), 1e-13);
    EXPECT_NEAR(single(-0.5, 1), 8.9348022005446793, 1e-13);
    EXPECT_NEAR(single(-2.5, 0), -1.1031566406452432, 1e-13); // -psi(-2.5)
    EXPECT_NEAR(single(-0.3, 2), -33.81954059994158, 1e-11);  // -psi''(-0.3)/2
    EXPECT_NEAR(single(-1.7, 3), 128.14162242168848, 1e-10);  // psi'''(-1.7)/6
    sfPolygamma(-0.5, 1, 1, 2, ans, &nz, &ierr);
    EXPECT_EQ(ierr, 4);
    EXPECT_NEAR(ans[0], single(1.5, 1), 1e-15); // the members at 1 - x
    sfPolygamma(-0.5, 4, 1, 1, ans, &nz, &ierr);
    EXPECT_EQ(ierr, 4);
    // tiny x road and the large-x shortcut
    EXPECT_NEAR(single(1e-20, 1) / 1e40, 1.0, 1e-15);
    EXPECT_EQ(single(1e300, 0), -std::log(1e300));
    EXPECT_NEAR(single(1e30, 3) * 3e90, 1.0, 1e-14); // 1/(n x^n)
    // overflow and underflow
    ans[0] = 7;
    sfPolygamma(0.1, 400, 1, 1, ans, &nz, &ierr);
    EXPECT_EQ(ierr, 2);
    EXPECT_EQ(nz, 0);
    EXPECT_EQ(ans[0], 7.0);
    sfPolygamma(1e3, 400, 1, 1, ans, &nz, &ierr);
    EXPECT_EQ(ierr, 0);
    EXPECT_EQ(nz, 1);
    EXPECT_EQ(ans[0], 0.0);
    // underflow of the top members only: lower ones still computed
    double run[3];
    sfPolygamma(1e3, 100, 1, 3, run, &nz, &ierr);
    EXPECT_EQ(ierr, 0);
    EXPECT_EQ(nz, 2);
    EXPECT_GT(run[0], 0.0);
    EXPECT_EQ(run[1], 0.0);
    EXPECT_EQ(run[2], 0.0);
    // bad arguments: ierr 1, nothing else written
    ans[0] = 7;
    nz = -5;
    sfPolygamma(2.0, -1, 1, 1, ans, &nz, &ierr);
    EXPECT_EQ(ierr, 1);
    sfPolygamma(2.0, 0, 1, 0, ans, &nz, &ierr);
    EXPECT_EQ(ierr, 1);
    EXPECT_EQ(ans[0], 7.0);
    EXPECT_EQ(nz, -5);
    // NaN: a NaN member, no failure
    sfPolygamma(kNaN, 2, 1, 1, ans, &nz, &ierr);
    EXPECT_EQ(ierr, 0);
    EXPECT_TRUE(std::isnan(ans[0]));
    // huge negative non-representable-as-int arguments and huge orders convert nothing
    sfPolygamma(-3e9 - 0.5, 0, 1, 1, ans, &nz, &ierr);
    EXPECT_EQ(ierr, 0);
    EXPECT_TRUE(std::isfinite(ans[0]));
}

// The negative-binomial use: order 2, one member, at y + k for many k.
TEST(SfPolygamma, OrderTwoAgainstTrigammaDerivative) {
    for (double x : {0.01, 0.5, 3.0, 11.5, 80.0, 5e4}) {
        // W(2, x) = -psi''(x)/2 by a central difference of the trigamma function
        uint32_t fl = 0;
        const double h = 1e-4 * x;
        const double d = (sfTrigamma(x + h, &fl) - sfTrigamma(x - h, &fl)) / (2 * h);
        EXPECT_NEAR(single(x, 2), -d / 2, 1e-6 * std::fabs(d)) << x;
    }
}

// Orders 0 to 3 by reflection near negative integers, where sin and cos of pi x are taken of
// the exactly reduced argument (mpmath at 40 digits): order 0 to 1e-13 relative as digamma's
// reflection, the higher orders to polyTolerance at 1 - x, where their series runs.
TEST(SfPolygamma, ReflectionNearNegativeIntegersAgainstMpmath) {
    forEachMember("specfun_polygamma_reflection_mp.txt", 400u,
                  [](double x, int32_t n, double v, long double ref) {
                      const double tol = n == 0 ? 1e-13 : polyTolerance(1.0 - x, n);
                      EXPECT_LE(relError(v, ref), tol) << "x=" << x << " n=" << n << " got " << v;
                  });
}

} // namespace test_polygamma
