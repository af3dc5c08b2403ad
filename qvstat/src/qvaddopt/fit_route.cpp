// The fitting route of a run, and how the processes of a distributed run take part in it.
#include "qvadd_fit.h"
#include "qvadd_inner.h"
#include "qvadd_instance.h"
#include "qvadd_messages.h"
#include "qvadd_outer.h"
#include "qvadd_passes.h"
#include "qvadd_perf.h"

namespace {

bool distributed(const QVADDEngine *e) {
    return e->mode == QVADD_MODE_COORDINATOR || e->mode == QVADD_MODE_DATA_NODE;
}

void announce(QVADDEngine *e, int32_t code, QVStatus status, QVStatus fitStatus) {
    int32_t m[QVADD_FIT_MESSAGE_INTS] = {code, static_cast<int32_t>(status),
                                         static_cast<int32_t>(fitStatus)};
    qvaddNodeBroadcast(e, m, QVADD_FIT_MESSAGE_INTS, QVADD_NODE_INT32);
}

QVStatus route(QVADDEngine *e) {
    // No term with a spline basis: the parametric fit, whatever fitRoute holds.
    if (e->termCount == 0 || e->nTermsActive == 0) return qvaddFitParametric(e);
    if (e->fitRoute != 0) return qvaddFitPerformance(e);
    return qvaddFitOuter(e);
}

} // namespace

void qvaddFitAnnounce(QVADDEngine *e, uint32_t code) {
    if (e && e->fitLeading && e->mode == QVADD_MODE_COORDINATOR)
        announce(e, static_cast<int32_t>(code), QV_OK, QV_OK);
}

QVStatus qvaddFitFollow(QVADDEngine *e) {
    if (!e || e->mode != QVADD_MODE_DATA_NODE) return QVADD_STATUS_RESOURCE;
    for (;;) {
        // A broadcast that delivers nothing (the host's exchange failed) ends the fit failed.
        int32_t m[QVADD_FIT_MESSAGE_INTS] = {0, static_cast<int32_t>(QVADD_STATUS_RESOURCE),
                                             static_cast<int32_t>(QVADD_STATUS_RESOURCE)};
        qvaddNodeBroadcast(e, m, QVADD_FIT_MESSAGE_INTS, QVADD_NODE_INT32);
        if (m[0] == 0) {
            e->fitStatus = static_cast<QVStatus>(m[2]);
            return static_cast<QVStatus>(m[1]);
        }
        // The coordinator starts only tasks of the table; anything else is a broken link.
        if (m[0] < static_cast<int32_t>(QVADD_TASK_FIRST) ||
            m[0] > static_cast<int32_t>(QVADD_TASK_LAST)) {
            e->fitStatus = QVADD_STATUS_RESOURCE;
            return QVADD_STATUS_RESOURCE;
        }
        // A failed pass is the coordinator's to judge: its merge saw this node's flag.
        (void)qvaddInnerPass(e, static_cast<uint32_t>(m[0]));
    }
}

QVStatus qvaddFit(QVADDEngine *e) {
    if (!e) return QVADD_STATUS_RESOURCE;
    if (e->mode == QVADD_MODE_DATA_NODE) return qvaddFitFollow(e);
    // A fit that ends with fitted probabilities numerically 0 or 1 separates the data: its
    // estimates and tests are not to be read. Across processes the coordinator holds the sum.
    e->unitEndRows = 0.0;
    e->innerAtBound = 0;
    e->zeroBarrier = 0;
    e->zeroFloor = 0.0;
    QVStatus s = QV_OK;
    if (!distributed(e)) {
        s = route(e);
    } else {
        e->fitLeading = 1;
        e->taskAnnounce = qvaddFitAnnounce;
        s = route(e);
        e->taskAnnounce = nullptr;
        e->fitLeading = 0;
        announce(e, 0, s, e->fitStatus);
    }
    if (s == QV_OK && e->unitEndRows > 0.0)
        qvaddMessageIssue(e, QVADD_SEV_NOTE, QVADD_MSG_UNIT_ENDS, e->unitEndRows);
    // The last inner fit, the one reported, is held at the edge of its objective's domain.
    if (s == QV_OK && e->innerAtBound)
        qvaddMessageIssue(e, QVADD_SEV_NOTE, QVADD_MSG_MEAN_AT_BOUND);
    else if (s == QV_OK && e->zeroBarrier)
        qvaddMessageIssue(e, QVADD_SEV_NOTE, QVADD_MSG_ZERO_BARRIER, e->zeroFloor);
    return s;
}
