// sfGammaDist, sfGammaLogProb, sfGammaLogProbByIntegral and sfLogGammaDensity against R's
// pgamma / dgamma / qgamma, closed forms and the edge cases of the request.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "qvconst.h"
#include "qvsf.h"
#include "tests/specfun/sf_test_util.h"

namespace test_gammadist {

using namespace sftest;

namespace {

using qv::kEpsilon;

constexpr uint32_t kProbs = QVADD_GAMMA_PROBS;
constexpr uint32_t kDensity = QVADD_GAMMA_DENSITY;
constexpr uint32_t kLower = QVADD_GAMMA_QUANTILE_LOWER;
constexpr uint32_t kUpper = QVADD_GAMMA_QUANTILE_UPPER;

QVADDGammaReq gammaReq(uint32_t flags, double x, double a) {
    QVADDGammaReq r;
    std::memset(&r, 0, sizeof r);
    r.flags = flags;
    r.x = x;
    r.shape = a;
    return r;
}

// Error allowed for a log tail probability v (the other tail's log is w). The tail the
// routine computes directly is within 1e-13 max(1, |v|) of R apart from the log density
// in it, which carries a 2^-52 relative error of each of its terms (a log x, x,
// log Gamma(a)): that is the a 2^-52 of large shapes. For a shape below 1 the upper
// fraction gives Q(a + 1) / g and Q(a) = g (R - 1): the fraction's tolerance and rounding
// are magnified by R / (R - 1) = 1 + g / Q(a). The other tail is log(1 - e^L) of
// it: the error of L times e^L / (1 - e^L), plus the rounding of 1 - e^L (2^-53 over the
// tail's own size). The lower tail is the direct one for x <= a' (a' = a + 1 below 1) or
// x <= 1, unless x >= 100 a with a >= 0.5 (the asymptotic series of the upper tail).
double directTol(double v, double x, double a) {
    return 1e-13 * std::fmax(1.0, std::fabs(v)) +
           2 * kEpsilon * (a * std::fabs(std::log(x)) + x + std::fabs(std::lgamma(a)) + 1);
}
bool lowerIsDirect(double x, double a) {
    const double ap = a < 1 ? a + 1 : a;
    return (x / a < 100 || a < 0.5) && (x <= ap || x <= 1);
}
double tailTol(double v, double w, bool direct, double x, double a) {
    if (direct) return directTol(v, x, a);
    return directTol(v, x, a) + directTol(w, x, a) * std::exp(w - v) + 1.2e-16 * std::exp(-v);
}

} // namespace

TEST(SfGammaDist, LogProbabilitiesAndDensityAgainstR) {
    const auto rows = readTable("quad_gamma_logp.txt");
    ASSERT_GT(rows.size(), 1000u);
    int approx = 0, refused = 0;
    for (const auto &row : rows) {
        const double x = static_cast<double>(row[0]), a = static_cast<double>(row[1]);
        const double lp = static_cast<double>(row[2]), lq = static_cast<double>(row[3]),
                     ld = static_cast<double>(row[4]);
        QVADDGammaReq r = gammaReq(kProbs | kDensity, x, a);
        const int32_t st = sfGammaDist(&r);
        if (st != 0) {
            // shapes from about 1e7 to 1e9 near their centre: 2001 series terms and 1000
            // fraction steps are too few, and (a - 1) log t overflows the fall-back's 32-bit
            // exponent; the driver reports the failure
            EXPECT_EQ(st, 1);
            EXPECT_TRUE(a >= 1e7 && a < 1e9 && std::fabs(x - a) < 3 * std::sqrt(a))
                << "x=" << x << " a=" << a;
            ++refused;
            continue;
        }
        EXPECT_EQ(r.shape, a);
        const bool wh = r.method == 2 && a >= 1e9;
        const bool ld0 = lowerIsDirect(x, a);
        double tp = tailTol(lp, lq, ld0, x, a), tq = tailTol(lq, lp, !ld0, x, a);
        if (a < 1 && !ld0) {
            const double logg = a * std::log(x) - x - std::lgamma(a + 1);
            tq += 4e-15 * std::exp(logg - lq);
        }
        const double ep = std::fabs(r.logLower - lp), eq = std::fabs(r.logUpper - lq);
        if (wh) {
            // Wilson-Hilferty for shapes of 1e9 and more: the approximation's own error, about
            // 1e-9 of the log at the centre of a = 1e9, growing with the distance (x - a) / a
            // inside its band |x - a| <= 0.7 sqrt(a) + 0.02 a (measured 2e-6 at 0.01)
            const double rel = 1e-9 + 0.05 * ((x - a) / a) * ((x - a) / a);
            EXPECT_LE(ep, rel * std::fmax(1.0, std::fabs(lp)) + tp) << "WH P x=" << x << " a=" << a;
            EXPECT_LE(eq, rel * std::fmax(1.0, std::fabs(lq)) + tq) << "WH Q x=" << x << " a=" << a;
            ++approx;
        } else {
            EXPECT_LE(ep, tp) << "P x=" << x << " a=" << a << " got " << r.logLower << " R " << lp
                              << " m" << r.method;
            EXPECT_LE(eq, tq) << "Q x=" << x << " a=" << a << " got " << r.logUpper << " R " << lq
                              << " m" << r.method;
        }
        EXPECT_LE(std::fabs(r.logDensity - ld), directTol(ld, x, a)) << "f x=" << x << " a=" << a;
    }
    RecordProperty("refused", refused);
    EXPECT_GT(approx, 20);
    EXPECT_LT(refused, 10);
}

// The integral fall-back called directly (the seam the driver uses when the series and
// fractions fail). It integrates the upper tail: log Q within 1e-9 max(1, |log Q|) plus the
// rounding of K + log S - log Gamma(a), terms of size a log x; log P is its complement.
// Shapes up to 1e6 keep (a - 1) log t inside the 32-bit exponent. The convergence test on
// the log scale and the limit test at x (strict, against the sum plus the exponent) refuse
// some points; those must report status 1, and they stay a minority.
TEST(SfGammaLogProbByIntegral, AgainstR) {
    const auto rows = readTable("quad_gamma_logp.txt");
    int ok = 0, refused = 0;
    for (const auto &row : rows) {
        const double x = static_cast<double>(row[0]), a = static_cast<double>(row[1]);
        if (a > 1e6) continue;
        const double lp = static_cast<double>(row[2]), lq = static_cast<double>(row[3]),
                     ld = static_cast<double>(row[4]);
        QVADDGammaReq r = gammaReq(kProbs, x, a);
        r.tolerance = qv::kFourEpsilonDec;
        r.logUpper = 77;
        const int32_t st = sfGammaLogProbByIntegral(&r);
        EXPECT_EQ(r.shape, a);
        EXPECT_EQ(r.trapezoidReq, nullptr);
        if (st != 0) {
            EXPECT_EQ(st, 1);
            ++refused;
            continue;
        }
        ++ok;
        // the integrator's convergence test is relative on the log of the integral itself
        // (|K + log S|, about log Gamma(a') + log Q): 1e-12 of it on top of the 1e-9
        const double ap = a < 1 ? a + 1 : a;
        const double logInt = std::fabs(lq + std::lgamma(ap));
        const double round =
            4 * kEpsilon * (a * std::fabs(std::log(x)) + x + std::fabs(std::lgamma(ap)) + 1);
        double tq = 1e-9 * std::fmax(1.0, std::fabs(lq)) + 1e-12 * logInt + round;
        if (a < 1)
            tq *= 1 + std::exp(a * std::log(x) - x - std::lgamma(a + 1) - lq); // Q(a) = Q(a+1) - g
        EXPECT_LE(std::fabs(r.logUpper - lq), tq)
            << "x=" << x << " a=" << a << " got " << r.logUpper << " R " << lq;
        // log P = log(1 - Q): meaningful where Q is not close to 1
        if (lq < -0.7) {
            const double tp = tq * std::exp(lq - lp) + 1.2e-16 * std::exp(-lp) + round;
            EXPECT_LE(std::fabs(r.logLower - lp), tp) << "x=" << x << " a=" << a;
        }
        EXPECT_LE(std::fabs(r.logDensity - ld), directTol(ld, x, a)) << "x=" << x << " a=" << a;
    }
    EXPECT_GT(ok, 3 * refused);
    RecordProperty("refused", refused);
}

TEST(SfGammaLogProb, MethodsAndShapeRestore) {
    struct Case {
        double x, a;
        int32_t method;
    };
    const Case cases[] = {
        {0.1, 0.3, 0},                       // a' = 1.3, the series
        {1.0, 0.5, 0},                       // a' = 1.5, lower side
        {5.0, 2.0, 3},                       // upper fraction
        {2e9 + 10 * std::sqrt(2e9), 2e9, 2}, // Wilson-Hilferty
        {4e9, 2e9, 3},                       // upper fraction at 2a
        {1e9, 2e9, 4},                       // lower fraction below the band
    };
    for (const Case &c : cases) {
        QVADDGammaReq r = gammaReq(kProbs, c.x, c.a);
        r.tolerance = qv::kFourEpsilonDec;
        r.method = -9;
        ASSERT_EQ(sfGammaLogProb(&r), 0) << c.x << " " << c.a;
        EXPECT_EQ(r.method, c.method) << c.x << " " << c.a;
        EXPECT_EQ(r.shape, c.a);
        EXPECT_LE(r.logLower, 0.0);
        EXPECT_LE(r.logUpper, 0.0);
        double lo, up, de;
        if (c.a < 1e6) {
            ASSERT_EQ(sfIncGamma(c.x, c.a, &lo, &up, &de), 0);
            EXPECT_NEAR(std::exp(r.logLower), lo, 1e-14);
            EXPECT_NEAR(std::exp(r.logUpper), up, 1e-14);
        }
    }
    // a tolerance of 1 or more: the series stops at once, R = x / a'
    QVADDGammaReq r = gammaReq(kProbs, 0.1, 0.3);
    r.tolerance = 1.0;
    ASSERT_EQ(sfGammaLogProb(&r), 0);
    EXPECT_EQ(r.method, 0);
    const double d = 0.3 * std::log(0.1) - sfLogGamma(1.3) - 0.1;
    EXPECT_NEAR(r.logLower, sfLog1p(0.1 / 1.3) + d, 1e-15);
    EXPECT_EQ(r.shape, 0.3);
    // a failing call restores the shape too: a tolerance of 0 never converges
    QVADDGammaReq f = gammaReq(kProbs, 5.0, 0.3);
    f.tolerance = 0.0;
    EXPECT_EQ(sfGammaLogProb(&f), 1);
    EXPECT_EQ(f.shape, 0.3);
    EXPECT_EQ(f.method, 3);
}

TEST(SfGammaIntegrand, ExponentHandling) {
    QVADDTrapezoidReq q;
    std::memset(&q, 0, sizeof q);
    QVADDGammaReq g = gammaReq(kProbs, 1.0, 10.0);
    g.shapeLessOne = 9.0;
    g.trapezoidReq = &q;
    q.exponent = -2147483647;
    double v = 0;
    ASSERT_EQ(sfGammaIntegrand(20.0, &g, &v), 0);
    const double lv = 9 * std::log(20.0) - 20; // 6.96: exponent 6
    EXPECT_EQ(q.exponent, 6);
    EXPECT_NEAR(v, std::exp(lv - 6), 1e-15);
    ASSERT_EQ(sfGammaIntegrand(1.0, &g, &v), 0); // smaller: the exponent stays
    EXPECT_EQ(q.exponent, 6);
    EXPECT_NEAR(v, std::exp(-1.0 - 6), 1e-17);
    g.shapeLessOne = -0.5;
    q.exponent = -2147483647;
    ASSERT_EQ(sfGammaIntegrand(3.5, &g, &v), 0); // -4.13: truncated toward zero, -4
    EXPECT_EQ(q.exponent, -4);
    g.shapeLessOne = 1e9;
    EXPECT_EQ(sfGammaIntegrand(1e3, &g, &v), 1); // 6.9e9 does not fit 32 bits
    // and the fall-back fails with it
    QVADDGammaReq big = gammaReq(kProbs, 2e9, 2e9);
    big.tolerance = qv::kFourEpsilonDec;
    EXPECT_EQ(sfGammaLogProbByIntegral(&big), 1);
    EXPECT_EQ(big.shape, 2e9);
}

TEST(SfGammaDist, RequestEdgeCases) {
    for (const uint32_t flags : {0u, 16u, 32u}) {
        QVADDGammaReq r = gammaReq(flags, 1.0, 2.0);
        r.logLower = 5;
        QVADDGammaReq before = r;
        EXPECT_EQ(sfGammaDist(&r), 1) << flags;
        EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0) << flags;
    }
    QVADDGammaReq t = gammaReq(kProbs, 1.0, 2.0);
    ASSERT_EQ(sfGammaDist(&t), 0);
    EXPECT_EQ(t.tolerance, qv::kFourEpsilonDec);
    EXPECT_GE(t.tiny, 2.225073858507202e-305 / qv::kFourEpsilonDec);

    // x = 0
    struct Zero {
        double a, logDensity;
    };
    for (const Zero &z : {Zero{0.5, DBL_MAX}, Zero{1.0, 0.0}, Zero{2.0, -DBL_MAX}}) {
        QVADDGammaReq r = gammaReq(kProbs, 0.0, z.a);
        ASSERT_EQ(sfGammaDist(&r), 0);
        EXPECT_EQ(r.logLower, -DBL_MAX);
        EXPECT_EQ(r.logUpper, 0.0);
        EXPECT_EQ(r.logDensity, z.logDensity);
    }
    // with flag 2 the density's limit at x = 0 replaces the -DBL_MAX / DBL_MAX of flag 1
    QVADDGammaReq zd = gammaReq(kProbs | kDensity, 0.0, 0.5);
    ASSERT_EQ(sfGammaDist(&zd), 0);
    EXPECT_EQ(zd.logDensity, HUGE_VAL);
    QVADDGammaReq z1 = gammaReq(kProbs | kDensity, 0.0, 1.0);
    ASSERT_EQ(sfGammaDist(&z1), 0);
    EXPECT_EQ(z1.logDensity, 0.0);

    // bad points and shapes
    for (const auto &xa : {std::pair{-1.0, 2.0}, std::pair{1.0, 1e-9}, std::pair{1.0, 0.0}}) {
        QVADDGammaReq r = gammaReq(kProbs, xa.first, xa.second);
        EXPECT_EQ(sfGammaDist(&r), 1) << xa.first << " " << xa.second;
    }
    QVADDGammaReq nd = gammaReq(kDensity, -1.0, 2.0);
    EXPECT_EQ(sfGammaDist(&nd), 1);

    // shape 1: the exponential law
    for (const double x : {1e-3, 0.5, 3.0, 40.0, 700.0}) {
        QVADDGammaReq r = gammaReq(kProbs | kDensity, x, 1.0);
        ASSERT_EQ(sfGammaDist(&r), 0);
        EXPECT_NEAR(r.logUpper, -x, 1e-15 * x + 1e-16);
        const double ref = std::log1p(-std::exp(-x));
        EXPECT_NEAR(r.logLower, ref, 1e-14 * std::fabs(ref));
        EXPECT_NEAR(r.logDensity, -x, 1e-15 * x);
    }
}

// x / a >= 100 with a >= 0.5 takes the asymptotic series: sfGammaLogProb is not called,
// so shapeLessOne is a - 1 and method is left alone; a = 0.4999 does not take it.
TEST(SfGammaDist, AsymptoticSeriesBoundary) {
    struct Case {
        double x, a;
        bool series;
    };
    const Case cases[] = {
        {50.0, 0.5, true}, {49.99, 0.5, false}, {200.0, 2.0, true}, {100.0, 0.4999, false}};
    for (const Case &c : cases) {
        QVADDGammaReq r = gammaReq(kProbs, c.x, c.a);
        r.method = -9;
        ASSERT_EQ(sfGammaDist(&r), 0);
        EXPECT_EQ(r.method == -9, c.series) << c.x << " " << c.a;
        if (c.series) {
            EXPECT_EQ(r.shapeLessOne, c.a - 1);
        }
        double lo, up, de;
        ASSERT_EQ(sfIncGamma(c.x, c.a, &lo, &up, &de), 0);
        EXPECT_NEAR(r.logUpper, std::log(up), 1e-12 * std::fabs(std::log(up)));
    }
}

TEST(SfLogGammaDensity, Cases) {
    double v = 7;
    EXPECT_EQ(sfLogGammaDensity(-1.0, 2.0, &v), 1);
    EXPECT_EQ(sfLogGammaDensity(1.0, 0.0, &v), 1);
    EXPECT_EQ(v, 7);
    ASSERT_EQ(sfLogGammaDensity(0.0, 1.0, &v), 0);
    EXPECT_EQ(v, 0.0);
    ASSERT_EQ(sfLogGammaDensity(0.0, 3.0, &v), 0);
    EXPECT_EQ(v, -HUGE_VAL);
    // Poisson: log P(X = k) at lambda = x, a = k + 1; the Stirling branch for a >= 10 near x
    for (const auto &lk : {std::pair{3.5, 2}, std::pair{20.0, 22}, std::pair{1000.0, 990}}) {
        const double lambda = lk.first;
        const int k = lk.second;
        ASSERT_EQ(sfLogGammaDensity(lambda, k + 1.0, &v), 0);
        const double ref = k * std::log(lambda) - lambda - std::lgamma(k + 1.0);
        EXPECT_NEAR(v, ref, directTol(ref, lambda, k + 1.0)); // the reference's own rounding
    }
}

// Quantiles against qgamma down to 1e-300 (rows whose lower quantile underflows, below
// 1e-290, are not representable and are skipped). Both searches end in a bracket two ulps wide
// around the point where the logit of P crosses the target, so the quantile inherits only the
// error of the log tail at that point divided by d log(tail) / d log x (see tailTol), plus
// 1e-12 for R's own tolerance.
TEST(SfGammaDist, QuantilesAgainstR) {
    const auto rows = readTable("quad_gamma_q.txt");
    ASSERT_GT(rows.size(), 400u);
    int checked = 0;
    for (const auto &row : rows) {
        const int tail = static_cast<int>(row[0]);
        const double p = static_cast<double>(row[1]), a = static_cast<double>(row[2]),
                     xr = static_cast<double>(row[3]);
        if (!(xr > 1e-290)) continue;
        QVADDGammaReq r = gammaReq(tail == 0 ? kLower : kUpper, 0.0, a);
        if (tail == 0)
            r.probLower = p;
        else
            r.probUpper = p;
        const int32_t st = sfGammaDist(&r);
        EXPECT_EQ(st, 0) << "tail " << tail << " p=" << p << " a=" << a;
        if (st != 0) continue;
        ++checked;
        QVADDGammaReq e = gammaReq(kProbs, xr, a);
        ASSERT_EQ(sfGammaDist(&e), 0);
        double ld = 0;
        ASSERT_EQ(sfLogGammaDensity(xr, a, &ld), 0);
        const double lv = tail == 0 ? e.logLower : e.logUpper,
                     lw = tail == 0 ? e.logUpper : e.logLower;
        const double slope = std::exp(ld - lv) * xr; // |d log(tail) / d log x|
        const bool direct = tail == 0 ? lowerIsDirect(xr, a) : !lowerIsDirect(xr, a);
        const double bound = 1e-12 + tailTol(lv, lw, direct, xr, a) / slope;
        EXPECT_LE(relError(r.x, xr), bound)
            << "tail " << tail << " p=" << p << " a=" << a << " got " << r.x << " R " << xr;
        EXPECT_GT(r.growFactor, 1.0);
        EXPECT_LT(r.shrinkFactor, 1.0);
    }
    EXPECT_GT(checked, 400);
}

TEST(SfGammaDist, QuantileEdgeCases) {
    // the median of the exponential law from both tails
    QVADDGammaReq lo = gammaReq(kLower, 0.0, 1.0);
    lo.probLower = 0.5;
    ASSERT_EQ(sfGammaDist(&lo), 0);
    EXPECT_NEAR(lo.x, std::log(2.0), 1e-8);
    QVADDGammaReq up = gammaReq(kUpper, 0.0, 1.0);
    up.probUpper = 0.5;
    ASSERT_EQ(sfGammaDist(&up), 0);
    EXPECT_NEAR(up.x, std::log(2.0), 1e-8);
    // both quantiles asked: only the lower one (probUpper is not read)
    QVADDGammaReq both = gammaReq(kLower | kUpper, 0.0, 1.0);
    both.probLower = 0.5;
    both.probUpper = 0.9;
    ASSERT_EQ(sfGammaDist(&both), 0);
    EXPECT_NEAR(both.x, std::log(2.0), 1e-8);
    // the upper quantile and the probabilities: only the quantile
    QVADDGammaReq u1 = gammaReq(kUpper | kProbs, 123.0, 1.0);
    u1.probUpper = 0.5;
    ASSERT_EQ(sfGammaDist(&u1), 0);
    EXPECT_NEAR(u1.x, std::log(2.0), 1e-8);
    // refused probabilities
    for (const double p : {0.0, 0.99999999, 1.0, -0.5}) {
        QVADDGammaReq r = gammaReq(kLower, 0.0, 2.0);
        r.probLower = p;
        EXPECT_EQ(sfGammaDist(&r), 1) << p;
    }
    for (const double q : {0.0, 1.0, 1.5}) {
        QVADDGammaReq r = gammaReq(kUpper, 0.0, 2.0);
        r.probUpper = q;
        EXPECT_EQ(sfGammaDist(&r), 1) << q;
        EXPECT_TRUE(isStandardMissing(r.x)) << q;
    }
    QVADDGammaReq small = gammaReq(kLower, 0.0, 1e-9);
    small.probLower = 0.5;
    EXPECT_EQ(sfGammaDist(&small), 1);
}

TEST(SfGammaQuantileCallbacks, StartAndObjective) {
    QVADDGammaReq g = gammaReq(kUpper, 0.0, 4.0);
    g.probUpper = 0.5;
    QVADDRootReq root;
    std::memset(&root, 0, sizeof root);
    root.userData = &g;
    ASSERT_EQ(sfGammaQuantileStart(&root), 0);
    EXPECT_EQ(root.start, 4.0 - 2.0 * sfProbit(0.5));
    EXPECT_EQ(root.growFactor, 1.5);
    EXPECT_EQ(root.shrinkFactor, 0.9 < 1 / 1.5 ? 0.9 : 1 / 1.5);
    EXPECT_EQ(g.growFactor, root.growFactor);
    root.x = 3.0;
    ASSERT_EQ(sfGammaQuantileObjective(&root), 0);
    EXPECT_EQ(g.x, 3.0);
    double lo, up, de;
    ASSERT_EQ(sfIncGamma(3.0, 4.0, &lo, &up, &de), 0);
    EXPECT_NEAR(g.logUpper, std::log(up), 1e-14);
    root.x = -1.0;
    EXPECT_EQ(sfGammaQuantileObjective(&root), 1);
}

// The ends of the range through the request (probabilities and density): -DBL_MAX stands for log 0 as it
// does at x = 0, the log density of sfLogGammaDensity is -inf; both ends infinite at once has
// no limit. Never a NaN with status 0.
TEST(SfGammaDist, RangeEnds) {
    struct Case {
        const char *name;
        double x, a;
        int32_t status;
        double logLower, logUpper, logDensity;
    };
    const double kInf = HUGE_VAL;
    const Case cases[] = {
        {"x inf", kInf, 2.5, 0, 0.0, -DBL_MAX, -kInf},
        {"shape inf", 3.0, kInf, 0, -DBL_MAX, 0.0, -kInf},
        {"shape DBL_MAX", 3.0, DBL_MAX, 0, -kInf, 0.0, -kInf},
        {"x and shape inf", kInf, kInf, 1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        QVADDGammaReq r = gammaReq(kProbs | kDensity, c.x, c.a);
        EXPECT_EQ(sfGammaDist(&r), c.status) << c.name;
        if (c.status != 0) continue;
        EXPECT_EQ(r.logLower, c.logLower) << c.name;
        EXPECT_EQ(r.logUpper, c.logUpper) << c.name;
        EXPECT_EQ(r.logDensity, c.logDensity) << c.name;
    }
}

// sfGammaLogProb and its integral fall-back refuse what lies outside x > 0, 1e-9 < shape
// (finite): a shape of -710 gave log P = +110363 with status 0.
TEST(SfGammaLogProb, RefusesArgumentsOutsideItsRange) {
    const double kInf = HUGE_VAL, nan = std::nan("");
    const double bad[][2] = {{3.57e-68, -710.0}, {1.0, 1e-10}, {1.0, 0.0},  {1.0, nan}, {1.0, kInf},
                             {0.0, 2.0},         {-1.0, 2.0},  {kInf, 2.0}, {nan, 2.0}};
    for (const auto &b : bad) {
        QVADDGammaReq r = gammaReq(kProbs, b[0], b[1]);
        r.tolerance = 1e-15;
        EXPECT_EQ(sfGammaLogProb(&r), 1) << b[0] << " " << b[1];
        EXPECT_EQ(sfGammaLogProbByIntegral(&r), 1) << b[0] << " " << b[1];
        EXPECT_EQ(std::memcmp(&r.shape, &b[1], sizeof(double)), 0) << "shape restored";
    }
}

// Log tails of flag 1 over the mpmath rows of the hard regions (shapes above the request's
// 1e-9): the log of the smaller tail to 1e-12 relative (the worst row is about 5e-16: below
// a = 1 the upper fraction runs at a itself, no shift back Q(a) = Q(a + 1) - g).
TEST(SfGammaDist, LogTailsAgainstMpmath) {
    const auto rows = readTable("specfun_gamma_tails_mp.txt");
    ASSERT_GT(rows.size(), 400u);
    int checked = 0;
    for (const auto &r : rows) {
        const double x = static_cast<double>(r[0]), a = static_cast<double>(r[1]);
        if (!(a > 1e-9)) continue; // outside the request's range: refused
        QVADDGammaReq q = gammaReq(kProbs, x, a);
        q.tolerance = 1e-15;
        ASSERT_EQ(sfGammaDist(&q), 0) << x << " " << a;
        const bool lowerSmaller = r[2] <= r[3];
        const double v = lowerSmaller ? q.logLower : q.logUpper;
        const long double ref = std::log(lowerSmaller ? r[2] : r[3]);
        EXPECT_LE(relError(v, ref), 1e-12) << "x=" << x << " a=" << a << " got " << v;
        ++checked;
    }
    EXPECT_GT(checked, 350);
}

// Where one tail is within an ulp of 1 its log is 0, never a tiny positive number (the
// Poisson quantile search at a mean of 1e8 once failed on log P = +1.2e-320).
TEST(SfGammaDist, LogTailsNeverAboveZero) {
    for (double x : {1e3, 1e5, 1e8, 1e12}) {
        for (double z = -60; z <= 60; z += 0.37) {
            QVADDGammaReq r = gammaReq(kProbs, x, x + z * std::sqrt(x));
            if (!(r.shape > 0)) continue;
            ASSERT_EQ(sfGammaDist(&r), 0) << x << " " << z;
            EXPECT_LE(r.logLower, 0.0) << x << " " << z;
            EXPECT_LE(r.logUpper, 0.0) << x << " " << z;
        }
    }
}

// The upper quantile over the mpmath rows (shapes 1e-3 to 1e28, upper probabilities 1e-30 to
// 0.999, the reproducers first): 1e-12 relative (the worst row is about 6e-14), every row whose
// quantile is a normal number answered. At a shape of 2.1e28 a standard deviation is 33 ulps,
// and the quantile falls with q throughout.
TEST(SfGammaDist, UpperQuantileAgainstMpmath) {
    const auto rows = readTable("specfun_gamma_quantile_mp.txt");
    ASSERT_GT(rows.size(), 150u);
    for (const auto &row : rows) {
        const double a = static_cast<double>(row[0]), q = static_cast<double>(row[1]);
        QVADDGammaReq r = gammaReq(kUpper, 0.0, a);
        r.probUpper = q;
        ASSERT_EQ(sfGammaDist(&r), 0) << "a=" << a << " q=" << q;
        EXPECT_LE(relError(r.x, row[2]), 1e-12) << "a=" << a << " q=" << q << " got " << r.x;
    }
    const double a = 2.1413222746342342e28;
    double prev = HUGE_VAL;
    for (double q = 0.01; q < 1.0; q += 0.0137) {
        QVADDGammaReq r = gammaReq(kUpper, 0.0, a);
        r.probUpper = q;
        r.tolerance = 1e-10;
        ASSERT_EQ(sfGammaDist(&r), 0) << q;
        EXPECT_LE(r.x, prev) << q;
        prev = r.x;
    }
    // a quantile below the normal range (about 1e-360 here): status 1 with the missing value,
    // not the last point the search tried
    QVADDGammaReq r = gammaReq(kUpper, 0.0, 0.00075357941427452732);
    r.probUpper = 0.538823373094798;
    EXPECT_EQ(sfGammaDist(&r), 1);
    EXPECT_TRUE(isStandardMissing(r.x)) << r.x;
}

// Shapes at and below the smallest normal, where sfLogGamma has no value: log Gamma(a) is
// -log a there to double precision. References: mpmath at 50 digits; the terms are of the
// size of the result, each within an ulp or two.
TEST(SfLogGammaDensity, SubnormalShapes) {
    for (const auto &row : extremeRows("lgd")) {
        const double x = static_cast<double>(row[0]), a = static_cast<double>(row[1]);
        double v = 7;
        ASSERT_EQ(sfLogGammaDensity(x, a, &v), 0) << x << " " << a;
        EXPECT_LE(relError(v, row[2]), 4 * kEpsilon) << x << " " << a << " got " << v;
        QVADDGammaReq r = gammaReq(kDensity, x, a);
        ASSERT_EQ(sfGammaDist(&r), 0);
        EXPECT_EQ(r.logDensity, v);
    }
}

// The log density at x = 0 and -0 is its limit: -inf (density 0) above shape 1, log 1 = 0 at
// shape 1 (the exponential law of unit rate), +inf below; from sfGammaDist's flag 2 as well.
TEST(SfLogGammaDensity, LimitAtZero) {
    struct Case {
        double a, logDensity;
    };
    const Case cases[] = {{3.9, -HUGE_VAL},
                          {31259.0, -HUGE_VAL},
                          {1.0 + kEpsilon, -HUGE_VAL},
                          {DBL_MAX, -HUGE_VAL},
                          {1.0, 0.0},
                          {0.5, HUGE_VAL},
                          {1e-300, HUGE_VAL},
                          {4.9406564584124654e-324, HUGE_VAL}};
    for (const Case &c : cases) {
        for (const double x : {0.0, -0.0}) {
            double v = 7;
            ASSERT_EQ(sfLogGammaDensity(x, c.a, &v), 0) << c.a;
            EXPECT_EQ(v, c.logDensity) << c.a;
            QVADDGammaReq r = gammaReq(kDensity, x, c.a);
            ASSERT_EQ(sfGammaDist(&r), 0) << c.a;
            EXPECT_EQ(r.logDensity, c.logDensity) << c.a;
        }
    }
}

// Tiny shapes near x = 1 with a loose tolerance: Q(a, x) = a E1(x) (1 + O(a)) is the small
// tail, and 1 - P would cancel down to it (1 - P(a + 1, x) - g with the series cut at the
// tolerance, 1.2e-5 off in the log at 1e-10). References: mpmath at 80 digits. Q comes from
// its own series up to x = 1 + a, good to a few ulps of the log whatever the tolerance; above,
// the upper fraction at a keeps to the tolerance; sfIncGamma agrees to its 2^-50 / Q.
TEST(SfGammaDist, TinyShapeUpperTailAtLooseTolerance) {
    for (const auto &row : extremeRows("lq")) {
        const double x = static_cast<double>(row[0]), a = static_cast<double>(row[1]);
        for (const double tol : {1e-10, 1e-6, 0.0}) {
            QVADDGammaReq r = gammaReq(kProbs, x, a);
            r.tolerance = tol;
            ASSERT_EQ(sfGammaDist(&r), 0) << x << " " << a;
            EXPECT_LE(std::fabs(r.logUpper - static_cast<double>(row[2])),
                      1e-14 * std::fabs(static_cast<double>(row[2])) + 10 * tol)
                << x << " " << a << " " << tol << " got " << r.logUpper;
            EXPECT_LE(r.logLower, 0.0);
        }
        double lo, up, de;
        ASSERT_EQ(sfIncGamma(x, a, &lo, &up, &de), 0);
        EXPECT_LE(relError(up, std::exp(row[2])), 1e-15 + 0x1p-50 / up) << x << " " << a;
    }
}

} // namespace test_gammadist
