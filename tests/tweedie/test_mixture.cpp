// The Tweedie density for 1.9 <= p < 2 at xi > 0.9 from the moments of its Poisson mixture of
// gamma laws: against mpmath, its derivatives, the hand-overs to the neighbouring methods, the
// W series where the moments do not settle, and bad arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "qvadd_tweedie.h"
#include "tests/tweedie/tw_test_util.h"

namespace test_mixture {

namespace {

using twtest::near;

// Against the mixture's terms summed at 40 digits, or integrated over a continuous count beyond
// lam = 20000 (tests/data/tweedie_below_two_mp.txt, tools/oracles/tweedie_mp_below_two.py),
// p from 1.9 to 2 - 1e-13 and xi from 0.95 to 1e8: the log density within 1e-12 (seen 7e-15),
// its phi and p derivatives within 1e-10 relative plus 1e-12 (seen 3e-15 and 6e-14). The tail
// table it replaces was off by 1e-5.
TEST(TweedieMixture, DensityBelowTwoMatchesMpmath) {
    twtest::expectDensityRows("tweedie_below_two_mp.txt", 144, 8, 1e-12, 1e-10, 1e-12);
}

// Where the method rule hands over to or from the mixture the log density moves by less than
// 1e-8 between neighbouring requests (seen 2e-11): at p = 1.9 from the W series, at xi = 0.9 from
// the tabulated density, and at p = 2 to the gamma density; at p = 1.9 and p = 2 the derivatives
// too, by less than 1e-8 relative.
TEST(TweedieMixture, NoJumpWhereTheMethodsHandOver) {
    const twtest::HandOver cases[] = {
        {1.9 - 1e-12, 1.9, 0.95, 0.95, 1, 8},
        {1.9 - 1e-12, 1.9, 30.0, 30.0, 1, 8},
        {1.9 - 1e-12, 1.9, 1e8, 1e8, 1, 8},
        {1.9, 1.9, 0.9 - 1e-12, 0.9 + 1e-12, 6, 8},
        {1.96, 1.96, 0.9 - 1e-12, 0.9 + 1e-12, 6, 8},
        {2.0 - 1e-9, 2.0 - 1e-9, 0.9 - 1e-12, 0.9 + 1e-12, 6, 8},
        {2.0 - 2e-15, 2.0, 0.95, 0.95, 8, 5},
        {2.0 - 2e-15, 2.0, 30.0, 30.0, 8, 5},
        {2.0 - 2e-15, 2.0, 1e8, 1e8, 8, 5},
    };
    for (const twtest::HandOver &c : cases) {
        SCOPED_TRACE(::testing::Message() << "p " << c.pLo << " xi " << c.xiLo);
        QVADDTweedie lo, hi;
        twtest::handOverPair(c, 1.3, &lo, &hi);
        EXPECT_NEAR(lo.logDensity, hi.logDensity, 1e-8);
        // (the table's derivatives are differences of its interpolation: they move by 3e-6 to
        // 6e-6 here)
        if (c.methodLo != 6) {
            EXPECT_TRUE(near(lo.dLogDphi, hi.dLogDphi, 1e-8, 1e-12));
            EXPECT_TRUE(near(lo.dLogDp, hi.dLogDp, 1e-8, 1e-12));
        }
    }
}

// With noKernel (never the tabulated density) the band's powers below 2 (1.92 < p < 2 at the
// half-width 0.08) take the mixture's moments at every xi, where the band interpolated in p (off
// by up to 1e-3): against the same sums (tests/data/tweedie_band_below_strict_mp.txt, xi from
// 1e-3 to 1e8), the log density within 3e-12 (seen 1.2e-12 where it is -12.4, at phi 1e-3), its
// phi and p derivatives within 1e-10 relative plus 1e-12 (seen 7e-13 relative).
TEST(TweedieMixture, StrictBandBelowTwoMatchesMpmath) {
    twtest::expectDensityRows("tweedie_band_below_strict_mp.txt", 72, 8, 3e-12, 1e-10, 1e-12, 1);
}

// With noKernel the hand-overs at the band's lower edge (the W series at p = 2 - h, the moments
// above it) and at p = 2 (the gamma density) move the log density by less than 1e-8 (seen 4e-13),
// and the derivatives by less than 1e-8 relative, from xi 1e-3 to 1e8; except the p derivative at
// the lower edge at small xi, within 2e-6: there the W series' own p derivative is off (by 9.6e-7
// relative at xi 1e-3 and 1.8e-8 at 0.05 against mpmath, where the moments' holds to 1e-12).
TEST(TweedieMixture, StrictBandHandsOverWithoutJumps) {
    std::vector<twtest::HandOver> cases;
    for (const double xi : {1e-3, 0.05, 0.5, 0.9, 30.0, 1e8}) {
        cases.push_back({1.92, 1.92 + 1e-12, xi, xi, 1, 8});
        cases.push_back({2.0 - 2e-15, 2.0, xi, xi, 8, 5});
    }
    for (const twtest::HandOver &c : cases) {
        SCOPED_TRACE(::testing::Message() << "p " << c.pLo << " xi " << c.xiLo);
        QVADDTweedie lo, hi;
        twtest::handOverPair(c, 1.3, &lo, &hi, 1);
        EXPECT_NEAR(lo.logDensity, hi.logDensity, 1e-8);
        EXPECT_TRUE(near(lo.dLogDphi, hi.dLogDphi, 1e-8, 1e-12));
        EXPECT_TRUE(
            near(lo.dLogDp, hi.dLogDp, c.methodLo == 1 && c.xiLo < 0.1 ? 2e-6 : 1e-8, 1e-12));
    }
}

// Far beyond the range of the table (xi 1e20 at p = 1.9) the moments would cancel too many
// digits: the W series answers, with its own derivatives, and agrees with the moments where both
// hold (xi 1e10).
TEST(TweedieMixture, WSeriesWhereTheMomentsDoNotSettle) {
    QVADDTweedie far = twtest::request(1.0, 1.0, 1e20, 1.9, 0xB);
    ASSERT_EQ(famTweedieDensity(&far), 0);
    EXPECT_EQ(far.method, 1);
    EXPECT_TRUE(std::isfinite(far.dLogDp));
    QVADDTweedie both = twtest::request(1.0, 1.0, 1e10, 1.9, QVADD_TW_DENSITY);
    ASSERT_EQ(famTweedieDensity(&both), 0);
    EXPECT_EQ(both.method, 8);
    QVADDTweedie w = both;
    ASSERT_EQ(famTweedieSeriesW(&w), 0u);
    EXPECT_NEAR(both.stdLogDensity, w.stdLogDensity, 1e-12);
}

// Powers outside [1.9, 2) and xi <= 0: status 1, nothing written.
TEST(TweedieMixture, RefusesBadArguments) {
    struct Case {
        double p, xi;
    };
    const Case cases[] = {{1.89, 1.0}, {2.0, 1.0},  {2.05, 1.0},
                          {NAN, 1.0},  {1.95, 0.0}, {1.95, NAN}};
    for (const Case &c : cases) {
        QVADDTweedie t = twtest::request(1.0, 1.0, 1.0, c.p, QVADD_TW_DENSITY);
        t.xi = c.xi;
        t.stdLogDensity = 0.25;
        EXPECT_EQ(famTweedieMixtureDensity(&t), 1u) << c.p << " " << c.xi;
        EXPECT_EQ(t.stdLogDensity, 0.25);
        double dXi = 0.5, dP = 0.5;
        EXPECT_EQ(famTweedieMixtureDerivs(&t, &dXi, &dP), 1u);
        EXPECT_EQ(dXi, 0.5);
        EXPECT_EQ(dP, 0.5);
    }
}

} // namespace

} // namespace test_mixture
