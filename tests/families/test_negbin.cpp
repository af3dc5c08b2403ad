// Negative binomial over k' = k/w from 1e-9 to 5: the term, its derivatives in mu and in k,
// the deviance, the k variants of the third and fourth eta-derivative fields and the
// third-derivative tensor in (eta, k), against mpmath at 30 digits to relative 1e-8.
#include <chrono>
#include <cmath>

#include "tests/families/fam_test_util.h"

namespace test_negbin {

using namespace famtest;

namespace {

constexpr double kRel = 1e-8;

TEST(NegBin, TermsAndShapeDerivativesAgainstMpmath) {
    int rows = 0;
    for (const auto &r : readTable("families_negbin.txt")) {
        const uint32_t link = static_cast<uint32_t>(r[0]);
        const double y = r[1], mu = r[2], k = r[3], w = r[4];
        const double *ref = &r[5];
        SCOPED_TRACE(testing::Message() << "link " << link << " y " << y << " mu " << mu << " k' "
                                        << k / w << " w " << w);
        ++rows;
        QVADDEngine e;
        fillFamily(&e, 7, link, true, true);
        const QVADDFamily &f = e.family;
        QVADDObs o = freshObs(y, mu, k, w, 1.0);
        EXPECT_TRUE(near(f.negLogLik(&o), ref[0], kRel)) << "negLogLik";
        EXPECT_TRUE(near(f.negLogLikD1(&o), ref[1], kRel)) << "D1";
        EXPECT_TRUE(near(f.negLogLikD2(&o), ref[2], kRel)) << "D2";
        EXPECT_TRUE(near(f.negLogLikDScale(&o), ref[3], kRel)) << "DScale";
        EXPECT_TRUE(near(f.negLogLikDScale2(&o), ref[4], kRel)) << "DScale2";
        EXPECT_TRUE(near(f.negLogLikDMuScale(&o), ref[5], kRel)) << "DMuScale";
        QVADDObs d = freshObs(y, mu, k, w, 1.0);
        EXPECT_TRUE(near(f.deviance(&d), ref[6], kRel)) << "deviance";

        const double m1 = f.linkInvD1(mu);
        QVADDWorkerResult out{};
        QVADDObs a = freshObs(y, mu, k, w, 1.0);
        f.devianceEtaD3(&e, &a, &out, 1.0);
        EXPECT_TRUE(near(out.etaDeriv[0], ref[7], kRel)) << "EtaD3Shape[0]";
        EXPECT_TRUE(near(out.etaDeriv[2], ref[9], kRel)) << "EtaD3Shape[2]";
        if (link == QVADD_LINK_IDENTITY) {
            EXPECT_TRUE(near(out.etaDeriv[1], ref[9], kRel)) << "EtaD3Shape[1]";
        } else {
            EXPECT_TRUE(near(out.etaDeriv[1], m1 * ref[9], kRel)) << "EtaD3Shape[1]";
        }
        f.devianceEtaD34(&e, &a, &out, 1.0);
        EXPECT_TRUE(near(out.etaDeriv[0], ref[7], kRel)) << "EtaD34Shape[0]";
        EXPECT_TRUE(near(out.etaDeriv[1], ref[8], kRel)) << "EtaD34Shape[1]";

        QVADDObs s = freshObs(y, mu, k, w, 1.0);
        famNegBinShapeDerivs(&s, &f, 1.0, 0.0);
        EXPECT_EQ(s.work[0], k / w);
        EXPECT_TRUE(near(s.work[1], ref[10], kRel)) << "l_eee";
        EXPECT_TRUE(near(s.work[2], ref[11], kRel)) << "l_eek";
        EXPECT_TRUE(near(s.work[3], ref[12], kRel)) << "l_ekk";
        famNegBinShapeDerivs(&s, &f, 0.0, 1.0);
        EXPECT_TRUE(near(s.work[1], ref[11], kRel)) << "l_eek (b)";
        EXPECT_TRUE(near(s.work[2], ref[12], kRel)) << "l_ekk (b)";
        EXPECT_TRUE(near(s.work[3], ref[13], kRel)) << "l_kkk";
    }
    EXPECT_GE(rows, 120);
}

// The whole-number and the general roads meet: the mean of the values at 3 +- 1e-9 (whose
// first-order change cancels) equals the value at y = 3 to 1e-9 relative.
TEST(NegBin, WholeAndFractionalResponsesAgree) {
    QVADDEngine e;
    fillFamily(&e, 7, 4, true, true);
    for (double kp : {1e-9, 1e-6, 1e-3, 0.01, 0.04, 0.3, 5.0}) {
        SCOPED_TRACE(testing::Message() << "k' " << kp);
        double v[3][4];
        const double ys[3] = {3.0, 3.0 + 1e-9, 3.0 - 1e-9};
        for (int i = 0; i < 3; ++i) {
            QVADDObs o = freshObs(ys[i], 2.0, kp, 1.0, 1.0);
            v[i][0] = famNegBinNegLogLik(&o);
            v[i][1] = famNegBinNegLogLikDScale(&o);
            v[i][2] = famNegBinNegLogLikDScale2(&o);
            famNegBinShapeDerivs(&o, &e.family, 0.0, 1.0);
            v[i][3] = o.work[3];
        }
        for (int j = 0; j < 4; ++j)
            EXPECT_TRUE(near(0.5 * (v[1][j] + v[2][j]), v[0][j], 1e-9, 1e-15)) << j;
    }
}

// The k' = 0 limits: the Poisson forms of the terms.
TEST(NegBin, PoissonLimits) {
    QVADDEngine e;
    fillFamily(&e, 7, 4, true, true);
    const double y = 3.0, mu = 2.0;
    // at k' = 1e-9 the values differ from the limits by O(k' (y + mu)^4) only
    for (double kp : {0.0, 1e-9}) {
        QVADDObs o = freshObs(y, mu, kp, 1.0, 1.0);
        const double r = y - mu, tol = kp == 0.0 ? 1e-14 : 1e-6;
        EXPECT_TRUE(near(famNegBinNegLogLik(&o), mu - y * std::log(mu), 0.0, tol));
        EXPECT_TRUE(near(famNegBinNegLogLikDScale(&o), -0.5 * (r * r - y), 0.0, tol));
        EXPECT_TRUE(
            near(famNegBinNegLogLikDScale2(&o),
                 -((mu * mu * mu - y * y * y) / 3 + (y - mu) * mu * mu + y * (3 * y - 1) / 6), 0.0,
                 tol));
        famNegBinShapeDerivs(&o, &e.family, 0.0, 1.0);
        EXPECT_TRUE(near(o.work[3],
                         (1.5 * mu - 2 * y) * mu * mu * mu + 0.5 * y * y * (y - 1) * (y - 1), 0.0,
                         tol));
    }
    QVADDObs z = freshObs(0.0, 1.0, 1e-9, 1.0, 1.0);
    famNegBinShapeDerivs(&z, &e.family, 0.0, 1.0);
    EXPECT_TRUE(near(z.work[3], 1.5, 1e-8));
}

// With the identity link the general and the identity callbacks give the same values.
TEST(NegBin, IdentityShapeCallbacksMatchGeneral) {
    QVADDEngine e;
    fillFamily(&e, 7, 1, true, true);
    for (double y : {0.0, 4.0, 2.5}) {
        QVADDObs o = freshObs(y, 3.0, 0.2, 2.0, 1.0);
        QVADDWorkerResult a{}, b{};
        famNegBinDevianceEtaD3Shape(&e, &o, &a, 1.0);
        famNegBinIdentityDevianceEtaD3Shape(&e, &o, &b, 1.0);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(near(a.etaDeriv[i], b.etaDeriv[i], 1e-15)) << i;
        famNegBinDevianceEtaD34Shape(&e, &o, &a, 1.0);
        famNegBinIdentityDevianceEtaD34Shape(&e, &o, &b, 1.0);
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(near(a.etaDeriv[i], b.etaDeriv[i], 1e-15)) << i;
    }
}

// DScale is the derivative in k of negLogLik with invWeight held fixed, and the Pearson
// derivative in k that of the Pearson term.
TEST(NegBin, ScaleDerivativesMatchDifferences) {
    for (double kp : {1e-3, 0.3, 2.0}) {
        const double y = 5.0, mu = 3.5, w = 2.0, k = kp * w, h = k * 1e-4;
        QVADDObs o = freshObs(y, mu, k, w, 1.0), op = freshObs(y, mu, k + h, w, 1.0),
                 om = freshObs(y, mu, k - h, w, 1.0);
        famNegBinNegLogLik(&o);
        const double num = (famNegBinNegLogLik(&op) - famNegBinNegLogLik(&om)) / (2 * h);
        EXPECT_TRUE(near(famNegBinNegLogLikDScale(&o), num, 1e-6));
        QVADDObs p = freshObs(y, mu, k, w, 1.0), pp = freshObs(y, mu, k + h, w, 1.0),
                 pm = freshObs(y, mu, k - h, w, 1.0);
        famNegBinPearson(&p);
        const double pnum = (famNegBinPearson(&pp) - famNegBinPearson(&pm)) / (2 * h);
        EXPECT_TRUE(near(famNegBinPearsonDScale(&p), pnum, 1e-6));
    }
}

// A huge whole-number response takes a bounded road (no finite sum over y terms).
TEST(NegBin, HugeResponseIsBounded) {
    QVADDEngine e;
    fillFamily(&e, 7, 4, true, true);
    const auto t0 = std::chrono::steady_clock::now();
    for (double kp : {1e-12, 1e-6, 0.5}) {
        QVADDObs o = freshObs(1e9, 9e8, kp, 1.0, 1.0);
        EXPECT_TRUE(std::isfinite(famNegBinNegLogLik(&o)));
        EXPECT_TRUE(std::isfinite(famNegBinNegLogLikDScale(&o)));
        EXPECT_TRUE(std::isfinite(famNegBinNegLogLikDScale2(&o)));
        famNegBinShapeDerivs(&o, &e.family, 0.3, 0.7);
        EXPECT_TRUE(std::isfinite(o.work[3]));
    }
    // Not a timing test: a y-step loop would take seconds, far beyond this bound.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5);
}

} // namespace

} // namespace test_negbin
