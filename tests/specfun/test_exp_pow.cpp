// sfExp, sfPow and sfPowChecked: accuracy against mpmath, edge cases and raises.
#include <cfloat>
#include <cmath>
#include <iomanip>
#include <limits>

#include "qvsf.h"
#include "sf_test_util.h"

namespace test_exp_pow {

using namespace sftest;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = HUGE_VAL;

// The argument generator of tools/oracles/specfun_mpmath_basic.py (exp_points).
std::vector<double> expPoints(int n) {
    std::vector<double> xs;
    uint64_t s = 12345;
    for (int i = 0; i < n; ++i) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t u = s >> 11;
        if (i % 2 == 0) {
            xs.push_back(
                std::ldexp(static_cast<double>(static_cast<int64_t>(u) - (int64_t{1} << 52)), -52));
        } else {
            xs.push_back(std::ldexp(static_cast<double>(u % (uint64_t{1418} << 42)), -42) - 708.25);
        }
    }
    return xs;
}

} // namespace

// Two-part Cody-Waite reduction: r = (x - n C1) - n C2 is off by |n| times the error of
// C1 + C2 (1.1e-20) and the last rounding, far below an ulp of e^r: 2 ulps over the whole
// range (0.01 for the reference's own rounding).
TEST(SfExp, AccuracyAgainstMpmath) {
    const auto ref = readTable("specfun_exp.txt");
    const auto xs = expPoints(100000);
    ASSERT_EQ(ref.size(), xs.size());
    RaiseRecorder rec;
    double worstSmall = 0, worstRatio = 0;
    int bad = 0;
    for (size_t i = 0; i < xs.size(); ++i) {
        const double x = xs[i];
        const double e = ulpError(sfExp(x), ref[i][0]);
        const double bound = 2.0;
        if (std::fabs(x) <= 1) worstSmall = std::max(worstSmall, e);
        worstRatio = std::max(worstRatio, e / bound);
        if (e > bound + 0.01 && bad++ < 10) ADD_FAILURE() << "x=" << x << " ulps=" << e;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_TRUE(rec.codes.empty());
    RecordProperty("worst_ulps_small", std::to_string(worstSmall));
    RecordProperty("worst_fraction_of_bound", std::to_string(worstRatio));
}

// Near the ends of the range: the 40 largest doubles whose e^x is finite and points near
// n ln 2 for |n| up to 1023, within 2 ulps of mpmath's values and never +inf or a raise (a
// reduction with one constant ln 2 left r off by n times its rounding: e^709.782712893384
// came out +inf).
TEST(SfExp, EndsOfTheRangeAgainstMpmath) {
    const auto rows = qvtest::readTable<long double>("specfun_exp_top.txt");
    ASSERT_GT(rows.size(), 80u);
    RaiseRecorder rec;
    for (const auto &r : rows) {
        const double x = static_cast<double>(r[0]);
        const double v = sfExp(x);
        ASSERT_TRUE(std::isfinite(v)) << std::setprecision(17) << x;
        EXPECT_LE(ulpError(v, r[1]), 2.0) << std::setprecision(17) << x << " got " << v;
    }
    EXPECT_TRUE(rec.codes.empty());
}

TEST(SfExp, EdgeCases) {
    struct Case {
        double x;
        double expect; // NaN: expect a NaN
        bool raises;
    };
    const Case cases[] = {
        {0.0, 1.0, false},    {-0.0, 1.0, false},
        {1e-21, 1.0, false},  {-2.7e-20, 1.0, false},
        {-708.4, 0.0, false}, {-1e6, 0.0, false},
        {-kInf, 0.0, false},  {709.79, kInf, false},
        {710.0, kInf, true},  {709.78271289340, kInf, true},
        {1e10, kInf, true},   {kInf, kInf, true},
        {kNaN, kNaN, false},
    };
    RaiseRecorder rec;
    for (const Case &c : cases) {
        rec.clear();
        const double v = sfExp(c.x);
        if (std::isnan(c.expect)) {
            EXPECT_TRUE(std::isnan(v)) << c.x;
        } else {
            EXPECT_EQ(bits(v), bits(c.expect)) << "x=" << c.x << " got " << v;
        }
        // 709.79 is above the raise threshold too: check the raise separately below
        if (c.x != 709.79) {
            EXPECT_EQ(rec.codes.size(), c.raises ? 1u : 0u) << c.x;
        }
        if (c.raises && !rec.codes.empty()) {
            EXPECT_EQ(rec.codes[0], QV_EXC_FLT_OVERFLOW);
        }
    }
    rec.clear();
    EXPECT_EQ(sfExp(709.79), kInf);
    ASSERT_EQ(rec.codes.size(), 1u);
    EXPECT_EQ(rec.codes[0], QV_EXC_FLT_OVERFLOW);
    // just below the raise threshold: finite or the plain-arithmetic overflow, no raise
    rec.clear();
    EXPECT_GT(sfExp(709.78), 1.7e308);
    EXPECT_TRUE(rec.codes.empty());
    // the smallest argument that is not flushed gives a normal number
    const double lo = sfExp(-708.3964185);
    EXPECT_GE(lo, DBL_MIN * 0.999);
    EXPECT_LT(lo, 2.3e-308);
}

// The block form: within 2 ulps of mpmath's values and the bits of sfExp at every argument
// and every lane (the block started at each of four alignments), the edge cases and the ends
// of the range among them, with sfExp's raises and no others.
TEST(SfExp, BlockFormAgainstMpmathAndTheScalarBits) {
    const auto ref = readTable("specfun_exp.txt");
    std::vector<double> xs = expPoints(100000);
    ASSERT_EQ(ref.size(), xs.size());
    RaiseRecorder rec;
    std::vector<double> out(xs.size());
    sfExpBlock(xs.data(), out.data(), static_cast<int64_t>(xs.size()));
    EXPECT_TRUE(rec.codes.empty());
    int bad = 0;
    for (size_t i = 0; i < xs.size(); ++i)
        if (ulpError(out[i], ref[i][0]) > 2.01 && bad++ < 10) ADD_FAILURE() << "x=" << xs[i];
    EXPECT_EQ(bad, 0);
    const std::vector<double> edges = {0.0,
                                       -0.0,
                                       1e-21,
                                       -2.7e-20,
                                       2.710505e-20,
                                       -2.710505e-20,
                                       -708.3964185,
                                       -708.3964186,
                                       -708.4,
                                       -1e6,
                                       -kInf,
                                       709.0895657128241,
                                       709.08956571,
                                       709.78,
                                       709.782712893384,
                                       709.79,
                                       710.0,
                                       kInf,
                                       kNaN,
                                       -709.0895657,
                                       -708.39641,
                                       0.5 * 0.6931471805599453,
                                       1.0,
                                       -1.0};
    for (int shift = 0; shift < 4; ++shift) {
        std::vector<double> x(static_cast<size_t>(shift), 0.25);
        for (double v : edges) x.push_back(v);
        for (size_t i = 0; i < 400; ++i) x.push_back(xs[i]);
        rec.clear();
        std::vector<double> scalar(x.size());
        for (size_t i = 0; i < x.size(); ++i) scalar[i] = sfExp(x[i]);
        const size_t raises = rec.codes.size();
        rec.clear();
        std::vector<double> block(x.size());
        sfExpBlock(x.data(), block.data(), static_cast<int64_t>(x.size()));
        EXPECT_EQ(rec.codes.size(), raises) << "shift " << shift;
        for (size_t i = 0; i < x.size(); ++i) {
            if (std::isnan(scalar[i]))
                EXPECT_TRUE(std::isnan(block[i])) << x[i];
            else
                EXPECT_EQ(bits(block[i]), bits(scalar[i])) << std::setprecision(17) << x[i];
        }
    }
}

// fdlibm's algorithm: below one ulp (the reference carries 0.005 ulp of rounding).
TEST(SfPow, NonIntegralAgainstMpmath) {
    const auto rows = readTable("specfun_pow.txt");
    ASSERT_GT(rows.size(), 3000u);
    RaiseRecorder rec;
    int bad = 0;
    double worst = 0;
    for (const auto &r : rows) {
        const double x = static_cast<double>(r[0]), y = static_cast<double>(r[1]);
        const double v = sfPow(x, y);
        const double e = ulpError(v, r[2]);
        worst = std::max(worst, e);
        if (e > 1.0 && bad++ < 10)
            ADD_FAILURE() << "x=" << x << " y=" << y << " got " << v << " ulps=" << e;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_TRUE(rec.codes.empty());
    RecordProperty("worst_ulps", std::to_string(worst));
}

// Repeated squaring: each of at most 2 log2|n| + 1 products rounds once, so the relative
// error is bounded by (2|n| + 1) 2^-53 (a loose but safe form of that count).
TEST(SfPow, IntegralAgainstMpmath) {
    const auto rows = readTable("specfun_powint.txt");
    ASSERT_GT(rows.size(), 300u);
    for (const auto &r : rows) {
        const double x = static_cast<double>(r[0]), n = static_cast<double>(r[1]);
        const double v = sfPow(x, n);
        EXPECT_LE(relError(v, r[2]), (2 * std::fabs(n) + 1) * 0x1p-53) << x << "^" << n;
    }
    // exact small integer results and exact binary scalings
    double p3 = 1, pm2 = 1;
    for (int k = 0; k <= 33; ++k) {
        EXPECT_EQ(sfPow(3.0, k), p3) << k;
        EXPECT_EQ(sfPow(-2.0, k), pm2) << k;
        EXPECT_EQ(sfPow(2.0, -k), std::ldexp(1.0, -k)) << k;
        p3 *= 3;
        pm2 *= -2;
    }
    EXPECT_EQ(sfPow(10.0, 22), 1e22);
}

TEST(SfPow, EdgeCases) {
    enum Kind { kExact, kIsNaN, kIsMissing };
    struct Case {
        double x, y;
        Kind kind;
        double expect;
        uint32_t raise; // 0: none
    };
    const double big = DBL_MAX;
    const Case cases[] = {
        {0.0, 0.0, kExact, 1.0, 0},
        {0.0, -2.0, kExact, 0.0, 0},
        {-0.0, 3.0, kExact, 0.0, 0},
        {0.0, kNaN, kExact, 0.0, 0},
        {0.0, 0.5, kExact, 0.0, 0},
        {2.0, -3.0, kExact, 0.125, 0},
        {-2.0, 3.0, kExact, -8.0, 0},
        {10.0, 400.0, kExact, kInf, 0},
        {0.1, -400.0, kExact, kInf, 0},
        {10.0, -400.0, kExact, 0.0, 0},
        {kNaN, 0.0, kExact, 1.0, 0},
        {kInf, 0.0, kExact, 1.0, 0},
        {-8.0, 1.0 / 3.0, kExact, big, QV_EXC_POW_DOMAIN},
        {-2.0, -3e9, kExact, big, QV_EXC_POW_DOMAIN},
        {-2.0, 4e9, kExact, big, QV_EXC_POW_DOMAIN},
        {2.0, 3e9, kExact, big, QV_EXC_FLT_OVERFLOW},
        {0.5, 3e9, kExact, 0.0, 0},
        {2.0, -3e9, kExact, 0.0, 0},
        {1.0, 3e9, kExact, 1.0, 0},
        {1.0000000001, 3e9, kExact, sfExp(std::log(1.0000000001) * 3e9), 0},
        {1e300, 1.5, kIsMissing, 0.0, 0},
        {1e-300, 1.5, kExact, 0.0, 0},
        {1e-300, -1.5, kIsMissing, 0.0, 0},
        {1.0, 0.3, kExact, 1.0, 0},
        {kInf, 0.3, kExact, kInf, 0},
        {kInf, -0.3, kExact, 0.0, 0},
        {2.0, 0.5, kExact, std::sqrt(2.0), 0},
        {1e-310, 0.5, kExact, std::sqrt(1e-310), 0},
        {2.0, 1024.5, kIsMissing, 0.0, 0},
        {2.0, 1023.5, kExact, 1.2711610061536462e+308, 0},
        {2.0, -1075.5, kExact, 0.0, 0},
        {2.0, -1073.5, kExact, std::ldexp(1.0, -1074),
         0}, // 2^-1073.5 rounds to the smallest subnormal
        {2.0, kNaN, kIsNaN, 0.0, 0},
        {kNaN, 0.5, kIsNaN, 0.0, 0},
        {kNaN, 2.0, kIsNaN, 0.0, 0},
        {-kInf, 0.5, kExact, big, QV_EXC_POW_DOMAIN},
    };
    RaiseRecorder rec;
    for (const Case &c : cases) {
        rec.clear();
        const double v = sfPow(c.x, c.y);
        switch (c.kind) {
        case kExact: EXPECT_EQ(bits(v), bits(c.expect)) << c.x << "^" << c.y << " got " << v; break;
        case kIsNaN: EXPECT_TRUE(std::isnan(v)) << c.x << "^" << c.y; break;
        case kIsMissing:
            EXPECT_TRUE(isStandardMissing(v)) << c.x << "^" << c.y << " got " << v;
            break;
        }
        if (c.raise == 0) {
            EXPECT_TRUE(rec.codes.empty()) << c.x << "^" << c.y;
        } else {
            ASSERT_EQ(rec.codes.size(), 1u) << c.x << "^" << c.y;
            EXPECT_EQ(rec.codes[0], c.raise);
        }
    }
    for (double x : {0.1, 2.0, 3.7, 1e200, 1e-200}) EXPECT_EQ(sfPow(x, 0.5), std::sqrt(x));
}

TEST(SfPowChecked, StatusTable) {
    struct Case {
        double x, y;
        uint32_t status;
        double expect; // ignored (missing value required) for a non-zero status
    };
    const Case cases[] = {
        {0.0, 0.0, 3, 0},
        {0.0, -1.0, 3, 0},
        {0.0, 2.0, 0, 0.0},
        {0.0, kNaN, 3, 0},
        {-2.0, 3.0, 0, -8.0},
        {-1.0, 3.0, 0, -1.0},
        {-1.0, 4.0, 0, 1.0},
        {-2.0, 0.5, 2, 0},
        {-1.0, 2147483648.0, 2, 0},
        {-3.0, 2147483647.0, 2, 0},
        {-2.0, kNaN, 2, 0},
        {10.0, 400.0, 1, 0},
        {0.5, -1e155, 1, 0},
        {0.5, 1e155, 0, 0.0},
        {2.0, -1e155, 0, 0.0},
        {2.0, 1e155, 1, 0},
        {-7.5, 1.0, 0, -7.5},
        {-7.5, 0.0, 0, 1.0},
        {1.0, 1e300, 0, 1.0},
        {2.0, 1024.0, 1, 0},
        {2.0, 1023.0, 0, std::ldexp(1.0, 1023)},
        {2.0, -1074.0, 0, 0.0},
        {-2.0, -3.0, 0, -0.125},
        {3.0, 20.0, 0, 3486784401.0},
        {2.0, 0.5, 0, std::sqrt(2.0)},
    };
    RaiseRecorder rec;
    for (const Case &c : cases) {
        uint32_t st = 99;
        const double v = sfPowChecked(c.x, c.y, &st);
        EXPECT_EQ(st, c.status) << c.x << "^" << c.y;
        if (c.status != 0) {
            EXPECT_TRUE(isStandardMissing(v)) << c.x << "^" << c.y;
        } else {
            EXPECT_EQ(bits(v), bits(c.expect)) << c.x << "^" << c.y << " got " << v;
        }
    }
    EXPECT_TRUE(rec.codes.empty()) << "sfPowChecked must never raise";
}

// Away from its own limits sfPowChecked agrees with the mpmath powers.
TEST(SfPowChecked, AgreesWithMpmath) {
    const auto rows = readTable("specfun_pow.txt");
    RaiseRecorder rec;
    for (const auto &r : rows) {
        const double x = static_cast<double>(r[0]), y = static_cast<double>(r[1]);
        uint32_t st = 99;
        const double v = sfPowChecked(x, y, &st);
        if (st != 0) {
            EXPECT_EQ(st, 1u) << x << "^" << y;
        } else if (r[2] < 2.2250738585e-308L) {
            // results below e^-708.3964185 are flushed to zero
            EXPECT_EQ(bits(v), bits(0.0)) << x << "^" << y;
        } else {
            EXPECT_LE(ulpError(v, r[2]), 1.0) << x << "^" << y;
        }
    }
    const auto ints = readTable("specfun_powint.txt");
    for (const auto &r : ints) {
        const double x = static_cast<double>(r[0]), n = static_cast<double>(r[1]);
        uint32_t st = 99;
        const double v = sfPowChecked(x, n, &st);
        if (st != 0) continue;
        // repeated squaring below 2^104 (the bound of the integral road), the fdlibm road above
        EXPECT_LE(relError(v, r[2]), (2 * std::fabs(n) + 1) * 0x1p-53) << x << "^" << n;
    }
    EXPECT_TRUE(rec.codes.empty());
}

} // namespace test_exp_pow
