// The terms of the seven distributions: negative log-likelihood with its constant against
// the log density, deviance and Pearson terms, and all derivatives in mu and in the scale.
#include <cmath>

#include "tests/families/fam_test_util.h"

namespace test_terms {

using namespace famtest;

namespace {

QVADDRowRecord rowOf(double y, double w, double n, double freq = 1.0) {
    QVADDRowRecord r{};
    r.response = y;
    r.weight = w;
    r.trials = n;
    r.freq = freq;
    return r;
}

// Every derivative in mu and in the scale, each chain run on a fresh record in the order
// its callbacks require, against mpmath differentiation; minus the log density from
// negLogLik and the data-only constant.
TEST(Terms, MuAndScaleDerivativesAgainstMpmath) {
    int rows = 0;
    for (const auto &r : readTable("families_terms.txt")) {
        if (r[1] != 0.0) continue;
        ++rows;
        const uint32_t dist = static_cast<uint32_t>(r[0]);
        const double y = r[2], mu = r[3], sc = r[4], w = r[5], n = r[6];
        const double *ref = &r[7];
        QVADDEngine e;
        fillFamily(&e, dist, 0, true);
        const QVADDFamily &f = e.family;
        SCOPED_TRACE(testing::Message() << "dist " << dist << " y " << y << " mu " << mu
                                        << " scale " << sc << " w " << w);
        const bool hasScale = dist == QVADD_DIST_NORMAL || dist >= QVADD_DIST_GAMMA;
        constexpr double kRel = 1e-10, kAbs = 1e-14;

        QVADDObs o = freshObs(y, mu, sc, w, n);
        EXPECT_TRUE(near(f.negLogLik(&o), ref[0], 1e-13, kAbs));
        EXPECT_TRUE(near(f.negLogLikD1(&o), ref[2], kRel, kAbs));
        EXPECT_TRUE(near(f.negLogLikD2(&o), ref[3], kRel, kAbs));
        if (hasScale) {
            EXPECT_TRUE(near(f.negLogLikDScale(&o), ref[4], kRel, kAbs));
            EXPECT_TRUE(near(f.negLogLikDScale2(&o), ref[5], kRel, kAbs));
            EXPECT_TRUE(near(f.negLogLikDMuScale(&o), ref[6], kRel, kAbs));
        }
        // minus the log density = negLogLik - the constant the row adds to the log-likelihood
        QVADDObs o2 = freshObs(y, mu, sc, w, n);
        double acc = 0.0;
        const QVADDRowRecord row = rowOf(y, w, n);
        f.logLikConst(&acc, &row);
        EXPECT_TRUE(near(f.negLogLik(&o2) - acc, -ref[1], 1e-13, kAbs));

        QVADDObs d = freshObs(y, mu, sc, w, n);
        EXPECT_TRUE(near(f.deviance(&d), ref[7], 1e-13, kAbs));
        const QVADDObsFn dd[4] = {f.devianceD1, f.devianceD2, f.devianceD3, f.devianceD4};
        for (int k = 0; k < 4; ++k)
            EXPECT_TRUE(near(dd[k](&d), ref[8 + k], kRel, kAbs)) << "devianceD" << k + 1;

        QVADDObs p = freshObs(y, mu, sc, w, n);
        EXPECT_TRUE(near(f.pearson(&p), ref[12], 1e-13, kAbs));
        EXPECT_TRUE(near(f.pearsonD1(&p), ref[13], kRel, kAbs));
        EXPECT_TRUE(near(f.pearsonD2(&p), ref[14], kRel, kAbs));
    }
    EXPECT_GE(rows, 20);
}

TEST(Terms, LogDensityAndDevianceAgainstR) {
    for (const auto &r : readTable("families_r.txt")) {
        const uint32_t dist = static_cast<uint32_t>(r[0]);
        const double y = r[1], mu = r[2], sc = r[3], w = r[4], n = r[5];
        QVADDEngine e;
        fillFamily(&e, dist, 0, true);
        const QVADDFamily &f = e.family;
        SCOPED_TRACE(testing::Message()
                     << "dist " << dist << " y " << y << " mu " << mu << " scale " << sc);
        if (dist != QVADD_DIST_INV_GAUSS) {
            QVADDObs o = freshObs(y, mu, sc, w, n);
            double acc = 0.0;
            const QVADDRowRecord row = rowOf(y, w, n);
            f.logLikConst(&acc, &row);
            EXPECT_TRUE(near(f.negLogLik(&o) - acc, -r[6], 1e-13, 1e-14));
        }
        QVADDObs d = freshObs(y, mu, sc, w, n);
        const double dev = f.deviance(&d);
        double ref = r[7];
        if (dist == QVADD_DIST_BINOMIAL) {
            // measured from zero: R's deviance is measured from the saturated model
            const double sat = (y > 0 ? y * std::log(y / n) : 0.0) +
                               (n - y > 0 ? (n - y) * std::log((n - y) / n) : 0.0);
            ref -= 2.0 * w * sat;
        }
        // R's negative binomial deviance cancels at large theta: 1e-12 there.
        EXPECT_TRUE(near(dev, ref, dist == QVADD_DIST_NEG_BIN ? 1e-12 : 1e-13, 1e-14));
    }
}

// Closed-form values at the edges of each family's range.
TEST(Terms, EdgeCases) {
    const double eps = 1e-10;
    // normal, y = mu: negLogLik is 0.5 log(phi/w), DScale 0.5/phi; Pearson D2 is 2w
    {
        QVADDObs o = freshObs(2.0, 2.0, 3.0, 4.0, 1.0, eps);
        EXPECT_DOUBLE_EQ(famNormalNegLogLik(&o), 0.5 * std::log(3.0 / 4.0));
        EXPECT_DOUBLE_EQ(famNormalNegLogLikDScale(&o), 0.5 / 3.0);
        for (double mu : {-3.0, 0.0, 8.0}) {
            QVADDObs p = freshObs(1.0, mu, 1.0, 4.0, 1.0, eps);
            famNormalPearson(&p);
            famNormalPearsonD1(&p);
            EXPECT_DOUBLE_EQ(famNormalPearsonD2(&p), 8.0);
        }
        EXPECT_EQ(famNormalVarianceScaled(2.0, 0, nullptr, nullptr, 1.0, 0.0), 1.0);
        const double phi = 2.5;
        EXPECT_EQ(famNormalVarianceScaled(2.0, 0, &phi, nullptr, 1.0, 0.0), 2.5);
    }
    // gamma: y = 0 or mu = 0 missing, the constant adds nothing for y = 0; y = mu, a = 1 gives 1
    {
        QVADDObs a = freshObs(0.0, 1.0, 1.0, 1.0, 1.0, eps),
                 b = freshObs(1.0, 0.0, 1.0, 1.0, 1.0, eps);
        EXPECT_TRUE(missing(famGammaNegLogLik(&a)));
        EXPECT_TRUE(missing(famGammaNegLogLik(&b)));
        double acc = 1.5;
        const QVADDRowRecord row = rowOf(0.0, 1.0, 1.0);
        famGammaLogLikConst(&acc, &row);
        EXPECT_EQ(acc, 1.5);
        QVADDObs c = freshObs(2.0, 2.0, 1.0, 1.0, 1.0, eps);
        EXPECT_DOUBLE_EQ(famGammaNegLogLik(&c), 1.0);
        EXPECT_DOUBLE_EQ(famGammaVarianceScaled(3.0, 0, nullptr, nullptr, 1.0, 0.0), 9.0);
    }
    // inverse Gaussian: negLogLik restores weight = 1/invWeight
    {
        QVADDObs o = freshObs(1.0, 1.5, 1.0, 2.0, 1.0, eps);
        o.weight = 99.0;
        famInvGaussNegLogLik(&o);
        EXPECT_EQ(o.weight, 2.0);
    }
    // binary: mu = 0, y = 1 gives w (1 - log eps); y = 2 is an event
    {
        QVADDObs o = freshObs(1.0, 0.0, 1.0, 3.0, 1.0, 1e-8);
        EXPECT_DOUBLE_EQ(famBinaryNegLogLik(&o), 3.0 * (1.0 - std::log(1e-8)));
    }
    // binomial: n = y drops the (n - y) terms; the constant with y = 2, n = 5 adds log 10
    {
        QVADDObs o = freshObs(5.0, 0.3, 1.0, 2.0, 5.0, eps);
        EXPECT_DOUBLE_EQ(famBinomialNegLogLik(&o), -2.0 * 5.0 * std::log(0.3));
        double acc = 0.0;
        const QVADDRowRecord row = rowOf(2.0, 1.0, 5.0);
        famBinomialLogLikConst(&acc, &row);
        EXPECT_NEAR(acc, std::log(10.0), 1e-14);
        const double zero = 0.0, four = 4.0, miss = qvMissing();
        EXPECT_EQ(famBinomialVarianceScaled(0.4, 0, nullptr, &zero, 1.0, 0.0), 0.0);
        EXPECT_TRUE(missing(famBinomialVarianceScaled(0.4, 0, nullptr, &miss, 1.0, 0.0)));
        EXPECT_TRUE(missing(famBinomialVarianceScaled(miss, 0, nullptr, &four, 1.0, 0.0)));
        EXPECT_DOUBLE_EQ(famBinomialVarianceScaled(0.4, 0, nullptr, nullptr, 1.0, 0.0), 0.24);
        EXPECT_DOUBLE_EQ(famBinomialVarianceScaled(0.4, 0, nullptr, &four, 1.0, 0.0), 0.06);
    }
    // Poisson: y = 0 gives w mu, deviance 2 mu w, constant 0; mu = 0 missing; variance floor
    {
        QVADDObs o = freshObs(0.0, 1.75, 1.0, 2.0, 1.0, eps);
        EXPECT_DOUBLE_EQ(famPoissonNegLogLik(&o), 3.5);
        EXPECT_DOUBLE_EQ(famPoissonDeviance(&o), 7.0);
        double acc = 0.0;
        const QVADDRowRecord row = rowOf(0.0, 2.0, 1.0);
        famPoissonLogLikConst(&acc, &row);
        EXPECT_EQ(acc, 0.0);
        QVADDObs z = freshObs(1.0, 0.0, 1.0, 1.0, 1.0, eps);
        EXPECT_TRUE(missing(famPoissonNegLogLik(&z)));
        EXPECT_EQ(famPoissonVarianceScaled(0.0, 0, nullptr, nullptr, 1.0, 1e-8), 1e-8);
        EXPECT_EQ(famPoissonVarianceScaled(3.0, 0, nullptr, nullptr, 1.0, 1e-8), 3.0);
        EXPECT_TRUE(missing(famPoissonVarianceScaled(qvMissing(), 0, nullptr, nullptr, 1.0, 1e-8)));
    }
    // negative binomial: y = 0 deviance, constant 0; variances
    {
        QVADDObs o = freshObs(0.0, 1.5, 0.4, 2.0, 1.0, eps);
        const double c = 2.0 / 0.4;
        EXPECT_NEAR(famNegBinDeviance(&o), -2.0 * c * std::log(c / (1.5 + c)), 1e-14);
        double acc = 0.0;
        const QVADDRowRecord row = rowOf(0.0, 2.0, 1.0);
        famNegBinLogLikConst(&acc, &row);
        EXPECT_EQ(acc, 0.0);
        const double k = 0.5;
        EXPECT_DOUBLE_EQ(famNegBinVarianceScaled(2.0, 0, &k, nullptr, 1.0, 1e-8), 4.0);
        EXPECT_DOUBLE_EQ(famNegBinVarianceScaled(0.0, 0, &k, nullptr, 1.0, 1e-8), 1e-8 + 0.5e-16);
        EXPECT_DOUBLE_EQ(famNegBinVarianceScaled(2.0, 0, nullptr, nullptr, 1.0, 1e-8), 2.0);
        EXPECT_DOUBLE_EQ(famNegBinVariance(2.0, 0.5), 4.0);
        EXPECT_DOUBLE_EQ(famNegBinVarianceD1(2.0, 0.5), 3.0);
        EXPECT_DOUBLE_EQ(famNegBinVarianceD2(2.0, 0.5), 1.0);
    }
}

// Variance functions and their derivatives agree with each other.
TEST(Terms, VarianceFunctions) {
    struct V {
        QVADDVarianceFn v, d1, d2;
        double aux;
    };
    const V vs[] = {{famNormalVariance, famZero, famZero, 0.0},
                    {famBinaryVariance, famBinaryVarianceD1, famBinaryVarianceD2, 0.0},
                    {famBinomialVariance, famBinomialVarianceD1, famBinomialVarianceD2, 6.0},
                    {famPassThrough, famPoissonVarianceD1, famZero, 0.0},
                    {famGammaVariance, famGammaVarianceD1, famGammaVarianceD2, 0.0},
                    {famInvGaussVariance, famInvGaussVarianceD1, famInvGaussVarianceD2, 0.0},
                    {famNegBinVariance, famNegBinVarianceD1, famNegBinVarianceD2, 0.7}};
    for (const V &v : vs) {
        for (double mu : {0.2, 0.55, 1.7}) {
            const double h = 1e-5;
            const double d1 = (v.v(mu + h, v.aux) - v.v(mu - h, v.aux)) / (2 * h);
            const double d2 = (v.d1(mu + h, v.aux) - v.d1(mu - h, v.aux)) / (2 * h);
            EXPECT_NEAR(v.d1(mu, v.aux), d1, 1e-8);
            EXPECT_NEAR(v.d2(mu, v.aux), d2, 1e-8);
        }
    }
}

} // namespace

} // namespace test_terms
