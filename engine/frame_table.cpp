// The built-in frame table of a run. The spline bases, the aliasing step, the fit and the fit
// tables of the other subsystems are reached through it; those not in this build report
// QVADD_STATUS_NOT_BUILT so a run stops visibly after the
// model summary instead of succeeding on nothing.
#include "qvadd_fit.h"
#include "qvadd_passes.h"
#include "qvadd_setup.h"
#include "qvadd_tables.h"

namespace {

// A model without spline terms has no basis to build.
QVStatus splineBases(QVADDEngine *e) {
    return e && e->termCount == 0 ? QV_OK : QVADD_STATUS_NOT_BUILT;
}

const QVADDFrameTable kBuiltIn = {
    splineBases,      // spline bases
    qvaddMarkAliased, // the aliasing step after the first pass
    qvaddFit,         // fit
    qvaddTableParameterEstimates,
    qvaddTableSmoothingEstimates,
    qvaddTableSmoothingTests,
    qvaddTableCovariance,
};

} // namespace

const QVADDFrameTable *qvaddDefaultFrameTable() { return &kBuiltIn; }

const QVADDFrameTable *qvaddFrameTable(const QVADDEngine *engine) {
    return engine && engine->frameTable ? engine->frameTable : &kBuiltIn;
}
