// Design rows: the kept parametric columns of a row from its effect entries or its dense
// columns, and the kept spline columns of a design-store row.
#include <cstring>

#include "qvadd_passes.h"
#include "qvadd_model.h"

// Both parametric builders clear the first n entries of the worker's result row and pack the
// columns marked '1' in colMask to the left, so that a caller can put the spline part after them.
// The mask, colMap and effectKept come from the aliasing step, which has to run first. Spline
// columns are copied whole or packed by the same mask, read from entry nParmCols on.
void qvaddRowParmsClass(QVADDWorker *w, int32_t n, const void *) {
    const QVADDEngine *e = w->engine;
    QVADDWorkerResult *r = w->result;
    double *x = r->row;
    if (n > 0) std::memset(x, 0, static_cast<size_t>(n) * sizeof(double));
    const QVADDEffectLevel *levels = r->effectLevels;
    const char *mask = e->colMask;
    for (int32_t i = 0; i < e->nEffects; ++i) {
        const QVADDEffect &eff = e->effects[i];
        if (!e->effectKept[i]) continue;
        const QVADDEffectLevel &lv = levels[eff.levelIndex];
        // A level outside the effect's columns names no column of this row.
        if (lv.level < 0 || lv.level >= eff.paramCount) continue;
        // With firstCol 3 and level 1 this is full column 4; under mask 11011, with effects in
        // column order, colMap puts it at 3.
        const int32_t col = eff.firstCol + lv.level;
        if (mask[col] != '1') continue;
        const int32_t at = e->colMap[col];
        if (at >= 0 && at < n) x[at] = lv.value;
    }
}

void qvaddRowParmsDense(QVADDWorker *w, int32_t n, const void *rowData) {
    const QVADDEngine *e = w->engine;
    double *x = w->result->row;
    if (n > 0) std::memset(x, 0, static_cast<size_t>(n) * sizeof(double));
    const auto *v = static_cast<const char *>(rowData);
    const char *mask = e->colMask;
    int32_t at = 0;
    for (int32_t j = 0; j < e->nParmCols && at < n; ++j) {
        if (mask[j] != '1') continue;
        std::memcpy(&x[at++], v + 8 * static_cast<size_t>(j), sizeof(double));
    }
    // The scales are indexed by full column, the values by packed position: under mask 101, x[1]
    // takes parmScale[2].
    if (e->parmScaled) {
        at = 0;
        for (int32_t j = 0; j < e->nParmCols && at < n; ++j)
            if (mask[j] == '1') x[at++] *= e->parmScale[j];
    }
}

// Expects x unpacked, with all nParmCols columns in full order.
void qvaddRowParmsScale(const QVADDEngine *e, double *x) {
    if (!e->parmScaled) return;
    for (int32_t j = 0; j < e->nParmCols; ++j) x[j] *= e->parmScale[j];
}

void qvaddPackSplineColumns(double *out, const double *in, const char *mask, const QVADDEngine *e) {
    for (int32_t t = 0; t < e->termCount; ++t) {
        const QVADDTerm &term = e->terms[t];
        if (term.basisDim == 0 || !term.basis) continue;
        const QVADDSplineBasis &b = *term.basis;
        const int32_t q = b.nCols;
        if (!b.skipped) {
            for (int32_t j = 0; j < q; ++j)
                if (mask[j] == '1') *out++ = in[j];
        }
        in += q;
        // Input and mask advance past a skipped term too, otherwise later terms would read its
        // columns.
        mask += q;
    }
}

void qvaddSplinePart(double *out, const char *storeRow, bool every, const QVADDEngine *e) {
    // The store row's first double is not a column.
    const double *in = reinterpret_cast<const double *>(storeRow) + 1;
    if (every)
        std::memcpy(out, in, static_cast<size_t>(e->nCols - e->nParmCols) * sizeof(double));
    else
        qvaddPackSplineColumns(out, in, e->colMask + e->nParmCols, e);
}
