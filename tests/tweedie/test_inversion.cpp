// Fourier inversion of the standardised Tweedie density (method 3): the integrand and its
// zeros against the complex cumulant function, one inversion against high-precision
// references, the cached model in xi (accuracy over the whole range the method rule sends,
// reuse and remaking, the stepped models of the p derivative, direct inversion), and whole
// densities through the entry.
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

double modelAt(const QVADDTweedie &t, const double *coef, double xi) {
    QVADDTweedie u = t;
    u.xi = xi;
    double l = std::nan("");
    EXPECT_EQ(famTweedieModelValue(&u, coef, &l, nullptr), 0u) << "xi " << xi;
    return l;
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

// The cached model over the whole range the method rule sends (xi up to 0.14/(p - 2)) for p
// from 2.01 up: 1e-9 of mpmath, as the direct inversion at the same points (1e-10).
TEST(TweedieInversion, ModelWithinDomain) {
    const auto rows = twtest::readTable("tweedie_inversion_model.txt");
    ASSERT_GE(rows.size(), 40u);
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "p " << r[0] << " xi " << r[1]);
        QVADDTweedie t = stdRequest(r[0], r[1]);
        ASSERT_EQ(famTweedieInversion(&t), 0u);
        EXPECT_EQ(t.fitPower, r[0]);
        EXPECT_GT(t.fitSpan, 0.0);
        EXPECT_TRUE(near(t.stdDensity, std::exp(r[2]), 1e-9));
        EXPECT_TRUE(near(t.stdLogDensity, r[2], 0.0, 1e-9));
        QVADDTweedie d = stdRequest(r[0], r[1]);
        ASSERT_EQ(famTweedieInversionIntegrate(&d), 0u);
        EXPECT_TRUE(near(d.stdDensity, std::exp(r[2]), 1e-10));
    }
}

// At p = 3 log f(1; 1, xi) + 0.5 log xi is the constant -0.5 log(2 pi): the model's first
// coefficient is that constant and the others vanish to the inversions' accuracy.
TEST(TweedieInversion, PowerThreeGivesConstantModel) {
    QVADDTweedie t = stdRequest(3.0, 0.01);
    ASSERT_EQ(famTweedieInversion(&t), 0u);
    EXPECT_EQ(t.fitPower, 3.0);
    EXPECT_TRUE(near(t.fitCoef[0], -0.5 * qv::kLogTwoPi, 0.0, 1e-10));
    for (int j = 1; j < QVADD_TWEEDIE_MODEL_TERMS; ++j) EXPECT_LT(std::fabs(t.fitCoef[j]), 1e-10);
    for (double xi : {1e-9, 1e-4, 0.01, 0.07, 0.14}) {
        QVADDTweedie u = t;
        u.xi = xi;
        ASSERT_EQ(famTweedieInversion(&u), 0u);
        EXPECT_TRUE(std::isfinite(u.stdLogDensity));
        EXPECT_TRUE(near(u.stdLogDensity, -0.5 * (qv::kLogTwoPi + std::log(xi)), 0.0, 1e-9));
    }
}

// The model reproduces direct inversions across its range, nodes or not, from the smallest
// xi to the end of the method's range 0.14/(p - 2), and its xi derivative that of the
// inversions (a central difference of two, 1e-6 relative).
TEST(TweedieInversion, ModelReproducesItsInversions) {
    for (double p : {2.08, 2.5, 12.0, 100.0}) {
        SCOPED_TRACE(::testing::Message() << "p " << p);
        const double top = 0.14 / (p - 2.0);
        for (double f : {1e-6, 0.013, 0.5, 0.999, 1.0}) {
            const double xi = f * top;
            QVADDTweedie m = stdRequest(p, xi);
            ASSERT_EQ(famTweedieInversion(&m), 0u);
            QVADDTweedie d = stdRequest(p, xi);
            ASSERT_EQ(famTweedieInversionIntegrate(&d), 0u);
            EXPECT_TRUE(near(m.stdLogDensity, d.stdLogDensity, 0.0, 1e-9)) << "xi " << xi;
            double l = 0.0, dl = 0.0;
            ASSERT_EQ(famTweedieModelValue(&m, m.fitCoef, &l, &dl), 0u);
            const double h = 1e-4 * xi;
            QVADDTweedie lo = stdRequest(p, xi - h), hi = stdRequest(p, xi + h);
            ASSERT_EQ(famTweedieInversionIntegrate(&lo), 0u);
            ASSERT_EQ(famTweedieInversionIntegrate(&hi), 0u);
            const double ref = (hi.stdLogDensity - lo.stdLogDensity) / (2.0 * h);
            EXPECT_TRUE(near(dl, ref, 1e-6, 1e-9 / h)) << "xi " << xi;
        }
    }
}

// A model serves its own power only (a model 0.00005 away would be off by that much times
// the p derivative); keepInversionFit keeps an existing model but cannot keep one that was
// never made.
TEST(TweedieInversion, ModelReuseAndRemake) {
    QVADDTweedie t = stdRequest(3.5, 0.01);
    ASSERT_EQ(famTweedieInversion(&t), 0u);
    ASSERT_EQ(t.fitPower, 3.5);
    const double c0 = t.fitCoef[0];

    QVADDTweedie same = t;
    same.xi = 0.02;
    ASSERT_EQ(famTweedieInversion(&same), 0u);
    EXPECT_EQ(same.fitCoef[0], c0);
    EXPECT_EQ(same.stdLogDensity, modelAt(t, t.fitCoef, 0.02));

    QVADDTweedie near1 = t;
    near1.p = 3.5 + 0.00005;
    near1.alpha = (2.0 - near1.p) / (1.0 - near1.p);
    ASSERT_EQ(famTweedieInversion(&near1), 0u);
    EXPECT_EQ(near1.fitPower, 3.5 + 0.00005);
    EXPECT_NE(near1.fitCoef[0], c0);

    QVADDTweedie kept = near1;
    kept.keepInversionFit = 1;
    kept.p = 5.0;
    kept.alpha = (2.0 - 5.0) / (1.0 - 5.0);
    ASSERT_EQ(famTweedieInversion(&kept), 0u);
    EXPECT_EQ(kept.fitPower, near1.fitPower);
    EXPECT_EQ(kept.fitCoef[0], near1.fitCoef[0]);

    QVADDTweedie lowest = stdRequest(2.001, 1.0); // the model path starts at 2.001
    ASSERT_EQ(famTweedieInversion(&lowest), 0u);
    EXPECT_EQ(lowest.fitPower, 2.001);

    QVADDTweedie fresh = stdRequest(5.0, 0.01);
    fresh.keepInversionFit = 1;
    ASSERT_EQ(famTweedieInversion(&fresh), 0u);
    EXPECT_EQ(fresh.fitPower, 5.0);
    QVADDTweedie d = stdRequest(5.0, 0.01);
    ASSERT_EQ(famTweedieInversionIntegrate(&d), 0u);
    EXPECT_TRUE(near(fresh.stdDensity, d.stdDensity, 1e-9));
}

// Bit 8: the two stepped models at p -+ h are made once per power (exact comparison) and
// reproduce the inversions at the stepped powers.
TEST(TweedieInversion, SecondModelOncePerPower) {
    const double p = 4.0;
    QVADDTweedie t = stdRequest(p, 0.01);
    t.flags = QVADD_TW_D_P;
    ASSERT_EQ(famTweedieInversion(&t), 0u);
    EXPECT_EQ(t.fitDpPower, p);
    ASSERT_GT(t.fitDpStep, 0.0);
    const double x2 = 0.05;
    for (int side : {-1, 1}) {
        QVADDTweedie stepped = stdRequest(p + side * t.fitDpStep, x2);
        ASSERT_EQ(famTweedieInversionIntegrate(&stepped), 0u);
        const double l = modelAt(t, side < 0 ? t.fitDpLo : t.fitDpHi, x2);
        EXPECT_TRUE(near(l, stepped.stdLogDensity, 0.0, 1e-9)) << side;
    }

    t.fitDpHi[0] = 123.0; // a remade model would overwrite this
    ASSERT_EQ(famTweedieInversion(&t), 0u);
    EXPECT_EQ(t.fitDpHi[0], 123.0);

    t.p = p + 0.00005; // both remade at the new power
    t.alpha = (2.0 - t.p) / (1.0 - t.p);
    ASSERT_EQ(famTweedieInversion(&t), 0u);
    EXPECT_EQ(t.fitPower, p + 0.00005);
    EXPECT_EQ(t.fitDpPower, p + 0.00005);
    EXPECT_NE(t.fitDpHi[0], 123.0);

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
        t.flags = QVADD_TW_D_P;
        t.fitPower = 7.0;
        t.fitSpan = 2.0;
        t.fitCoef[0] = 1.0;
        t.fitDpPower = 7.0;
        t.fitDpLo[0] = 4.0;
        ASSERT_EQ(famTweedieInversion(&t), 0u);
        QVADDTweedie d = stdRequest(c.p, c.xi);
        ASSERT_EQ(famTweedieInversionIntegrate(&d), 0u);
        EXPECT_EQ(t.stdDensity, d.stdDensity);
        EXPECT_EQ(t.stdLogDensity, std::log(d.stdDensity));
        EXPECT_EQ(t.fitPower, 7.0);
        EXPECT_EQ(t.fitSpan, 2.0);
        EXPECT_EQ(t.fitCoef[0], 1.0);
        EXPECT_EQ(t.fitDpLo[0], 4.0);
        EXPECT_EQ(t.fitDpPower, 7.0);
    }
}

// A kept model whose span ends below the request's xi is not evaluated there: the request
// is inverted directly. A power whose model is not sound (p near 2.001, where the span
// reaches 150) is marked so (span 0) and inverted directly, without remaking the model.
TEST(TweedieInversion, KeptModelBeyondItsSpanFallsBackToInversion) {
    QVADDTweedie t = stdRequest(12.0, 0.005);
    t.keepInversionFit = 1;
    t.fitPower = 12.0;
    t.fitSpan = 0.004;
    t.fitCoef[0] = -0.9;
    ASSERT_EQ(famTweedieInversion(&t), 0u);
    QVADDTweedie d = stdRequest(12.0, 0.005);
    ASSERT_EQ(famTweedieInversionIntegrate(&d), 0u);
    EXPECT_EQ(t.stdDensity, d.stdDensity);
    EXPECT_EQ(t.fitSpan, 0.004);
}

// Whole densities that the method rule sends to the inversion (p >= 10, or noKernel set
// for smaller powers), against mpmath quadrature of the y-density itself: by the cached
// model and by direct inversion 1e-9 plus the rounding of the deviance factor.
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
            t.flags = QVADD_TW_DENSITY;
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
                EXPECT_TRUE(
                    near(t.logDensity, r[4], 0.0, 1e-9 + 1e-14 * std::fabs(t.devianceLogFactor)));
            }
        }
    }
}

// Whole log densities and their phi and p derivatives by the inversion over the range the
// method rule sends it (xi up to 0.14/(p - 2), p from 2.085 to 100), against the V series at
// high precision (tests/data/tweedie_beyond_two_mp.txt, tools/oracles/tweedie_mp_beyond_two.py):
// 1e-7 in the log density, 1e-5 relative in the derivatives.
TEST(TweedieInversion, EntryBeyondTwoMatchesTheSeries) {
    QVADDTweedie t{};
    for (const auto &r : qvtest::rowsOfKind("tweedie_beyond_two_mp.txt", "dens")) {
        const double y = static_cast<double>(r[0]), mu = static_cast<double>(r[1]),
                     phi = static_cast<double>(r[2]), p = static_cast<double>(r[3]);
        SCOPED_TRACE(::testing::Message()
                     << "y " << y << " mu " << mu << " phi " << phi << " p " << p);
        // one record per power, as a pass keeps it (its models made once)
        if (t.p != p) t = twtest::request(y, mu, phi, p, 0xB, 1);
        t.y = y;
        t.mu = mu;
        t.phi = phi;
        ASSERT_EQ(famTweedieDensity(&t), 0);
        ASSERT_EQ(t.method, 3);
        const double ld = static_cast<double>(r[4]);
        EXPECT_TRUE(near(t.logDensity, ld, 1e-14, 1e-7));
        EXPECT_TRUE(near(t.dLogDphi, static_cast<double>(r[5]), 1e-5, 1e-8));
        EXPECT_TRUE(near(t.dLogDp, static_cast<double>(r[6]), 1e-5, 1e-8));
    }
}

// Where the method rule hands over (the V series beyond xi = 0.14/(p - 2), with noKernel set
// the inversion of the Laplace transform below p = 2.08) the log density moves by less than
// 1e-8 between two neighbouring requests.
TEST(TweedieInversion, NoJumpWhereTheMethodsHandOver) {
    const double y = 1.3, mu = 1.3; // (mu = y: no deviance part that the step in phi moves)
    for (double p : {2.085, 2.12, 3.0, 10.0, 100.0}) {
        const double phi = 0.14 / (p - 2.0) / std::pow(y, p - 2.0);
        QVADDTweedie lo = twtest::request(y, mu, phi * (1.0 - 1e-12), p, 0x1, 1);
        QVADDTweedie hi = twtest::request(y, mu, phi * (1.0 + 1e-12), p, 0x1, 1);
        ASSERT_EQ(famTweedieDensity(&lo), 0);
        ASSERT_EQ(famTweedieDensity(&hi), 0);
        EXPECT_EQ(lo.method, 3) << p;
        EXPECT_EQ(hi.method, 2) << p;
        EXPECT_TRUE(near(lo.logDensity, hi.logDensity, 1e-14, 1e-8)) << p;
    }
    for (double phi : {0.3, 1.1, 3.0}) {
        QVADDTweedie band = twtest::request(y, mu, phi, 2.08 - 1e-12, 0x1, 1);
        QVADDTweedie inv = twtest::request(y, mu, phi, 2.08 + 1e-12, 0x1, 1);
        ASSERT_EQ(famTweedieDensity(&band), 0);
        ASSERT_EQ(famTweedieDensity(&inv), 0);
        EXPECT_EQ(band.method, 7) << phi;
        EXPECT_TRUE(near(band.logDensity, inv.logDensity, 0.0, 1e-8)) << phi;
    }
}

// From p = 2.01 to 2.1 above xi = 0.9 the inversion's model and the V series stand where the
// tabulated density's tail was 1e-5 to 1.6e-4 off: the log density against the V series at high
// precision (the rows "tail"), and no jump where p passes 2.1.
TEST(TweedieInversion, ModelAndSeriesInTheTablesTailBeyondTwo) {
    QVADDTweedie t{};
    for (const auto &r : qvtest::rowsOfKind("tweedie_beyond_two_mp.txt", "tail")) {
        const double y = static_cast<double>(r[0]), mu = static_cast<double>(r[1]),
                     phi = static_cast<double>(r[2]), p = static_cast<double>(r[3]);
        SCOPED_TRACE(::testing::Message()
                     << "y " << y << " mu " << mu << " phi " << phi << " p " << p);
        if (t.p != p) t = twtest::request(y, mu, phi, p, 0x1, 0);
        t.y = y;
        t.mu = mu;
        t.phi = phi;
        ASSERT_EQ(famTweedieDensity(&t), 0);
        EXPECT_EQ(t.method, t.xi > 0.14 / (p - 2.0) ? 2 : 3);
        EXPECT_TRUE(near(t.logDensity, static_cast<double>(r[4]), 1e-14, 1e-9));
    }
    const double y = 1.3, mu = 1.3;
    for (double xi : {0.95, 5.0, 40.0}) {
        const double phi = xi / std::pow(y, 0.1);
        QVADDTweedie at = twtest::request(y, mu, phi, 2.1, 0x1, 0);
        QVADDTweedie above = twtest::request(y, mu, phi, 2.1 + 1e-12, 0x1, 0);
        ASSERT_EQ(famTweedieDensity(&at), 0);
        ASSERT_EQ(famTweedieDensity(&above), 0);
        EXPECT_EQ(at.method, above.method) << xi;
        EXPECT_TRUE(near(at.logDensity, above.logDensity, 0.0, 1e-8)) << xi;
    }
}

} // namespace

} // namespace test_inversion
