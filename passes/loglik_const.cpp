// Task 16: the data-only log-likelihood constant and the frequency of rows whose response
// the family rejects, with the set-up that hands the data nodes the coordinator's column
// layout and settles the parameter counts; task 17: the per-row dispersion statistic of the
// parametric start.
#include <cstring>

#include "passes/row_eval.h"
#include "qvadd_host.h"
#include "qvadd_passes.h"
#include "qvadd_model.h"

namespace {

void *allocZero(QVPool *pool, uint64_t bytes) {
    return pool && pool->qvPoolAlloc ? pool->qvPoolAlloc(pool, bytes, QV_ALLOC_ZERO) : nullptr;
}

template <class T> bool reallocate(QVPool *pool, T *&block, uint64_t count) {
    if (block && pool && pool->qvPoolFree) pool->qvPoolFree(pool, block);
    block = static_cast<T *>(allocZero(pool, sizeof(T) * (count > 0 ? count : 1)));
    return block != nullptr;
}

void broadcastInt(QVADDEngine *e, int32_t *value) {
    qvaddNodeBroadcast(e, value, 1, QVADD_NODE_INT32);
}

// A 64-bit count sent as one double.
void broadcastCount(QVADDEngine *e, int64_t *value) {
    double d = static_cast<double>(*value);
    qvaddNodeBroadcast(e, &d, 1, QVADD_NODE_DOUBLE);
    *value = static_cast<int64_t>(d);
}

bool splineModel(const QVADDEngine *e) { return e->termCount != 0 && e->nTermsActive != 0; }

// The observation count the model was set up with: the model description's counts record,
// which set-up copied into the engine.
double setUpObservations(const QVADDEngine *e) {
    return e->model && e->model->counts ? e->model->counts->nObs : e->nObs;
}

} // namespace

QVStatus qvaddTask16Setup(QVADDInstance *instance) {
    QVADDEngine *e = instance ? instance->engine : nullptr;
    if (!e) return QVADD_STATUS_RESOURCE;
    if (e->mode != QVADD_MODE_COORDINATOR && e->mode != QVADD_MODE_DATA_NODE) return QV_OK;
    const bool node = e->mode == QVADD_MODE_DATA_NODE;
    QVPool *pool = e->workPool;

    // 1, 2. Every node set up already: only the two flags travel.
    // The coordinator's own buffer takes part in the sum: it gives 0.
    int32_t done = node && e->setUpDone ? 1 : 0;
    qvaddNodeSumToRoot(e, &done, 1, QVADD_NODE_INT32);
    int32_t all = !node && done == e->nodeCount ? 1 : 0;
    broadcastInt(e, &all);
    if (all == 1) {
        e->setUpDone = 1;
        return QV_OK;
    }

    // Column counts.
    e->nSmooth = e->nSmoothEst;
    broadcastInt(e, &e->nCols);
    broadcastInt(e, &e->nColsPlus1);
    broadcastCount(e, &e->packedCols);
    broadcastCount(e, &e->packedColsAug);

    // A node's arrays of the coordinator's layout. Every process learns whether one
    // failed before any array travels.
    bool ok = true;
    if (node) {
        ok = reallocate(pool, e->colMask,
                        static_cast<uint64_t>(e->nColsPlus1 > 0 ? e->nColsPlus1 : 1));
        ok = reallocate(pool, e->effectKept, static_cast<uint64_t>(e->nEffects)) && ok;
        ok = reallocate(pool, e->colMap, static_cast<uint64_t>(e->nParmCols)) && ok;
        // The penalties are reduced again by the coordinator's mask: storage for any mask.
        qvaddRestorePenalties(e);
        const uint64_t whole = qvaddReducedPenaltySize(e, true);
        if (whole > 0) ok = reallocate(pool, e->reducedPenalties, whole) && ok;
    }
    if (qvaddNodeFlagSum(e, ok ? 0 : 1) != 0) return QVADD_STATUS_RESOURCE;

    // 5, 6. The aliasing results.
    qvaddNodeBroadcast(e, e->colMask, e->nCols, QVADD_NODE_BYTES);
    qvaddNodeBroadcast(e, e->effectKept, e->nEffects, QVADD_NODE_INT32);
    qvaddNodeBroadcast(e, e->colMap, e->nParmCols, QVADD_NODE_INT32);
    broadcastInt(e, &e->nParmActive);
    broadcastInt(e, &e->nTermsActive);
    for (int32_t t = 0; t < e->termCount; ++t) {
        QVADDTerm &term = e->terms[t];
        if (term.basisDim == 0) continue;
        QVADDSplineBasis scratch{};
        QVADDSplineBasis &b = term.basis ? *term.basis : scratch;
        int32_t skipped = b.skipped == 1 ? 1 : 0;
        broadcastInt(e, &skipped);
        broadcastInt(e, &b.nAliased);
        broadcastInt(e, &b.nAliasedUnpen);
        broadcastInt(e, &b.nAliasedPen);
        if (!node) continue;
        b.skipped = static_cast<uint8_t>(skipped);
        if (skipped) {
            b.nUnpenKept = b.nPenKept = b.nKept = 0;
        } else {
            b.nUnpenKept = b.nNull - 1 - b.nAliasedUnpen;
            b.nPenKept = (b.nCols - b.nNull + 1) - b.nAliasedPen;
            b.nKept = b.nCols - b.nAliased;
        }
    }
    // A node's own rows may have aliased other columns: its penalties and its count of
    // estimated smoothing parameters follow the coordinator's decision.
    if (node) {
        if (e->reducedPenalties) qvaddReducePenalties(e, e->reducedPenalties);
        int32_t estimated = 0;
        for (int32_t t = 0; t < e->termCount; ++t) {
            const QVADDTerm &term = e->terms[t];
            if (term.basisDim != 0 && term.basis && term.basis->skipped != 1 &&
                qvaddTermSmoothEstimated(term))
                ++estimated;
        }
        e->nSmoothEst = e->nSmooth = estimated;
    }

    // Coefficients: the kept columns.
    int32_t kept = 0;
    for (int32_t j = 0; j < e->nCols; ++j)
        if (e->colMask && e->colMask[j] == '1') ++kept;
    e->nCoef = e->nParms = kept;

    // Family parameters among the parameters.
    const bool estimated = e->hasScale && qvIsMissing(e->scaleFixed);
    bool dispersionOut = false;
    if (!splineModel(e)) {
        if (estimated) ++e->nParms;
        if (e->tweedieEstPower) ++e->nParms;
    } else {
        if (!e->hasScale) {
            e->ubreScale = 1.0;
        } else if (estimated) {
            e->ubreScale = 1.0;
            if (!e->ubreUnitScale) {
                ++e->nParms;
                dispersionOut = true;
            } else {
                e->scaleFixed = 1.0;
            }
        } else {
            e->ubreScale = qvaddFixedDispersion(e);
        }
        if (e->tweedieEstPower) ++e->nParms;
    }

    // Objective scale, inner dimension and the parameter arrays.
    ok = true;
    if (!splineModel(e) || e->fitRoute != 0) {
        e->objScale = -1.0 / e->nObs;
        e->innerDim = static_cast<uint64_t>(e->nParms - (dispersionOut ? 1 : 0));
    } else {
        e->innerDim = static_cast<uint64_t>(e->nCoef) + e->shapeInParms;
        e->objScale = -1.0;
        if (node) {
            // Tasks 27 and 28 broadcast K'(M + M(M+1)/2) doubles into it, K' the inner
            // dimension with the negative-binomial shape, and task 28 its C (K-packed) at
            // the place it has in the coordinator's work area.
            const uint64_t K = static_cast<uint64_t>(e->nCoef > 0 ? e->nCoef : 0);
            e->workSize = qvaddTraceMatrixAt(e) + K * (K + 1) / 2;
            ok = reallocate(pool, e->work, e->workSize);
        }
    }
    e->innerPacked = e->innerDim * (e->innerDim + 1) / 2;
    ok = reallocate(pool, e->coefficients, static_cast<uint64_t>(e->nParms)) && ok;
    if (qvaddNodeFlagSum(e, ok ? 0 : 1) != 0) return QVADD_STATUS_RESOURCE;

    // 10, 11.
    e->familyObjScale = -1.0 / e->nObs;
    e->familyDim = e->distCode == QVADD_DIST_TWEEDIE
                       ? static_cast<uint64_t>(e->tweedieEstScale + e->tweedieEstPower)
                       : 1;
    e->setUpDone = 1;
    return QV_OK;
}

QVStatus qvaddTask16LoglikConst(QVADDWorker *w) {
    // The interrupt flag is left as the run's first pass left it; that pass made the result
    // block, which is made here only when it is missing.
    QVADDEngine *e = w->engine;
    if (qvaddWorkerResultEnsure(w) != QV_OK) return QVADD_STATUS_RESOURCE;
    QVADDWorkerResult *r = w->result;
    if (e->inputRows == 0) return QV_OK;
    r->invalidFreq = 0.0;
    r->llConst = 0.0;
    QVADDRowCursor c;
    if (qvaddRowCursorOpen(w, &c, false) != QV_OK) return 1;
    const QVADDFamily &f = e->family;
    double invalid = 0.0, constant = 0.0;
    const auto usable = [&](const QVADDRowRecord &rec) { return qvaddRowWeightUsable(&c, &rec); };
    const QVStatus read = qvaddForEachRow(w, &c, nullptr, usable, [&](const QVADDRowRecord &rec) {
        if (!f.checkResponse(rec.response))
            invalid += rec.freq;
        else
            f.logLikConst(&constant, &rec);
    });
    r->invalidFreq = invalid;
    r->llConst = constant;
    return read;
}

QVStatus qvaddTask16Merge(QVADDEngine *e, QVStatus status) {
    if (!e || !e->workers || e->threadCount < 1) return QVADD_STATUS_RESOURCE;
    const int32_t n = e->threadCount;
    QVADDWorker *w0 = &e->workers[0];
    double llConst = 0.0, invalid = 0.0;
    bool flag = status != QV_OK;

    if (e->mode == QVADD_MODE_COORDINATOR) {
        const bool ready =
            qvaddWorkerEnsurePools(w0) == QV_OK && qvaddWorkerResultEnsure(w0) == QV_OK;
        if (qvaddNodeFlagSum(e, ready ? 0 : 1) != 0) {
            if (w0->result) w0->result->llConst = qvMissing();
            return ready ? QVADD_STATUS_UNUSABLE : QVADD_STATUS_RESOURCE;
        }
        qvaddNodeSumToRoot(e, &llConst, 1, QVADD_NODE_DOUBLE);
        qvaddNodeSumToAll(e, &invalid, 1, QVADD_NODE_DOUBLE);
        w0->result->llConst = llConst;
        w0->result->invalidFreq = invalid;
        e->nObs = setUpObservations(e) - invalid;
        return QV_OK;
    }

    for (int32_t i = 0; i < n && !flag; ++i) {
        const QVADDWorker &w = e->workers[i];
        if (w.interrupted || !w.result || qvaddNotFinite(w.result->llConst) ||
            qvaddNotFinite(w.result->invalidFreq)) {
            flag = true;
            break;
        }
        llConst += w.result->llConst;
        invalid += w.result->invalidFreq;
    }
    if (w0->result) {
        w0->result->llConst = flag ? qvMissing() : llConst;
        w0->result->invalidFreq = flag ? qvMissing() : invalid;
    }
    if (e->mode == QVADD_MODE_DATA_NODE) {
        if (qvaddNodeFlagSum(e, flag ? 1 : 0) != 0) return QV_OK;
        qvaddNodeSumToRoot(e, &llConst, 1, QVADD_NODE_DOUBLE);
        qvaddNodeSumToAll(e, &invalid, 1, QVADD_NODE_DOUBLE);
        w0->result->invalidFreq = invalid;
    } else if (flag) {
        return QVADD_STATUS_UNUSABLE;
    }
    e->nObs = setUpObservations(e) - invalid;
    return QV_OK;
}

// ---- task 17 ----

QVStatus qvaddTask17ScaleStat(QVADDWorker *w) {
    QVADDRowEval ev;
    const QVStatus s = qvaddRowEvalBegin(w, &ev, QVADDRowForm::Parametric);
    if (s != QV_OK || !ev.rows) return s;
    const QVADDFamily &f = w->engine->family;
    double sum = 0.0;
    bool missing = false;
    const QVStatus read = qvaddRowEvalEach(w, &ev, [&](const QVADDRowRecord &rec) {
        QVADDObs &obs = ev.obs;
        if (qvaddNotFinite(f.negLogLik(&obs))) return;
        const double stat = obs.unitDev;
        if (qvaddNotFinite(stat))
            missing = true;
        else
            sum += rec.freq * obs.weight * stat;
    });
    w->scratch[0] = missing ? qvMissing() : sum;
    return read;
}

QVStatus qvaddTask17Merge(QVADDEngine *e, QVStatus status) {
    double *target = e->familyParmPass ? &e->familyObj : &e->objValue;
    double value = 0.0;
    const QVStatus s = qvaddMergeScalar(e, status, &value);
    if (s != QV_OK) {
        if (e->mode != QVADD_MODE_DATA_NODE) *target = qvMissing();
        return e->mode == QVADD_MODE_DATA_NODE ? QV_OK : s;
    }
    *target = value;
    return QV_OK;
}
