// sfLogGamma, sfGamma, sfLogBeta and sfStirlingCorrection against mpmath and R.
#include <cmath>
#include <limits>

#include "qvconst.h"
#include "qvsf.h"
#include "sf_test_util.h"

namespace test_gamma {

using namespace sftest;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = HUGE_VAL;

// 8 ulps, or 3e-16 absolute where log Gamma is small (its zeros at 1 and 2 make ulps
// of the value meaningless there: the rational forms are accurate in absolute terms).
void checkLogGamma(double x, long double ref, const char *what) {
    const double v = sfLogGamma(x);
    const bool nearZero = x >= 0.5 && x < 3.0;
    if (nearZero) {
        EXPECT_LE(std::fabs(static_cast<long double>(v) - ref),
                  3e-16L + 8 * 0x1p-53L * std::fabs(ref))
            << what << " x=" << x << " got " << v;
    } else {
        EXPECT_LE(ulpError(v, ref), 8.0) << what << " x=" << x << " got " << v;
    }
}
} // namespace

TEST(SfLogGamma, AgainstMpmath) {
    const auto rows = readTable("specfun_lgamma.txt");
    ASSERT_GT(rows.size(), 3000u);
    for (const auto &r : rows) checkLogGamma(static_cast<double>(r[0]), r[1], "mpmath");
}

TEST(SfLogGamma, AgainstR) {
    const auto rows = readTable("specfun_lgamma_r.txt");
    ASSERT_GT(rows.size(), 2000u);
    for (const auto &r : rows) checkLogGamma(static_cast<double>(r[0]), r[1], "R");
}

TEST(SfLogGamma, EdgeCases) {
    struct Case {
        double x, expect;
    };
    const Case exact[] = {
        {1.0, 0.0},
        {2.0, 0.0},
        {1.0 - 0x1p-53, 0.0},
        {0.0, -99.0},
        {-2.5, -99.0},
        {1e-310, -99.0},
        {qv::kSmallestNormalDec, -99.0},
        {-kInf, -99.0},
        {kInf, kInf},
    };
    for (const Case &c : exact) EXPECT_EQ(sfLogGamma(c.x), c.expect) << c.x;
    EXPECT_TRUE(std::isnan(sfLogGamma(kNaN)));
    // half-integer road: log c - log Gamma(1.5)... log Gamma(0.5) = log sqrt(pi)
    EXPECT_NEAR(sfLogGamma(0.5), 0.57236494292470008, 2e-16);
    EXPECT_NEAR(sfLogGamma(2.5), 0.28468287047291918, 2e-16);
    EXPECT_NEAR(sfLogGamma(14.5), 23.86276584168908, 2e-14);
    // Stirling from 15, reduction below
    EXPECT_NEAR(sfLogGamma(15.0), std::log(87178291200.0), 4e-15);
    EXPECT_NEAR(sfLogGamma(14.999), 25.18854687054693, 3e-14);
    EXPECT_GT(sfLogGamma(2.2250738585072024e-308), 700.0); // smallest argument above the cut
}

// Below 20 the rational forms: relative 1e-15 (2e-15 through the reflection's sine
// near poles, scaled by |pi x| / |sin pi x|). From 20 on, sqrt(2 pi) z^(z - 1/2) e^-z e^w
// from powers and exponentials of a few ulps each: 3e-15 (e^s of the rounded log Gamma
// would carry its rounding, about 3 s 2^-52, 1e-13 at z = 171).
TEST(SfGamma, AgainstMpmath) {
    const auto rows = readTable("specfun_gamma.txt");
    ASSERT_GT(rows.size(), 2000u);
    for (const auto &r : rows) {
        const double x = static_cast<double>(r[0]);
        double v = 0;
        const int32_t st = sfGamma(x, &v);
        const double z = x < 0.5 ? 1 - x : x;
        if (z > 171.6) {
            EXPECT_EQ(st, 1) << x;
            EXPECT_TRUE(isStandardMissing(v)) << x;
            continue;
        }
        ASSERT_EQ(st, 0) << x;
        double tol = 1e-15;
        if (z >= 20) {
            tol = 3e-15;
        }
        if (x < 0.5) tol += 1e-15 * std::fabs(M_PI * x) / std::fabs(std::sin(M_PI * x));
        EXPECT_LE(relError(v, r[1]), tol) << x << " got " << v;
    }
}

TEST(SfGamma, EdgeCases) {
    struct Case {
        double x;
        int32_t status;
        double expect;
        double tol;
    };
    const Case cases[] = {
        {0.0, 1, 0, 0},
        {-3.0, 1, 0, 0},
        {-1.0 + 1e-14, 1, 0, 0}, // within |sin pi x| <= 1e-12 of the pole
        {1e-13, 1, 0, 0},
        {0.5, 0, 1.7724538509055159, 5e-16},
        {1.0, 0, 1.0, 0},
        {2.0, 0, 1.0, 0},
        {0.3, 0, 2.9915689876875907, 5e-15},
        {-0.5, 0, -3.5449077018110318, 5e-15},
        {5.0, 0, 24.0, 4e-14},
        {171.0, 0, 7.257415615307999e306, 2.2e292}, // 170!, 3e-15 relative
        {172.0, 1, 0, 0},
        {-200.5, 1, 0, 0},
        {kInf, 1, 0, 0},
        {-kInf, 1, 0, 0},
        {kNaN, 1, 0, 0},
    };
    RaiseRecorder rec;
    for (const Case &c : cases) {
        double v = 12345;
        EXPECT_EQ(sfGamma(c.x, &v), c.status) << c.x;
        if (c.status != 0)
            EXPECT_TRUE(isStandardMissing(v)) << c.x;
        else
            EXPECT_NEAR(v, c.expect, c.tol) << c.x;
    }
    EXPECT_TRUE(rec.codes.empty()) << "sfGamma tests overflow itself and never raises";
}

TEST(SfLogBeta, AgainstMpmath) {
    const auto rows = readTable("specfun_lbeta.txt");
    ASSERT_GT(rows.size(), 2000u);
    for (const auto &r : rows) {
        const double a = static_cast<double>(r[0]), b = static_cast<double>(r[1]);
        const double v = sfLogBeta(a, b);
        // relative 1e-14; log B crosses zero, where the absolute error of its terms counts
        const long double scale = std::max(std::fabs(r[2]), 1.0L);
        EXPECT_LE(std::fabs(static_cast<long double>(v) - r[2]), 1e-14L * scale)
            << a << "," << b << " got " << v;
    }
}

TEST(SfLogBeta, EdgeCases) {
    EXPECT_EQ(sfLogBeta(0.0, 1.0), 99.0);
    EXPECT_EQ(sfLogBeta(1.0, 0.0), 99.0);
    EXPECT_EQ(sfLogBeta(-1.0, 2.0), 99.0);
    EXPECT_NEAR(sfLogBeta(2.0, 3.0), std::log(1.0 / 12.0), 1e-15);
    EXPECT_EQ(sfLogBeta(2.0, 3.0), sfLogBeta(3.0, 2.0));
    EXPECT_NEAR(sfLogBeta(20.0, 0.5), -0.919251844406604, 1e-14); // asymptotic form
    EXPECT_EQ(sfLogBeta(20.0, 0.5), sfLogBeta(0.5, 20.0));
    EXPECT_TRUE(std::isnan(sfLogBeta(kNaN, 2.0)));
    EXPECT_TRUE(std::isnan(sfLogBeta(2.0, kNaN)));
}

TEST(SfStirlingCorrection, AgainstLogGamma) {
    // S(x) = log Gamma(x) - ((x - 0.5) log x - x + log sqrt(2 pi)); six terms are good to
    // far below an ulp of S from about x = 10 upward.
    const long double c = 0.918938533204672741780329736406L;
    for (double x : {10.0, 15.0, 33.3, 100.0}) {
        const long double ref = std::lgamma(static_cast<long double>(x)) -
                                ((x - 0.5L) * std::log(static_cast<long double>(x)) - x + c);
        EXPECT_LE(relError(sfStirlingCorrection(x), ref), 1e-13) << x;
    }
    EXPECT_EQ(sfStirlingCorrection(1e300), 1.0 / 12.0 * 1e-300);
}

} // namespace test_gamma
