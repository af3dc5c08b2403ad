// Family callbacks at extreme arguments against mpmath: the negative binomial deviance where
// k' mu lies far below the rounding of 1 (never negative), the gamma deviance next to the mean
// (against its closed form), the Tweedie deviance derivatives for every power (p > 2 included)
// and through the chained eta slots, and the starting means of the count families, which lie
// inside the link's range or are missing.
#include <cmath>

#include "qvadd_tweedie.h"
#include "tests/common/ref_table.h"
#include "tests/families/fam_test_util.h"

namespace test_extremes {

using namespace famtest;

namespace {

std::vector<std::vector<double>> rowsOf(const char *kind) {
    std::vector<std::vector<double>> rows;
    for (const auto &tok : qvtest::readTokens("families_extremes_mp.txt")) {
        if (tok[0] != kind) continue;
        std::vector<double> r;
        for (size_t i = 1; i < tok.size(); ++i) r.push_back(std::strtod(tok[i].c_str(), nullptr));
        rows.push_back(r);
    }
    return rows;
}

TEST(FamilyExtremes, NegBinDevianceAgainstMpmath) {
    QVADDEngine e;
    fillFamily(&e, 7, 4, true);
    int n = 0;
    for (const auto &r : rowsOf("negbin")) {
        ++n;
        SCOPED_TRACE(testing::Message() << "y " << r[0] << " mu " << r[1] << " k " << r[2]);
        QVADDObs o = freshObs(r[0], r[1], r[2], r[3], 1.0, r[4]);
        const double d = e.family.deviance(&o);
        EXPECT_GE(d, 0.0);
        EXPECT_TRUE(near(d, r[5], 1e-12)) << d << " against " << r[5];
    }
    EXPECT_GE(n, 4);
}

// The gamma deviance next to y = mu, where its two terms cancel to rounding: never negative,
// and no larger than the closed form 2 w (r - log(1 + r)) < w r^2 (r = y/mu - 1, a few ulps)
// can make it. mu = 1 - 1 ulp with weight 8e-131 gave -1.8e-146.
TEST(FamilyExtremes, GammaDevianceNeverNegativeNextToTheMean) {
    QVADDEngine e;
    fillFamily(&e, 5, 2, true);
    for (double w : {1.0, 7.9941529388061952e-131, 3e7}) {
        for (int k = -4; k <= 4; ++k) {
            const double mu = 1.0 + k * 1.1102230246251565e-16;
            QVADDObs o = freshObs(1.0, mu, 1.0, w, 1.0);
            const double d = e.family.deviance(&o);
            const double r = 1.0 / mu - 1.0;
            EXPECT_GE(d, 0.0) << "mu " << mu << " w " << w;
            EXPECT_LE(d, 1e-30 * w + w * r * r) << "mu " << mu << " w " << w;
        }
    }
}

TEST(FamilyExtremes, TweedieDevianceDerivativesAgainstMpmath) {
    int n = 0;
    for (const auto &r : rowsOf("tweedie")) {
        ++n;
        const double y = r[0], mu = r[1], p = r[2], w = r[3];
        SCOPED_TRACE(testing::Message() << "y " << y << " mu " << mu << " p " << p);
        for (uint32_t link : {1u, 4u}) {
            QVADDEngine e;
            fillFamily(&e, 9, link, true);
            const QVADDFamily &f = e.family;
            QVADDObs o = freshObs(y, mu, 0.6525, w, 1.0);
            o.power = p;
            const QVADDObsFn d[4] = {f.devianceD1, f.devianceD2, f.devianceD3, f.devianceD4};
            for (int k = 0; k < 4; ++k)
                EXPECT_TRUE(near(d[k](&o), r[5 + k], 1e-13)) << "D" << k + 1 << " " << d[k](&o);
            // the unit deviance of the density library agrees (where it is finite)
            if (r[4] > 0.0) {
                QVADDTweedie t{};
                t.y = y;
                t.mu = mu;
                t.p = p;
                t.phi = 1.0;
                t.flags = QVADD_TW_D_MU;
                ASSERT_EQ(famTweedieDeviance(&t), 0u);
                EXPECT_TRUE(near(w * t.deviance, r[4], 1e-12)) << t.deviance;
                EXPECT_TRUE(near(w * t.devianceDmu, r[5], 1e-13)) << t.devianceDmu;
            }
            // the chained slots: minus the first two eta-derivatives of the deviance
            selectTask(&e, 1);
            QVADDWorkerResult out{};
            QVADDObs a = freshObs(y, mu, 0.6525, w, 1.0);
            a.power = p;
            f.devianceEtaD2(&e, &a, &out, 1.0);
            const double m1 = link == QVADD_LINK_IDENTITY ? 1.0 : mu,
                         m2 = link == QVADD_LINK_IDENTITY ? 0.0 : mu;
            EXPECT_TRUE(near(out.etaDeriv[0], -r[5] * m1, 1e-13));
            EXPECT_TRUE(near(out.etaDeriv[1], -(r[5] * m2 + r[6] * m1 * m1), 1e-13));
        }
    }
    EXPECT_GE(n, 7);
}

// A zero response of a count family under every link: the start is missing or a mean that
// the family's check and the link accept (it was once -0.5 from trials of -0.75).
TEST(FamilyExtremes, CountStartsLieInTheLinkRange) {
    for (uint32_t dist : {4u, 7u, 9u}) {
        for (uint32_t link = QVADD_LINK_IDENTITY; link <= QVADD_LINK_RECIP_SQ; ++link) {
            QVADDEngine e;
            fillFamily(&e, dist, link, true);
            const QVADDFamily &f = e.family;
            for (double n : {7.51, 1.0, 0.0, -0.25, -0.75, -7.51}) {
                for (double c : {0.25, 0.0, -0.5}) {
                    for (bool trials : {true, false}) {
                        SCOPED_TRACE(testing::Message() << "dist " << dist << " link " << link
                                                        << " n " << n << " c " << c);
                        const double s = f.startMean(0.0, 1e-10, trials ? &n : nullptr, c);
                        if (missing(s)) continue;
                        EXPECT_TRUE(f.checkMean(s) != 0) << s;
                        EXPECT_TRUE(std::isfinite(f.link(s))) << s;
                    }
                }
            }
        }
    }
}

} // namespace

} // namespace test_extremes
