// Negative binomial family (V = mu + k mu^2, the weight folded into k' = k/w) and its
// derivatives in (eta, k).
//
// With c = 1/k' the log-likelihood of one observation, less log y!, is
//   l(k') = H(k') + y log mu + R(k'),
//   H(k') = log Gamma(y + c) - log Gamma(c) - y log c,
//   R(k') = -(y + c) log(1 + k' mu) = -mu g(u) - y log1p(u),  u = k' mu, g(u) = log1p(u)/u.
// Both parts are evaluated without cancellation for every k' >= 0: H by the finite sums of
// a whole-number response, by its power series in k' when k' max(y, 1) is small, else from
// log-gamma and digamma differences; g and its derivatives by their power series for small
// u, else in closed form. The series reduce to the Poisson limits at k' = 0.
//
// Source: Lawless (1987), "Negative binomial and mixed Poisson regression", Canad. J. Statist.
// 15(3), 209-225.
#include <cfloat>
#include <cmath>

#include "families/fam_internal.h"

using namespace qvfam;

namespace {

// Largest whole-number response whose derivatives in k' are taken as finite sums.
constexpr double kFiniteSumMax = 64.0;
// H by its power series when k' max(y, 1) lies below this.
constexpr double kSeriesLimit = 0.05;
// g by its power series when u lies below this.
constexpr double kGSeriesLimit = 0.1;
constexpr int kMaxTerms = 24;

// Bernoulli numbers B_0 .. B_24 (B_1 = -1/2).
constexpr double kBernoulli[kMaxTerms + 1] = {1.0,
                                              -0.5,
                                              1.0 / 6.0,
                                              0.0,
                                              -1.0 / 30.0,
                                              0.0,
                                              1.0 / 42.0,
                                              0.0,
                                              -1.0 / 30.0,
                                              0.0,
                                              5.0 / 66.0,
                                              0.0,
                                              -691.0 / 2730.0,
                                              0.0,
                                              7.0 / 6.0,
                                              0.0,
                                              -3617.0 / 510.0,
                                              0.0,
                                              43867.0 / 798.0,
                                              0.0,
                                              -174611.0 / 330.0,
                                              0.0,
                                              854513.0 / 138.0,
                                              0.0,
                                              -236364091.0 / 2730.0};

// Number of series terms for a ratio x (0 <= x < 1) between successive terms, enough for
// relative 1e-17 in the third derivative (x^(n - minTerms) <= 4e-18).
inline int termsFor(double x, int minTerms) {
    int n = minTerms;
    for (double p = 1.0; n < kMaxTerms && p > 4e-18; p *= x) ++n;
    return n;
}

// c[n][k] = C(n+1, k) B_k / (n+1): p_n(y) = sum_k c[n][k] y^(n+1-k).
struct PowerSumTable {
    double c[kMaxTerms + 1][kMaxTerms + 1];
};

constexpr PowerSumTable makePowerSumTable() {
    PowerSumTable t{};
    for (int n = 0; n <= kMaxTerms; ++n) {
        double binom = 1.0; // C(n+1, k)
        for (int k = 0; k <= n; ++k) {
            t.c[n][k] = binom * kBernoulli[k] / (n + 1);
            binom = binom * (n + 1 - k) / (k + 1);
        }
    }
    return t;
}

constexpr PowerSumTable kPowerSums = makePowerSumTable();

// 1/(n + 1) for the series of g.
struct RecipTable {
    double r[kMaxTerms + 4];
};

constexpr RecipTable makeRecipTable() {
    RecipTable t{};
    for (int n = 0; n < kMaxTerms + 4; ++n) t.r[n] = 1.0 / (n + 1);
    return t;
}

constexpr RecipTable kRecip = makeRecipTable();

// g(u) - 1 = log1p(u)/u - 1 without cancellation for small u.
inline double gMinusOne(double u) {
    if (std::fabs(u) < 0.1) {
        int nTerms = 2;
        for (double p = 1.0; nTerms < kMaxTerms && p > 4e-18; p *= std::fabs(u)) ++nTerms;
        double s = 0.0, up = u;
        for (int n = 1; n <= nTerms; ++n) {
            s += ((n & 1) ? -1.0 : 1.0) * kRecip.r[n] * up;
            up *= u;
        }
        return s;
    }
    return sfLog1p(u) / u - 1.0;
}

// psi''(x) by the polygamma function; false when it fails.
inline bool psi2(double x, double *out) {
    double ans[1];
    int32_t nz = 0, ierr = 0;
    sfPolygamma(x, 2, 1, 1, ans, &nz, &ierr);
    if (ierr != 0 || qvIsMissing(ans[0])) return false;
    *out = -2.0 * ans[0];
    return true;
}

// H and its first three derivatives in k' (h[0..3]); h[4], h[5], h[6] = H' - H'(0),
// H'' - H''(0), H''' - H'''(0) (the derivatives less their values y(y - 1)/2,
// -y(y - 1)(2y - 1)/6 and y^2 (y - 1)^2/2 at k' = 0, formed without cancellation); h[0] only when
// withValue. Returns false when the third derivative could not be formed (failed psi'').
bool shapeH(double y, double kp, bool withValue, int order, double h[7]) {
    h[0] = h[1] = h[2] = h[3] = h[4] = h[5] = h[6] = 0.0;
    if (y == 0.0 || y == 1.0) return true; // log Gamma(y + c) - log Gamma(c) = y log c exactly
    const double s = y > 1.0 ? y : 1.0;
    const double t = kp * s;
    const bool whole = y == std::floor(y) && y <= kFiniteSumMax;
    const bool series = t < kSeriesLimit;

    if (whole && order >= 1) {
        // H(k') = sum_{j<y} log(1 + j k'): derivatives as finite sums of like-signed terms.
        double s1 = 0.0, s2 = 0.0, s3 = 0.0, s1t = 0.0, s2t = 0.0, s3t = 0.0;
        const int32_t n = static_cast<int32_t>(y);
        for (int32_t j = 1; j < n; ++j) {
            const double q = j / (1.0 + j * kp);
            s1 += q;
            s1t += j * q;           // j/(1 + j k') - j = -k' j q
            s2t += j * q * (j + q); // j^2 - q^2 = k' j q (j + q)
            s3t += j * q *
                   (static_cast<double>(j) * j + j * q +
                    q * q); // j^3 - q^3 = k' j q (j^2 + j q + q^2)
            s2 += q * q;
            s3 += q * q * q;
        }
        h[1] = s1;
        h[4] = -kp * s1t;
        h[5] = kp * s2t;
        h[6] = -2.0 * kp * s3t;
        h[2] = -s2;
        h[3] = 2.0 * s3;
        if (!withValue) return true;
        order = 0; // only the value remains to be formed below
    }

    if (series && order == 0) {
        // The value alone, from Stirling's series of both log-gamma functions (c >= 20 here):
        // H = y (g(t) - 1) + (y - 1/2) log1p(t) + S(y + c) - S(c), t = k' y, with S the Stirling
        // correction; g(t) - 1 by its series, so nothing cancels as k' goes to 0.
        const double ty = kp * y;
        const double c = 1.0 / kp; // +inf at k' = 0, where S vanishes
        h[0] = y * gMinusOne(ty) + (y - 0.5) * sfLog1p(ty) +
               (sfStirlingCorrection(y + c) - sfStirlingCorrection(c));
        return true;
    }

    if (series) {
        // H = sum_n (-1)^(n+1) p_n(y) k'^n / n with the power-sum polynomials
        // p_n(y) = (B_{n+1}(y) - B_{n+1})/(n+1); scaled as p_n k'^n = t^n A_n, s = max(y, 1).
        const int nTerms = termsFor(t, 4);
        const double r = y / s, v = 1.0 / s;
        double rp[kMaxTerms + 1], vp[kMaxTerms + 1];
        rp[0] = vp[0] = 1.0;
        for (int j = 1; j <= nTerms; ++j) {
            rp[j] = rp[j - 1] * r;
            vp[j] = vp[j - 1] * v;
        }
        double tp = 1.0; // t^(n-1)
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0, s1t = 0.0, s2t = 0.0, s3t = 0.0;
        double tp2 = 1.0, tp3 = 1.0; // t^(n-2), t^(n-3) once n reaches 2 and 3
        for (int n = 1; n <= nTerms; ++n) {
            const double *cn = kPowerSums.c[n];
            double sum = cn[0] * rp[n] + cn[1] * rp[n - 1] * vp[1];
            for (int k = 2; k <= n; k += 2) sum += cn[k] * rp[n - k] * vp[k]; // odd B_k vanish
            const double a = y * sum;
            const double sg = (n & 1) ? 1.0 : -1.0;
            s0 += sg * a * tp * t * kRecip.r[n - 1];
            s1 += sg * a * tp;
            if (n >= 2) s1t += sg * a * tp;
            if (n >= 3) s2t += sg * (n - 1) * a * tp2;
            if (n >= 2) {
                s2 += sg * (n - 1) * a * tp2;
                tp2 *= t;
            }
            if (n >= 4) s3t += sg * (n - 1) * (n - 2) * a * tp3;
            if (n >= 3) {
                s3 += sg * (n - 1) * (n - 2) * a * tp3;
                tp3 *= t;
            }
            tp *= t;
        }
        h[0] = s0;
        if (order >= 1) {
            h[1] = s * s1;
            h[4] = s * s1t;
            h[2] = s * s * s2;
            h[5] = s * s * s2t;
            h[6] = s * s * s * s3t;
            h[3] = s * s * s * s3;
        }
        return true;
    }

    // Direct forms from the special functions (k' max(y, 1) >= kSeriesLimit, so c is at most
    // 20 max(y, 1) and the differences lose at most a few digits).
    const double c = 1.0 / kp;
    if (withValue) h[0] = sfLogGamma(y + c) - sfLogGamma(c) + y * std::log(kp);
    if (order < 1) return true;
    double d;
    sfDigammaDiff(y + c, c, &d);
    uint32_t flag;
    const double tr = sfTrigamma(c, &flag) - sfTrigamma(y + c, &flag);
    const double c2 = c * c, c3 = c2 * c, c4 = c2 * c2;
    h[1] = y * c - c2 * d;
    h[4] = h[1] - 0.5 * y * (y - 1.0);
    h[2] = 2.0 * c3 * d - c4 * tr - y * c2;
    h[5] = h[2] + y * (y - 1.0) * (2.0 * y - 1.0) / 6.0;
    if (order < 3) return true;
    double pa, pb;
    if (!psi2(y + c, &pa) || !psi2(c, &pb)) {
        h[3] = kMissing;
        return false;
    }
    h[3] = 2.0 * y * c3 - 6.0 * c4 * d + 6.0 * c4 * c * tr - c4 * c2 * (pa - pb);
    h[6] = h[3] - 0.5 * y * y * (y - 1.0) * (y - 1.0);
    return true;
}

// g(u) = log1p(u)/u and its first three derivatives, u > -1.
void gTerms(double u, double g[4]) {
    if (std::fabs(u) < kGSeriesLimit) {
        const int nTerms = termsFor(std::fabs(u), 4);
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        double up = 1.0; // u^n
        for (int n = 0; n <= nTerms; ++n) {
            const double a = ((n & 1) ? -1.0 : 1.0) * kRecip.r[n];
            s0 += a * up;
            if (n + 1 <= nTerms) {
                // coefficients of u^n in g', g'', g''' come from terms n+1, n+2, n+3
                const int m1 = n + 1, m2 = n + 2, m3 = n + 3;
                s1 += ((m1 & 1) ? -1.0 : 1.0) * m1 * kRecip.r[m1] * up;
                s2 += ((m2 & 1) ? -1.0 : 1.0) * static_cast<double>(m2 * (m2 - 1)) * kRecip.r[m2] *
                      up;
                s3 += ((m3 & 1) ? -1.0 : 1.0) * static_cast<double>(m3 * (m3 - 1) * (m3 - 2)) *
                      kRecip.r[m3] * up;
            }
            up *= u;
        }
        g[0] = s0;
        g[1] = s1;
        g[2] = s2;
        g[3] = s3;
        return;
    }
    const double l = sfLog1p(u), a = 1.0 / (1.0 + u);
    g[0] = l / u;
    g[1] = (a - g[0]) / u;
    g[2] = (-a * a - 2.0 * g[1]) / u;
    g[3] = (2.0 * a * a * a - 3.0 * g[2]) / u;
}

// g(u) alone.
// g'(u) + 1/2 (cancellation-free for small u).
inline double gD1Tail(double u) {
    if (std::fabs(u) < kGSeriesLimit) {
        const int nTerms = termsFor(std::fabs(u), 4);
        double s1 = 0.0, up = u;
        for (int n = 1; n <= nTerms; ++n) {
            const int m = n + 1;
            s1 += ((m & 1) ? -1.0 : 1.0) * m * kRecip.r[m] * up;
            up *= u;
        }
        return s1;
    }
    double g[4];
    gTerms(u, g);
    return g[1] + 0.5;
}

// g''(u) - 2/3 (cancellation-free for small u).
inline double gD2Tail(double u) {
    if (std::fabs(u) < kGSeriesLimit) {
        const int nTerms = termsFor(std::fabs(u), 4);
        double s2 = 0.0, up = u;
        for (int n = 1; n <= nTerms; ++n) {
            const int m = n + 2;
            s2 += ((m & 1) ? -1.0 : 1.0) * static_cast<double>(m * (m - 1)) * kRecip.r[m] * up;
            up *= u;
        }
        return s2;
    }
    double g[4];
    gTerms(u, g);
    return g[2] - 2.0 / 3.0;
}

// g'''(u) + 3/2 (cancellation-free for small u).
inline double gD3Tail(double u) {
    if (std::fabs(u) < kGSeriesLimit) {
        const int nTerms = termsFor(std::fabs(u), 4);
        double s3 = 0.0, up = u;
        for (int n = 1; n <= nTerms; ++n) {
            const int m = n + 3;
            s3 += ((m & 1) ? -1.0 : 1.0) * static_cast<double>(m * (m - 1) * (m - 2)) *
                  kRecip.r[m] * up;
            up *= u;
        }
        return s3;
    }
    double g[4];
    gTerms(u, g);
    return g[3] + 1.5;
}

inline double gValue(double u) {
    if (std::fabs(u) < kGSeriesLimit) {
        const int nTerms = termsFor(std::fabs(u), 2);
        double s0 = 0.0, up = 1.0;
        for (int n = 0; n <= nTerms; ++n) {
            s0 += ((n & 1) ? -1.0 : 1.0) * kRecip.r[n] * up;
            up *= u;
        }
        return s0;
    }
    return sfLog1p(u) / u;
}

// k' of a record, or a negative value when k or the weight make it unusable.
inline double effectiveK(const QVADDObs *obs) {
    const double kp = obs->scale * obs->invWeight;
    return kp >= 0.0 ? kp : -1.0; // a NaN fails the comparison
}

// R(k') derivatives of order 1 to 3 (r[1..3]).
inline void rTerms(double y, double mu, double kp, double r[4]) {
    const double u = kp * mu, a = 1.0 / (1.0 + u);
    double g[4];
    gTerms(u, g);
    const double m2 = mu * mu;
    r[0] = -mu * g[0] - y * sfLog1p(u);
    r[1] = -m2 * g[1] - y * mu * a;
    r[2] = -m2 * mu * g[2] + y * m2 * a * a;
    r[3] = -m2 * m2 * g[3] - 2.0 * y * m2 * mu * a * a * a;
}

// The mu-derivatives N1, N2, N3 of the negative log-likelihood; false when mu = 0 with
// y > 0 (infinite derivatives).
inline bool muDerivs(double y, double mu, double kp, double n[4]) {
    const double a = 1.0 + kp * mu, b = 1.0 + kp * y;
    const double ia = 1.0 / a, ia2 = ia * ia;
    if (y == 0.0) {
        n[1] = ia;
        n[2] = -kp * ia2;
        n[3] = 2.0 * kp * kp * ia2 * ia;
        return true;
    }
    if (!(mu > 0.0)) return false;
    const double m2 = mu * mu;
    n[1] = (mu - y) / (mu * a);
    n[2] = y / m2 - kp * b * ia2;
    n[3] = -2.0 * y / (m2 * mu) + 2.0 * kp * kp * b * ia2 * ia;
    return true;
}

inline double fourthMuDeriv(double y, double mu, double kp) {
    const double a = 1.0 + kp * mu, b = 1.0 + kp * y;
    const double ia2 = 1.0 / (a * a);
    const double k3 = kp * kp * kp;
    if (y == 0.0) return -6.0 * k3 * ia2 * ia2;
    const double m2 = mu * mu;
    return 6.0 * y / (m2 * m2) - 6.0 * k3 * b * ia2 * ia2;
}

} // namespace

// ---- terms and their mu- and k-derivatives ------------------------------------------------------

double famNegBinNegLogLik(QVADDObs *obs) {
    const double mu = obs->mu, y = obs->y;
    const double kp = effectiveK(obs);
    const double u = mu * kp;
    obs->work[0] = kp;
    obs->work[1] = u;
    obs->work[2] = 1.0 + u;
    obs->work[3] = u > -1.0 ? sfLog1p(u) : kMissing; // log A (A >= 1 on the support)
    obs->var = mu + kp * mu * mu;
    if (!(kp >= 0.0) || !(mu >= 0.0) || !(y >= 0.0)) return kMissing;
    double h[7];
    shapeH(y, kp, true, 0, h);
    return qvfam::orMissing(-h[0] - y * famFloorLog(mu, obs->logFloor) + mu * gValue(u) +
                            y * obs->work[3]);
}

double famNegBinNegLogLikD1(QVADDObs *obs) {
    const double mu = obs->mu, y = obs->y, a = obs->work[2];
    if (y == 0.0) return qvfam::orMissing(1.0 / a);
    if (!(mu > 0.0)) return kMissing;
    return qvfam::orMissing((mu - y) / (mu * a));
}

double famNegBinNegLogLikD2(QVADDObs *obs) {
    const double mu = obs->mu, y = obs->y, kp = obs->work[0], a = obs->work[2];
    const double b = 1.0 + kp * y;
    if (y == 0.0) return qvfam::orMissing(-kp / (a * a));
    if (!(mu > 0.0)) return kMissing;
    return qvfam::orMissing(y / (mu * mu) - kp * b / (a * a));
}

// d/dk = iw d/dk'. Leaves work[4] = dH/dk'.
double famNegBinNegLogLikDScale(QVADDObs *obs) {
    const double mu = obs->mu, y = obs->y, kp = obs->work[0];
    if (!(kp >= 0.0) || !(mu >= 0.0) || !(y >= 0.0)) return kMissing;
    double h[7];
    shapeH(y, kp, false, 1, h);
    obs->work[4] = h[1];
    const double u = kp * mu, r0 = y - mu;
    const double big = (y > mu ? y : mu) > 1.0 ? (y > mu ? y : mu) : 1.0;
    if (kp * big >= kSeriesLimit) {
        double r[4];
        rTerms(y, mu, kp, r);
        return qvfam::orMissing(-(h[1] + r[1]) * obs->invWeight);
    }
    // For small k' max(y, mu): -(H' + R') split into its k' = 0 value -((y - mu)^2 - y)/2 and
    // the remainders of H' and R' = -mu^2 g'(u) - y mu/(1 + u), each formed without
    // cancellation (the k' = 0 value can vanish while H' and R' do not).
    const double rTail = -mu * mu * gD1Tail(u) + y * mu * u / (1.0 + u);
    return qvfam::orMissing(-(0.5 * (r0 * r0 - y) + h[4] + rTail) * obs->invWeight);
}

double famNegBinNegLogLikDScale2(QVADDObs *obs) {
    const double mu = obs->mu, y = obs->y, kp = obs->work[0];
    if (!(kp >= 0.0) || !(mu >= 0.0) || !(y >= 0.0)) return kMissing;
    double h[7];
    shapeH(y, kp, false, 2, h);
    const double iw = obs->invWeight;
    const double big = (y > mu ? y : mu) > 1.0 ? (y > mu ? y : mu) : 1.0;
    if (kp * big >= kSeriesLimit) {
        double r[4];
        rTerms(y, mu, kp, r);
        return qvfam::orMissing(-(h[2] + r[2]) * iw * iw);
    }
    // As in the first derivative: the k' = 0 value y(y - 1)(2y - 1)/6 + 2 mu^3/3 - y mu^2 and
    // the remainders of H'' and R'' = -mu^3 g''(u) + y mu^2/(1 + u)^2 apart.
    const double u = kp * mu, m2 = mu * mu;
    const double at0 = y * (y - 1.0) * (2.0 * y - 1.0) / 6.0 + 2.0 * m2 * mu / 3.0 - y * m2;
    const double rTail = -m2 * mu * gD2Tail(u) - y * m2 * u * (2.0 + u) / ((1.0 + u) * (1.0 + u));
    return qvfam::orMissing((at0 - h[5] - rTail) * iw * iw);
}

double famNegBinNegLogLikDMuScale(QVADDObs *obs) {
    const double a = obs->work[2];
    return qvfam::orMissing((obs->y - obs->mu) * obs->invWeight / (a * a));
}

// 2 (y log(y/mu) - (y + c) log((y + c)/(mu + c))), c = 1/k' = w/k (the weight is in k').
double famNegBinDeviance(QVADDObs *obs) {
    const double mu = obs->mu, y = obs->y, eps = obs->logFloor;
    const double kp = effectiveK(obs);
    if (!(kp >= 0.0) || !(mu >= 0.0) || !(y >= 0.0)) return kMissing;
    const double a = 1.0 + kp * mu;
    if (y == 0.0) {
        // -2 c log(1/A) = 2 mu g(k' mu)
        const double ia = 1.0 / a;
        if (ia > eps) return qvfam::orMissing(2.0 * mu * gValue(kp * mu));
        return qvfam::orMissing(-2.0 / kp * famFloorLog(ia, eps));
    }
    if (!(mu > 0.0)) return kMissing;
    const double b = 1.0 + kp * y;
    const double ratio = b / a;
    if (ratio > eps && y / mu > eps) {
        // y (log(y/mu) - log(B/A)) = y log1p((y - mu)/(mu B)) and c log(B/A) = (y - mu)/A g(v)
        // with v = B/A - 1: no large terms that cancel when y and mu are large.
        const double v = kp * (y - mu) / a;
        // mu B can pass the double range where (y - mu)/(mu B) does not
        const double mb = mu * b;
        const double r = mb <= DBL_MAX ? (y - mu) / mb : ((y - mu) / mu) / b;
        const double d = 2.0 * (y * sfLog1p(r) - (y - mu) / a * gValue(v));
        return qvfam::orMissing(d < 0.0 ? 0.0 : d);
    }
    // A floor that binds only raises a term (log y/mu or log B/A taken as log eps above its
    // value), so the floored deviance is at least the true one. Each term that the floor
    // leaves alone is formed as above: (y + c) log(B/A) from log(B/A) rounded in B/A would
    // lose all of the mean's contribution when k' mu is below the rounding of 1.
    const double first = y * famFloorLog(y / mu, eps);
    double second;
    if (ratio > eps) {
        const double v = kp * (y - mu) / a;
        second = y * sfLog1p(v) + (y - mu) / a * gValue(v);
    } else {
        second = (y + 1.0 / kp) * famFloorLog(ratio, eps);
    }
    const double d = 2.0 * (first - second);
    return qvfam::orMissing(d < 0.0 ? 0.0 : d);
}

// Twice the mu-derivatives of the negative log-likelihood, written in k' so that k' = 0
// (the Poisson limit) needs no special case.
double famNegBinDevianceD1(QVADDObs *obs) {
    double n[4];
    const double kp = effectiveK(obs);
    if (!(kp >= 0.0) || !muDerivs(obs->y, obs->mu, kp, n)) return kMissing;
    return qvfam::orMissing(2.0 * n[1]);
}
double famNegBinDevianceD2(QVADDObs *obs) {
    double n[4];
    const double kp = effectiveK(obs);
    if (!(kp >= 0.0) || !muDerivs(obs->y, obs->mu, kp, n)) return kMissing;
    return qvfam::orMissing(2.0 * n[2]);
}
double famNegBinDevianceD3(QVADDObs *obs) {
    double n[4];
    const double kp = effectiveK(obs);
    if (!(kp >= 0.0) || !muDerivs(obs->y, obs->mu, kp, n)) return kMissing;
    return qvfam::orMissing(2.0 * n[3]);
}
double famNegBinDevianceD4(QVADDObs *obs) {
    const double kp = effectiveK(obs), y = obs->y, mu = obs->mu;
    if (!(kp >= 0.0) || (y != 0.0 && !(mu > 0.0))) return kMissing;
    return qvfam::orMissing(2.0 * fourthMuDeriv(y, mu, kp));
}

// The Pearson variance uses the record's k itself.
double famNegBinPearson(QVADDObs *obs) {
    const double mu = obs->mu;
    return qvfam::orMissing(pearsonTerm(obs, obs->y - mu, mu + obs->scale * mu * mu));
}
double famNegBinPearsonD1(QVADDObs *obs) {
    return qvfam::orMissing(qvfam::pearsonD1(obs, 1.0 + 2.0 * obs->scale * obs->mu));
}
double famNegBinPearsonD2(QVADDObs *obs) {
    return qvfam::orMissing(qvfam::pearsonD2(obs, 2.0 * obs->scale));
}
double famNegBinPearsonDScale(QVADDObs *obs) {
    const double v = obs->work[2];
    if (!(v > 0.0)) return kMissing;
    const double mu = obs->mu;
    return qvfam::orMissing(-obs->weight * obs->work[1] * mu * mu / (v * v));
}

void famNegBinLogLikConst(double *acc, const QVADDRowRecord *row) {
    const double y = row->response;
    if (y >= 0.0) *acc += -sfLogGamma(y + 1.0) * row->freq;
}

double famNegBinVariance(double mu, double k) { return qvfam::orMissing(mu + k * mu * mu); }
double famNegBinVarianceD1(double mu, double k) { return qvfam::orMissing(1.0 + 2.0 * k * mu); }
double famNegBinVarianceD2(double, double k) { return qvfam::orMissing(2.0 * k); }

double famNegBinVarianceScaled(double mu, double, const double *k, const double *, double,
                               double floor) {
    const double m = floor > mu ? floor : mu;
    return qvfam::orMissing(k ? m + *k * m * m : m);
}

// ---- derivatives in (eta, k) ---------------------------------------------------------------------

namespace {

struct ShapeParts {
    double n1, n2, n3; // mu-derivatives of the negative log-likelihood
    double dn1, dn2;   // their derivatives in k
    double d2n1;       // second derivative of N1 in k
};

inline bool shapeParts(const QVADDObs *obs, double kp, ShapeParts *p) {
    double n[4];
    if (!muDerivs(obs->y, obs->mu, kp, n)) return false;
    const double y = obs->y, mu = obs->mu, iw = obs->invWeight;
    const double a = 1.0 + kp * mu;
    const double a2 = a * a, a3 = a2 * a;
    p->n1 = n[1];
    p->n2 = n[2];
    p->n3 = n[3];
    p->dn1 = iw * (y - mu) / a2;
    p->dn2 = iw * ((mu - 2.0 * y) * kp - 1.0) / a3;
    p->d2n1 = 2.0 * iw * iw * mu * (mu - y) / a3;
    return true;
}

inline void writeMissing(QVADDWorkerResult *out, int count) {
    for (int i = 0; i < count; ++i) out->etaDeriv[i] = kMissing;
}

} // namespace

void famNegBinDevianceEtaD3Shape(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                 double) {
    const QVADDFamily &f = engine->family;
    const double mu = obs->mu;
    const double m1 = f.linkInvD1(mu), m2 = f.linkInvD2(mu), m3 = f.linkInvD3(mu);
    ShapeParts p;
    const double kp = effectiveK(obs);
    if (!(kp >= 0.0) || !shapeParts(obs, kp, &p)) return writeMissing(out, 3);
    out->etaDeriv[0] = p.n3 * m1 * m1 * m1 + 3.0 * p.n2 * m1 * m2 + p.n1 * m3;
    out->etaDeriv[2] = p.dn2 * m1 * m1 + p.dn1 * m2;
    out->etaDeriv[1] = m1 * out->etaDeriv[2];
    qvfam::missingEta(out);
}

void famNegBinIdentityDevianceEtaD3Shape(const QVADDEngine *, QVADDObs *obs, QVADDWorkerResult *out,
                                         double) {
    ShapeParts p;
    const double kp = effectiveK(obs);
    if (!(kp >= 0.0) || !shapeParts(obs, kp, &p)) return writeMissing(out, 3);
    out->etaDeriv[0] = p.n3;
    out->etaDeriv[1] = p.dn2;
    out->etaDeriv[2] = p.dn2;
    qvfam::missingEta(out);
}

void famNegBinDevianceEtaD34Shape(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                  double) {
    const QVADDFamily &f = engine->family;
    const double mu = obs->mu;
    const double m1 = f.linkInvD1(mu), m2 = f.linkInvD2(mu), m3 = f.linkInvD3(mu),
                 m4 = f.linkInvD4(mu);
    ShapeParts p;
    const double kp = effectiveK(obs);
    if (!(kp >= 0.0) || !shapeParts(obs, kp, &p)) return writeMissing(out, 2);
    const double n4 = fourthMuDeriv(obs->y, mu, kp);
    const double m1s = m1 * m1;
    out->etaDeriv[0] = p.n3 * m1s * m1 + 3.0 * p.n2 * m1 * m2 + p.n1 * m3;
    out->etaDeriv[1] =
        n4 * m1s * m1s + 6.0 * p.n3 * m1s * m2 + p.n2 * (3.0 * m2 * m2 + 4.0 * m1 * m3) + p.n1 * m4;
    qvfam::missingEta(out);
}

void famNegBinIdentityDevianceEtaD34Shape(const QVADDEngine *, QVADDObs *obs,
                                          QVADDWorkerResult *out, double) {
    ShapeParts p;
    const double kp = effectiveK(obs);
    if (!(kp >= 0.0) || !shapeParts(obs, kp, &p)) return writeMissing(out, 2);
    out->etaDeriv[0] = p.n3;
    out->etaDeriv[1] = fourthMuDeriv(obs->y, obs->mu, kp);
    qvfam::missingEta(out);
}

void famNegBinShapeDerivs(QVADDObs *obs, const QVADDFamily *family, double a, double b) {
    const double mu = obs->mu, y = obs->y, iw = obs->invWeight;
    const double m1 = family->linkInvD1(mu), m2 = family->linkInvD2(mu), m3 = family->linkInvD3(mu);
    const double kp = effectiveK(obs);
    obs->work[0] = kp;
    ShapeParts p;
    if (!(kp >= 0.0) || !(y >= 0.0) || !shapeParts(obs, kp, &p)) {
        obs->work[1] = obs->work[2] = obs->work[3] = kMissing;
        return;
    }
    const double leee = -(p.n3 * m1 * m1 * m1 + 3.0 * p.n2 * m1 * m2 + p.n1 * m3);
    const double leek = -(p.dn2 * m1 * m1 + p.dn1 * m2);
    const double lekk = -p.d2n1 * m1;
    double h[7];
    const bool ok = shapeH(y, kp, false, 3, h);
    double l3;
    const double big = (y > mu ? y : mu) > 1.0 ? (y > mu ? y : mu) : 1.0;
    if (kp * big >= kSeriesLimit) {
        double r[4];
        rTerms(y, mu, kp, r);
        l3 = h[3] + r[3];
    } else {
        // the k' = 0 value (1.5 mu - 2y) mu^3 + y^2 (y - 1)^2/2 and the remainders of H''' and
        // R''' = -mu^4 g'''(u) - 2 y mu^3/(1 + u)^3 apart, as in the lower derivatives
        const double u = kp * mu, m3 = mu * mu * mu;
        const double at0 = (1.5 * mu - 2.0 * y) * m3 + 0.5 * y * y * (y - 1.0) * (y - 1.0);
        const double a1 = 1.0 + u;
        const double rTail =
            -m3 * mu * gD3Tail(u) + 2.0 * y * m3 * u * (3.0 + u * (3.0 + u)) / (a1 * a1 * a1);
        l3 = at0 + h[6] + rTail;
    }
    const double lkkk = ok ? iw * iw * iw * l3 : kMissing;
    obs->work[1] = leee * a + leek * b;
    obs->work[2] = leek * a + lekk * b;
    obs->work[3] = ok ? lekk * a + lkkk * b : kMissing;
}
