// Hessian passes (tasks 15, 20, 25): the objective, its gradient and its packed matrix of
// second derivatives in the coefficients and, where it is estimated, the dispersion or shape;
// the family-parameter bodies (V, G_s, H_ss with the coefficients held); and the merges of
// the log-likelihood and deviance forms and of the Pearson form. The deviance form of a
// Poisson fit under the log link runs its rows a block at a time, without the callbacks.
#include <algorithm>
#include <cstdint>

#include "passes/row_eval.h"
#include "qvadd_family.h"
#include "qvadd_host.h"
#include "qvadd_passes.h"

namespace {

uint64_t tri(uint64_t n) { return n * (n + 1) / 2; }

// Rows of one block of the Poisson log-link form: the design row (in place, or a copy in
// the pass's staging rows), the record and the row's place in the pass.
struct PoissonLogRows {
    const double *x[kQVADDRowBlock];
    QVADDRowRecord rec[kQVADDRowBlock];
    uint64_t consumed[kQVADDRowBlock];
    double eta[kQVADDRowBlock];
    double mu[kQVADDRowBlock];
    double term[kQVADDRowBlock];
    double d1[kQVADDRowBlock];
    double d2[kQVADDRowBlock];
    int32_t n;
};

// The deviance Hessian of a Poisson fit under the log link, whose callbacks the block form
// evaluates itself: every value from the same expressions as the callbacks (the same bits).
bool poissonLogForm(const QVADDEngine *e, bool formS) {
    const QVADDFamily &f = e->family;
    return e->distCode == QVADD_DIST_POISSON && !formS && !e->zeroBarrier &&
           f.linkInverse == famLinkLogInverse && f.checkResponse == famCheckNonNegative &&
           f.taskTerm == famTaskTermOf(famPoissonDeviance) &&
           f.taskEtaD2 == famPoissonCanonDevianceEtaD2;
}

// Rows ahead of the current one whose design row poissonLogEach asks the cache for: a block
// ahead, so that the next block's rows arrive while this block's products run.
constexpr int64_t kPrefetchRows = kQVADDRowBlock;

// The rows of the pass a block at a time (never across a block of the readers, so that an
// in-place row stays readable): the linear predictors of the block in one product, the
// means in one call, the terms and eta-derivatives in tight loops; then add(rows) takes the
// block's rows in order. stage: kQVADDRowBlock rows of K doubles for rows built from the data.
template <class A>
QVStatus poissonLogEach(QVADDWorker *w, QVADDRowEval *ev, double *stage, A &&add) {
    QVADDEngine *e = w->engine;
    QVADDRowCursor &c = ev->cursor;
    QVADDRowRecord &rec = w->result->record;
    const int32_t K = ev->K;
    const bool offset = e->offsetVar != nullptr;
    const bool inPlace = qvaddRowEvalInPlace(ev);
    const double eps = ev->obs.logFloor;
    PoissonLogRows rows;
    rows.n = 0;
    const auto run = [&] {
        const int32_t n = rows.n;
        matDotRows(rows.x, e->coefficients, K, n, rows.eta);
        if (offset)
            for (int32_t i = 0; i < n; ++i) rows.eta[i] += rows.rec[i].offset;
        famLinkLogInverseBlock(rows.eta, rows.mu, n);
        // famPoissonDevianceTerm in three loops, so that the divisions of the block overlap
        // (the same operations in the same order; the ratio's sign is never read where mu
        // is not positive).
        for (int32_t i = 0; i < n; ++i) rows.term[i] = rows.rec[i].response / rows.mu[i];
        for (int32_t i = 0; i < n; ++i) rows.term[i] = famFloorLog(rows.term[i], eps);
        for (int32_t i = 0; i < n; ++i) {
            const QVADDRowRecord &ri = rows.rec[i];
            const double invWeight = c.hasWeightVar ? 1.0 / ri.weight : 1.0;
            rows.term[i] =
                famPoissonDevianceOfLog(ri.response, rows.mu[i], rows.term[i], invWeight);
        }
        for (int32_t i = 0; i < n; ++i)
            famPoissonCanonDevianceD12(rows.rec[i].response, rows.mu[i], rows.rec[i].weight,
                                       &rows.d1[i], &rows.d2[i]);
        add(rows);
        rows.n = 0;
    };
    for (;;) {
        const int64_t count = qvaddRowCursorNext(w, &c);
        if (count == 0) return QV_OK;
        if (count < 0) return 1;
        for (int64_t k = 0; k < count; ++k, qvaddRowCursorAdvance(w, &c)) {
            // The input and design rows are read once per pass, each well after the one
            // before: ask for later ones ahead of their use, as little else runs between the
            // rows here.
            if (k + kPrefetchRows < count) {
                const char *in = c.inputRow + kPrefetchRows * c.inputBytes;
                for (uint64_t at = 0; at < c.inputBytes; at += 64) __builtin_prefetch(in + at);
                const char *st = c.storeRow ? c.storeRow + kPrefetchRows * c.storeBytes : nullptr;
                for (uint64_t at = 0; st && at < c.storeBytes; at += 64)
                    __builtin_prefetch(st + at);
            }
            qvaddRowCursorFill(&c, &rec, ev->levels);
            if (ev->levels && e->parmScaled) qvaddScaleLevels(e, ev->levels);
            // famCheckNonNegative, the family's response test.
            if (!qvaddRowWeightUsable(&c, &rec) || !(rec.response >= 0.0)) continue;
            const int32_t i = rows.n;
            const double *x = qvaddRowEvalBuild(w, ev, inPlace);
            if (x == w->result->row) {
                double *copy = stage + static_cast<int64_t>(i) * K;
                std::copy(x, x + K, copy);
                x = copy;
            }
            rows.x[i] = x;
            rows.rec[i] = rec;
            rows.consumed[i] = c.consumed;
            if (++rows.n == kQVADDRowBlock) run();
        }
        if (rows.n > 0) run();
    }
}

// Layout from entry 1: the gradient over m = qvaddHessianDim parameters, then the packed
// Hessian over the same m. With the s-derivatives (m = K + 1) packed row K holds the mixed
// terms H(K, j), j < K, then H(K, K).
QVStatus hessianBody(QVADDWorker *w, QVADDRowForm form) {
    // The Tweedie family has no second derivatives in its callback table.
    if (w->engine->distCode == QVADD_DIST_TWEEDIE) return QVADD_STATUS_RESOURCE;
    QVADDRowEval ev;
    const QVStatus s = qvaddRowEvalBegin(w, &ev, form);
    if (s == QV_OK) qvaddRowFaultClear(w);
    if (s != QV_OK || !ev.rows) return s;
    QVADDEngine *e = w->engine;
    const QVADDFamily &f = e->family;
    QVADDWorkerResult *r = w->result;
    const uint32_t code = w->code;
    const int32_t K = ev.K;
    const uint64_t m = qvaddHessianDim(e, code);
    const bool wanted =
        code == QVADD_TASK_HESSIAN || (form != QVADDRowForm::Parametric &&
                                       code == QVADD_TASK_DEVIANCE_HESSIAN && e->shapeInParms);
    // Formed only where the merge reads them: G_s at entry 1 + K, the Hessian from 2 + K.
    const bool formS = qvaddScaleFromCoef(e) && wanted && m == static_cast<uint64_t>(K) + 1;
    const bool likFirst = formS && code != QVADD_TASK_HESSIAN;
    QVADDObs &obs = ev.obs;
    const double phi = e->distCode == QVADD_DIST_GAMMA ? 1.0 / obs.scale : obs.scale;
    const QVADDTaskTermFn term = f.taskTerm;
    const QVADDEtaFn eta = f.taskEtaD2;
    ev.view = true;
    const double *const &x = ev.x; // the current row, read in place where it can be
    double *G = nullptr, *H = nullptr, *rowK = nullptr; // rowK: packed row K
    double V = 0.0, Gs = 0.0, Hss = 0.0;
    bool badV = false, badG = false, badH = false;
    // Rows go to the gradient and the packed Hessian a block at a time (each sum still
    // taken over the rows in order); the block lies past the result vector in the scratch.
    const uint64_t size = qvaddScratchSize(e, code);
    const bool poissonLog = poissonLogForm(e, formS);
    const uint64_t stageDoubles =
        poissonLog ? static_cast<uint64_t>(kQVADDRowBlock) * static_cast<uint64_t>(K) : 0;
    if (qvaddScratchEnsure(w, size + qvaddRowBlockDoubles(K) + stageDoubles) != QV_OK)
        return QVADD_STATUS_RESOURCE;
    G = w->scratch + 1;
    H = w->scratch + 1 + m;
    rowK = H + tri(static_cast<uint64_t>(K));
    QVADDRowBlock blk;
    qvaddRowBlockInit(&blk, w->scratch + size, K);
    const auto flush = [&] {
        matAxpyBlock(G, blk.x, blk.ld, blk.rows, K, blk.wVec);
        matPackedBlockUpdate(blk.x, blk.ld, blk.rows, K, blk.wPack, blk.f, H);
        blk.rows = 0;
    };
    // One row's value and eta-derivatives (times its frequency) into V, G and the block;
    // true when one of them is not finite.
    const auto addRow = [&](const double *xr, double t, double freq, double d1, double d2,
                            bool missing) {
        bool rowBad = false;
        if (qvaddNotFinite(t))
            badV = rowBad = true;
        else
            V -= t * freq;
        // A row with a missing entry is left out of the Hessian, as the rank-1 update leaves
        // it; the gradient takes it at once (it is missing either way).
        double dv = d1;
        if (qvaddNotFinite(d1)) {
            badG = rowBad = true;
            dv = 0.0;
        } else if (missing) {
            matAxpyInPlace(G, xr, K, d1);
            dv = 0.0;
        }
        // A missing second derivative would leave the row out of the Hessian alone.
        double dp = d2;
        if (qvaddNotFinite(d2)) {
            badH = rowBad = true;
            dp = 0.0;
        } else if (missing) {
            dp = 0.0;
        }
        if (dv != 0.0 || dp != 0.0) {
            std::copy(xr, xr + K, blk.x + blk.rows * blk.ld);
            blk.wVec[blk.rows] = dv;
            blk.wPack[blk.rows] = dp;
            if (++blk.rows == kQVADDRowBlock) flush();
        }
        return rowBad;
    };
    QVStatus read = QV_OK;
    if (poissonLog) {
        // A row with a missing entry has a missing linear predictor, mean and first
        // derivative here, so it never reaches the missing-entry branches: no test per row.
        const auto addEach = [&](const PoissonLogRows &rows) {
            for (int32_t i = 0; i < rows.n; ++i) {
                const QVADDRowRecord &rec = rows.rec[i];
                const double freq = rec.freq;
                if (addRow(rows.x[i], rows.term[i], freq, rows.d1[i] * freq, rows.d2[i] * freq,
                           false))
                    qvaddRowFaultNoteAt(w, ev.cursor, rows.consumed[i], rec, rows.mu[i]);
            }
        };
        // Store rows one after another, each with finite values and a weight that is not 0,
        // go to the kernels where they lie: the same sums in the same order as through the
        // block's copies, without the copies.
        const uint64_t stride = ev.cursor.storeBytes;
        const bool strided = stride % sizeof(double) == 0;
        const int64_t ld = static_cast<int64_t>(stride / sizeof(double));
        const auto addRun = [&](const PoissonLogRows &rows) {
            const int32_t n = rows.n;
            double dv[kQVADDRowBlock], dp[kQVADDRowBlock];
            bool direct = strided;
            const uintptr_t first = reinterpret_cast<uintptr_t>(rows.x[0]);
            for (int32_t i = 0; direct && i < n; ++i) {
                const double freq = rows.rec[i].freq;
                dv[i] = rows.d1[i] * freq;
                dp[i] = rows.d2[i] * freq;
                direct = reinterpret_cast<uintptr_t>(rows.x[i]) ==
                             first + static_cast<uintptr_t>(i) * stride &&
                         !qvaddNotFinite(rows.term[i]) && !qvaddNotFinite(dv[i]) &&
                         !qvaddNotFinite(dp[i]) && (dv[i] != 0.0 || dp[i] != 0.0);
            }
            if (!direct) {
                addEach(rows);
                return;
            }
            if (blk.rows > 0) flush();
            for (int32_t i = 0; i < n; ++i) V -= rows.term[i] * rows.rec[i].freq;
            matAxpyBlock(G, rows.x[0], ld, n, K, dv);
            matPackedBlockUpdate(rows.x[0], ld, n, K, dp, blk.f, H);
        };
        read = poissonLogEach(w, &ev, w->scratch + size + qvaddRowBlockDoubles(K), addRun);
    } else {
        read = qvaddRowEvalEach(w, &ev, [&](const QVADDRowRecord &rec) {
            const double freq = rec.freq;
            const double t = term(&obs, obs.trials);
            r->etaDeriv[2] = 0.0; // dm only where the callback writes it
            eta(e, &obs, r, phi);
            const double d1 = r->etaDeriv[0] * freq;
            const double d2 = r->etaDeriv[1] * freq;
            r->etaDeriv[0] = d1;
            r->etaDeriv[1] = d2;
            bool rowBad = addRow(x, t, freq, d1, d2, K > 0 && qvaddAnyMissing(x, K));
            // The mixed terms go to packed row K, which the block update leaves alone.
            if (formS) {
                const double dm = r->etaDeriv[2] * freq;
                r->etaDeriv[2] = dm;
                if (qvaddNotFinite(dm))
                    badH = rowBad = true;
                else
                    matAxpyInPlace(rowK, x, K, dm);
            }
            if (formS) {
                if (likFirst) f.negLogLik(&obs);
                const double ds = f.negLogLikDScale(&obs);
                const double ds2 = f.negLogLikDScale2(&obs);
                if (qvaddNotFinite(ds) || qvaddNotFinite(ds2)) {
                    badH = rowBad = true;
                } else {
                    Gs -= freq * ds;
                    Hss -= freq * ds2;
                }
            }
            if (rowBad) qvaddRowFaultNote(w, ev, rec);
        });
    }
    if (blk.rows > 0) flush();
    w->scratch[0] = badV ? qvMissing() : V;
    if (badG && K > 0) G[0] = qvMissing();
    if (formS) {
        G[K] = Gs;
        rowK[K] += Hss;
    }
    if (badH) H[0] = qvMissing();
    return read;
}

// The family-parameter form: V, G_s and H_ss with the coefficients held, the scale at entry K.
QVStatus hessianScaleBody(QVADDWorker *w, QVADDRowForm form) {
    if (w->engine->distCode == QVADD_DIST_TWEEDIE) return QVADD_STATUS_RESOURCE;
    QVADDRowEval ev;
    const QVStatus s = qvaddRowEvalBegin(w, &ev, form);
    if (s == QV_OK) qvaddRowFaultClear(w);
    if (s != QV_OK || !ev.rows) return s;
    QVADDEngine *e = w->engine;
    const QVADDFamily &f = e->family;
    QVADDObs &obs = ev.obs;
    const bool held = e->coefficients && e->nParms > ev.K;
    obs.scale = held ? e->coefficients[ev.K] : qvMissing();
    const bool likFirst = w->code != QVADD_TASK_HESSIAN;
    const QVADDTaskTermFn term = f.taskTerm;
    double V = 0.0, Gs = 0.0, Hss = 0.0;
    bool bad = !held;
    const QVStatus read = qvaddRowEvalEach(w, &ev, [&](const QVADDRowRecord &rec) {
        const double t = term(&obs, obs.trials);
        if (likFirst) f.negLogLik(&obs);
        const double ds = f.negLogLikDScale(&obs);
        const double ds2 = f.negLogLikDScale2(&obs);
        if (qvaddNotFinite(t) || qvaddNotFinite(ds) || qvaddNotFinite(ds2)) {
            qvaddRowFaultNote(w, ev, rec);
            bad = true;
            return;
        }
        V -= t * rec.freq;
        Gs -= rec.freq * ds;
        Hss -= rec.freq * ds2;
    });
    w->scratch[0] = bad ? qvMissing() : V;
    w->scratch[1] = bad ? qvMissing() : Gs;
    w->scratch[2] = bad ? qvMissing() : Hss;
    return read;
}

uint32_t mergeCode(const QVADDEngine *e) {
    const uint32_t c = e->workers && e->threadCount > 0 ? e->workers[0].code : 0;
    return c == QVADD_TASK_DEVIANCE_HESSIAN ? c : static_cast<uint32_t>(QVADD_TASK_HESSIAN);
}

} // namespace

QVStatus qvaddTaskHessianParametric(QVADDWorker *w) {
    return hessianBody(w, QVADDRowForm::Parametric);
}
QVStatus qvaddTaskHessianSmoothIntercept(QVADDWorker *w) {
    return hessianBody(w, QVADDRowForm::Intercept);
}
QVStatus qvaddTaskHessianSmooth(QVADDWorker *w) { return hessianBody(w, QVADDRowForm::General); }
QVStatus qvaddTaskHessianSmoothInterceptScale(QVADDWorker *w) {
    return hessianScaleBody(w, QVADDRowForm::Intercept);
}
QVStatus qvaddTaskHessianSmoothScale(QVADDWorker *w) {
    return hessianScaleBody(w, QVADDRowForm::General);
}

QVStatus qvaddTaskHessianMerge(QVADDEngine *e, QVStatus status) {
    if (!qvaddMergeMode(e)) return QV_OK;
    const bool fam = e->familyParmPass != 0;
    double *target = fam ? &e->familyObj : &e->objValue;
    const double factor = fam ? e->familyObjScale : e->objScale;
    double *grad = fam ? e->familyGradOut : e->gradOut;
    double *hess = fam ? e->familyHessOut : e->hessOut;
    const uint32_t code = mergeCode(e);
    const uint64_t m = fam ? 1 : e->innerDim;
    const uint64_t h = fam ? 1 : e->innerPacked;
    // The coefficient form reads the layout the bodies wrote: over qvaddHessianDim
    // parameters, and no further than the packed Hessian over them.
    const bool layout = fam || (m == qvaddHessianDim(e, code) && h <= tri(m));
    const bool noArray = e->mode != QVADD_MODE_DATA_NODE && ((m > 0 && !grad) || (h > 0 && !hess));
    const uint64_t seg[3] = {1, m, h};
    double *sums = nullptr;
    const QVStatus s =
        qvaddMergeVector(e, status, noArray || !layout, seg, 3, qvaddScratchSize(e, code), &sums);
    qvaddRowFaultMerge(e, s != QV_OK, 3);
    if (e->mode == QVADD_MODE_DATA_NODE) {
        *target = sums ? sums[0] : qvMissing();
        return QV_OK;
    }
    if (s != QV_OK) {
        *target = qvMissing();
        return QVADD_STATUS_UNUSABLE;
    }
    const QVADDWorkerResult *r0 = e->workers[0].result;
    const double L0 = r0 ? r0->llConst : 0.0;
    const double value = (sums[0] + L0) * factor;
    if (qvaddNotFinite(value) || !qvaddScaledFinite(sums + 1, m + h, factor)) {
        *target = qvMissing();
        return QVADD_STATUS_UNUSABLE;
    }
    for (uint64_t k = 0; k < m; ++k) grad[k] = sums[1 + k] * factor;
    for (uint64_t k = 0; k < h; ++k) hess[k] = sums[1 + m + k] * factor;
    *target = value;
    return QV_OK;
}

QVStatus qvaddTask20Merge(QVADDEngine *e, QVStatus status) {
    if (!qvaddMergeMode(e)) return QV_OK;
    const uint64_t K = static_cast<uint64_t>(e->nCoef > 0 ? e->nCoef : 0);
    const uint64_t h = tri(K);
    bool noArray = false;
    if (e->mode != QVADD_MODE_DATA_NODE) {
        QVPool *pool = e->workPool;
        const auto alloc = [pool](uint64_t n) {
            return pool ? static_cast<double *>(pool->qvPoolAlloc(
                              pool, (n > 0 ? n : 1) * sizeof(double), QV_ALLOC_ZERO))
                        : nullptr;
        };
        if (!e->pearsonGrad) e->pearsonGrad = alloc(K + e->shapeInParms);
        if (!e->pearsonHess) e->pearsonHess = alloc(h);
        noArray = !e->pearsonGrad || !e->pearsonHess;
        if (noArray && e->mode == QVADD_MODE_LOCAL) return QVADD_STATUS_RESOURCE;
    }
    const uint64_t seg[3] = {1, K, h};
    double *sums = nullptr;
    const QVStatus s = qvaddMergeVector(e, status, noArray, seg, 3,
                                        qvaddScratchSize(e, QVADD_TASK_PEARSON_HESSIAN), &sums);
    if (e->mode == QVADD_MODE_DATA_NODE) return QV_OK;
    if (noArray) return QVADD_STATUS_RESOURCE;
    if (s != QV_OK) {
        e->pearsonValue = qvMissing();
        std::fill(e->pearsonGrad, e->pearsonGrad + K, qvMissing());
        std::fill(e->pearsonHess, e->pearsonHess + h, qvMissing());
        return QVADD_STATUS_UNUSABLE;
    }
    e->pearsonValue = -sums[0];
    for (uint64_t k = 0; k < K; ++k) e->pearsonGrad[k] = -sums[1 + k];
    for (uint64_t k = 0; k < h; ++k) e->pearsonHess[k] = -sums[1 + K + k];
    return QV_OK;
}
