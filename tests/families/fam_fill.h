// A family table filled by distribution and link through the engine's own installation, for
// the family tests and benchmarks.
#ifndef QVADD_TESTS_FAMILIES_FAM_FILL_H
#define QVADD_TESTS_FAMILIES_FAM_FILL_H

#include <cstdint>

#include "qvadd_engine.h"
#include "qvadd_family.h"

namespace famtest {

inline uint32_t defaultLink(uint32_t dist) {
    switch (dist) {
    case 1: return 1;
    case 2:
    case 3: return 2;
    case 5: return 7;
    case 6: return 8;
    default: return 4;
    }
}

// Clears the engine and fills its family table for a distribution and link (0 = default) by
// qvaddSetFamilyCallbacks; scaleEstimated selects the scale variants of logLikEtaD2 and
// shapeInParms (with an estimated k) the negative-binomial k variants.
void fillFamily(QVADDEngine *e, uint32_t dist, uint32_t link, bool scaleEstimated,
                bool shapeInParms = false);

// Points taskTerm, taskTermD1 and taskTermD2 at one of the three terms (0 negLogLik,
// 1 deviance, 2 pearson).
void selectTask(QVADDEngine *e, int term);

} // namespace famtest

#endif
