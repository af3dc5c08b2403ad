// Starting cross products (tasks 8 to 12): the working response and weight of the starting
// model, the three row callbacks of task 8, the four design-store forms of tasks 9 to 12,
// and their one merge.
#include <cmath>
#include <cstring>

#include "passes/row_eval.h"
#include "qvadd_host.h"
#include "qvadd_passes.h"
#include "qvadd_model.h"
#include "qvmat_packed.h"

namespace {

// Which row vector and weight a cross-product task forms.
enum class Form {
    Intercept,   // task 9: 1.0, then every spline column
    Full,        // task 10: the parametric columns, then every spline column
    KeptInterc,  // task 11: 1.0, then the kept spline columns; frequency only
    KeptGeneral, // task 12: the design row; frequency only
};

// The effect entry of effect i in the row, or null when the effect has no column here.
inline const QVADDEffectLevel *levelOf(const QVADDEngine *e, const QVADDEffectLevel *levels,
                                       int32_t i) {
    const QVADDEffect &eff = e->effects[i];
    const QVADDEffectLevel *lv = &levels[eff.levelIndex];
    return lv->level >= 0 && lv->level < eff.paramCount ? lv : nullptr;
}

// x in the first p elements of `row` from the effect entries: each effect's value at its
// full column firstCol + level.
void buildFromEffects(const QVADDEngine *e, const QVADDEffectLevel *levels, double *row) {
    const int32_t p = e->nParmCols;
    std::memset(row, 0, static_cast<size_t>(p) * sizeof(double));
    for (int32_t i = 0; i < e->nEffects; ++i) {
        const QVADDEffectLevel *lv = levelOf(e, levels, i);
        if (!lv) continue;
        const int32_t col = e->effects[i].firstCol + lv->level;
        if (col >= 0 && col < p) row[col] = lv->value;
    }
}

// w x x' for the first n elements of x; nothing when any of them or w is not finite.
inline void addRow(const double *x, int32_t n, double w, double *packed) {
    if (qvaddNotFinite(w) || w == 0.0 || qvaddAnyNotFinite(x, n)) return;
    matPackedRank1Update(x, n, w, packed);
}

QVStatus prepare(QVADDWorker *w, bool effects) {
    QVADDEngine *e = w->engine;
    if (qvaddWorkerResultEnsure(w) != QV_OK) return QVADD_STATUS_RESOURCE;
    if (qvaddResultRowEnsure(w, e->nColsPlus1) != QV_OK) return QVADD_STATUS_RESOURCE;
    if (qvaddResultPackedEnsure(w, static_cast<uint64_t>(e->packedColsAug)) != QV_OK)
        return QVADD_STATUS_RESOURCE;
    if (effects && qvaddResultEffectsEnsure(w) != QV_OK) return QVADD_STATUS_RESOURCE;
    return QV_OK;
}

// The worker's input reader, kept in the worker for the passes that follow.
void takeInputReader(QVADDWorker *w) {
    const QVADDModelDesc *m = w->engine->model;
    w->inputReader = m && m->readers && w->index < m->readerCount ? m->readers[w->index] : nullptr;
}

QVStatus crossStore(QVADDWorker *w, Form form) {
    w->interrupted = 0;
    QVADDEngine *e = w->engine;
    const bool kept = form == Form::KeptInterc || form == Form::KeptGeneral;
    const bool effects = e->buildDesign && (form == Form::Full || form == Form::KeptGeneral);
    if (prepare(w, effects) != QV_OK) return QVADD_STATUS_RESOURCE;
    if (e->inputRows == 0) return QV_OK;
    takeInputReader(w);
    QVADDRowCursor c;
    if (qvaddRowCursorOpen(w, &c, true) != QV_OK) return 1;

    QVADDWorkerResult *r = w->result;
    double *packed = r->packed;
    const int32_t q = e->nParmCols;
    const int32_t splines = e->nCols - q;
    const int32_t n = kept ? e->nCoef : e->nCols;
    const bool allKept =
        qvaddBytesAllEqual('1', e->colMask ? e->colMask + q : nullptr, kept ? splines : 0);
    const int32_t parmOffset = e->model ? e->model->parmOffset : 0;
    QVADDEffectLevel *levels = effects ? r->effectLevels : nullptr;
    // The rows go into the packed matrix a block at a time, each sum over the rows in order
    // as one rank-1 update per row takes them; the block lies past the result vector in the
    // scratch. A row that the rank-1 update would leave out (a weight of 0 or not finite, an
    // entry not finite) does not enter the block.
    const uint64_t size = qvaddScratchSize(e, w->code);
    if (n > 0 && qvaddScratchEnsure(w, size + qvaddRowBlockDoubles(n)) != QV_OK)
        return QVADD_STATUS_RESOURCE;
    QVADDRowBlock blk{};
    if (n > 0) qvaddRowBlockInit(&blk, w->scratch + size, n);

    const auto usable = [&](const QVADDRowRecord &rec) { return qvaddRowUsable(e, &c, &rec); };
    const QVStatus s = qvaddForEachRow(w, &c, levels, usable, [&](const QVADDRowRecord &rec) {
        if (n < 1) return;
        // The general form is built in the result row (where its builders write), the others
        // in the block's next row.
        double *x = form == Form::KeptGeneral ? r->row : blk.x + blk.rows * blk.ld;
        int32_t at = 0;
        switch (form) {
        case Form::Intercept:
        case Form::KeptInterc:
            x[0] = 1.0;
            at = 1;
            break;
        case Form::Full:
            if (e->buildDesign)
                buildFromEffects(e, levels, x);
            else {
                std::memcpy(x, c.inputRow + parmOffset, static_cast<size_t>(q) * sizeof(double));
                qvaddRowParmsScale(e, x);
            }
            at = q;
            break;
        case Form::KeptGeneral:
            if (e->buildDesign)
                qvaddRowParmsClass(w, n, c.inputRow + parmOffset);
            else
                qvaddRowParmsDense(w, n, c.inputRow + parmOffset);
            at = e->nParmActive;
            break;
        }
        qvaddSplinePart(x + at, c.storeRow, !kept || allKept, e);
        const double wt = kept ? rec.freq : qvaddRowWeight(&c, &rec) * rec.freq;
        if (qvaddNotFinite(wt) || wt == 0.0 || qvaddAnyNotFinite(x, n)) return;
        if (x == r->row)
            std::memcpy(blk.x + blk.rows * blk.ld, x, static_cast<size_t>(n) * sizeof(double));
        blk.wPack[blk.rows] = wt;
        if (++blk.rows == kQVADDRowBlock) {
            matPackedBlockUpdate(blk.x, blk.ld, blk.rows, n, blk.wPack, blk.f, packed);
            blk.rows = 0;
        }
    });
    if (blk.rows > 0) matPackedBlockUpdate(blk.x, blk.ld, blk.rows, n, blk.wPack, blk.f, packed);
    return s;
}
} // namespace

// ---- task 8 ----

void qvaddCrossAddDense(QVADDWorker *w, const void *, const double zw[2]) {
    const QVADDEngine *e = w->engine;
    QVADDWorkerResult *r = w->result;
    const int32_t p = e->nParmCols;
    buildFromEffects(e, r->effectLevels, r->row);
    r->row[p] = zw[0];
    addRow(r->row, p + 1, zw[1], r->packed);
}

void qvaddCrossAddMixed(QVADDWorker *w, const void *rowData, const double zw[2]) {
    const QVADDEngine *e = w->engine;
    QVADDWorkerResult *r = w->result;
    const int32_t p = e->nParmCols;
    std::memcpy(r->row, rowData, static_cast<size_t>(p) * sizeof(double));
    qvaddRowParmsScale(e, r->row);
    r->row[p] = zw[0];
    // One rank-1 update of [x z]: the x block, row p (w z x_j) and (p, p) (w z^2).
    addRow(r->row, p + 1, zw[1], r->packed);
}

void qvaddCrossAddClass(QVADDWorker *w, const void *, const double zw[2]) {
    const QVADDEngine *e = w->engine;
    QVADDWorkerResult *r = w->result;
    const QVADDEffectLevel *levels = r->effectLevels;
    const int64_t p = e->nParmCols;
    const double z = zw[0], wt = zw[1];
    if (qvaddNotFinite(wt) || wt == 0.0 || qvaddNotFinite(z)) return;
    for (int32_t i = 0; i < e->nEffects; ++i) {
        const QVADDEffectLevel *lv = levelOf(e, levels, i);
        if (lv && qvaddNotFinite(lv->value)) return;
    }
    double *A = r->packed;
    double *rowP = A + p * (p + 1) / 2;
    for (int32_t i = 0; i < e->nEffects; ++i) {
        const QVADDEffectLevel *li = levelOf(e, levels, i);
        if (!li || li->value == 0.0) continue;
        const int64_t ci = e->effects[i].firstCol + li->level;
        const double vi = li->value;
        rowP[ci] += wt * z * vi;
        double *rowCi = A + ci * (ci + 1) / 2;
        for (int32_t j = 0; j <= i; ++j) {
            const QVADDEffectLevel *lj = levelOf(e, levels, j);
            if (!lj || lj->value == 0.0) continue;
            const int64_t cj = e->effects[j].firstCol + lj->level;
            rowCi[cj] += wt * vi * lj->value;
        }
    }
    rowP[p] += wt * z * z;
}

QVStatus qvaddTask8CrossStart(QVADDWorker *w) {
    w->interrupted = 0;
    QVADDEngine *e = w->engine;
    const bool effects = e->sparseCross || e->buildDesign;
    if (prepare(w, effects) != QV_OK) return QVADD_STATUS_RESOURCE;
    if (e->inputRows == 0) return QV_OK;
    takeInputReader(w);
    QVADDRowCursor c;
    if (qvaddRowCursorOpen(w, &c, false) != QV_OK) return 1;

    void (*add)(QVADDWorker *, const void *, const double[2]) =
        e->sparseCross ? qvaddCrossAddClass
                       : (e->buildDesign ? qvaddCrossAddDense : qvaddCrossAddMixed);
    const QVADDFamily &f = e->family;
    QVADDWorkerResult *r = w->result;
    QVADDEffectLevel *levels = effects ? r->effectLevels : nullptr;
    const int32_t parmOffset = e->model ? e->model->parmOffset : 0;
    const double eps = e->logFloor;
    const double one = 1.0;
    // Identity-link counts start a non-positive response at mu0 = 1.
    const bool countIdentity =
        e->linkCode == QVADD_LINK_IDENTITY &&
        (e->distCode == QVADD_DIST_POISSON || e->distCode == QVADD_DIST_NEG_BIN ||
         e->distCode == QVADD_DIST_TWEEDIE);

    const auto usable = [&](const QVADDRowRecord &rec) { return qvaddRowUsable(e, &c, &rec); };
    return qvaddForEachRow(w, &c, levels, usable, [&](const QVADDRowRecord &rec) {
        const double y = rec.response;
        if (qvaddNotFinite(y)) return;
        const double *trials = e->trialsVar ? &rec.trials : nullptr;
        double mu0 = f.startMean(y, eps, trials, e->startAdjust);
        if (countIdentity && y <= 0.0) mu0 = 1.0;
        if (qvaddNotFinite(mu0)) return;
        const double eta0 = f.link(mu0);
        const double d = f.linkInvD1(mu0);
        if (qvaddNotFinite(eta0) || qvaddNotFinite(d) || d == 0.0) return;
        double V = f.varianceScaled(mu0, mu0, &one, trials, 1.0, eps);
        V = qvaddWorkingVariance(e, V, eps);
        const double yy = e->trialsVar ? y / rec.trials : y;
        double z = eta0 + (yy - mu0) / d;
        if (e->offsetVar) z -= rec.offset;
        const double wt = d * d / V * qvaddRowWeight(&c, &rec) * rec.freq;
        if (qvaddNotFinite(z) || qvaddNotFinite(wt)) return;
        const double zw[2] = {z, wt};
        add(w, c.inputRow + parmOffset, zw);
    });
}

// ---- tasks 9 to 12 ----

QVStatus qvaddTask9Cross(QVADDWorker *w) { return crossStore(w, Form::Intercept); }
QVStatus qvaddTask10Cross(QVADDWorker *w) { return crossStore(w, Form::Full); }
QVStatus qvaddTask11Cross(QVADDWorker *w) { return crossStore(w, Form::KeptInterc); }
QVStatus qvaddTask12Cross(QVADDWorker *w) { return crossStore(w, Form::KeptGeneral); }

QVStatus qvaddTask8Merge(QVADDEngine *e, QVStatus status) {
    return qvaddMergePacked(e, status, static_cast<uint64_t>(e->packedColsAug));
}
