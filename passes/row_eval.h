// The row evaluation that every objective, gradient and Hessian pass shares: the pass's
// preparation (result vector, observation record, scale, row builder, spline-mask test,
// readers) and, for each usable row, the design row, the linear predictor, the mean and the
// observation record, after which the pass adds its own terms.
#ifndef QVADD_PASSES_ROW_EVAL_H
#define QVADD_PASSES_ROW_EVAL_H

#include "qvadd_host.h"
#include "qvadd_passes.h"
#include "qvmat_packed.h"

// Shape of the design row: parametric columns only, the intercept then the spline columns,
// or the kept parametric columns then the spline columns.
enum class QVADDRowForm { Parametric, Intercept, General };

// The share of QVADDEngine.zeroFloor below which the mean of a count of 0 behind the barrier
// lies outside the objective's domain.
inline constexpr double kQVADDBarrierDomain = 1.0 / 64.0;

struct QVADDRowEval {
    QVADDRowCursor cursor;
    QVADDObs obs; // the worker's observation record for this pass
    QVADDRowForm form;
    bool rows;                // the process holds input rows
    bool allKept;             // every spline column is kept
    bool classRows;           // the parametric columns come from the effect entries
    int32_t K;                // nCoef
    int32_t q;                // nParmCols
    int32_t splines;          // nCols - nParmCols
    int32_t parmOffset;       // QVADDModelDesc.parmOffset
    QVADDEffectLevel *levels; // effect entries of the row, or null
    bool view;                // the body reads the row through x, which may be the store row
    const double *x;          // the current row: the result block's row, or the store row
};

// Pass preparation: clears the interrupt flag, sizes the result vector for the worker's task
// code, makes the result block and its row and effect buffers, and, when the process holds
// rows, prepares the observation record and opens the readers. 0, 1 (a reader failed) or 2
// (no memory).
QVStatus qvaddRowEvalBegin(QVADDWorker *worker, QVADDRowEval *ev, QVADDRowForm form);

// The intercept form with every column kept is the store row itself (its first entry 1,
// the spline columns behind it): a body that reads ev->x may then read it in place.
inline bool qvaddRowEvalInPlace(const QVADDRowEval *ev) {
    return ev->view && ev->form == QVADDRowForm::Intercept && ev->allKept &&
           ev->K == 1 + ev->splines && ev->cursor.storeBytes >= 8 * static_cast<uint64_t>(ev->K);
}

// The current row's design row (nCoef values) in ev->x: the store row where inPlace allows
// it and it starts with 1, else built in the result block's row.
inline const double *qvaddRowEvalBuild(QVADDWorker *w, QVADDRowEval *ev, bool inPlace) {
    const QVADDEngine *e = w->engine;
    const QVADDRowCursor &c = ev->cursor;
    double *x = w->result->row;
    const int32_t K = ev->K;
    const char *parms = c.inputRow + ev->parmOffset;
    const double *sr = reinterpret_cast<const double *>(c.storeRow);
    if (inPlace && sr[0] == 1.0) {
        ev->x = sr;
    } else if (ev->form == QVADDRowForm::Intercept) {
        ev->x = x;
        x[0] = 1.0;
    } else if (ev->classRows) {
        qvaddRowParmsClass(w, K, parms);
    } else {
        qvaddRowParmsDense(w, K, parms);
    }
    if (ev->x == x && ev->form != QVADDRowForm::Parametric) {
        const int32_t at = ev->form == QVADDRowForm::Intercept ? 1 : e->nParmActive;
        qvaddSplinePart(x + at, c.storeRow, ev->allKept, e);
    }
    return ev->x;
}

// For each usable row of the pass: x in the result block's row (nCoef values), eta in the
// result block, the observation record filled; then perRow(record). 0 at the end, 1 when a
// block cannot be read.
template <class F> QVStatus qvaddRowEvalEach(QVADDWorker *w, QVADDRowEval *ev, F &&perRow) {
    QVADDEngine *e = w->engine;
    QVADDWorkerResult *r = w->result;
    const QVADDFamily &f = e->family;
    QVADDRowCursor &c = ev->cursor;
    QVADDObs &obs = ev->obs;
    const double *b = e->coefficients;
    const int32_t K = ev->K;
    const bool offset = e->offsetVar != nullptr;
    const bool inPlace = qvaddRowEvalInPlace(ev);
    ev->x = r->row;
    const auto usable = [&](const QVADDRowRecord &rec) { return qvaddRowUsable(e, &c, &rec); };
    return qvaddForEachRow(w, &c, ev->levels, usable, [&](const QVADDRowRecord &rec) {
        double eta = matDot(b, qvaddRowEvalBuild(w, ev, inPlace), K);
        if (offset) eta += rec.offset;
        r->eta = eta;
        obs.mu = f.linkInverse(eta);
        obs.y = rec.response;
        // A count of 0 behind the barrier: its response zeroFloor, and its mean held above
        // a share of it, where the barrier's weight y/mu^2 stays within what the factorization
        // of the Hessian can take (below it the objective is missing, as below 0).
        if (e->zeroBarrier && obs.y == 0.0) {
            obs.y = e->zeroFloor;
            if (!(obs.mu > kQVADDBarrierDomain * e->zeroFloor)) obs.mu = 0.0;
        }
        obs.weight = rec.weight;
        obs.invWeight = c.hasWeightVar ? 1.0 / rec.weight : 1.0;
        obs.trials = rec.trials;
        perRow(rec);
    });
}

// The rows of a pass whose terms are not finite: the worker's count starts at 0 with each
// pass; a row counts once, and the first keeps its index in the data and its values.
inline void qvaddRowFaultClear(QVADDWorker *w) {
    if (w->result) w->result->fault = QVADDRowFault{0, -1, 0.0, 0.0, 0.0, 0.0, 0, 0};
}
// The row `consumed` of the pass, in the cursor's current block, with mean mu.
inline void qvaddRowFaultNoteAt(QVADDWorker *w, const QVADDRowCursor &c, uint64_t consumed,
                                const QVADDRowRecord &rec, double mu) {
    QVADDRowFault &f = w->result->fault;
    if (f.rows++ == 0)
        f = QVADDRowFault{
            1, qvaddRowCursorIndexAt(&c, consumed), rec.response, rec.weight, rec.offset, mu, 0, 0};
}
inline void qvaddRowFaultNote(QVADDWorker *w, const QVADDRowEval &ev, const QVADDRowRecord &rec) {
    qvaddRowFaultNoteAt(w, ev.cursor, ev.cursor.consumed, rec, ev.obs.mu);
}
// The engine's record of faulty rows (QVADDEngine.rowFault) after the merge of a pass of the
// given kind: after a failed pass, their count over the workers and the first of the worker
// with the lowest index (the workers read the rows in slices), none when no row was at
// fault; after a pass that succeeded, cleared when a pass of its kind had made it.
void qvaddRowFaultMerge(QVADDEngine *engine, bool failed, int32_t pass);

// Rows gathered for the block kernels of the cross-product passes (matPackedBlockUpdate,
// matAxpyBlock): up to kQVADDRowBlock rows of ld doubles with two weights each, and the
// packed kernel's scratch.
inline constexpr int32_t kQVADDRowBlock = 32;
struct QVADDRowBlock {
    double *x;     // rows of ld doubles
    double *wPack; // weights of the packed update
    double *wVec;  // weights of the vector update
    double *f;     // scratch of matPackedBlockUpdate
    int64_t ld;
    int32_t rows;
};
// Doubles a block of rows of n entries takes.
inline uint64_t qvaddRowBlockDoubles(int64_t n) {
    return static_cast<uint64_t>(kQVADDRowBlock) * (2 * static_cast<uint64_t>(n) + 2);
}
inline void qvaddRowBlockInit(QVADDRowBlock *b, double *mem, int64_t n) {
    b->x = mem;
    b->f = mem + kQVADDRowBlock * n;
    b->wPack = b->f + kQVADDRowBlock * n;
    b->wVec = b->wPack + kQVADDRowBlock;
    b->ld = n;
    b->rows = 0;
}

// The scalar merge of element 0 of the workers' result vectors (tasks 13, 17, 18, 23): the
// failure flag (a failed pass, an interrupted worker, a value that is not finite), then by
// mode: 0 the local sum; 2 the local sum sent to the coordinator when no process failed;
// 1 the nodes' sum. Returns 0 with *value set, or -1 with *value missing. Worker 0's element
// receives the local sum (missing after a failure).
QVStatus qvaddMergeScalar(QVADDEngine *engine, QVStatus status, double *value);

// The dispersion or shape is taken from entry K of the parameter vector: the family has one,
// none is fixed, and the vector holds it.
inline bool qvaddScaleFromCoef(const QVADDEngine *e) {
    return e->hasScale && qvIsMissing(e->scaleFixed) && e->coefficients && e->nParms > e->nCoef;
}

// Parameters over which a Hessian body lays out its gradient and packed Hessian: K for the
// Pearson form (task 20); otherwise innerDim, the length the merge reads, when it lies
// between K and the room of the result vector (max(nParms, K)), else K.
inline uint64_t qvaddHessianDim(const QVADDEngine *e, uint32_t code) {
    const uint64_t K = static_cast<uint64_t>(e->nCoef > 0 ? e->nCoef : 0);
    const uint64_t P = static_cast<uint64_t>(e->nParms > e->nCoef ? e->nParms : K);
    if (code == QVADD_TASK_PEARSON_HESSIAN) return K;
    return e->innerDim >= K && e->innerDim <= P ? e->innerDim : K;
}

// The merges run in the local, coordinator and data-node modes; any other writes nothing.
inline bool qvaddMergeMode(const QVADDEngine *e) {
    return e->mode == QVADD_MODE_LOCAL || e->mode == QVADD_MODE_COORDINATOR ||
           e->mode == QVADD_MODE_DATA_NODE;
}

// Every a x_k (k < n) is finite.
inline bool qvaddScaledFinite(const double *x, uint64_t n, double a) {
    for (uint64_t k = 0; k < n; ++k)
        if (qvaddNotFinite(a * x[k])) return false;
    return true;
}

// The vector merge of the gradient and Hessian passes over the segments of the workers'
// result vectors (value, gradient, Hessian: `count` segments of seg[0], seg[1], ... entries,
// n in all). Fails when the pass failed, `localFail` is set, n exceeds `sized` (the length
// the bodies gave their vectors), a worker was interrupted or holds a value that is not
// finite in its n entries, or the sum is not finite; worker 0's n entries then become the
// missing value where it has them. Modes 0 and 2: worker 0's first n entries receive the
// workers' sum; mode 2 then sends the segments to the coordinator when no process failed;
// mode 1 receives the nodes' sums into worker 0's vector. Returns 0 with *sums at worker 0's
// vector, or -1.
QVStatus qvaddMergeVector(QVADDEngine *engine, QVStatus status, bool localFail, const uint64_t *seg,
                          int32_t count, uint64_t sized, double **sums);

#endif
