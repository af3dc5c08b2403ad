// The special functions at the ends of their ranges and on input they refuse: the limit where
// it exists, otherwise a failure status with the missing value, never a NaN with status 0.
#include <cfloat>
#include <cmath>
#include <limits>

#include "qvconst.h"
#include "qvsf.h"
#include "sf_test_util.h"

namespace test_range_ends {

using namespace sftest;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = HUGE_VAL;
} // namespace

// P(a, x) -> 0 as a grows with x fixed and -> 1 as x grows with a fixed; at x = a of a huge
// shape it is 1/2 - 1/(3 sqrt(2 pi a)), 1/2 in double, with the density 1/sqrt(2 pi a).
TEST(RangeEnds, IncompleteGammaAtTheTop) {
    struct Case {
        const char *name;
        double x, a;
        int32_t status;
        double lower, upper, density;
    };
    const Case cases[] = {
        {"shape DBL_MAX", 6.7, DBL_MAX, 0, 0.0, 1.0, 0.0},
        {"shape inf", 6.7, kInf, 0, 0.0, 1.0, 0.0},
        {"x DBL_MAX", DBL_MAX, 6.7, 0, 1.0, 0.0, 0.0},
        {"x inf", kInf, 6.7, 0, 1.0, 0.0, 0.0},
        {"both DBL_MAX", DBL_MAX, DBL_MAX, 0, 0.5, 0.5,
         1 / (std::sqrt(2 * qv::kPi) * std::sqrt(DBL_MAX))},
        {"both inf: no limit", kInf, kInf, 1, -2.0, -2.0, 0.0},
    };
    for (const Case &c : cases) {
        double lo = 7, up = 7, d = 7;
        EXPECT_EQ(sfIncGamma(c.x, c.a, &lo, &up, &d), c.status) << c.name;
        EXPECT_EQ(lo, c.lower) << c.name;
        EXPECT_EQ(up, c.upper) << c.name;
        EXPECT_TRUE(qvtest::near(d, c.density, 1e-12)) << c.name;
    }
    EXPECT_EQ(sfChiSqUpperProb(15.5, DBL_MAX), 1.0);
    EXPECT_EQ(sfChiSqUpperProb(DBL_MAX, 15.5), 0.0);
    struct Nc {
        const char *name;
        double x, df, ncp;
        int32_t status;
        double lower, upper;
    };
    const Nc nc[] = {
        {"df inf, ncp -0", 15.47, kInf, -0.0, 0, 0.0, 1.0},
        {"df inf", 15.47, kInf, 22.8, 0, 0.0, 1.0},
        {"x inf", kInf, 3.3e11, 4.3e-10, 0, 1.0, 0.0},
        {"x DBL_MAX", DBL_MAX, 1.66e64, 4.1e-10, 0, 1.0, 0.0},
        {"x/2 underflows", 4.9406564584124654e-324, 1.8e-310, 152.2, 0, 0.0, 1.0},
    };
    for (const Nc &c : nc) {
        double lo = 7, up = 7;
        EXPECT_EQ(sfNoncentralChiSqProb(c.x, c.df, c.ncp, &lo, &up), c.status) << c.name;
        EXPECT_EQ(lo, c.lower) << c.name;
        EXPECT_EQ(up, c.upper) << c.name;
    }
    // psi(a) - psi(b) at +inf is +-inf; -inf has no limit (status 1, 0 stored)
    double d = 7;
    EXPECT_EQ(sfDigammaDiff(kInf, 2.0, &d), 0);
    EXPECT_EQ(d, kInf);
    EXPECT_EQ(sfDigammaDiff(4e77, kInf, &d), 0);
    EXPECT_EQ(d, -kInf);
    EXPECT_EQ(sfDigammaDiff(-kInf, 2.0, &d), 1);
    EXPECT_EQ(d, 0.0);
    // log B(a, b) when a + b overflows: -inf where log B lies below -DBL_MAX (it was a NaN),
    // else its value (mpmath: log B(DBL_MAX, 6.35e299) = -1.2992935200911440e301)
    EXPECT_EQ(sfLogBeta(DBL_MAX, DBL_MAX), -kInf);
    EXPECT_NEAR(sfLogBeta(DBL_MAX, 6.35e299), -1.2992935200911440e301, 1e-14 * 1.3e301);
}

// log density: -inf where the density vanishes (either argument infinite, or a shape so large
// that log Gamma(a) overflows), the missing value with status 1 where there is no limit.
TEST(RangeEnds, LogGammaDensityAtTheTop) {
    struct Case {
        const char *name;
        double x, a;
        int32_t status;
        double expect; // NaN: the standard missing value
    };
    const Case cases[] = {
        {"shape DBL_MAX", 7.47, DBL_MAX, 0, -kInf},
        {"shape inf", 7.47, kInf, 0, -kInf},
        {"x inf", kInf, 2.5, 0, -kInf},
        {"x DBL_MAX", DBL_MAX, 7.47, 0, -DBL_MAX},
        {"both inf", kInf, kInf, 1, kNaN},
        {"x NaN", kNaN, 2.5, 1, kNaN},
    };
    for (const Case &c : cases) {
        double v = 3;
        EXPECT_EQ(sfLogGammaDensity(c.x, c.a, &v), c.status) << c.name;
        if (std::isnan(c.expect))
            EXPECT_TRUE(isStandardMissing(v)) << c.name;
        else
            EXPECT_EQ(v, c.expect) << c.name;
    }
}

// A shape at or below the smallest normal: log B(a, b) = -log a to double precision, so that
// I_x(a, b) = 1 - O(a) (and I_x(a, b) = O(b) for a tiny b) and the density is a (1-x)^(b-1) / x.
TEST(RangeEnds, IncompleteBetaWithATinyShape) {
    struct Case {
        const char *name;
        double x, a, b, ratio;
    };
    const double x = 0.097156, b = 14.2735;
    const Case cases[] = {
        {"a DBL_MIN", x, DBL_MIN, b, 1.0},
        {"a 1e-300", x, 1e-300, b, 1.0},
        {"a subnormal", x, 4e-320, b, 1.0},
        {"a smallest subnormal", x, 4.9406564584124654e-324, b, 1.0},
        {"b subnormal", x, b, 4e-320, 0.0},
        // mpmath: 6.05e-324, the smallest subnormal to the nearest double
        {"b DBL_MIN", x, b, DBL_MIN, 4.9406564584124654e-324},
    };
    for (const Case &c : cases) {
        double r = 7, d = 7;
        ASSERT_EQ(sfIncBeta(c.x, c.a, c.b, &r, &d), 0) << c.name;
        EXPECT_EQ(r, c.ratio) << c.name;
        EXPECT_GE(d, 0.0) << c.name;
    }
    double r, d;
    ASSERT_EQ(sfIncBeta(x, DBL_MIN, b, &r, &d), 0);
    EXPECT_LE(relError(d, DBL_MIN * std::pow(1 - x, b - 1) / x), 1e-13);
}

// Quantiles the Newton passes cannot reach are finished by the gamma driver: p near 1 at a
// small df (the start overshoots to where P rounds to 1) and the mode of df 2e5 and more.
// References: mpmath 1.3.0 at 30 digits, quantile of the double p.
TEST(RangeEnds, ChiSquareQuantileEverywhereInRange) {
    struct Case {
        const char *name;
        double p, df, x;
    };
    const Case cases[] = {
        {"p near 1, small df", 1 - 7.5205505323180562e-12, 0.18022437180176443,
         40.927959763015547712},
        {"df 1e5", 0.157, 1e5, 99549.727287268733966},
        {"df 200978", 0.157, 200978.0, 200339.65828748081758},
        {"df 1e6", 0.157, 1e6, 998576.08853881746203},
        {"df 213956.59375", 0.1269868165254593, 213956.59375, 213210.57274102752667},
    };
    for (const Case &c : cases) {
        double x = -1;
        ASSERT_EQ(sfChiSqQuantile(c.p, c.df, &x), 0) << c.name;
        // the passes stop at 1e-7 q in P (the quantile to about 1e-10, as against R)
        EXPECT_LE(relError(x, c.x), 1e-10) << c.name << " got " << x;
    }
}

// Both shapes tiny (down to the smallest subnormal): the mass sits at the ends, b/(a + b) of
// it at 0, and I_x(a, b) is that to double precision, never 0 or 1 by an overflow of 1/a;
// the mirror I_(1-x)(b, a) gives the rest. References: mpmath at 400 digits.
TEST(RangeEnds, IncompleteBetaWithBothShapesTiny) {
    for (const auto &row : extremeRows("ib")) {
        const double x = static_cast<double>(row[0]), a = static_cast<double>(row[1]),
                     b = static_cast<double>(row[2]);
        double r = 7, d = 7, m = 7, dm = 7;
        ASSERT_EQ(sfIncBeta(x, a, b, &r, &d), 0) << x << " " << a << " " << b;
        EXPECT_LE(relError(r, row[3]), 4 * DBL_EPSILON) << x << " " << a << " " << b;
        EXPECT_GE(d, 0.0);
        if (1.0 - (1.0 - x) != x) continue; // the mirror's point is not 1 - x
        ASSERT_EQ(sfIncBeta(1.0 - x, b, a, &m, &dm), 0) << x << " " << a << " " << b;
        EXPECT_NEAR(r + m, 1.0, 2 * DBL_EPSILON) << x << " " << a << " " << b;
    }
}

} // namespace test_range_ends
