// Bracketing root finder for monotone probabilities or log tail probabilities:
// geometric expansion from a start until the target is bracketed, then secant steps on
// the logit scale of the probability, optionally guarded by bisection.
#include <bit>
#include <cmath>
#include <cstdint>

#include "qvsf.h"
#include "specfun/sf_internal.h"

using namespace qvsf;

namespace {

constexpr double kTolFloor = qv::kSqrtHalfUlpDec;
constexpr int32_t kMissingStatus = 12345677;

enum class Eval { GoOn, Converged, Failed };

double toLogit(uint32_t form, double v) {
    if (form == 0) return std::log(v / (1.0 - v));
    if (form == 1) return v - std::log(-sfExpm1(v));
    return std::log(-sfExpm1(v)) - v;
}

double clampValue(uint32_t form, double v) {
    if (form == 0) {
        if (v < qv::kHalfUlpDec) return qv::kHalfUlpDec;
        if (v > 0.999999999) return 0.999999999;
        return v;
    }
    return v > -qv::kEpsilonDec ? -qv::kEpsilonDec : v;
}

// Floor of the logit-scale tests: a target logit near 0 (a probability near 1/2) would
// otherwise leave no room for any end test to pass.
inline double logitScale(const QVADDRootReq *r) {
    const double a = std::fabs(r->logitTarget);
    return a > 1.0 ? a : 1.0;
}

Eval evaluate(QVADDRootReq *r, double x) {
    r->x = x;
    if (r->valueFn(r) != 0) return Eval::Failed;
    // A value that is not a number (a function undefined on part of the range) can be neither
    // bracketed nor stepped on: the search fails there rather than return the point.
    if (std::isnan(*r->valuePtr)) {
        r->status = 1;
        return Eval::Failed;
    }
    const double v = clampValue(r->valueForm, *r->valuePtr);
    r->value = v;
    r->logit = toLogit(r->valueForm, v);
    bool met;
    if (r->valueForm == 0)
        met = std::fabs(v - r->target) < std::fabs(r->target) * r->tolerance;
    else
        met = std::fabs(r->logit - r->logitTarget) < logitScale(r) * r->tolerance;
    if (met) {
        r->converged = 1;
        return Eval::Converged;
    }
    return Eval::GoOn;
}

inline int32_t fail(QVADDRootReq *r, int32_t status) {
    r->status = status;
    return 1;
}

int32_t secantPhase(QVADDRootReq *r) {
    const double lt = r->logitTarget;
    const double endTol = logitScale(r) * r->tolerance;
    if (std::fabs(r->logitBelow - lt) < endTol) {
        r->x = r->xBelow;
        return 0;
    }
    if (std::fabs(r->logitAbove - lt) < endTol) {
        r->x = r->xAbove;
        return 0;
    }
    double xa = r->xBelow, ta = r->logitBelow;
    double xb = r->xAbove, tb = r->logitAbove;
    for (int32_t k = 0;; ++k) {
        if (tb == ta) {
            if (std::fabs(tb - lt) < endTol) {
                r->x = xb;
                r->status = 0;
                return 0;
            }
            return fail(r, 1);
        }
        double d, xn;
        if (r->stepKind == 2) {
            if (xb <= 0.0) return fail(r, 1);
            d = std::log(xb / xa) * (lt - ta) / (tb - ta);
            if (d > 5.0) d = 5.0;
            xn = xa * sfExp(d);
        } else {
            d = (xb - xa) * (lt - ta) / (tb - ta);
            xn = xa + d;
        }
        double mid = 0.5 * (r->xBelow + r->xAbove);
        const double tbAbs = std::fabs(tb), ltAbs = std::fabs(lt);
        // the step test is relative: a step in log x is already one, a linear step is one
        // against the new point
        const double stepScale = r->stepKind == 2 ? 1.0 : std::fabs(xn);
        if (std::fabs(d) < r->tolerance * stepScale ||
            std::fabs(lt - tb) < (ltAbs > tbAbs ? ltAbs : tbAbs) * r->closeTolerance) {
            r->x = xn;
            if (k < 70) {
                r->status = 0;
                return 0;
            }
            return fail(r, 1);
        }
        const double tbPrev = tb;
        xa = xb;
        ta = tb;
        xb = xn;
        Eval e = evaluate(r, xn);
        if (e == Eval::Failed) return 1;
        if (e == Eval::Converged) return 0;
        if (r->bisect) {
            const double vx = r->value, lx = r->logit;
            e = evaluate(r, mid);
            if (e == Eval::Failed) return 1;
            if (e == Eval::Converged) return 0;
            for (int32_t i = 0; i < 10 && r->logit == lx; ++i) {
                mid = lx == r->logitAbove ? 0.5 * (mid + r->xBelow) : 0.5 * (mid + r->xAbove);
                e = evaluate(r, mid);
                if (e == Eval::Failed) return 1;
                if (e == Eval::Converged) return 0;
            }
            const double lm = r->logit;
            if (std::fabs(lx - lt) > std::fabs(lm - lt) ||
                (lx == tbPrev && std::fabs(lx - lt) >= ltAbs * r->tolerance)) {
                xb = mid; // take the bisection point (value and logit are already its own)
            } else {
                r->value = vx;
                r->logit = lx;
            }
        }
        tb = r->logit;
        const double v = r->value;
        if (v < r->target) {
            r->valueBelow = v;
            r->xBelow = xb;
            r->logitBelow = tb;
        } else if (v > r->target) {
            r->valueAbove = v;
            r->xAbove = xb;
            r->logitAbove = tb;
        } else {
            r->valueBelow = r->valueAbove = v;
            r->logitBelow = r->logitAbove = tb;
            r->xBelow = r->xAbove = r->x = xb;
            if (k < 70) {
                r->status = 0;
                return 0;
            }
            return fail(r, 1);
        }
        if (k >= 70) return fail(r, 1);
    }
}

} // namespace

int32_t sfRootFind(QVADDRootReq *r) {
    if (r->valuePtr == nullptr || r->valueFn == nullptr) return 1;
    r->converged = 0;
    const uint32_t form = r->valueForm;
    if (form > 2) return 1;
    r->target = *r->valuePtr;
    // A probability target must lie inside (0, 1): 0 or 1 maps to an infinite logit and
    // no trial point can meet it. A missing target is reported below with its own status.
    if (form == 0 && r->givenBracket == 0 && qvIsMissing(r->target) == 0 &&
        !(r->target > 0.0 && r->target < 1.0))
        return 1;
    r->logitTarget = toLogit(form, r->target);
    if (!(r->tolerance >= kTolFloor)) r->tolerance = kTolFloor;

    if (r->startFn != nullptr) {
        if (r->startFn(r) != 0) return 1;
        if (r->stepKind == 1) {
            const Eval e = evaluate(r, 0.0);
            if (e == Eval::Failed) return 1;
            if (e == Eval::Converged) return 0;
            // orient the start towards the target
            const bool above = form == 2 ? r->value < r->target : r->value > r->target;
            const bool below = form == 2 ? r->value > r->target : r->value < r->target;
            if (above) {
                r->start = -std::fabs(r->start);
                const double g = r->growFactor;
                r->growFactor = r->shrinkFactor;
                r->shrinkFactor = g;
            } else if (below) {
                r->start = std::fabs(r->start);
            }
        }
    }

    if (r->givenBracket != 0) {
        r->target = r->value;
        if (form == 0 && !(r->target > 0.0 && r->target < 1.0)) return 1;
        r->logitTarget = toLogit(form, r->target);
        Eval e = evaluate(r, r->xBelow);
        if (e == Eval::Failed) return 1;
        if (e == Eval::Converged) return 0;
        r->logitBelow = r->logit;
        r->valueBelow = r->value;
        e = evaluate(r, r->xAbove);
        if (e == Eval::Failed) return 1;
        if (e == Eval::Converged) return 0;
        r->logitAbove = r->logit;
        r->valueAbove = r->value;
        return secantPhase(r);
    }

    if (qvIsMissing(*r->valuePtr) != 0 || r->lowerLimit > r->start) return fail(r, kMissingStatus);
    r->xAbove = r->start;
    Eval e = evaluate(r, r->start);
    if (e == Eval::Failed) return 1;
    if (e == Eval::Converged) return 0;
    r->valueAbove = r->value;
    r->logitAbove = r->logit;

    // expansion until the target is bracketed, at most 70 steps
    if (r->value < r->target) {
        for (int32_t step = 1; step <= 70; ++step) {
            r->valueBelow = r->value;
            r->logitBelow = r->logit;
            r->xBelow = r->xAbove;
            r->xAbove *= form == 2 ? r->shrinkFactor : r->growFactor;
            e = evaluate(r, r->xAbove);
            if (e == Eval::Failed) return 1;
            if (e == Eval::Converged) return 0;
            r->valueAbove = r->value;
            r->logitAbove = r->logit;
            if (step == 70) return fail(r, 1);
            if (r->value >= r->target) break;
        }
    } else if (r->value > r->target) {
        r->xBelow = r->xAbove;
        for (int32_t step = 1; step <= 70; ++step) {
            r->valueAbove = r->value;
            r->logitAbove = r->logit;
            r->xAbove = r->xBelow;
            r->xBelow *= form == 2 ? r->growFactor : r->shrinkFactor;
            e = evaluate(r, r->xBelow);
            if (e == Eval::Failed) return 1;
            if (e == Eval::Converged) return 0;
            r->valueBelow = r->value;
            r->logitBelow = r->logit;
            if (step == 70) return fail(r, 1);
            if (r->value <= r->target) break;
        }
    } else {
        // equal to the target without meeting the value test (or not comparable)
        r->xBelow = r->x = r->xAbove;
        r->valueBelow = r->valueAbove;
        r->logitBelow = r->logitAbove;
    }
    return secantPhase(r);
}
