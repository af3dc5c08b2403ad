// Digamma, a difference of digammas without cancellation, and trigamma.
//
// Source: Abramowitz and Stegun (1964), Handbook of Mathematical Functions, 6.3 and 6.4
// (recurrence, reflection and asymptotic series).
#include <cmath>
#include <cstdint>

#include "qvsf.h"
#include "specfun/sf_internal.h"

using namespace qvsf;

namespace {

// psi on [1, 2] about its zero x0: psi(z) = u A1(u) / (1 + u B1(u)), u = z - x0
constexpr double kA1[7] = {0.9676722454476212,    1.204498326430075,    0.5378360457327382,
                           0.10584618401804752,   0.008905175232167111, 0.0002457423193842438,
                           4.6358835743887255e-07};
constexpr double kB1[6] = {1.7022927992025696,  1.067560678680108,    0.31252643484142645,
                           0.04399281485507783, 0.002693446899164847, 5.07487259536148e-05};
constexpr double kPsiZero = 1.4616321449683622;
// the zero less its double, 1.46163214496836234126... - kPsiZero: u taken from the double alone
// leaves psi 9.2e-17 off at the zero (7e-13 relative at psi(1.4615) = -1.3e-4)
constexpr double kPsiZeroLow = 9.5499954299656977e-17;
// psi' on [5, 6): A2(u) / (1 + u B2(u)), u = z - 6.5
constexpr double kA2[6] = {0.16628453574995825,  0.0993741848240434,    0.0223858766303939,
                           0.002253271559834363, 8.552400851648394e-05, -1.3926211662443963e-15};
constexpr double kB2[5] = {0.7635231680342955, 0.23383445541222814, 0.035912632976248214,
                           0.002766415611841837, 8.552400846207363e-05};

// True when x (< 0.5) is at or within the pole tolerance of 0 or a negative integer.
inline bool nearNonPositiveInteger(double x) {
    const double ax = -x;
    return std::fabs(std::floor(0.5 - x) + x) < 1e-12 * (ax > 1.0 ? ax : 1.0);
}

// psi(x) by reflection, recurrence and the rational form or the asymptotic series.
// Returns false at a pole or below -2147483647.
bool psi(double x, double *out) {
    double acc = 0.0, z = x;
    if (x < 0.5) {
        if (x < -2147483647.0) return false;
        if (nearNonPositiveInteger(x)) return false;
        double s = 0.0, c = 0.0;
        sinCosPi(x, &s, &c);
        acc = -kPi * c / s;
        z = 1.0 - x;
    }
    if (z >= 20.0 || isNaN(z)) {
        const double w = 1.0 / (z * z);
        *out = acc - 0.5 / z + std::log(z) - w * digammaAsymP(w);
        return true;
    }
    while (z > 2.0) {
        z = z - 1.0;
        acc = acc + 1.0 / z;
    }
    while (z < 1.0) {
        acc = acc - 1.0 / z;
        z = z + 1.0;
    }
    const double u = (z - kPsiZero) - kPsiZeroLow; // z - kPsiZero is exact on [1, 2]
    *out = u * horner(kA1, u) / (1.0 + u * horner(kB1, u)) + acc;
    return true;
}

} // namespace

int32_t sfDigamma(double x, double *result) {
    if (psi(x, result)) return 0;
    *result = kMissing;
    return 1;
}

namespace {

// psi(lo) - psi(hi) for lo, hi >= 20 from the two asymptotic series, the logarithms
// combined first: log(lo/hi) - (hi - lo)/(2 lo hi) - wlo P(wlo) + whi P(whi).
double asymDiff(double lo, double hi, double acc) {
    const double wlo = 1.0 / (lo * lo);
    const double whi = 1.0 / (hi * hi);
    const double logRatio = hi > 2.0 * lo ? std::log(lo / hi) : sfLog1p((lo - hi) / hi);
    return logRatio - 0.5 * (hi - lo) / (lo * hi) + acc - wlo * digammaAsymP(wlo) +
           whi * digammaAsymP(whi);
}

} // namespace

int32_t sfDigammaDiff(double a, double b, double *result) {
    // Only equal arguments short-cut to 0: a relative threshold would return 0 for
    // (1e15 + 0.5, 1e15) or (y + k, k) with a large k, where the difference is what the
    // caller needs; near-equal arguments are handled without cancellation below.
    if (a == b) {
        *result = 0.0;
        return 0;
    }
    // psi grows without bound at +inf: the difference is +-inf there; -inf has no limit
    if (a == -HUGE_VAL || b == -HUGE_VAL) {
        *result = 0.0;
        return 1;
    }
    if (a == HUGE_VAL || b == HUGE_VAL) {
        *result = a == HUGE_VAL ? HUGE_VAL : -HUGE_VAL;
        return 0;
    }
    const bool swapped = a > b;
    double lo = swapped ? b : a;
    const double hi = swapped ? a : b;
    double r;
    if (hi > 20.0 && hi - lo < 1000.0 && hi < 9007199254740992.0) {
        // The recurrence below divides by every lo + j; a pole among them fails as on the
        // general road instead of dividing by zero.
        if (lo < 0.5 && nearNonPositiveInteger(lo)) {
            *result = 0.0;
            return 1;
        }
        double acc = 0.0;
        while (hi - lo > 1.0) {
            acc = acc - 1.0 / lo;
            lo = lo + 1.0;
        }
        r = asymDiff(lo, hi, acc);
    } else if (lo >= 20.0) {
        // Both on the asymptotic road: subtracting two values of about log(lo) would cancel
        // (relative 1e-13 for (1e5 + 1000, 1e5)), so the series are differenced directly.
        r = asymDiff(lo, hi, 0.0);
    } else {
        double pl, ph;
        if (!psi(lo, &pl) || !psi(hi, &ph)) {
            *result = 0.0;
            return 1;
        }
        r = pl - ph;
    }
    *result = swapped ? -r : r;
    return 0;
}

double sfTrigamma(double x, uint32_t *flag) {
    double acc = 0.0, r = 0.0, z = x;
    bool reflected = false;
    *flag = 0;
    if (x < 0.5) {
        double s = 0.0, c = 0.0;
        sinCosPi(x, &s, &c);
        if (std::fabs(s) < 1e-12) {
            *flag = 1;
            return -1e35;
        }
        const double q = kPi / s;
        r = q * q;
        z = 1.0 - x;
        reflected = true;
    }
    if (z > 1e35) return 1.0 / z;
    double t;
    if (z > 25.0) {
        const double w = 1.0 / z;
        const double v = w * w;
        t = w * (1.0 + w * (0.5 + w * (0.16666666666666666 +
                                       v * (-0.03333333333333333 +
                                            v * (0.023809523809523808 +
                                                 v * (-0.03333333333333333 +
                                                      v * (0.07575757575757576 +
                                                           v * (-0.2531135531135531))))))));
    } else {
        while (z < 6.0) {
            acc = acc + 1.0 / (z * z);
            z = z + 1.0;
        }
        while (z >= 6.0) {
            z = z - 1.0;
            acc = acc - 1.0 / (z * z);
        }
        const double u = z - 6.5;
        t = horner(kA2, u) / (1.0 + u * horner(kB2, u));
        t = t + acc;
    }
    return reflected ? r - t : t;
}
