// The fitting route of a run.
#include "qvadd_fit.h"
#include "qvadd_instance.h"
#include "qvadd_outer.h"
#include "qvadd_perf.h"

QVStatus qvaddFit(QVADDEngine *e) {
    if (!e) return QVADD_STATUS_RESOURCE;
    // No term with a spline basis: the parametric fit, whatever fitRoute holds.
    if (e->termCount == 0 || e->nTermsActive == 0) return qvaddFitParametric(e);
    if (e->fitRoute != 0) return qvaddFitPerformance(e);
    return qvaddFitOuter(e);
}
