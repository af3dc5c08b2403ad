// The vector merge that the gradient and Hessian merges share: the workers' value, gradient
// and packed Hessian summed into worker 0's result vector, checked for failures, and in the
// distributed modes a failure flag over every process before the segments go to the
// coordinator.
#include "passes/row_eval.h"
#include "qvadd_host.h"
#include "qvadd_passes.h"

namespace {

void setMissing(double *x, uint64_t n) {
    for (uint64_t k = 0; k < n; ++k) x[k] = qvMissing();
}

// Worker 0's vector marked missing over n entries, as far as it reaches.
void markFailed(QVADDWorker *w0, uint64_t n) {
    if (!w0->scratch) return;
    setMissing(w0->scratch, n < w0->scratchCap ? n : w0->scratchCap);
}

void sendSegments(QVADDEngine *e, double *at, const uint64_t *seg, int32_t count) {
    for (int32_t k = 0; k < count; ++k) {
        qvaddNodeSumToRoot(e, at, static_cast<int64_t>(seg[k]), QVADD_NODE_DOUBLE);
        at += seg[k];
    }
}

} // namespace

QVStatus qvaddMergeVector(QVADDEngine *e, QVStatus status, bool localFail, const uint64_t *seg,
                          int32_t count, uint64_t sized, double **sums) {
    *sums = nullptr;
    if (!e || !e->workers || e->threadCount < 1) return QVADD_STATUS_UNUSABLE;
    uint64_t n = 0;
    for (int32_t k = 0; k < count; ++k) n += seg[k];
    QVADDWorker *w0 = &e->workers[0];
    bool flag = status != QV_OK || localFail || n > sized;

    if (e->mode == QVADD_MODE_COORDINATOR) {
        // The coordinator holds no rows: its vector receives the nodes' sums. Every process
        // first learns whether any failed, so that none waits in an exchange the others skip.
        if (!flag && (qvaddWorkerEnsurePools(w0) != QV_OK || qvaddScratchEnsure(w0, n) != QV_OK))
            flag = true;
        if (qvaddNodeFlagSum(e, flag ? 1 : 0) != 0) {
            markFailed(w0, n);
            return QVADD_STATUS_UNUSABLE;
        }
        sendSegments(e, w0->scratch, seg, count);
        if (qvaddAnyNotFinite(w0->scratch, static_cast<int64_t>(n))) {
            markFailed(w0, n);
            return QVADD_STATUS_UNUSABLE;
        }
        *sums = w0->scratch;
        return QV_OK;
    }

    const int32_t T = e->threadCount;
    for (int32_t i = 0; i < T && !flag; ++i) {
        const QVADDWorker &w = e->workers[i];
        if (w.interrupted || !w.scratch || w.scratchCap < n ||
            qvaddAnyNotFinite(w.scratch, static_cast<int64_t>(n)))
            flag = true;
    }
    if (!flag) {
        for (int32_t i = 1; i < T; ++i)
            qvaddAddChunked(w0->scratch, e->workers[i].scratch, static_cast<int64_t>(n));
        flag = qvaddAnyNotFinite(w0->scratch, static_cast<int64_t>(n));
    }
    if (flag) markFailed(w0, n);
    if (e->mode == QVADD_MODE_DATA_NODE) {
        if (qvaddNodeFlagSum(e, flag ? 1 : 0) != 0) return QVADD_STATUS_UNUSABLE;
        sendSegments(e, w0->scratch, seg, count);
    }
    if (flag) return QVADD_STATUS_UNUSABLE;
    *sums = w0->scratch;
    return QV_OK;
}
