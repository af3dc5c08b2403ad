// The built-in frame table of a run: the run reaches the spline bases, the aliasing step, the
// fit and the fit tables of the other subsystems through it (a test may put its own in
// QVADDEngine.frameTable).
#include "qvadd_fit.h"
#include "qvadd_passes.h"
#include "qvadd_radial.h"
#include "qvadd_setup.h"
#include "qvadd_tables.h"

namespace {

const QVADDFrameTable kBuiltIn = {
    qvaddBuildSplineBases, // spline bases
    qvaddMarkAliased,      // the aliasing step after the first pass
    qvaddFit,              // fit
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
