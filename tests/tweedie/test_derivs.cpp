// Derivatives of the Tweedie log density in phi, mu and p against mpmath differentiation of
// the series and closed-form log densities, and the rules of the derivative routine: bit 4
// without steps, bit 8 with the phi step, clamping, the W series near p = 1 and for tiny xi,
// stepped copies that keep the record's method.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "qvadd_tweedie.h"
#include "tests/tweedie/tw_test_util.h"

namespace test_derivs {

namespace {

using twtest::near;
using twtest::request;

constexpr double kClamp = 5.643803094122288e102;

// Relative tolerances by method: the mu derivative is the deviance's (1e-10); the phi
// derivative is analytic for the W series, the gamma form, the inversion's model, the direct
// inversion, the inversion of the Laplace transform and the mixture's moments (1e-8), and a
// difference of relative step 2^-17 elsewhere (1e-3); the p derivative is a difference (or
// the inversion's two models 1e-4 apart) for methods 2, 3 and 6 (1e-3), a central difference
// of relative step 1e-5 for the W series (1e-7), and exact for the band's interpolant (1e-8),
// the inversion of the Laplace transform's own derivatives (1e-8), the gamma form and the
// mixture's moments (1e-10).
double phiTolerance(int32_t method) {
    return (method == 1 || method == 3 || method == 5 || method == 7 || method == 8) ? 1e-8 : 1e-3;
}
double powerTolerance(int32_t method) {
    switch (method) {
    case 1: return 1e-7;
    case 7: return 1e-8;
    case 5:
    case 8: return 1e-10;
    default: return 1e-3;
    }
}

// The inversion's model log f(1; 1, xi) = A - 0.5 log xi + B/(1 + C xi) is exact for p = 3
// (the inverse Gaussian: A = -0.5 log 2 pi, B = 0) and elsewhere an approximation whose own
// error in log f (up to 2e-4 at p = 12, xi = 0.01) carries into its derivatives. There the
// phi derivative is checked against a central difference of the method's own log density
// (same model, step 1e-5 phi: 1e-7), and both derivatives against mpmath within the model's
// error: 20 times its relative error in log f, and at least 1e-3.
bool approximateModel(const QVADDTweedie &t) {
    return t.method == 3 && t.directInversion == 0 && t.p != 3.0;
}

double centralPhi(const QVADDTweedie &t) {
    QVADDTweedie a = t, b = t;
    const double h = 1e-5 * t.phi;
    a.phi = t.phi - h;
    b.phi = t.phi + h;
    a.flags = b.flags = QVADD_TW_DENSITY;
    EXPECT_EQ(famTweedieDensity(&a), 0);
    EXPECT_EQ(famTweedieDensity(&b), 0);
    return (b.logDensity - a.logDensity) / (b.phi - a.phi);
}

TEST(TweedieDerivs, MatchMpmath) {
    const auto rows = twtest::readTable("tweedie_derivs_mp.txt");
    ASSERT_EQ(rows.size(), 29u);
    for (const auto &r : rows) {
        const int32_t method = static_cast<int32_t>(r[6]);
        const bool direct = r[5] != 0.0;
        SCOPED_TRACE(::testing::Message()
                     << "y " << r[0] << " mu " << r[1] << " phi " << r[2] << " p " << r[3]
                     << " method " << method << (direct ? " direct" : ""));
        QVADDTweedie t = request(r[0], r[1], r[2], r[3], 0xF, static_cast<uint8_t>(r[4]));
        t.directInversion = static_cast<uint8_t>(r[5]);
        ASSERT_EQ(famTweedieDensity(&t), 0);
        ASSERT_EQ(t.method, method);
        const double dPhi = 0.5 * t.deviance / (t.phi * t.phi);
        const double dP = -0.5 * t.devianceDp / t.phi;
        EXPECT_TRUE(near(t.dLogDmu, r[9], 1e-10, 1e-13));
        double tp = phiTolerance(method);
        double tq = powerTolerance(method);
        if (approximateModel(t)) {
            const double valueError = std::fabs(t.logDensity - r[7]) / std::fabs(r[7]);
            EXPECT_TRUE(near(t.dLogDphi, centralPhi(t), 1e-7));
            tp = tq = std::fmax(1e-3, 20.0 * valueError);
        } else {
            // The row's log density (the methods' own accuracy is tested with them; the tabulated
            // density interpolates to about 1e-6).
            const double tv = method == 6 ? 1e-6 : 1e-9;
            EXPECT_TRUE(near(t.logDensity, r[7], tv, tv * 1e-2));
        }
        EXPECT_TRUE(near(t.dLogDphi, r[8], tp, tp * (1.0 + std::fabs(dPhi))));
        if (!std::isnan(r[10])) {
            EXPECT_TRUE(near(t.dLogDp, r[10], tq, tq * (1.0 + std::fabs(dP))));
        }
        // The density derivatives are the density times the log-density derivatives.
        EXPECT_TRUE(near(t.dDensityDphi, t.density * t.dLogDphi, 1e-15));
        EXPECT_TRUE(near(t.dDensityDmu, t.density * t.dLogDmu, 1e-15));
        EXPECT_TRUE(near(t.dDensityDp, t.density * t.dLogDp, 1e-15));
    }
}

// Bit 4 alone takes the deviance part and touches no phi or p field (no step, no copy).
TEST(TweedieDerivs, BitFourAloneNeverSteps) {
    struct Case {
        double y, mu, phi, p;
        uint8_t noKernel;
        int32_t method;
    };
    const Case cases[] = {{1.3, 1.0, 0.7, 1.05, 0, 1},
                          {2.0, 1.5, 2.0, 2.5, 0, 2},
                          {1.5, 2.0, 0.3, 2.0, 0, 5},
                          {1.5, 1.2, 2.5, 1.95, 1, 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "method " << c.method);
        QVADDTweedie t = request(c.y, c.mu, c.phi, c.p, 0x5, c.noKernel);
        t.dLogDphi = 1.25;
        t.dLogDp = -2.5;
        t.dStdLogDphi = t.dStdLogDp = t.dStdDensityDphi = t.dStdDensityDp = 7.0;
        t.dDensityDphi = t.dDensityDp = 3.0;
        t.logSeriesWD = 11.0;
        ASSERT_EQ(famTweedieDensity(&t), 0);
        ASSERT_EQ(t.method, c.method);
        EXPECT_EQ(t.dLogDmu, -0.5 * t.devianceDmu / t.phi);
        EXPECT_EQ(t.dDensityDmu, t.density * t.dLogDmu);
        EXPECT_EQ(t.dLogDphi, 1.25);
        EXPECT_EQ(t.dLogDp, -2.5);
        EXPECT_EQ(t.dStdLogDphi, 7.0);
        EXPECT_EQ(t.dStdLogDp, 7.0);
        EXPECT_EQ(t.dStdDensityDphi, 7.0);
        EXPECT_EQ(t.dStdDensityDp, 7.0);
        EXPECT_EQ(t.dDensityDphi, 3.0);
        EXPECT_EQ(t.dDensityDp, 3.0);
        EXPECT_EQ(t.logSeriesWD, 11.0);
    }
}

// Bit 8 alone also writes the phi derivative, on the difference path as on the V series.
TEST(TweedieDerivs, BitEightAloneNumericWritesPhi) {
    // From tweedie_derivs_mp.txt: y 2 mu 1.5 phi 2 p 2.5.
    const double refPhi = -0.27044054971525018, refP = -0.18008140019027925;
    QVADDTweedie t = request(2.0, 1.5, 2.0, 2.5, 0x9);
    t.dLogDphi = 99.0;
    t.dDensityDphi = 99.0;
    ASSERT_EQ(famTweedieDensity(&t), 0);
    ASSERT_EQ(t.method, 2);
    EXPECT_TRUE(near(t.dLogDphi, refPhi, 1e-8));
    EXPECT_EQ(t.dDensityDphi, t.density * t.dLogDphi);
    EXPECT_TRUE(near(t.dLogDp, refP, 1e-8));
}

// Derivatives beyond the cube root of the largest double come back clamped with their sign;
// the density derivatives are not clamped. y = mu, so the deviance parts vanish and the
// phi derivative is the standardised density's, about -1/(2 phi).
TEST(TweedieDerivs, ClampsLargeDerivatives) {
    for (const double p : {2.0, 1.5}) {
        SCOPED_TRACE(::testing::Message() << "p " << p);
        QVADDTweedie t = request(1.0, 1.0, 1e-120, p, 0x7, 1);
        ASSERT_EQ(famTweedieDensity(&t), 0);
        EXPECT_EQ(t.dLogDphi, -kClamp);
        EXPECT_GT(t.density, 1e59);
        // -1/(2 phi) times the density, far beyond the clamp.
        EXPECT_TRUE(near(t.dDensityDphi, -0.5e120 * t.density, 1e-10));
    }
    // A large mu derivative of either sign (gamma: D_mu = (y - mu)/(phi mu^2)).
    for (const double y : {0.5, 2.0}) {
        QVADDTweedie t = request(y, 1.0, 1e-110, 2.0, 0x5);
        ASSERT_EQ(famTweedieDensity(&t), 0);
        EXPECT_EQ(t.dLogDmu, y > 1.0 ? kClamp : -kClamp);
        EXPECT_TRUE(near(t.dDensityDmu, t.density * (y - 1.0) * 1e110, 1e-12));
    }
}

// Within 1.05e-7 of p = 1 the W derivative in phi is refused: status 2 from the entry, the
// density written, no derivative written and nothing clamped.
TEST(TweedieDerivs, WSeriesRefusesPowerNearOne) {
    QVADDTweedie t = request(1.3, 1.0, 0.7, 1.0 + 5e-8, 0x7);
    t.dLogDphi = 1e200;
    t.dLogDmu = -1e200;
    t.dLogDp = 3e150;
    t.logDensity = 12345.0;
    ASSERT_EQ(famTweedieDensity(&t), 2);
    EXPECT_EQ(t.method, 1);
    EXPECT_NE(t.logDensity, 12345.0);
    EXPECT_EQ(t.dLogDphi, 1e200);
    EXPECT_EQ(t.dLogDmu, -1e200);
    EXPECT_EQ(t.dLogDp, 3e150);
}

// Tiny xi: the W series takes its normal limit log f = -(log xi + log 2 pi)/2 + c1 xi, c1 =
// p (2p - 1)/8 - 5 p^2/24, and the derivative is that limit's, for any xi down to the
// smallest (the index of the largest term far beyond 32 bits).
TEST(TweedieDerivs, WSeriesAsymptoticPath) {
    for (const double phi : {1e-9, 1e-15, 1e-300}) {
        SCOPED_TRACE(::testing::Message() << "phi " << phi);
        const double p = 1.5;
        QVADDTweedie t = request(1.0, 1.0, phi, p, 0x3, 1);
        ASSERT_EQ(famTweedieDensity(&t), 0);
        ASSERT_EQ(t.method, 1);
        const double c1 = p * (2.0 * p - 1.0) / 8.0 - 5.0 * p * p / 24.0;
        EXPECT_TRUE(near(t.dStdLogDphi, -0.5 / phi + c1, 1e-15));
        EXPECT_TRUE(std::isfinite(t.logSeriesWD));
    }
}

// Small xi: the W derivative matches the normal limit -1/(2 xi) + c1 to its O(xi^2) relative
// error (4 |c2| xi^2 with |c2| < 0.015) while the series runs, and is the limit itself from
// xi = 1e-4 down.
TEST(TweedieDerivs, WSeriesSmallXiMatchesLimit) {
    struct Case {
        double p, xi, tol;
    };
    const Case cases[] = {{1.05, 1e-3, 1e-6},  {1.5, 1e-3, 1e-6},  {1.8, 1e-3, 1e-6},
                          {1.5, 2e-4, 1e-8},   {1.2, 2e-4, 1e-8},  {1.5, 9e-5, 1e-15},
                          {1.92, 1e-7, 1e-15}, {1.01, 3e-5, 1e-15}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "p " << c.p << " xi " << c.xi);
        const double c1 = c.p * (2.0 * c.p - 1.0) / 8.0 - 5.0 * c.p * c.p / 24.0;
        QVADDTweedie t = request(1.0, 1.0, c.xi, c.p, 0x3, 1);
        ASSERT_EQ(famTweedieDensity(&t), 0);
        ASSERT_EQ(t.method, 1);
        EXPECT_TRUE(near(t.dStdLogDphi, -0.5 / c.xi + c1, c.tol));
    }
}

// The V series record just above its lower xi boundary: the p step (y small, so xi falls
// faster than the boundary) would put the copy in the inversion's region; it stays on the V
// series and matches mpmath (row of tweedie_derivs_mp.txt).
TEST(TweedieDerivs, StepKeepsRecordMethod) {
    QVADDTweedie t = request(0.01, 0.02, 2.800084, 2.5, 0xF, 1);
    ASSERT_EQ(famTweedieDensity(&t), 0);
    ASSERT_EQ(t.method, 2);
    QVADDTweedie c = t;
    c.p = 2.5 * (1.0 + 1e-5);
    c.xi = std::exp(std::log(c.phi) + (c.p - 2.0) * std::log(c.y));
    ASSERT_EQ(famTweedieMethod(&c), 3); // the crossing the test is about
    EXPECT_TRUE(near(t.dLogDp, 0.077229600342968142, 1e-3));
    EXPECT_TRUE(
        near(t.dLogDphi, 0.014532951112221501, 1e-3, 1e-3 * 0.5 * t.deviance / (t.phi * t.phi)));
}

// Inversion with its model: the stepped models are made on demand when the evaluation ran
// without bit 8, and a model made at another power is remade at the request's.
TEST(TweedieDerivs, InversionModelPowers) {
    // From tweedie_derivs_mp.txt: y 1 mu 1.1 phi 0.05 p 3, noKernel.
    const double refP = 0.011158456980720036, refPhi = -8.3471074380165259;
    QVADDTweedie t = request(1.0, 1.1, 0.05, 3.0, 0x7, 1);
    ASSERT_EQ(famTweedieDensity(&t), 0);
    ASSERT_EQ(t.method, 3);
    EXPECT_TRUE(near(t.dLogDphi, refPhi, 1e-8));
    t.flags = QVADD_TW_DENSITY | QVADD_TW_DERIVS;
    ASSERT_EQ(famTweedieDeviance(&t), 0u);
    ASSERT_EQ(famTweedieDerivs(&t), 0u);
    EXPECT_EQ(t.fitDpPower, 3.0);
    EXPECT_TRUE(near(t.dLogDp, refP, 1e-5, 1e-8));

    QVADDTweedie u = request(1.0, 1.1, 0.05, 3.00005, 0x1, 1);
    ASSERT_EQ(famTweedieDensity(&u), 0);
    u.p = 3.0;
    u.flags = QVADD_TW_DENSITY | QVADD_TW_DERIVS;
    ASSERT_EQ(famTweedieDensity(&u), 0);
    EXPECT_EQ(u.fitPower, 3.0);
    EXPECT_TRUE(near(u.dLogDp, refP, 1e-5, 1e-8));
}

// A kept model that does not reach the request's xi is not used by the inversion, which
// inverts directly: the derivatives then come from the direct inversion too (of the
// transform's own derivatives, within 1e-8 of mpmath), not from the model.
TEST(TweedieDerivs, InversionWithoutUsableModelInvertsDirectly) {
    const double refP = 0.011158456980720036, refPhi = -8.3471074380165259; // as above
    QVADDTweedie t = request(1.0, 1.1, 0.05, 3.0, 0xF, 1);
    t.keepInversionFit = 1;
    t.fitPower = 3.0;
    t.fitSpan = 0.01; // xi = 0.05 lies beyond it
    t.fitCoef[0] = 1.0;
    t.fitDpPower = 3.0;
    t.fitDpStep = 1e-3;
    t.fitDpHi[0] = 5.0;
    ASSERT_EQ(famTweedieDensity(&t), 0);
    ASSERT_EQ(t.method, 3);
    QVADDTweedie d = request(1.0, 1.1, 0.05, 3.0, 0xF, 1);
    d.directInversion = 1;
    ASSERT_EQ(famTweedieDensity(&d), 0);
    EXPECT_TRUE(near(t.logDensity, d.logDensity, 1e-14));
    EXPECT_TRUE(near(t.dLogDphi, refPhi, 1e-8));
    EXPECT_TRUE(near(t.dLogDp, refP, 1e-8, 1e-10));
    EXPECT_TRUE(near(t.dLogDphi, d.dLogDphi, 1e-12));
    EXPECT_TRUE(near(t.dLogDp, d.dLogDp, 1e-12));
}

// Responses far from 1, y = mu = 1.3 c for c from 1e-4 to 1e4, p from 2.0005 to 100, against
// mpmath (tools/oracles/tweedie_mp_direct_units.py): the log density within 1e-9, its phi and
// p derivatives as below. Moving p at fixed phi moves xi = phi y^(p-2) by xi log y:
// the derivatives are the partials at fixed xi plus xi log y d/dxi, where
// - direct inversions (directInversion set, xi at 0.08 and 0.7 of 0.14/(p - 2);
//   tests/data/tweedie_direct_units_mp.txt) invert the transform's own derivatives in xi and
//   in p (within 1e-9 relative, seen 5e-13; the differences of direct inversions at fixed phi
//   that they replace were off by up to 2e-6 in p);
// - the V series (xi at 1.05, 3 and 30 times 0.14/(p - 2); tests/data/tweedie_vseries_units_mp.txt)
//   sums the derivatives of its terms (within 1e-7, seen 2.7e-8 at 1.05 times the bound,
//   where the alternating terms leave the series about 1e-9; its differences were off by
//   5e-5 in phi and 7e-3 in p at p 2.08, xi 1.7).
TEST(TweedieDerivs, FarFromOneMatchesMpmath) {
    struct Table {
        const char *file;
        size_t rows;
        int32_t method;
        double tol; // relative, of the derivatives
    };
    for (const Table &tab : {Table{"tweedie_direct_units_mp.txt", 24, 3, 1e-9},
                             Table{"tweedie_vseries_units_mp.txt", 42, 2, 1e-7}}) {
        const auto rows = twtest::readTable(tab.file);
        ASSERT_EQ(rows.size(), tab.rows) << tab.file;
        for (const auto &r : rows) {
            SCOPED_TRACE(::testing::Message()
                         << tab.file << ": y " << r[0] << " phi " << r[2] << " p " << r[3] << " xi "
                         << r[2] * std::pow(r[0], r[3] - 2.0));
            QVADDTweedie t = request(r[0], r[1], r[2], r[3], 0xB, 1);
            t.directInversion = 1;
            t.bandHalfWidth = 1e-4; // p = 2.0005 beyond the band
            ASSERT_EQ(famTweedieDensity(&t), 0);
            ASSERT_EQ(t.method, tab.method);
            EXPECT_NEAR(t.logDensity, r[4], 1e-9);
            // (clamped where it exceeds the cube root of the largest double: phi 1e-112 at p 100)
            EXPECT_TRUE(near(t.dLogDphi, std::clamp(r[5], -kClamp, kClamp), tab.tol));
            EXPECT_TRUE(near(t.dLogDp, r[6], tab.tol, 1e-11));
        }
    }
}

// A failing evaluation of a stepped copy is returned (the entry reports 2, density kept):
// a record set to the band (which its callers may ask for by name) whose half-width the band
// refuses.
TEST(TweedieDerivs, CopyFailureIsReturned) {
    QVADDTweedie t = request(1.5, 1.2, 2.5, 1.89, 0x3, 0);
    t.bandHalfWidth = 0.12;
    ASSERT_EQ(famTweedieDensity(&t), 0);
    ASSERT_EQ(t.method, 1); // the W series takes such powers; the band is asked for
    t.method = 4;
    t.bandHalfWidth = -1.0;
    t.dStdLogDphi = 5.0;
    EXPECT_EQ(famTweedieDerivs(&t), 1u);
    EXPECT_EQ(t.dStdLogDphi, 5.0);
}

} // namespace

} // namespace test_derivs
