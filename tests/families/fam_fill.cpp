/*
 * Prepares a bare engine for family tests: one function zeroes it and lets qvaddSetFamilyCallbacks
 * install the callbacks, the other copies one installed term into the task slots and so must run
 * second.
 */
#include "tests/families/fam_fill.h"

#include <cstring>

#include "qvadd_setup.h"
#include "qvmissing.h"

namespace famtest {

void fillFamily(QVADDEngine *e, uint32_t dist, uint32_t link, bool scaleEstimated,
                bool shapeInParms) {
    std::memset(e, 0, sizeof *e);
    e->distCode = dist;
    e->linkCode = link;
    // A missing value marks the scale as estimated; like the codes, it must be in place before the
    // callbacks are installed.
    e->scaleFixed = scaleEstimated ? qvMissing() : 1.0;
    // The negative-binomial k variants come with outer iteration (route 0).
    e->fitRoute = shapeInParms ? 0 : 1;
    e->logFloor = 1e-10;
    e->startAdjust = 0.25;
    qvaddSetFamilyCallbacks(e);
}

void selectTask(QVADDEngine *e, int term) {
    QVADDFamily &f = e->family;
    if (term == 0) {
        f.taskTerm = famTaskTermOf(f.negLogLik);
        f.taskTermD1 = f.negLogLikD1;
        f.taskTermD2 = f.negLogLikD2;
    } else if (term == 1) {
        f.taskTerm = famTaskTermOf(f.deviance);
        f.taskTermD1 = f.devianceD1;
        f.taskTermD2 = f.devianceD2;
    } else {
        f.taskTerm = famTaskTermOf(f.pearson);
        f.taskTermD1 = f.pearsonD1;
        f.taskTermD2 = f.pearsonD2;
    }
}

} // namespace famtest
