// The gamma draw (Cheng's GB for shapes above 1, a two-piece rejection for the fractional
// part plus a product of uniforms for the whole part otherwise) and the beta draw (the
// switching algorithm, Cheng's BB and BC, inversion), with the slots built on them:
// gamma, Erlang, chi-square, Student t, beta and F.
//
// Sources: Cheng (1977), "The generation of gamma variables with non-integral shape parameter",
// Appl. Statist. 26(1), 71-75; Cheng (1978), "Generating beta variates with nonintegral shape
// parameters", Comm. ACM 21(4), 317-322.
#include "qvnrvar_common.h"

using qvnrvar::uniformPositive;

namespace {

constexpr double kLn4 = 1.3862943611198906;
constexpr double kHuge = DBL_MAX; // bit pattern 0x7fefffffffffffff

void gammaSetup(qvnrcaches &c, double a) {
    const double w = a < 2147483647.0 ? std::floor(a) : 2147483647.0;
    c.gamint = w > -2147483648.0 ? static_cast<int32_t>(w) : INT32_MIN;
    c.gamfrac = a - c.gamint;
    c.gamshape = a;
    if (a > 1.0) {
        c.gamalpha = 1.0 / std::sqrt((a - 1.0) + a);
        c.gamb = a - kLn4;
        c.gamc = 1.0 / c.gamalpha + a;
    } else {
        if (c.gamfrac != 0.0) c.gamfracinv = 1.0 / c.gamfrac;
        c.gamfracm1 = c.gamfrac - 1.0;
        c.gamsplit = 0.5 / (0.606530659712633 * c.gamfrac + 0.5);
    }
}

// Shapes above this take the GB test in a form exact to rounding: r = (gamb - x) + v gamc holds
// a - a e^v to ulp(a) only, which past 2^32 is no longer small beside log z.
constexpr double kWideShape = 4294967296.0;

// e^v - 1 - v without cancellation: its series below |v| = 0.1 (17 terms, a remainder below
// 1e-30 relative), sfExpm1(v) - v above.
double expm1MinusV(double v) {
    if (std::fabs(v) >= 0.1) return sfExpm1(v) - v;
    double t = 0.0;
    for (int n = 18; n >= 3; --n) t = (t * v + 1.0) / n;
    return v * v * (t * v + 1.0) * 0.5;
}

// GB for a > kWideShape with r = L - ln 4 - a (e^v - 1 - v), L = log(u1/(1 - u1)) and
// v = gamalpha L: the same test as below, the same uniforms and the same x, without the
// rounding of a - a e^v, so the draw is exact where the plain form accepts at random.
double wideShapeDraw(qvnrstream *s, double a, const qvnrcaches &c) {
    for (int n = 0; n < QVNR_MAX_REJECTIONS; ++n) {
        const double u1 = uniformPositive(s);
        const double u2 = uniformPositive(s);
        const double L = std::log(u1 / (1.0 - u1));
        const double v = c.gamalpha * L;
        const double x = a * sfExp(v);
        const double z = u1 * u1 * u2;
        const double r = (L - kLn4) - a * expm1MinusV(v);
        if (r >= std::log(z)) return x;
    }
    return qvMissing();
}

} // namespace

double qvnrgammadraw(qvnrstream *s, double a) {
    qvnrcaches &c = s->caches;
    // The key is compared bit for bit as a double; a NaN shape never hits, which only
    // costs a set-up.
    // A shape that is not a finite number above 0 has no draw: the missing value, nothing
    // drawn.
    if (!(a > 0.0 && a <= DBL_MAX)) return qvMissing();
    if (!(a == c.gamshape)) gammaSetup(c, a);
    if (a > kWideShape) return wideShapeDraw(s, a, c);
    if (a > 1.0) {
        for (int n = 0; n < QVNR_MAX_REJECTIONS; ++n) {
            const double u1 = uniformPositive(s);
            const double u2 = uniformPositive(s);
            const double v = c.gamalpha * std::log(u1 / (1.0 - u1));
            const double x = a * sfExp(v);
            const double z = u1 * u1 * u2;
            const double r = (c.gamb - x) + v * c.gamc;
            if (r >= std::log(z)) return x;
        }
        return qvMissing();
    }
    double y = 0.0;
    if (c.gamfrac != 0.0) {
        bool accepted = false;
        for (int n = 0; n < QVNR_MAX_REJECTIONS && !accepted; ++n) {
            const double u1 = uniformPositive(s);
            const double u2 = uniformPositive(s);
            const double u3 = uniformPositive(s);
            if (u1 <= c.gamsplit) {
                y = sfPow(u2, c.gamfracinv) * 0.5;
                accepted = sfExp(0.0 - y) >= u3;
            } else {
                y = 0.5 - std::log(u2);
                accepted = sfPow(y + y, c.gamfracm1) >= u3;
            }
        }
        if (!accepted) return qvMissing();
    }
    double p = 1.0;
    for (int32_t i = 1; i <= c.gamint; ++i) p *= uniformPositive(s);
    // p underflows to 0 only for whole parts in the hundreds, where GB is used instead;
    // the floor keeps the logarithm finite whatever the uniforms were.
    return y - std::log(p > 0.0 ? p : 0x1p-1074);
}

double qvnrvgamma(qvnrstream *s, double a) { return qvnrgammadraw(s, a); }

double qvnrverlang(qvnrstream *s, int32_t k) { return qvnrgammadraw(s, static_cast<double>(k)); }

double qvnrvchisquare(qvnrstream *s, double df) {
    if (!(df > 0.0)) return qvMissing();
    const double g = qvnrgammadraw(s, df * 0.5);
    return g + g;
}

double qvnrvt(qvnrstream *s, double df) {
    if (!(df >= 0.1)) return qvMissing();
    const double z = qvnrvnormal(s);
    const double g = qvnrgammadraw(s, df * 0.5);
    return z / std::sqrt((g + g) / df);
}

// ---- beta ----

namespace {

enum Regime { kSwitch = 1, kBB = 2, kBC = 3, kInvert = 4, kNone = 0 };

Regime regimeOf(double a, double b) {
    if (a < 1.0 && b < 1.0) return kSwitch;
    if (a > 1.0 && b > 1.0) return kBB;
    if ((0.0 < a && a < 1.0 && b > 1.0) || (0.0 < b && b < 1.0 && a > 1.0)) return kBC;
    if (a == 1.0 || b == 1.0) return kInvert;
    return kNone;
}

void betaSetup(qvnrcaches &c, Regime rg, double a, double b) {
    double *w = c.betaw;
    c.betaa = a;
    c.betab = b;
    switch (rg) {
    case kSwitch: {
        const double t = 1.0 / (1.0 + std::sqrt((((1.0 - b) * b) / a) / (1.0 - a)));
        w[0] = t;
        w[1] = b * t / ((1.0 - t) * a + b * t);
        break;
    }
    case kBB: {
        const double A = std::fmin(a, b), B = std::fmax(a, b), alpha = B + A;
        const double beta = std::sqrt((alpha - 2.0) / (2.0 * B * A - alpha));
        w[0] = A;
        w[1] = B;
        w[2] = alpha;
        w[3] = beta;
        w[4] = 1.0 / beta + A;
        break;
    }
    case kBC: {
        const double A = std::fmax(a, b), B = std::fmin(a, b), alpha = B + A, beta = 1.0 / B;
        const double delta = (1.0 - B) + A;
        w[0] = A;
        w[1] = B;
        w[2] = alpha;
        w[3] = beta;
        w[4] = delta;
        w[5] = ((0.0416666667 * B + 0.0138888889) * delta) / (beta * A - 0.777777778);
        w[6] = (0.25 / delta + 0.5) * B + 0.25;
        w[7] = qv::kExpHigh - std::log(A);
        break;
    }
    case kInvert:
        if (b == 1.0 && a != 1.0) w[0] = 1.0 / a;
        if (a == 1.0 && b != 1.0) w[1] = 1.0 / b;
        break;
    case kNone: break;
    }
}

double drawSwitch(qvnrstream *s, double a, double b, const double *w) {
    const double t = w[0], p = w[1];
    for (int n = 0; n < QVNR_MAX_REJECTIONS; ++n) {
        const double u1 = uniformPositive(s);
        const double e = -std::log(uniformPositive(s));
        if (u1 <= p) {
            const double x = t * sfPow(u1 / p, 1.0 / a);
            if (e >= ((t - x) * (1.0 - b)) / (1.0 - t)) return x;
            if (e >= (1.0 - b) * std::log((1.0 - x) / (1.0 - t))) return x;
        } else {
            const double x = 1.0 - sfPow((1.0 - u1) / (1.0 - p), 1.0 / b) * (1.0 - t);
            if (e >= (x / t - 1.0) * (1.0 - a)) return x;
            if (e >= (1.0 - a) * std::log(x / t)) return x;
        }
    }
    return qvMissing();
}

double drawBB(qvnrstream *s, double a, const double *wd) {
    const double A = wd[0], B = wd[1], alpha = wd[2], beta = wd[3], gamma = wd[4];
    for (int n = 0; n < QVNR_MAX_REJECTIONS; ++n) {
        const double u1 = uniformPositive(s);
        const double u2 = uniformPositive(s);
        const double v = beta * std::log(u1 / (1.0 - u1));
        const double w = A * sfExp(v);
        const double z = u1 * u1 * u2;
        const double r = gamma * v - 1.38629436;
        const double sv = (r - w) + A;
        bool ok = sv + 2.60943791 > 5.0 * z;
        if (!ok) {
            const double t = std::log(z);
            ok = sv >= t || r + alpha * std::log(alpha / (B + w)) >= t;
        }
        if (ok) return A == a ? w / (B + w) : B / (B + w);
    }
    return qvMissing();
}

double drawBC(qvnrstream *s, double a, const double *wd) {
    const double A = wd[0], B = wd[1], alpha = wd[2], beta = wd[3];
    const double k1 = wd[5], k2 = wd[6], guard = wd[7];
    for (int n = 0; n < QVNR_MAX_REJECTIONS; ++n) {
        const double u1 = uniformPositive(s);
        const double u2 = uniformPositive(s);
        double z = 0.0, w = 0.0;
        bool accept = false;
        if (u1 < 0.5) {
            const double y = u1 * u2;
            z = u1 * y;
            if (0.25 * u2 + z - y >= k1) continue;
        } else {
            z = u1 * u1 * u2;
            if (z <= 0.25) {
                const double v = beta * std::log(u1 / (1.0 - u1));
                w = v > guard ? kHuge : A * sfExp(v);
                accept = true;
            } else if (z >= k2) {
                continue;
            }
        }
        if (!accept) {
            const double v = beta * std::log(u1 / (1.0 - u1));
            if (v > guard) {
                w = kHuge;
                accept =
                    alpha * (v + std::log(alpha / (B + w) + qv::kSmallestNormalDec)) - 1.38629436 >=
                    std::log(z);
            } else {
                w = A * sfExp(v);
                accept = alpha * (v + std::log(alpha / (B + w))) - 1.38629436 >= std::log(z);
            }
            if (!accept) continue;
        }
        if (A == a) return w == kHuge ? 1.0 : w / (B + w);
        return w == kHuge ? 0.0 : B / (B + w);
    }
    return qvMissing();
}

} // namespace

double qvnrbetadraw(qvnrstream *s, double a, double b) {
    // Both parameters above 0, or no distribution: the missing value, nothing drawn.
    if (!(a > 0.0 && b > 0.0)) return qvMissing();
    const Regime rg = regimeOf(a, b);
    if (rg == kNone) return qvMissing();
    qvnrcaches &c = s->caches;
    if (!(a == c.betaa && b == c.betab)) betaSetup(c, rg, a, b);
    switch (rg) {
    case kSwitch: return drawSwitch(s, a, b, c.betaw);
    case kBB: return drawBB(s, a, c.betaw);
    case kBC: return drawBC(s, a, c.betaw);
    default: {
        const double u = uniformPositive(s);
        if (a == 1.0 && b == 1.0) return u;
        if (b == 1.0) return sfPow(u, c.betaw[0]);
        return 1.0 - sfPow(u, c.betaw[1]);
    }
    }
}

double qvnrvbeta(qvnrstream *s, double a, double b) { return qvnrbetadraw(s, a, b); }

double qvnrvf(qvnrstream *s, double n, double d) {
    if (!(n > 0.0 && d > 0.0 && n <= DBL_MAX && d <= DBL_MAX)) return qvMissing();
    const double x = qvnrbetadraw(s, n * 0.5, d * 0.5);
    if (qvIsMissing(x)) return x;
    // x = 1 (the BC overflow guard, or rounding) has no finite quotient: the largest finite
    // double stands for it.
    if (x >= 1.0) return kHuge;
    return ((d * x) / n) / (1.0 - x);
}

int32_t qvnrvgammavec(qvnrstream *s, double a) {
    return qvnrvar::fill(s, [s, a] { return qvnrvgamma(s, a); });
}
int32_t qvnrverlangvec(qvnrstream *s, int32_t k) {
    return qvnrvar::fill(s, [s, k] { return qvnrverlang(s, k); });
}
int32_t qvnrvchisquarevec(qvnrstream *s, double df) {
    return qvnrvar::fill(s, [s, df] { return qvnrvchisquare(s, df); });
}
int32_t qvnrvtvec(qvnrstream *s, double df) {
    return qvnrvar::fill(s, [s, df] { return qvnrvt(s, df); });
}
int32_t qvnrvbetavec(qvnrstream *s, double a, double b) {
    return qvnrvar::fill(s, [s, a, b] { return qvnrvbeta(s, a, b); });
}
int32_t qvnrvfvec(qvnrstream *s, double n, double d) {
    return qvnrvar::fill(s, [s, n, d] { return qvnrvf(s, n, d); });
}
