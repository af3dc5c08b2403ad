// Adaptive trapezoidal integration over the real line, a half-line or an interval.
//
// The range is mapped onto a variable u (kind 1: t = u; kind 2: t = A + u; kind 3:
// t = (uB + A)/(u + 1)); for kinds 2 and 3 the rule steps in s = log u, so the weighted
// value of a point is the integrand times dt/ds. A first pass walks from the centre
// outwards in both directions until three successive weighted values are negligible; each
// halving pass then adds the midpoints of the current grid over the same span (half a step
// beyond its ends) and compares the new estimate with the previous one.
//
// With exponent scaling the integrand returns f(t) b^-exponent and raises the request's
// exponent whenever a value would be too large; the running sums are then rescaled to the
// new exponent.
//
// Source: Trefethen and Weideman (2014), "The exponentially convergent trapezoidal rule", SIAM
// Review 56(3), 385-458.
#include <cmath>
#include <cstdint>

#include "qvsf.h"
#include "specfun/sf_internal.h"

using namespace qvsf;

namespace {

constexpr int32_t kDirectionMax = 10000;

// Sums of |weighted value|: the current grid's and the midpoints' of the pass in progress.
struct AbsSums {
    double grid, pass;
};

struct Walk {
    QVADDTrapezoidReq *r;
    double eps;
    // the two weighted values before the current one in this direction (stopping test) and
    // whether the direction has a previous value (missing-value replacement)
    double prev1, prev2;
    bool havePrev;
    AbsSums *abs;
};

// Rescales the running sums and the remembered values of the direction after the
// integrand changed the exponent. False when the factor is too large.
bool rescale(Walk &w) {
    QVADDTrapezoidReq *r = w.r;
    if (r->scaled == 0 || r->exponent == r->sumExponent) return true;
    const double lnPow =
        -(static_cast<double>(r->exponent) - static_cast<double>(r->sumExponent)) * r->logBase;
    double f;
    if (lnPow > kExpHigh) return false;
    f = lnPow < kExpLow ? 0.0 : std::exp(lnPow);
    r->sum *= f;
    r->estimate *= f;
    w.abs->grid *= f;
    w.abs->pass *= f;
    w.prev1 *= f;
    w.prev2 *= f;
    r->sumExponent = r->exponent;
    return true;
}

inline double abscissa(const QVADDTrapezoidReq *r, double u) {
    if (r->kind == 1) return u;
    if (r->kind == 2) return r->lower + u;
    return (u * r->upper + r->lower) / (u + 1.0);
}

inline double weightOf(const QVADDTrapezoidReq *r, double u) {
    if (r->kind == 1) return 1.0;
    if (r->kind == 2) return u;
    const double d = u + 1.0;
    return u / (d * d);
}

inline bool isLimit(const QVADDTrapezoidReq *r, double t) {
    if (r->kind == 1) return false;
    return t == r->lower || (r->kind == 3 && t == r->upper);
}

// Weighted value at u into *v. False on failure. *limit tells whether u is a range limit
// (such a point does not advance u).
bool pointValue(Walk &w, double u, double *v, bool *limit, bool mayRescale) {
    QVADDTrapezoidReq *r = w.r;
    *limit = false;
    if (!(std::fabs(u) <= qv::kSquareCap) || r->overflow != 0) return false;
    const double t = abscissa(r, u);
    if (isLimit(r, t)) {
        *limit = true;
        r->limitHit = 1;
        r->limitPoint = t;
        r->valueBeforeLimit = r->lastTerm;
        if (std::fabs(r->lastTerm) <= std::fabs(r->reference) * w.eps) {
            *v = 0.0;
        } else {
            if (r->strictLimits != 0) return false;
            *v = 0.0;
        }
        r->lastTerm = *v;
        return true;
    }
    double f = 0.0;
    if (r->integrand(t, r->userData, &f) != 0) return false;
    if (mayRescale && !rescale(w)) return false;
    double val;
    if (qvIsMissing(f) != 0) {
        if (!w.havePrev) return false; // no earlier value in this direction to stand in
        val = w.prev1;
    } else {
        val = weightOf(r, u) * f;
    }
    *v = val;
    r->lastTerm = val;
    return true;
}

// One direction of the first pass from the centre (dir +1 or -1). False on failure.
bool firstDirection(QVADDTrapezoidReq *r, double eps, int32_t dir, AbsSums *abs, int32_t *count) {
    const double h = r->step;
    const double signedH = dir > 0 ? h : -h;
    const double factor = r->kind == 1 ? 0.0 : std::exp(signedH);
    Walk w{r, eps, qv::kSquareCap, qv::kSquareCap, false, abs};
    double u = r->centre;
    double next = r->kind == 1 ? u + signedH : u * factor;
    for (int32_t k = 1; k <= kDirectionMax + 1; ++k) {
        double v;
        bool limit;
        if (!pointValue(w, next, &v, &limit, true)) return false;
        if (!limit) u = next;
        r->sum += v;
        abs->grid += std::fabs(v);
        if (std::fabs(r->sum) > qv::kSquareCap) {
            r->overflow = 1;
            return false;
        }
        const bool done = std::fabs(v) + std::fabs(w.prev1) + std::fabs(w.prev2) <=
                          std::fabs(r->termTolerance * r->sum);
        w.prev2 = w.prev1;
        w.prev1 = v;
        w.havePrev = true;
        if (done) {
            *count = k;
            return true;
        }
        next = r->kind == 1 ? u + signedH : u * factor;
    }
    // Never negligible within the point limit: the sum has not started converging (a first
    // step far too small for the integrand's scale), so any estimate would be a fraction of
    // the integral.
    return false;
}

// Midpoints of one direction in a halving pass: n points from c e^(+-h/2) with factor
// e^(+-h). Adds their weighted values into r->sum (their magnitudes into abs->pass). False
// on failure.
bool midDirection(QVADDTrapezoidReq *r, double eps, int32_t dir, int64_t n, AbsSums *abs) {
    const double h = r->step;
    const double signedH = dir > 0 ? h : -h;
    Walk w{r, eps, qv::kSquareCap, qv::kSquareCap, false, abs};
    double u, factor = 0.0;
    if (r->kind == 1) {
        u = r->centre + 0.5 * signedH;
    } else {
        factor = std::exp(signedH);
        u = r->centre * std::exp(0.5 * signedH);
    }
    for (int64_t k = 0; k < n; ++k) {
        double v;
        bool limit;
        if (!pointValue(w, u, &v, &limit, true)) return false;
        r->sum += v;
        abs->pass += std::fabs(v);
        if (std::fabs(r->sum) > qv::kSquareCap) {
            r->overflow = 1;
            return false;
        }
        w.prev2 = w.prev1;
        w.prev1 = v;
        w.havePrev = true;
        if (!limit) u = r->kind == 1 ? u + signedH : u * factor;
    }
    return true;
}

inline int32_t saturate(int64_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v); }

// Value compared between passes: the estimate, or with scaling its base-b logarithm plus
// the exponent.
inline double compared(const QVADDTrapezoidReq *r, double e) {
    if (r->scaled == 0) return e;
    return std::log(e) * r->invLogBase + static_cast<double>(r->exponent);
}

} // namespace

int32_t quadTrapezoid(QVADDTrapezoidReq *r, double *result) {
    const double eps = r->tolerance;
    const double h0 = r->step0;
    if (!(eps > 0.0) || !(h0 > 0.0) || r->integrand == nullptr || r->kind < 1 || r->kind > 3)
        return 1;
    const double kappa = r->marker == 1234567 ? std::pow(eps, 0.75) : std::sqrt(eps);
    const int64_t pointLimit = r->pointLimit > 32767 ? r->pointLimit : 32767;
    r->estimate = 0.0;
    r->countDown = r->countUp = kDirectionMax;
    r->termTolerance = eps * 0.33333333333333;
    if (r->scaled != 0) {
        r->logBase = std::log(r->scaleBase);
        r->invLogBase = 1.0 / r->logBase;
    }
    r->step = r->halfStep = r->step0 = h0;
    const double A = r->lower, B = r->upper;
    const double widthFactor = r->kind == 3 ? B - A : 1.0;
    if (r->kind == 3) r->width = B - A;

    double c;
    if (r->kind == 2) {
        c = r->centre - A;
        if (!(c > 0.0)) c = h0;
    } else if (r->kind == 3) {
        if (std::fabs(B) * qv::kSqrtHalfUlpDec > std::fabs(r->centre - B)) {
            c = 1.0;
        } else {
            c = (r->centre - A) / (B - r->centre);
            if (c < 0.0) c = 1.0;
        }
    } else {
        c = r->centre;
    }
    r->centre = c;

    // centre
    AbsSums abs{0.0, 0.0};
    {
        Walk w{r, eps, qv::kSquareCap, qv::kSquareCap, false, &abs};
        double v;
        bool limit;
        if (!(std::fabs(c) <= qv::kSquareCap)) return 1;
        if (!pointValue(w, c, &v, &limit, false)) return 1;
        r->estimate = v;
        r->lastTerm = v;
        if (qvIsMissing(v) != 0 || !(std::fabs(v) >= 1.0 / (eps * DBL_MAX)) || r->overflow != 0)
            return 1;
    }
    if (r->scaled != 0) r->sumExponent = r->exponent;
    abs.grid = std::fabs(r->estimate);

    // first pass
    r->sum = 0.0;
    r->reference = r->scaled != 0 ? static_cast<double>(r->exponent) + 1.0 : 1.0;
    int32_t nUp = kDirectionMax, nDown = kDirectionMax;
    if (!firstDirection(r, eps, +1, &abs, &nUp)) return 1;
    r->countUp = nUp;
    r->reference = r->scaled != 0 ? r->sum + static_cast<double>(r->exponent) : r->sum;
    if (r->overflow != 0) return 1;
    if (!firstDirection(r, eps, -1, &abs, &nDown)) return 1;
    r->countDown = nDown;

    double h = r->step;
    double E = (r->sum + r->estimate) * h;
    r->reference = r->scaled != 0 ? E + static_cast<double>(r->exponent) : E;
    E *= widthFactor;
    r->estimate = E;

    // halving passes
    r->halvings = 0;
    r->halfStep = 0.5 * h;
    int64_t up = nUp, down = nDown;
    int64_t usedUp = nUp, usedDown = nDown; // the budgets of countUp and countDown, unsaturated
    // whether the pass before saw the integrand at the grid's size (true before the first)
    bool prevResolved = true;
    for (;;) {
        r->halvings += 1;
        if (r->halvings > r->maxHalvings) return 1;
        r->sum = 0.0; // M, the sum of the midpoints
        abs.pass = 0.0;
        if (!midDirection(r, eps, +1, up + 1, &abs)) return 1;
        if (!midDirection(r, eps, -1, down + 1, &abs)) return 1;
        E = r->estimate; // rescaled along with the sums
        const double En = (E + h * r->sum * widthFactor) * 0.5;
        // The midpoints must see the integrand at the size the grid saw it (their sums of
        // magnitudes within a factor of 2): a grid whose points fall only in the tails of the
        // mass halves its estimate pass by pass (the midpoints add nothing) or jumps when one
        // lands on the mass, and neither is convergence, whatever the size of the estimate.
        // (the pass has as many points as the grid, one beside each)
        const bool resolved = abs.pass >= 0.5 * abs.grid && abs.pass <= 2.0 * abs.grid;
        const double gridBefore = abs.grid;
        abs.grid += abs.pass;
        r->estimate = En;
        h *= 0.5;
        r->step = h;
        r->halfStep = 0.5 * h;
        up *= 2;
        down *= 2;
        // running point budgets: a direction fails once the points it has been given so far
        // (first pass plus the doubled counts of the passes before this one) exceed the limit
        if (usedUp > pointLimit || usedDown > pointLimit) return 1;
        usedUp += up;
        usedDown += down;
        r->countUp = saturate(usedUp);
        r->countDown = saturate(usedDown);

        const double pe = compared(r, E), ne = compared(r, En);
        const double diff = std::fabs(pe - ne);
        r->relChange = ne == 0.0 ? qv::kSquareCap : diff / std::fabs(ne);
        bool done = false;
        if (r->rule == 0) {
            // The absolute tolerance stands for an integral near zero, not for a grid that has
            // not met the mass yet: it is taken only once the midpoints' and the grid's sums of
            // magnitudes (the same sum of |f| once resolved) agree to the relative tolerance.
            const double k = std::fabs(kappa * ne);
            const double big = abs.pass > gridBefore ? abs.pass : gridBefore;
            done = diff < k || (diff < eps && std::fabs(abs.pass - gridBefore) <= kappa * big);
        } else if (r->rule == 1) {
            done = diff < std::fabs(kappa * ne);
            if (!done && r->scaled != 0 && r->stopNearZero != 0 && std::fabs(ne) < eps) done = true;
        }
        // A pass that first resolves the mass after one that did not is not convergence
        // either: a mass midway between a grid point and a midpoint gives the grid and the
        // midpoints the same sum, and two estimates that agree by that symmetry alone (a
        // bump 23 wide halfway between 0 and -55 was taken at 6% off); the next pass decides.
        if (done && resolved && prevResolved) {
            *result = En;
            return 0;
        }
        prevResolved = resolved;
    }
}
