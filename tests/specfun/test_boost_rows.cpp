// The gamma family against Boost.Math's published test data (rows extracted from scipy's copy
// by tools/oracles/specfun_boost_rows.py; the worst rows confirmed there with mpmath at 40
// digits): one table per function, every row within 1e-12 relative unless its bound is derived
// beside the test, and no refusal where the answer is a normal number. Each test prints its
// largest error.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>

#include "qvsf.h"
#include "sf_test_util.h"

namespace test_boost_rows {

using namespace sftest;

namespace {

constexpr double kTiny = DBL_MIN; // smallest normal

std::string describe(const char *fmt, double a, double b, double c = NAN) {
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

// Largest error over a table and the rows that break their bound (the first few shown).
struct Tally {
    const char *name;
    double worst = 0.0;
    std::string worstRow;
    int failures = 0, refused = 0, rows = 0;
    std::string shown;
    explicit Tally(const char *n) : name(n) {}
    void add(double err, double bound, const std::string &row) {
        ++rows;
        if (err > worst || std::isnan(err)) {
            worst = std::isnan(err) ? HUGE_VAL : err;
            worstRow = row;
        }
        if (!(err <= bound)) fail(row + " err " + describe("%.3g", err, 0));
    }
    void refuse(const std::string &row) {
        ++rows;
        ++refused;
        fail(row + " refused");
    }
    void fail(const std::string &what) {
        if (failures++ < 8) shown += "\n  " + what;
    }
    ~Tally() {
        std::printf("[ boost    ] %-28s %5d rows, max rel err %.3g (%s), %d refused\n", name, rows,
                    worst, worstRow.c_str(), refused);
        EXPECT_EQ(failures, 0) << name << ": " << failures << " rows outside their bound" << shown;
    }
};

// Relative error measured against max(|ref|, smallest normal): a subnormal or underflowed
// reference is met by anything within the smallest normal times the bound.
double rel(double got, double ref) {
    if (got == ref) return 0.0;
    return std::fabs(got - ref) / std::fmax(std::fabs(ref), kTiny);
}

} // namespace

// Bound of the incomplete gamma tails, relative, on both tails: with T the smaller tail, the
// density e^L (L about log T) carries |L| ulps from the rounding of its parts and sfExp's
// 4 + 1.31 |L|, and the series and fractions up to about 250 ulps from their terms (of the
// order of sqrt(a), below the shapes of 500 where Temme's expansion takes over): (400 + 3 |log
// T|) 2^-52, within 1e-12 wherever T is a normal number.
double tailBound(double P, double Q) {
    const double T = std::fmin(P, Q);
    if (!(T >= kTiny)) return 1e-12;
    return std::fmin(1e-12, (400.0 + 3.0 * std::fabs(std::log(T))) * 0x1p-52);
}

// P and Q of the incomplete gamma ratio, and the chi-square upper tail at twice the arguments:
// both tails within tailBound, every row answered.
TEST(SfBoostRows, IncompleteGammaRatio) {
    const auto rows = readTable("specfun_boost_igamma.txt");
    ASSERT_GT(rows.size(), 1300u);
    Tally tp("sfIncGamma P"), tq("sfIncGamma Q"), tc("sfChiSqUpperProb");
    for (const auto &r : rows) {
        const double a = static_cast<double>(r[0]), x = static_cast<double>(r[1]);
        const double P = static_cast<double>(r[2]), Q = static_cast<double>(r[3]);
        const std::string row = describe("a=%.17g x=%.17g", a, x);
        const double bound = tailBound(P, Q);
        double lo = 7, up = 7, d = 7;
        if (sfIncGamma(x, a, &lo, &up, &d) != 0) {
            tp.refuse(row);
            tq.refuse(row);
        } else {
            tp.add(rel(lo, P), bound, row);
            tq.add(rel(up, Q), bound, row);
        }
        const double c = sfChiSqUpperProb(2 * x, 2 * a);
        if (isMissing(c))
            tc.refuse(row);
        else
            tc.add(rel(c, Q), bound, row);
    }
}

// log P and log Q of the gamma driver (flag 1) within tailBound relative (log of the tail
// near 1 is minus the smaller tail: its relative error is that tail's). Shapes at or below 1e-9 are
// refused by the driver's own range (its callers never pass them); those rows check that the
// refusal is a clear status 1.
TEST(SfBoostRows, GammaDriverLogTails) {
    const auto rows = readTable("specfun_boost_igamma.txt");
    Tally tl("sfGammaDist flag 1 log P"), tu("sfGammaDist flag 1 log Q");
    for (const auto &r : rows) {
        const double a = static_cast<double>(r[0]), x = static_cast<double>(r[1]);
        const std::string row = describe("a=%.17g x=%.17g", a, x);
        QVADDGammaReq req{};
        req.flags = QVADD_GAMMA_PROBS;
        req.x = x;
        req.shape = a;
        const int32_t st = sfGammaDist(&req);
        if (a <= 1e-9) {
            EXPECT_EQ(st, 1) << row;
            continue;
        }
        if (st != 0) {
            tl.refuse(row);
            tu.refuse(row);
            continue;
        }
        const double bound = tailBound(static_cast<double>(r[2]), static_cast<double>(r[3]));
        tl.add(relError(req.logLower, r[4]), bound, row);
        tu.add(relError(req.logUpper, r[5]), bound, row);
    }
}

// Quantiles of the gamma driver: flag 4 solves P(a, x) = p, flag 8 Q(a, x) = p; 1e-12
// relative wherever the answer is a normal number. Where Boost's answer underflows (tiny
// shapes), a result must be below the smallest normal or the missing value.
TEST(SfBoostRows, GammaDriverQuantiles) {
    const auto rows = readTable("specfun_boost_gammainv.txt");
    ASSERT_GT(rows.size(), 500u);
    Tally t4("sfGammaDist flag 4"), t8("sfGammaDist flag 8");
    for (const auto &r : rows) {
        const double a = static_cast<double>(r[0]), p = static_cast<double>(r[1]);
        const std::string row = describe("a=%.17g p=%.17g", a, p);
        for (int k = 0; k < 2; ++k) {
            const double want = static_cast<double>(r[2 + k]);
            Tally &t = k == 0 ? t4 : t8;
            QVADDGammaReq req{};
            req.flags = k == 0 ? QVADD_GAMMA_QUANTILE_LOWER : QVADD_GAMMA_QUANTILE_UPPER;
            req.shape = a;
            (k == 0 ? req.probLower : req.probUpper) = p;
            const int32_t st = sfGammaDist(&req);
            if (want < kTiny) {
                if (st == 0) {
                    EXPECT_LT(req.x, kTiny) << row;
                }
                continue;
            }
            if (st != 0)
                t.refuse(row);
            else
                t.add(rel(req.x, want), 1e-12, row);
        }
    }
}

// Chi-square quantile of a lower probability p with df = 2a: twice the gamma quantile.
TEST(SfBoostRows, ChiSquareQuantile) {
    const auto rows = readTable("specfun_boost_gammainv.txt");
    Tally t("sfChiSqQuantile");
    for (const auto &r : rows) {
        const double a = static_cast<double>(r[0]), p = static_cast<double>(r[1]);
        const double want = 2 * static_cast<double>(r[2]);
        if (want < kTiny) continue;
        const std::string row = describe("df=%.17g p=%.17g", 2 * a, p);
        double x = -7;
        if (sfChiSqQuantile(p, 2 * a, &x) != 0)
            t.refuse(row);
        else
            t.add(rel(x, want), 1e-12, row);
    }
}

// Lower and upper probabilities of the non-central chi-square, both 1e-12 relative.
TEST(SfBoostRows, NoncentralChiSquare) {
    const auto rows = readTable("specfun_boost_nccs.txt");
    ASSERT_GT(rows.size(), 3400u);
    Tally tl("sfNoncentralChiSqProb lower"), tu("sfNoncentralChiSqProb upper");
    for (const auto &r : rows) {
        const double df = static_cast<double>(r[0]), ncp = static_cast<double>(r[1]),
                     x = static_cast<double>(r[2]);
        const std::string row = describe("x=%.17g df=%.17g ncp=%.17g", x, df, ncp);
        double lo = 7, up = 7;
        if (sfNoncentralChiSqProb(x, df, ncp, &lo, &up) != 0) {
            tl.refuse(row);
            tu.refuse(row);
            continue;
        }
        tl.add(rel(lo, static_cast<double>(r[3])), 1e-12, row);
        tu.add(rel(up, static_cast<double>(r[4])), 1e-12, row);
    }
}

// Gamma and log |Gamma|: 1e-12 relative; status 0 on every row (none is a pole or overflows).
TEST(SfBoostRows, GammaFunction) {
    const auto rows = readTable("specfun_boost_gamma.txt");
    ASSERT_GT(rows.size(), 390u);
    Tally tg("sfGamma"), tl("sfLogGamma");
    for (const auto &r : rows) {
        const double z = static_cast<double>(r[0]);
        const std::string row = describe("z=%.17g", z, 0);
        double g = 7;
        if (sfGamma(z, &g) != 0)
            tg.refuse(row);
        else
            tg.add(rel(g, static_cast<double>(r[1])), 1e-12, row);
        if (z > 0) tl.add(relError(sfLogGamma(z), r[2]), 1e-12, row);
    }
}

// Digamma: 1e-12 relative.
TEST(SfBoostRows, Digamma) {
    const auto rows = readTable("specfun_boost_digamma.txt");
    ASSERT_GT(rows.size(), 900u);
    Tally t("sfDigamma");
    for (const auto &r : rows) {
        const double x = static_cast<double>(r[0]);
        const std::string row = describe("x=%.17g", x, 0);
        double v = 7;
        if (sfDigamma(x, &v) != 0)
            t.refuse(row);
        else
            t.add(rel(v, static_cast<double>(r[1])), 1e-12, row);
    }
}

// Cases that were wrong with status 0 or refused, each a row of the tables above (the
// quantile at a = 1e6 from mpmath, specfun_gamma_quantile_mp.txt).
TEST(SfBoostRows, NamedCases) {
    enum Kind {
        kIncQ,
        kIncP,
        kChiQ,
        kLogP,
        kLogQ,
        kQuant8,
        kChiQuant,
        kNcUp,
        kNcLo,
        kGam,
        kLgam,
        kPsi
    };
    struct Case {
        const char *what;
        Kind kind;
        double u, v, w, ref;
    };
    const Case cases[] = {
        {"upper tail, tiny shape far below x", kIncQ, 100.0, 2.0654207510961697e-12, 0,
         7.608179255751063e-58},
        {"the same as a chi-square", kChiQ, 200.0, 4.1308415021923394e-12, 0,
         7.608179255751063e-58},
        {"upper tail, shape 1.7e-6", kIncQ, 100.0, 1.7306554127571872e-06, 0,
         6.3750956903498194e-52},
        {"log P, shape 1e-9 at x = 100", kLogP, 100.0, 1.0221641311147778e-09, 0,
         -3.765241525429219447e-55},
        {"log Q, shape 1e-9 at x near the shape", kLogQ, 1.1243805886351765e-09,
         1.0221641311147778e-09, 0, -1.770417163998045394e+1},
        {"lower tail near the mode of a shape of 1.2e5", kIncP, 117452.09375, 117454.09375, 0,
         0.4980598922904805},
        {"upper quantile, shape 16129", kQuant8, 16128.96484375, 0.6323592662811279, 0,
         16085.730400962755},
        {"upper quantile, shape 1e6", kQuant8, 1e6, 0.5, 0, 9.999996666666864198e+5},
        {"upper quantile, shape 4e-4, normal answer", kQuant8, 0.000398525211494416,
         0.22103404998779297, 0, 3.4835777677025903e-273},
        {"chi-square quantile, df 2.1e5", kChiQuant, 0.1269868165254593, 213956.59375, 0,
         2 * 106605.28637051376},
        {"non-central upper tail beyond 1 - lower", kNcUp, 221.6838836669922, 1.9519133567810059,
         42.384864807128906, 3.987060860019648e-17},
        {"non-centrality 9735", kNcLo, 9847.3330078125, 102.27095031738281, 9735.224609375,
         0.5218324048038104},
        {"non-centrality 25344, lower tail underflows", kNcLo, 12729.392578125, 114.68006896972656,
         25344.10546875, 0.0},
        {"non-centrality 9735, upper tail underflows", kNcUp, 29559.76953125, 118.03179168701172,
         9735.224609375, 0.0},
        {"gamma near -55", kGam, -54.999996185302734, 0, 0, -2.06474234577639e-68},
        {"log gamma just below 1", kLgam, 0.9999961853027344, 0, 0, 2.201914987068585e-06},
        {"digamma near -99", kPsi, -98.8097915649414, 0, 0, -0.017959760543999333},
        // subnormal df (tools/oracles/specfun_chisq_subnormal_mp.py): the smallest one gave 0; the
        // last two tiny normal df whose tails are subnormal (they gave 0)
        {"chi-square, df 4.94e-324, x 1e-320", kChiQ, 1e-320, 5e-324, 0, 1.82e-321},
        {"chi-square, df 4.94e-324, x 1e-300", kChiQ, 1e-300, 5e-324, 0, 1.705e-321},
        {"chi-square, df 4.94e-324, x 1e-10", kChiQ, 1e-10, 5e-324, 0, 6e-323},
        {"chi-square, df 4.94e-324, x 0.5", kChiQ, 0.5, 5e-324, 0, 5e-324},
        {"chi-square, df 4.94e-324, x 1.0", kChiQ, 1.0, 5e-324, 0, 0.0},
        {"chi-square, df 1.48e-323, x 1e-300", kChiQ, 1e-300, 1.5e-323, 0, 5.12e-321},
        {"chi-square, df 1.48e-323, x 1e-10", kChiQ, 1e-10, 1.5e-323, 0, 1.73e-322},
        {"chi-square, df 1.11e-308, x 30.0", kChiQ, 30.0, 1.1125369292536007e-308, 0,
         1.0672722e-316},
        {"chi-square, df 1.11e-308, x 1e-300", kChiQ, 1e-300, 1.1125369292536007e-308, 0,
         3.84321131351924e-306},
        {"chi-square, df 1.0e-310, x 1e-300", kChiQ, 1e-300, 1e-310, 0, 3.4544572970693503e-308},
        {"chi-square, df 4.45e-308, x 5.0", kChiQ, 5.0, 4.450147717014403e-308, 0,
         5.5437532439991e-310},
        {"chi-square, df 2.99e-300, x 45.0", kChiQ, 45.0, 2.9864435792103004e-300, 0,
         1.076862271493e-311},
        {"chi-square, df 4.94e-324, x 5e-324", kChiQ, 5e-324, 5e-324, 0, 1.84e-321},
        {"chi-square, df 2.99e-300, x 5e-324", kChiQ, 5e-324, 2.9864435792103004e-300, 0,
         1.1117872479135147e-297},
        // x below 2^-1021 with an odd last bit, whose half rounds: off by 2.3e-9 to 3.9e-4
        {"chi-square, df 9.56e-299, x 2.9e-318", kChiQ, 2.9e-318, 9.556619453472961e-299, 0,
         3.494250224613845e-296},
        {"chi-square, df 1.0e-200, x 1.5e-323", kChiQ, 1.5e-323, 1e-200, 0, 3.717286955741858e-198},
        {"chi-square, df 1.0e-5, x 1.5e-323", kChiQ, 1.5e-323, 1e-05, 0, 0.0037103864181710616},
        {"chi-square, df 0.01, x 3.5e-323", kChiQ, 3.5e-323, 0.01, 0, 0.9755975313641072},
        {"chi-square, df 1.0e-20, x 2.225073858507202e-308", kChiQ, 2.225073858507202e-308, 1e-20,
         0, 3.542561750239612e-18},
        {"chi-square, df 0.24, x 1.5e-323", kChiQ, 1.5e-323, 0.24, 0, 1.0},
    };
    for (const Case &c : cases) {
        double got = NAN, lo = 7, up = 7, d = 7;
        int32_t st = 0;
        QVADDGammaReq req{};
        switch (c.kind) {
        case kIncQ:
        case kIncP:
            st = sfIncGamma(c.u, c.v, &lo, &up, &d);
            got = c.kind == kIncQ ? up : lo;
            break;
        case kChiQ:
            got = sfChiSqUpperProb(c.u, c.v);
            st = isMissing(got) ? 1 : 0;
            break;
        case kLogP:
        case kLogQ:
            req.flags = QVADD_GAMMA_PROBS;
            req.x = c.u;
            req.shape = c.v;
            st = sfGammaDist(&req);
            got = c.kind == kLogP ? req.logLower : req.logUpper;
            break;
        case kQuant8:
            req.flags = QVADD_GAMMA_QUANTILE_UPPER;
            req.shape = c.u;
            req.probUpper = c.v;
            st = sfGammaDist(&req);
            got = req.x;
            break;
        case kChiQuant: st = sfChiSqQuantile(c.u, c.v, &got); break;
        case kNcUp:
        case kNcLo:
            st = sfNoncentralChiSqProb(c.u, c.v, c.w, &lo, &up);
            got = c.kind == kNcUp ? up : lo;
            EXPECT_EQ(lo + up, 1.0) << c.what;
            break;
        case kGam: st = sfGamma(c.u, &got); break;
        case kLgam: got = sfLogGamma(c.u); break;
        case kPsi: st = sfDigamma(c.u, &got); break;
        }
        EXPECT_EQ(st, 0) << c.what;
        EXPECT_LE(rel(got, c.ref), 1e-12) << c.what << ": got " << got << " want " << c.ref;
        // a subnormal chi-square tail is the reference rounded once, which rel() cannot see:
        // within one subnormal step and the ratio's 1e-13 (seen 3 steps of 1.1e14, 2.7e-14)
        if (c.kind == kChiQ && std::fabs(c.ref) < kTiny) {
            EXPECT_LE(std::fabs(got - c.ref), 0x1p-1074 + 1e-13 * std::fabs(c.ref)) << c.what;
        }
    }
}

} // namespace test_boost_rows
