// The positive stable law of index a in (0, 1), E exp(-s S) = exp(-s^a): the limit of the
// Tweedie law for p > 2 when its coefficient of variation is so large that the exponential
// tilt of its stable part acts only far beyond the quantiles asked for.
//
// Tails: the lower one by Kanter's integral
//   P(S <= x) = (1/pi) int_0^pi exp(-u A(t)) dt,  u = x^(-a/(1-a)),
//   A(t) = (sin(a t)^a sin((1-a) t)^(1-a) / sin t)^(1/(1-a)),
// with its least value A(0) taken out (exp(-u A(0)) times an integral of order 1); the upper
// one by the same integral of -expm1(-u A(t)). Where z = x^-a <= 1 (u <= 1, where those
// integrands turn within a short stretch near pi; z <= 1.25 from a = 0.7 on) both come from
// the series
//   P(S > x) = (1/pi) sum_{k>=1} (-1)^(k+1) Gamma(a k) sin(pi a k) z^k / k!,
// whose terms fall like k^(-(1-a) k) z^k: within 150 terms to 1e-18 for a <= 6/7. The integrals
// run by the tanh-sinh rule (step 1/32 in t, |t| <= 6.5) on the distances to both ends, so
// that neither end loses digits.
//
// The Tweedie law itself for p > 2 is that stable law tilted: the density of Y is
// g(y) exp(d1 - y/L), g the density of c S, L = (p - 1) mu cv^2 and d1 = (c/L)^a. Its upper
// tail at y >= c (z = (c/y)^a <= 1, w = y/L) follows from the density series
//   g(x) = (1/pi) sum_{k>=1} (-1)^(k+1) Gamma(a k + 1) sin(pi a k)/k! c^(a k) x^(-a k - 1)
// term by term: int_y^inf x^(-a k - 1) exp(-x/L) dx = y^(-a k) E_{a k + 1}(w), so
//   P(Y > y) = exp(d1) (z/pi) sum_k (-1)^(k+1) z^(k-1) Gamma(a k + 1) sin(pi a k)/k! E_{ak+1}(w).
// E_nu(w) = int_1^inf exp(-w t) t^-nu dt comes from its continued fraction for w >= 1 (with
// exp(-w) taken out) and below from E_nu(w) = Gamma(1 - nu) w^(nu-1) + sum_j (-w)^j/(j! (nu -
// 1 - j)); the sine times Gamma(-a k) is -pi/Gamma(a k + 1) exactly, and the sine over the
// term j nearest a k is a sinc, so no term has a pole where a k is whole.
//
// Sources: Kanter (1975), "Stable densities under change of scale and total variation
// inequalities", Ann. Probab. 3(4), 697-707; Takahasi and Mori (1974), "Double exponential
// formulas for numerical integration", Publ. RIMS Kyoto Univ. 9(3), 721-741.
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "qvadd_tweedie.h"
#include "qvsf.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kHalfPi = 1.57079632679489661923;
constexpr double kStep = 1.0 / 32.0;
constexpr int32_t kNodes = 208; // 6.5 / kStep
constexpr int32_t kMaxEvaluations = 200;

// log A at the point whose distances to 0 and to pi are d0 and dPi.
double logKanter(double a, double d0, double dPi) {
    const double b = 1.0 - a;
    const double s = std::sin(d0 <= kHalfPi ? d0 : dPi);
    return (a * std::log(std::sin(a * d0)) + b * std::log(std::sin(b * d0)) - std::log(s)) / b;
}

// (1/pi) int_0^pi g(log A(t)) dt by the tanh-sinh rule.
template <class G> double kanterIntegral(double a, G &&g) {
    double sum = 0.0;
    for (int32_t k = -kNodes; k <= kNodes; ++k) {
        const double t = k * kStep;
        const double s = kHalfPi * std::sinh(t);
        const double e = std::exp(-2.0 * std::fabs(s));
        // distance to the nearer end, then to the farther; weight dphi/dt
        const double nearEnd = kPi * e / (1.0 + e);
        const double farEnd = kPi / (1.0 + e);
        if (!(nearEnd > 0.0)) continue;
        const double w = kHalfPi * kPi * std::cosh(t) * 2.0 * e / ((1.0 + e) * (1.0 + e));
        const double d0 = s < 0.0 ? nearEnd : farEnd, dPi = s < 0.0 ? farEnd : nearEnd;
        sum += w * g(logKanter(a, d0, dPi));
    }
    return sum * kStep / kPi;
}

// exp(w) E_nu(w) for nu > 1, w >= 1: the continued fraction by the modified Lentz method.
double scaledExpIntegral(double nu, double w) {
    constexpr double kTiny = 1e-300;
    double b = w + nu, c = 1.0 / kTiny, d = 1.0 / b, h = d;
    for (int32_t i = 1; i <= 1000; ++i) {
        const double an = -i * (nu - 1.0 + i);
        b += 2.0;
        d = 1.0 / (an * d + b);
        c = b + an / c;
        const double step = c * d;
        h *= step;
        if (std::fabs(step - 1.0) <= 1e-16) return h;
    }
    return NAN;
}

// Gamma(a k + 1) sin(pi a k) E_{ak+1}(w)/k! for w < 1, by the series of E_nu: the pole of
// Gamma(-a k) and that of the term j = m nearest a k cancel exactly in the sine's product.
double tiltedTermSeries(double a, int32_t k, double w, double logW) {
    const double ak = a * k;
    const double m = std::nearbyint(ak);
    const double delta = ak - m;
    const double logKFact = sfLogGamma(k + 1.0);
    const double g = std::exp(sfLogGamma(ak + 1.0) - logKFact);
    const double signM = std::fmod(m, 2.0) == 0.0 ? 1.0 : -1.0;
    const double sine = signM * std::sin(kPi * delta);
    const double sinc = delta == 0.0 ? kPi : std::sin(kPi * delta) / delta;
    double sum = 0.0, wj = 1.0; // wj = (-w)^j / j!
    for (int32_t j = 0; j <= 400; ++j) {
        sum += j == m ? signM * sinc * wj : sine * wj / (ak - j);
        wj *= -w / (j + 1);
        if (j > m && std::fabs(wj) <= 1e-18 * std::fabs(sum)) break;
    }
    return g * sum - kPi * std::exp(ak * logW - logKFact);
}

// The root of f(log x), which rises with log x, from t0: a bracket by steps of 1, doubling,
// then Illinois steps (bisection when they stall); f counts *evaluations, at most
// kMaxEvaluations. 0 with *logX, or 1.
template <class F>
uint32_t solveRising(F &&f, double t0, const int32_t *evaluations, double *logX) {
    double lo = t0, hi = t0, flo = 0.0, fhi = 0.0;
    if (!f(t0, &flo)) return 1;
    fhi = flo;
    double step = 1.0;
    while (flo > 0.0) {
        hi = lo;
        fhi = flo;
        lo -= step;
        step *= 2.0;
        if (*evaluations >= kMaxEvaluations || !f(lo, &flo)) return 1;
    }
    step = 1.0;
    while (fhi < 0.0) {
        lo = hi;
        flo = fhi;
        hi += step;
        step *= 2.0;
        if (*evaluations >= kMaxEvaluations || !f(hi, &fhi)) return 1;
    }
    // Illinois steps in log x, bisection when they stall
    int32_t side = 0;
    double t = lo;
    while (hi - lo > 4e-16 * std::fmax(1.0, std::fabs(lo) + std::fabs(hi))) {
        if (*evaluations >= kMaxEvaluations) return 1;
        t = (flo == fhi) ? 0.5 * (lo + hi) : lo - flo * (hi - lo) / (fhi - flo);
        if (!(t > lo && t < hi)) t = 0.5 * (lo + hi);
        double ft = 0.0;
        if (!f(t, &ft)) return 1;
        if (ft == 0.0) {
            lo = hi = t;
            break;
        }
        if (ft < 0.0) {
            lo = t;
            flo = ft;
            if (side == -1) fhi *= 0.5;
            side = -1;
        } else {
            hi = t;
            fhi = ft;
            if (side == 1) flo *= 0.5;
            side = 1;
        }
    }
    *logX = 0.5 * (lo + hi);
    return std::isfinite(*logX) ? 0u : 1u;
}

} // namespace

uint32_t famTweedieStableLogTail(double a, double logX, int32_t upper, double *logTail) {
    if (!(a > 0.0 && a < 1.0) || std::isnan(logX)) return 1;
    const double b = 1.0 - a;
    const double logU = -(a / b) * logX;
    const double logZ = -a * logX;
    // From a = 0.7 on the integrands turn within a short stretch for u up to about 1.5 as well
    // (the rule lost up to 7e-12 at a = 6/7 and z = 1.02): the series there up to z = 1.25.
    if (logZ <= (a >= 0.7 ? std::log(1.25) : 0.0)) {
        // the series for the upper tail (the lower one its complement, at least about 0.3):
        // the first term carries the value, the others a correction
        const double z = std::exp(logZ);
        double rel = 0.0, zk = 1.0, kFact = 1.0;
        const double first = sfLogGamma(a) + std::log(std::sin(kPi * a));
        for (int32_t k = 2; k <= 150; ++k) {
            zk *= z;
            kFact *= k;
            // the size without the sine, which may vanish for single k
            const double size = std::exp(sfLogGamma(a * k) - first) * zk / kFact;
            const double term = size * std::sin(kPi * a * k);
            rel += (k % 2 == 0) ? -term : term;
            if (size < 1e-18) break;
        }
        const double logS = first - std::log(kPi) + logZ + std::log1p(rel);
        *logTail = std::fmin(upper != 0 ? logS : std::log1p(-std::exp(logS)), 0.0);
        return std::isfinite(*logTail) ? 0u : 1u;
    }
    if (upper != 0) {
        if (logU > 700.0) {
            *logTail = 0.0;
            return 0;
        }
        const double u = std::exp(logU);
        const double v =
            kanterIntegral(a, [&](double logA) { return -sfExpm1(-u * std::exp(logA)); });
        // a tail within rounding of 1 is 1
        if (!(v > 0.0 && v <= 1.0 + 1e-12)) return 1;
        *logTail = std::fmin(std::log(v), 0.0);
        return std::isfinite(*logTail) ? 0u : 1u;
    }
    const double logA0 = (a * std::log(a) + b * std::log(b)) / b;
    const double uA0 = std::exp(logU + logA0);
    if (!std::isfinite(uA0)) {
        *logTail = -HUGE_VAL;
        return 1;
    }
    // A is least at 0: a difference below 0 is rounding (and times a large u would overflow)
    const double v = kanterIntegral(
        a, [&](double logA) { return std::exp(-uA0 * sfExpm1(std::fmax(logA - logA0, 0.0))); });
    if (!(v > 0.0 && v <= 1.0 + 1e-12)) return 1;
    *logTail = std::fmin(-uA0 + std::log(v), 0.0);
    return std::isfinite(*logTail) ? 0u : 1u;
}

uint32_t famTweedieStableQuantile(double a, double prob, int32_t upper, double *logX,
                                  int32_t *evaluations) {
    *evaluations = 0;
    if (!(a > 0.0 && a < 1.0) || !(prob > 0.0 && prob < 1.0)) return 1;
    // Solve on the smaller tail: P(S <= x) = prob is P(S > x) = 1 - prob (exact for prob >=
    // 0.5), and the same for the upper quantile.
    const bool up = upper != 0;
    const bool lowerTail = up ? prob > 0.5 : prob <= 0.5;
    const double target = std::log(up == lowerTail ? 1.0 - prob : prob);
    const double b = 1.0 - a;
    // f(log x): the log tail less its target, signed to rise with log x
    auto f = [&](double logX, double *v) -> bool {
        ++*evaluations;
        double lt = 0.0;
        if (famTweedieStableLogTail(a, logX, lowerTail ? 0 : 1, &lt) != 0 && lowerTail) {
            // a lower tail below the double range
            if (!(lt == -HUGE_VAL)) return false;
        }
        *v = lowerTail ? lt - target : target - lt;
        return !std::isnan(*v);
    };
    // Start from the leading term of the tail: exp(-u A(0)) below, z/Gamma(1 - a) above.
    double t0;
    if (lowerTail) {
        const double logA0 = (a * std::log(a) + b * std::log(b)) / b;
        t0 = -(b / a) * (std::log(-target) - logA0);
    } else {
        t0 = -(target + sfLogGamma(1.0 - a)) / a;
    }
    return solveRising(f, t0, evaluations, logX);
}

namespace {

// The record's fields for p > 2: 1 when they are finite.
int32_t fillRecord(double p, double mu, double phi, QVADDTweedieStable *s) {
    s->logCv2 = std::log(phi) + (p - 2.0) * std::log(mu);
    s->logD1 = -std::log(p - 2.0) - s->logCv2;
    s->a = (p - 2.0) / (p - 1.0);
    s->logC = std::log(p - 1.0) - std::log(p - 2.0) / s->a + (1.0 - 1.0 / s->a) * std::log(phi);
    s->logL = std::log(p - 1.0) + std::log(mu) + s->logCv2;
    s->L = (p - 1.0) * phi * std::pow(mu, p - 1.0);
    return std::isfinite(s->logC) && std::isfinite(s->logL) ? 1 : 0;
}

} // namespace

int32_t famTweedieStableLimit(double p, double mu, double phi, QVADDTweedieStable *s) {
    if (!(p >= 2.1 && p <= 8.0) || !(mu > 0.0) || !(phi > 0.0)) return 0;
    const int32_t finite = fillRecord(p, mu, phi, s);
    if (!(s->logD1 <= std::log(1e-16))) return 0;
    return finite;
}

int32_t famTweedieStableBeyond(double p, double mu, double phi, QVADDTweedieStable *s) {
    if (!(p > 8.0) || !(mu > 0.0) || !(phi > 0.0)) return 0;
    const double logD1 = -std::log(p - 2.0) - std::log(phi) - (p - 2.0) * std::log(mu);
    if (!(logD1 <= std::log(1e-16))) return 0;
    if (s) fillRecord(p, mu, phi, s);
    return 1;
}

int32_t famTweedieStableHolds(const QVADDTweedieStable *s, double p, double mu, double logY) {
    const double logD2 = logY - std::log(mu) - std::log(p - 1.0) - s->logCv2;
    return std::exp(s->logD1) + std::exp(s->a / (1.0 + s->a) * logD2) <= 1e-15 ? 1 : 0;
}

uint32_t famTweedieTiltedLogSurvival(const QVADDTweedieStable *s, double y, double *logSurv) {
    const double a = s->a;
    const double logY = std::log(y);
    const double logZ = -a * (logY - s->logC);
    if (std::isnan(logZ)) return 1;
    // Below c the tilt moves no tail by more than d1 + w < d1 + d1^(1/a): the stable one holds.
    if (logZ > 0.0) return famTweedieStableLogTail(a, logY - s->logC, 1, logSurv);
    // w directly where L is a normal double: through the logs it would carry an error of
    // |log y| ulps, which exp(-w) turns into w |log y| ulps of the tail
    const bool direct = s->L >= DBL_MIN && s->L <= DBL_MAX;
    const double w = direct ? y / s->L : std::exp(logY - s->logL);
    const double logW = direct && w >= DBL_MIN ? std::log(w) : logY - s->logL;
    if (w == HUGE_VAL) {
        // below exp(-w) and so below the double range
        *logSurv = -HUGE_VAL;
        return 0;
    }
    const bool fraction = w >= 1.0;
    const double z = std::exp(logZ);
    double sum = 0.0, zk = 1.0; // zk = z^(k-1)
    bool converged = false;
    for (int32_t k = 1; k <= 200; ++k) {
        const double ak = a * k;
        double term;
        if (fraction) {
            const double e = scaledExpIntegral(ak + 1.0, w);
            term = std::exp(sfLogGamma(ak + 1.0) - sfLogGamma(k + 1.0)) * std::sin(kPi * ak) * e;
        } else {
            term = tiltedTermSeries(a, k, w, logW);
        }
        sum += (k % 2 == 1) ? zk * term : -zk * term;
        // the size without the sine: E_{ak+1}(w) <= exp(-w)/(w + a k), and <= 1/(a k)
        const double size =
            std::exp(sfLogGamma(ak + 1.0) - sfLogGamma(k + 1.0)) * zk / ((fraction ? w : 0.0) + ak);
        if (k > 1 && size <= 1e-18 * std::fabs(sum)) {
            converged = true;
            break;
        }
        zk *= z;
    }
    if (!converged || !(sum > 0.0)) return 1;
    const double d1 = std::exp(s->logD1);
    *logSurv = std::fmin(d1 + logZ - std::log(kPi) + std::log(sum) - (fraction ? w : 0.0), 0.0);
    return std::isfinite(*logSurv) ? 0u : 1u;
}

uint32_t famTweedieTiltedQuantile(const QVADDTweedieStable *s, double logTarget, double logStart,
                                  double *logY, int32_t *evaluations) {
    *evaluations = 0;
    if (!(logTarget < 0.0) || std::isnan(logStart)) return 1;
    // the tail is below exp(-w): the root lies below w = -logTarget
    logStart = std::fmin(logStart, s->logL + std::log(-logTarget));
    auto f = [&](double t, double *v) -> bool {
        ++*evaluations;
        double ls = 0.0;
        if (famTweedieTiltedLogSurvival(s, std::exp(t), &ls) != 0) return false;
        *v = logTarget - ls;
        return true;
    };
    return solveRising(f, logStart, evaluations, logY);
}
