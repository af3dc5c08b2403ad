// sfIncBeta and sfIncGamma against R's pbeta / pgamma, closed forms and failure cases.
#include <cmath>
#include <limits>

#include "qvsf.h"
#include "sf_test_util.h"

namespace test_incomplete {

using namespace sftest;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = HUGE_VAL;
} // namespace

// The fraction converges to 8.9e-16 relative; its terms and the density e^t carry
// rounding that grows with the shapes (t is a sum of terms of size a log x): relative
// 1e-14 + 2e-15 (a + b) on the smaller tail.
TEST(SfIncBeta, AgainstR) {
    const auto rows = readTable("specfun_pbeta.txt");
    ASSERT_GT(rows.size(), 2000u);
    int checked = 0, approx = 0, fromLarger = 0;
    for (const auto &r : rows) {
        const double x = static_cast<double>(r[0]), a = static_cast<double>(r[1]),
                     b = static_cast<double>(r[2]);
        double ratio = -5, dens = -5;
        const int32_t st = sfIncBeta(x, a, b, &ratio, &dens);
        const bool largeShapes = (a > 5000 && b > 100) || (b > 5000 && a > 100);
        if (st != 0) {
            // only a fraction that does not converge may fail, and never where the normal
            // approximation takes over
            EXPECT_FALSE(largeShapes) << x << " " << a << " " << b;
            EXPECT_EQ(st, -1);
            EXPECT_EQ(ratio, -1.0);
            continue;
        }
        const double tol = 1e-14 + 2e-15 * (a + b);
        const double lo = static_cast<double>(r[3]), up = static_cast<double>(r[4]);
        const double errLo = std::fabs(ratio - lo), errUp = std::fabs((1.0 - ratio) - up);
        // The smaller tail, relative. The fraction runs on the upper side where x (a + b) >
        // a + 2 sqrt(ab / (a + b + 1)) or (6 + a + b) x > a + 3, which near the mean can be the
        // larger tail: the smaller one is then 1 minus it, within tol of the larger tail
        // (absolute). An upper tail is 1 - I_x and also carries the rounding of a ratio near 1.
        const double s = std::sqrt(a * b / (a + b + 1.0));
        const bool upperSide = x * (a + b) > a + 2.0 * s || 6.0 * x + x * (a + b) > a + 3.0;
        const bool smallerComputed = (lo <= up) != upperSide;
        const double big = lo <= up ? up : lo;
        const double allowed = smallerComputed ? 0.0 : tol * big;
        const bool ok = lo <= up ? errLo <= tol * lo + allowed || (lo < 1e-300 && ratio < 1e-300)
                                 : errUp <= tol * up + allowed + 0x1p-53;
        if (!smallerComputed) ++fromLarger;
        if (!ok && largeShapes) {
            // the normal approximation (no convergence in 399 steps): Paulson's accuracy
            ++approx;
            EXPECT_LE(errLo, 2e-3) << "Paulson " << x << " " << a << " " << b;
            continue;
        }
        ++checked;
        EXPECT_TRUE(ok) << "x=" << x << " a=" << a << " b=" << b << " got " << ratio << " ref "
                        << lo << " rel " << errLo / lo << " / " << errUp / up;
    }
    EXPECT_GT(checked, 2500);
    EXPECT_LT(fromLarger, checked / 4); // most rows hold the strict bound
    RecordProperty("normal_approximations", approx);
    RecordProperty("smaller_tail_from_the_larger", fromLarger);
}

TEST(SfIncBeta, EdgeCases) {
    struct Case {
        double x, a, b;
        int32_t status;
        double ratio, density, tol;
    };
    const double x3 = 0.3, w3 = 1 - x3;
    const Case cases[] = {
        {0.5, 1, 1, 0, 0.5, 1.0, 1e-15},
        {0.3, 2, 3, 0, 1 - w3 * w3 * w3 * w3 - 4 * x3 * w3 * w3 * w3, 12 * 0.3 * 0.49, 1e-15},
        {0.0, 2, 3, 0, 0.0, 0.0, 0},
        {1.0, 2, 3, 0, 1.0, 0.0, 0},
        {1.5, 1, 1, -1, -1.0, 0.0, 0},
        {-0.1, 1, 1, -1, -1.0, 0.0, 0},
        {0.5, 0, 1, -1, -1.0, 0.0, 0},
        {0.5, 1, -1, -1, -1.0, 0.0, 0},
        {kNaN, 2, 3, -1, -1.0, 0.0, 0},
        {kNaN, 6000, 6000, -1, -1.0, 0.0, 0}, // not the normal approximation
        {0.5, kNaN, 3, -1, -1.0, 0.0, 0},
        {1e-300, 3, 2, 0, 0.0, 0.0, 0},         // log density below -708.4, below the mean
        {1 - 1e-16, 300, 2000, 0, 1.0, 0.0, 0}, // far above the mean
        {0.9, 0.5, 0.5, 0, 0.79516723530086664, 1.06103295394596886, 1e-15}, // swap and shift
    };
    for (const Case &c : cases) {
        double ratio = 77, dens = 77;
        EXPECT_EQ(sfIncBeta(c.x, c.a, c.b, &ratio, &dens), c.status)
            << c.x << " " << c.a << " " << c.b;
        EXPECT_NEAR(ratio, c.ratio, c.tol) << c.x << " " << c.a << " " << c.b;
        EXPECT_NEAR(dens, c.density, c.tol * 10) << c.x << " " << c.a << " " << c.b;
    }
    // shapes beyond 32-bit range: status 1, nothing written
    double ratio = 77, dens = 78;
    EXPECT_EQ(sfIncBeta(0.5, 3e9, 1, &ratio, &dens), 1);
    EXPECT_EQ(ratio, 77);
    EXPECT_EQ(dens, 78);
    // symmetry I_x(a, b) = 1 - I_(1-x)(b, a)
    double r1, r2, d1, d2;
    ASSERT_EQ(sfIncBeta(0.9, 0.5, 0.5, &r1, &d1), 0);
    ASSERT_EQ(sfIncBeta(0.1, 0.5, 0.5, &r2, &d2), 0);
    EXPECT_NEAR(r1, 1 - r2, 2e-16);
}

// Rounding the algorithm implies at (x, a) on a value ref of the computed tail: the log
// density L = (a'-1) log x - x - log Gamma(a') (a' = a + 1 below 1) loses the rounding of
// its largest terms (about 4 ulps of their magnitude), e^L adds sfExp's 4 + 1.31|L| ulps;
// below a = 1 the shift back subtracts (or adds) the density term D of shape a', which
// amplifies both errors by 1 + 2 D / ref.
double gammaAlgoTolerance(double x, double a, double ref) {
    const long double as = a < 1 ? a + 1.0L : a;
    const long double lx = std::log(static_cast<long double>(x));
    const long double lg = std::lgamma(as);
    const long double terms = std::fabs((as - 1) * lx) + x + std::fabs(lg);
    const long double L = (as - 1) * lx - x - lg;
    const double eL =
        static_cast<double>(4 * terms * 0x1p-53L + (4 + 1.31L * std::fabs(L)) * 0x1p-52L);
    double amp = 1;
    if (a < 1) amp += static_cast<double>(2 * std::exp(L) / ref);
    return eL * amp;
}

// Huge shapes whose fraction does not converge in 399 steps take Paulson's normal
// approximation: it equals that closed form, and is close to R's pbeta there.
TEST(SfIncBeta, NormalApproximationRoad) {
    struct Case {
        double x, a, b, rRef, tol;
    };
    const Case cases[] = {
        {0.5001, 1e6, 1e6, 0.61135128213768986, 1e-8},
        {0.9, 9e6, 1e6, 0.49988786077477187, 1e-10},
        {0.50001, 1e7, 1e7, 0.53563496232604013, 1e-8},
    };
    for (const Case &c : cases) {
        double r = -5, d = -5;
        ASSERT_EQ(sfIncBeta(c.x, c.a, c.b, &r, &d), 0);
        const double w = std::cbrt(c.b * c.x / (c.a * (1 - c.x)));
        const double na = 0.1111111111111111 / c.a, nb = 0.1111111111111111 / c.b;
        const double z = ((1 - nb) * w - (1 - na)) / std::sqrt(na + w * w * nb);
        EXPECT_EQ(r, sfProbNorm(z)) << c.x;
        EXPECT_NEAR(r, c.rRef, c.tol) << c.x;
        EXPECT_GT(d, 0.0);
    }
}

// Smaller tail against R: 1e-12 for 0.1 <= a <= 1e4, 1e-10 below, plus the rounding of
// the log density far out in the tails (gammaAlgoTolerance).
TEST(SfIncGamma, AgainstR) {
    const auto rows = readTable("specfun_pgamma.txt");
    ASSERT_GT(rows.size(), 2000u);
    for (const auto &r : rows) {
        const double x = static_cast<double>(r[0]), a = static_cast<double>(r[1]);
        double lo = 5, up = 5, dens = 5;
        ASSERT_EQ(sfIncGamma(x, a, &lo, &up, &dens), 0) << x << " " << a;
        const double rlo = static_cast<double>(r[2]), rup = static_cast<double>(r[3]);
        const bool lowerSmaller = rlo <= rup;
        const double v = lowerSmaller ? lo : up, ref = lowerSmaller ? rlo : rup;
        if (ref < 1e-300) {
            EXPECT_LE(v, 1e-290) << x << " " << a;
            continue;
        }
        const double tol = (a >= 0.1 ? 1e-12 : 1e-10) + gammaAlgoTolerance(x, a, ref);
        EXPECT_LE(relError(v, ref), tol)
            << "x=" << x << " a=" << a << " got " << v << " ref " << ref;
        EXPECT_NEAR(lo + up, 1.0, 2.3e-16);
        // density against the closed form (log scale)
        const long double ld = (a - 1.0L) * std::log(static_cast<long double>(x)) - x -
                               std::lgamma(static_cast<long double>(a));
        if (ld > -700 && ld < 700) {
            const double dtol = 1e-12 + gammaAlgoTolerance(x, a < 1 ? 1.0 : a, 1.0) * 2;
            EXPECT_LE(relError(dens, std::exp(ld)), dtol) << x << " " << a;
        }
    }
}

TEST(SfIncGamma, EdgeCases) {
    struct Case {
        double x, a;
        int32_t status;
        double lower, upper, density, tol;
    };
    const Case cases[] = {
        {2.0, 1, 0, 1 - std::exp(-2.0), std::exp(-2.0), std::exp(-2.0), 2e-16},
        {0.0, 1, 0, 0.0, 1.0, 1.0, 0},
        {0.0, 2, 0, 0.0, 1.0, 0.0, 0},
        {3.0, 0, 0, 1.0, 0.0, 0.0, 0},
        {0.5, 0.5, 0, std::erf(std::sqrt(0.5)), 1 - std::erf(std::sqrt(0.5)),
         std::exp(-0.5) / std::sqrt(M_PI * 0.5), 3e-16},
        {5.0, 1, 0, 1 - std::exp(-5.0), std::exp(-5.0), std::exp(-5.0), 3e-16},
        {-1.0, 2, 1, -2.0, -2.0, 0.0, 0},
        {1.0, -2, 1, -2.0, -2.0, 0.0, 0},
        {kNaN, 2, 1, -2.0, -2.0, 0.0, 0},
        {2.0, kNaN, 1, -2.0, -2.0, 0.0, 0},
        {kInf, 2, 0, 1.0, 0.0, 0.0, 0},
    };
    for (const Case &c : cases) {
        double lo = 7, up = 7, d = 7;
        EXPECT_EQ(sfIncGamma(c.x, c.a, &lo, &up, &d), c.status) << c.x << " " << c.a;
        EXPECT_NEAR(lo, c.lower, c.tol) << c.x << " " << c.a;
        EXPECT_NEAR(up, c.upper, c.tol) << c.x << " " << c.a;
        EXPECT_NEAR(d, c.density, c.tol) << c.x << " " << c.a;
    }
}

// At and below the mode of shapes from about 7e4 the lower series cannot converge within its
// 2000 terms: there Temme's uniform expansion gives both tails (1e-13; the references are
// mpmath's at the double x, and R's pgamma one standard deviation above the mode).
TEST(SfIncGamma, LargeShapeNearMode) {
    const double shapes[] = {1e5, 1e6, 1e7, 1e8, 9e8};
    const double lowerRef[5][3] = {
        {0.066635918320715999, 0.30881588912510044, 0.50042052211036518},
        {0.066753172831609871, 0.30862555689081532, 0.50013298076087259},
        {0.066790129552509645, 0.30856537211726273, 0.5000420522087237},
        {0.066801804074983848, 0.3085463403774922, 0.50001329807601412},
        {0.066805402343655675, 0.30854047260574733, 0.50000443269200449},
    };
    const double upperAtOneSd[] = {0.15865485155167505, 0.15865521363165971, 0.15865524989949320,
                                   0.15865525352820115, 0.15865525388664872};
    const double zs[] = {-1.5, -0.5, 0.0};
    for (int i = 0; i < 5; ++i) {
        const double a = shapes[i];
        for (int k = 0; k < 3; ++k) {
            const double x = a + zs[k] * std::sqrt(a);
            double lo = 7, up = 7, d = 7;
            ASSERT_EQ(sfIncGamma(x, a, &lo, &up, &d), 0) << a << " " << zs[k];
            EXPECT_LE(relError(lo, lowerRef[i][k]), 1e-13) << a << " " << zs[k];
            EXPECT_EQ(lo + up, 1.0);
            // density: 1/sqrt(2 pi a) e^(-z^2/2) to O(1/sqrt(a)), a check of its scale only
            EXPECT_NEAR(d * std::sqrt(2 * M_PI * a), std::exp(-zs[k] * zs[k] / 2), 3e-2);
        }
        double lo, up, d;
        ASSERT_EQ(sfIncGamma(a + std::sqrt(a), a, &lo, &up, &d), 0) << a;
        EXPECT_LE(relError(up, upperAtOneSd[i]), 1e-12) << a;
    }
    // far below the mode the series converges
    double lo, up, d;
    EXPECT_EQ(sfIncGamma(0.5e6, 1e6, &lo, &up, &d), 0);
    EXPECT_EQ(lo, 0.0);
}

// Shapes of 1e9 and more: the normal approximation near the mode (Wilson-Hilferty with
// a correction, about 1e-9 absolute here), the large-shape lower fraction below it.
TEST(SfIncGamma, HugeShapeRoads) {
    struct Case {
        double x, a, lower, upper, tol;
    };
    // references: R pgamma
    const Case cases[] = {
        {1e10 + 1e5, 1e10, 0.84134474607257570, 0.15865525392742424, 1e-9},
        {1e10 - 2e5, 1e10, 0.022749592035814541, 0.97725040796418550, 1e-9},
        {5e9, 1e10, 0.0, 1.0, 1e-300},
    };
    for (const Case &c : cases) {
        double lo, up, d;
        ASSERT_EQ(sfIncGamma(c.x, c.a, &lo, &up, &d), 0) << c.x;
        EXPECT_NEAR(lo, c.lower, c.tol) << c.x;
        EXPECT_NEAR(up, c.upper, c.tol) << c.x;
    }
}

} // namespace test_incomplete
