// Discrete quantile search: finds where a non-decreasing function of an integer point
// crosses a target, working on the logit of the lower-tail probability. The full variant
// brackets the crossing by geometric expansion from a start value and refines it by
// integer bisection or by a secant on log-log transformed points closed by an integer walk.
#include <bit>
#include <cmath>
#include <cstdint>

#include "qvadd_tweedie.h"
#include "qvsf.h"

namespace {

constexpr double kTolFloor = 1.053671212772351e-8;
constexpr double kSentinelLow = -1.3407807929943e154;
constexpr double kSentinelHigh = 1.3407807929943e154;
constexpr double kExpHigh = 709.782712893384;
constexpr uint32_t kMissingTarget = 12345677u;
constexpr uint32_t kStartAboveLimit = 12345679u;
constexpr int32_t kMaxRounds = 32;

bool isMissing(double v) {
  return (std::bit_cast<uint64_t>(v) & 0xFFFF000000000000ull) == 0xFFFF000000000000ull;
}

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
      s->z = l == 0.0 ? kSentinelLow : std::log(-sfExpm1(l)) - l;
      return;
    }
    case 2: {
      const double l = *s->logProbRef;
      s->z = l == 0.0 ? kSentinelHigh : l - std::log(-sfExpm1(l));
      return;
    }
    default:
      return;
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

bool closeTo(double z, double zTarget, double tol) { return std::fabs(z - zTarget) <= tol * std::fabs(zTarget); }

// Bracket by expansion from start. Returns 0 to go on with the refinement, 2 when the
// search is finished with result 0, 1 on failure.
uint32_t expand(QVADDQuantileSearch *s) {
  if (s->mode != 0 && s->mode != 1) return 1;
  if (isMissing(s->prob)) {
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
      if (s->lower == s->upper) return 2;  // the lower limit is reached
      s->probAtLower = s->prob;
      s->zLower = s->z;
      if (s->mode == 0 ? s->prob <= target : s->z <= zTarget) {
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
    return 1;  // the objective gave a NaN
  }

  // An expansion that ran into a limit without enclosing the target has no bracket.
  if (!found || rounds >= kMaxRounds) {
    s->status = 1;
    return 1;
  }
  if (s->mode == 1 && (s->zLower <= kSentinelLow || s->zUpper >= kSentinelHigh)) {
    // An end whose log probability was exactly 0: bisect until both ends carry values.
    int32_t r = 0;
    while (s->upper - s->lower > 1.0 && !(s->zLower > kSentinelLow && s->zUpper < kSentinelHigh) && r < kMaxRounds) {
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
    if (r >= kMaxRounds) {
      s->status = 1;
      return 1;
    }
    s->status = 0;
    return 0;
  }
  return 0;
}

uint32_t bisect(QVADDQuantileSearch *s) {
  int32_t rounds = 0;
  while (s->upper - s->lower > 1.0 && rounds < kMaxRounds) {
    ++rounds;
    const double m = std::trunc((s->lower + s->upper) * 0.5);
    if (!evaluate(s, m)) return 1;
    if (std::fabs(s->prob - s->target) < 1e-12 * s->target) return 0;
    if (s->prob < s->target) {
      s->lower = m;
      s->probAtLower = s->prob;
      s->zLower = s->z;
    } else if (s->prob > s->target) {
      s->upper = m;
      s->probAtUpper = s->prob;
      s->zUpper = s->z;
    } else {
      s->lower = m;
      s->upper = m;
      s->probAtLower = s->prob;
      s->probAtUpper = s->prob;
      s->zLower = s->z;
      s->zUpper = s->z;
      return 0;
    }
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

}  // namespace

double famLogLogScale(double x, QVADDQuantileSearch *s) {
  const double u = (x + 1.0 - s->lowerLimit) / s->upperLimit;
  return -std::log(-std::log(u));
}

double famLogLogScaleInverse(double t, QVADDQuantileSearch *s) {
  const double w = -t > kExpHigh ? 0.0 : std::exp(-std::exp(-t));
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
  // Closeness of a point left by the walk to the target probability. In mode 1 the target
  // is an upper-tail probability, so both are compared as upper tails: on the lower-tail
  // scale every tiny upper tail would count as close and the walk would stop short.
  const bool upperTail = s->mode == 1;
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
      if (s->z <= zTarget) break;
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
  return 1;  // NaN working value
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
  if (s->method == 2 && s->transformedSecant == 1 && s->ownScale == 1) return transformedSecant(s);
  return 1;  // false position and the probability-scale secant are not part of this variant
}

uint32_t famDiscreteQuantileSearch(QVADDQuantileSearch *s) {
  if (s->fullSearch == 1) return famQuantileSearchFull(s);
  return 1;  // the short variant is not available
}

// Placeholders of the further search variants until built.
uint32_t famQuantileBracket(QVADDQuantileSearch *) { return 1; }
uint32_t famQuantileFalsePosition(QVADDQuantileSearch *) { return 1; }
uint32_t famQuantileProbSecant(QVADDQuantileSearch *) { return 1; }
double famLogit(double p, QVADDQuantileSearch *) { return std::log(p / (1.0 - p)); }
