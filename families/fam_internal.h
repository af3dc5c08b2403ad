// Helpers shared by the family and link callbacks.
#ifndef QVADD_FAMILIES_FAM_INTERNAL_H
#define QVADD_FAMILIES_FAM_INTERNAL_H

#include <bit>
#include <cmath>
#include <cstdint>

#include "qvadd_engine.h"
#include "qvadd_family.h"
#include "qvconst.h"
#include "qvmissing.h"
#include "qvsf.h"

namespace qvfam {

// The standard missing value as a constant: a callback's failure.
inline constexpr double kMissing = std::bit_cast<double>(QV_MISSING_BITS);

// A callback's value: any NaN is the standard missing value, so that a failure is always
// recognised by its bit pattern.
inline double orMissing(double v) { return std::isnan(v) ? kMissing : v; }

// The derivatives in the linear predictor: any NaN left in them is the standard missing
// value.
inline void missingEta(QVADDWorkerResult *out) {
    for (double &v : out->etaDeriv) v = orMissing(v);
}

// e^x through sfExp inside [qv::kExpLow, qv::kExpHigh]: missing above, 0 below.
inline double guardedExp(double x) {
    if (x > qv::kExpHigh) return kMissing;
    if (x < qv::kExpLow) return 0.0;
    return sfExp(x);
}

// The event indicator of a binary response: any non-zero value is an event.
inline double binaryEvent(double y) { return y != 0.0 ? 1.0 : 0.0; }

// The Pearson derivatives shared by every family: r = work[0], r^2 = work[1], V = work[2]
// as the family's pearson callback left them.
inline double pearsonD1(QVADDObs *obs, double vd1) {
    const double r = obs->work[0], r2 = obs->work[1], v = obs->work[2];
    if (!(v > 0.0)) return kMissing;
    const double v2 = v * v;
    obs->work[3] = v2;
    obs->work[4] = vd1;
    return obs->weight * (-2.0 * r / v - r2 * vd1 / v2);
}

inline double pearsonD2(const QVADDObs *obs, double vd2) {
    const double r = obs->work[0], r2 = obs->work[1], v = obs->work[2];
    if (!(v > 0.0)) return kMissing;
    const double v2 = obs->work[3], vd1 = obs->work[4];
    return obs->weight *
           (2.0 / v + 4.0 * r * vd1 / v2 + 2.0 * r2 * vd1 * vd1 / (v * v2) - r2 * vd2 / v2);
}

// Stores the Pearson work fields and returns w r^2 / V, or missing when V <= 0.
inline double pearsonTerm(QVADDObs *obs, double r, double v) {
    obs->work[0] = r;
    obs->work[1] = r * r;
    obs->work[2] = v;
    if (!(v > 0.0)) return kMissing;
    return obs->weight * (r * r) / v;
}

} // namespace qvfam

#endif
