// Tabulated standardised Tweedie density: stored tables, interpolation against high-precision
// densities off the grid nodes, node handling, region choice, both vector builds, failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "families/tw_tabulated.h"
#include "qvadd_tweedie.h"
#include "tw_test_util.h"

namespace test_tabulated {

namespace {

constexpr long double kPi = 3.141592653589793238462643383279503L;

struct Grid {
    const double *t;
    const double *w;
    int32_t n;
};
const Grid kU16{twNodes16, twWeights16, 16}, kV26{twNodes26, twWeights26, 26};
const Grid kU15{twNodes15, twWeights15, 15}, kV25{twNodes25, twWeights25, 25};

// Lagrange basis value k at x by the plain product quotient, in long double.
long double lagrange(const Grid &g, int32_t k, long double x) {
    long double r = 1.0L;
    for (int32_t j = 0; j < g.n; ++j)
        if (j != k) r *= (x - g.t[j]) / (static_cast<long double>(g.t[k]) - g.t[j]);
    return r;
}

// The tensor interpolant of a block (nv rows of nu values) at (u, v), formed independently of
// the barycentric code under test.
double tensor(const double *block, const Grid &gu, const Grid &gv, long double u, long double v) {
    long double s = 0.0L;
    for (int32_t j = 0; j < gv.n; ++j) {
        long double row = 0.0L;
        for (int32_t i = 0; i < gu.n; ++i) row += lagrange(gu, i, u) * block[j * gu.n + i];
        s += lagrange(gv, j, v) * row;
    }
    return static_cast<double>(s);
}

QVADDTweedie record(double p, double xi) {
    QVADDTweedie t{};
    t.p = p;
    t.xi = xi;
    return t;
}

TEST(TweedieTabulated, TablesAndWeights) {
    EXPECT_NEAR(tweedieGrid[0], 0.398939110935075, 1e-14);
    // published to 14 significant digits
    EXPECT_NEAR(tweedieGridTail[0], 1.0929589525679, 5e-14);
    EXPECT_NEAR(twWeights16[0], -200.73910339494012, 1e-14 * 200.7);
    EXPECT_NEAR(twWeights15[0], 114.17295614514896, 1e-14 * 114.2);
    EXPECT_NEAR(twWeights25[0], 42138.004355820354, 1e-14 * 42138.0);
    for (const Grid &g : {kU16, kV26, kU15, kV25}) {
        for (int32_t k = 0; k < g.n; ++k) {
            // t_k = -cos((2k + 1) pi/(2n)); w_k = 1/prod_{j != k}(t_k - t_j)
            const long double tk = -std::cos((2.0L * k + 1.0L) * kPi / (2.0L * g.n));
            EXPECT_NEAR(g.t[k], static_cast<double>(tk), 1.2e-16) << g.n << " " << k;
            long double prod = 1.0L;
            for (int32_t j = 0; j < g.n; ++j)
                if (j != k) prod *= static_cast<long double>(g.t[k]) - g.t[j];
            EXPECT_TRUE(twtest::near(g.w[k], static_cast<double>(1.0L / prod), 1e-14))
                << g.n << " " << k;
        }
    }
    for (double v : tweedieGrid) {
        EXPECT_GT(v, 0.36);
        EXPECT_LT(v, 0.496);
    }
    for (double v : tweedieGridTail) {
        EXPECT_GT(v, 0.34);
        EXPECT_LT(v, 1.094);
    }
}

// Relative tolerance of each region (index region + 1, the tail first): 1e-12, or the
// interpolation bound that the oracle derives from the Chebyshev coefficients of the scaled
// density where that is larger (towards xi = 0 at large p). The tail's scaled density has a
// (1 + v) log(1 + v) term at v = -1 (xi = infinity), so its polynomial interpolant is good to
// about 4 digits only: 3e-4 there.
std::vector<double> regionTolerances() {
    std::vector<double> tol(13, 1e-12);
    for (const auto &r : twtest::readTable("tweedie_tabulated_bounds.txt")) {
        const int32_t k = static_cast<int32_t>(r[0]) + 1;
        if (k > 0 && k < 13) tol[k] = std::max(1e-12, r[1]);
    }
    tol[0] = 3e-4;
    return tol;
}

int32_t regionOf(double p, double xi) {
    if (p >= 1.9 && p <= 2.1 && xi > 0.9) return -1;
    const double b[12] = {1.2, 1.3, 1.4, 1.5, 1.9, 2.0, 2.1, 3.0, 4.0, 5.0, 7.0, 10.0};
    for (int32_t k = 0; k < 12; ++k)
        if (p < b[k]) return k;
    return 12;
}

// Off-node points of every region against 40-digit densities (W series, gamma, stable
// integral), each within its region's tolerance; the tail also within 1e-6 at
// p = 1.95, xi = 2.
TEST(TweedieTabulated, OffNodeAgainstHighPrecision) {
    const auto rows = twtest::readTable("tweedie_tabulated_points.txt");
    const std::vector<double> tols = regionTolerances();
    int32_t regionsSeen[13] = {};
    for (const auto &r : rows) {
        ASSERT_EQ(r.size(), 4u);
        const int32_t region = static_cast<int32_t>(r[0]);
        const double p = r[1], xi = r[2], logf = r[3];
        ASSERT_EQ(regionOf(p, xi), region) << p << " " << xi;
        QVADDTweedie t = record(p, xi);
        ASSERT_EQ(famTweedieTabulated(&t), 0u) << p << " " << xi;
        double tol = tols[region + 1];
        if (p == 1.95 && xi == 2.0) tol = 1e-6;
        EXPECT_NEAR(t.stdLogDensity, logf, tol)
            << "region " << region << " p " << p << " xi " << xi;
        EXPECT_TRUE(twtest::near(t.stdDensity, std::exp(logf), 1.01 * tol)) << p << " " << xi;
        EXPECT_EQ(t.stdLogDensity, std::log(t.stdDensity));
        ++regionsSeen[region + 1];
    }
    for (int32_t k = 0; k < 13; ++k) EXPECT_GT(regionsSeen[k], 3) << "region " << k - 1;
}

TEST(TweedieTabulated, OutsideEveryRegionLeavesRecord) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double p, xi;
    } cases[] = {{1.05, 0.05}, {1.0999999999999999, 0.05},
                 {10.0, 0.1},  {12.0, 0.01},
                 {1.5, 0.0},   {2.5, -0.1},
                 {nan, 0.5},   {1.5, nan}};
    for (const auto &c : cases) {
        QVADDTweedie t;
        std::memset(&t, 0x5A, sizeof t);
        t.p = c.p;
        t.xi = c.xi;
        QVADDTweedie before;
        std::memcpy(&before, &t, sizeof t);
        EXPECT_EQ(famTweedieTabulated(&t), 1u) << c.p << " " << c.xi;
        EXPECT_EQ(std::memcmp(&before, &t, sizeof t), 0) << c.p << " " << c.xi;
    }
}

// Region choice at the boundary of the tail and the meaning of the stored blocks: the result
// equals the tensor interpolant of the chosen block, formed here by plain Lagrange products.
TEST(TweedieTabulated, RegionChoiceAndInterpolant) {
    const struct {
        double p, xi;
        int32_t region; // -1 tail
    } cases[] = {{2.1, 0.9, 7},  {2.1, 0.95, -1}, {1.9, 0.9, 5},    {1.9, 0.9000001, -1},
                 {2.0, 0.5, 6},  {1.1, 0.02, 0},  {1.2999, 0.2, 1}, {1.3, 0.4, 2},
                 {1.45, 0.6, 3}, {1.7, 0.5, 4},   {2.99, 0.1, 7},   {3.0, 0.2, 8},
                 {4.5, 0.8, 9},  {6.9, 0.45, 10}, {9.99, 0.29, 11}, {2.05, 30.0, -1},
                 {2.1, 1e6, -1}};
    const double a[12] = {1.1, 1.2, 1.3, 1.4, 1.5, 1.9, 2.0, 2.1, 3.0, 4.0, 5.0, 7.0};
    const double b[12] = {1.2, 1.3, 1.4, 1.5, 1.9, 2.0, 2.1, 3.0, 4.0, 5.0, 7.0, 10.0};
    const double X[12] = {0.1, 0.3, 0.5, 0.8, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.5, 0.3};
    for (const auto &c : cases) {
        QVADDTweedie t = record(c.p, c.xi);
        ASSERT_EQ(famTweedieTabulated(&t), 0u);
        double expect;
        if (c.region < 0) {
            const long double u = 2.0L * (c.p - 1.9L) / 0.2L - 1.0L;
            const long double v = 1.8L / c.xi - 1.0L;
            expect = tensor(tweedieGridTail, kU15, kV25, u, v) * std::pow(c.xi, c.p - 3.0);
        } else {
            const int32_t r = c.region;
            const long double u = 2.0L * (c.p - a[r]) / (b[r] - a[r]) - 1.0L;
            const long double v = 2.0L * c.xi / X[r] - 1.0L;
            expect = tensor(tweedieGrid + r * 416, kU16, kV26, u, v) / std::sqrt(c.xi);
        }
        EXPECT_TRUE(twtest::near(t.stdDensity, expect, 1e-13)) << c.p << " " << c.xi;
    }
}

// A power on a p node takes the product form: the result is the interpolant along xi through
// that node's column of the table, and on both nodes the stored value itself.
TEST(TweedieTabulated, PowerOnNodeUsesColumn) {
    const struct {
        int32_t region, k;
        double a, w, X;
    } cases[] = {{0, 0, 1.1, 0.1, 0.1},
                 {4, 11, 1.5, 0.4, 0.9},
                 {7, 11, 2.1, 0.9, 0.9},
                 {11, 4, 7.0, 3.0, 0.3}};
    int32_t exactHits = 0; // powers whose coordinate u is the node itself (u - t_k = 0)
    for (const auto &c : cases) {
        const double p = c.a + 0.5 * c.w * (1.0 + twNodes16[c.k]);
        exactHits += (2.0 * (p - c.a) / c.w - 1.0 == twNodes16[c.k]) ? 1 : 0;
        const double *block = tweedieGrid + c.region * 416;
        for (double frac : {0.013, 0.37, 0.81}) {
            const double xi = frac * c.X;
            QVADDTweedie t = record(p, xi);
            ASSERT_EQ(famTweedieTabulated(&t), 0u);
            const long double v = 2.0L * xi / c.X - 1.0L;
            long double col = 0.0L;
            for (int32_t j = 0; j < 26; ++j) col += lagrange(kV26, j, v) * block[j * 16 + c.k];
            EXPECT_TRUE(twtest::near(t.stdDensity * std::sqrt(xi), static_cast<double>(col), 1e-14))
                << p << " " << xi;
            EXPECT_TRUE(std::isfinite(t.stdLogDensity));
        }
        for (int32_t j : {0, 11, 25}) {
            const double xi = 0.5 * c.X * (1.0 + twNodes26[j]);
            QVADDTweedie t = record(p, xi);
            ASSERT_EQ(famTweedieTabulated(&t), 0u);
            EXPECT_TRUE(twtest::near(t.stdDensity * std::sqrt(xi), block[j * 16 + c.k], 1e-14))
                << p << " " << j;
        }
    }
    EXPECT_GE(exactHits, 2);
    // p = 2 is the middle p node of the tail, whose column holds xi times the gamma density of
    // shape and rate 1/xi at 1: on the xi nodes the result is that density.
    for (int32_t j : {0, 6, 13, 24}) {
        const double xi = 1.8 / (1.0 + twNodes25[j]);
        QVADDTweedie t = record(2.0, xi);
        ASSERT_EQ(famTweedieTabulated(&t), 0u);
        const double s = 1.0 / xi;
        const double logGamma = s * std::log(s) - std::lgamma(s) - s;
        EXPECT_NEAR(t.stdLogDensity, logGamma, 1e-13) << xi;
    }
}

// Both builds give identical bits over a sweep of every region and the tail.
TEST(TweedieTabulated, BuildsAgreeBitwise) {
    if (!twTabulatedHasAvx2()) GTEST_SKIP() << "processor without AVX2";
    int32_t n = 0;
    for (double p = 1.1; p < 10.0; p += 0.0173) {
        for (double f = 0.001; f < 1.0; f += 0.0311) {
            const double xis[2] = {f * (p < 1.2   ? 0.1
                                        : p < 1.3 ? 0.3
                                        : p < 1.4 ? 0.5
                                        : p < 1.5 ? 0.8
                                        : p < 5   ? 0.9
                                        : p < 7   ? 0.5
                                                  : 0.3),
                                   0.9 / f};
            for (double xi : xis) {
                QVADDTweedie a = record(p, xi), b = record(p, xi);
                const uint32_t sa = twTabulatedWithBuild(&a, 1), sb = twTabulatedWithBuild(&b, 2);
                ASSERT_EQ(sa, sb);
                if (sa != 0) continue;
                ASSERT_EQ(std::memcmp(&a.stdDensity, &b.stdDensity, sizeof(double)), 0)
                    << p << " " << xi;
                ASSERT_EQ(std::memcmp(&a.stdLogDensity, &b.stdLogDensity, sizeof(double)), 0)
                    << p << " " << xi;
                QVADDTweedie c = record(p, xi);
                ASSERT_EQ(famTweedieTabulated(&c), 0u);
                ASSERT_EQ(std::memcmp(&a.stdDensity, &c.stdDensity, sizeof(double)), 0);
                ++n;
            }
        }
    }
    EXPECT_GT(n, 10000);
}

// Only stdDensity and stdLogDensity are written.
TEST(TweedieTabulated, WritesOnlyItsOutputs) {
    QVADDTweedie t;
    std::memset(&t, 0x33, sizeof t);
    t.p = 2.5;
    t.xi = 0.5;
    QVADDTweedie before;
    std::memcpy(&before, &t, sizeof t);
    ASSERT_EQ(famTweedieTabulated(&t), 0u);
    t.stdDensity = before.stdDensity;
    t.stdLogDensity = before.stdLogDensity;
    EXPECT_EQ(std::memcmp(&before, &t, sizeof t), 0);
}

// Through the density entry: (y, mu, phi, p) that choose the tabulated method, against 40-digit
// log densities, within the tolerance of the region that xi = phi y^(p-2) falls in.
TEST(TweedieTabulated, ThroughDensityEntry) {
    const auto rows = twtest::readTable("tweedie_tabulated_density.txt");
    const std::vector<double> tols = regionTolerances();
    for (const auto &r : rows) {
        ASSERT_EQ(r.size(), 5u);
        QVADDTweedie t{};
        t.y = r[0];
        t.mu = r[1];
        t.phi = r[2];
        t.p = r[3];
        t.flags = QVADD_TW_DENSITY;
        ASSERT_EQ(famTweedieDensity(&t), 0) << t.p;
        // (below p = 2 at xi > 0.9 the mixture's moments serve, closer than the table; from
        // p = 4 the inversion's model and the V series)
        const int32_t beyond = t.xi > 0.14 / (t.p - 2.0) ? 2 : 3;
        EXPECT_EQ(t.method, t.p >= 4.0                              ? beyond
                            : t.p >= 1.9 && t.p < 2.0 && t.xi > 0.9 ? 8
                                                                    : 6)
            << t.p;
        const double tol = tols[regionOf(t.p, t.xi) + 1] + 1e-14 * (1.0 + std::fabs(r[4]));
        EXPECT_NEAR(t.logDensity, r[4], tol) << r[0] << " " << r[1] << " " << r[2] << " " << r[3];
    }
}

} // namespace

} // namespace test_tabulated
