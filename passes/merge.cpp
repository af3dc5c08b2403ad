// Exchange between processes and the merges of the workers' partial sums: the chunked
// vector addition, the failure flag summed over all processes, and the array merge of the
// packed accumulators.
#include <atomic>

#include "qvadd_host.h"
#include "qvadd_passes.h"
#include "qvmat_packed.h"

namespace {

constexpr int64_t kDefaultChunk = 2147483647; // 2^31 - 1: the counts of the BLAS kernels
std::atomic<int64_t> g_chunk{kDefaultChunk};

QVADDHostCallbacks *callbacks(QVADDEngine *e) {
    return e && e->instance ? e->instance->callbacks : nullptr;
}

bool distributed(const QVADDEngine *e) {
    return e->mode == QVADD_MODE_COORDINATOR || e->mode == QVADD_MODE_DATA_NODE;
}

void releasePacked(QVADDWorker *w) {
    QVADDWorkerResult *r = w->result;
    if (!r || !r->packed) return;
    if (w->pool && w->pool->qvPoolFree) w->pool->qvPoolFree(w->pool, r->packed);
    r->packed = nullptr;
    r->packedCap = 0;
}

// Worker 0 of a coordinator: pools, result block and a cleared array of n doubles.
QVStatus prepareReceiver(QVADDEngine *e, uint64_t n) {
    if (!e->workers || e->threadCount < 1) return QVADD_STATUS_RESOURCE;
    QVADDWorker *w = &e->workers[0];
    if (qvaddWorkerEnsurePools(w) != QV_OK) return QVADD_STATUS_RESOURCE;
    if (qvaddWorkerResultEnsure(w) != QV_OK) return QVADD_STATUS_RESOURCE;
    return qvaddResultPackedEnsure(w, n);
}

} // namespace

void qvaddNodeBroadcast(QVADDEngine *e, void *buffer, int64_t count, int32_t type) {
    QVADDHostCallbacks *cb = callbacks(e);
    if (cb && cb->qvNodeBroadcast) cb->qvNodeBroadcast(e->instance, buffer, count, type);
}

void qvaddNodeSumToRoot(QVADDEngine *e, void *buffer, int64_t count, int32_t type) {
    QVADDHostCallbacks *cb = callbacks(e);
    if (cb && cb->qvNodeSumToRoot) cb->qvNodeSumToRoot(e->instance, buffer, count, type);
}

void qvaddNodeSumToAll(QVADDEngine *e, void *buffer, int64_t count, int32_t type) {
    QVADDHostCallbacks *cb = callbacks(e);
    if (cb && cb->qvNodeSumToAll) cb->qvNodeSumToAll(e->instance, buffer, count, type);
}

int32_t qvaddNodeFlagSum(QVADDEngine *e, int32_t flag) {
    if (!distributed(e)) return flag;
    int32_t total = flag;
    qvaddNodeSumToAll(e, &total, 1, QVADD_NODE_INT32);
    return total;
}

int64_t qvaddMergeChunkLimit() { return g_chunk.load(std::memory_order_relaxed); }

int64_t qvaddSetMergeChunkLimit(int64_t limit) {
    return g_chunk.exchange(limit >= 1 && limit <= kDefaultChunk ? limit : kDefaultChunk);
}

void qvaddAddChunked(double *y, const double *x, int64_t n) {
    const int64_t chunk = qvaddMergeChunkLimit();
    for (int64_t at = 0; at < n; at += chunk) {
        const int64_t len = n - at < chunk ? n - at : chunk;
        matXpy(y + at, y + at, x + at, static_cast<int32_t>(len));
    }
}

QVStatus qvaddMergePacked(QVADDEngine *e, QVStatus status, uint64_t count) {
    if (!e || !e->workers || e->threadCount < 1) return QVADD_STATUS_RESOURCE;
    const int32_t n = e->threadCount;
    const auto total = static_cast<int64_t>(count);

    if (e->mode == QVADD_MODE_COORDINATOR) {
        // The coordinator's array receives the nodes' sum; every process first learns
        // whether any of them failed, so that none waits in an exchange the others skip.
        const QVStatus ready = prepareReceiver(e, count);
        const int32_t failed = qvaddNodeFlagSum(e, ready != QV_OK ? 1 : 0);
        if (failed != 0) return ready != QV_OK ? ready : QVADD_STATUS_UNUSABLE;
        qvaddNodeSumToRoot(e, e->workers[0].result->packed, total, QVADD_NODE_DOUBLE);
        return QV_OK;
    }

    // Local sum (modes 0 and 2) when every worker succeeded.
    QVStatus local = status;
    QVADDWorkerResult *r0 = e->workers[0].result;
    for (int32_t i = 0; i < n && local == QV_OK; ++i) {
        const QVADDWorkerResult *r = e->workers[i].result;
        if (!r || !r->packed || r->packedCap < count) local = QVADD_STATUS_RESOURCE;
    }
    if (local == QV_OK) {
        for (int32_t i = 1; i < n; ++i) {
            qvaddAddChunked(r0->packed, e->workers[i].result->packed, total);
            releasePacked(&e->workers[i]);
        }
    }
    if (e->mode != QVADD_MODE_DATA_NODE) return local;

    const int32_t failed = qvaddNodeFlagSum(e, local != QV_OK ? 1 : 0);
    if (failed != 0) return local != QV_OK ? local : QVADD_STATUS_UNUSABLE;
    qvaddNodeSumToRoot(e, r0->packed, total, QVADD_NODE_DOUBLE);
    return QV_OK;
}
