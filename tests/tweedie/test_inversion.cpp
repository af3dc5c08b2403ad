// Fourier inversion of the standardised Tweedie density (method 3): the integrand and its
// zeros against the complex cumulant function, one inversion against high-precision
// references, the cached three-point model (accuracy, reuse and remaking, the second model,
// direct inversion), the guarded fit, and whole densities through the entry.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "qvadd_tweedie.h"
#include "qvconst.h"
#include "tests/tweedie/tw_test_util.h"

namespace test_inversion {

namespace {

using twtest::near;

constexpr double kPi = 3.141592653589793;

QVADDTweedie stdRequest(double p, double xi) {
    QVADDTweedie t{};
    t.p = p;
    t.xi = xi;
    t.alpha = (2.0 - p) / (1.0 - p);
    return t;
}

// K(it) - it of the standardised distribution, from the cumulant function written with a
// complex power: c ((1 + (1 - p) xi i t)^alpha - 1) - i t, c = 1/((2 - p) xi).
std::complex<double> exponent(double p, double xi, double t) {
    const double alpha = (2.0 - p) / (1.0 - p);
    const double c = 1.0 / ((2.0 - p) * xi);
    const std::complex<double> z(1.0, (1.0 - p) * xi * t);
    return c * (std::pow(z, alpha) - 1.0) - std::complex<double>(0.0, t);
}

double integrandAt(QVADDTweedie *t, double x) {
    double value = 0.0;
    QVADDQuadRule rule{};
    rule.values = &value;
    rule.data = t;
    rule.x = x;
    EXPECT_EQ(famTweedieInversionIntegrand(&rule), 0);
    return value;
}

double modelAt(const QVADDTweedie &t, double xi) {
    return t.fitA - 0.5 * std::log(xi) + t.fitB / (1.0 + t.fitC * xi);
}

// The integrand is Re exp(K(it) - it): the complex form agrees to rounding.
TEST(TweedieInversion, IntegrandIsRealPartOfCharacteristicFunction) {
    const struct {
        double p, xi;
    } cases[] = {{2.5, 0.5}, {3.5, 0.6}, {12.0, 0.005}, {2.2, 0.3}, {3.0, 1e-4}};
    for (const auto &c : cases) {
        QVADDTweedie t = stdRequest(c.p, c.xi);
        for (double x : {0.0, 0.3, 1.7, 10.0, 123.4}) {
            SCOPED_TRACE(::testing::Message() << "p " << c.p << " xi " << c.xi << " t " << x);
            const std::complex<double> e = exponent(c.p, c.xi, x);
            const double ref = std::exp(e.real()) * std::cos(e.imag());
            // Both parts of the exponent are c times a difference of O(1) terms (c = 1/((2 - p) xi)),
            // and the phase also cancels against t: the rounding scales with max(|c|, t).
            const double c0 = std::fabs(1.0 / ((2.0 - c.p) * c.xi));
            const double scale = std::exp(e.real()) * std::fmax(1.0, std::fmax(c0, x));
            EXPECT_TRUE(near(integrandAt(&t, x), ref, 0.0, 64.0 * 2.220446049250313e-16 * scale));
        }
    }
}

// Zeros: the first where the phase is -pi/2, each next one pi further down; the integrand
// vanishes there. The small-xi cases start from the cube-root guess.
TEST(TweedieInversion, NewtonFindsSuccessiveZeros) {
    const struct {
        double p, xi;
    } cases[] = {{2.5, 0.5}, {3.5, 0.6}, {12.0, 0.005}, {12.0, 1e-7}, {3.0, 1e-7}, {2.01, 3.0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "p " << c.p << " xi " << c.xi);
        QVADDTweedie t = stdRequest(c.p, c.xi);
        double z = 0.0;
        for (int j = 0; j < 6; ++j) {
            const double next = famTweedieInversionZeroNewton(&t, z);
            ASSERT_GT(next, z);
            const double g = exponent(c.p, c.xi, next).imag();
            // Newton's 1e-12 plus the rounding of the two cancelling terms of the phase (each of
            // the size of t).
            EXPECT_TRUE(
                near(g, -kPi / 2.0 - j * kPi, 0.0, 1e-12 + 256.0 * 2.220446049250313e-16 * next));
            z = next;
        }
    }
}

// One inversion against mpmath (V series at 80 and 120 digits and/or quadrature of the
// characteristic function; the closed form at p = 3). The extrapolation stops when two
// successive estimates agree to 1e-10 relative, so 1e-10 relative is the stated bound.
TEST(TweedieInversion, IntegrateMatchesMpmath) {
    const auto rows = twtest::readTable("tweedie_inversion_std.txt");
    ASSERT_GE(rows.size(), 12u);
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "p " << r[0] << " xi " << r[1]);
        QVADDTweedie t = stdRequest(r[0], r[1]);
        ASSERT_EQ(famTweedieInversionIntegrate(&t), 0u);
        EXPECT_TRUE(near(t.stdDensity, std::exp(r[2]), 1e-10));
        EXPECT_TRUE(near(t.stdLogDensity, r[2], 0.0, 1e-10));
    }
}

// A stricter tolerance only costs steps (at most 100 intervals) and keeps the value; a
// looser one gives an answer at about its own size.
TEST(TweedieInversion, ToleranceBoundsStepsAndAccuracy) {
    const auto rows = twtest::readTable("tweedie_inversion_std.txt");
    for (const auto &r : rows) {
        if (!(r[0] == 3.5 && r[1] == 0.6) && !(r[0] == 12.0 && r[1] == 0.005)) continue;
        SCOPED_TRACE(::testing::Message() << "p " << r[0] << " xi " << r[1]);
        QVADDTweedie strict = stdRequest(r[0], r[1]);
        strict.tolerance = 1e-300;
        ASSERT_EQ(famTweedieInversionIntegrate(&strict), 0u);
        EXPECT_TRUE(near(strict.stdDensity, std::exp(r[2]), 1e-10));
        QVADDTweedie loose = stdRequest(r[0], r[1]);
        loose.tolerance = 1e-5;
        ASSERT_EQ(famTweedieInversionIntegrate(&loose), 0u);
        EXPECT_TRUE(near(loose.stdDensity, std::exp(r[2]), 1e-5));
    }
}

// The cached model inside its domain xi in (0, 0.07/(p - 2)] for p from 2.01 up: 2e-3; the
// direct inversion at the same points: 1e-10 as above.
TEST(TweedieInversion, ModelWithinDomain) {
    const auto rows = twtest::readTable("tweedie_inversion_model.txt");
    ASSERT_GE(rows.size(), 40u);
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "p " << r[0] << " xi " << r[1]);
        QVADDTweedie t = stdRequest(r[0], r[1]);
        ASSERT_EQ(famTweedieInversion(&t), 0u);
        EXPECT_EQ(t.fitPower, r[0]);
        EXPECT_TRUE(std::isfinite(t.fitA) && std::isfinite(t.fitB) && std::isfinite(t.fitC));
        EXPECT_TRUE(near(t.stdDensity, std::exp(r[2]), 2e-3));
        EXPECT_TRUE(near(t.stdLogDensity, r[2], 0.0, 2e-3));
        QVADDTweedie d = stdRequest(r[0], r[1]);
        ASSERT_EQ(famTweedieInversionIntegrate(&d), 0u);
        EXPECT_TRUE(near(d.stdDensity, std::exp(r[2]), 1e-10));
    }
}

// At p = 3 log f(1; 1, xi) + 0.5 log xi is the constant -0.5 log(2 pi): the fit is flat and
// takes the constant model instead of dividing rounding noise by noise.
TEST(TweedieInversion, PowerThreeGivesConstantModel) {
    QVADDTweedie t = stdRequest(3.0, 0.01);
    ASSERT_EQ(famTweedieInversion(&t), 0u);
    EXPECT_EQ(t.fitPower, 3.0);
    EXPECT_EQ(t.fitB, 0.0);
    EXPECT_EQ(t.fitC, 0.0);
    EXPECT_TRUE(near(t.fitA, -0.5 * qv::kLogTwoPi, 0.0, 1e-9));
    for (double xi : {1e-9, 1e-4, 0.01, 0.07, 0.14}) {
        QVADDTweedie u = t;
        u.xi = xi;
        ASSERT_EQ(famTweedieInversion(&u), 0u);
        EXPECT_TRUE(std::isfinite(u.stdLogDensity));
        EXPECT_TRUE(near(u.stdLogDensity, -0.5 * (qv::kLogTwoPi + std::log(xi)), 0.0, 1e-9));
    }
}

// The model passes through its three inversions (x2 above all, where the constant model is
// anchored too): equal to the rounding of the closed-form fit.
TEST(TweedieInversion, ModelReproducesItsInversions) {
    for (double p : {2.2, 2.5, 3.0, 3.5, 5.0, 12.0}) {
        SCOPED_TRACE(::testing::Message() << "p " << p);
        const double x3 = 0.07 / (p - 2.0);
        const double x2 = (x3 + 1e-7) / 2.0;
        for (double xi : {1e-7, x2, x3}) {
            QVADDTweedie m = stdRequest(p, xi);
            ASSERT_EQ(famTweedieInversion(&m), 0u);
            QVADDTweedie d = stdRequest(p, xi);
            ASSERT_EQ(famTweedieInversionIntegrate(&d), 0u);
            EXPECT_TRUE(near(m.stdLogDensity, d.stdLogDensity, 0.0, xi == x2 ? 1e-12 : 1e-9));
        }
    }
}

// Reuse within 0.0001 of the power, remaking beyond it; keepInversionFit keeps an existing
// model but cannot keep one that was never made.
TEST(TweedieInversion, ModelReuseAndRemake) {
    QVADDTweedie t = stdRequest(3.5, 0.01);
    ASSERT_EQ(famTweedieInversion(&t), 0u);
    ASSERT_EQ(t.fitPower, 3.5);
    const double a = t.fitA, b = t.fitB, c = t.fitC;

    QVADDTweedie near1 = t;
    near1.p = 3.5 + 0.00005;
    near1.alpha = (2.0 - near1.p) / (1.0 - near1.p);
    ASSERT_EQ(famTweedieInversion(&near1), 0u);
    EXPECT_EQ(near1.fitPower, 3.5);
    EXPECT_EQ(near1.fitA, a);
    EXPECT_EQ(near1.fitB, b);
    EXPECT_EQ(near1.fitC, c);
    EXPECT_EQ(near1.stdLogDensity, modelAt(t, 0.01));

    QVADDTweedie far = t;
    far.p = 3.5 + 0.0002;
    far.alpha = (2.0 - far.p) / (1.0 - far.p);
    ASSERT_EQ(famTweedieInversion(&far), 0u);
    EXPECT_EQ(far.fitPower, 3.5 + 0.0002);
    EXPECT_NE(far.fitA, a);

    QVADDTweedie kept = far;
    kept.keepInversionFit = 1;
    kept.p = 5.0;
    kept.alpha = (2.0 - 5.0) / (1.0 - 5.0);
    ASSERT_EQ(famTweedieInversion(&kept), 0u);
    EXPECT_EQ(kept.fitPower, far.fitPower);
    EXPECT_EQ(kept.fitA, far.fitA);

    QVADDTweedie lowest = stdRequest(2.001, 1.0); // the model path starts at 2.001
    ASSERT_EQ(famTweedieInversion(&lowest), 0u);
    EXPECT_EQ(lowest.fitPower, 2.001);

    QVADDTweedie fresh = stdRequest(5.0, 0.01);
    fresh.keepInversionFit = 1;
    ASSERT_EQ(famTweedieInversion(&fresh), 0u);
    EXPECT_EQ(fresh.fitPower, 5.0);
    QVADDTweedie d = stdRequest(5.0, 0.01);
    ASSERT_EQ(famTweedieInversionIntegrate(&d), 0u);
    EXPECT_TRUE(near(fresh.stdDensity, d.stdDensity, 2e-3));
}

// Bit 8: the second model at p + 0.0001 is made once per power (exact comparison), whether
// or not the first one is remade, and reproduces the inversion at the stepped power.
TEST(TweedieInversion, SecondModelOncePerPower) {
    const double p = 4.0;
    QVADDTweedie t = stdRequest(p, 0.01);
    t.flags = 8;
    ASSERT_EQ(famTweedieInversion(&t), 0u);
    EXPECT_EQ(t.fitDpPower, p);
    const double x3 = 0.07 / (p - 2.0);
    const double x2 = (x3 + 1e-7) / 2.0;
    QVADDTweedie stepped = stdRequest(p + 0.0001, x2);
    ASSERT_EQ(famTweedieInversionIntegrate(&stepped), 0u);
    const double lp = t.fitDpA - 0.5 * std::log(x2) + t.fitDpB / (1.0 + t.fitDpC * x2);
    EXPECT_TRUE(near(lp, stepped.stdLogDensity, 0.0, 1e-12));

    t.fitDpA = 123.0; // a remade model would overwrite this
    ASSERT_EQ(famTweedieInversion(&t), 0u);
    EXPECT_EQ(t.fitDpA, 123.0);

    t.p = p + 0.00005; // first model reused, second remade
    t.alpha = (2.0 - t.p) / (1.0 - t.p);
    ASSERT_EQ(famTweedieInversion(&t), 0u);
    EXPECT_EQ(t.fitPower, p);
    EXPECT_EQ(t.fitDpPower, p + 0.00005);
    EXPECT_NE(t.fitDpA, 123.0);

    QVADDTweedie noBit = stdRequest(p, 0.01);
    ASSERT_EQ(famTweedieInversion(&noBit), 0u);
    EXPECT_EQ(noBit.fitDpPower, 0.0);
}

// directInversion (and powers below 2.001) integrate every request and leave the model
// fields as they were.
TEST(TweedieInversion, DirectInversionLeavesModelAlone) {
    const struct {
        double p, xi;
        uint8_t direct;
    } cases[] = {{12.0, 0.005, 1}, {3.5, 0.6, 1}, {2.0005, 2.0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "p " << c.p << " xi " << c.xi);
        QVADDTweedie t = stdRequest(c.p, c.xi);
        t.directInversion = c.direct;
        t.flags = 8;
        t.fitPower = 7.0;
        t.fitA = 1.0;
        t.fitB = 2.0;
        t.fitC = 3.0;
        t.fitDpA = 4.0;
        t.fitDpB = 5.0;
        t.fitDpC = 6.0;
        t.fitDpPower = 7.0;
        ASSERT_EQ(famTweedieInversion(&t), 0u);
        QVADDTweedie d = stdRequest(c.p, c.xi);
        ASSERT_EQ(famTweedieInversionIntegrate(&d), 0u);
        EXPECT_EQ(t.stdDensity, d.stdDensity);
        EXPECT_EQ(t.stdLogDensity, std::log(d.stdDensity));
        EXPECT_EQ(t.fitPower, 7.0);
        EXPECT_EQ(t.fitA, 1.0);
        EXPECT_EQ(t.fitB, 2.0);
        EXPECT_EQ(t.fitC, 3.0);
        EXPECT_EQ(t.fitDpA, 4.0);
        EXPECT_EQ(t.fitDpB, 5.0);
        EXPECT_EQ(t.fitDpC, 6.0);
        EXPECT_EQ(t.fitDpPower, 7.0);
    }
}

// A kept model whose 1 + C xi vanishes at the request is not evaluated there: the request
// is inverted directly.
TEST(TweedieInversion, KeptModelWithPoleFallsBackToInversion) {
    QVADDTweedie t = stdRequest(12.0, 0.005);
    t.keepInversionFit = 1;
    t.fitPower = 12.0;
    t.fitA = -0.9;
    t.fitB = 0.1;
    t.fitC = -1.0 / 0.004; // pole at xi = 0.004
    ASSERT_EQ(famTweedieInversion(&t), 0u);
    QVADDTweedie d = stdRequest(12.0, 0.005);
    ASSERT_EQ(famTweedieInversionIntegrate(&d), 0u);
    EXPECT_EQ(t.stdDensity, d.stdDensity);
    EXPECT_EQ(t.fitC, -1.0 / 0.004);
}

// The fit: an exact rational is recovered; flat values give the constant model; values
// that force a pole on (0, x3], or that are not finite, give no model (output untouched),
// unless they agree to 1e-4, where the constant model serves.
TEST(TweedieInversion, FitIsGuarded) {
    const double x[3] = {1e-7, 0.035, 0.07};
    {
        const double A = -0.9, B = -0.05, C = 1.6;
        double y[3];
        for (int i = 0; i < 3; ++i) y[i] = A + B / (1.0 + C * x[i]);
        double m[3] = {0.0, 0.0, 0.0};
        ASSERT_EQ(famTweedieInversionFit(x, y, m), 0u);
        // The fit divides differences of y of size 1e-3: rounding of 1e-16 grows to ~1e-12.
        EXPECT_TRUE(near(m[0], A, 1e-9));
        EXPECT_TRUE(near(m[1], B, 1e-9));
        EXPECT_TRUE(near(m[2], C, 1e-9));
    }
    const struct {
        double y0, y1, y2;
        uint32_t status;
        bool constant;
    } cases[] = {
        {-0.9189385332, -0.9189385332, -0.9189385332, 0, true},  // exactly flat
        {-0.9189385332, -0.9189385333, -0.91893853325, 0, true}, // flat to rounding
        {0.0, 1.0, 0.5, 1, false},                               // not monotone: pole inside
        {0.0, 1.0, -1.0, 1, false},                              // not monotone: pole inside
        {0.0, 0.0, 1.0, 1, false},                               // pole at x3
        {0.0, 1.0, 0.0, 1, false},                               // pole inside
        {0.0, 0.9, 1.0, 0, false},                               // monotone: sound fit
        {0.0, 0.1, 1.0, 0, false},                               // monotone, C < 0: sound
        {-0.9, -0.9 + 5e-5, -0.9 + 2e-5, 0, true},               // pole, but values agree
        {0.0, NAN, 1.0, 1, false},
        {0.0, 1.0, INFINITY, 1, false},
        {-INFINITY, 1.0, 2.0, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "y " << c.y0 << " " << c.y1 << " " << c.y2);
        const double y[3] = {c.y0, c.y1, c.y2};
        double m[3] = {7.0, 8.0, 9.0};
        ASSERT_EQ(famTweedieInversionFit(x, y, m), c.status);
        if (c.status != 0) {
            EXPECT_EQ(m[0], 7.0);
            EXPECT_EQ(m[1], 8.0);
            EXPECT_EQ(m[2], 9.0);
            continue;
        }
        if (c.constant) {
            EXPECT_EQ(m[0], c.y1);
            EXPECT_EQ(m[1], 0.0);
            EXPECT_EQ(m[2], 0.0);
        } else {
            EXPECT_GT(1.0 + m[2] * x[2], 0.0);
            for (int i = 0; i < 3; ++i)
                EXPECT_TRUE(near(m[0] + m[1] / (1.0 + m[2] * x[i]), y[i], 1e-12, 1e-12));
        }
    }
}

// Whole densities that the method rule sends to the inversion (p >= 10, or noKernel set
// for smaller powers), against mpmath quadrature of the y-density itself: by the cached
// model 2e-3 (xi inside the model's domain), by direct inversion 1e-10 plus the rounding
// of the deviance factor.
TEST(TweedieInversion, DensityEntryMatchesMpmath) {
    const auto rows = twtest::readTable("tweedie_inversion_entry.txt");
    ASSERT_GE(rows.size(), 5u);
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "y " << r[0] << " mu " << r[1] << " phi " << r[2] << " p " << r[3]);
        for (uint8_t direct : {0, 1}) {
            QVADDTweedie t{};
            t.y = r[0];
            t.mu = r[1];
            t.phi = r[2];
            t.p = r[3];
            t.flags = 1;
            t.noKernel = r[3] < 10.0 ? 1 : 0;
            t.directInversion = direct;
            ASSERT_EQ(famTweedieDensity(&t), 0);
            ASSERT_EQ(t.method, 3);
            if (direct != 0) {
                EXPECT_TRUE(
                    near(t.logDensity, r[4], 0.0, 1e-10 + 1e-14 * std::fabs(t.devianceLogFactor)));
                EXPECT_TRUE(near(t.density, std::exp(r[4]), 2e-10));
            } else {
                EXPECT_EQ(t.fitPower, r[3]);
                if (t.xi <= 0.07 / (t.p - 2.0)) {
                    EXPECT_TRUE(near(t.logDensity, r[4], 0.0, 2e-3));
                }
            }
        }
    }
}

} // namespace

} // namespace test_inversion
