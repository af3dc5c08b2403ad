// The aliasing step: sweeps the merged starting cross products and marks the columns that
// depend linearly on earlier ones, then lays out the kept parametric columns, the kept
// spline columns of each term and the terms' penalties reduced to their kept columns.
#include <cmath>
#include <cstring>

#include "qvadd_host.h"
#include "qvadd_messages.h"
#include "qvadd_passes.h"
#include "qvadd_model.h"
#include "qvmat_packed.h"

namespace {

void *allocZero(QVPool *pool, uint64_t bytes) {
    return pool && pool->qvPoolAlloc ? pool->qvPoolAlloc(pool, bytes, QV_ALLOC_ZERO) : nullptr;
}

template <class T> void release(QVPool *pool, T *&block) {
    if (block && pool && pool->qvPoolFree) pool->qvPoolFree(pool, block);
    block = nullptr;
}

inline bool hasBasis(const QVADDTerm &t) { return t.basisDim != 0 && t.basis; }

inline int32_t unpenalized(const QVADDSplineBasis &b) { return b.nNull - 1 > 0 ? b.nNull - 1 : 0; }

// Frees the results of an earlier call, the terms' full penalties given back.
void releaseResults(QVADDEngine *e) {
    QVPool *pool = e->workPool;
    qvaddRestorePenalties(e);
    release(pool, e->startSwept);
    release(pool, e->colMask);
    release(pool, e->colMap);
    release(pool, e->effectKept);
}

// Bounds of a parametric column's mean square (its sum of squares over the first column's,
// the intercept's sum of weights) within which the sweep's products of cross products keep
// their precision: 2^-960 and 2^960 leave 2^63 of headroom either way.
const double kSquaresLow = std::ldexp(1.0, -960);
const double kSquaresHigh = std::ldexp(1.0, 960);

// log2 of the size of column c from the merged cross products: of its root mean square, or,
// where its squares left the doubles (a sum of 0 or infinite), of its mean, or of its cross
// product with the response over the root of the response's squares. Missing when none is
// there (a column of 0).
double columnLog2Size(const double *packed, int64_t c, int64_t p) {
    const double w = packed[0];
    const double d = packed[c * (c + 3) / 2];
    const double withOne = packed[c * (c + 1) / 2];
    const double withY = packed[p * (p + 1) / 2 + c];
    const double yy = packed[p * (p + 3) / 2];
    if (d > 0.0 && std::isfinite(d)) return 0.5 * (std::log2(d) - std::log2(w));
    if (withOne != 0.0 && std::isfinite(withOne)) return std::log2(std::fabs(withOne) / w);
    if (withY != 0.0 && std::isfinite(withY) && yy > 0.0 && std::isfinite(yy))
        return std::log2(std::fabs(withY)) - 0.5 * (std::log2(w) + std::log2(yy));
    return qvMissing();
}

// The mean square of column c lies where the sweep's products keep their precision, or the
// column is 0.
bool squaresInRange(const double *packed, int64_t c, int64_t p) {
    const double w = packed[0];
    const double d = packed[c * (c + 3) / 2];
    if (d == 0.0 && packed[c * (c + 1) / 2] == 0.0 && packed[p * (p + 1) / 2 + c] == 0.0)
        return true;
    const double ms = d / w;
    return ms >= kSquaresLow && ms <= kSquaresHigh;
}

// A parametric column whose squares leave the doubles' range (a covariate in units of 1e200,
// or of 1e-200 where its sum with the intercept or the response is not 0) would be taken as
// aliased though its slope is representable: the step refuses it, naming its effect and the
// sum of squares. Returns false after the error. Without a usable first column (its sum not
// positive and finite) there is nothing to judge by.
bool squaresRepresentable(QVADDEngine *e, const double *packed, int64_t q, int64_t p) {
    const double w = q > 0 ? packed[0] : 0.0;
    if (!(w > 0.0 && std::isfinite(w))) return true;
    for (int64_t c = 1; c < q; ++c) {
        if (squaresInRange(packed, c, p)) continue;
        // The sum in the data's units where the column entered the passes scaled.
        double d = packed[c * (c + 3) / 2];
        if (e->parmScaled && e->parmScale) d = d / e->parmScale[c] / e->parmScale[c];
        const char16_t *name = u"";
        int32_t len = 0;
        for (int32_t i = 0; i < e->nEffects && e->effects; ++i) {
            const QVADDEffect &eff = e->effects[i];
            if (c >= eff.firstCol && c < eff.firstCol + eff.paramCount && eff.name) {
                name = eff.name;
                len = eff.nameLen;
            }
        }
        qvaddMessageIssue(e, QVADD_SEV_ERROR, QVADD_MSG_SQUARES_UNREPRESENTABLE, len, name, d);
        if (e->status < QVADD_SEV_ERROR) e->status = QVADD_SEV_ERROR;
        e->fitStatus = QVADD_MSG_SQUARES_UNREPRESENTABLE; // no fit tables of columns not fitted
        return false;
    }
    return true;
}

} // namespace

QVStatus qvaddScaleParmColumns(QVADDEngine *e, bool *again) {
    *again = false;
    if (!e) return QVADD_STATUS_RESOURCE;
    e->parmScaled = 0;
    const int64_t q = e->nParmCols;
    const int64_t p = e->nCols;
    const bool distributed = e->mode == QVADD_MODE_COORDINATOR || e->mode == QVADD_MODE_DATA_NODE;
    if (q < 2) return QV_OK;
    QVPool *pool = e->workPool;
    release(pool, e->parmScale);
    // Entry q: 1 when a column is scaled. A data node learns the coordinator's scales.
    auto *scale =
        static_cast<double *>(allocZero(pool, sizeof(double) * static_cast<size_t>(q + 1)));
    if (!scale) return QVADD_STATUS_RESOURCE;
    e->parmScale = scale;
    for (int64_t c = 0; c < q; ++c) scale[c] = 1.0;
    const QVADDWorkerResult *r0 = e->workers && e->threadCount > 0 ? e->workers[0].result : nullptr;
    const double *packed = r0 ? r0->packed : nullptr;
    const bool judge = e->mode != QVADD_MODE_DATA_NODE && packed &&
                       r0->packedCap >= static_cast<uint64_t>(e->packedColsAug) &&
                       packed[0] > 0.0 && std::isfinite(packed[0]);
    for (int64_t c = 1; judge && c < q; ++c) {
        if (squaresInRange(packed, c, p)) continue;
        const double size = columnLog2Size(packed, c, p);
        if (qvIsMissing(size) || !std::isfinite(size)) continue;
        // 2^k with the column's size times it near 1; an exponent 2^k itself can hold.
        const double k = std::fmin(1000.0, std::fmax(-1000.0, -std::round(size)));
        scale[c] = std::ldexp(1.0, static_cast<int>(k));
        scale[q] = 1.0;
    }
    if (distributed) qvaddNodeBroadcast(e, scale, q + 1, QVADD_NODE_DOUBLE);
    if (scale[q] == 0.0) return QV_OK;
    e->parmScaled = 1;
    *again = true;
    return QV_OK;
}

void qvaddScaleLevels(const QVADDEngine *e, QVADDEffectLevel *levels) {
    const double *scale = e->parmScale;
    for (int32_t i = 0; i < e->nEffects; ++i) {
        const QVADDEffect &eff = e->effects[i];
        QVADDEffectLevel &lv = levels[eff.levelIndex];
        if (lv.level >= 0 && lv.level < eff.paramCount) lv.value *= scale[eff.firstCol + lv.level];
    }
}

void qvaddRestorePenalties(QVADDEngine *e) {
    for (int32_t t = 0; t < e->termCount; ++t) {
        QVADDSplineBasis *b = e->terms[t].basis;
        if (b && b->fullPenalty) {
            b->usedPenalty = b->fullPenalty;
            b->fullPenalty = nullptr;
        }
    }
    release(e->workPool, e->reducedPenalties);
}

uint64_t qvaddReducedPenaltySize(const QVADDEngine *e, bool whole) {
    uint64_t total = 0;
    for (int32_t t = 0; t < e->termCount; ++t) {
        const QVADDTerm &term = e->terms[t];
        if (!hasBasis(term)) continue;
        const QVADDSplineBasis &b = *term.basis;
        const uint64_t n = static_cast<uint64_t>(whole ? b.nCols - unpenalized(b) : b.nPenKept);
        if (whole || (!b.skipped && b.nAliasedPen > 0)) total += n * (n + 1) / 2;
    }
    return total;
}

void qvaddReducePenalties(QVADDEngine *e, double *out) {
    int64_t cursor = e->nParmCols;
    for (int32_t t = 0; t < e->termCount; ++t) {
        QVADDTerm &term = e->terms[t];
        if (!hasBasis(term)) continue;
        QVADDSplineBasis &b = *term.basis;
        const int32_t unpen = unpenalized(b);
        const char *pen = e->colMask + cursor + unpen;
        cursor += b.nCols;
        if (b.skipped || b.nAliasedPen == 0 || !b.usedPenalty) continue;
        const double *full = b.usedPenalty;
        b.fullPenalty = b.usedPenalty;
        b.usedPenalty = out;
        const int32_t nPen = b.nCols - unpen;
        for (int64_t i = 0; i < nPen; ++i) {
            if (pen[i] != '1') continue;
            const double *row = full + i * (i + 1) / 2;
            for (int64_t j = 0; j <= i; ++j)
                if (pen[j] == '1') *out++ = row[j];
        }
    }
}

QVStatus qvaddMarkAliased(QVADDEngine *e) {
    if (!e) return QVADD_STATUS_RESOURCE;
    QVPool *pool = e->workPool;
    const int64_t p = e->nCols;
    const int64_t q = e->nParmCols;
    const uint64_t packedAug = static_cast<uint64_t>(e->packedColsAug);
    const QVADDWorkerResult *r0 = e->workers && e->threadCount > 0 ? e->workers[0].result : nullptr;
    if (!r0 || !r0->packed || r0->packedCap < packedAug) return QVADD_STATUS_RESOURCE;

    // 1. Fresh results; the merged cross products are swept in a copy. A data node's mask is
    // its own rows' again: the next task-16 set-up sends the coordinator's decision anew.
    releaseResults(e);
    e->setUpDone = 0;
    e->startSwept = static_cast<double *>(allocZero(pool, packedAug * sizeof(double)));
    e->colMask = static_cast<char *>(allocZero(pool, static_cast<uint64_t>(p + 1)));
    e->colMap = static_cast<int32_t *>(allocZero(pool, sizeof(int32_t) * (q > 0 ? q : 1)));
    e->effectKept = static_cast<int32_t *>(
        allocZero(pool, sizeof(int32_t) * (e->nEffects > 0 ? e->nEffects : 1)));
    if (!e->startSwept || !e->colMask || !e->colMap || !e->effectKept) return QVADD_STATUS_RESOURCE;
    std::memset(e->colMask, '0', static_cast<size_t>(p));
    std::memcpy(e->startSwept, r0->packed, packedAug * sizeof(double));
    // The coordinator judges the merged sums; a data node holds its own rows' only.
    if (e->mode != QVADD_MODE_DATA_NODE && !squaresRepresentable(e, r0->packed, q, p))
        return QVADD_MSG_SQUARES_UNREPRESENTABLE;

    // 2. Sweep the p design pivots in order; the working-response pivot p is never swept.
    QVADDSweepRequest req{};
    req.n = static_cast<int32_t>(p + 1);
    req.threads = e->threadCount;
    req.matrix = e->startSwept;
    req.tolerance = e->aliasTol;
    req.flags = reinterpret_cast<uint8_t *>(e->colMask);
    QVJournal *journal = e->instance ? e->instance->journal : nullptr;
    QVADDSweep *sweep = matSweepCreate(&req, journal);
    if (!sweep) return QVADD_STATUS_RESOURCE;
    (void)matSweepPivots(sweep, 0, static_cast<int32_t>(p));
    matSweepDestroy(sweep);

    // 3. The intercept column is kept whatever the sweep said.
    if (p > 0) e->colMask[0] = '1';

    // 4. Parametric columns, effect by effect.
    for (int32_t c = 0; c < q; ++c) e->colMap[c] = -1;
    int32_t next = 0;
    if (e->nEffects > 0 && e->effects) {
        for (int32_t i = 0; i < e->nEffects; ++i) {
            const QVADDEffect &eff = e->effects[i];
            e->effectKept[i] = 0;
            for (int32_t l = 0; l < eff.paramCount; ++l) {
                const int32_t c = eff.firstCol + l;
                if (c < 0 || c >= q || e->colMask[c] != '1') continue;
                e->colMap[c] = next++;
                e->effectKept[i] = 1;
            }
        }
    } else {
        for (int32_t c = 0; c < q; ++c)
            if (e->colMask[c] == '1') e->colMap[c] = next++;
    }
    e->nParmActive = next;

    // 5. Spline terms with a basis, in term order. The estimated smoothing parameters are
    // counted from the set-up's rule, so that a repeated call counts a skipped term once.
    int64_t cursor = q;
    int32_t active = 0, estimated = 0;
    for (int32_t t = 0; t < e->termCount; ++t) {
        QVADDTerm &term = e->terms[t];
        if (!hasBasis(term)) continue;
        QVADDSplineBasis &b = *term.basis;
        const int32_t cols = b.nCols;
        const int32_t unpen = unpenalized(b);
        int32_t aliasedUnpen = 0, aliasedPen = 0;
        for (int32_t j = 0; j < cols; ++j)
            if (e->colMask[cursor + j] != '1') ++(j < unpen ? aliasedUnpen : aliasedPen);
        b.nAliased = aliasedUnpen + aliasedPen;
        b.nAliasedUnpen = aliasedUnpen;
        b.nAliasedPen = aliasedPen;
        if (b.nAliased == cols) {
            b.skipped = 1;
            b.nUnpenKept = b.nPenKept = b.nKept = 0;
        } else {
            b.skipped = 0;
            b.nUnpenKept = unpen - aliasedUnpen;
            b.nPenKept = (cols - unpen) - aliasedPen;
            b.nKept = cols - b.nAliased;
            ++active;
            if (qvaddTermSmoothEstimated(term)) ++estimated;
        }
        cursor += cols;
    }
    e->nTermsActive = active;
    e->nSmoothEst = estimated;

    // 6. Penalties reduced to the kept penalized columns, element order kept.
    const uint64_t reducedTotal = qvaddReducedPenaltySize(e, false);
    if (reducedTotal > 0) {
        e->reducedPenalties = static_cast<double *>(allocZero(pool, reducedTotal * sizeof(double)));
        if (!e->reducedPenalties) return QVADD_STATUS_RESOURCE;
        qvaddReducePenalties(e, e->reducedPenalties);
    }
    return QV_OK;
}
