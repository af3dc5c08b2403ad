// Working cross products of the current coefficients (tasks 21, 22): the packed augmented
// [X z]'W[X z] of the reweighted least-squares step; and the rescaling of the spline columns
// (tasks 36, 37): per column the factor that makes its sum of squares the total weight,
// applied to the design-store rows and, as D S D, to each term's penalty.
//
// Source: iteratively reweighted least squares, McCullagh and Nelder (1989), Generalized Linear
// Models, 2nd ed.
#include <cmath>
#include <cstring>

#include "passes/row_eval.h"
#include "qvadd_host.h"
#include "qvadd_passes.h"
#include "qvmat_packed.h"

namespace {

// Below this |dmu/deta| a row's working response is not formed.
constexpr double kTinyDerivative = 1.491668147e-154;
constexpr uint64_t kMaxMergeCount = 2147483647; // 2^31 - 1

// (K+1)(K+2)/2 in 64 bits; UINT64_MAX when it cannot be represented.
uint64_t augmentedSize(const QVADDEngine *e) {
    const uint64_t K = static_cast<uint64_t>(e->nCoef > 0 ? e->nCoef : 0);
    return (K + 1) * (K + 2) / 2; // K < 2^31: no wrap
}

QVStatus crossWork(QVADDWorker *w, QVADDRowForm form) {
    QVADDEngine *e = w->engine;
    if (qvaddWorkerResultEnsure(w) != QV_OK) return QVADD_STATUS_RESOURCE;
    if (qvaddResultPackedEnsure(w, augmentedSize(e)) != QV_OK) return QVADD_STATUS_RESOURCE;
    QVADDRowEval ev;
    const QVStatus s = qvaddRowEvalBegin(w, &ev, form);
    if (s != QV_OK || !ev.rows) return s;
    const QVADDFamily &f = e->family;
    const int32_t K = ev.K;
    const double *b = e->coefficients;
    // The family parameter of the working variance.
    double phi = 1.0;
    if (e->distCode == QVADD_DIST_NEG_BIN) {
        if (!qvIsMissing(e->scaleFixed))
            phi = e->scaleFixed;
        else if (b && e->nParms > K)
            phi = b[K];
    }
    const double *phiArg = e->hasScale ? &phi : nullptr;
    double power = 1.0;
    if (e->distCode == QVADD_DIST_TWEEDIE) {
        power = e->tweediePower;
        if (e->tweedieEstPower && b) power = b[K + e->tweedieEstScale];
    }
    const double eps = e->logFloor;
    const bool trials = e->trialsVar != nullptr;
    const bool offset = e->offsetVar != nullptr;
    QVADDWorkerResult *r = w->result;
    double *A = r->packed;
    double *zRow = A + static_cast<uint64_t>(K) * (K + 1) / 2; // packed row K
    ev.view = true;
    const double *const &x = ev.x; // the current row, read in place where it can be
    // Rows [x, z] go into the augmented matrix a block at a time (each sum still over the
    // rows in order); the block lies past the result vector in the scratch.
    const uint64_t size = qvaddScratchSize(e, w->code);
    if (qvaddScratchEnsure(w, size + qvaddRowBlockDoubles(K + 1)) != QV_OK)
        return QVADD_STATUS_RESOURCE;
    QVADDRowBlock blk;
    qvaddRowBlockInit(&blk, w->scratch + size, K + 1);
    const QVStatus read = qvaddRowEvalEach(w, &ev, [&](const QVADDRowRecord &rec) {
        const double eta = r->eta;
        const double mu = ev.obs.mu;
        if (qvaddNotFinite(mu) || f.checkMean(mu) == 0) return;
        const double d = f.linkInvD1(mu);
        if (qvaddNotFinite(d) || std::fabs(d) < kTinyDerivative) return;
        double V = f.varianceScaled(mu, eta, phiArg, trials ? &rec.trials : nullptr, power, eps);
        if (qvaddNotFinite(V)) return;
        V = qvaddWorkingVariance(e, V, eps);
        const double y = trials ? rec.response / rec.trials : rec.response;
        double z = eta + (y - mu) / d;
        if (offset) z -= rec.offset;
        double wt = d * d / V;
        if (qvaddNotFinite(z) || qvaddNotFinite(wt)) return;
        wt *= rec.weight * rec.freq;
        if (wt == 0.0) return;
        if (K > 0 && qvaddAnyMissing(x, K)) {
            // Left out of X'WX as the rank-1 update leaves it; X'Wz takes it (missing).
            matAxpy(zRow, zRow, x, K, wt * z);
            zRow[K] += wt * z * z;
            return;
        }
        double *row = blk.x + blk.rows * blk.ld;
        std::memcpy(row, x, sizeof(double) * static_cast<size_t>(K));
        row[K] = z;
        blk.wPack[blk.rows] = wt;
        if (++blk.rows == kQVADDRowBlock) {
            matPackedBlockUpdate(blk.x, blk.ld, kQVADDRowBlock, K + 1, blk.wPack, blk.f, A);
            blk.rows = 0;
        }
    });
    if (blk.rows > 0) matPackedBlockUpdate(blk.x, blk.ld, blk.rows, K + 1, blk.wPack, blk.f, A);
    return read;
}

// The spline columns of a design-store row: task 6's count, else the engine's layout.
int32_t storeSplineCols(const QVADDWorker *w) {
    const QVADDWorkerResult *r = w->result;
    if (r && r->splineCols > 0) return r->splineCols;
    const QVADDEngine *e = w->engine;
    return e->nCols > e->nParmCols ? e->nCols - e->nParmCols : 0;
}

// The coordinator's spline-column count, from the term records: per term with a basis
// k' - 1 for its k' kept eigenpairs (n at full rank).
int32_t splineColsFromTerms(const QVADDEngine *e) {
    int64_t n = 0;
    for (int32_t t = 0; t < e->termCount; ++t) {
        const QVADDTerm &term = e->terms[t];
        if (term.basisDim == 0 || !term.basis) continue;
        n += term.basis->nEigen - 1;
    }
    return n > 0 && n < INT32_MAX ? static_cast<int32_t>(n) : 0;
}

// Turns column sums into factors sqrt(total / c), 1.0 for a zero column.
void toFactors(double *v, int32_t n, double total) {
    for (int32_t j = 0; j < n; ++j) v[j] = v[j] == 0.0 ? 1.0 : std::sqrt(total / v[j]);
}

} // namespace

QVStatus qvaddResultColVecEnsure(QVADDWorker *w, int32_t n) {
    QVADDWorkerResult *r = w ? w->result : nullptr;
    if (!r || n < 0) return QVADD_STATUS_RESOURCE;
    // Its capacity is kept in front of it, as for the row buffer.
    const uint64_t need = static_cast<uint64_t>(n > 0 ? n : 1);
    if (!r->colVec || reinterpret_cast<const uint64_t *>(r->colVec)[-1] < need) {
        if (r->colVec && w->pool) w->pool->qvPoolFree(w->pool, r->colVec - 1);
        r->colVec = nullptr;
        if (!w->pool) return QVADD_STATUS_RESOURCE;
        auto *block = static_cast<double *>(
            w->pool->qvPoolAlloc(w->pool, (need + 1) * sizeof(double), QV_ALLOC_ZERO));
        if (!block) return QVADD_STATUS_RESOURCE;
        std::memcpy(block, &need, sizeof need);
        r->colVec = block + 1;
    }
    std::memset(r->colVec, 0, need * sizeof(double));
    return QV_OK;
}

QVStatus qvaddTask21CrossWork(QVADDWorker *w) { return crossWork(w, QVADDRowForm::Intercept); }
QVStatus qvaddTask22CrossWork(QVADDWorker *w) { return crossWork(w, QVADDRowForm::General); }

QVStatus qvaddTask21Merge(QVADDEngine *e, QVStatus status) {
    const uint64_t n = augmentedSize(e);
    if (n > kMaxMergeCount) return QVADD_STATUS_RESOURCE;
    return qvaddMergePacked(e, status, n);
}

// ---- tasks 36 and 37 ----

QVStatus qvaddTask36ColumnSums(QVADDWorker *w) {
    w->interrupted = 0;
    QVADDEngine *e = w->engine;
    if (qvaddWorkerResultEnsure(w) != QV_OK) return QVADD_STATUS_RESOURCE;
    // The coordinator holds no design rows: its merge sizes worker 0's vector.
    if (e->mode == QVADD_MODE_COORDINATOR) return QV_OK;
    const int32_t S = storeSplineCols(w);
    QVADDWorkerResult *r = w->result;
    r->splineCols = S;
    if (qvaddResultColVecEnsure(w, S) != QV_OK) return QVADD_STATUS_RESOURCE;
    if (!e->inputRows || !w->inputReader) return QV_OK;
    const int32_t at = e->nParmActive > 0 ? e->nParmActive : 0;
    if (qvaddResultRowEnsure(w, static_cast<int64_t>(at) + S) != QV_OK)
        return QVADD_STATUS_RESOURCE;
    QVADDRowCursor c;
    if (qvaddRowCursorOpen(w, &c, true) != QV_OK) return 1;
    double *sq = r->row + at;
    double *sums = r->colVec;
    const auto usable = [&](const QVADDRowRecord &rec) { return qvaddRowUsable(e, &c, &rec); };
    return qvaddForEachRow(w, &c, nullptr, usable, [&](const QVADDRowRecord &) {
        const double *col = reinterpret_cast<const double *>(c.storeRow) + 1;
        matVectorMul(sq, col, col, S);
        matXpy(sums, sums, sq, S);
    });
}

QVStatus qvaddTask36Merge(QVADDEngine *e, QVStatus status) {
    if (!e || !e->workers || e->threadCount < 1) return QVADD_STATUS_UNUSABLE;
    QVADDWorker *w0 = &e->workers[0];
    if (e->mode == QVADD_MODE_COORDINATOR) {
        // No rows here: the nodes' totals come in through the exchange, after the flag.
        bool ready = qvaddWorkerEnsurePools(w0) == QV_OK && qvaddWorkerResultEnsure(w0) == QV_OK;
        if (ready && w0->result->splineCols <= 0) w0->result->splineCols = splineColsFromTerms(e);
        const int32_t S = ready ? w0->result->splineCols : 0;
        ready = ready && qvaddResultColVecEnsure(w0, S) == QV_OK;
        if (qvaddNodeFlagSum(e, ready ? 0 : 1) != 0) return QVADD_STATUS_UNUSABLE;
        qvaddNodeSumToAll(e, w0->result->colVec, S, QVADD_NODE_DOUBLE);
        toFactors(w0->result->colVec, S, e->totalWeight);
        return QV_OK;
    }
    // Modes 0 and 2: the workers' sums into worker 0's vector; the others keep theirs.
    bool failed = status != QV_OK;
    const int32_t S = w0->result ? w0->result->splineCols : 0;
    for (int32_t i = 0; i < e->threadCount && !failed; ++i) {
        const QVADDWorkerResult *r = e->workers[i].result;
        if (e->workers[i].interrupted || !r || !r->colVec || r->splineCols != S) failed = true;
    }
    double *v = failed ? nullptr : w0->result->colVec;
    if (v) {
        for (int32_t i = 1; i < e->threadCount; ++i) matXpy(v, v, e->workers[i].result->colVec, S);
        // A sum that is not finite would zero or spoil its column: no factors then.
        failed = qvaddAnyNotFinite(v, S);
    }
    if (e->mode == QVADD_MODE_DATA_NODE) {
        if (qvaddNodeFlagSum(e, failed ? 1 : 0) != 0) return QVADD_STATUS_UNUSABLE;
        qvaddNodeSumToAll(e, v, S, QVADD_NODE_DOUBLE);
        failed = qvaddAnyNotFinite(v, S);
    }
    if (failed) return QVADD_STATUS_UNUSABLE;
    toFactors(v, S, e->totalWeight);
    return QV_OK;
}

QVStatus qvaddTask37ScaleColumns(QVADDWorker *w) {
    w->interrupted = 0;
    QVADDEngine *e = w->engine;
    const QVADDWorkerResult *r0 = e->workers ? e->workers[0].result : nullptr;
    if (!r0 || !r0->colVec) return QVADD_STATUS_RESOURCE;
    if (qvaddWorkerResultEnsure(w) != QV_OK) return QVADD_STATUS_RESOURCE;
    if (!e->inputRows || !w->inputReader) return QV_OK;
    const int32_t S = r0->splineCols;
    if (S != storeSplineCols(w)) return QVADD_STATUS_RESOURCE;
    const double *factor = r0->colVec;
    QVADDRowCursor c;
    if (qvaddRowCursorOpen(w, &c, true) != QV_OK) return 1;
    // Every row, usable or not, except those whose design row is all missing (flag bit 1).
    const auto any = [](const QVADDRowRecord &rec) { return (rec.flags & 2u) == 0; };
    return qvaddForEachRow(w, &c, nullptr, any, [&](const QVADDRowRecord &) {
        double *col = reinterpret_cast<double *>(c.storeRow) + 1;
        matVectorMul(col, col, factor, S);
    });
}

QVStatus qvaddTask37Merge(QVADDEngine *e, QVStatus) {
    if (e->mode == QVADD_MODE_DATA_NODE) {
        e->splineScaled = 1;
        return QV_OK;
    }
    if (e->mode != QVADD_MODE_LOCAL && e->mode != QVADD_MODE_COORDINATOR) return QV_OK;
    const QVADDWorkerResult *r0 = e->workers ? e->workers[0].result : nullptr;
    if (!r0 || !r0->colVec) return QV_OK;
    const double *factor = r0->colVec;
    const char *mask = e->colMask ? e->colMask + e->nParmCols : nullptr;
    int32_t first = 0; // the term's first spline column
    for (int32_t t = 0; t < e->termCount; ++t) {
        const QVADDTerm &term = e->terms[t];
        if (term.basisDim == 0 || !term.basis) continue;
        QVADDSplineBasis &b = *term.basis;
        const int32_t q = b.nCols;
        double *S = b.usedPenalty;
        if (S && !b.skipped && first + q <= r0->splineCols) {
            // Factors of the kept penalized columns, in the order of S's rows.
            int32_t i = 0;
            for (int32_t j = b.nNull - 1 > 0 ? b.nNull - 1 : 0; j < q; ++j) {
                if (mask && mask[first + j] != '1') continue;
                const double di = factor[first + j];
                double *row = S + static_cast<int64_t>(i) * (i + 1) / 2;
                matScale(row, row, i + 1, di);
                ++i;
            }
            const int32_t nPen = i;
            i = 0;
            for (int32_t j = b.nNull - 1 > 0 ? b.nNull - 1 : 0; j < q; ++j) {
                if (mask && mask[first + j] != '1') continue;
                const double di = factor[first + j];
                for (int32_t k = i; k < nPen; ++k)
                    S[static_cast<int64_t>(k) * (k + 1) / 2 + i] *= di;
                ++i;
            }
        }
        first += q;
    }
    e->splineScaled = 1;
    return QV_OK;
}
