// Tweedie family callbacks: the saddlepoint form and its derivatives against mpmath (through
// p = 1 and p = 2), the exact form against R's mgcv::ldTweedie and the density entry, and the
// Pearson, variance and data-only callbacks with their failure values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "qvadd_family.h"
#include "qvadd_row.h"
#include "qvadd_tweedie.h"
#include "qvmissing.h"
#include "tests/tweedie/tw_test_util.h"

namespace test_family {

namespace {

using twtest::near;

const double kMissingValue = qvMissing();

QVADDObs makeObs(double y, double mu, double scale, double invWeight, double p, double c,
                 bool two) {
    QVADDObs o;
    std::memset(&o, 0, sizeof o);
    o.y = y;
    o.mu = mu;
    o.scale = scale;
    o.invWeight = invWeight;
    o.weight = 1.0 / invWeight;
    o.logFloor = 1e-300;
    o.power = p;
    o.yShift = c;
    o.powerIsTwo = two ? 1 : 0;
    return o;
}

// ---- saddlepoint form --------------------------------------------------------------------

// Value, d/dmu and d/dscale within 1e-12 relative; d/dp within 1e-9 relative (plus 1e-12
// absolute for values near 0), over powers on both sides of and at 1 and 2, the powerIsTwo
// branch, a zero response and shifts 0.125 and 0.
TEST(TweedieSaddle, MatchesMpmath) {
    const auto rows = twtest::readTable("tweedie_family_saddle.txt");
    ASSERT_GE(rows.size(), 100u);
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "y " << r[0] << " mu " << r[1] << " scale " << r[2] << " iw " << r[3]
                     << " p " << r[4] << " c " << r[5] << " two " << r[6]);
        QVADDObs o = makeObs(r[0], r[1], r[2], r[3], r[4], r[5], r[6] != 0.0);
        const double v = famTweedieSaddleNegLogLik(&o);
        EXPECT_TRUE(near(v, r[7], 1e-12));
        EXPECT_TRUE(near(famTweedieSaddleD1(&o), r[8], 1e-12));
        EXPECT_TRUE(near(famTweedieSaddleDScale(&o), r[9], 1e-12));
        EXPECT_TRUE(near(famTweedieSaddleDPower(&o), r[10], 1e-9, 1e-12));
    }
}

// With powerIsTwo the p = 2 branch leaves no y^(2-p); the power derivative must not depend on
// that field, and equals the derivative of the general branch at p = 2.
TEST(TweedieSaddle, PowerIsTwoDerivativeReadsNoStaleField) {
    for (double y : {0.3, 1.7, 12.0}) {
        QVADDObs two = makeObs(y, 2.5, 0.7, 0.5, 2.0, 0.125, true);
        QVADDObs gen = makeObs(y, 2.5, 0.7, 0.5, 2.0, 0.125, false);
        const double v2 = famTweedieSaddleNegLogLik(&two);
        const double vg = famTweedieSaddleNegLogLik(&gen);
        // The closed form of the p = 2 branch.
        const double s = 0.35, ratio = y / 2.5;
        const double want = 0.5 * std::log(2.0 * M_PI * s) + std::log(y + 0.125) +
                            (ratio - 1.0 - std::log(ratio)) / s;
        EXPECT_TRUE(near(v2, want, 1e-14));
        EXPECT_TRUE(near(vg, want, 1e-13));
        two.work[2] = kMissingValue; // whatever an earlier observation left there
        EXPECT_TRUE(near(famTweedieSaddleDPower(&two), famTweedieSaddleDPower(&gen), 1e-13));
        EXPECT_TRUE(near(famTweedieSaddleD1(&two), famTweedieSaddleD1(&gen), 1e-14));
    }
}

// Just off p = 1 and p = 2 the derivative in p is continuous with the value at the point
// itself (the cancellation of the quotient form would show as jumps of order 1 here).
TEST(TweedieSaddle, PowerDerivativeContinuousThroughOneAndTwo) {
    for (double centre : {1.0, 2.0}) {
        QVADDObs at = makeObs(1.7, 2.5, 0.7, 0.5, centre, 0.125, false);
        famTweedieSaddleNegLogLik(&at);
        const double d0 = famTweedieSaddleDPower(&at);
        for (double off : {-1e-12, 1e-12, -1e-10, 1e-10}) {
            QVADDObs o = makeObs(1.7, 2.5, 0.7, 0.5, centre + off, 0.125, false);
            famTweedieSaddleNegLogLik(&o);
            EXPECT_TRUE(near(famTweedieSaddleDPower(&o), d0, 1e-8)) << centre << " + " << off;
        }
    }
}

struct MissingCase {
    const char *what;
    double y, mu, scale, p, c;
    bool two;
};

TEST(TweedieSaddle, FailuresGiveMissing) {
    const MissingCase cases[] = {
        {"missing mean", 1.0, kMissingValue, 1.0, 1.5, 0.1, false},
        {"NaN mean", 1.0, NAN, 1.0, 1.5, 0.1, false},
        {"negative response", -0.5, 1.0, 1.0, 1.5, 0.1, false},
        {"zero mean", 1.0, 0.0, 1.0, 1.5, 0.1, false},
        {"mu^-p would overflow", 1.0, 1e-300, 1.0, 3.0, 0.1, false},
        {"zero response at p > 2: y^(2-p) fails", 0.0, 1.0, 1.0, 2.5, 0.1, false},
        {"zero response at p = 2", 0.0, 1.0, 1.0, 2.0, 0.1, false},
        {"zero response with powerIsTwo", 0.0, 1.0, 1.0, 2.0, 0.1, true},
        {"zero response without shift: log 0", 0.0, 1.0, 1.0, 1.5, 0.0, false},
        {"zero scale", 1.0, 1.0, 0.0, 1.5, 0.1, false},
    };
    for (const MissingCase &m : cases) {
        QVADDObs o = makeObs(m.y, m.mu, m.scale, 1.0, m.p, m.c, m.two);
        EXPECT_TRUE(qvIsMissing(famTweedieSaddleNegLogLik(&o))) << m.what;
    }
}

// y = 0 with 1 < p < 2: h = mu^(2-p)/(2-p), and the power derivative has no log y term.
TEST(TweedieSaddle, ZeroResponseBelowTwo) {
    const double mu = 1.6, p = 1.5, s = 0.35, c = 0.125;
    QVADDObs o = makeObs(0.0, mu, 0.7, 0.5, p, c, false);
    const double h = std::pow(mu, 2.0 - p) / (2.0 - p);
    EXPECT_TRUE(near(famTweedieSaddleNegLogLik(&o),
                     0.5 * std::log(2.0 * M_PI * s) + 0.5 * p * std::log(c) + h / s, 1e-14));
    EXPECT_TRUE(near(famTweedieSaddleDPower(&o),
                     h * (1.0 / (2.0 - p) - std::log(mu)) / s + 0.5 * std::log(c), 1e-14));
    EXPECT_TRUE(near(famTweedieSaddleD1(&o), std::pow(mu, -p) * mu / s, 1e-15));
}

// ---- exact form --------------------------------------------------------------------------

// Minus R's log density and derivatives, phi = scale * invWeight, d/dscale = d/dphi invWeight.
// Values within 1e-9 relative (the W series of both sides cut their sums near 1e-10 of the
// total), the phi and mu derivatives within 1e-7. The density library takes the p derivative
// of the series by a forward difference with step 1e-5 p, whose truncation error h f''/2
// reaches a few 1e-4 of f' at these points: 1e-3 relative there. Derivatives are compared
// when the density entry delivers them; where it reports a failure the callback gives the
// missing value.
TEST(TweedieExact, MatchesR) {
    for (const auto &r : twtest::readTable("tweedie_family_exact_r.txt")) {
        SCOPED_TRACE(::testing::Message() << "y " << r[0] << " mu " << r[1] << " p " << r[4]);
        QVADDTweedie t{};
        t.p = r[4];
        t.flags = QVADD_TW_DENSITY;
        QVADDObs o = makeObs(r[0], r[1], r[2], r[3], r[4], 0.0, false);
        o.tweedie = &t;
        EXPECT_TRUE(near(famTweedieNegLogLik(&o), -r[5], 1e-9, 1e-12));
        EXPECT_EQ(t.phi, r[2] * r[3]);
        EXPECT_EQ(t.y, r[0]);
        EXPECT_EQ(t.mu, r[1]);

        t.flags = QVADD_TW_DENSITY | QVADD_TW_DERIVS;
        QVADDTweedie copy = t;
        copy.y = r[0];
        copy.mu = r[1];
        copy.phi = r[2] * r[3];
        const int32_t st = famTweedieDensity(&copy);
        const double v = famTweedieNegLogLik(&o);
        if (st != 0) {
            EXPECT_TRUE(qvIsMissing(v));
            continue;
        }
        EXPECT_TRUE(near(v, -r[5], 1e-9, 1e-12));
        EXPECT_TRUE(near(famTweedieNegLogLikDScale(&o), -r[6] * r[3], 1e-7, 1e-10));
        EXPECT_TRUE(near(famTweedieNegLogLikD1(&o), -r[7], 1e-7, 1e-10));
        EXPECT_TRUE(near(famTweedieNegLogLikDPower(&o), -r[8], r[0] == 0.0 ? 1e-12 : 1e-3, 1e-10));
    }
}

// The callbacks are exactly minus the entry's outputs on the same request, with the
// dispersion folded with the weight; failures of the entry give the missing value.
TEST(TweedieExact, IsMinusTheDensityEntry) {
    struct Case {
        double y, mu, scale, iw, p;
    };
    const Case cases[] = {{0.0, 2.0, 1.0, 1.0, 1.5}, {0.0, 0.7, 3.0, 0.25, 1.9},
                          {1.3, 1.1, 2.0, 0.5, 2.0}, {2.0, 1.4, 2.0, 1.0, 1.85},
                          {3.0, 2.5, 1.0, 1.0, 1.0}, {4.0, 3.0, 5.0, 0.5, 2.5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "y " << c.y << " p " << c.p);
        QVADDTweedie t{};
        t.p = c.p;
        t.flags = QVADD_TW_DENSITY;
        QVADDObs o = makeObs(c.y, c.mu, c.scale, c.iw, c.p, 0.0, false);
        o.tweedie = &t;
        const double v = famTweedieNegLogLik(&o);
        QVADDTweedie ref{};
        ref.p = c.p;
        ref.flags = QVADD_TW_DENSITY;
        ref.y = c.y;
        ref.mu = c.mu;
        ref.phi = c.scale * c.iw;
        if (famTweedieDensity(&ref) != 0) {
            EXPECT_TRUE(qvIsMissing(v));
            continue;
        }
        EXPECT_EQ(v, -ref.logDensity);
    }
    // y = 0 at p = 1.5, mu = 2, phi = 1: log density -2 sqrt 2, with its derivatives.
    QVADDTweedie t{};
    t.p = 1.5;
    t.flags = QVADD_TW_DENSITY | QVADD_TW_DERIVS;
    QVADDObs o = makeObs(0.0, 2.0, 4.0, 0.25, 1.5, 0.0, false);
    o.tweedie = &t;
    EXPECT_TRUE(near(famTweedieNegLogLik(&o), 2.0 * std::sqrt(2.0), 1e-15));
    const double s = std::sqrt(2.0) / 0.5;
    EXPECT_TRUE(near(famTweedieNegLogLikDScale(&o), -s * 0.25, 1e-15)); // -(s/phi) invWeight
    EXPECT_TRUE(near(famTweedieNegLogLikD1(&o), std::pow(2.0, -0.5), 1e-15));
    EXPECT_TRUE(near(famTweedieNegLogLikDPower(&o), -(s * std::log(2.0) - s / 0.5), 1e-14));
    // p = 1 with derivatives requested: the entry reports status 2, the callback missing.
    t = QVADDTweedie{};
    t.p = 1.0;
    t.flags = QVADD_TW_DENSITY | QVADD_TW_D_MU;
    QVADDObs po = makeObs(3.0, 2.5, 1.0, 1.0, 1.0, 0.0, false);
    po.tweedie = &t;
    EXPECT_TRUE(qvIsMissing(famTweedieNegLogLik(&po)));
}

TEST(TweedieExact, BadInputGivesMissing) {
    QVADDTweedie t{};
    t.p = 1.5;
    t.flags = QVADD_TW_DENSITY;
    QVADDObs o = makeObs(1.0, kMissingValue, 1.0, 1.0, 1.5, 0.0, false);
    o.tweedie = &t;
    EXPECT_TRUE(qvIsMissing(famTweedieNegLogLik(&o)));
    EXPECT_EQ(t.y, 0.0); // nothing handed to the entry
    o = makeObs(-1.0, 1.0, 1.0, 1.0, 1.5, 0.0, false);
    o.tweedie = &t;
    EXPECT_TRUE(qvIsMissing(famTweedieNegLogLik(&o)));
    o = makeObs(1.0, 0.0, 1.0, 1.0, 1.5, 0.0, false); // mu = 0: the entry's status 5
    o.tweedie = &t;
    EXPECT_TRUE(qvIsMissing(famTweedieNegLogLik(&o)));
    t.p = 0.99; // status 3
    o = makeObs(1.0, 1.0, 1.0, 1.0, 0.99, 0.0, false);
    o.tweedie = &t;
    EXPECT_TRUE(qvIsMissing(famTweedieNegLogLik(&o)));
    o.tweedie = nullptr;
    EXPECT_TRUE(qvIsMissing(famTweedieNegLogLik(&o)));
    EXPECT_TRUE(qvIsMissing(famTweedieNegLogLikD1(&o)));
    EXPECT_TRUE(qvIsMissing(famTweedieNegLogLikDScale(&o)));
    EXPECT_TRUE(qvIsMissing(famTweedieNegLogLikDPower(&o)));
}

// ---- other callbacks ---------------------------------------------------------------------

TEST(TweedieOther, Pearson) {
    QVADDObs o = makeObs(3.0, 2.0, 1.0, 0.5, 1.5, 0.0, false);
    EXPECT_TRUE(near(famTweediePearson(&o), 2.0 * 1.0 / std::pow(2.0, 1.5), 1e-15));
    o = makeObs(0.0, 1e-300, 1.0, 1.0, 3.0, 0.0, false); // p log mu below -708.4
    EXPECT_TRUE(qvIsMissing(famTweediePearson(&o)));
    o = makeObs(2e154, 1.0, 1.0, 1.0, 1.5, 0.0, false); // |y - mu| too large to square
    EXPECT_TRUE(qvIsMissing(famTweediePearson(&o)));
    o = makeObs(1.0, kMissingValue, 1.0, 1.0, 1.5, 0.0, false);
    EXPECT_TRUE(qvIsMissing(famTweediePearson(&o)));
    o = makeObs(1.0, 0.0, 1.0, 1.0, 1.5, 0.0, false);
    EXPECT_TRUE(qvIsMissing(famTweediePearson(&o)));
}

TEST(TweedieOther, VarianceAndScaledVariance) {
    EXPECT_TRUE(near(famTweedieVariance(3.0, 1.5), std::pow(3.0, 1.5), 1e-15));
    EXPECT_TRUE(qvIsMissing(famTweedieVariance(1e300, 3.0))); // overflow
    EXPECT_TRUE(qvIsMissing(famTweedieVariance(kMissingValue, 1.5)));
    const double phi = 2.5;
    EXPECT_TRUE(near(famTweedieVarianceScaled(3.0, 0.0, &phi, nullptr, 1.5, 1e-8),
                     2.5 * std::pow(3.0, 1.5), 1e-15));
    EXPECT_TRUE(near(famTweedieVarianceScaled(3.0, 0.0, nullptr, nullptr, 1.5, 1e-8),
                     std::pow(3.0, 1.5), 1e-15));
    // Below the floor: the floor itself, not the floor raised to p, and no dispersion factor.
    EXPECT_EQ(famTweedieVarianceScaled(1e-9, 0.0, &phi, nullptr, 1.5, 1e-8), 1e-8);
    EXPECT_EQ(famTweedieVarianceScaled(1e-8, 0.0, &phi, nullptr, 1.5, 1e-8), 1e-8);
    EXPECT_TRUE(qvIsMissing(famTweedieVarianceScaled(1e300, 0.0, &phi, nullptr, 3.0, 1e-8)));
    EXPECT_TRUE(
        qvIsMissing(famTweedieVarianceScaled(kMissingValue, 0.0, &phi, nullptr, 1.5, 1e-8)));
}

TEST(TweedieOther, LogLikConstCountsZeroResponses) {
    QVADDRowRecord rows[3];
    std::memset(rows, 0, sizeof rows);
    const double ys[] = {0.0, 1.0, 0.0}, freqs[] = {2.0, 1.0, 3.0};
    double acc = 0.0;
    for (int32_t i = 0; i < 3; ++i) {
        rows[i].response = ys[i];
        rows[i].freq = freqs[i];
        rows[i].weight = 1.0;
        famTweedieLogLikConst(&acc, &rows[i]);
    }
    EXPECT_EQ(acc, 5.0);
}

} // namespace

} // namespace test_family
