// sfProbNorm, sfLogProbNorm and sfProbit against R's pnorm / qnorm.
#include <cmath>
#include <limits>

#include "qvconst.h"
#include "qvsf.h"
#include "sf_test_util.h"

namespace test_normal {

using namespace sftest;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = HUGE_VAL;

// Cody's pieces are good to about 1e-16 relative; beyond that the tail carries
// exp(-a^2) with a = x * 0.7071067811865476: the rounding of a (1.5 ulps with the
// constant's error, 1.5 a^2 2^-52 relative in exp), of a*a (0.5 a^2 2^-52) and sfExp's
// one-constant reduction (4 + 1.31 a^2 ulps) all grow with a^2.
double tailTolerance(double x) {
    const double a2 = 0.5 * x * x;
    return 1e-14 + (1.5 + 0.5 + 1.31) * a2 * 0x1p-52;
}
} // namespace

TEST(SfProbNorm, AgainstR) {
    const auto rows = readTable("specfun_pnorm.txt");
    ASSERT_GT(rows.size(), 2000u);
    for (const auto &r : rows) {
        const double x = static_cast<double>(r[0]);
        for (int tail = 0; tail < 2; ++tail) {
            const long double ref = r[1 + tail];
            const double v = sfProbNorm(tail == 0 ? x : -x);
            if (ref >= 1e-300L) {
                EXPECT_LE(relError(v, ref), tailTolerance(x)) << "x=" << x << " tail=" << tail;
            } else {
                EXPECT_LE(v, 3e-300) << "x=" << x << " tail=" << tail; // flushed near the underflow
            }
        }
    }
}

TEST(SfProbNorm, EdgeCases) {
    EXPECT_EQ(sfProbNorm(0.0), 0.5);
    EXPECT_EQ(sfProbNorm(-0.0), 0.5);
    EXPECT_EQ(bits(sfProbNorm(-37.7)), bits(0.0)); // a^2 > 708.3964185
    EXPECT_EQ(bits(sfProbNorm(-1e300)), bits(0.0));
    EXPECT_EQ(bits(sfProbNorm(-kInf)), bits(0.0));
    EXPECT_EQ(sfProbNorm(9.0), 1.0);
    EXPECT_EQ(sfProbNorm(kInf), 1.0);
    EXPECT_TRUE(std::isnan(sfProbNorm(kNaN)));
    // Phi(x) + Phi(-x) = 1, on both sides of every piece boundary
    const double s2 = std::sqrt(2.0);
    for (double x : {0.3, 0.46875 * s2, std::nextafter(0.46875 * s2, 1.0), 2.0, 4 * s2,
                     std::nextafter(4 * s2, 9.0), 7.0}) {
        EXPECT_NEAR(sfProbNorm(x) + sfProbNorm(-x), 1.0, 2.3e-16) << x;
    }
    RaiseRecorder rec;
    for (double x = -50; x <= 50; x += 0.37) sfProbNorm(x);
    EXPECT_TRUE(rec.codes.empty());
}

TEST(SfLogProbNorm, AgainstR) {
    const auto rows = readTable("specfun_pnorm.txt");
    for (const auto &r : rows) {
        const double x = static_cast<double>(r[0]);
        if (std::fabs(x) > 1e4) continue;
        double lo = 1, up = 1, ld = 1;
        ASSERT_EQ(sfLogProbNorm(x, &lo, &up, &ld), 0) << x;
        // The larger tail is log(1 - e^t) of the smaller one's log t: e^t carries sfExp's
        // error (4 + 1.31|t| ulps) and that of t (about 2|t| 2^-52 absolute); below
        // e^-708.3964185 sfExp flushes to 0 (absolute 2.3e-308).
        const double t = static_cast<double>(std::min(r[3], r[4]));
        const double tolBig = 1e-14 + (4 + 3.31 * std::fabs(t)) * 0x1p-52;
        const double tolLo = x <= 0 ? 1e-14 : tolBig, tolUp = x <= 0 ? tolBig : 1e-14;
        EXPECT_LE(std::fabs(lo - static_cast<double>(r[3])),
                  tolLo * std::fabs(static_cast<double>(r[3])) + 2.3e-308)
            << "log lower, x=" << x << " " << lo;
        EXPECT_LE(std::fabs(up - static_cast<double>(r[4])),
                  tolUp * std::fabs(static_cast<double>(r[4])) + 2.3e-308)
            << "log upper, x=" << x << " " << up;
        const long double ldRef = -0.5L * x * x - 0.918938533204672741780329736406L;
        EXPECT_LE(relError(ld, ldRef), 1e-15) << "log density, x=" << x;
    }
}

TEST(SfLogProbNorm, EdgeCases) {
    double lo = 7, up = 7, ld = 7;
    ASSERT_EQ(sfLogProbNorm(0.0, &lo, &up, &ld), 0);
    EXPECT_DOUBLE_EQ(lo, std::log(0.5));
    EXPECT_EQ(lo, up);
    EXPECT_EQ(ld, -qv::kHalfLogTwoPiDec);
    ASSERT_EQ(sfLogProbNorm(-40.0, &lo, &up, &ld), 0);
    EXPECT_NEAR(lo, -804.6084420137538, 1e-11);
    EXPECT_EQ(up, 0.0);
    ASSERT_EQ(sfLogProbNorm(40.0, &lo, &up, &ld), 0);
    EXPECT_NEAR(up, -804.6084420137538, 1e-11);
    EXPECT_EQ(lo, 0.0);
    ASSERT_EQ(sfLogProbNorm(-kInf, &lo, &up, &ld), 0);
    EXPECT_EQ(lo, -kInf);
    EXPECT_EQ(up, 0.0);
    // a NaN argument fails with the tails untouched and the density written
    lo = 7;
    up = 8;
    ld = 9;
    EXPECT_EQ(sfLogProbNorm(kNaN, &lo, &up, &ld), 1);
    EXPECT_EQ(lo, 7.0);
    EXPECT_EQ(up, 8.0);
    EXPECT_TRUE(std::isnan(ld));
    // the Mills-ratio road starts at |x| = 5 exactly; both roads agree across it
    double lo5, up5, ld5, loB, upB, ldB;
    ASSERT_EQ(sfLogProbNorm(-5.0, &lo5, &up5, &ld5), 0);
    ASSERT_EQ(sfLogProbNorm(std::nextafter(-5.0, 0.0), &loB, &upB, &ldB), 0);
    EXPECT_NEAR(lo5, loB, 1e-13);
    EXPECT_NEAR(lo5, -15.064998393988725, 2e-14);
}

TEST(SfProbit, AgainstR) {
    const auto rows = readTable("specfun_qnorm.txt");
    ASSERT_GT(rows.size(), 2000u);
    for (const auto &r : rows) {
        const double p = static_cast<double>(r[0]);
        const double v = sfProbit(p);
        if (p >= 0.01 && p <= 0.99) {
            EXPECT_LE(std::fabs(v - static_cast<double>(r[1])), 2e-15) << "p=" << p;
        } else if (p >= 1e-16) {
            EXPECT_LE(relError(v, r[1]), 2e-15) << "p=" << p;
        } else {
            EXPECT_LE(relError(v, r[1]), 1e-12) << "p=" << p;
        }
    }
}

TEST(SfProbit, EdgeCases) {
    EXPECT_EQ(sfProbit(0.0), -37.64030867301702);
    EXPECT_EQ(sfProbit(1.0), 7.941345326170997);
    EXPECT_EQ(sfProbit(0.5), 0.0);
    EXPECT_NEAR(sfProbit(39.0 / 40.0), 1.959963984540054, 1e-15);
    EXPECT_NEAR(sfProbit(0.025), -1.959963984540054, 1e-15);
    for (double p : {-0.1, 1.1, kNaN, -kInf, kInf}) EXPECT_TRUE(std::isnan(sfProbit(p))) << p;
    // the Newton branch keeps |Phi(z) - p| small on the log scale down to the end value's
    // probability (below it the end value holds, see Monotone)
    for (double p : {9.9e-17, 1e-100, 1e-300, 2.4e-310}) {
        const double z = sfProbit(p);
        double lo, up, ld;
        ASSERT_EQ(sfLogProbNorm(z, &lo, &up, &ld), 0);
        EXPECT_NEAR(lo, std::log(p), 1e-11 * std::fabs(std::log(p))) << p;
    }
    // the branches meet: 0.01 (tail rational) / 0.0100001 (central), 1e-16 / 9.9e-17 (Newton)
    EXPECT_NEAR(sfProbit(0.01), -2.3263478740408408, 5e-15);
    EXPECT_NEAR(sfProbit(0.0100001), -2.3263441220135994, 5e-15);
    EXPECT_NEAR(sfProbit(1e-16), -8.2220822161304348, 2e-14);
    EXPECT_NEAR(sfProbit(9.9e-17), -8.2232871562020762, 1e-11);
}

// The end values are the ends of the function: the points next to them (p above 1 - 1e-15, p
// below Phi(-37.64030867301702) = 2.3566513719662284e-310, mpmath) give the end values, and
// the function is monotone through them.
TEST(SfProbit, MonotoneAtTheEnds) {
    constexpr double kHigh = 7.941345326170997, kLow = -37.64030867301702;
    struct Case {
        double p, z;
    };
    const Case ends[] = {
        {1.0, kHigh},
        {std::nextafter(1.0, 0.0), kHigh}, // 1 - 1.1e-16: 8.2095 before
        {1.0 - 0x1p-52, kHigh},
        {1.0 - 9e-16, kHigh},
        {0.0, kLow},
        {-0.0, kLow},
        {4.9406564584124654e-324, kLow}, // -38.467 before
        {1e-320, kLow},
        {2.35e-310, kLow},
    };
    for (const Case &c : ends) EXPECT_EQ(sfProbit(c.p), c.z) << c.p;
    // the quantile just inside the ends (mpmath): 1 - 1.1e-15 and 2.4e-310; the probability
    // of the lower end value
    const auto qn = extremeRows("qn");
    ASSERT_EQ(qn.size(), 3u);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_LE(relError(sfProbit(static_cast<double>(qn[i][0])), qn[i][1]), 1e-13) << i;
    EXPECT_LT(2.35e-310, static_cast<double>(qn[2][1])); // (the probes straddle it)
    EXPECT_GT(2.4e-310, static_cast<double>(qn[2][1]));
    // adjacent doubles through both ends never step back
    double p = 1.0, prev = sfProbit(p);
    for (int i = 0; i < 64; ++i) {
        p = std::nextafter(p, 0.0);
        const double z = sfProbit(p);
        EXPECT_LE(z, prev) << p;
        prev = z;
    }
    p = 0.0;
    prev = sfProbit(p);
    for (double q = 2.0e-310; q < 2.7e-310; q += 1e-312) {
        const double z = sfProbit(q);
        EXPECT_GE(z, prev) << q;
        prev = z;
    }
}

} // namespace test_normal
