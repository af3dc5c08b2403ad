// Discrete quantile search: finds where a non-decreasing function of an integer point
// crosses a target, working on the logit of the lower-tail probability. The full variant
// brackets the crossing by geometric expansion from a start value and refines it by
// integer bisection or by a secant on log-log transformed points closed by an integer walk.
#include <cmath>
#include <cstdint>

#include "qvadd_tweedie.h"
#include "qvconst.h"
#include "qvmissing.h"
#include "qvsf.h"

namespace {

constexpr double kTolFloor = 1.053671212772351e-8;
constexpr uint32_t kMissingTarget = 12345677u;
constexpr uint32_t kStartAboveLimit = 12345679u;
constexpr int32_t kMaxRounds = 32;

// e^z / (1 + e^z) without overflow.
double logistic(double z) {
    if (z >= 0.0) return 1.0 / (1.0 + std::exp(-z));
    const double e = std::exp(z);
    return e / (1.0 + e);
}

// Working value of the point just evaluated, by mode.
void workingValue(QVADDQuantileSearch *s) {
    switch (s->mode) {
    case 0:
        if (s->ownScale == 1) return;
        if (s->prob > 0.999999999) {
            s->prob = 0.999999999;
            s->clampCode = 1;
        } else if (s->prob < 1e-15) {
            s->prob = 1e-15;
            s->clampCode = 2;
        } else {
            s->clampCode = 0;
        }
        s->z = std::log(s->prob / (1.0 - s->prob));
        return;
    case 1: {
        const double l = *s->logProbRef;
        s->z = l == 0.0 ? -qv::kSquareCap : std::log(-sfExpm1(l)) - l;
        return;
    }
    case 2: {
        const double l = *s->logProbRef;
        s->z = l == 0.0 ? qv::kSquareCap : l - std::log(-sfExpm1(l));
        return;
    }
    default: return;
    }
}

// Evaluates the objective at floor(v) held inside the limits; false when it failed.
bool evaluate(QVADDQuantileSearch *s, double v) {
    double x = std::floor(v);
    if (x < s->lowerLimit) x = s->lowerLimit;
    if (x > s->upperLimit) x = s->upperLimit;
    s->x = x;
    s->xInt = std::trunc(x);
    if (s->objective(s) != 0) return false;
    workingValue(s);
    return true;
}

bool closeTo(double z, double zTarget, double tol) {
    return std::fabs(z - zTarget) <= tol * std::fabs(zTarget);
}

// The end of an expansion: one that ran into a limit or out of rounds without enclosing the
// target has no bracket (status 1).
uint32_t bracketOutcome(QVADDQuantileSearch *s, bool found, int32_t rounds) {
    if (found && rounds < kMaxRounds) return 0;
    s->status = 1;
    return 1;
}

// Bracket by expansion from start. Returns 0 to go on with the refinement, 2 when the
// search is finished with result 0, 1 on failure.
uint32_t expand(QVADDQuantileSearch *s) {
    if (s->mode != 0 && s->mode != 1) return 1;
    if (qvIsMissing(s->prob)) {
        s->status = kMissingTarget;
        return 1;
    }
    if (s->mode == 0) {
        s->target = s->prob;
        s->zTarget = std::log(s->prob / (1.0 - s->prob));
    } else {
        s->target = *s->logProbRef;
        s->zTarget = std::log(-sfExpm1(s->target)) - s->target;
    }
    const double target = s->target;
    const double zTarget = s->zTarget;
    s->upper = s->start;
    if (!evaluate(s, s->start)) return 1;
    s->zUpper = s->z;
    s->probAtUpper = s->prob;
    const double first = s->mode == 0 ? s->prob : s->z;
    const double firstTarget = s->mode == 0 ? target : zTarget;
    int32_t rounds = 0;
    bool found = false;
    if (first < firstTarget) {
        while (rounds < kMaxRounds) {
            ++rounds;
            s->lower = s->upper;
            s->zLower = s->z;
            s->probAtLower = s->prob;
            double up = std::ceil(s->growth * s->upper);
            if (up > s->upperLimit) up = s->upperLimit;
            s->upper = up;
            if (!evaluate(s, up)) return 1;
            s->zUpper = s->z;
            s->probAtUpper = s->prob;
            if (s->mode == 0 ? s->prob >= target : s->z >= zTarget) {
                found = true;
                break;
            }
        }
    } else if (first > firstTarget) {
        s->lower = s->upper;
        while (rounds < kMaxRounds) {
            ++rounds;
            s->upper = s->lower;
            s->zUpper = s->z;
            s->probAtUpper = s->prob;
            double lo = std::floor(s->shrink * s->lower);
            if (lo < s->lowerLimit) lo = s->lowerLimit;
            s->lower = lo;
            if (!evaluate(s, lo)) return 1;
            if (s->lower == s->upper) return 2; // the lower limit is reached
            s->probAtLower = s->prob;
            s->zLower = s->z;
            // Strictly below: a lower end exactly at the target would leave the bracket one step
            // above the smallest point that reaches it.
            if (s->mode == 0 ? s->prob < target : s->z < zTarget) {
                found = true;
                break;
            }
        }
    } else if (first == firstTarget) {
        s->xInt = s->start;
        s->lower = s->start;
        s->upper = s->start;
        return 2;
    } else {
        return 1; // the objective gave a NaN
    }

    if (bracketOutcome(s, found, rounds) != 0) return 1;
    if (s->mode == 1 && (s->zLower <= -qv::kSquareCap || s->zUpper >= qv::kSquareCap)) {
        // An end whose log probability was exactly 0: bisect until both ends carry values.
        int32_t r = 0;
        while (s->upper - s->lower > 1.0 &&
               !(s->zLower > -qv::kSquareCap && s->zUpper < qv::kSquareCap) && r < kMaxRounds) {
            ++r;
            const double m = std::trunc((s->lower + s->upper) * 0.5);
            if (!evaluate(s, m)) return 1;
            if (s->z < zTarget) {
                s->lower = m;
                s->zLower = s->z;
            } else if (s->z > zTarget) {
                s->upper = m;
                s->zUpper = s->z;
            } else {
                s->zUpper = s->z;
                s->zLower = s->z;
                s->xInt = m;
                s->lower = m;
                s->upper = m;
                return 2;
            }
        }
        if (bracketOutcome(s, true, r) != 0) return 1;
        s->status = 0;
        return 0;
    }
    return 0;
}

// Where the point just evaluated lies against the target: -1 below, 1 above, 0 equal, 2
// unordered (a NaN). Mode 0 compares probabilities; the other modes compare working values,
// since their objectives report log probabilities and the probability field need not be
// a lower-tail probability there.
int32_t sideOfTarget(const QVADDQuantileSearch *s, bool byWorking) {
    const double a = byWorking ? s->z : s->prob;
    const double b = byWorking ? s->zTarget : s->target;
    if (a < b) return -1;
    if (a > b) return 1;
    if (a == b) return 0;
    return 2;
}

// Probabilities of the current point and of the target for the relative closeness tests:
// mode 0 the probabilities themselves; the other modes, from the working values, the tail
// that is the smaller one at the target (a tiny tail whose complement rounds to 1 would make
// every point look close).
bool upperTailSmaller(const QVADDQuantileSearch *s) { return s->zTarget > 0.0; }
double pointProb(const QVADDQuantileSearch *s) {
    if (s->mode == 0) return s->prob;
    return upperTailSmaller(s) ? logistic(-s->z) : logistic(s->z);
}
double targetProb(const QVADDQuantileSearch *s) {
    if (s->mode == 0) return s->target;
    return upperTailSmaller(s) ? logistic(-s->zTarget) : logistic(s->zTarget);
}

// Both ends onto the point just evaluated, whose value matches the target.
// The bracket end on the side of the target where the point m lies (side < 0: below) takes
// m with its probability and working value.
void moveEnd(QVADDQuantileSearch *s, int32_t side, double m) {
    if (side < 0) {
        s->lower = m;
        s->probAtLower = s->prob;
        s->zLower = s->z;
    } else {
        s->upper = m;
        s->probAtUpper = s->prob;
        s->zUpper = s->z;
    }
}

void collapse(QVADDQuantileSearch *s, double m) {
    s->lower = m;
    s->upper = m;
    s->x = m;
    s->xInt = m;
    s->probAtLower = s->prob;
    s->probAtUpper = s->prob;
    s->zLower = s->z;
    s->zUpper = s->z;
}

// A point within 1e-12 (relative) of the target, or equal to it, is the answer itself: both
// ends collapse onto it, so that the result (upper) is that point and not the bracket as it
// stood before.
uint32_t bisect(QVADDQuantileSearch *s) {
    const bool byWorking = s->mode != 0;
    int32_t rounds = 0;
    while (s->upper - s->lower > 1.0 && rounds < kMaxRounds) {
        ++rounds;
        const double m = std::trunc((s->lower + s->upper) * 0.5);
        if (!evaluate(s, m)) return 1;
        const double pt = targetProb(s);
        const int32_t side = sideOfTarget(s, byWorking);
        if (side == 2) return 1;
        if (side == 0 || std::fabs(pointProb(s) - pt) < 1e-12 * pt) {
            collapse(s, s->xInt);
            s->status = 0;
            return 0;
        }
        moveEnd(s, side, m);
    }
    if (rounds < kMaxRounds) {
        s->status = 0;
        return 0;
    }
    s->status = 1;
    return 1;
}

uint32_t transformedSecant(QVADDQuantileSearch *s) {
    if (s->toScale == nullptr || s->fromScale == nullptr) {
        s->toScale = famLogLogScale;
        s->fromScale = famLogLogScaleInverse;
    }
    const double zTarget = s->zTarget;
    // The walk starts from the working value of its candidate point.
    if (closeTo(s->zLower, zTarget, s->tol)) {
        s->x = s->lower;
        s->z = s->zLower;
        return famQuantileWalk(s);
    }
    if (closeTo(s->zUpper, zTarget, s->tol)) {
        s->x = s->upper;
        s->z = s->zUpper;
        return famQuantileWalk(s);
    }
    double a = s->lower, za = s->zLower;
    double b = s->upper, zb = s->zUpper;
    double c = b;
    for (int32_t round = 0; round < 33; ++round) {
        const double ta = s->toScale(a, s);
        const double tb = s->toScale(b, s);
        const double t = ta + (zTarget - za) * (tb - ta) / (zb - za);
        c = s->fromScale(t, s);
        // Equal working values at the two iterates (or an infinite transform) give no secant
        // point: take the middle of the bracket instead.
        if (!std::isfinite(c)) c = std::trunc((s->lower + s->upper) * 0.5);
        if (c < s->lower) c = s->lower;
        if (c > s->upper) c = s->upper;
        if (std::trunc(c) == std::trunc(b)) {
            s->x = c;
            s->z = zb;
            return famQuantileWalk(s);
        }
        c = std::floor(c);
        if (!evaluate(s, c)) return 1;
        if (closeTo(s->z, zTarget, s->tol)) {
            s->x = c;
            return famQuantileWalk(s);
        }
        if (s->z < zTarget) {
            s->lower = c;
            s->zLower = s->z;
        } else {
            s->upper = c;
            s->zUpper = s->z;
        }
        a = b;
        za = zb;
        b = c;
        zb = s->z;
    }
    s->status = 1;
    s->lower = std::trunc(c);
    s->upper = std::trunc(c) + 1.0;
    s->x = c;
    s->xInt = c;
    return 1;
}

} // namespace

double famLogLogScale(double x, QVADDQuantileSearch *s) {
    const double u = (x + 1.0 - s->lowerLimit) / s->upperLimit;
    return -std::log(-std::log(u));
}

double famLogLogScaleInverse(double t, QVADDQuantileSearch *s) {
    const double w = -t > qv::kExpHigh ? 0.0 : std::exp(-std::exp(-t));
    return w * s->upperLimit + s->lowerLimit - 1.0;
}

uint32_t famQuantileWalk(QVADDQuantileSearch *s) {
    double c = std::floor(s->x);
    const double zTarget = s->zTarget;
    const double pT = logistic(zTarget);
    if (std::fabs(s->z - zTarget) <= 1e-12 * std::fabs(zTarget)) {
        s->x = c;
        s->upper = c;
        s->lower = c;
        return 0;
    }
    // Closeness of a point left by the walk to the target probability, compared on the tail
    // that is the smaller one at the target: on the other tail's scale every tiny tail would
    // count as close and the walk would stop short (a tiny upper tail in mode 1, a tiny lower
    // tail in any mode).
    const bool upperTail = zTarget > 0.0;
    const double pRef = upperTail ? logistic(-zTarget) : pT;
    auto isClose = [&](double z) {
        const double pz = upperTail ? logistic(-z) : logistic(z);
        return std::fabs(pRef - pz) < s->tol * pRef;
    };
    bool close = false;
    int32_t steps = 0;
    if (s->z < zTarget) {
        for (;;) {
            if (steps >= kMaxRounds - 1) {
                s->status = 1;
                return 1;
            }
            ++steps;
            if (isClose(s->z)) close = true;
            s->lower = c;
            s->zLower = s->z;
            c += 1.0;
            if (!evaluate(s, c)) return 1;
            s->upper = c;
            s->zUpper = s->z;
            if (s->z >= zTarget) break;
        }
        if (close) {
            c -= 1.0;
            if (!evaluate(s, c)) return 1;
            s->zUpper = s->z;
            s->x = c;
            s->upper = c;
            s->lower = c;
            s->xInt = c;
        }
        return s->status;
    }
    if (s->z > zTarget) {
        for (;;) {
            if (steps >= kMaxRounds - 1) {
                s->status = 1;
                return 1;
            }
            ++steps;
            if (isClose(s->z)) close = true;
            s->upper = c;
            s->zUpper = s->z;
            if (c <= s->lowerLimit) {
                // Still above the target at the lower limit: the limit is the answer.
                s->lower = c;
                s->zLower = s->z;
                s->x = c;
                return s->status;
            }
            c -= 1.0;
            if (!evaluate(s, c)) return 1;
            s->lower = c;
            s->zLower = s->z;
            // A point exactly at the target reaches it: the walk goes on below it, so that upper
            // ends as the smallest point whose value reaches the target.
            if (s->z < zTarget) break;
        }
        s->z = s->zUpper;
        if (close) {
            // The points left above the target came close to it; the answer stays the smallest
            // point above the target, collapsed onto and re-evaluated there.
            c = s->upper;
            if (!evaluate(s, c)) return 1;
            s->zLower = s->z;
            s->x = c;
            s->upper = c;
            s->lower = c;
            s->xInt = c;
        }
        return s->status;
    }
    return 1; // NaN working value
}

uint32_t famQuantileSearchFull(QVADDQuantileSearch *s) {
    if (!(s->tol >= kTolFloor)) s->tol = kTolFloor;
    if (std::isnan(s->start) || s->objective == nullptr) return 1;
    if (s->start < s->lowerLimit) return 1;
    if (s->start > s->upperLimit) {
        s->x = s->upperLimit;
        return kStartAboveLimit;
    }
    if (s->bracketGiven == 0) {
        const uint32_t r = expand(s);
        if (r == 2) return 0;
        if (r != 0) return 1;
    } else {
        s->target = s->prob;
        s->zTarget = std::log(s->prob / (1.0 - s->prob));
        if (!evaluate(s, s->lower)) return 1;
        s->zLower = s->z;
        s->probAtLower = s->prob;
        if (!evaluate(s, s->upper)) return 1;
        s->zUpper = s->z;
        s->probAtUpper = s->prob;
    }
    if (s->lower == s->upper) return 0;
    if (s->method == 1) return bisect(s);
    if (s->method == 2) {
        if (s->transformedSecant != 1) return famQuantileFalsePosition(s);
        return s->ownScale == 1 ? transformedSecant(s) : famQuantileProbSecant(s);
    }
    return 1;
}

namespace {

// ---- the short variant and the further refinements -------------------------------------

// How a refinement evaluates: the short evaluation (the point as given, truncated; the
// probability clamped and its logit as working value, whatever the mode) or the evaluation
// of the full variant (floor, limits, working value by mode); and whether it compares with
// the target by working values (the full variant outside mode 0) or by probabilities.
struct Way {
    bool shortEval;
    bool byWorking;
};

void shortValue(QVADDQuantileSearch *s) {
    double p = s->prob;
    if (p < 1e-15) p = 1e-15;
    if (p > 0.999999999) p = 0.999999999;
    s->prob = p;
    s->z = std::log(p / (1.0 - p));
}

bool evalBy(QVADDQuantileSearch *s, double v, const Way &w) {
    if (!w.shortEval) return evaluate(s, v);
    s->x = v;
    s->xInt = std::trunc(v);
    if (s->objective(s) != 0) return false;
    shortValue(s);
    return true;
}

// The refinements below narrow the bracket; this finish turns what they leave into the
// result convention: upper the smallest integer point whose value reaches the target and
// lower = upper - 1 below it (or both at a lower limit that already reaches it). Both ends
// are evaluated afresh at their integer parts; an end that does not lie on its side is
// mended: an upper end below the target is a failure (status 1, result 1: nothing in the
// bracket reaches the target), a lower end at or above the target walks down one point at a
// time (at most 32 steps) until it lies below, or stops at lowerLimit, which is then the
// answer. Integer bisection closes the rest (at most 64 rounds, enough for any span of
// doubles). Every loop is bounded.
uint32_t integerFinish(QVADDQuantileSearch *s, const Way &w) {
    double lo = std::floor(s->lower), hi = std::floor(s->upper);
    if (lo < s->lowerLimit) lo = s->lowerLimit;
    if (hi > s->upperLimit) hi = s->upperLimit;
    if (!evalBy(s, hi, w)) return 1;
    int32_t side = sideOfTarget(s, w.byWorking);
    if (side == 2) return 1;
    if (side < 0) {
        s->status = 1;
        return 1;
    }
    double pHi = s->prob, zHi = s->z, pLo = 0.0, zLo = 0.0;
    if (lo > hi) lo = hi;
    for (int32_t steps = 0;; ++steps) {
        if (steps > kMaxRounds) {
            s->status = 1;
            return 1;
        }
        if (!evalBy(s, lo, w)) return 1;
        side = sideOfTarget(s, w.byWorking);
        if (side == 2) return 1;
        if (side < 0) {
            pLo = s->prob;
            zLo = s->z;
            break;
        }
        hi = lo;
        pHi = s->prob;
        zHi = s->z;
        if (lo <= s->lowerLimit) {
            collapse(s, lo);
            s->status = 0;
            return 0;
        }
        lo -= 1.0;
    }
    for (int32_t rounds = 0; hi - lo > 1.0; ++rounds) {
        if (rounds >= 2 * kMaxRounds) {
            s->status = 1;
            return 1;
        }
        const double m = lo + std::floor((hi - lo) * 0.5);
        if (!evalBy(s, m, w)) return 1;
        side = sideOfTarget(s, w.byWorking);
        if (side == 2) return 1;
        if (side < 0) {
            lo = m;
            pLo = s->prob;
            zLo = s->z;
        } else {
            hi = m;
            pHi = s->prob;
            zHi = s->z;
        }
    }
    s->lower = lo;
    s->upper = hi;
    s->probAtLower = pLo;
    s->probAtUpper = pHi;
    s->zLower = zLo;
    s->zUpper = zHi;
    s->x = hi;
    s->xInt = hi;
    s->status = 0;
    return 0;
}

// Secant on the working values between the points A and B (the short variant's method 2 and
// the polish of false position), ended by the integer finish. Two equal working values give
// no secant: the older point is replaced by the bracket end on the other side of the target
// (for a clamped probability as for any other, since on a step function two points on one
// step are the rule, not the exception). The stop tests compare with |zTarget| (a signed
// target would never stop below probability 0.5), and the search also stops once the bracket
// spans one integer step or a secant point falls on the integer just evaluated.
uint32_t logitSecant(QVADDQuantileSearch *s, double a, double za, double b, double zb,
                     const Way &w) {
    const double zT = s->zTarget, tol = s->tol;
    const double zTol = tol * std::fabs(zT);
    double lastInt = 0.0;
    for (int32_t round = 0;; ++round) {
        if (round >= kMaxRounds) {
            s->status = 1;
            return 1;
        }
        if (std::floor(s->upper) - std::floor(s->lower) <= 1.0) break;
        if (za == zb) {
            if (zb < zT) {
                a = s->upper;
                za = s->zUpper;
            } else if (zb > zT) {
                a = s->lower;
                za = s->zLower;
            }
            if (za == zb) break;
        }
        if (std::fabs(zb - za) < zTol) break;
        const double d = (b - a) * (zT - za) / (zb - za);
        double c = a + d;
        if (!std::isfinite(c)) break;
        if (c > s->upper) c = s->upper;
        if (c < s->lower) c = s->lower;
        if (std::fabs(d) < tol * std::fabs(c)) break;
        // A secant point on the integer step just evaluated makes no progress on integers.
        if (round > 0 && std::trunc(c) == lastInt) break;
        if (!evalBy(s, c, w)) return 1;
        lastInt = s->xInt;
        const int32_t side = sideOfTarget(s, w.byWorking);
        if (side == 2) return 1;
        if (side == 0) {
            collapse(s, s->xInt);
            s->status = 0;
            return 0;
        }
        moveEnd(s, side, c);
        if (std::fabs(s->z - zT) < zTol) break;
        a = b;
        za = zb;
        b = c;
        zb = s->z;
    }
    return integerFinish(s, w);
}

// Integer bisection of the short variant: the first round is always made; a bracket closed
// within 31 rounds is a success, else status 1 and result 1.
uint32_t shortBisect(QVADDQuantileSearch *s) {
    const Way w{true, false};
    if (s->upper != std::ceil(s->upper)) s->upper = std::ceil(s->upper);
    if (s->lower != std::floor(s->lower)) s->lower = std::floor(s->lower);
    int32_t rounds = 0;
    do {
        if (rounds >= kMaxRounds) {
            s->status = 1;
            return 1;
        }
        ++rounds;
        const double m = std::trunc((s->lower + s->upper) * 0.5);
        if (!evalBy(s, m, w)) return 1;
        const int32_t side = sideOfTarget(s, false);
        if (side == 2) return 1;
        if (side == 0) {
            collapse(s, m);
            s->status = 0;
            return 0;
        }
        if (side > 0) {
            s->upper = m;
            s->probAtUpper = s->prob;
            s->zUpper = s->z;
        } else {
            s->lower = m;
            s->probAtLower = s->prob;
            s->zLower = s->z;
        }
    } while (s->upper - s->lower > 1.0);
    if (rounds > kMaxRounds - 1) {
        s->status = 1;
        return 1;
    }
    // The expansion may leave a lower end exactly at the target; the finish settles it.
    return integerFinish(s, w);
}

uint32_t shortSearch(QVADDQuantileSearch *s) {
    if (!(s->tol >= kTolFloor)) s->tol = kTolFloor;
    if (std::isnan(s->start) || s->objective == nullptr) return 1;
    if (s->start < s->lowerLimit) return 1;
    if (s->start > s->upperLimit) {
        s->x = s->upperLimit;
        return kStartAboveLimit;
    }
    const Way w{true, false};
    if (s->bracketGiven == 0) {
        if (famQuantileBracket(s) != 0) return 1;
    } else {
        s->target = s->prob;
        s->zTarget = std::log(s->prob / (1.0 - s->prob));
        if (!evalBy(s, s->lower, w)) return 1;
        s->zLower = s->z;
        s->probAtLower = s->prob;
        if (!evalBy(s, s->upper, w)) return 1;
        s->zUpper = s->z;
        s->probAtUpper = s->prob;
    }
    if (s->lower == s->upper) return 0;
    if (s->method == 1) return shortBisect(s);
    if (s->method == 2) return logitSecant(s, s->lower, s->zLower, s->upper, s->zUpper, w);
    return 1;
}

} // namespace

uint32_t famDiscreteQuantileSearch(QVADDQuantileSearch *s) {
    if (s->fullSearch == 1) return famQuantileSearchFull(s);
    return shortSearch(s);
}

uint32_t famQuantileBracket(QVADDQuantileSearch *s) {
    if (qvIsMissing(s->prob) || s->start < s->lowerLimit) {
        s->status = kMissingTarget;
        return kMissingTarget;
    }
    const Way w{true, false};
    s->target = s->prob;
    s->zTarget = std::log(s->prob / (1.0 - s->prob));
    const double target = s->target;
    s->upper = s->start;
    if (!evalBy(s, s->start, w)) return 1;
    s->zUpper = s->z;
    s->probAtUpper = s->prob;
    int32_t rounds = 0;
    bool found = false;
    if (s->prob < target) {
        for (;;) {
            if (rounds >= kMaxRounds) break;
            ++rounds;
            s->zLower = s->zUpper;
            s->probAtLower = s->probAtUpper;
            s->lower = s->upper;
            double up = std::ceil(s->growth * s->upper);
            if (up > s->upperLimit) up = s->upperLimit;
            s->upper = up;
            if (!evalBy(s, up, w)) return 1;
            s->zUpper = s->z;
            s->probAtUpper = s->prob;
            if (s->prob >= target) {
                found = true;
                break;
            }
        }
    } else if (s->prob > target) {
        s->lower = s->upper;
        for (;;) {
            if (rounds >= kMaxRounds) break;
            ++rounds;
            s->upper = s->lower;
            s->zUpper = s->z;
            s->probAtUpper = s->prob;
            double lo = std::floor(s->shrink * s->lower);
            if (lo < s->lowerLimit) lo = s->lowerLimit;
            s->lower = lo;
            if (!evalBy(s, lo, w)) return 1;
            if (s->lower == s->upper) return 0; // the lower limit is reached and still above
            s->probAtLower = s->prob;
            s->zLower = s->z;
            if (s->prob <= target) {
                found = true;
                break;
            }
        }
    } else if (s->prob == target) {
        s->xInt = s->upper;
        s->lower = s->upper;
        return 0;
    } else {
        return 1; // the objective gave a NaN
    }
    return bracketOutcome(s, found, rounds);
}

// False position on integer points (the full variant's method 2 without transformedSecant).
// The movement test of both ends is a plain comparison of the new end with the old one, so
// that the rounds stop as soon as an end stays where it was; the integer finish then closes
// the bracket (the secant polish first when asked). A point within 1e-12 (relative) of the
// target is taken as the answer and both ends collapse onto it.
uint32_t famQuantileFalsePosition(QVADDQuantileSearch *s) {
    const bool byWorking = s->mode != 0;
    const Way after{s->mode == 0, byWorking};
    int32_t rounds = 0;
    bool equalEnds = false;
    for (;;) {
        if (s->zUpper == s->zLower) {
            equalEnds = true;
            break;
        }
        double c =
            s->lower + (s->upper - s->lower) * (s->zTarget - s->zLower) / (s->zUpper - s->zLower);
        if (!(c >= s->lower)) c = s->lower; // also a NaN
        if (c > s->upper) c = s->upper;
        if (!evaluate(s, c)) return 1;
        const int32_t side = sideOfTarget(s, byWorking);
        if (side == 2) return 1;
        const double pt = targetProb(s);
        if (side == 0 || std::fabs(pointProb(s) - pt) < 1e-12 * pt) {
            collapse(s, s->xInt);
            s->status = 0;
            return 0;
        }
        bool moving;
        const double xi = std::trunc(s->xInt);
        if (side < 0) {
            s->probAtLower = s->prob;
            s->zLower = s->z;
            moving = xi != s->lower;
            s->lower = xi;
        } else {
            s->probAtUpper = s->prob;
            s->zUpper = s->z;
            moving = s->upper != xi;
            s->upper = xi;
        }
        if (!moving) break;
        ++rounds;
        if (rounds >= kMaxRounds) break;
    }
    if (rounds >= kMaxRounds) {
        s->status = 1;
        return 1;
    }
    if (s->polish == 1 && !equalEnds)
        return logitSecant(s, s->lower, s->zLower, s->upper, s->zUpper, after);
    return integerFinish(s, after);
}

// Secant of the transformed points against the transformed probabilities (method 2 with
// transformedSecant = 1 and ownScale not 1), ended by the integer finish: the finish is
// bounded (at a lowerLimit that still reaches the target it returns that limit, lower =
// upper; when nothing up to the bracket's upper end reaches it, status 1 and result 1). A
// secant point that is not finite (equal transformed values at both points, or a point
// transform out of its range near upperLimit) is replaced by the middle of the bracket.
uint32_t famQuantileProbSecant(QVADDQuantileSearch *s) {
    if (s->probScale == nullptr) s->probScale = famLogit;
    if (s->toScale == nullptr || s->fromScale == nullptr) {
        s->toScale = famLogLogScale;
        s->fromScale = famLogLogScaleInverse;
    }
    const bool byWorking = s->mode != 0;
    const Way full{false, byWorking};
    // Transformed probability of a point: mode 0 from its probability; the other modes from
    // its working value (the logit itself for the default transform).
    auto g = [s](double prob, double z) {
        if (s->mode == 0) return s->probScale(prob, s);
        if (s->probScale == famLogit) return z;
        return s->probScale(logistic(z), s);
    };
    const double gT = g(s->target, s->zTarget);
    double gA = g(s->probAtLower, s->zLower), gB = g(s->probAtUpper, s->zUpper);
    double a = s->lower, b = s->upper;
    for (int32_t round = 0;; ++round) {
        if (round >= kMaxRounds) {
            s->status = 1;
            return 1;
        }
        if (std::floor(s->upper) - std::floor(s->lower) <= 1.0) break;
        const double ta = s->toScale(a, s), tb = s->toScale(b, s);
        double c = s->fromScale(ta + (gT - gA) * (tb - ta) / (gB - gA), s);
        a = b;
        gA = gB;
        if (!std::isfinite(c)) c = std::trunc((s->lower + s->upper) * 0.5);
        if (c > s->upper) c = s->upper;
        if (c < s->lower) c = s->lower;
        if (std::trunc(c) == std::trunc(a)) {
            // The secant repeats the last point: step to its neighbour on the target's side.
            c = std::trunc(a) + (gT > gB ? 1.0 : -1.0);
            if (c > s->upper) c = s->upper;
            if (c < s->lower) c = s->lower;
        }
        if (!evaluate(s, c)) return 1;
        const int32_t side = sideOfTarget(s, byWorking);
        if (side == 2) return 1;
        if (side == 0) {
            collapse(s, s->xInt);
            s->status = 0;
            return 0;
        }
        b = c;
        gB = g(s->prob, s->z);
        const double pt = targetProb(s);
        if (std::fabs(pointProb(s) - pt) <= s->tol * pt) break;
        if (side < 0) {
            s->probAtLower = s->prob;
            s->lower = c;
            s->zLower = s->z;
        } else {
            s->probAtUpper = s->prob;
            s->upper = c;
            s->zUpper = s->z;
        }
        if (s->mode == 0 && s->ownScale != 1 && (s->clampCode == 1 || s->clampCode == 2)) {
            if (s->clampCode == 1) {
                if (s->xInt < s->upper) s->upper = s->xInt;
            } else if (s->xInt > s->lower) {
                s->lower = s->xInt;
            }
            a = s->lower;
            b = s->upper;
            gA = g(s->probAtLower, s->zLower);
            gB = g(s->probAtUpper, s->zUpper);
        }
    }
    return integerFinish(s, full);
}

double famLogit(double p, QVADDQuantileSearch *) { return std::log(p / (1.0 - p)); }
