// The logarithm of one double and of blocks: accuracy against mpmath at 40 digits and a
// dense sweep against long double, the arguments outside the positive normal doubles as the
// C library gives them, and the same bits from every form.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "qvsf.h"
#include "sf_test_util.h"

namespace test_log {

namespace {

using sftest::bits;

// Error of y in ulps of the reference hi + lo (hi the double nearest to it): y - hi is exact
// whenever it matters (y within a few ulps of hi).
double ulpsFrom(double y, double hi, double lo) {
    int e = 0;
    std::frexp(hi, &e);
    const double ulp = std::ldexp(1.0, std::max(e - 53, -1074));
    return std::fabs((y - hi) - lo) / ulp;
}

// The algorithm rounds once from an error of a few hundredths of an ulp (table parts to
// 2^-96, the series' truncation below 2^-12 ulp, the low word's roundings): 0.52 ulp.
constexpr double kBound = 0.52;

TEST(Log, KnownAnswersFromMpmath) {
    const auto rows = qvtest::readTokens("specfun_log_mp.txt");
    ASSERT_GT(rows.size(), 4000u);
    std::vector<double> x, hi, lo;
    for (const auto &r : rows) {
        ASSERT_EQ(r.size(), 3u);
        x.push_back(std::strtod(r[0].c_str(), nullptr));
        hi.push_back(std::strtod(r[1].c_str(), nullptr));
        lo.push_back(std::strtod(r[2].c_str(), nullptr));
    }
    std::vector<double> block(x.size()), base(x.size());
    sfLogBlock(x.data(), static_cast<int64_t>(x.size()), block.data());
    sfLogBlockBase(x.data(), static_cast<int64_t>(x.size()), base.data());
    size_t rounded = 0;
    double worst = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double y = sfLog(x[i]);
        const double err = ulpsFrom(y, hi[i], lo[i]);
        worst = std::max(worst, err);
        EXPECT_LE(err, kBound) << std::hexfloat << x[i] << " gives " << y << " want " << hi[i];
        if (y == hi[i]) ++rounded;
        EXPECT_EQ(bits(block[i]), bits(y)) << std::hexfloat << x[i];
        EXPECT_EQ(bits(base[i]), bits(y)) << std::hexfloat << x[i];
    }
    // Correctly rounded but where the exact value lies within a few hundredths of an ulp of
    // a midpoint: a small fraction of arbitrary arguments.
    EXPECT_GE(static_cast<double>(rounded), 0.995 * static_cast<double>(x.size()));
    RecordProperty("worst_ulps", std::to_string(worst));
    RecordProperty("correctly_rounded", std::to_string(rounded) + "/" + std::to_string(x.size()));
}

// Every binade (random mantissas), dense runs of consecutive doubles about 1 and about the
// edges of the reduction's intervals, against logl (64-bit mantissa: its own error is below
// 2^-10 ulp of a double).
TEST(Log, DenseSweepAgainstLongDouble) {
    std::mt19937_64 g(7781);
    std::vector<double> x;
    for (int e = -1074; e <= 1023; ++e)
        for (int k = 0; k < 200; ++k) {
            const double m = 1.0 + static_cast<double>(g() >> 11) * 0x1p-53;
            const double v = std::ldexp(m, e);
            if (v > 0 && std::isfinite(v)) x.push_back(v);
        }
    const auto run = [&](double from, int count, double toward) {
        for (int k = 0; k < count; ++k, from = std::nextafter(from, toward)) x.push_back(from);
    };
    run(1.0, 20000, 2.0);
    run(1.0, 20000, 0.0);
    for (double c = 0.703125; c < 1.42; c += 0x1p-8) {
        run(c, 300, 2.0);
        run(c, 300, 0.0);
    }
    std::uniform_real_distribution<double> near1(0.9, 1.1);
    for (int k = 0; k < 200000; ++k) x.push_back(near1(g));

    std::vector<double> y(x.size());
    sfLogBlock(x.data(), static_cast<int64_t>(x.size()), y.data());
    size_t rounded = 0;
    double worst = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const long double ref = logl(static_cast<long double>(x[i]));
        const double hi = static_cast<double>(ref);
        const double lo = static_cast<double>(ref - hi);
        const double err = ulpsFrom(y[i], hi, lo);
        worst = std::max(worst, err);
        if (err > kBound + 0x1p-10) {
            ADD_FAILURE() << std::hexfloat << x[i] << " gives " << y[i] << " logl " << hi
                          << std::defaultfloat << " (" << err << " ulp)";
            break;
        }
        if (y[i] == hi) ++rounded;
    }
    EXPECT_GE(static_cast<double>(rounded), 0.995 * static_cast<double>(x.size()));
    RecordProperty("worst_ulps", std::to_string(worst));
}

// Values and floating-point flags as std::log gives them, alone and in every lane of a block.
TEST(Log, ArgumentsOutsideThePositiveNormalsAsTheCLibrary) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double sub = std::numeric_limits<double>::denorm_min();
    const std::vector<double> cases = {0.0,  -0.0, -1.0,    -inf,    inf,
                                       nan,  -nan, sub,     3 * sub, 0x1.fffffp-1023,
                                       -sub, 1.0,  DBL_MIN, DBL_MAX, -DBL_MAX};
    for (double v : cases) {
        std::feclearexcept(FE_ALL_EXCEPT);
        const double want = std::log(v);
        const int wantFlags = std::fetestexcept(FE_DIVBYZERO | FE_INVALID);
        std::feclearexcept(FE_ALL_EXCEPT);
        const double got = sfLog(v);
        const int gotFlags = std::fetestexcept(FE_DIVBYZERO | FE_INVALID);
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got)) << v;
        } else {
            EXPECT_EQ(got, want) << std::hexfloat << v;
        }
        EXPECT_EQ(gotFlags, wantFlags) << v;
        // In each lane of a block of 7 among ordinary arguments.
        for (int lane = 0; lane < 7; ++lane) {
            std::vector<double> in(7, 2.5), out(7);
            in[lane] = v;
            sfLogBlock(in.data(), 7, out.data());
            for (int j = 0; j < 7; ++j)
                EXPECT_EQ(bits(out[j]), bits(sfLog(in[j]))) << v << " lane " << lane;
        }
    }
    // Ordinary arguments raise neither flag.
    std::feclearexcept(FE_ALL_EXCEPT);
    std::vector<double> in = {0.3, 1.0, 7.5, 1e-300, 1e300, 0.999999}, out(in.size());
    sfLogBlock(in.data(), static_cast<int64_t>(in.size()), out.data());
    EXPECT_EQ(std::fetestexcept(FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW | FE_UNDERFLOW), 0);
    EXPECT_EQ(out[1], 0.0);
    EXPECT_FALSE(std::signbit(out[1]));
}

// Blocks of every length up to 4 groups and a tail, at odd offsets and in place, give the
// one-value bits.
TEST(Log, BlocksOfAnyLengthAndInPlaceGiveTheOneValueBits) {
    std::mt19937_64 g(99);
    std::uniform_real_distribution<double> u(-30.0, 30.0);
    std::vector<double> x(64);
    for (double &v : x) v = std::exp(u(g));
    x[5] = 0.0;
    x[11] = -2.0;
    x[17] = 1e-310;
    for (int n = 0; n <= 19; ++n)
        for (int at = 0; at < 5; ++at) {
            std::vector<double> y(static_cast<size_t>(n) + 1, -7.0);
            sfLogBlock(x.data() + at, n, y.data());
            for (int i = 0; i < n; ++i)
                EXPECT_EQ(bits(y[i]), bits(sfLog(x[at + i]))) << n << " " << at << " " << i;
            EXPECT_EQ(y[n], -7.0) << "written past the end, n " << n;
            std::vector<double> z(x.begin() + at, x.begin() + at + n);
            sfLogBlock(z.data(), n, z.data());
            for (int i = 0; i < n; ++i) EXPECT_EQ(bits(z[i]), bits(y[i])) << "in place " << n;
        }
}

} // namespace

} // namespace test_log
