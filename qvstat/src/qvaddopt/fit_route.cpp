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

// The objective (task 13, the log-likelihood) or the deviance (task 23) at the coefficients,
// with the log-likelihood constant out and no scale; missing when the pass gives none.
double valueOfPass(QVADDEngine *e, uint32_t code) {
    QVADDWorkerResult *r0 = e->workers ? e->workers[0].result : nullptr;
    const double llConst = r0 ? r0->llConst : 0.0;
    if (r0) r0->llConst = 0.0;
    const double scale = e->objScale;
    e->objScale = 1.0;
    const QVStatus s = qvaddInnerPass(e, code);
    const double v = s == QV_OK ? e->objValue : qvMissing();
    e->objScale = scale;
    if (r0) r0->llConst = llConst;
    return qvaddNotFinite(v) ? qvMissing() : v;
}

// Behind the barrier the passes take the counts of 0 as its floor t. The log-likelihood and
// the deviance are reported from the counts themselves (a count of 0 adds -mu and 2 mu):
// the likelihood statistics and the criterion move by their changes between the passes with
// the barrier and without, at the coefficients of the fit. Nothing moves where a pass fails.
void reportFromCounts(QVADDEngine *e) {
    const double objective = e->objValue;
    double ll[2], dev[2];
    for (int32_t counts = 0; counts < 2; ++counts) {
        e->zeroBarrier = counts ? 0 : 1;
        ll[counts] = valueOfPass(e, QVADD_TASK_OBJECTIVE);
        dev[counts] = -valueOfPass(e, QVADD_TASK_DEVIANCE_OBJECTIVE);
    }
    e->zeroBarrier = 1;
    e->objValue = objective;
    const double dL = ll[1] - ll[0], dD = dev[1] - dev[0];
    if (qvaddNotFinite(dL) || qvaddNotFinite(dD)) return;
    e->objValue += dL;
    e->penLogLik += dL;
    e->aic -= 2.0 * dL;
    e->aicc -= 2.0 * dL;
    e->bic -= 2.0 * dL;
    if (qvIsMissing(e->criterionFinal) || !(e->nObs > 0.0)) return;
    // GCV is n D / (n - gamma tr)^2 in D less its saturated part; UBRE and GACV add D / n.
    if (e->critInForce == QVADD_CRIT_GCV) {
        const double D = dev[0] - e->devianceBase;
        if (D != 0.0) e->criterionFinal *= (D + dD) / D;
    } else {
        e->criterionFinal += dD / e->nObs;
    }
}

QVStatus route(QVADDEngine *e) {
    // No term with a spline basis: the parametric fit, whatever fitRoute holds.
    QVStatus s = QV_OK;
    if (e->termCount == 0 || e->nTermsActive == 0)
        s = qvaddFitParametric(e);
    else if (e->fitRoute != 0)
        s = qvaddFitPerformance(e);
    else
        s = qvaddFitOuter(e);
    if (s == QV_OK && e->fitStatus == 0 && e->zeroBarrier) reportFromCounts(e);
    return s;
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
    e->zeroEndRows = 0.0;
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
