// Constant Gauss rule tables (generated into quad_tables.cpp).
#ifndef QVADD_SPECFUN_QUAD_INTERNAL_H
#define QVADD_SPECFUN_QUAD_INTERNAL_H

#include <cstdint>

namespace qvquad {

// Offsets of the n-point rule, n = 2..100: kHalfOffset into the Hermite and Legendre
// tables (ceil(n/2) entries per rule), kFullOffset into the Laguerre tables (n entries).
extern const int32_t kHalfOffset[102];
extern const int32_t kFullOffset[102];

extern const double kHermiteNodes[];
extern const double kHermiteLogWeights[];
extern const double kLegendreNodes[];
extern const double kLegendreWeights[];
extern const double kLaguerreNodes[];
extern const double kLaguerreLogWeights[];

} // namespace qvquad

#endif
