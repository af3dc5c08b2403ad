// The instance's function table: the operations a host calls on an instance, and in the
// distributed modes the local task run and the point exchange.
#include "qvadd_engine.h"
#include "qvadd_instance.h"
#include "qvadd_passes.h"
#include "qvadd_points.h"
#include "qvadd_radial.h"
#include "qvadd_setup.h"

namespace {

QVStatus destroyOp(QVADDInstance **instance) { return qvaddInstanceDestroy(instance); }
QVStatus resetOp(QVADDInstance *instance) { return qvaddInstanceReset(instance); }
QVStatus nothing(QVADDInstance *) { return QV_OK; }

} // namespace

void qvaddFillInstanceTable(QVADDInstanceTable *t, bool distributed) {
    t->qvaddInstanceDestroy = destroyOp;
    t->qvaddInstanceGetAttr = qvaddInstanceGetAttr;
    t->qvaddInstanceSetAttr = qvaddInstanceSetAttr;
    t->qvaddInstanceReset = resetOp;
    t->qvaddInstanceTimer = qvaddInstanceTimer;
    t->qvaddModelSetup = qvaddModelSetup;
    t->qvaddInstanceRun = qvaddInstanceRun;
    t->qvaddPrepareResults = qvaddPrepareResults;
    t->qvaddInstanceScore = qvaddInstanceScore;
    t->qvaddInstancePlotData = qvaddInstancePlotData;
    t->qvaddInstanceNothing = nothing;
    if (distributed) {
        t->qvaddRunTaskLocal = qvaddRunTaskLocal;
        t->qvaddPackPoints = qvaddPackPoints;
        t->qvaddReceivePoints = qvaddReceivePoints;
    }
}
