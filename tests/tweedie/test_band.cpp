// Band around p = 2: the quadratic in p through the log densities at 2 - h, 2 and 2 + h
// reproduces its end values and the gamma density at its middle, writes only the outputs it
// owns, and refuses arguments it cannot work with. Its values and derivatives against mpmath
// are in test_derivs.cpp (rows of method 4).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "qvadd_tweedie.h"
#include "tests/tweedie/tw_test_util.h"

namespace test_band {

namespace {

using twtest::near;

QVADDTweedie request(double y, double mu, double phi, double p, double h,
                     uint32_t flags = QVADD_TW_DENSITY) {
    QVADDTweedie t = twtest::request(y, mu, phi, p, flags, 1);
    t.bandHalfWidth = h;
    return t;
}

// A band of half-width 0.12: its powers below 1.9 at xi > 0.9 are the W series', as outside a
// band (the mixture's moments, the W series and the inversion of the Laplace transform give the
// density itself across the band).
QVADDTweedie wideBand(double y, double mu, double phi, double p,
                      uint32_t flags = QVADD_TW_DENSITY) {
    QVADDTweedie t = twtest::request(y, mu, phi, p, flags, 0);
    t.bandHalfWidth = 0.12;
    return t;
}

// The band evaluated on a record that the entry has prepared at power p (xi, alpha, deviance).
double bandLogDensity(const QVADDTweedie &prepared) {
    QVADDTweedie b = prepared;
    b.method = 4;
    EXPECT_EQ(famTweedieBand(&b), 0u);
    return b.stdLogDensity - std::log(b.y) + b.devianceLogFactor;
}

// At p = 2 - h and p = 2 + h the quadratic returns the log density of the method that takes
// that power (the Lagrange weights there are exactly 1 and 0): within 1e-14 relative.
TEST(TweedieBand, ReproducesEndValues) {
    struct Case {
        double y, mu, phi, h;
    };
    const Case cases[] = {{1.5, 1.2, 2.5, 0.08},
                          {0.8, 1.0, 3.0, 0.08},
                          {2.0, 1.5, 4.0, 0.05},
                          {1.0, 1.1, 0.05, 0.08},
                          {3.0, 2.0, 0.5, 0.1}};
    for (const Case &c : cases) {
        for (const double side : {-1.0, 1.0}) {
            const double p = 2.0 + side * c.h;
            SCOPED_TRACE(::testing::Message() << "y " << c.y << " phi " << c.phi << " p " << p);
            QVADDTweedie r = request(c.y, c.mu, c.phi, p, c.h);
            ASSERT_EQ(famTweedieDensity(&r), 0);
            ASSERT_EQ(r.method, side < 0 ? 1 : (r.xi > 0.14 / c.h ? 2 : 3));
            EXPECT_TRUE(near(bandLogDensity(r), r.logDensity, 1e-14, 1e-15));
        }
    }
}

// Near p = 2 the band's requests approach the gamma density (within 1e-8 at 1e-9 from 2: the
// method rule sends them to the mixture's moments below 2 and to the inversion of the Laplace
// transform above, which both tend to it), and at p = 2 itself the band returns the gamma value.
TEST(TweedieBand, ApproachesGammaAtTwo) {
    struct Case {
        double y, mu, phi;
    };
    const Case cases[] = {{1.5, 1.2, 2.5}, {0.8, 1.0, 3.0}, {2.0, 1.5, 2.2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "y " << c.y << " phi " << c.phi);
        QVADDTweedie g = request(c.y, c.mu, c.phi, 2.0, 0.08);
        ASSERT_EQ(famTweedieDensity(&g), 0);
        ASSERT_EQ(g.method, 5);
        for (const double dp : {-1e-9, 1e-9}) {
            QVADDTweedie t = request(c.y, c.mu, c.phi, 2.0 + dp, 0.08);
            ASSERT_EQ(famTweedieDensity(&t), 0);
            ASSERT_EQ(t.method, dp < 0.0 ? 8 : 7);
            EXPECT_TRUE(near(t.logDensity, g.logDensity, 0.0, 1e-8));
        }
        EXPECT_TRUE(near(bandLogDensity(g), g.logDensity, 1e-14, 1e-15));
    }
}

// The band on a record the entry prepared at power p, called as its own entry (the method rule
// no longer picks it: the W series and the mixture's moments give the density itself).
QVADDTweedie bandOn(QVADDTweedie prepared) {
    prepared.method = 4;
    EXPECT_EQ(famTweedieBand(&prepared), 0u);
    return prepared;
}

// Bit 8: the band writes dStdLogDp and dStdDensityDp, the total p derivative of its
// interpolant less the deviance part, and nothing else of the derivative fields; dStdLogDp
// matches a central difference of the band's standardised log density in p.
TEST(TweedieBand, PowerDerivativeOnly) {
    QVADDTweedie t = wideBand(1.5, 1.2, 2.5, 1.89, 0x9);
    ASSERT_EQ(famTweedieDensity(&t), 0);
    ASSERT_EQ(t.method, 1);
    QVADDTweedie b = t;
    b.dStdLogDp = b.dStdDensityDp = 0.0;
    b.dStdLogDphi = b.dStdDensityDphi = b.dLogDp = b.dLogDphi = b.dLogDmu = 7.0;
    b = bandOn(b);
    EXPECT_EQ(b.dStdDensityDp, b.dStdLogDp * b.stdDensity);
    EXPECT_EQ(b.dStdLogDphi, 7.0);
    EXPECT_EQ(b.dStdDensityDphi, 7.0);
    EXPECT_EQ(b.dLogDp, 7.0);
    EXPECT_EQ(b.dLogDphi, 7.0);
    EXPECT_EQ(b.dLogDmu, 7.0);

    const double h = 1e-5;
    QVADDTweedie lo = wideBand(1.5, 1.2, 2.5, 1.89 - h);
    QVADDTweedie hi = wideBand(1.5, 1.2, 2.5, 1.89 + h);
    ASSERT_EQ(famTweedieDensity(&lo), 0);
    ASSERT_EQ(famTweedieDensity(&hi), 0);
    const double slope = (bandOn(hi).stdLogDensity - bandOn(lo).stdLogDensity) / (hi.p - lo.p);
    // A quadratic: the central difference is exact up to rounding (1e-16 / 1e-5).
    EXPECT_TRUE(near(b.dStdLogDp, slope, 1e-9, 1e-10)) << b.dStdLogDp << " " << slope;
}

// With the inversion at 2 + h, the model in xi made on the copy is kept in the record: the
// next observation reuses it and gets the value a fresh record gets.
TEST(TweedieBand, KeepsInversionModelOfUpperPower) {
    QVADDTweedie t = wideBand(1.0, 1.1, 1.0, 1.89);
    ASSERT_EQ(famTweedieDensity(&t), 0);
    t = bandOn(t);
    EXPECT_EQ(t.fitPower, 2.0 + 0.12);
    const double fitCoef = t.fitCoef[0];
    t.y = 1.2;
    ASSERT_EQ(famTweedieDensity(&t), 0);
    t = bandOn(t);
    EXPECT_EQ(t.fitCoef[0], fitCoef);
    QVADDTweedie fresh = wideBand(1.2, 1.1, 1.0, 1.89);
    ASSERT_EQ(famTweedieDensity(&fresh), 0);
    EXPECT_EQ(t.stdLogDensity, bandOn(fresh).stdLogDensity);
}

// A wide band's powers below 1.9 take the W series, as they do outside a band: the band's
// quadratic was off by up to 1.4e-3 in the log density there (mpmath's sum of the Poisson
// mixture of gamma densities, 30 digits, y = mu = 1).
TEST(TweedieBand, WideBandBelowOnePointNineIsTheSeries) {
    const struct {
        double p, phi, logf;
    } rows[] = {{1.89, 100.0, -5.031877114106},
                {1.895, 10.0, -2.695874091516},
                {1.885, 3.0, -1.723871282468}};
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "p " << r.p << " phi " << r.phi);
        QVADDTweedie t = wideBand(1.0, 1.0, r.phi, r.p);
        ASSERT_EQ(famTweedieDensity(&t), 0);
        EXPECT_EQ(t.method, 1);
        EXPECT_NEAR(t.logDensity, r.logf, 1e-11);
    }
}

// A small phi with y far from mu: the deviance part of the log density is of order d/phi at
// 2 +- h, and a quadratic through the whole log densities there misses the middle by 2 and 28
// (rows 1, 2). The band keeps the deviance part exact at p and interpolates the rest: within
// 2e-3 of mpmath's log density (the interpolation error of the standardised part), as on the
// ordinary rows 3 and 4 (tweedie_band_mp.txt). With noKernel the method rule sends these powers
// to the mixture's moments, within 1e-13 relative of it. The last case has a deviance part of -2e214 at
// p = 2 + 3.2e-10 (2 (log(mu/y) - 1)/(2 phi) in closed form), which no standardised density
// lifts above the flag of log 0: density 0, where the quadratic gave +6e214 and density inf.
TEST(TweedieBand, DevianceFarFromTheMeanStaysExact) {
    const auto rows = twtest::readTable("tweedie_band_mp.txt");
    ASSERT_EQ(rows.size(), 4u);
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "y " << r[0] << " mu " << r[1] << " phi " << r[2] << " p " << r[3]);
        QVADDTweedie t = request(r[0], r[1], r[2], r[3], 0.08, 0xD);
        ASSERT_EQ(famTweedieDensity(&t), 0);
        ASSERT_EQ(t.method, 8);
        EXPECT_TRUE(near(t.logDensity, r[4], 1e-13, 1e-13));
        EXPECT_TRUE(near(bandLogDensity(t), r[4], 0.0, 2e-3));
        EXPECT_TRUE(std::isfinite(t.dLogDp));
        EXPECT_EQ(t.dDensityDp, t.density * t.dLogDp);
    }
    QVADDTweedie t = request(3.2219886061925228e-165, 1.4829721053956873e+138,
                             3.5536096774348696e-212, 2.0000000003196599, 0.08, 0xD);
    t.density = 0.5;
    ASSERT_EQ(famTweedieDensity(&t), 0);
    ASSERT_EQ(t.method, 7); // above 2 the inversion of the transform, exact there
    EXPECT_EQ(t.logDensity, QVADD_TWEEDIE_LOG_ZERO);
    EXPECT_EQ(t.density, 0.0);
    EXPECT_EQ(t.dDensityDp, 0.0);
    EXPECT_EQ(t.dDensityDmu, 0.0);
}

// Arguments the band cannot work with give status 1 and leave the outputs as they were.
TEST(TweedieBand, RefusesBadArguments) {
    QVADDTweedie t = request(1.5, 1.2, 2.5, 1.95, 0.08, 0x9);
    ASSERT_EQ(famTweedieDensity(&t), 0);
    struct Case {
        double h, y;
    };
    const Case cases[] = {{0.0, 1.5}, {-0.08, 1.5}, {std::nan(""), 1.5}, {0.08, 0.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "h " << c.h << " y " << c.y);
        QVADDTweedie b = t;
        b.bandHalfWidth = c.h;
        b.y = c.y;
        b.stdLogDensity = b.stdDensity = b.dStdLogDp = b.dStdDensityDp = 3.0;
        EXPECT_EQ(famTweedieBand(&b), 1u);
        EXPECT_EQ(b.stdLogDensity, 3.0);
        EXPECT_EQ(b.stdDensity, 3.0);
        EXPECT_EQ(b.dStdLogDp, 3.0);
        EXPECT_EQ(b.dStdDensityDp, 3.0);
    }
}

} // namespace

} // namespace test_band
