// Gradient passes (tasks 14, 19, 24): the objective with its derivatives in the coefficients
// and, where it is estimated, in the dispersion or shape; the family-parameter bodies that
// hold the coefficients and differentiate in the dispersion alone; and the merges of the
// log-likelihood and deviance forms (coefficient or family record) and of the Pearson form.
#include <algorithm>

#include "passes/row_eval.h"
#include "qvadd_family.h"
#include "qvadd_host.h"
#include "qvadd_passes.h"

namespace {

// V = -sum freq t; G_j = sum freq d1 x_j; G_s at entry 1 + K when formed.
QVStatus gradientBody(QVADDWorker *w, QVADDRowForm form) {
    QVADDRowEval ev;
    const QVStatus s = qvaddRowEvalBegin(w, &ev, form);
    if (s == QV_OK) qvaddRowFaultClear(w);
    if (s != QV_OK || !ev.rows) return s;
    QVADDEngine *e = w->engine;
    const QVADDFamily &f = e->family;
    QVADDWorkerResult *r = w->result;
    const uint32_t code = w->code;
    const int32_t K = ev.K;
    const uint64_t size = qvaddScratchSize(e, code);
    const bool wanted = form == QVADDRowForm::Parametric
                            ? code == QVADD_TASK_GRADIENT
                            : code == QVADD_TASK_GRADIENT || e->shapeInParms != 0;
    // G_s needs its entry inside the vector the merge reads.
    const bool formS = qvaddScaleFromCoef(e) && wanted && 1 + static_cast<uint64_t>(K) < size;
    const QVADDObsFn D = code == QVADD_TASK_PEARSON_GRADIENT && e->shapeInParms
                             ? famNegBinPearsonDScale
                             : f.negLogLikDScale;
    // The scale derivatives read what negLogLik leaves; the deviance term leaves nothing.
    const bool likFirst = formS && code == QVADD_TASK_DEVIANCE_GRADIENT;
    QVADDObs &obs = ev.obs;
    const double phi = e->distCode == QVADD_DIST_GAMMA ? 1.0 / obs.scale : obs.scale;
    const QVADDTaskTermFn term = f.taskTerm;
    const QVADDEtaFn eta = f.taskEtaD1;
    ev.view = true;
    const double *const &x = ev.x; // the current row, read in place where it can be
    double *G = w->scratch + 1;
    double V = 0.0, Gs = 0.0;
    bool badV = false, badG = false, badS = false;
    const QVStatus read = qvaddRowEvalEach(w, &ev, [&](const QVADDRowRecord &rec) {
        const double freq = rec.freq;
        const double t = term(&obs, obs.trials);
        bool bad = false;
        if (qvaddNotFinite(t))
            badV = bad = true;
        else
            V -= t * freq;
        eta(e, &obs, r, phi);
        const double d1 = r->etaDeriv[0] * freq;
        r->etaDeriv[0] = d1;
        if (qvaddNotFinite(d1))
            badG = bad = true;
        else
            matAxpyInPlace(G, x, K, d1);
        if (formS) {
            if (likFirst) f.negLogLik(&obs);
            const double ds = D(&obs);
            if (qvaddNotFinite(ds))
                badS = bad = true;
            else
                Gs -= freq * ds;
        }
        if (bad) qvaddRowFaultNote(w, ev, rec);
    });
    w->scratch[0] = badV ? qvMissing() : V;
    if (badG && K > 0) G[0] = qvMissing();
    if (formS) G[K] = badS ? qvMissing() : Gs;
    return read;
}

// The family-parameter form: V and G_s with the coefficients held, the scale at entry K.
QVStatus gradientScaleBody(QVADDWorker *w, QVADDRowForm form) {
    QVADDRowEval ev;
    const QVStatus s = qvaddRowEvalBegin(w, &ev, form);
    if (s == QV_OK) qvaddRowFaultClear(w);
    if (s != QV_OK || !ev.rows) return s;
    QVADDEngine *e = w->engine;
    const QVADDFamily &f = e->family;
    QVADDObs &obs = ev.obs;
    // Without an entry K there is no scale to differentiate in: the pass gives no value.
    const bool held = e->coefficients && e->nParms > ev.K;
    obs.scale = held ? e->coefficients[ev.K] : qvMissing();
    const bool likFirst = w->code != QVADD_TASK_GRADIENT;
    const QVADDTaskTermFn term = f.taskTerm;
    double V = 0.0, Gs = 0.0;
    bool bad = !held;
    const QVStatus read = qvaddRowEvalEach(w, &ev, [&](const QVADDRowRecord &rec) {
        const double t = term(&obs, obs.trials);
        if (likFirst) f.negLogLik(&obs);
        const double ds = f.negLogLikDScale(&obs);
        if (qvaddNotFinite(t) || qvaddNotFinite(ds)) {
            qvaddRowFaultNote(w, ev, rec);
            bad = true;
            return;
        }
        V -= t * rec.freq;
        Gs -= rec.freq * ds;
    });
    w->scratch[0] = bad ? qvMissing() : V;
    w->scratch[1] = bad ? qvMissing() : Gs;
    return read;
}

uint32_t mergeCode(const QVADDEngine *e, uint32_t fallback) {
    const uint32_t c = e->workers && e->threadCount > 0 ? e->workers[0].code : 0;
    return c ? c : fallback;
}

} // namespace

QVStatus qvaddTaskGradientParametric(QVADDWorker *w) {
    return gradientBody(w, QVADDRowForm::Parametric);
}
QVStatus qvaddTaskGradientSmoothIntercept(QVADDWorker *w) {
    return gradientBody(w, QVADDRowForm::Intercept);
}
QVStatus qvaddTaskGradientSmooth(QVADDWorker *w) { return gradientBody(w, QVADDRowForm::General); }
QVStatus qvaddTaskGradientSmoothInterceptScale(QVADDWorker *w) {
    return gradientScaleBody(w, QVADDRowForm::Intercept);
}
QVStatus qvaddTaskGradientSmoothScale(QVADDWorker *w) {
    return gradientScaleBody(w, QVADDRowForm::General);
}

QVStatus qvaddTaskGradientMerge(QVADDEngine *e, QVStatus status) {
    if (!qvaddMergeMode(e)) return QV_OK;
    const bool fam = e->familyParmPass != 0;
    double *target = fam ? &e->familyObj : &e->objValue;
    const double factor = fam ? e->familyObjScale : e->objScale;
    double *grad = fam ? e->familyGradOut : e->gradOut;
    const uint64_t m = fam ? e->familyDim : e->innerDim;
    const uint64_t seg[2] = {1, m};
    const uint64_t sized = qvaddScratchSize(e, mergeCode(e, QVADD_TASK_GRADIENT));
    // A record without its array cannot take the gradient; a data node writes none.
    const bool noArray = e->mode != QVADD_MODE_DATA_NODE && m > 0 && !grad;
    double *sums = nullptr;
    const QVStatus s = qvaddMergeVector(e, status, noArray, seg, 2, sized, &sums);
    qvaddRowFaultMerge(e, s != QV_OK, 2);
    if (e->mode == QVADD_MODE_DATA_NODE) {
        *target = sums ? sums[0] : qvMissing(); // unscaled; the coordinator reports the result
        return QV_OK;
    }
    if (s != QV_OK) {
        *target = qvMissing();
        return QVADD_STATUS_UNUSABLE;
    }
    const QVADDWorkerResult *r0 = e->workers[0].result;
    const double L0 = r0 ? r0->llConst : 0.0;
    const double value = (sums[0] + L0) * factor;
    // Worker 0 keeps the sums; the record receives them times the factor, or nothing when a
    // product is not finite.
    if (qvaddNotFinite(value) || !qvaddScaledFinite(sums + 1, m, factor)) {
        *target = qvMissing();
        return QVADD_STATUS_UNUSABLE;
    }
    for (uint64_t k = 0; k < m; ++k) grad[k] = sums[1 + k] * factor;
    *target = value;
    return QV_OK;
}

QVStatus qvaddTask19Merge(QVADDEngine *e, QVStatus status) {
    if (!qvaddMergeMode(e)) return QV_OK;
    const uint64_t m = static_cast<uint64_t>(e->nCoef > 0 ? e->nCoef : 0) + e->shapeInParms;
    bool noArray = false;
    if (e->mode != QVADD_MODE_DATA_NODE && !e->pearsonGrad) {
        QVPool *pool = e->workPool;
        e->pearsonGrad = pool ? static_cast<double *>(pool->qvPoolAlloc(
                                    pool, (m > 0 ? m : 1) * sizeof(double), QV_ALLOC_ZERO))
                              : nullptr;
        noArray = e->pearsonGrad == nullptr;
        // Locally nothing is summed; a coordinator still tells the nodes that it failed.
        if (noArray && e->mode == QVADD_MODE_LOCAL) return QVADD_STATUS_RESOURCE;
    }
    const uint64_t seg[2] = {1, m};
    double *sums = nullptr;
    const QVStatus s = qvaddMergeVector(e, status, noArray, seg, 2,
                                        qvaddScratchSize(e, QVADD_TASK_PEARSON_GRADIENT), &sums);
    if (e->mode == QVADD_MODE_DATA_NODE) return QV_OK;
    if (noArray) return QVADD_STATUS_RESOURCE;
    if (s != QV_OK) {
        e->pearsonValue = qvMissing();
        for (uint64_t k = 0; k < m; ++k) e->pearsonGrad[k] = qvMissing();
        return QVADD_STATUS_UNUSABLE;
    }
    e->pearsonValue = -sums[0];
    for (uint64_t k = 0; k < m; ++k) e->pearsonGrad[k] = -sums[1 + k];
    return QV_OK;
}
