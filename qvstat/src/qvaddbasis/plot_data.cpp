// Component plot data: the plot-data call (instance slot 9), the grid tasks 30 (terms in one
// covariate: component and confidence limits) and 31 (terms in two covariates: surface), the
// merge of the limit range, and the evaluation of a term's design values at one point.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "dense_blas.h"
#include "qvadd_host.h"
#include "qvadd_messages.h"
#include "qvadd_passes.h"
#include "qvadd_radial.h"
#include "qvadd_tables.h"
#include "qvmat_dense.h"
#include "qvmat_packed.h"
#include "qvsf.h"

namespace {

constexpr int32_t kResultCode = 24;

// Sizing loops and walking loops share this test, so they agree on which terms own space in the
// factor copy, the mask and the coefficient vector.
bool withBasis(const QVADDTerm &t) { return t.basisDim != 0 && t.basis; }

// Grid points of one task: (N + 1) or (N + 1)^2; -1 when N < 1 or the grid is too large.
int64_t gridPoints(int32_t N, int kind) {
    // Rejecting N below 1 also protects PlotPass::point, which divides by N.
    if (N < 1) return -1;
    // Widened before the product: the largest int32_t N gives a side of 2^31, whose square still
    // fits in 64 bits. With N = 4 the grid has 5 points for one covariate and 25 for two.
    const int64_t side = static_cast<int64_t>(N) + 1;
    const int64_t G = kind == 1 ? side : side * side;
    return G > QVADD_PLOT_MAX_POINTS ? -1 : G;
}

// One worker's part of a plot task, where kind_ is both the number of covariates and the choice of
// task. The object lives for a single run() call; rows, factor copy and limit range stay in the
// worker, where the merge finds the limits.
class PlotPass {
public:
    PlotPass(QVADDWorker *w, int kind) : w_(w), e_(w->engine), kind_(kind) {}
    QVStatus run();

private:
    // Packs the constraint factors of all terms with a basis end to end, in term order.
    // qvaddTermDesignValues takes them through a non-const pointer, so each worker passes its own
    // copy instead of the basis's array.
    QVStatus renewFactors();
    void point(const QVADDTerm &t, int64_t g, double *x) const;

    QVADDWorker *w_;
    QVADDEngine *e_;
    int kind_;
    int64_t N_ = 0;
};

QVStatus PlotPass::renewFactors() {
    QVADDEngine *e = e_;
    QVADDWorkerResult *r = w_->result;
    uint64_t total = 0;
    for (int32_t t = 0; t < e->termCount; ++t) {
        const QVADDTerm &term = e->terms[t];
        if (!withBasis(term)) continue;
        total += static_cast<uint64_t>(qvaddTermBasisSize(&term)) *
                 static_cast<uint64_t>(term.basis->nNull > 0 ? term.basis->nNull : 0);
    }
    // The copy is made afresh from the current bases: a copy left by an earlier pass may
    // belong to other bases.
    qvaddPoolRelease(w_->pool, r->basisWork);
    // At least one element is requested, so a null pointer can only mean that the allocation
    // failed.
    r->basisWork = qvaddPoolArray<double>(w_->pool, static_cast<int64_t>(total > 0 ? total : 1));
    if (!r->basisWork) return QVADD_STATUS_RESOURCE;
    double *at = r->basisWork;
    for (int32_t t = 0; t < e->termCount; ++t) {
        const QVADDTerm &term = e->terms[t];
        if (!withBasis(term)) continue;
        const int64_t n = static_cast<int64_t>(qvaddTermBasisSize(&term)) * term.basis->nNull;
        if (n > 0 && term.basis->constraintQR)
            std::memcpy(at, term.basis->constraintQR, sizeof(double) * static_cast<size_t>(n));
        // The position moves on even when a term has no stored factors, because run() steps
        // factorPos by the same product and would otherwise read another term's block.
        at += n > 0 ? n : 0;
    }
    return QV_OK;
}

// Coordinates of grid point g of a term (plot range missing: missing coordinates).
void PlotPass::point(const QVADDTerm &t, int64_t g, double *x) const {
    const double *range = t.basis->plotRange;
    const double N = static_cast<double>(N_);
    if (kind_ == 1) {
        x[0] = range[0] + static_cast<double>(g) * (range[1] - range[0]) / N;
        return;
    }
    // The first covariate varies slowest. With N = 4 the side is 5, so g = 7 gives i1 = 1 and i2 =
    // 2: one step along the first range and two along the second.
    const int64_t side = N_ + 1;
    const int64_t i1 = g / side, i2 = g % side;
    x[0] = range[0] + static_cast<double>(i1) * (range[1] - range[0]) / N;
    x[1] = range[2] + static_cast<double>(i2) * (range[3] - range[2]) / N;
}

// Sizes the buffers, then writes one row per grid point of this worker's share, with the columns
// of all plotted terms side by side. One covariate takes 4 columns (x, component, lower, upper),
// two take 3 (x1, x2, component).
QVStatus PlotPass::run() {
    QVADDEngine *e = e_;
    QVADDWorker *w = w_;
    w->interrupted = 0;
    const auto *req = static_cast<const QVADDPlotRequest *>(e->plotRequest);
    if (!req || !e->terms) return QVADD_STATUS_RESOURCE;
    N_ = kind_ == 1 ? req->n1 : req->n2;
    const int64_t G = gridPoints(static_cast<int32_t>(N_), kind_);
    if (G < 0) return QVADD_STATUS_RESOURCE;
    const int32_t cols = kind_ == 1 ? 4 : 3;

    // The row buffer and the store.
    int64_t plotted = 0;
    int64_t maxWork = 0;
    int32_t maxQ = 1;
    for (int32_t t = 0; t < e->termCount; ++t) {
        const QVADDTerm &term = e->terms[t];
        if (!withBasis(term) || term.nCovariates != kind_) continue;
        // Skipped terms are counted too, since they still fill their columns in each row; they
        // need no evaluation space, so the maxima below leave them out.
        ++plotted;
        if (term.basis->skipped) continue;
        // Matches the layout in qvaddTermDesignValues: the nCols column values first, then the
        // work area of the row evaluation.
        const int64_t need = qvaddSplineRowWorkSize(&term) + term.basis->nCols;
        if (need > maxWork) maxWork = need;
        if (term.basis->nCols > maxQ) maxQ = term.basis->nCols;
    }
    // References to the worker's slots for this kind, so the one-covariate and two-covariate tasks
    // keep separate buffers and stores.
    void *&rowBuf = kind_ == 1 ? w->plotRow1 : w->plotRow2;
    QVRowStore *&store = kind_ == 1 ? w->plotStore1 : w->plotStore2;
    const uint64_t rowBytes = 8u * static_cast<uint64_t>(cols) * static_cast<uint64_t>(plotted);
    qvaddPoolRelease(w->pool, rowBuf);
    rowBuf = qvaddPoolZero(w->pool, rowBytes > 0 ? rowBytes : 8);
    if (!rowBuf) return QVADD_STATUS_RESOURCE;
    int64_t first = 0, count = 0;
    qvaddPlotShare(G, e->threadCount, w->index, &first, &count);
    store = nullptr;
    if (qvaddWorkerStoreCreate(w, rowBytes > 0 ? rowBytes : 8, static_cast<uint64_t>(count),
                               &store) != QV_OK)
        return QVADD_STATUS_RESOURCE;
    // The result block and the limit range.
    if (qvaddWorkerResultEnsure(w) != QV_OK) return QVADD_STATUS_RESOURCE;
    QVADDWorkerResult *res = w->result;
    if (kind_ == 1) {
        // Inverted extremes, so the first limit found replaces both. They are set before the
        // return for an empty share, which lets the merge read a worker without points as having
        // no limits.
        res->limitLow = DBL_MAX;
        res->limitHigh = -DBL_MAX;
    }
    // The worker's own copy of the constraint factors.
    if (renewFactors() != QV_OK) return QVADD_STATUS_RESOURCE;
    // A share without points is done.
    if (count == 0) return QV_OK;
    // Scratch: the evaluation's work, the term's values.
    const uint64_t scratch = static_cast<uint64_t>(maxWork) + maxQ;
    // One block serves both uses: with maxWork = 120 and maxQ = 9 it holds 129 doubles, and values
    // starts at offset 120.
    if (qvaddScratchEnsure(w, scratch) != QV_OK) return QVADD_STATUS_RESOURCE;
    double *work = w->scratch;
    double *values = work + maxWork;

    // The column factors are read from worker 0's result by every worker, and only when the spline
    // columns were scaled; otherwise the null pointer turns that step off.
    const double *colVec = nullptr;
    if ((e->flags & QVADD_OPT_COLUMN_TASKS) && e->splineScaled && e->workers[0].result)
        colVec = e->workers[0].result->colVec;
    // Two-sided normal quantile: a plotAlpha of 0.05 asks for the 0.975 point, about 1.96.
    const double z = sfProbit(1.0 - 0.5 * e->plotAlpha);
    const double phi = qvaddDispersionFactor(e);
    const double *b = e->coefficients;
    const double missing = qvMissing();
    auto *row = static_cast<double *>(rowBuf);

    // The points of the share.
    for (int64_t g = first; g < first + count; ++g) {
        double *out = row;
        // c is the position of the term's first coefficient in b and in the packed covariance,
        // after the active parametric ones. It counts kept columns, while mask and colPos count
        // all of them: a term with nCols = 9 and nKept = 7 moves c by 7 and the others by 9.
        int32_t c = e->nParmActive;
        const char *mask = e->colMask ? e->colMask + e->nParmCols : nullptr;
        int64_t colPos = 0, factorPos = 0;
        // Terms with the other number of covariates are walked as well; they write nothing, but
        // the offsets must pass over them.
        for (int32_t t = 0; t < e->termCount; ++t) {
            const QVADDTerm &term = e->terms[t];
            if (!withBasis(term)) continue;
            const QVADDSplineBasis &basis = *term.basis;
            const int32_t q = basis.nCols;
            if (term.nCovariates == kind_) {
                double x[2] = {0.0, 0.0};
                point(term, g, x);
                const bool noRange = qvIsMissing(x[0]) || (kind_ == 2 && qvIsMissing(x[1]));
                for (int l = 0; l < kind_; ++l) *out++ = noRange ? missing : x[l];
                if (noRange) {
                    for (int l = kind_; l < cols; ++l) *out++ = missing;
                } else if (basis.skipped) {
                    // A skipped term has no coefficients in the model, so its component and limits
                    // are written as zeros and do not enter the limit range.
                    for (int l = kind_; l < cols; ++l) *out++ = 0.0;
                } else {
                    const int32_t kt = basis.nKept;
                    qvaddTermDesignValues(e, &term, x, res->basisWork + factorPos,
                                          colVec ? colVec + colPos : nullptr, mask, work, values);
                    const double f = matDot(b + c, values, kt);
                    *out++ = f;
                    if (kind_ == 1) {
                        // Without a covariance matrix the component is still written, and only the
                        // limits are missing.
                        const double qt = e->covariance
                                              ? qvaddQuadFormPacked(values, e->covariance, c, kt)
                                              : missing;
                        const double pq = phi * qt;
                        // A negative variance counts as zero, giving limits equal to the
                        // component, while a non-finite one makes them missing. With f = 2, pq =
                        // 0.25 and z = 1.96, se is 0.5 and the limits are 1.02 and 2.98.
                        const double se = qvaddNotFinite(pq) ? missing
                                          : pq > 0.0         ? std::sqrt(pq)
                                                             : 0.0;
                        const double lo = qvIsMissing(se) ? missing : f - z * se;
                        const double hi = qvIsMissing(se) ? missing : f + z * se;
                        *out++ = lo;
                        *out++ = hi;
                        if (!qvIsMissing(se)) {
                            if (lo < res->limitLow) res->limitLow = lo;
                            if (hi > res->limitHigh) res->limitHigh = hi;
                        }
                    }
                }
            }
            // A skipped term owns no coefficients, so c stays, yet its columns still take up
            // places in the mask, the column factors and the factor copy.
            if (!basis.skipped) c += basis.nKept;
            if (mask) mask += q;
            colPos += q;
            factorPos += static_cast<int64_t>(qvaddTermBasisSize(&term)) * basis.nNull;
        }
        if (store && store->reader.table->qvRowAppend(&store->reader, row) != QV_OK)
            return QVADD_STATUS_RESOURCE;
    }
    // The store is closed for the reader.
    qvaddCloseRowStore(store);
    return QV_OK;
}

} // namespace

// Both ends are set to missing first, so each early return leaves a missing pair; PlotPass::run()
// then writes missing values for the whole term.
void qvaddCovariateRange(QVADDEngine *e, uint32_t varNum, double *lo, double *hi) {
    *lo = *hi = qvMissing();
    auto *info = static_cast<QVVarInfo *>(e->varInfo);
    if (!info || !info->qvVarStatistics) return;
    QVVarStatsRequest req{};
    req.varNumber = varNum;
    const QVVarStatsRecord *rec = info->qvVarStatistics(info, &req, 4);
    if (!rec || rec->kind != QVSTATS_KIND_RANGE || !rec->block) return;
    const auto *range = static_cast<const QVVarRangeStats *>(rec->block);
    *lo = range->min;
    *hi = range->max;
}

// Splits G points into consecutive blocks that cover each point once, the last worker taking the
// remainder. With G = 10 and W = 4 the counts are 2, 2, 2 and 4; with G = 3 and W = 4 the first
// three workers get one point each and the last none.
void qvaddPlotShare(int64_t G, int32_t W, int32_t w, int64_t *first, int64_t *count) {
    *first = 0;
    *count = 0;
    if (W < 1 || w < 0 || w >= W || G <= 0) return;
    if (G < W) {
        if (w < G) {
            *first = w;
            *count = 1;
        }
        return;
    }
    const int64_t h = G / W;
    *first = static_cast<int64_t>(w) * h;
    *count = w < W - 1 ? h : G - static_cast<int64_t>(W - 1) * h;
}

// Gives the term's row of design values at one point, passing through the same steps as the fitted
// columns so that its product with the coefficients is the component. work must hold nCols plus
// qvaddSplineRowWorkSize doubles, and mask and colFactors must already point at this term's first
// column.
void qvaddTermDesignValues(const QVADDEngine *e, const QVADDTerm *term, const double *point,
                           double *factors, const double *colFactors, const char *mask,
                           double *work, double *out) {
    const QVADDSplineBasis &b = *term->basis;
    const int32_t d = term->nCovariates;
    const int32_t q = b.nCols;
    double *v = work;           // the q columns
    double *rowWork = work + q; // the design rows' evaluation
    int32_t start[2] = {0, 0};  // its start indices (d <= 2 here)
    const int32_t *idx = term->covIndex ? *term->covIndex : nullptr;
    // The point and the means in the basis's units (the covariates times a power of two).
    const double u = qvaddCoordScale(&b);
    double at[2] = {0.0, 0.0}, mean[2] = {0.0, 0.0};
    for (int32_t l = 0; l < d && l < 2; ++l) {
        at[l] = point[l] * u;
        mean[l] = e->covMeans && idx ? e->covMeans[idx[l]] * u : 0.0;
    }
    // The q columns as the design rows form them: of one covariate by the look-up where it
    // covers the point, else from the radial values.
    const QVADDLineTable *lt = b.lineTable;
    // The table is tied to the mean it was built with, so it is used only if that equals the
    // scaled mean exactly. When the look-up returns false, the full evaluation fills v instead.
    if (d != 1 || !lt || mean[0] != lt->mean || !qvaddLineTableRow(lt, at[0], v))
        qvaddSplineRowEval(term, at, mean, factors, rowWork, start, v);
    // The sum-to-zero step over the q columns: the stored means subtracted (a factor of 0),
    // or the reflector applied.
    if (b.reflector && b.reflectorTau) {
        const double tau = *b.reflectorTau;
        const double *u = b.reflector + 1;
        if (tau == 0.0) {
            for (int32_t j = 0; j < q; ++j) v[j] -= u[j];
        } else {
            // Householder reflector with an implied leading 1, applied to the row (1, v); the
            // changed leading entry is not kept. With u = (1, 0), tau = 1 and v = (2, 3), s is 3
            // and v becomes (-1, 3).
            const double s = tau * (1.0 + matDot(u, v, q));
            for (int32_t j = 0; j < q; ++j) v[j] -= s * u[j];
        }
    }
    // Column factors of the scaled spline columns.
    if (colFactors) matVectorMul(v, v, colFactors, q);
    // The kept columns.
    if (b.nAliased != 0 && mask) {
        // Dropping aliased columns closes the gaps, so the output lines up with the coefficients:
        // mask 101 over values 4, 5, 6 writes 4, 6.
        for (int32_t j = 0; j < q; ++j)
            if (mask[j] != '0') *out++ = v[j];
    } else {
        std::memcpy(out, v, sizeof(double) * static_cast<size_t>(q));
    }
}

QVStatus qvaddTask30PlotData1(QVADDWorker *w) { return PlotPass(w, 1).run(); }
QVStatus qvaddTask31PlotData2(QVADDWorker *w) { return PlotPass(w, 2).run(); }

// Reduces the workers' limit ranges to one and leaves it in worker 0's result. The incoming status
// is not used, and modes other than local and coordinator change nothing.
QVStatus qvaddTask30Merge(QVADDEngine *e, QVStatus) {
    if (!e || !e->workers || e->threadCount < 1) return QV_OK;
    if (e->mode != QVADD_MODE_LOCAL && e->mode != QVADD_MODE_COORDINATOR) return QV_OK;
    QVADDWorkerResult *r0 = e->workers[0].result;
    if (!r0) return QV_OK;
    double lo = DBL_MAX, hi = -DBL_MAX;
    for (int32_t i = 0; i < e->threadCount; ++i) {
        const QVADDWorkerResult *r = e->workers[i].result;
        if (!r) continue;
        // A worker that met no limits still holds the starting extremes, which can never win these
        // comparisons.
        if (!qvIsMissing(r->limitLow) && r->limitLow < lo) lo = r->limitLow;
        if (!qvIsMissing(r->limitHigh) && r->limitHigh > hi) hi = r->limitHigh;
    }
    // No limit produced: the range is missing, not the largest double.
    r0->limitLow = lo == DBL_MAX ? qvMissing() : lo;
    r0->limitHigh = hi == -DBL_MAX ? qvMissing() : hi;
    return QV_OK;
}

// Fills the plot ranges, checks the request, runs the needed tasks and hands over the table. It
// returns QV_OK in every case; failures show only as messages, and every exit once the clock is
// read adds its time to timePlot.
QVStatus qvaddInstancePlotData(QVADDInstance *instance, void *request) {
    QVADDEngine *e = instance ? instance->engine : nullptr;
    if (!e) return QV_OK;
    const double start = qvaddClockSeconds(e->clock);
    const auto finish = [&] {
        e->timePlot += qvaddClockSeconds(e->clock) - start;
        return QV_OK;
    };
    if (e->termCount <= 0 || !e->terms) {
        qvaddMessageIssue(e, 2, QVADD_MSG_PLOT_NO_TERMS);
        return finish();
    }
    // The plotted terms: a basis and one or two covariates.
    int32_t t1 = 0, t2 = 0;
    for (int32_t t = 0; t < e->termCount; ++t) {
        QVADDTerm &term = e->terms[t];
        const int32_t d = term.nCovariates;
        if (!withBasis(term) || (d != 1 && d != 2)) continue;
        // The ranges must be in the bases before the tasks start, because PlotPass::point reads
        // them there.
        double *range = term.basis->plotRange;
        qvaddCovariateRange(e, term.varNums ? term.varNums[0] : QVADD_NO_VARIABLE, &range[0],
                            &range[1]);
        if (d == 2)
            qvaddCovariateRange(e, term.varNums ? term.varNums[1] : QVADD_NO_VARIABLE, &range[2],
                                &range[3]);
        (d == 1 ? t1 : t2) += 1;
    }
    if (t1 == 0 && t2 == 0) {
        qvaddMessageIssue(e, 2, QVADD_MSG_PLOT_NO_PLOTTED);
        return finish();
    }
    const auto *req = static_cast<const QVADDPlotRequest *>(request);
    // A grid size is checked only if some term uses it, so n2 = 0 is accepted when no term has two
    // covariates.
    if (!req || (t1 > 0 && gridPoints(req->n1, 1) < 0) || (t2 > 0 && gridPoints(req->n2, 2) < 0)) {
        qvaddMessageIssue(e, 2, QVADD_MSG_PLOT_FAILED);
        return finish();
    }
    // The workers read the request through the engine, so it has to be stored before either task
    // starts.
    e->plotRequest = request;
    // A kind without terms starts no task, and a failure of the first task keeps the second from
    // starting.
    if ((t1 > 0 && qvaddStartTimedTask(e, QVADD_TASK_PLOT1) != QV_OK) ||
        (t2 > 0 && qvaddStartTimedTask(e, QVADD_TASK_PLOT2) != QV_OK)) {
        qvaddMessageIssue(e, 2, QVADD_MSG_PLOT_FAILED);
        return finish();
    }
    QVTable *table = qvaddTableCompPlotData(e, t1, t2);
    qvaddResultHandOver(e, kResultCode, table);
    if (table) qvaddTableRelease(e, &table);
    return finish();
}
