// The polynomial matrix T of every spline term over its knots (task 4) and the frequency-
// weighted covariate means with the total frequency (task 5).
#include <cstring>

#include "qvadd_host.h"
#include "qvadd_passes.h"
#include "qvadd_radial.h"

// Writes the monomials in d variables of total degree below m, block by block in rising degree.
// Each block multiplies entries of the previous one by x[j], taking only those built from
// variables j and later, so no product comes twice. With d = 2 and m = 3 the row is 1, x0, x1,
// x0^2, x0 x1, x1^2. out must hold the whole row and start d entries.
void qvaddPolyRow(const double *x, int32_t d, int32_t m, double *out, int32_t *start) {
    out[0] = 1.0;
    if (m <= 1) return;
    for (int32_t j = 0; j < d; ++j) {
        out[1 + j] = x[j];
        start[j] = 1 + j;
    }
    int32_t end = 1 + d; // end of the previous degree's block
    int32_t pos = end;
    for (int32_t t = 2; t < m; ++t) {
        for (int32_t j = 0; j < d; ++j) {
            // start[j] is read before it is moved to the new block: from is where the previous
            // block's products of variables j and later begin. For d = 2 and degree 3 the starts
            // are 3 and 5 and end is 6, which gives three products with x0 and one with x1.
            const int32_t from = start[j];
            start[j] = pos;
            for (int32_t idx = from; idx < end; ++idx) out[pos++] = x[j] * out[idx];
        }
        // end moves only once the degree is complete; until then it keeps the inner loop from
        // reading products that the same degree has just written.
        end = pos;
    }
}

// Each worker fills its scratch with the rows of its own share of the knots, term after term
// without gaps. Nothing records where a term begins, so qvaddTask4Merge has to walk the same terms
// and the same shares to find the rows again.
QVStatus qvaddTask4Poly(QVADDWorker *w) {
    if (qvaddWorkerResultEnsure(w) != QV_OK) return QVADD_STATUS_RESOURCE;
    QVADDEngine *e = w->engine;
    uint64_t total = 0;
    // Starting at 1 keeps the request for the start array above zero; the largest covariate count
    // lets all terms share that one array.
    int32_t dmax = 1;
    for (int32_t t = 0; t < e->termCount; ++t) {
        const QVADDTerm *term = qvaddTermAt(e, t);
        if (!qvaddTermHasBasis(term)) continue;
        int64_t s = 0, c = 0;
        qvaddWorkerShare(e, w->index, term->basis->nKnots, &s, &c);
        total += static_cast<uint64_t>(c) * static_cast<uint64_t>(term->basis->nNull);
        if (term->nCovariates > dmax) dmax = term->nCovariates;
    }
    if (qvaddScratchEnsure(w, total) != QV_OK) return QVADD_STATUS_RESOURCE;
    auto *start = qvaddPoolArray<int32_t>(w->pool, dmax);
    if (!start) return QVADD_STATUS_RESOURCE;
    double *out = w->scratch;
    for (int32_t t = 0; t < e->termCount; ++t) {
        const QVADDTerm *term = qvaddTermAt(e, t);
        if (!qvaddTermHasBasis(term)) continue;
        const QVADDSplineBasis *b = term->basis;
        const int32_t d = term->nCovariates;
        int64_t s = 0, c = 0;
        qvaddWorkerShare(e, w->index, b->nKnots, &s, &c);
        // out runs on from one term to the next, nNull doubles per knot, so nNull must agree with
        // the row length that nCovariates and penaltyOrder give in qvaddPolyRow.
        for (int64_t i = s; i < s + c; ++i, out += b->nNull)
            qvaddPolyRow(b->knots + i * d, d, term->penaltyOrder, out, start);
    }
    qvaddPoolRelease(w->pool, start);
    return QV_OK;
}

// Tasks 4 and 5 merge whatever the status: in the distributed modes every process first
// learns whether one failed, so that none waits in a sum that a failed process skips.
QVStatus qvaddTask4Merge(QVADDEngine *e, QVStatus status) {
    const int32_t nt = e->termCount;
    const bool coordinator = e->mode == QVADD_MODE_COORDINATOR;
    const bool distributed = coordinator || e->mode == QVADD_MODE_DATA_NODE;
    if (status != QV_OK && !distributed) return QV_OK; // the runner reports the body's status
    QVStatus own = status;
    for (int32_t t = 0; t < nt && own == QV_OK; ++t) {
        QVADDTerm *term = qvaddTermAt(e, t);
        if (!qvaddTermHasBasis(term)) continue;
        QVADDSplineBasis *b = term->basis;
        qvaddPoolRelease(e->workPool, b->polyMatrix);
        const int64_t size = static_cast<int64_t>(b->nKnots) * b->nNull;
        // An empty matrix is a null pointer and no failure; only a refused allocation of a
        // positive size sets the status.
        b->polyMatrix = size > 0 ? qvaddPoolArray<double>(e->workPool, size) : nullptr;
        if (size > 0 && !b->polyMatrix) own = QVADD_STATUS_RESOURCE;
    }
    // A coordinator's workers are not checked, because the copy below does not read their scratch
    // either.
    for (int32_t w = 0; w < e->threadCount && own == QV_OK && !coordinator; ++w)
        if (e->workers[w].interrupted || !e->workers[w].scratch) own = QVADD_STATUS_RESOURCE;
    // The flag sum stands first in the condition so that a process which has itself failed still
    // takes part in it; with the operands swapped, the short circuit would skip the call.
    if ((distributed && qvaddNodeFlagSum(e, own != QV_OK ? 1 : 0) != 0) || own != QV_OK) {
        for (int32_t t = 0; t < nt; ++t) {
            QVADDTerm *term = qvaddTermAt(e, t);
            if (!qvaddTermHasBasis(term)) continue;
            qvaddPoolRelease(e->workPool, term->basis->polyMatrix);
            term->basis->polyMatrix = nullptr;
        }
        // A process without an error of its own reports that the result is unusable when another
        // one failed.
        return own != QV_OK ? own : QVADD_STATUS_UNUSABLE;
    }
    if (!coordinator)
        for (int32_t w = 0; w < e->threadCount; ++w) {
            const double *in = e->workers[w].scratch;
            for (int32_t t = 0; t < nt; ++t) {
                QVADDTerm *term = qvaddTermAt(e, t);
                if (!qvaddTermHasBasis(term)) continue;
                QVADDSplineBasis *b = term->basis;
                int64_t s = 0, c = 0;
                // The same split as in the body gives the place of the rows: a share from knot 5
                // with nNull = 3 is copied to element 15 onwards.
                qvaddWorkerShare(e, w, b->nKnots, &s, &c);
                const int64_t size = c * b->nNull;
                if (size <= 0) continue;
                std::memcpy(b->polyMatrix + s * b->nNull, in, sizeof(double) * size);
                in += size;
            }
        }
    if (distributed)
        for (int32_t t = 0; t < nt; ++t) {
            QVADDTerm *term = qvaddTermAt(e, t);
            if (!qvaddTermHasBasis(term)) continue;
            QVADDSplineBasis *b = term->basis;
            qvaddNodeSumToRoot(e, b->polyMatrix, static_cast<int64_t>(b->nKnots) * b->nNull,
                               QVADD_NODE_DOUBLE);
        }
    return QV_OK;
}

// ---- task 5 ----

namespace {

// f(covariate, byte offset in the input row) for every covariate of every spline term, in
// term order (a covariate of two terms comes twice, at the same offset).
template <class F> void eachCovariate(QVADDEngine *e, F &&f) {
    for (int32_t t = 0; t < e->termCount; ++t) {
        const QVADDTerm *term = qvaddTermAt(e, t);
        if (term->basisDim == 0 || !term->covIndex || !*term->covIndex) continue;
        const int32_t *idx = *term->covIndex;
        for (int32_t j = 0; j < term->nCovariates; ++j) f(idx[j], qvaddCovariateOffset(e, term, j));
    }
}

} // namespace

// Fills offsets even when it returns false, which happens if a term names an index outside 0 to nc
// - 1 or if some covariate belongs to no term. An index out of range is never written.
bool qvaddCovariateOffsets(QVADDEngine *e, int64_t *offsets) {
    const int32_t nc = e->nCovariates;
    for (int32_t i = 0; i < nc; ++i) offsets[i] = -1;
    bool inRange = true;
    eachCovariate(e, [&](int32_t i, int64_t at) {
        if (i >= 0 && i < nc)
            offsets[i] = at;
        else
            inRange = false;
    });
    for (int32_t i = 0; i < nc && inRange; ++i)
        if (offsets[i] < 0) inRange = false;
    return inRange;
}

QVStatus qvaddTask5Means(QVADDWorker *w) {
    if (qvaddWorkerResultEnsure(w) != QV_OK) return QVADD_STATUS_RESOURCE;
    QVADDEngine *e = w->engine;
    const int32_t nc = e->nCovariates;
    if (qvaddScratchEnsure(w, static_cast<uint64_t>(nc) + 1) != QV_OK) return QVADD_STATUS_RESOURCE;
    // Task 1 summed the same rows in the same order on its walk: its sums are these, bit for
    // bit.
    QVADDWorkerResult *res = w->result;
    if (res->covSumsReady) {
        // The flag is cleared before the count is compared, so the stored sums serve once at most;
        // if the count differs, the rows are walked instead.
        res->covSumsReady = 0;
        if (res->covSumsCount == nc + 1) {
            std::memcpy(w->scratch, res->covSums, sizeof(double) * (static_cast<size_t>(nc) + 1));
            return QV_OK;
        }
    }
    // A covariate of no term keeps its offset at -1 and its sum at 0.
    const QVADDPoolScoped<int64_t> held(w->pool, nc);
    int64_t *offsets = held.get();
    if (nc > 0) {
        if (!offsets) return QVADD_STATUS_RESOURCE;
        // The result is not needed here, since the row loop passes over every offset left at -1.
        qvaddCovariateOffsets(e, offsets);
    }
    QVADDRowCursor cursor;
    if (qvaddRowCursorOpen(w, &cursor, false) != QV_OK) return 1;
    double *sums = w->scratch;
    // Only rows with flags equal to 0 count. A row of frequency 2 with covariate value 3 adds 6 to
    // that covariate's sum and 2 to the total in the last slot.
    return qvaddForEachRow(
        w, &cursor, nullptr, [](const QVADDRowRecord &r) { return r.flags == 0; },
        [&](const QVADDRowRecord &r) {
            const char *row = cursor.inputRow;
            const double f = r.freq;
            for (int32_t i = 0; i < nc; ++i) {
                if (offsets[i] < 0) continue;
                double v;
                // Offsets are in bytes, so the copy reads the double without relying on its
                // alignment.
                std::memcpy(&v, row + offsets[i], sizeof v);
                sums[i] += f * v;
            }
            sums[nc] += f;
        });
}

QVStatus qvaddTask5Merge(QVADDEngine *e, QVStatus status) {
    const int32_t nc = e->nCovariates;
    const bool coordinator = e->mode == QVADD_MODE_COORDINATOR;
    const bool distributed = coordinator || e->mode == QVADD_MODE_DATA_NODE;
    if (status != QV_OK && !distributed) return QV_OK; // the runner reports the body's status
    QVStatus own = status;
    if (own == QV_OK && nc > 0 && !e->covMeans) own = QVADD_STATUS_RESOURCE;
    for (int32_t w = 0; w < e->threadCount && own == QV_OK && !coordinator; ++w)
        if (e->workers[w].interrupted || !e->workers[w].scratch ||
            e->workers[w].scratchCap < static_cast<uint64_t>(nc) + 1)
            own = QVADD_STATUS_RESOURCE;
    if (distributed && qvaddNodeFlagSum(e, own != QV_OK ? 1 : 0) != 0)
        return own != QV_OK ? own : QVADD_STATUS_UNUSABLE;
    if (own != QV_OK) return own;
    // A coordinator puts zeros into the sums over the processes, which leaves the data nodes'
    // totals unchanged.
    if (coordinator) {
        for (int32_t i = 0; i < nc; ++i) e->covMeans[i] = 0.0;
        e->totalWeight = 0.0;
    } else {
        // Worker 0's scratch is the accumulator and is overwritten; adding the others in index
        // order keeps the rounding the same for the same partial sums.
        double *s0 = e->workers[0].scratch;
        for (int32_t w = 1; w < e->threadCount; ++w) {
            const double *s = e->workers[w].scratch;
            for (int32_t i = 0; i <= nc; ++i) s0[i] += s[i];
        }
        for (int32_t i = 0; i < nc; ++i) e->covMeans[i] = s0[i];
        e->totalWeight = s0[nc];
    }
    if (distributed) {
        // Sums and weights are combined before the division, since means of nodes can't simply be
        // averaged: sums 6 and 10 with weights 2 and 6 give 16 / 8 = 2.
        qvaddNodeSumToAll(e, e->covMeans, nc, QVADD_NODE_DOUBLE);
        qvaddNodeSumToAll(e, &e->totalWeight, 1, QVADD_NODE_DOUBLE);
    }
    // No usable frequency leaves the means at 0 rather than undefined.
    if (e->totalWeight != 0.0)
        for (int32_t i = 0; i < nc; ++i) e->covMeans[i] /= e->totalWeight;
    return QV_OK;
}
