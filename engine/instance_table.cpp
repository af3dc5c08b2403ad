// The instance's function table. Operations of the frame that are not in this build are
// stand-ins that report QVADD_STATUS_NOT_BUILT, so a host never mistakes them for success.
#include "qvadd_engine.h"
#include "qvadd_instance.h"

namespace {

QVStatus destroyOp(QVADDInstance **instance) { return qvaddInstanceDestroy(instance); }
QVStatus getAttrNotBuilt(QVADDInstance *, int32_t, void *, int64_t *) {
    return QVADD_STATUS_NOT_BUILT;
}
QVStatus setAttrNotBuilt(QVADDInstance *, int32_t, void *) { return QVADD_STATUS_NOT_BUILT; }
QVStatus resetOp(QVADDInstance *instance) { return qvaddInstanceReset(instance); }
QVStatus opNotBuilt(QVADDInstance *) { return QVADD_STATUS_NOT_BUILT; }
QVStatus scoreNotBuilt(QVADDInstance *, void *) { return QVADD_STATUS_NOT_BUILT; }
QVStatus nothing(QVADDInstance *) { return QV_OK; }
QVStatus pointsNotBuilt(QVADDInstance *, void *) { return QVADD_STATUS_NOT_BUILT; }

} // namespace

void qvaddFillInstanceTable(QVADDInstanceTable *t, bool distributed) {
    t->qvaddInstanceDestroy = destroyOp;
    t->qvaddInstanceGetAttr = getAttrNotBuilt;
    t->qvaddInstanceSetAttr = setAttrNotBuilt;
    t->qvaddInstanceReset = resetOp;
    t->qvaddInstanceTimer = opNotBuilt;
    t->qvaddModelSetup = opNotBuilt;
    t->qvaddInstanceRun = opNotBuilt;
    t->qvaddPrepareResults = opNotBuilt;
    t->qvaddInstanceScore = scoreNotBuilt;
    t->qvaddInstancePlotData = opNotBuilt;
    t->qvaddInstanceNothing = nothing;
    if (distributed) {
        t->qvaddRunTaskLocal = qvaddRunTaskLocal;
        t->qvaddPackPoints = pointsNotBuilt;
        t->qvaddReceivePoints = pointsNotBuilt;
    }
}
