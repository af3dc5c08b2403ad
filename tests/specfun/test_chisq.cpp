// F, chi-square and non-central chi-square probabilities and the chi-square quantile.
#include <cmath>
#include <array>
#include <limits>

#include "qvsf.h"
#include "sf_test_util.h"

namespace test_chisq {

using namespace sftest;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
} // namespace

// 1e-12, plus the incomplete beta ratio's own bound 2e-15 (a + b) with a + b =
// (df1 + df2)/2: for large df2 the argument y = df2/(f df1 + df2) sits near 1 and its
// rounding (2^-53 relative) moves I_y(df2/2, df1/2) by about df2/2 times that.
void checkF(const char *file, double floorRef) {
    const auto rows = readTable(file);
    ASSERT_GT(rows.size(), 1000u) << file;
    for (const auto &r : rows) {
        const double f = static_cast<double>(r[0]), d1 = static_cast<double>(r[1]),
                     d2 = static_cast<double>(r[2]);
        const double v = sfFUpperProb(f, d1, d2);
        if (r[3] < floorRef) {
            // a log density below -708.4 gives 0; R itself drifts far out in the tail
            EXPECT_TRUE(v == 0.0 || r[3] < 1e-290 || relError(v, r[3]) < 1e-9)
                << f << " " << d1 << " " << d2;
            continue;
        }
        EXPECT_LE(relError(v, r[3]), 1e-12 + 2e-15 * (d1 + d2) / 2)
            << file << " " << f << " " << d1 << " " << d2 << " got " << v;
    }
}

TEST(SfFUpperProb, AgainstR) { checkF("specfun_pf.txt", 1e-250); }
TEST(SfFUpperProb, AgainstMpmath) { checkF("specfun_pf_mp.txt", 1e-300); }

TEST(SfFUpperProb, EdgeCases) {
    struct Case {
        double f, d1, d2, expect, tol;
    };
    const Case cases[] = {
        {0.0, 3, 7, 1.0, 0},    {-1.0, 3, 7, -1.0, 0},         {2.0, 0, 7, -1.0, 0},
        {2.0, 3, -1, -1.0, 0},  {2.0, 2, 2, 1.0 / 3.0, 1e-15}, {9.0, 2, 2, 0.1, 1e-15},
        {2.0, 3, 5e9, -2.0, 0}, // df2/2 beyond 32 bits: the ratio refuses
        {kNaN, 3, 7, -2.0, 0},  // a missing statistic: the ratio fails
    };
    for (const Case &c : cases) {
        const double v = sfFUpperProb(c.f, c.d1, c.d2);
        if (c.tol == 0)
            EXPECT_EQ(v, c.expect) << c.f << " " << c.d1 << " " << c.d2;
        else
            EXPECT_NEAR(v, c.expect, c.tol) << c.f << " " << c.d1 << " " << c.d2;
    }
    // y = df2 / (f df1 + df2) = 0: the upper probability is 0
    EXPECT_EQ(sfFUpperProb(1e300, 1e10, 1e-300), 0.0);
}

TEST(SfChiSqUpperProb, CasesAndFailure) {
    for (double x : {0.0, 0.1, 1.0, 7.5, 40.0, 700.0}) {
        EXPECT_NEAR(sfChiSqUpperProb(x, 2.0), std::exp(-x / 2), 1e-16 + 1e-13 * std::exp(-x / 2))
            << x;
        EXPECT_EQ(sfChiSqUpperProbInt(x, 2), sfChiSqUpperProb(x, 2.0)) << x;
    }
    EXPECT_NEAR(sfChiSqUpperProbInt(3.841458820694124, 1), 0.05, 1e-15);
    // x = 0: P(X > 0) = 1 for any df > 0, the smallest subnormal df included (its half rounds
    // to 0; it gave 0), and -0 alike
    for (double df : {4.9406564584124654e-324, 1e-300, 0.5, 1e300}) {
        EXPECT_EQ(sfChiSqUpperProb(0.0, df), 1.0) << df;
        EXPECT_EQ(sfChiSqUpperProb(-0.0, df), 1.0) << df;
    }
    EXPECT_TRUE(isStandardMissing(sfChiSqUpperProb(-1.0, 2.0)));
    EXPECT_TRUE(isStandardMissing(sfChiSqUpperProb(1.0, -2.0)));
    EXPECT_TRUE(isStandardMissing(sfChiSqUpperProb(kNaN, 2.0)));
    // shape 1e5 at its mode (Temme's expansion; mpmath 0.49957947788963482331)
    EXPECT_LE(relError(sfChiSqUpperProbInt(2e5, 200000), 0.49957947788963482331), 1e-13);
}

// 1e-10 relative; for p near 1 the passes work with P = 1 - Q, whose rounding (2^-53
// absolute) is a relative error of 2^-53/(1 - p) in the upper tail and moves x by about
// 2 2^-53/(1 - p) (the tail falls like e^(-x/2)).
TEST(SfChiSqQuantile, AgainstR) {
    const auto rows = readTable("specfun_qchisq.txt");
    ASSERT_GT(rows.size(), 1000u);
    int fails = 0;
    for (const auto &r : rows) {
        const double p = static_cast<double>(r[0]), df = static_cast<double>(r[1]);
        const double ref = static_cast<double>(r[2]);
        double x = -1;
        const int32_t st = sfChiSqQuantile(p, df, &x);
        if (st != 0) {
            // only where the incomplete gamma ratio cannot converge (shape above 7e4) or the
            // quantile lies below the normal range
            EXPECT_TRUE(df > 1.4e5 || ref < 4.5e-308) << p << " " << df << " ref " << ref;
            EXPECT_EQ(x, -1.0);
            ++fails;
            continue;
        }
        const double tol = 1e-10 + 2 * 0x1p-52 / ((1 - p) * ref);
        EXPECT_LE(relError(x, r[2]), tol)
            << "p=" << p << " df=" << df << " got " << x << " ref " << ref;
    }
    RecordProperty("failures", fails);
}

TEST(SfChiSqQuantile, EdgeCases) {
    struct Case {
        double p, df;
        int32_t status;
        double expect, tol;
    };
    const Case cases[] = {
        {0.0, 3.0, 0, 0.0, 0},
        {0.95, 1.0, 0, 3.8414588206941236, 4e-10},
        {0.5, 2.0, 0, 1.3862943611198906, 2e-10},
        {1e-10, 3.0, 0, 5.2093976214344798e-07,
         6e-17}, // Wilson-Hilferty cube not positive: small-value start
        {0.9999999999999, 3.0, 1, 0, 0},
        {-0.1, 3.0, 1, 0, 0},
        {0.5, 1e14, 1, 0, 0},
        {0.5, 0.0, 1, 0, 0},
        {kNaN, 3.0, 1, 0, 0},
        {0.5, kNaN, 1, 0, 0},
    };
    for (const Case &c : cases) {
        double x = 12345;
        EXPECT_EQ(sfChiSqQuantile(c.p, c.df, &x), c.status) << c.p << " " << c.df;
        if (c.status != 0)
            EXPECT_EQ(x, 12345) << "untouched on failure";
        else
            EXPECT_NEAR(x, c.expect, c.tol) << c.p << " " << c.df;
    }
}

// The Poisson mixture in step from its largest weight: 1e-11 relative, plus the few ulps
// of 1 (1e-15 absolute) that P + S and 1 - lower carry onto a small tail.
void checkNoncentral(const char *file) {
    const auto rows = readTable(file);
    ASSERT_GT(rows.size(), 300u) << file;
    for (const auto &r : rows) {
        const double x = static_cast<double>(r[0]), df = static_cast<double>(r[1]),
                     ncp = static_cast<double>(r[2]);
        double lo = 7, up = 7;
        const int32_t st = sfNoncentralChiSqProb(x, df, ncp, &lo, &up);
        ASSERT_EQ(st, 0) << file << " " << x << " " << df << " " << ncp;
        EXPECT_EQ(lo + up, 1.0);
        const double rlo = static_cast<double>(r[3]), rup = static_cast<double>(r[4]);
        EXPECT_LE(std::fabs(lo - rlo), 1e-11 * rlo + 1e-15)
            << file << " " << x << " " << df << " " << ncp;
        EXPECT_LE(std::fabs(up - rup), 1e-11 * rup + 1e-15)
            << file << " " << x << " " << df << " " << ncp;
    }
}

TEST(SfNoncentralChiSqProb, AgainstMpmath) { checkNoncentral("specfun_ncchisq.txt"); }
TEST(SfNoncentralChiSqProb, AgainstR) { checkNoncentral("specfun_pchisq_nc.txt"); }

TEST(SfNoncentralChiSqProb, EdgeCases) {
    double lo = 7, up = 7;
    // ncp = 0: the central probabilities
    ASSERT_EQ(sfNoncentralChiSqProb(3.0, 4.0, 0.0, &lo, &up), 0);
    EXPECT_NEAR(up, sfChiSqUpperProb(3.0, 4.0), 1e-16);
    EXPECT_NEAR(lo, 1 - up, 1e-16);
    ASSERT_EQ(sfNoncentralChiSqProb(0.0, 4.0, 2.0, &lo, &up), 0);
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(up, 1.0);
    // (a NaN df fails at x = 0 too, where the limit P = 0 once came back with status 0)
    for (auto args : {std::array<double, 3>{-1, 4, 2},
                      {3, 0, 2},
                      {3, 4, -1},
                      {-0.0, kNaN, 0},
                      {0.0, kNaN, 2},
                      {3, kNaN, 2},
                      {0.0, 4, kNaN}}) {
        lo = up = 7;
        EXPECT_EQ(sfNoncentralChiSqProb(args[0], args[1], args[2], &lo, &up), 1);
        EXPECT_TRUE(isStandardMissing(lo));
        EXPECT_TRUE(isStandardMissing(up));
    }
    // a missing statistic: the central ratio fails, the outputs hold -2
    EXPECT_EQ(sfNoncentralChiSqProb(kNaN, 4.0, 2.0, &lo, &up), 1);
    EXPECT_EQ(lo, -2.0);
    EXPECT_EQ(up, -2.0);
    EXPECT_EQ(sfNoncentralChiSqProb(3.0, 4.0, kNaN, &lo, &up), 1);
    EXPECT_TRUE(isStandardMissing(lo));
    // far above the mean the upper tail underflows: P = 1, Q = 0 (it once failed with status 1)
    EXPECT_EQ(sfNoncentralChiSqProb(1e4, 3.0, 5.0, &lo, &up), 0);
    EXPECT_EQ(lo, 1.0);
    EXPECT_EQ(up, 0.0);
    // far below the mean the lower tail underflows: P = 0, Q = 1
    EXPECT_EQ(sfNoncentralChiSqProb(1e-3, 3.0, 4000.0, &lo, &up), 0);
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(up, 1.0);
}

} // namespace test_chisq
