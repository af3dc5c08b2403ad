// Links: inverse links with their guards, round trips, derivatives of the inverse in eta,
// logit and probit against R, the floored logarithms and the starting means.
#include <cmath>
#include <iterator>
#include <vector>

#include "qvconst.h"
#include "tests/families/fam_test_util.h"

namespace test_links {

using namespace famtest;

namespace {

QVADDFamily linkTable(uint32_t link) {
    QVADDEngine e;
    fillFamily(&e, 1, link, false);
    return e.family;
}

TEST(Links, InverseGuardsAndRoundTrip) {
    // Inverse links are accurate to a few ulps (probit: the normal distribution function's
    // own accuracy); the guards give exactly 0, 1 or missing. The round trip holds to 1e-13
    // where the oracle found the double mean well conditioned.
    int roundTrips = 0;
    for (const auto &r : readTable("families_links_inverse.txt")) {
        const uint32_t link = static_cast<uint32_t>(r[0]);
        const double eta = r[1];
        const QVADDFamily f = linkTable(link);
        const double mu = f.linkInverse(eta);
        SCOPED_TRACE(testing::Message() << "link " << link << " eta " << eta);
        if (r[2] != 0.0) {
            EXPECT_TRUE(missing(mu)) << mu;
            continue;
        }
        ASSERT_FALSE(missing(mu));
        if (r[3] == 0.0 || r[3] == 1.0) {
            EXPECT_EQ(mu, r[3]);
        } else {
            // probit: the normal distribution function keeps about 1e-13 relative in the far tail
            EXPECT_TRUE(
                near(mu, r[3],
                     link == QVADD_LINK_PROBIT ? (std::fabs(eta) > 10.0 ? 2e-13 : 1e-14) : 4e-15));
        }
        if (r[4] != 0.0) {
            ++roundTrips;
            EXPECT_TRUE(near(f.link(mu), eta, 0.0, 1e-13 * std::fmax(1.0, std::fabs(eta))));
        }
    }
    EXPECT_GE(roundTrips, 35);
}

// The log link's block form: the oracle's means (missing where it says so) and the bits of
// the scalar inverse at the guards' edges, in blocks that cross the form's chunks.
TEST(Links, LogInverseBlockForm) {
    std::vector<double> eta, want;
    std::vector<bool> none;
    for (const auto &r : readTable("families_links_inverse.txt")) {
        if (static_cast<uint32_t>(r[0]) != QVADD_LINK_LOG) continue;
        eta.push_back(r[1]);
        none.push_back(r[2] != 0.0);
        want.push_back(r[3]);
    }
    ASSERT_GT(eta.size(), 5u);
    std::vector<double> mu(eta.size());
    famLinkLogInverseBlock(eta.data(), mu.data(), static_cast<int64_t>(eta.size()));
    for (size_t i = 0; i < eta.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "eta " << eta[i]);
        if (none[i])
            EXPECT_TRUE(missing(mu[i]));
        else if (want[i] == 0.0)
            EXPECT_EQ(mu[i], 0.0);
        else
            EXPECT_TRUE(near(mu[i], want[i], 4e-15));
    }
    const double edges[] = {qvMissing(),
                            NAN,
                            -HUGE_VAL,
                            HUGE_VAL,
                            qv::kExpHigh,
                            qv::kExpLow,
                            710.0,
                            -709.0,
                            0.0,
                            1e-21,
                            -2.0,
                            3.5,
                            700.0,
                            -700.0,
                            709.78,
                            std::nextafter(qv::kExpHigh, 1e3),
                            std::nextafter(qv::kExpLow, -1e3)};
    for (int64_t n : {1, 5, 63, 64, 65, 130}) {
        std::vector<double> x(static_cast<size_t>(n)), out(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i)
            x[i] = i % 3 == 0 ? edges[(i / 3) % std::size(edges)]
                              : 0.37 * static_cast<double>(i) - 20.0;
        famLinkLogInverseBlock(x.data(), out.data(), n);
        for (int64_t i = 0; i < n; ++i)
            EXPECT_EQ(qvBitsOf(out[i]), qvBitsOf(famLinkLogInverse(x[i])))
                << "n " << n << " x " << x[i];
    }
}

TEST(Links, InverseDerivativesAgainstMpmath) {
    for (const auto &r : readTable("families_links_deriv.txt")) {
        const uint32_t link = static_cast<uint32_t>(r[0]);
        const double mu = r[1];
        const QVADDFamily f = linkTable(link);
        const QVADDLinkFn d[4] = {f.linkInvD1, f.linkInvD2, f.linkInvD3, f.linkInvD4};
        // probit: phi(q) inherits q^2 times the relative error of the quantile.
        double rel = 1e-12;
        if (link == QVADD_LINK_PROBIT) {
            const double q = f.link(mu);
            rel *= 1.0 + q * q;
        }
        // A derivative that vanishes at a nearby mean (probit and the log-log links at their
        // turning points) is only defined to the rounding of the other derivatives of the row.
        double scale = 0.0;
        for (int k = 0; k < 4; ++k) scale = std::fmax(scale, std::fabs(r[2 + k]));
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE(testing::Message() << "link " << link << " mu " << mu << " m" << k + 1);
            EXPECT_TRUE(near(d[k](mu), r[2 + k], rel, 1e-15 * scale + 1e-300));
        }
    }
}

TEST(Links, LogitAndProbitAgainstR) {
    for (const auto &r : readTable("families_r_links.txt")) {
        const int kind = static_cast<int>(r[0]);
        const double x = r[1], ref = r[2];
        SCOPED_TRACE(testing::Message() << "kind " << kind << " x " << x);
        switch (kind) {
        case 1: EXPECT_TRUE(near(famLinkLogitInverse(x), ref, 4e-15, 1e-300)); break;
        case 2:
            if (x < -37.0) continue; // R's pnorm is subnormal there; the guard gives 0 below -37.5
            // the normal distribution function keeps about 1e-13 relative in the far tail
            EXPECT_TRUE(
                near(famLinkProbitInverse(x), ref, std::fabs(x) > 10.0 ? 2e-13 : 1e-14, 1e-300));
            break;
        case 3:
            if (x / (1.0 - x) <= 1e-12) continue; // linear continuation below odds 1e-12
            EXPECT_TRUE(near(famLinkLogit(x), ref, 1e-14, 1e-15));
            break;
        default: EXPECT_TRUE(near(famLinkProbit(x), ref, 1e-14, 1e-15)); break;
        }
    }
}

struct LinkEdge {
    QVADDLinkFn fn;
    double x;
    bool isMissing;
    double value;
};

TEST(Links, EdgeCases) {
    const double nan = qvMissing();
    const LinkEdge cases[] = {
        {famLinkLogit, 0.0, true, 0},
        {famLinkLogit, 1.0, true, 0},
        {famLinkProbit, 0.0, true, 0},
        {famLinkProbit, 1.0, true, 0},
        {famLinkCloglog, 1.0, true, 0},
        {famLinkCloglog, 0.0, true, 0},
        {famLinkLoglog, 0.0, true, 0},
        {famLinkLoglog, 1.0, true, 0},
        {famLinkRecip, 0.0, true, 0},
        {famLinkRecipSq, 0.0, true, 0},
        {famLinkLog, 0.0, false, -27.631021115928547 - 1.0},
        {famLinkLogitInverse, 800.0, false, 1.0},
        {famLinkLogitInverse, -800.0, false, 0.0},
        {famLinkLogInverse, 710.0, true, 0},
        {famLinkLogInverse, -709.0, false, 0.0},
        {famLinkCloglogInverse, 710.0, true, 0},
        {famLinkLoglogInverse, -710.0, true, 0},
        {famLinkRecipSqInverse, 0.0, true, 0},
        {famLinkRecipSqInverse, -1.0, true, 0},
        {famLinkRecipInverse, 0.0, true, 0},
        {famLinkCloglogInvD1, 1.0, false, 0.0},
        {famLinkCloglogInvD4, 1.0, false, 0.0},
        {famLinkLoglogInvD1, 0.0, false, 0.0},
        {famLinkLoglogInvD3, 0.0, false, 0.0},
        {famLinkLogitInvD1, 0.0, false, 0.0},
    };
    for (const LinkEdge &c : cases) {
        const double v = c.fn(c.x);
        SCOPED_TRACE(testing::Message() << "x " << c.x);
        if (c.isMissing) {
            EXPECT_TRUE(missing(v)) << v;
        } else {
            EXPECT_EQ(v, c.value);
        }
    }
    // logit g(1e-13) lies on the tangent line at odds 1e-12 (slope 1e12 in the odds).
    const double odds = 1e-13 / (1.0 - 1e-13);
    EXPECT_TRUE(near(famLinkLogit(1e-13), -27.631021115928547 + (odds - 1e-12) * 1e12, 1e-14));
    EXPECT_GT(std::fabs(famLinkLogit(1e-13) - std::log(odds)), 1.0);
    EXPECT_TRUE(missing(famPassThrough(nan)));
}

TEST(Links, FlooredLogarithmsContinuous) {
    for (double eps : {1e-8, 1e-3, 1e-12}) {
        EXPECT_EQ(famFloorLog(eps, eps), std::log(eps));
        EXPECT_DOUBLE_EQ(famFloorLog(0.0, eps), std::log(eps) - 1.0);
        EXPECT_TRUE(std::isfinite(famFloorLog(-5.0, eps)));
        // value and slope continuous at eps
        const double h = eps * 1e-7;
        EXPECT_TRUE(near(famFloorLog(eps + h, eps), famFloorLog(eps - h, eps), 0.0, 2.5 * h / eps));
        const double slopeAbove = (famFloorLog(eps + 2 * h, eps) - famFloorLog(eps + h, eps)) / h;
        const double slopeBelow = (famFloorLog(eps - h, eps) - famFloorLog(eps - 2 * h, eps)) / h;
        EXPECT_TRUE(near(slopeAbove, 1.0 / eps, 1e-5));
        EXPECT_TRUE(near(slopeBelow, 1.0 / eps, 1e-5));
    }
    EXPECT_EQ(famLogLinear12(1e-12), -27.631021115928547);
    EXPECT_TRUE(
        near(famLogLinear12(1e-12 * (1 + 1e-9)), famLogLinear12(1e-12 * (1 - 1e-9)), 0.0, 1e-8));
    EXPECT_TRUE(
        near((famLogLinear12(1e-12 * (1 - 1e-6)) - famLogLinear12(1e-12 * (1 - 2e-6))) / 1e-18,
             1e12, 1e-6));
    EXPECT_TRUE(
        near((famLogLinear12(1e-12 * (1 + 2e-6)) - famLogLinear12(1e-12 * (1 + 1e-6))) / 1e-18,
             1e12, 1e-5));
}

TEST(Links, PassThroughAndChecks) {
    const double miss = qvMissing();
    EXPECT_EQ(qvBitsOf(famPassThrough(miss)), qvBitsOf(miss));
    EXPECT_EQ(qvBitsOf(famPassThrough(-0.0)), qvBitsOf(-0.0));
    EXPECT_EQ(famPassThrough(3.5, 9.0), 3.5);
    double acc = 2.0;
    famPassThrough(&acc, nullptr);
    EXPECT_EQ(acc, 2.0);
    EXPECT_EQ(famCheckAny(miss), 1);
    EXPECT_EQ(famCheckNonNegative(miss), 0);
    EXPECT_EQ(famCheckPositive(miss), 0);
    EXPECT_EQ(famCheckOpenUnit(miss), 0);
    EXPECT_EQ(famCheckClosedUnit(miss), 0);
    EXPECT_EQ(famCheckOpenUnit(0.0), 0);
    EXPECT_EQ(famCheckOpenUnit(1.0), 0);
    EXPECT_EQ(famCheckOpenUnit(0.5), 1);
    EXPECT_EQ(famCheckClosedUnit(0.0), 1);
    EXPECT_EQ(famCheckClosedUnit(1.0), 1);
    EXPECT_EQ(famCheckNonNegative(0.0), 1);
    EXPECT_EQ(famCheckPositive(0.0), 0);
    EXPECT_EQ(famNormalVariance(7.0, 1.0), 1.0);
    EXPECT_EQ(famPoissonVarianceD1(7.0, 1.0), 1.0);
    EXPECT_EQ(famLinkIdentityInvD1(7.0), 1.0);
}

struct StartCase {
    QVADDStartFn fn;
    double y;
    bool hasTrials;
    double n;
    bool isMissing;
    double value;
};

TEST(Links, StartingMeans) {
    const double c = 0.25, eps = 1e-8;
    const StartCase cases[] = {
        {famLinkLogitStart, 0.0, false, 0, false, 0.25 / 1.5},
        {famLinkLogitStart, 1.0, false, 0, false, 1.25 / 1.5},
        {famLinkLogitStart, 0.3, false, 0, false, 0.3},
        {famLinkProbitStart, 2.0, true, 5.0, false, 0.4},
        {famLinkCloglogStart, 5.0, true, 5.0, false, 5.25 / 5.5},
        {famLinkLoglogStart, 0.0, true, 4.0, false, 0.25 / 4.5},
        {famBinomialStart, 7.0, false, 0, true, 0},  // p2 = 7.25/1.5 > 1
        {famBinomialStart, 1.0, true, 0.0, true, 0}, // no trials: nothing to divide by
        {famLinkPositiveStart, 0.0, true, 4.0, false, 0.25 / 4.25},
        {famLinkPositiveStart, 3.0, true, 4.0, false, 0.75},
        {famLinkPositiveStart, 0.0, false, 0, false, 0.25},
        {famLinkPositiveStart, -2.0, false, 0, false, 0.25},
        {famLinkPositiveStart, qvMissing(), false, 0, false, 0.25},
        {famLinkPositiveStart, 3.0, false, 0, false, 3.0},
        // a response of 0 whose start c/(n + c) would leave (0, inf): no start
        {famLinkPositiveStart, 0.0, true, -0.75, true, 0},
        {famLinkPositiveStart, 0.0, true, -0.25, true, 0},
        {famPassThrough, -4.5, true, 2.0, false, -4.5},
    };
    for (const StartCase &s : cases) {
        const double v = s.fn(s.y, eps, s.hasTrials ? &s.n : nullptr, c);
        SCOPED_TRACE(testing::Message() << "y " << s.y << " n " << s.n);
        if (s.isMissing) {
            EXPECT_TRUE(missing(v));
        } else {
            EXPECT_DOUBLE_EQ(v, s.value);
        }
    }
}

} // namespace

} // namespace test_links
