// The positive stable law of index a in (0, 1), E exp(-s S) = exp(-s^a): the limit of the
// Tweedie law for p > 2 when its coefficient of variation is so large that the exponential
// tilt of its stable part acts only far beyond the quantiles asked for.
//
// Tails: the lower one by Kanter's integral
//   P(S <= x) = (1/pi) int_0^pi exp(-u A(t)) dt,  u = x^(-a/(1-a)),
//   A(t) = (sin(a t)^a sin((1-a) t)^(1-a) / sin t)^(1/(1-a)),
// with its least value A(0) taken out (exp(-u A(0)) times an integral of order 1); the upper
// one by the same integral of -expm1(-u A(t)). Where z = x^-a <= 1 (u <= 1, where those
// integrands turn within a short stretch near pi) both come from the series
//   P(S > x) = (1/pi) sum_{k>=1} (-1)^(k+1) Gamma(a k) sin(pi a k) z^k / k!,
// whose terms fall like k^(-(1-a) k): within 100 terms to 1e-18 for a <= 6/7. The integrals
// run by the tanh-sinh rule (step 1/32 in t, |t| <= 6.5) on the distances to both ends, so
// that neither end loses digits.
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

} // namespace

uint32_t famTweedieStableLogTail(double a, double logX, int32_t upper, double *logTail) {
    if (!(a > 0.0 && a < 1.0) || std::isnan(logX)) return 1;
    const double b = 1.0 - a;
    const double logU = -(a / b) * logX;
    const double logZ = -a * logX;
    if (logZ <= 0.0) {
        // the series for the upper tail (the lower one its complement, at least about 0.3):
        // the first term carries the value, the others a correction
        const double z = std::exp(logZ);
        double rel = 0.0, zk = 1.0, kFact = 1.0;
        const double first = sfLogGamma(a) + std::log(std::sin(kPi * a));
        for (int32_t k = 2; k <= 100; ++k) {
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
    // f rises with log x; bracket by steps of 1, doubling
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

int32_t famTweedieStableLimit(double p, double mu, double phi, QVADDTweedieStable *s) {
    if (!(p >= 2.1 && p <= 8.0) || !(mu > 0.0) || !(phi > 0.0)) return 0;
    s->logCv2 = std::log(phi) + (p - 2.0) * std::log(mu);
    s->logD1 = -std::log(p - 2.0) - s->logCv2;
    if (!(s->logD1 <= std::log(1e-16))) return 0;
    s->a = (p - 2.0) / (p - 1.0);
    s->logC = std::log(p - 1.0) - std::log(p - 2.0) / s->a + (1.0 - 1.0 / s->a) * std::log(phi);
    return std::isfinite(s->logC) ? 1 : 0;
}

int32_t famTweedieStableHolds(const QVADDTweedieStable *s, double p, double mu, double logY) {
    const double logD2 = logY - std::log(mu) - std::log(p - 1.0) - s->logCv2;
    return std::exp(s->logD1) + std::exp(s->a / (1.0 + s->a) * logD2) <= 1e-15 ? 1 : 0;
}
