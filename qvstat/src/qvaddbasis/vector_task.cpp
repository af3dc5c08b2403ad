// Task 26: one of eleven BLAS-level operations on each worker's slice of vectors, described in
// the worker's own record, or (operation 12) the engine's worker function on every worker; and
// the merge that sums the reductions' scalars.
#include "dense_blas.h"
#include "qvadd_host.h"
#include "qvadd_points.h"
#include "qvmat_packed.h"

namespace {

bool isReduction(uint32_t op) { return op == 1 || op == 4 || op == 7 || op == 9; }

} // namespace

QVStatus qvaddTask26VectorOp(QVADDWorker *w) {
    if (!w) return QV_OK;
    const int32_t n = w->vecCount;
    const uint32_t op = w->vecOp;
    if (n < 1 || op < 1 || op > 12) return QV_OK;
    if (op == 12) {
        QVADDEngine *e = w->engine;
        return e && e->workerCall ? e->workerCall(w, e->workerCallArg) : QV_OK;
    }
    const int32_t s = w->vecStart;
    double *x = w->vecX, *y = w->vecY;
    switch (op) {
    case 1: {
        const double r = qvdense::nrm2(n, x, 1);
        w->vecScalar = r * r;
        break;
    }
    case 2: qvdense::scal(n, w->vecScalar, x, 1); break;
    case 3: {
        // Each y_i is the row's matPackedRowDot, taken a band of rows at a time.
        matPackedRowsProduct(w->vecA, w->vecDim, x, s, n, y);
        break;
    }
    case 4:
    case 7: w->vecScalar = qvdense::dot(n, x, 1, y, 1); break;
    case 5:
    case 8: qvdense::axpy(n, -w->vecScalar, x, 1, y, 1); break;
    case 6: break;
    case 9: {
        const double r = qvdense::nrm2(n, y, 1);
        w->vecScalar = r * r;
        break;
    }
    case 10:
        qvdense::copy(n, y, 1, x, 1);
        qvdense::scal(n, w->vecScalar, x, 1);
        break;
    case 11: {
        const int32_t m = w->vecDim, c = w->vecCols;
        const int64_t block = m;
        for (int64_t k = 0; k < static_cast<int64_t>(n) * block; ++k) y[k] = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            const double *v = w->vecA + static_cast<int64_t>(w->vecIndex[s + i]) * c;
            // y_i -= X v column by column (level 1: workers run this at once).
            for (int32_t j = 0; j < c; ++j)
                qvdense::axpy(m, -v[j], x + static_cast<int64_t>(j) * m, 1, y + i * block, 1);
        }
        break;
    }
    default: break;
    }
    return QV_OK;
}

QVStatus qvaddRunOnWorkers(QVADDEngine *e, QVStatus (*fn)(QVADDWorker *, void *), void *arg) {
    if (!e || !e->workers || e->threadCount < 1 || !fn) return QVADD_STATUS_RESOURCE;
    const int32_t W = e->threadCount;
    for (int32_t i = 0; i < W; ++i) {
        e->workers[i].vecOp = 12;
        e->workers[i].vecCount = 1;
    }
    e->workerCall = fn;
    e->workerCallArg = arg;
    const QVStatus s = qvaddRunTask(e, QVADD_TASK_VECTOR_OP);
    e->workerCall = nullptr;
    e->workerCallArg = nullptr;
    for (int32_t i = 0; i < W; ++i) {
        e->workers[i].vecOp = 0;
        e->workers[i].vecCount = 0;
    }
    if (s == QV_OK || s == QVADD_STATUS_INTERRUPTED) return s;
    return QVADD_STATUS_RESOURCE;
}

QVStatus qvaddTask26Merge(QVADDEngine *e, QVStatus) {
    if (!e || !e->workers || e->threadCount < 1) return QV_OK;
    QVADDWorker *w0 = &e->workers[0];
    if (!isReduction(w0->vecOp)) return QV_OK;
    for (int32_t k = 1; k < e->threadCount; ++k)
        if (e->workers[k].vecCount >= 1) w0->vecScalar += e->workers[k].vecScalar;
    return QV_OK;
}
