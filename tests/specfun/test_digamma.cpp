// sfDigamma, sfDigammaDiff and sfTrigamma against R and mpmath.
#include <cmath>
#include <limits>

#include "qvconst.h"
#include "qvsf.h"
#include "sf_test_util.h"

namespace test_digamma {

using namespace sftest;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = HUGE_VAL;
using qv::kPi;

// x > 0: 6e-16 max(1, |psi|) (absolute near the zero of psi, relative elsewhere).
// x < 0 away from the poles: 2e-12, or more where the reflection's sin(pi x) is small:
// the rounding of pi x (|pi x| 2^-53 absolute) becomes |pi x| 2^-53 / |sin pi x| in the
// sine and twice that in trigamma's square.
double psiTolerance(double x, long double ref) {
    const double scale = std::max(1.0, static_cast<double>(std::fabs(ref)));
    if (x > 0) return 6e-16 * scale;
    const double nearPole = 2 * std::fabs(kPi * x) * 0x1p-53 / std::fabs(std::sin(kPi * x));
    return std::max(2e-12, 4 * nearPole) * scale;
}

// extra allowed for the reference's own error: R's digamma is off by up to 5e-16 and
// its trigamma by up to 2.2e-15 (relative, tiny x) from the mpmath values.
void checkTable(const char *file, int psiCol, int triCol, double refPsi, double refTri) {
    const auto rows = readTable(file);
    ASSERT_GT(rows.size(), 2000u) << file;
    for (const auto &r : rows) {
        const double x = static_cast<double>(r[0]);
        double v = 0;
        ASSERT_EQ(sfDigamma(x, &v), 0) << x;
        const double sp = std::max(1.0, static_cast<double>(std::fabs(r[psiCol])));
        EXPECT_LE(std::fabs(static_cast<long double>(v) - r[psiCol]),
                  psiTolerance(x, r[psiCol]) + refPsi * sp)
            << file << " psi x=" << x << " got " << v;
        uint32_t flag = 9;
        const double t = sfTrigamma(x, &flag);
        EXPECT_EQ(flag, 0u);
        const double st = std::max(1.0, static_cast<double>(std::fabs(r[triCol])));
        EXPECT_LE(std::fabs(static_cast<long double>(t) - r[triCol]),
                  psiTolerance(x, r[triCol]) + refTri * st)
            << file << " trigamma x=" << x << " got " << t;
    }
}
} // namespace

TEST(SfDigamma, AgainstR) { checkTable("specfun_psi_r.txt", 1, 2, 6e-16, 3e-15); }
TEST(SfDigamma, AgainstMpmath) { checkTable("specfun_psi_mp.txt", 1, 2, 0.0, 0.0); }

TEST(SfDigamma, EdgeCases) {
    struct Case {
        double x;
        int32_t status;
        double expect, tol;
    };
    const Case cases[] = {
        {1.0, 0, -0.5772156649015329, 2e-16},
        // the double nearest the zero lies 9.5e-17 below it: psi there is -9.24e-17 (mpmath)
        {1.4616321449683622, 0, -9.2412655217294275e-17, 1e-30},
        {20.0, 0, 2.9705239922421490, 1.8e-15},
        {19.999, 0, 2.9704727201051077, 1.8e-15},
        {-2.5, 0, 1.1031566406452432, 1e-14},
        {0.0, 1, 0, 0},
        {-2.0, 1, 0, 0},
        {5e-13, 1, 0, 0},
        {-3.0 + 1e-12, 1, 0, 0},
        {-3e9, 1, 0, 0},
        {-kInf, 1, 0, 0},
        {kInf, 0, kInf, 0},
    };
    for (const Case &c : cases) {
        double v = 12345;
        EXPECT_EQ(sfDigamma(c.x, &v), c.status) << c.x;
        if (c.status != 0)
            EXPECT_TRUE(isStandardMissing(v)) << c.x;
        else if (c.tol == 0)
            EXPECT_EQ(v, c.expect) << c.x;
        else
            EXPECT_NEAR(v, c.expect, c.tol) << c.x;
    }
    double v = 0;
    EXPECT_EQ(sfDigamma(kNaN, &v), 0); // the asymptotic road gives a NaN
    EXPECT_TRUE(std::isnan(v));
    // reflection: psi(-2.5) = psi(3.5) - pi cot(-2.5 pi)... cot(-2.5 pi) = 0
    double p35 = 0;
    ASSERT_EQ(sfDigamma(3.5, &p35), 0);
    ASSERT_EQ(sfDigamma(-2.5, &v), 0);
    EXPECT_NEAR(v, p35, 1e-14);
}

TEST(SfDigammaDiff, AgainstMpmath) {
    const auto rows = readTable("specfun_psidiff.txt");
    ASSERT_GT(rows.size(), 1000u);
    for (const auto &r : rows) {
        const double a = static_cast<double>(r[0]), b = static_cast<double>(r[1]);
        double v = 0;
        ASSERT_EQ(sfDigammaDiff(a, b, &v), 0) << a << "," << b;
        EXPECT_LE(relError(v, r[2]), 1e-14) << a << "," << b << " got " << v;
    }
}

TEST(SfDigammaDiff, EdgeCases) {
    struct Case {
        double a, b;
        int32_t status;
        double expect, tol;
    };
    const Case cases[] = {
        {5.0, 5.0, 0, 0.0, 0},
        {1e15 + 0.5, 1e15, 0, 5e-16, 1e-29}, // near-equal arguments keep their difference
        {30.5, 25.0, 0, 0.20250115610968708, 3e-15},
        {3.0, 2.0, 0, 0.5, 1.2e-16},
        {2.0, 3.0, 0, -0.5, 1.2e-16},
        {0.0, 3.0, 1, 0.0, 0},
        {3.0, -2.0, 1, 0.0, 0},
        {-3e9, 1.0, 1, 0.0, 0},
        // fast road with a pole among the recurrence's arguments: failure like the general road
        {-5.0, 30.0, 1, 0.0, 0},
        {30.0, 0.0, 1, 0.0, 0},
        // fast road with a negative non-integral lower argument
        {-4.5, 30.0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        double v = 12345;
        EXPECT_EQ(sfDigammaDiff(c.a, c.b, &v), c.status) << c.a << "," << c.b;
        if (c.status != 0) {
            EXPECT_EQ(v, 0.0) << c.a << "," << c.b;
        } else if (c.a == -4.5) {
            double pa = 0, pb = 0;
            ASSERT_EQ(sfDigamma(c.a, &pa), 0);
            ASSERT_EQ(sfDigamma(c.b, &pb), 0);
            EXPECT_NEAR(v, pa - pb, 1e-13);
            EXPECT_TRUE(std::isfinite(v));
        } else if (c.tol == 0) {
            EXPECT_EQ(v, c.expect) << c.a << "," << c.b;
        } else {
            EXPECT_NEAR(v, c.expect, c.tol) << c.a << "," << c.b;
        }
    }
}

TEST(SfTrigamma, EdgeCases) {
    uint32_t flag = 9;
    EXPECT_NEAR(sfTrigamma(1.0, &flag), kPi * kPi / 6, 4e-16);
    EXPECT_EQ(flag, 0u);
    for (double x : {0.0, -1.0, -7.0, -1e-13}) {
        flag = 0;
        EXPECT_EQ(sfTrigamma(x, &flag), -1e35) << x;
        EXPECT_EQ(flag, 1u) << x;
    }
    EXPECT_NEAR(sfTrigamma(26.0, &flag), 0.039210663257225579, 6e-16); // asymptotic road
    EXPECT_NEAR(sfTrigamma(25.0, &flag), 0.040810663257225579, 6e-16); // recurrence road
    const double r31 = sfTrigamma(31.5, &flag);
    EXPECT_NEAR(sfTrigamma(-30.5, &flag), kPi * kPi - r31, 1e-13);
    EXPECT_EQ(sfTrigamma(1e36, &flag), 1e-36);
    EXPECT_EQ(flag, 0u);
    EXPECT_TRUE(std::isnan(sfTrigamma(kNaN, &flag)));
    EXPECT_EQ(sfTrigamma(kInf, &flag), 0.0);
}

} // namespace test_digamma
