// Tweedie quantiles: the gamma end against R's qgamma, 1 < p < 2 and p > 2 against the
// inverse of the mpmath distribution function, the mass at zero, the nearly Poisson path,
// the probabilities at the ends and outside (0, 1), and the bracket growth.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <string>

#include "qvadd_tweedie.h"
#include "qvmissing.h"
#include "tests/tweedie/tw_test_util.h"

namespace test_quantile {

namespace {

using twtest::near;

QVADDTweedie quantileRequest(double prob, double mu, double phi, double p, uint32_t flags) {
    QVADDTweedie t{};
    t.mu = mu;
    t.phi = phi;
    t.p = p;
    t.density = prob;
    t.flags = flags;
    return t;
}

// Distribution and survival function at y through the entry.
void cdfAt(double y, const QVADDTweedie &q, double *cdf, double *surv) {
    QVADDTweedie c{};
    c.y = y;
    c.mu = q.mu;
    c.phi = q.phi;
    c.p = q.p;
    c.flags = QVADD_TW_CDF | QVADD_TW_SURVIVAL;
    c.noKernel = q.noKernel;
    c.directInversion = q.directInversion;
    ASSERT_EQ(famTweedieDensity(&c), 0);
    *cdf = c.cdf;
    *surv = c.survival;
}

// p = 2: gamma quantiles scaled by mu phi, 1e-10 relative.
TEST(TweedieQuantile, GammaMatchesQgamma) {
    const auto rows = twtest::readTable("tweedie_quantile_r.txt");
    ASSERT_EQ(rows.size(), 20u);
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "mu " << row[0] << " phi " << row[1] << " prob " << row[3]);
        QVADDTweedie t = quantileRequest(row[3], row[0], row[1], row[2],
                                         QVADD_TW_QUANTILE_LOWER | QVADD_TW_QUANTILE_UPPER);
        ASSERT_EQ(famTweedieDensity(&t), 0);
        EXPECT_TRUE(near(t.quantileLower, row[4], 1e-10));
        EXPECT_TRUE(near(t.quantileUpper, row[5], 1e-10));
    }
}

// p != 2: |F(q) - prob| <= 1e-6 (the final check of the search) and q within 1e-6 relative of
// the inverse of the mpmath distribution function; 0 where the mass at zero covers prob.
// 1 < p < 2 through the Poisson-gamma sum (good to 1e-9). For p > 2
// the densities come from the inversion's three-point model in xi, good to about 1e-6, so the
// quantiles meet the reference to 1e-5; one row below repeats with the inversion run at every
// point (slow: a few seconds), where the 1e-6 bound holds.
TEST(TweedieQuantile, MatchesMpmathInverse) {
    const auto rows = twtest::readTable("tweedie_quantile_mp.txt");
    ASSERT_EQ(rows.size(), 35u);
    for (const auto &row : rows) {
        const double mu = row[0], phi = row[1], p = row[2], prob = row[3];
        SCOPED_TRACE(::testing::Message()
                     << "mu " << mu << " phi " << phi << " p " << p << " prob " << prob);
        const double tol = p < 2.0 ? 1e-6 : 1e-5;
        QVADDTweedie t = quantileRequest(prob, mu, phi, p, QVADD_TW_QUANTILE_LOWER);
        t.noKernel = 1;
        ASSERT_EQ(famTweedieDensity(&t), 0);
        QVADDTweedie u = quantileRequest(prob, mu, phi, p, QVADD_TW_QUANTILE_UPPER);
        u.noKernel = 1;
        ASSERT_EQ(famTweedieDensity(&u), 0);
        EXPECT_TRUE(near(t.quantileLower, row[4], tol));
        EXPECT_TRUE(near(u.quantileUpper, row[5], tol));
        double cdf = 0.0, surv = 0.0;
        if (row[4] > 0.0) {
            cdfAt(t.quantileLower, t, &cdf, &surv);
            EXPECT_LE(std::fabs(cdf - prob), 1e-6);
            EXPECT_LE(std::fabs(surv - (1.0 - prob)), 1e-6 * (1.0 - prob) + 1e-16);
        }
        if (row[5] > 0.0) {
            cdfAt(u.quantileUpper, u, &cdf, &surv);
            EXPECT_LE(std::fabs(surv - prob), 1e-6);
            EXPECT_LE(std::fabs(surv - prob), 1e-6 * prob);
        }
    }
}

// A lower quantile near 4.7e-11 just above p = 2 (the band): the distribution function at
// p = 2.08 that the band reads rose by 1.2% within 5e-21 (its lower integral failed on the step
// that the table's tail left in the density at xi = 0.9, and the upper integral's complement
// stood in), so that no point met the probability and the search failed with status 10. Now
// F(q) meets it, the upper quantile of 1 - prob is the same point, and the increments of F
// across the former step are the integral of the density (its derivative), to 1e-3.
TEST(TweedieQuantile, LowerTailJustAbovePowerTwo) {
    const double prob = 0.056227353012335501, p = 2.0061709271504058, mu = 3.4967342012530045,
                 phi = 10.002433084996184;
    QVADDTweedie t = quantileRequest(prob, mu, phi, p, QVADD_TW_QUANTILE_LOWER);
    ASSERT_EQ(famTweedieDensity(&t), 0);
    QVADDTweedie u = quantileRequest(1.0 - prob, mu, phi, p, QVADD_TW_QUANTILE_UPPER);
    ASSERT_EQ(famTweedieDensity(&u), 0);
    double cdf = 0.0, surv = 0.0;
    cdfAt(t.quantileLower, t, &cdf, &surv);
    EXPECT_LE(std::fabs(cdf - prob), 1e-6 * prob) << t.quantileLower;
    EXPECT_TRUE(near(u.quantileUpper, t.quantileLower, 1e-6));
    // the band's copy at p = 2.08 (unit variance at p), across the former step
    const double s = 1.0 / std::sqrt(phi * std::pow(mu, p));
    double prevF = 0.0, prevF1 = 0.0, prevY = 0.0;
    for (int i = 0; i <= 8; ++i) {
        const double y = (2.39990e-10 + 2.5e-15 * i) * s;
        QVADDTweedie c{};
        c.y = y;
        c.mu = mu * s;
        c.phi = phi * std::pow(s, 2.0 - p);
        c.p = 2.08;
        c.flags = QVADD_TW_DENSITY | QVADD_TW_CDF;
        ASSERT_EQ(famTweedieDensity(&c), 0) << i;
        if (i > 0) {
            const double rise = 0.5 * (c.density + prevF1) * (y - prevY);
            EXPECT_TRUE(near(c.cdf - prevF, rise, 1e-3)) << i;
        }
        prevF = c.cdf;
        prevF1 = c.density;
        prevY = y;
    }
}

// Laws whose whole spread lies below 1e-10 near p = 1 and p = 2 (means of 8e-13 and 5e-13): the
// quantile against the Cornish-Fisher expansion mu (1 + cv (z + (z^2 - 1) p cv / 6)), cv =
// sqrt(phi mu^(p-2)), whose next terms are of relative order cv^3 (below 1e-11 here), z the
// normal quantile (mpmath); within the tolerance of the search (the lattice phi N near p = 1 is
// 6e-8 of the mean), and the distribution function at the quantile meets the probability. The
// absolute start floor of 1e-10 put these searches a hundred times above the law, where the
// distribution function spent its bound of cost (status 11, 0.1 s) or failed. Beyond the law's
// scale, 120 times its mean, and three standard deviations above the mean of the narrow law at
// p = 1.92, the distribution function is a failure, not 0.
TEST(TweedieQuantile, LawsBelowTheScaleOfTheStartFloor) {
    struct Case {
        double p, mu, phi, prob, z;
        uint32_t flags;
        double tol;
        bool cdfThere; // the distribution function has a value at the quantile
    };
    const Case cases[] = {
        {1.0000000003633054, 8.2771917492761519e-13, 5.0278053095234707e-20, 0.072967446830513261,
         1.454041165123496924, QVADD_TW_QUANTILE_UPPER, 2e-7, true},
        {1.9999999946176843, 5.3720670140290842e-13, 2.0245057053372582e-13, 0.64633507900958687,
         0.3754445982486545722, QVADD_TW_QUANTILE_LOWER, 1e-11, true},
        // (the expansion where the search fails: cv 3e-5, its next terms below 1e-15)
        {1.0523703330654415, 6.8461485397043811e-81, 8.3130407354392876e-86, 9.1278833763349281e-11,
         -6.3753398517631209354, QVADD_TW_QUANTILE_LOWER, 1e-12, false},
    };
    for (const Case &c : cases) {
        QVADDTweedie t = quantileRequest(c.prob, c.mu, c.phi, c.p, c.flags);
        ASSERT_EQ(famTweedieDensity(&t), 0) << c.p;
        const double cv = std::sqrt(c.phi * std::pow(c.mu, c.p - 2.0));
        const double want = c.mu * (1.0 + cv * (c.z + (c.z * c.z - 1.0) * c.p * cv / 6.0));
        const double q = c.flags == QVADD_TW_QUANTILE_LOWER ? t.quantileLower : t.quantileUpper;
        EXPECT_TRUE(near(q, want, c.tol)) << c.p;
        if (!c.cdfThere) continue;
        double cdf = 0.0, surv = 0.0;
        cdfAt(q, t, &cdf, &surv);
        EXPECT_LE(std::fabs((c.flags == QVADD_TW_QUANTILE_LOWER ? cdf : surv) - c.prob),
                  1e-6 * c.prob)
            << c.p;
    }
    QVADDTweedie far{};
    far.y = 1e-10;
    far.mu = cases[0].mu;
    far.phi = cases[0].phi;
    far.p = cases[0].p;
    far.flags = QVADD_TW_CDF | QVADD_TW_SURVIVAL;
    EXPECT_EQ(famTweedieDensity(&far), 8);
    QVADDTweedie narrow{};
    narrow.y = 5.3720896795612482e-13;
    narrow.mu = cases[1].mu;
    narrow.phi = cases[1].phi;
    narrow.p = 1.92;
    narrow.flags = QVADD_TW_CDF | QVADD_TW_SURVIVAL;
    EXPECT_EQ(famTweedieDensity(&narrow), 8);
}

TEST(TweedieQuantile, MatchesMpmathInverseWithDirectInversion) {
    const auto rows = twtest::readTable("tweedie_quantile_mp.txt");
    int checked = 0;
    for (const auto &row : rows) {
        if (!(row[2] == 3.0 && row[3] == 0.01)) continue;
        QVADDTweedie t = quantileRequest(row[3], row[0], row[1], row[2],
                                         QVADD_TW_QUANTILE_LOWER | QVADD_TW_QUANTILE_UPPER);
        t.noKernel = 1;
        t.directInversion = 1;
        ASSERT_EQ(famTweedieDensity(&t), 0);
        EXPECT_TRUE(near(t.quantileLower, row[4], 1e-6));
        EXPECT_TRUE(near(t.quantileUpper, row[5], 1e-6));
        ++checked;
    }
    EXPECT_EQ(checked, 1);
}

} // namespace

namespace {

// The ends and the mass at zero: prob = 0 (lower) and prob = 1 (upper) give 0; for p < 2 a
// probability inside the mass at zero P0 = exp(-mu^(2-p)/(phi (2-p))) gives 0.
TEST(TweedieQuantile, EndsAndMassAtZero) {
    const double p0 = std::exp(-2.0 * std::sqrt(2.0)); // p 1.5, mu 2, phi 1
    struct Case {
        double prob;
        uint32_t flags;
        double p;
    };
    const Case cases[] = {
        {0.0, QVADD_TW_QUANTILE_LOWER, 1.5},      {0.0, QVADD_TW_QUANTILE_LOWER, 3.0},
        {1.0, QVADD_TW_QUANTILE_UPPER, 1.5},      {1.0, QVADD_TW_QUANTILE_UPPER, 3.0},
        {0.9 * p0, QVADD_TW_QUANTILE_LOWER, 1.5}, {1.0 - 0.9 * p0, QVADD_TW_QUANTILE_UPPER, 1.5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "prob " << c.prob << " flags " << c.flags << " p " << c.p);
        QVADDTweedie t = quantileRequest(c.prob, 2.0, 1.0, c.p, c.flags);
        t.quantileLower = t.quantileUpper = -1.0;
        ASSERT_EQ(famTweedieDensity(&t), 0);
        EXPECT_EQ(c.flags == QVADD_TW_QUANTILE_LOWER ? t.quantileLower : t.quantileUpper, 0.0);
    }
    // just above the mass at zero the lower quantile is positive and meets the probability
    QVADDTweedie t = quantileRequest(1.1 * p0, 2.0, 1.0, 1.5, QVADD_TW_QUANTILE_LOWER);
    ASSERT_EQ(famTweedieDensity(&t), 0);
    EXPECT_GT(t.quantileLower, 0.0);
    double cdf = 0.0, surv = 0.0;
    cdfAt(t.quantileLower, t, &cdf, &surv);
    EXPECT_TRUE(near(cdf, 1.1 * p0, 1e-6));
}

// Probabilities outside (0, 1) (and NaN) fail with 10 or 11 and leave the quantile alone;
// above 1 the upper quantile is not taken for 0 by the mass-at-zero test.
TEST(TweedieQuantile, ProbabilityOutsideRange) {
    for (double p : {1.5, 2.0, 3.0}) {
        for (double prob : {-0.25, 1.5, std::nan("")}) {
            SCOPED_TRACE(::testing::Message() << "p " << p << " prob " << prob);
            QVADDTweedie t = quantileRequest(prob, 2.0, 1.0, p, QVADD_TW_QUANTILE_LOWER);
            t.quantileLower = 7.0;
            EXPECT_EQ(famTweedieDensity(&t), 10);
            EXPECT_EQ(t.quantileLower, 7.0);
            QVADDTweedie u = quantileRequest(prob, 2.0, 1.0, p, QVADD_TW_QUANTILE_UPPER);
            u.quantileUpper = 7.0;
            EXPECT_EQ(famTweedieDensity(&u), 11);
            EXPECT_EQ(u.quantileUpper, 7.0);
        }
    }
}

// Changing the unit of y (y -> c y, mu -> c mu, phi -> c^(2-p) phi) scales every quantile by c.
// The bracket grows by 1 + sd/start from a moment-matched start; a growth built from the
// coefficient of variation over the start (unit-dependent) left the lower quantile without a
// bracket for means of 1e3 and more.
TEST(TweedieQuantile, ScaleWithTheUnitOfY) {
    struct Case {
        double mu, phi, p;
    };
    const Case cases[] = {{1.0, 1.0, 3.0}, {1.0, 1.0, 1.6}, {2.0, 0.01, 2.5}, {1.0, 2.0, 1.3}};
    for (const Case &c : cases) {
        for (double scale : {1e-3, 1e4}) {
            for (double prob : {1e-12, 0.01, 0.5, 0.99, 1.0 - 1e-9}) {
                SCOPED_TRACE(::testing::Message() << "mu " << c.mu << " p " << c.p << " scale "
                                                  << scale << " prob " << prob);
                const double phiScaled = c.phi * std::pow(scale, 2.0 - c.p);
                QVADDTweedie a = quantileRequest(prob, c.mu, c.phi, c.p,
                                                 QVADD_TW_QUANTILE_LOWER | QVADD_TW_QUANTILE_UPPER);
                QVADDTweedie b = quantileRequest(prob, c.mu * scale, phiScaled, c.p,
                                                 QVADD_TW_QUANTILE_LOWER | QVADD_TW_QUANTILE_UPPER);
                ASSERT_EQ(famTweedieDensity(&a), 0);
                ASSERT_EQ(famTweedieDensity(&b), 0);
                EXPECT_TRUE(near(b.quantileLower, scale * a.quantileLower, 2e-6));
                EXPECT_TRUE(near(b.quantileUpper, scale * a.quantileUpper, 2e-6));
            }
        }
    }
}

// A quantile request overwrites logDensity with the search's last objective value, the log
// of the distribution function near log prob.
TEST(TweedieQuantile, OverwritesLogDensity) {
    QVADDTweedie t = quantileRequest(0.3, 1.0, 1.0, 3.0, QVADD_TW_QUANTILE_LOWER);
    t.logDensity = 5.0;
    ASSERT_EQ(famTweedieDensity(&t), 0);
    EXPECT_TRUE(near(t.logDensity, std::log(0.3), 1e-5));
}

// Start values: the Poisson and moment-matched gamma quantiles mixed in p, and the growth
// 1 + sd/start (p >= 1.4; 1.1 below), the upper one kept within [1.4, 4].
TEST(TweedieQuantile, StartValues) {
    QVADDTweedie t = quantileRequest(0.5, 2.0, 1.0, 3.0, QVADD_TW_QUANTILE_LOWER);
    QVADDRootReq r{};
    r.userData = &t;
    ASSERT_EQ(famTweedieQuantileStartLower(&r), 0);
    // gamma of shape mu^(2-p)/phi = 0.5: median 0.2274682115 (qgamma(0.5, 0.5)), times mu/shape
    EXPECT_TRUE(near(r.start, 0.22746821155978637 * 4.0, 1e-8));
    const double sd = std::sqrt(8.0);
    EXPECT_TRUE(near(r.growFactor, 1.0 + sd / r.start, 1e-14));
    EXPECT_TRUE(near(r.shrinkFactor, 1.0 / r.growFactor, 1e-14));
    ASSERT_EQ(famTweedieQuantileStartUpper(&r), 0);
    EXPECT_EQ(r.growFactor, 4.0);
    QVADDTweedie u = quantileRequest(0.5, 2.0, 1.0, 1.2, QVADD_TW_QUANTILE_LOWER);
    r.userData = &u;
    ASSERT_EQ(famTweedieQuantileStartLower(&r), 0);
    EXPECT_EQ(r.growFactor, 1.1);
    EXPECT_EQ(r.shrinkFactor, 0.9);
}

// The bracket: statuses 1 (missing target), 2 (start below the lower limit), 3 (no bracket
// within 100 evaluations), and 0 with ends that enclose the target, for both directions.
double gLinearValue(double x) { return std::log(x / (1.0 + x)); }
int32_t linearObjective(QVADDRootReq *r) {
    *r->valuePtr = gLinearValue(r->x); // log of an increasing probability
    return 0;
}
int32_t fallingObjective(QVADDRootReq *r) {
    *r->valuePtr = gLinearValue(1.0 / r->x);
    return 0;
}
int32_t flatObjective(QVADDRootReq *r) {
    *r->valuePtr = -5.0;
    return 0;
}

TEST(TweedieQuantile, Bracket) {
    double slot = 0.0;
    QVADDRootReq r{};
    r.valuePtr = &slot;
    r.tolerance = 1e-9;
    r.growFactor = 2.0;
    r.shrinkFactor = 0.5;
    r.valueFn = linearObjective;
    r.valueForm = 1;
    r.start = 1.0;
    slot = qvMissing();
    EXPECT_EQ(famTweedieQuantileBracket(&r), 1);
    slot = std::log(0.999);
    r.start = -1.0;
    EXPECT_EQ(famTweedieQuantileBracket(&r), 2);
    r.valueFn = flatObjective;
    r.start = 1.0;
    slot = std::log(0.999);
    EXPECT_EQ(famTweedieQuantileBracket(&r), 3);
    for (uint32_t form : {1u, 2u}) {
        for (double target : {std::log(0.999), std::log(1e-6)}) {
            SCOPED_TRACE(::testing::Message() << "form " << form << " target " << target);
            r.valueForm = form;
            r.valueFn = form == 1 ? linearObjective : fallingObjective;
            r.start = 1.0;
            slot = target;
            ASSERT_EQ(famTweedieQuantileBracket(&r), 0);
            ASSERT_EQ(r.converged, 0);
            EXPECT_LE(r.valueBelow, target);
            EXPECT_GE(r.valueAbove, target);
            const double vb = form == 1 ? gLinearValue(r.xBelow) : gLinearValue(1.0 / r.xBelow);
            const double va = form == 1 ? gLinearValue(r.xAbove) : gLinearValue(1.0 / r.xAbove);
            EXPECT_EQ(vb, r.valueBelow);
            EXPECT_EQ(va, r.valueAbove);
        }
    }
    // a start that meets the target converges at once
    r.valueForm = 1;
    r.valueFn = linearObjective;
    r.start = 3.0;
    slot = gLinearValue(3.0);
    ASSERT_EQ(famTweedieQuantileBracket(&r), 0);
    EXPECT_EQ(r.converged, 1);
    EXPECT_EQ(r.x, 3.0);
}

} // namespace

// A spread far below the mean (coefficient of variation 1e-11 to 1e-21, powers within 1e-5 of
// 1 and 1e-11 of 2 among them): both quantiles against mpmath's saddlepoint quantiles to 4
// ulps, each in well under a second (the searches over the step of the distribution function
// once ran for minutes).
TEST(TweedieQuantile, NarrowSpreadAgainstMpmath) {
    int n = 0;
    for (const auto &r : twtest::readTable("tweedie_quantile_narrow_mp.txt")) {
        ++n;
        SCOPED_TRACE(testing::Message()
                     << "mu " << r[0] << " phi " << r[1] << " p " << r[2] << " prob " << r[3]);
        for (int upper = 0; upper <= 1; ++upper) {
            QVADDTweedie t = twtest::request(
                1.0, r[0], r[1], r[2], upper ? QVADD_TW_QUANTILE_UPPER : QVADD_TW_QUANTILE_LOWER);
            t.density = r[3];
            const auto t0 = std::chrono::steady_clock::now();
            ASSERT_EQ(famTweedieDensity(&t), 0);
            EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                      1.0);
            const double q = upper ? t.quantileUpper : t.quantileLower;
            EXPECT_TRUE(twtest::near(q, r[upper ? 5 : 4], 4 * 2.220446049250313e-16));
        }
    }
    EXPECT_GE(n, 6);
}

// A spread far above the mean at p > 2 (coefficient of variation 1e15 to 1e50): the law is
// c S with S positive stable of index (p - 2)/(p - 1), tilted by exp(d1 - y/L)
// (tweedie_heavyskew_mp.txt, mpmath's inverse Laplace transform and the tilted density
// series). The stable tails and the distribution function where the tilt acts (it gave cdf 0
// and survival 1 with status 0 there): the smaller of the two 1e-12 relative, the larger
// 1e-12 absolute in its log. The quantiles 1e-12 relative, by at most 60 tail evaluations of
// the stable law and 60 of the tilted one (the searches over the distribution function took
// 1 to 2 s here and failed), and the distribution function at them the probability to 1e-11
// (it gave 0 far inside the mass). A far upper quantile beyond the largest double is a
// failure with the missing value.
TEST(TweedieQuantile, HeavySkewAgainstMpmath) {
    int tails = 0, tilted = 0, quantiles = 0, tiltedQuantiles = 0;
    for (const std::string &line : qvtest::readLines("tweedie_heavyskew_mp.txt")) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "tail") {
            double a = 0, x = 0, logF = 0, logS = 0;
            in >> a >> x >> logF >> logS;
            SCOPED_TRACE(testing::Message() << "a " << a << " x " << x);
            double lower = 0, upper = 0;
            ASSERT_EQ(famTweedieStableLogTail(a, std::log(x), 0, &lower), 0u);
            ASSERT_EQ(famTweedieStableLogTail(a, std::log(x), 1, &upper), 0u);
            const bool lowerSmaller = logF < logS;
            EXPECT_TRUE(near(std::exp(lowerSmaller ? lower : upper),
                             std::exp(lowerSmaller ? logF : logS), 1e-12));
            EXPECT_TRUE(near(lowerSmaller ? upper : lower, lowerSmaller ? logS : logF, 0.0, 1e-12));
            ++tails;
        } else if (kind == "tilt") {
            double p = 0, mu = 0, phi = 0, y = 0, logF = 0, logS = 0;
            in >> p >> mu >> phi >> y >> logF >> logS;
            SCOPED_TRACE(testing::Message()
                         << "p " << p << " mu " << mu << " phi " << phi << " y " << y);
            QVADDTweedie c = quantileRequest(0.0, mu, phi, p, QVADD_TW_CDF | QVADD_TW_SURVIVAL);
            c.y = y;
            ASSERT_EQ(famTweedieDensity(&c), 0);
            const bool lowerSmaller = logF < logS;
            EXPECT_TRUE(near(lowerSmaller ? c.logCdf : c.logSurvival, lowerSmaller ? logF : logS,
                             0.0, 1e-12));
            EXPECT_TRUE(near(lowerSmaller ? c.logSurvival : c.logCdf, lowerSmaller ? logS : logF,
                             0.0, 1e-12));
            EXPECT_TRUE(near(c.cdf, std::exp(logF), 1e-12));
            EXPECT_TRUE(near(c.survival, std::exp(logS), 1e-12));
            ++tilted;
        } else if (kind == "quantile") {
            double p = 0, mu = 0, phi = 0, prob = 0, q = 0;
            int upper = 0;
            in >> p >> mu >> phi >> prob >> upper >> q;
            SCOPED_TRACE(testing::Message() << "p " << p << " mu " << mu << " phi " << phi
                                            << " prob " << prob << " upper " << upper);
            QVADDTweedie t = quantileRequest(
                prob, mu, phi, p, upper ? QVADD_TW_QUANTILE_UPPER : QVADD_TW_QUANTILE_LOWER);
            ASSERT_EQ(famTweedieDensity(&t), 0);
            EXPECT_TRUE(near(upper ? t.quantileUpper : t.quantileLower, q, 1e-12));
            double logS = 0;
            int32_t evaluations = 0;
            ASSERT_EQ(famTweedieStableQuantile((p - 2) / (p - 1), prob, upper, &logS, &evaluations),
                      0u);
            EXPECT_LE(evaluations, 60);
            QVADDTweedieStable st{};
            ASSERT_EQ(famTweedieStableLimit(p, mu, phi, &st), 1);
            if (famTweedieStableHolds(&st, p, mu, std::log(q)) == 0 && std::log(q) >= st.logC) {
                double logQ = 0;
                const double target = std::log(upper ? prob : 1.0 - prob);
                ASSERT_EQ(
                    famTweedieTiltedQuantile(&st, target, st.logC + logS, &logQ, &evaluations), 0u);
                EXPECT_LE(evaluations, 60);
                EXPECT_TRUE(near(std::exp(logQ), q, 1e-12));
                ++tiltedQuantiles;
            }
            // the distribution function at mpmath's quantile gives the probability back
            QVADDTweedie c = quantileRequest(0.0, mu, phi, p, QVADD_TW_CDF | QVADD_TW_SURVIVAL);
            c.y = q;
            ASSERT_EQ(famTweedieDensity(&c), 0);
            EXPECT_TRUE(near(upper ? c.survival : c.cdf, prob, 1e-11));
            ++quantiles;
        }
    }
    EXPECT_EQ(tails, 13);
    EXPECT_EQ(tilted, 47);
    EXPECT_EQ(quantiles, 21);
    EXPECT_GE(tiltedQuantiles, 9);
    QVADDTweedie t = quantileRequest(1e-300, 6.4e13, 3.6e270, 3.73, QVADD_TW_QUANTILE_UPPER);
    EXPECT_EQ(famTweedieDensity(&t), 11);
    EXPECT_TRUE(qvIsMissing(t.quantileUpper));
}

// Powers above 8 at such a spread, below the stable scale c, where the lower tail has no
// independent check: the distribution function fails at once with the missing values, and so
// do both quantiles (the integrals gave cdf 0 and survival 1 with status 0 at p 9, y 1, where
// the survival is about 1e-11, cdf 0.5 at p 12, y 1e5, and took up to a second; from c on the
// table above checks the tilted law's tails there).
TEST(TweedieQuantile, HeavySkewBeyondPowerEightFails) {
    struct Case {
        double p, mu, phi, y;
    };
    for (const Case &c : {Case{9.0, 5.0, 1e80, 1e-13}, Case{12.0, 5.0, 1e80, 1e-9},
                          Case{20.0, 2.0, 1e60, 1e-4}, Case{8.5, 1.0, 1e16, 1e-3}}) {
        SCOPED_TRACE(testing::Message() << "p " << c.p << " mu " << c.mu << " phi " << c.phi);
        QVADDTweedie d = quantileRequest(0.0, c.mu, c.phi, c.p, QVADD_TW_CDF | QVADD_TW_SURVIVAL);
        d.y = c.y;
        EXPECT_EQ(famTweedieDensity(&d), 8);
        EXPECT_TRUE(qvIsMissing(d.cdf));
        EXPECT_TRUE(qvIsMissing(d.survival));
        for (uint32_t flags : {QVADD_TW_QUANTILE_LOWER, QVADD_TW_QUANTILE_UPPER}) {
            QVADDTweedie q = quantileRequest(0.3, c.mu, c.phi, c.p, flags);
            EXPECT_EQ(famTweedieDensity(&q), flags == QVADD_TW_QUANTILE_LOWER ? 10 : 11);
            EXPECT_TRUE(
                qvIsMissing(flags == QVADD_TW_QUANTILE_LOWER ? q.quantileLower : q.quantileUpper));
        }
    }
    // the same powers at a smaller spread keep their values
    QVADDTweedie d = quantileRequest(0.0, 1.0, 1.0, 9.0, QVADD_TW_CDF | QVADD_TW_SURVIVAL);
    d.y = 1.0;
    EXPECT_EQ(famTweedieDensity(&d), 0);
    EXPECT_GT(d.cdf, 0.0);
    EXPECT_LT(d.cdf, 1.0);
}

} // namespace test_quantile
