// Tails of the incomplete gamma ratio, chi-square and non-central chi-square, and the
// reflection of gamma and digamma near negative integers, against mpmath at 40 digits over the
// hard regions (shapes below 1 far above x = a, large and huge shapes near their mode, deep
// non-central tails, large non-centralities); the reproducer cases are the first rows.
#include <cmath>

#include "qvsf.h"
#include "sf_test_util.h"

namespace test_tails {

using namespace sftest;

// The smaller tail to 1e-12 relative (the worst row is about 1.5e-13: the log density of
// magnitude up to 700 and sfExp's 4 + 1.31 |L| ulps), the other as 1 minus it. Every row is
// answered, including shapes of 1e-12 and the mode of shapes from 7e4 to 1e15.
TEST(SfIncGamma, TailsAgainstMpmath) {
    const auto rows = readTable("specfun_gamma_tails_mp.txt");
    ASSERT_GT(rows.size(), 400u);
    for (const auto &r : rows) {
        const double x = static_cast<double>(r[0]), a = static_cast<double>(r[1]);
        double lo = 7, up = 7, d = 7;
        ASSERT_EQ(sfIncGamma(x, a, &lo, &up, &d), 0) << x << " " << a;
        const bool lowerSmaller = r[2] <= r[3];
        const double v = lowerSmaller ? lo : up;
        const long double ref = lowerSmaller ? r[2] : r[3];
        EXPECT_LE(relError(v, ref), 1e-12) << "x=" << x << " a=" << a << " got " << v;
        EXPECT_LE(std::fabs(lo + up - 1.0), 2.3e-16);
        // chi-square with twice the arguments: the upper tail, relative where it is the smaller
        const double q = sfChiSqUpperProb(2 * x, 2 * a);
        if (lowerSmaller)
            EXPECT_LE(std::fabs(q - static_cast<double>(r[3])), 2.3e-16) << x << " " << a;
        else
            EXPECT_LE(relError(q, r[3]), 1e-12) << x << " " << a;
    }
}

// The upper tail summed directly from the Poisson mode: 1e-12 relative on the smaller tail
// (worst row about 1.5e-13), no refusal at non-centralities up to 1e5.
TEST(SfNoncentralChiSqProb, TailsAgainstMpmath) {
    const auto rows = readTable("specfun_ncchisq_tails_mp.txt");
    ASSERT_GT(rows.size(), 150u);
    for (const auto &r : rows) {
        const double x = static_cast<double>(r[0]), df = static_cast<double>(r[1]),
                     ncp = static_cast<double>(r[2]);
        double lo = 7, up = 7;
        ASSERT_EQ(sfNoncentralChiSqProb(x, df, ncp, &lo, &up), 0) << x << " " << df << " " << ncp;
        const bool lowerSmaller = r[3] <= r[4];
        const double v = lowerSmaller ? lo : up;
        EXPECT_LE(relError(v, lowerSmaller ? r[3] : r[4]), 1e-12)
            << "x=" << x << " df=" << df << " ncp=" << ncp << " got " << v;
        EXPECT_EQ(lo + up, 1.0);
    }
}

// sin(pi x) of the exactly reduced argument: digamma to 1e-13 relative; gamma to 1e-14 plus
// the rounding of Gamma(1 - x) = e^s (s its Stirling sum): sfExp's 4 + 1.31 |s| ulps and up to
// |s| ulps of s's own terms.
TEST(SfReflection, NearNegativeIntegersAgainstMpmath) {
    const auto rows = readTable("specfun_reflection_mp.txt");
    ASSERT_GT(rows.size(), 100u);
    for (const auto &r : rows) {
        const double x = static_cast<double>(r[0]);
        double g = 0, d = 0;
        ASSERT_EQ(sfDigamma(x, &d), 0) << x;
        EXPECT_LE(relError(d, r[2]), 1e-13) << x << " got " << d;
        const double s = std::lgamma(1 - x);
        if (s > 700) continue; // Gamma(1 - x) overflows: the missing value, tested elsewhere
        ASSERT_EQ(sfGamma(x, &g), 0) << x;
        EXPECT_LE(relError(g, r[1]), 1e-14 + (4 + 2.31 * s) * 0x1p-52) << x << " got " << g;
    }
}

// A tiny shape below x = 1: Q is the smaller tail and is formed as (1 - D) - P(a + 1, x) with
// 1 - D from expm1 of a log x - x - log Gamma(a + 1) (it was 1 - P, 3e-9 off in the first
// row). mpmath. (Where x is not small, x = 0.5 at a = 1e-10, the two terms still cancel.)
TEST(SfIncGamma, SmallUpperTailBelowXOne) {
    struct Case {
        double x, a;
        long double q;
    };
    const Case cases[] = {
        {7.1317677487395259e-76, 1.2592112649204542e-08, 2.17156655419701966894e-06L},
        {1e-300, 3e-09, 2.07059279302712231217e-06L},
        {0.9, 0.3, 0.0977473519703304551702L},
    };
    for (const Case &c : cases) {
        double lo = 7, up = 7, d = 7;
        ASSERT_EQ(sfIncGamma(c.x, c.a, &lo, &up, &d), 0);
        EXPECT_LE(relError(up, c.q), 1e-12) << c.x << " " << c.a << " got " << up;
        EXPECT_EQ(lo + up, 1.0);
    }
}

} // namespace test_tails
