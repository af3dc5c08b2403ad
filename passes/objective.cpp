// Objective passes (tasks 13, 18, 23): the pass preparation and row evaluation they share
// with the gradient and Hessian passes, the three bodies, the scalar merge and the merges
// of the log-likelihood, deviance and Pearson forms, and the set-up that sends the
// parameters to the data nodes.
#include "passes/row_eval.h"
#include "qvadd_host.h"
#include "qvadd_passes.h"
#include "qvconst.h"

// Readies the worker's buffers first, then fills ev. With no input rows it returns QV_OK while
// ev->obs and the cursor are still unset, so a caller must test ev->rows before it reads any row.
QVStatus qvaddRowEvalBegin(QVADDWorker *w, QVADDRowEval *ev, QVADDRowForm form) {
    w->interrupted = 0;
    QVADDEngine *e = w->engine;
    if (qvaddScratchEnsure(w, qvaddScratchSize(e, w->code)) != QV_OK) return QVADD_STATUS_RESOURCE;
    if (qvaddWorkerResultEnsure(w) != QV_OK) return QVADD_STATUS_RESOURCE;
    const int32_t K = e->nCoef > 0 ? e->nCoef : 0;
    // One row buffer serves both layouts, so it takes the larger size: K = 3 with nColsPlus1 = 6
    // asks for 6 entries.
    if (qvaddResultRowEnsure(w, K > e->nColsPlus1 ? K : e->nColsPlus1) != QV_OK)
        return QVADD_STATUS_RESOURCE;
    ev->form = form;
    ev->view = false;
    ev->x = w->result->row;
    ev->classRows = e->buildDesign != 0 && form != QVADDRowForm::Intercept;
    if (ev->classRows && qvaddResultEffectsEnsure(w) != QV_OK) return QVADD_STATUS_RESOURCE;
    ev->rows = e->inputRows != 0;
    if (!ev->rows) return QV_OK;

    QVADDObs &obs = ev->obs;
    obs = QVADDObs{};
    obs.scale = 1.0;
    obs.invWeight = 1.0;
    obs.logFloor = e->logFloor;
    // A fixed scale wins. An estimated one sits right after the K coefficients and exists only
    // when nParms exceeds K: with K = 4 and nParms = 5 it is coefficients[4]. Otherwise the scale
    // stays 1.
    if (e->hasScale) {
        if (!qvIsMissing(e->scaleFixed))
            obs.scale = e->scaleFixed;
        else if (e->coefficients && e->nParms > K)
            obs.scale = e->coefficients[K];
    }

    ev->K = K;
    ev->q = e->nParmCols;
    // The spline columns follow the parametric ones, so the mask test below starts at q: nCols =
    // 10 and nParmCols = 4 leave 6 entries to check, from colMask[4].
    ev->splines = e->nCols - e->nParmCols;
    ev->parmOffset = e->model ? e->model->parmOffset : 0;
    ev->levels = ev->classRows ? w->result->effectLevels : nullptr;
    // Before the aliasing step there is no mask: every column is in the design row.
    ev->allKept = form != QVADDRowForm::Parametric &&
                  (!e->colMask || qvaddBytesAllEqual('1', e->colMask + ev->q, ev->splines));
    return qvaddRowCursorOpen(w, &ev->cursor, form != QVADDRowForm::Parametric);
}

// Keeps one fault record for the engine. A pass that succeeds clears only a record with its own
// pass number; a failed one replaces any record with the fault of lowest row index and the
// workers' summed row count. Faults at index 40 (2 rows) and 12 (3 rows) give index 12, rows 5.
void qvaddRowFaultMerge(QVADDEngine *e, bool failed, int32_t pass) {
    QVADDRowFault &m = e->rowFault;
    if (!failed && m.pass != pass) return;
    m = QVADDRowFault{0, -1, 0.0, 0.0, 0.0, 0.0, 0, 0};
    for (int32_t i = 0; failed && e->workers && i < e->threadCount; ++i) {
        const QVADDWorkerResult *r = e->workers[i].result;
        if (!r || r->fault.rows < 1) continue;
        // Saved first because taking over the worker's record overwrites m.rows. A negative index
        // gives way to any index from 0 up.
        const int64_t before = m.rows;
        if (before == 0 || (r->fault.index >= 0 && (m.index < 0 || r->fault.index < m.index)))
            m = r->fault;
        m.rows = before + r->fault.rows;
        m.pass = pass;
    }
}

// Sums the workers' scratch[0]; the result stays missing unless everything succeeds. The
// coordinator reads no worker value and adds 0 to the nodes' sum.
QVStatus qvaddMergeScalar(QVADDEngine *e, QVStatus status, double *value) {
    *value = qvMissing();
    if (!e || !e->workers || e->threadCount < 1) return QVADD_STATUS_UNUSABLE;
    QVADDWorker *w0 = &e->workers[0];
    if (e->mode == QVADD_MODE_COORDINATOR) {
        // Flag first, then sum, the same order as in the data node branch below. A raised flag
        // makes both sides skip the sum, so neither waits for the other.
        if (qvaddNodeFlagSum(e, 0) != 0) return QVADD_STATUS_UNUSABLE;
        double sum = 0.0;
        qvaddNodeSumToRoot(e, &sum, 1, QVADD_NODE_DOUBLE);
        *value = sum;
        return QV_OK;
    }
    bool flag = status != QV_OK;
    double sum = 0.0;
    for (int32_t i = 0; i < e->threadCount && !flag; ++i) {
        const QVADDWorker &w = e->workers[i];
        if (w.interrupted || !w.scratch || w.scratchCap < 1 || qvaddNotFinite(w.scratch[0]))
            flag = true;
        else
            sum += w.scratch[0];
    }
    // The total replaces worker 0's own part, so a pass may be merged only once: parts 2 and 3
    // leave 5 here, and a second merge would give 8.
    if (w0->scratch && w0->scratchCap >= 1) w0->scratch[0] = flag ? qvMissing() : sum;
    if (e->mode == QVADD_MODE_DATA_NODE) {
        if (qvaddNodeFlagSum(e, flag ? 1 : 0) != 0) return QVADD_STATUS_UNUSABLE;
        qvaddNodeSumToRoot(e, &sum, 1, QVADD_NODE_DOUBLE);
    }
    if (flag) return QVADD_STATUS_UNUSABLE;
    *value = sum;
    return QV_OK;
}

namespace {

// V = -sum of freq x the task's term over the usable rows.
QVStatus objectiveBody(QVADDWorker *w, QVADDRowForm form) {
    QVADDRowEval ev;
    const QVStatus s = qvaddRowEvalBegin(w, &ev, form);
    // Cleared before the test for rows, so that a worker without input does not carry a fault over
    // from an earlier pass.
    if (s == QV_OK) qvaddRowFaultClear(w);
    if (s != QV_OK || !ev.rows) return s;
    const QVADDTaskTermFn term = w->engine->family.taskTerm;
    const bool saturated = w->engine->familyParmPass == QVADD_PASS_SATURATED;
    // Fitted probabilities numerically 0 or 1 (within 10 eps, as R's glm tells them).
    const bool ends = w->code == QVADD_TASK_OBJECTIVE && !saturated &&
                      qvaddCountsUnitEnds(w->engine) && w->scratchCap >= 2;
    constexpr double kEnd = 10.0 * qv::kEpsilon;
    // Counts of 0 whose means are at the bound 0 (within the barrier's floor).
    const bool zeros = w->code == QVADD_TASK_OBJECTIVE && !saturated &&
                       qvaddCountsZeroEnds(w->engine) && w->scratchCap >= 2;
    const double zeroEnd = w->engine->zeroFloor;
    ev.view = true; // the row itself is not read here: the linear predictor may read in place
    double V = 0.0, atEnds = 0.0;
    bool missing = false;
    const QVStatus read = qvaddRowEvalEach(w, &ev, [&](const QVADDRowRecord &rec) {
        // The saturated pass puts the observed proportion in place of the fitted mean: y = 3 of 12
        // trials gives 0.25. With 0 trials the evaluated mean stays.
        if (saturated && ev.obs.trials > 0.0) ev.obs.mu = ev.obs.y / ev.obs.trials;
        const double t = term(&ev.obs, ev.obs.trials);
        // A bad term does not end the pass: later rows are still read and their faults noted, and
        // the sum is reported as missing at the end.
        if (qvaddNotFinite(t)) {
            qvaddRowFaultNote(w, ev, rec);
            missing = true;
        } else {
            V -= t * rec.freq;
        }
        if (ends && (ev.obs.mu < kEnd || ev.obs.mu > 1.0 - kEnd)) atEnds += 1.0;
        // Counts rows, not frequencies. The negated comparison also counts a mean that is NaN.
        if (zeros && rec.response == 0.0 && !(ev.obs.mu > zeroEnd)) atEnds += 1.0;
    });
    w->scratch[0] = missing ? qvMissing() : V;
    if (ends || zeros) w->scratch[1] = atEnds;
    return read;
}

} // namespace

QVStatus qvaddTaskObjectiveParametric(QVADDWorker *w) {
    return objectiveBody(w, QVADDRowForm::Parametric);
}
QVStatus qvaddTaskObjectiveSmoothIntercept(QVADDWorker *w) {
    return objectiveBody(w, QVADDRowForm::Intercept);
}
QVStatus qvaddTaskObjectiveSmooth(QVADDWorker *w) {
    return objectiveBody(w, QVADDRowForm::General);
}

// Turns the merged V into the reported value, (V + constant) x factor. With V = 120, constant 5
// and factor -1/50 the result is -2.5. A family parameter pass uses its own target and factor.
QVStatus qvaddTaskObjectiveMerge(QVADDEngine *e, QVStatus status) {
    if (e->mode != QVADD_MODE_LOCAL && e->mode != QVADD_MODE_COORDINATOR &&
        e->mode != QVADD_MODE_DATA_NODE)
        return QV_OK;
    double *target = e->familyParmPass ? &e->familyObj : &e->objValue;
    const double factor = e->familyParmPass ? e->familyObjScale : e->objScale;
    double V = 0.0;
    const QVStatus s = qvaddMergeScalar(e, status, &V);
    qvaddRowFaultMerge(e, s != QV_OK, 1);
    // The rows at 0 or 1 of task 13 alone (task 23 shares this merge): the workers' counts,
    // and across processes one more sum, taken only where every process merged its value.
    const bool zeros = qvaddCountsZeroEnds(e);
    // The status is tested first: QV_OK guarantees that the workers array exists before workers[0]
    // is read.
    if (s == QV_OK && !e->familyParmPass && (qvaddCountsUnitEnds(e) || zeros) &&
        e->workers[0].code == QVADD_TASK_OBJECTIVE) {
        double rows = 0.0;
        // The coordinator contributes 0 here; its count comes from the nodes through the sum
        // below.
        if (e->mode != QVADD_MODE_COORDINATOR) {
            for (int32_t i = 0; i < e->threadCount; ++i) {
                const QVADDWorker &w = e->workers[i];
                if (w.scratch && w.scratchCap >= 2) rows += w.scratch[1];
            }
        }
        if (e->mode != QVADD_MODE_LOCAL) qvaddNodeSumToRoot(e, &rows, 1, QVADD_NODE_DOUBLE);
        if (zeros)
            e->zeroEndRows = rows;
        else
            e->unitEndRows = rows;
    }
    // After a failure V is still the missing value set by qvaddMergeScalar, so the node stores
    // that and returns QV_OK.
    if (e->mode == QVADD_MODE_DATA_NODE) {
        *target = V; // unscaled; the coordinator reports the result
        return QV_OK;
    }
    if (s != QV_OK) {
        *target = qvMissing();
        return QVADD_STATUS_UNUSABLE;
    }
    const QVADDWorkerResult *r0 = e->workers[0].result;
    // Added once, from worker 0, where qvaddTask16Merge leaves the total over workers or nodes. If
    // that merge marked it missing, the finite check below rejects the value.
    const double L0 = r0 ? r0->llConst : 0.0;
    const double value = (V + L0) * factor;
    if (qvaddNotFinite(value)) {
        *target = qvMissing();
        return QVADD_STATUS_UNUSABLE;
    }
    *target = value;
    return QV_OK;
}

QVStatus qvaddTask18Merge(QVADDEngine *e, QVStatus status) {
    double V = 0.0;
    const QVStatus s = qvaddMergeScalar(e, status, &V);
    if (e->mode == QVADD_MODE_DATA_NODE) return QV_OK;
    if (s != QV_OK) {
        e->pearsonValue = qvMissing();
        return QVADD_STATUS_UNUSABLE;
    }
    // Undoes the minus sign with which objectiveBody accumulates; neither constant nor scale
    // applies. V = -84 gives 84.
    e->pearsonValue = -V;
    return QV_OK;
}

namespace {
// Both bits lie above the low byte, which carries the pass form: form 2 with both flags travels as
// 0x302 and splits into 2 and 0x300.
constexpr int32_t kBarrierFlag = 0x100;
constexpr int32_t kZeroEndsFlag = 0x200;
} // namespace

int32_t qvaddBarrierFlags(const QVADDEngine *e) {
    return (e->zeroBarrier ? kBarrierFlag : 0) | (qvaddCountsZeroEnds(e) ? kZeroEndsFlag : 0);
}

// Runs on the coordinator too, so that the broadcast of the floor has its sender. Either flag
// needs the floor, since the count of zero ends reads it even without the barrier. With neither, a
// node drops its old floor.
void qvaddReceiveBarrier(QVADDEngine *e, int32_t flags) {
    e->zeroBarrier = (flags & kBarrierFlag) ? 1 : 0;
    if (flags & (kBarrierFlag | kZeroEndsFlag))
        qvaddNodeBroadcast(e, &e->zeroFloor, 1, QVADD_NODE_DOUBLE);
    else if (e->mode == QVADD_MODE_DATA_NODE)
        e->zeroFloor = 0.0;
}

// Coordinator and nodes make these broadcasts in the same order, and each later step depends on
// values already received. The coefficient count nParms must agree across processes beforehand;
// qvaddTask16Setup settles it and allocates the array.
QVStatus qvaddTaskSetupParms(QVADDInstance *instance) {
    QVADDEngine *e = instance ? instance->engine : nullptr;
    if (!e) return QVADD_STATUS_RESOURCE;
    if (e->mode != QVADD_MODE_COORDINATOR && e->mode != QVADD_MODE_DATA_NODE) return QV_OK;
    // The pass's form, with the barrier's flag above its byte.
    int32_t pass = e->familyParmPass | qvaddBarrierFlags(e);
    qvaddNodeBroadcast(e, &pass, 1, QVADD_NODE_INT32);
    e->familyParmPass = static_cast<uint8_t>(pass & 0xFF);
    qvaddReceiveBarrier(e, pass & ~0xFF);
    qvaddNodeBroadcast(e, e->coefficients, e->coefficients ? e->nParms : 0, QVADD_NODE_DOUBLE);
    if (e->distCode == QVADD_DIST_TWEEDIE) {
        // Travels as a 32-bit integer because the field itself is narrower than the exchanged
        // type.
        int32_t exact = e->tweedieExact;
        qvaddNodeBroadcast(e, &exact, 1, QVADD_NODE_INT32);
        e->tweedieExact = static_cast<uint8_t>(exact);
        qvaddNodeBroadcast(e, &e->tweedieSaddleShift, 1, QVADD_NODE_DOUBLE);
    }
    return QV_OK;
}
