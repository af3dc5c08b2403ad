// Temme's uniform asymptotic expansion of the incomplete gamma ratio for large shapes near
// their mode, on the log scale: Q(a, x) = Phi(-eta sqrt(a)) + R, P(a, x) = Phi(eta sqrt(a)) - R,
// R = e^(-a eta^2/2) / sqrt(2 pi a) sum_k c_k(eta) a^-k, eta^2/2 = lambda - 1 - log lambda with
// lambda = x/a. Near x = a the series and continued fractions need of the order of sqrt(a)
// terms (the series gives up above a shape of about 7e4) and their log density loses a 2^-53
// relative to log(x/a) of a rounded quotient; here six terms of a^-k are below 1e-17 from
// a = 500 on (|x/a - 1| <= 0.4), and eta comes from the exact difference x - a.
//
// Source: Temme (1979), "The asymptotic expansion of the incomplete gamma functions", SIAM J.
// Math. Anal. 10(4), 757-766.
#include <cmath>
#include <cstdint>

#include "qvsf.h"
#include "specfun/sf_internal.h"

namespace {

// c_k(eta) as power series in eta, from tools/specfun_temme_coefs.py; within |eta| <= 0.6
// (|x/a - 1| <= 0.4) the truncation is below 1e-18.
constexpr double kC0[27] = {
    -3.3333333333333333e-1,  8.3333333333333333e-2,   -1.4814814814814815e-2,
    1.1574074074074074e-3,   3.527336860670194e-4,    -1.7875514403292181e-4,
    3.9192631785224378e-5,   -2.1854485106799922e-6,  -1.85406221071516e-6,
    8.296711340953086e-7,    -1.7665952736826079e-7,  6.7078535434014986e-9,
    1.0261809784240308e-8,   -4.3820360184533532e-9,  9.1476995822367902e-10,
    -2.551419399494625e-11,  -5.8307721325504251e-11, 2.4361948020667416e-11,
    -5.0276692801141756e-12, 1.1004392031956135e-13,  3.3717632624009854e-13,
    -1.3923887224181621e-13, 2.8534893807047443e-14,  -5.1391118342425726e-16,
    -1.9752288294349443e-15, 8.0995211567045613e-16,  -1.6522531216398162e-16};
constexpr double kC1[25] = {
    -1.8518518518518519e-3,  -3.4722222222222222e-3,  2.6455026455026455e-3,
    -9.9022633744855967e-4,  2.0576131687242798e-4,   -4.0187757201646091e-7,
    -1.8098550334489978e-5,  7.6491609160811101e-6,   -1.6120900894563446e-6,
    4.6471278028074343e-9,   1.378633446915721e-7,    -5.752545603517705e-8,
    1.1951628599778147e-8,   -1.7543241719747648e-11, -1.0091543710600413e-9,
    4.1627929918425826e-10,  -8.5639070264929806e-11, 6.0672151016047586e-14,
    7.1624989648114854e-12,  -2.9331866437714371e-12, 5.9966963656836887e-13,
    -2.1671786527323314e-16, -4.9783399723692616e-14, 2.0291628823713425e-14,
    -4.13125571381061e-15};
constexpr double kC2[23] = {
    4.1335978835978836e-3,  -2.6813271604938272e-3,  7.7160493827160494e-4,
    2.0093878600823045e-6,  -1.0736653226365161e-4,  5.2923448829120125e-5,
    -1.2760635188618728e-5, 3.4235787340961381e-8,   1.3721957309062933e-6,
    -6.298992138380055e-7,  1.4280614206064242e-7,   -2.0477098421990866e-10,
    -1.4092529910867521e-8, 6.228974084922022e-9,    -1.3670488396617113e-9,
    9.4283561590146782e-13, 1.2872252400089318e-10,  -5.5645956134363321e-11,
    1.1975935546366981e-11, -4.1689782251838635e-15, -1.0940640427884594e-12,
    4.6622399463901357e-13, -9.905105763906906e-14};
constexpr double kC3[21] = {
    6.4943415637860082e-4,   2.2947209362139918e-4,  -4.6918949439525571e-4,
    2.6772063206283885e-4,   -7.5618016718839764e-5, -2.3965051138672967e-7,
    1.1082654115347302e-5,   -5.6749528269915966e-6, 1.4230900732435884e-6,
    -2.7861080291528142e-11, -1.6958404091930277e-7, 8.0994649053880824e-8,
    -1.9111168485973654e-8,  2.3928620439808118e-12, 2.0620131815488798e-9,
    -9.4604966618551322e-10, 2.1541049775774908e-10, -1.388823336813903e-14,
    -2.1894761681963939e-11, 9.7909989511716851e-12, -2.1782191880180962e-12};
constexpr double kC4[19] = {
    -8.618882909167117e-4,   7.8403922172006663e-4,   -2.9907248030319018e-4,
    -1.4638452578843418e-6,  6.6414982154651222e-5,   -3.9683650471794347e-5,
    1.1375726970678419e-5,   2.5074972262375328e-10,  -1.6954149536558306e-6,
    8.9075075322053097e-7,   -2.2929348340008049e-7,  2.956794137544049e-11,
    2.8865829742708784e-8,   -1.4189739437803219e-8,  3.4463580499464897e-9,
    -2.3024517174528067e-13, -3.9409233028046405e-10, 1.8602338968504502e-10,
    -4.356323005056618e-11};
constexpr double kC5[17] = {-3.3679855336635815e-4, -6.9728137583658578e-5,  2.7727532449593921e-4,
                            -1.9932570516188848e-4, 6.7977804779372078e-5,   1.419062920643967e-7,
                            -1.3594048189768693e-5, 8.0184702563342015e-6,   -2.2914811765080952e-6,
                            -3.252473551298454e-10, 3.4652846491085265e-7,   -1.8447187191171343e-7,
                            4.8240967037894181e-8,  -1.7989466721743515e-14, -6.3061945000135234e-9,
                            3.1624176287745679e-9,  -7.8409242536974293e-10};

template <int N> double poly(const double (&c)[N], double x) { return qvsf::horner(c, x); }

} // namespace

namespace qvsf {

double log1pmx(double d) {
    if (std::fabs(d) > 0.5) return sfLog1p(d) - d;
    // log(1 + d) = 2 atanh(u), u = d/(2 + d), and d - 2u = d u: log(1 + d) - d =
    // -d u + 2 u^3 (1/3 + u^2/5 + u^4/7 + ...), all terms of one sign
    const double u = d / (2.0 + d), u2 = u * u;
    double s = 0.0, p = 1.0;
    for (int32_t k = 3; k < 80; k += 2) {
        const double t = p / k;
        s += t;
        if (t <= 1e-17 * s) break;
        p *= u2;
    }
    return -d * u + 2.0 * u * u2 * s;
}

int32_t gammaTemmeLogTails(double a, double x, double *logLower, double *logUpper,
                           double *logDensity) {
    const double d = (x - a) / a; // x - a exact: x lies within a factor 1.4 of a
    const double m = -log1pmx(d); // eta^2 / 2 >= 0
    const double eta = (d < 0.0 ? -1.0 : 1.0) * std::sqrt(2.0 * m);
    const double z = eta * std::sqrt(a);
    double lo = 0.0, up = 0.0, ld = 0.0;
    if (sfLogProbNorm(z, &lo, &up, &ld) != 0) return 1;
    const double w = 1.0 / a;
    const double S = poly(kC0, eta) +
                     w * (poly(kC1, eta) +
                          w * (poly(kC2, eta) +
                               w * (poly(kC3, eta) + w * (poly(kC4, eta) + w * poly(kC5, eta)))));
    // R relative to each normal tail. R = phi(z) S / sqrt(a) (a eta^2 / 2 = z^2 / 2), so
    // against the tail on the side of z, Phi(-|z|) = mills(|z|) phi(z), it is
    // S / (sqrt(a) mills(|z|)) with phi cancelled exactly: taking e^(-a m) and log Phi apart
    // would leave their rounding at a m ~ 1e24 (shapes of 1e25 far from the mode).
    // Against the other tail, near 1, R is below an ulp or small enough to exponentiate.
    double mills = 0.0;
    if (sfMillsRatio(std::fabs(z), &mills) != 0 || !(mills > 0.0)) return 1;
    const double nearSide = S / (std::sqrt(a) * mills); // R / Phi(-|z|)
    const double logR = -a * m - 0.5 * std::log(2.0 * kPi * a) + std::log(std::fabs(S));
    const double sign = S < 0.0 ? -1.0 : 1.0;
    double lu, ll;
    if (z >= 0.0) { // Q = Phi(-z) + R is the smaller tail
        lu = up + sfLog1p(nearSide);
        ll = lo + sfLog1p(-sign * std::exp(logR - lo));
    } else { // P = Phi(z) - R
        ll = lo + sfLog1p(-nearSide);
        lu = up + sfLog1p(sign * std::exp(logR - up));
    }
    // (a log probability can round above 0 where the tail is within an ulp of 1)
    *logUpper = lu < 0.0 ? lu : 0.0;
    *logLower = ll < 0.0 ? ll : 0.0;
    // log of x^(a-1) e^-x / Gamma(a) with Stirling's series: (a - 1) log(x/a) + a - x is
    // a log1pmx(d) - log1p(d), free of the cancellation of its two large parts
    *logDensity = a * log1pmx(d) - sfLog1p(d) - 0.5 * std::log(a) - kHalfLogTwoPiDec -
                  sfStirlingCorrection(a);
    return 0;
}

} // namespace qvsf
