// The engine's side of the nonlinear optimizer: the object, the fit group of options, the
// run and its criterion value, and the pass callbacks (objective, gradient, Hessian) and
// iteration callback of the coefficient and family-parameter fits.
#include <cfloat>
#include <cmath>

#include "qvadd_fit.h"
#include "qvadd_instance.h"
#include "qvadd_perf.h"
#include "qvadd_tables.h"
#include "qvmissing.h"

namespace {

// The relative gradient tolerance when none is given.
constexpr double kDefaultGconv = 1e-7;

QVADDEngine *engineOf(QVOptimizer *o) {
    return o && o->options ? static_cast<QVADDEngine *>(o->options->user) : nullptr;
}

QVOptResult &runRecord(QVADDEngine *e) {
    return e->familyParmPass ? e->familyResult : e->innerResult;
}

// One pass into the output set of the fit in progress; 1 when it failed.
int32_t pass(QVOptimizer *o, uint32_t code, bool gradient, bool hessian) {
    QVADDEngine *e = engineOf(o);
    if (!e) return 1;
    const bool family = e->familyParmPass != 0;
    double *g = gradient && o->point ? o->point->gradient : nullptr;
    double *h = hessian && o->hessian ? o->hessian->packed : nullptr;
    (family ? e->familyGradOut : e->gradOut) = g;
    (family ? e->familyHessOut : e->hessOut) = h;

    const QVStatus s = qvaddStartTimedTask(e, code);

    // The value goes to the optimizer also after a failed pass.
    const double value = family ? e->familyObj : e->objValue;
    if (o->point) o->point->objective = value;
    if (o->iteration) {
        if (o->iteration->objective) *o->iteration->objective = value;
        ++o->iteration->evaluations;
    }
    QVOptResult &r = runRecord(e);
    ++r.objCalls;
    if (gradient) ++r.gradCalls;
    if (hessian) ++r.hessCalls;
    ++r.sinceHist;
    return s == QV_OK ? 0 : 1;
}

} // namespace

QVOptimizer *qvaddOptimizerEnsure(QVADDEngine *e, int32_t which) {
    if (!e || which < 0 || which > QVADD_OPT_FAMILY) return nullptr;
    QVOptimizer *&slot = e->optimizers[which];
    if (!slot && e->optimizerExt && e->optimizerExt->qvOptimizerCreate)
        slot = e->optimizerExt->qvOptimizerCreate(e->optimizerExt, 0);
    return slot;
}

namespace {

// The problem both optimizers solve: n parameters at x within the bounds, minimized, with the
// gradient asked with the objective and the Hessian with the gradient.
void bindProblem(QVADDEngine *e, QVOptimizerOptions *p, int32_t n, double *x, const double *lower,
                 const double *upper) {
    p->boundsGiven = 1;
    p->n = n;
    p->lower = lower;
    p->upper = upper;
    p->x = x;
    p->flags &= ~QV_OPT_FLAG_MAXIMIZE;
    p->gradWithObjective = 1;
    p->hessWithGradient = 1;
    p->user = e;
}

// The settings of one run and its run counts into the optimizer's options; a missing fconv or
// gconv takes its default.
void mapSettings(const QVADDRunSettings &s, uint32_t fconvRuns, uint32_t absFconvRuns,
                 uint32_t xconvRuns, uint32_t absxconvRuns, QVOptimizerOptions *p) {
    p->technique = static_cast<int32_t>(s.technique);
    p->maxFunc = s.maxFunc;
    p->maxIter = s.maxIter;
    p->absconv = s.absconv;
    p->absgconv = s.absgconv;
    p->absxconv = s.absxconv;
    p->fconv = qvIsMissing(s.fconv) ? QVADD_DEFAULT_FCONV : s.fconv;
    p->xconv = s.xconv;
    p->absfconv = s.absFconv;
    p->gconv = qvIsMissing(s.gconv) ? kDefaultGconv : s.gconv;
    p->absfconvRuns = absFconvRuns;
    p->xconvRuns = xconvRuns;
    p->fconvRuns = fconvRuns;
    p->absxconvRuns = absxconvRuns;
}

} // namespace

void qvaddOptimizerFitOptions(QVADDEngine *e, QVOptimizer *o, int32_t n, double *x,
                              const double *lower, const double *upper) {
    QVOptimizerOptions *p = o ? o->options : nullptr;
    if (!e || !p) return;
    mapSettings(e->fitSettings, e->fitFconvRuns, e->fitAbsFconvRuns, e->fitXconvRuns,
                e->fitAbsxconvRuns, p);
    p->instep = e->fitInstep;
    bindProblem(e, p, n, x, lower, upper);
}

void qvaddOptimizerSmoothOptions(QVADDEngine *e, QVOptimizer *o, int32_t n, double *x,
                                 const double *lower, const double *upper) {
    QVOptimizerOptions *p = o ? o->options : nullptr;
    if (!e || !p) return;
    mapSettings(e->smoothSettings, e->smoothFconvRuns, e->smoothAbsFconvRuns, e->smoothXconvRuns,
                e->smoothAbsxconvRuns, p);
    // The search's absolute gradient tolerance is off unless given; it sets no initial step.
    if (qvIsMissing(e->smoothSettings.absgconv)) p->absgconv = -1.0;
    bindProblem(e, p, n, x, lower, upper);
}

int32_t qvaddOptimizerRun(QVOptimizer *o) {
    if (!o || !o->ops || !o->ops->qvOptimizerRun) return QVADD_OPT_NO_OPERATION;
    return o->ops->qvOptimizerRun(o);
}

double qvaddOptimizerCriterion(const QVOptimizer *o, int32_t status) {
    const QVOptimizerResults *r = o ? o->results : nullptr;
    if (!r) return qvMissing();
    switch (status) {
    case QV_OPT_ABSCONV: return r->absconv;
    case QV_OPT_ABSFCONV: return r->absfconv;
    case QV_OPT_ABSGCONV: return r->absgconv;
    case QV_OPT_ABSXCONV: return r->absxconv;
    case QV_OPT_FCONV: return r->fconv;
    case QV_OPT_GCONV: return r->gconv;
    case QV_OPT_XCONV: return r->xconv;
    case QV_OPT_FCONV2: return r->fconv2;
    case QV_OPT_GCONV2: return r->gconv2;
    default: return qvMissing();
    }
}

int32_t qvaddTaskObjective(QVOptimizer *o) { return pass(o, QVADD_TASK_OBJECTIVE, false, false); }
int32_t qvaddTaskGradient(QVOptimizer *o) { return pass(o, QVADD_TASK_GRADIENT, true, false); }
int32_t qvaddTaskHessian(QVOptimizer *o) { return pass(o, QVADD_TASK_HESSIAN, true, true); }

void qvaddRelativeActivate(QVADDEngine *e, QVADDRelativeSearch *search) {
    if (e) e->relativeSearch = search;
}
QVADDRelativeSearch *qvaddRelativeActive(const QVADDEngine *e) {
    return e ? e->relativeSearch : nullptr;
}

double QVADDRelativeSearch::unit(double p) const { return std::exp(logC - p * logMean); }

bool qvaddRelativeBegin(const QVADDEngine *e, QVADDRelativeSearch &s, const double *lower,
                        const double *upper) {
    double mean = 0.0;
    qvaddResponseMoments(e, &mean, nullptr, nullptr);
    const double phi = s.target[s.at];
    if (!(phi > 0.0) || !std::isfinite(phi) || !(mean > 0.0) || !std::isfinite(mean)) return false;
    s.logMean = std::log(mean);
    s.logC = std::log(phi) + s.target[s.at + 1] * s.logMean;
    qvaddRelativeFromTarget(s);
    for (int32_t i = 0; i < s.n; ++i) {
        s.lower[i] = lower[i];
        s.upper[i] = upper[i];
    }
    s.lower[s.at] = lower[s.at] / phi;
    s.upper[s.at] = std::isfinite(upper[s.at] / phi) ? upper[s.at] / phi : DBL_MAX;
    return true;
}

void qvaddRelativeToTarget(const QVADDRelativeSearch &s) {
    for (int32_t i = 0; i < s.n; ++i) s.target[i] = s.x[i];
    s.target[s.at] = s.x[s.at] * s.unit(s.x[s.at + 1]);
}

void qvaddRelativeFromTarget(const QVADDRelativeSearch &s) {
    for (int32_t i = 0; i < s.n; ++i) s.x[i] = s.target[i];
    s.x[s.at] = s.target[s.at] / s.unit(s.target[s.at + 1]);
}

void qvaddRelativeCovariance(const QVADDRelativeSearch &s, double *C) {
    // J is the identity but for the dispersion's row: its derivatives in the relative
    // dispersion and in the power.
    const int32_t k = s.at;
    const double unit = s.unit(s.x[k + 1]);
    const double dp = -s.x[k] * unit * s.logMean;
    const auto at = [&](int32_t i, int32_t j) -> double & {
        return i >= j ? C[static_cast<int64_t>(i) * (i + 1) / 2 + j]
                      : C[static_cast<int64_t>(j) * (j + 1) / 2 + i];
    };
    const double kk = at(k, k), kp = at(k, k + 1), pp = at(k + 1, k + 1);
    for (int32_t j = 0; j < s.n; ++j)
        if (j != k) at(k, j) = unit * at(k, j) + dp * at(k + 1, j);
    at(k, k) = unit * unit * kk + 2.0 * unit * dp * kp + dp * dp * pp;
}

int32_t qvaddRelativeObjective(QVOptimizer *o) {
    const QVADDRelativeSearch *active = qvaddRelativeActive(engineOf(o));
    if (active) qvaddRelativeToTarget(*active);
    return qvaddTaskObjective(o);
}

int32_t qvaddRelativeGradient(QVOptimizer *o) {
    const QVADDRelativeSearch *active = qvaddRelativeActive(engineOf(o));
    if (active) qvaddRelativeToTarget(*active);
    const int32_t r = qvaddTaskGradient(o);
    if (active && o->point && o->point->gradient) {
        const QVADDRelativeSearch &s = *active;
        double *g = o->point->gradient;
        const double unit = s.unit(s.x[s.at + 1]), phi = s.x[s.at] * unit;
        g[s.at + 1] -= g[s.at] * phi * s.logMean;
        g[s.at] *= unit;
    }
    return r;
}

double qvaddRunIterationRecord(const QVOptimizer *o, QVOptResult &r) {
    const QVOptimizerIteration *it = o->iteration;
    double current = o->point ? o->point->objective : qvMissing();
    if (it) {
        const double iter = it->iterations;
        r.iterations =
            std::isfinite(iter) && std::fabs(iter) < 2147483647.0 ? static_cast<int32_t>(iter) : 0;
        r.evaluations = it->evaluations;
        if (it->objective) current = *it->objective;
        r.maxGrad = it->largestGradient;
    }
    return current;
}

int32_t qvaddTaskHistRecord(QVOptimizer *o) {
    QVADDEngine *e = engineOf(o);
    if (!e) return 0;
    const bool family = e->familyParmPass != 0;
    QVOptResult &r = runRecord(e);
    double current = qvaddRunIterationRecord(o, r);
    r.objChange = r.iterations > 0 ? current - r.objective : qvMissing();
    r.objective = current;
    if (!family) {
        // The history and convergence tables read the run through these fields.
        e->iterCount = r.iterations;
        e->optEvalCount = r.evaluations;
        e->optObjective = r.objective;
        e->optObjChange = r.objChange;
        e->optMaxGrad = r.maxGrad;
        e->optGradient = o->point ? o->point->gradient : nullptr;
        e->nOptParms = o->options ? o->options->n : 0;
        if (!e->noTables && (e->flags & QVADD_OPT_HISTORIES)) {
            if (!e->likHist) qvaddTableLikelihoodHist(e);
            qvaddTableLikelihoodHistRow(e);
        }
    }
    r.sinceHist = 0;
    return 0;
}
