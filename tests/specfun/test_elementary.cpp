// sfLog1p, sfExpm1, sfLogAddExp and sfMillsRatio against mpmath and closed forms.
#include <cmath>
#include <limits>

#include "qvsf.h"
#include "sf_test_util.h"

namespace test_elementary {

using namespace sftest;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = HUGE_VAL;
} // namespace

// Series inside 1/32 (2 ulps); outside it log(x + 1) loses the rounding of x + 1,
// up to ulp(1)/2 / |x| relative: about 40 ulps at 0.1 and below.
TEST(SfLog1p, AgainstMpmath) {
    const auto rows = readTable("specfun_log1p.txt");
    ASSERT_GT(rows.size(), 2000u);
    for (const auto &r : rows) {
        const double x = static_cast<double>(r[0]);
        const double bound = std::fabs(x) <= 0.03125 ? 2.0 : 40.0;
        EXPECT_LE(ulpError(sfLog1p(x), r[1]), bound) << x;
    }
}

TEST(SfLog1p, EdgeCases) {
    struct Case {
        double x, expect;
    };
    const Case cases[] = {
        {0.0, 0.0},    {-0.0, -0.0}, {1e-300, 1e-300},
        {-1.0, -kInf}, {kInf, kInf}, {std::exp(1.0) - 1, 1.0},
    };
    for (const Case &c : cases) EXPECT_EQ(bits(sfLog1p(c.x)), bits(c.expect)) << c.x;
    EXPECT_TRUE(std::isnan(sfLog1p(kNaN)));
    EXPECT_TRUE(std::isnan(sfLog1p(-2.0)));
    // the switch at 1/32: both sides agree with log1p closely
    EXPECT_NEAR(sfLog1p(0.03125), std::log1p(0.03125), 4e-18);
    EXPECT_NEAR(sfLog1p(0.0312500001), std::log1p(0.0312500001), 4e-17);
    EXPECT_NEAR(sfLog1p(-0.03125), std::log1p(-0.03125), 4e-18);
}

// Taylor polynomial through x^6 inside 0.01: its truncation is x^6/5040 relative
// (1.98e-16 at 0.01, up to 1.8 ulps) plus about one ulp of rounding, so 3 ulps there;
// outside it sfExp(x) - 1 loses up to ulp(1)/|x|: about 80 ulps near 0.01 to 0.05.
TEST(SfExpm1, AgainstMpmath) {
    const auto rows = readTable("specfun_expm1.txt");
    ASSERT_GT(rows.size(), 2000u);
    for (const auto &r : rows) {
        const double x = static_cast<double>(r[0]);
        const double bound = std::fabs(x) <= 0.01 ? 3.0 : 80.0;
        EXPECT_LE(ulpError(sfExpm1(x), r[1]), bound) << x;
    }
}

TEST(SfExpm1, EdgeCases) {
    EXPECT_EQ(bits(sfExpm1(0.0)), bits(0.0));
    EXPECT_EQ(sfExpm1(1e-300), 1e-300);
    EXPECT_EQ(sfExpm1(-1e-300), -1e-300);
    EXPECT_EQ(sfExpm1(-1000.0), -1.0);
    EXPECT_TRUE(std::isnan(sfExpm1(kNaN)));
    RaiseRecorder rec;
    EXPECT_EQ(sfExpm1(800.0), kInf);
    ASSERT_EQ(rec.codes.size(), 1u);
    EXPECT_EQ(rec.codes[0], QV_EXC_FLT_OVERFLOW);
    // both sides of the switch at 0.01
    EXPECT_NEAR(sfExpm1(0.01), std::expm1(0.01), 3e-18);
    EXPECT_NEAR(sfExpm1(0.0100001), std::expm1(0.0100001), 2e-16);
}

TEST(SfLogAddExp, Cases) {
    struct Case {
        double a, b, expect, tol;
    };
    const double l2 = 0.6931471805599453;
    const Case cases[] = {
        {0.0, 0.0, l2, 0.0},
        {1000.0, 0.0, 1000.0, 0.0},
        {0.0, 1000.0, 1000.0, 0.0},
        {-1000.0, -1001.0, -1000.0 + 0.31326168751822286, 2e-13},
        {-1001.0, -1000.0, -1000.0 + 0.31326168751822286, 2e-13},
        {1.0, 2.0, 2.3132616875182228, 5e-16},
        {-3.0, 0.5, 0.5 + std::log1p(std::exp(-3.5)), 2e-16},
        {-kInf, 3.0, 3.0, 0.0},
        {3.0, -kInf, 3.0, 0.0},
        {-kInf, -kInf, -kInf, 0.0},
        {kInf, 3.0, kInf, 0.0},
        {-745.0, -745.0, -745.0 + l2, 0.0},
    };
    RaiseRecorder rec;
    for (const Case &c : cases) {
        const double v = sfLogAddExp(c.a, c.b);
        if (c.tol == 0)
            EXPECT_EQ(v, c.expect) << c.a << "," << c.b;
        else
            EXPECT_NEAR(v, c.expect, c.tol) << c.a << "," << c.b;
        EXPECT_EQ(bits(v), bits(sfLogAddExp(c.b, c.a))) << "symmetry " << c.a << "," << c.b;
    }
    EXPECT_TRUE(std::isnan(sfLogAddExp(kNaN, 1.0)));
    EXPECT_TRUE(std::isnan(sfLogAddExp(1.0, kNaN)));
    EXPECT_TRUE(rec.codes.empty()) << "log-add-exp hands sfExp only non-positive arguments";
}

// Continued fraction for x >= 5: its truncation at the 5.55e-16 test is below one ulp
// (the same recurrence in 50 digits), but the forward recurrences round twice per step
// in A and B over 7 to 24 steps; measured at most 5.8 ulps, asserted 8. Below 5,
// sfExp(x^2/2 + c) carries about (x^2/2) 2^-52 of relative error from its argument's
// rounding and sfProbNorm its own: 4 ulps on [-2, 5] and a relative 2e-13 + error of
// the exponential beyond.
TEST(SfMillsRatio, AgainstMpmath) {
    const auto rows = readTable("specfun_mills.txt");
    ASSERT_GT(rows.size(), 1000u);
    for (const auto &r : rows) {
        const double x = static_cast<double>(r[0]);
        double v = -1;
        ASSERT_EQ(sfMillsRatio(x, &v), 0) << x;
        if (x >= 5.0) {
            EXPECT_LE(ulpError(v, r[1]), 8.0) << x;
        } else {
            EXPECT_LE(relError(v, r[1]),
                      4e-15 + 1.3 * (0.5 * x * x + 1) * 0x1p-52 * (x < -2 ? 1e3 : 1.0))
                << x;
        }
    }
}

TEST(SfMillsRatio, EdgeCases) {
    double v = -1;
    EXPECT_EQ(sfMillsRatio(5.0, &v), 0);
    EXPECT_NEAR(v, 0.19280810471531576, 2e-16); // (1 - Phi(5)) / phi(5)
    EXPECT_EQ(sfMillsRatio(kInf, &v), 0);
    EXPECT_EQ(bits(v), bits(0.0));
    EXPECT_EQ(sfMillsRatio(0.0, &v), 0);
    EXPECT_NEAR(v, 1.2533141373155003, 1e-15); // sqrt(pi/2)
    EXPECT_EQ(sfMillsRatio(1e300, &v), 0);
    EXPECT_EQ(v, 1e-300);
    // below -10 only 1/phi(x) is kept (1 - Phi taken as 1)
    EXPECT_EQ(sfMillsRatio(-11.0, &v), 0);
    EXPECT_NEAR(v / (std::exp(60.5) * std::sqrt(2 * std::acos(-1.0))), 1.0, 1e-13);
    EXPECT_EQ(sfMillsRatio(kNaN, &v), 0);
    EXPECT_TRUE(std::isnan(v));
    RaiseRecorder rec;
    sfMillsRatio(-40.0, &v); // outside the engine's use: the exponential overflows
    ASSERT_EQ(rec.codes.size(), 1u);
    EXPECT_EQ(rec.codes[0], QV_EXC_FLT_OVERFLOW);
}

} // namespace test_elementary
