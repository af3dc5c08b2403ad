// The smoothing-parameter search as both routes run it: the criterion in force and the
// optimizer armed over the criterion slots, the optimizer's thunks over those slots and the
// recorder of the search history, the record of a run, the notes of terms that end at a
// bound, the second search from the closed-form start, and the probes around a search's end
// with the searches they restart.
//
// Sources: Wood (2008), J. R. Statist. Soc. B 70(3), 495-518 (outer iteration); Wood (2004), J.
// Amer. Statist. Assoc. 99(467), 673-686 (performance iteration).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>

#include "qvadd_fit.h"
#include "qvadd_host.h"
#include "qvadd_inner.h"
#include "qvadd_instance.h"
#include "qvadd_messages.h"
#include "qvadd_outer.h"
#include "qvadd_perf.h"
#include "qvadd_smooth_search.h"
#include "qvadd_tables.h"
#include "qvmissing.h"

namespace {

// Notes of a search that ended at a bound: the term's label and its lambda.
constexpr uint32_t kMsgAtLower = 0x86FFC805u;
constexpr uint32_t kMsgAtUpper = 0x86FFC806u;
constexpr uint32_t kMsgAtFloor = 0x86FFC807u;
constexpr uint32_t kMsgAtCeiling = 0x86FFC808u;

// Shift of estimated term j (its log penalty scale), 0 without scales.
double shiftOf(const QVADDEngine *e, int32_t j) { return e->rhoShift ? e->rhoShift[j] : 0.0; }

enum class Form { Value, Gradient, Hessian };

QVADDEngine *engineOf(QVOptimizer *o) {
    return o && o->options ? static_cast<QVADDEngine *>(o->options->user) : nullptr;
}

int32_t thunk(QVOptimizer *o, Form form) {
    QVADDEngine *e = engineOf(o);
    if (!e) return 1;
    e->critGradOut = form != Form::Value && o->point ? o->point->gradient : nullptr;
    e->critHessOut = form == Form::Hessian && o->hessian ? o->hessian->packed : nullptr;
    const QVADDCriterionFn fn = form == Form::Value      ? e->critObjective
                                : form == Form::Gradient ? e->critGradient
                                                         : e->critHessian;
    // The point evaluated, for the route to tell whether the search ended on it.
    if (e->rhoEvaluated && e->rho && e->nSmooth > 0)
        std::memcpy(e->rhoEvaluated, e->rho, sizeof(double) * static_cast<size_t>(e->nSmooth));
    const QVStatus s = fn ? fn(e) : 1;
    // The optimizer sees the criterion less the search's offset (0 but on the outer route).
    double value = e->criterionValue;
    if (!qvIsMissing(value)) value -= e->critShift;
    if (o->point) o->point->objective = value;
    if (o->iteration) {
        if (o->iteration->objective) *o->iteration->objective = value;
        ++o->iteration->evaluations;
    }
    QVOptResult &r = e->smoothResult;
    ++r.objCalls;
    if (form != Form::Value) ++r.gradCalls;
    if (form == Form::Hessian) ++r.hessCalls;
    ++r.sinceHist;
    return s != 0 ? 1 : 0;
}
} // namespace

void qvaddArmWorkingCriterion(QVADDEngine *e) {
    int32_t c = static_cast<int32_t>(e->criterion);
    if (c < QVADD_CRIT_GCV || c > QVADD_CRIT_GACV)
        c = e->hasScale && e->distCode != QVADD_DIST_NEG_BIN ? QVADD_CRIT_GCV : QVADD_CRIT_UBRE;
    e->critInForce = c;
    switch (c) {
    case QVADD_CRIT_GCV:
        e->critObjective = qvaddPerfGcvObjective;
        e->critGradient = qvaddPerfGcvGradient;
        e->critHessian = qvaddPerfGcvHessian;
        break;
    case QVADD_CRIT_UBRE:
        e->critObjective = qvaddPerfUbreObjective;
        e->critGradient = qvaddPerfUbreGradient;
        e->critHessian = qvaddPerfUbreHessian;
        break;
    default:
        e->critObjective = qvaddPerfGacvObjective;
        e->critGradient = qvaddPerfGacvGradient;
        e->critHessian = qvaddPerfGacvHessian;
        break;
    }
}

void qvaddCriterionSearchArm(QVADDEngine *e, QVOptimizer *o, int32_t n, double *x,
                             const double *lower, const double *upper, bool hessian,
                             QVOptimizerFunction iteration) {
    if (o->ops->qvOptimizerReset) o->ops->qvOptimizerReset(o);
    o->callbacks->objective = qvaddCriterionObjective;
    o->callbacks->gradient = qvaddCriterionGradient;
    o->callbacks->hessian =
        hessian && !(e->flags & QVADD_OPT_NO_HESSIAN) ? qvaddCriterionHessian : nullptr;
    o->callbacks->iteration = iteration;
    if (o->ops->qvOptimizerSetCallbacks) o->ops->qvOptimizerSetCallbacks(o, o->options);
    qvaddOptimizerSmoothOptions(e, o, n, x, lower, upper);
}

int32_t qvaddCriterionObjective(QVOptimizer *o) { return thunk(o, Form::Value); }
int32_t qvaddCriterionGradient(QVOptimizer *o) { return thunk(o, Form::Gradient); }
int32_t qvaddCriterionHessian(QVOptimizer *o) { return thunk(o, Form::Hessian); }

int32_t qvaddSmoothingHistRecord(QVOptimizer *o) {
    QVADDEngine *e = engineOf(o);
    if (!e) return 0;
    QVOptResult &r = e->smoothResult;
    double current = qvaddRunIterationRecord(o, r);
    if (!qvIsMissing(current)) current += e->critShift;
    const bool performance = e->fitRoute != 0;
    // A later pass of the performance loop reports its first change against the previous.
    const bool first = r.iterations == 0 && !(performance && e->innerResult.iterations != 0);
    r.objChange = first ? qvMissing() : current - r.objective;
    r.objective = current;
    // The history table reads the search through these fields.
    e->smoothIter = r.iterations;
    e->smoothEvalCount = r.evaluations;
    e->smoothObjective = r.objective;
    e->smoothObjChange = r.objChange;
    e->smoothMaxGrad = r.maxGrad;
    // The history shows log lambda in the user's units: the point plus the terms' scales
    // (the rho block keeps room for them after the scales).
    e->smoothParms = e->rho;
    if (e->rhoShift && e->rho) {
        double *abs = e->rhoShift + e->nSmooth;
        for (int32_t j = 0; j < e->nSmooth; ++j) abs[j] = e->rho[j] + e->rhoShift[j];
        e->smoothParms = abs;
    }
    e->smoothGradient = o->point ? o->point->gradient : nullptr;
    e->iterCount = e->innerResult.iterations;
    if (!e->noTables && (e->flags & QVADD_OPT_HISTORIES)) {
        if (!e->smoothHist) qvaddTableSmoothingHist(e, performance ? 1 : 0);
        qvaddTableSmoothingHistRow(e, performance ? 1 : 0);
    }
    r.sinceHist = 0;
    return 0;
}

void qvaddSmoothSearchRecord(QVADDEngine *e, QVOptimizer *o, int32_t status) {
    e->smoothResult.status = status;
    e->smoothOptStatus = status;
    e->smoothResult.convValue =
        status >= 1 && status <= 9 ? qvaddOptimizerCriterion(o, status) : qvMissing();
    if (status == QV_OPT_ABSCONV && !qvIsMissing(e->smoothResult.convValue))
        e->smoothResult.convValue += e->critShift;
}

void qvaddSmoothBoundsReport(QVADDEngine *e) {
    if (!e) return;
    e->smoothAtBound = 0;
    if (!e->rho || !e->rhoLower || !e->rhoUpper || !e->terms) return;
    for (int32_t t = 0, j = 0; t < e->termCount && j < e->nSmooth; ++t) {
        QVADDTerm &term = e->terms[t];
        if (!qvaddOuterEstimated(term)) continue;
        const double x = e->rho[j], lo = e->rhoLower[j], up = e->rhoUpper[j];
        const double lambda = qvaddSafeExp(x + shiftOf(e, j));
        ++j;
        const bool atLower = !(x > lo), atUpper = !(x < up);
        if (!atLower && !atUpper) continue;
        const bool given = atLower ? !qvIsMissing(term.lowerLambda) && term.lowerLambda > 0.0
                                   : !qvIsMissing(term.upperLambda) && term.upperLambda < DBL_MAX;
        const uint32_t number =
            atLower ? (given ? kMsgAtLower : kMsgAtFloor) : (given ? kMsgAtUpper : kMsgAtCeiling);
        int32_t len = 0;
        const char *label = qvaddTermLabel(e, &term, &len);
        qvaddMessageIssue(e, QVADD_SEV_NOTE, number, label ? len : 0, label ? label : "", lambda);
        ++e->smoothAtBound;
    }
}

namespace {

// The installed criterion's value at the optimizer's point; NaN when it cannot be computed.
double criterionAt(QVADDEngine *e) {
    if (!e->critObjective || e->critObjective(e) != QV_OK || qvIsMissing(e->criterionValue))
        return NAN;
    return e->criterionValue;
}

// The probes of a search's end: each term's log lambda one step above the end and one and two
// steps below (above, the criterion flattens towards the term's null space; below, a wigglier
// fit's basin can lie behind a ridge), at the closed-form rule's value when that is
// further than a step away, and where the step above moved the criterion, far up at
// kScanReach on the term's scale: a basin on the term's null space can lie behind a ridge
// too. A probe counts when it is lower than the end by this share of the
// criterion (a step along a plateau gains less); at most this many new searches.
constexpr double kProbeStep = 3.0;
constexpr double kProbeMargin = 1e-7;
constexpr int32_t kProbeRounds = 3;

// The criterion's value at e->rho, NaN when it cannot be had; the point is the last evaluated.
double valueAt(QVADDEngine *e) {
    if (e->rhoEvaluated)
        std::memcpy(e->rhoEvaluated, e->rho, sizeof(double) * static_cast<size_t>(e->nSmooth));
    if (e->critObjective(e) != QV_OK || qvIsMissing(e->criterionValue)) return NAN;
    return e->criterionValue;
}

// A term whose probes one step either side of the end are within the margin of the end's
// value ends on a plateau of the criterion (its null space, or unpenalized), where its
// gradient and curvature say nothing of a basin further on. Its log lambda, relative to the
// term's penalty scale, is then scanned on from the furthest probe towards the scale (where
// the term's degrees of freedom move) and past it, in steps of kScanStep, to kScanReach
// beyond, past the first basin lower than the end, or onto the far plateau. Steps of 6 cost
// a third of steps of 3 and find most of the same basins (128 random models, one worker:
// +5.8% against +15% of the fit time, 9 of 11 lower ends).
constexpr double kScanReach = 24.0;
constexpr double kScanStep = 6.0;

constexpr double kSecondStartMargin = 1e-9;
constexpr double kRoundingMargin = 16.0 * DBL_EPSILON;

bool searchFailed(int32_t status) {
    return status < 0 || status == QVADD_OPT_NO_TECHNIQUE || status == QVADD_OPT_NO_OPERATION;
}

} // namespace

int32_t qvaddSmoothSecondStart(QVADDEngine *e, int32_t m, double *x, int32_t status,
                               const std::function<int32_t()> &rerun, const double *from) {
    // A failed first search (an interrupt among its causes) is reported as it ended.
    if (!e || m < 1 || !x || searchFailed(status)) return status;
    QVPool *wp = e->workPool;
    double *block = qvaddPoolArray<double>(wp, 4 * static_cast<int64_t>(m));
    if (!block) return status;
    double *first = block, *start = block + m, *lo = block + 2 * m, *up = block + 3 * m;
    const size_t bytes = sizeof(double) * static_cast<size_t>(m);
    std::memcpy(first, x, bytes);
    const QVOptResult firstRecord = e->smoothResult;
    const int32_t firstOptStatus = e->smoothOptStatus;
    const double f1 = criterionAt(e);
    // The margin is judged against the criterion's degrees-of-freedom term at the first end,
    // not against its level, which carries a constant of the data; it never goes below the
    // rounding of the values compared.
    const double dfTerm = f1 == f1 && !from ? qvaddPerfDfTerm(e) : qvMissing();
    const double margin =
        kSecondStartMargin * (qvIsMissing(dfTerm) ? std::fabs(f1) : std::fabs(dfTerm)) +
        kRoundingMargin * std::fabs(f1);

    int32_t kept = status;
    if (from) std::memcpy(start, from, bytes);
    if ((from || qvaddOuterFallbackStart(e, start, lo, up, QVADD_LAYOUT_KEPT) == QV_OK) &&
        std::memcmp(start, first, bytes) != 0) {
        std::memcpy(x, start, bytes);
        const int32_t second = rerun();
        const double f2 = searchFailed(second) ? NAN : criterionAt(e);
        // The second end is taken only when it is lower by more than the searches' own
        // tolerances: two ends at one minimum keep the first, whatever their last digits.
        if (f2 == f2 && !(f1 <= f2 + margin)) {
            kept = second;
        } else {
            std::memcpy(x, first, bytes);
            e->smoothResult = firstRecord;
            e->smoothOptStatus = firstOptStatus;
            (void)criterionAt(e);
        }
    }
    qvaddPoolRelease(wp, block);
    return kept;
}

bool qvaddSmoothProbeEnd(QVADDEngine *e, int32_t M, const double *rule, double *end, double *best) {
    double *x = e->rho;
    std::memcpy(end, x, sizeof(double) * static_cast<size_t>(M));
    const double f0 = valueAt(e);
    const int32_t P = e->nParms;
    if (f0 != f0 || P < 1 || !e->coefficients) return false;
    double *b0 = qvaddPoolArray<double>(e->workPool, P);
    if (!b0) return false;
    std::memcpy(b0, e->coefficients, sizeof(double) * static_cast<size_t>(P));
    const double margin = kProbeMargin * std::fabs(f0);
    double fBest = f0 - margin;
    bool found = false;
    // The value at x[j] = v (NaN where it cannot be had or v is the end), the lowest kept.
    // A scan's inner fits start where the one before ended (a step away), the others at the
    // end's solution.
    const auto probe = [&](int32_t j, double v, bool onward = false) {
        v = std::min(std::max(v, e->rhoLower[j]), e->rhoUpper[j]);
        if (v == end[j]) return static_cast<double>(NAN);
        x[j] = v;
        if (!onward) std::memcpy(e->coefficients, b0, sizeof(double) * static_cast<size_t>(P));
        e->innerProbe = 1;
        const double f = valueAt(e);
        e->innerProbe = 0;
        if (f == f && f < fBest) {
            fBest = f;
            std::memcpy(best, x, sizeof(double) * static_cast<size_t>(M));
            found = true;
        }
        x[j] = end[j];
        return f;
    };
    // The last probe evaluated (term and value), and the terms at a plateau.
    int32_t lastTerm = -1;
    double lastAt = NAN;
    bool scan = false;
    e->innerWarmStart = 1;
    for (int32_t j = 0; j < M; ++j) {
        double at[5] = {end[j] - kProbeStep, end[j] + kProbeStep, end[j] - 2.0 * kProbeStep, NAN,
                        NAN};
        if (rule && !qvIsMissing(rule[j]) && std::fabs(rule[j] - end[j]) > kProbeStep)
            at[3] = rule[j];
        if (end[j] < kScanReach - kProbeStep) at[4] = kScanReach;
        // Whether each side's step is flat (a side at its bound counts as flat).
        bool flat[2] = {true, true};
        for (int32_t i = 0; i < 5; ++i) {
            // The far probe only where a step up still moves the criterion: on the upper
            // plateau already, it would only move the term along it.
            if (at[i] != at[i] || (i == 4 && flat[1])) continue;
            const double f = probe(j, at[i]);
            if (f == f) {
                lastTerm = j;
                lastAt = at[i];
            }
            if (i < 2 && f == f && !(std::fabs(f - f0) <= margin)) flat[i] = false;
            if (i < 2 && f != f && at[i] > e->rhoLower[j] && at[i] < e->rhoUpper[j])
                flat[i] = false;
        }
        if (!(flat[0] && flat[1]) || end[j] == 0.0) continue;
        // From the furthest probe towards the term's scale (relative 0) and past it.
        scan = true;
        const double dir = end[j] > 0.0 ? -1.0 : 1.0;
        const double from = end[j] + dir * (dir < 0.0 ? 2.0 : 1.0) * kProbeStep;
        const double reach = dir * kScanReach;
        // The scan ends past the first basin it finds (where a probe rises again after one
        // lower than the end), and on the far plateau: past the scale, where a step moves
        // the criterion by less than the margin.
        double scanLow = fBest, before = NAN;
        bool onward = false;
        for (double v = from + dir * kScanStep; dir * (reach - v) >= 0.0; v += dir * kScanStep) {
            if (v < e->rhoLower[j] || v > e->rhoUpper[j]) break;
            const double f = probe(j, v, onward);
            onward = f == f;
            if (f == f && f < scanLow) {
                scanLow = f;
            } else if (scanLow < f0 - margin) {
                break;
            }
            if (dir * v > 0.0 && f == f && std::fabs(f - before) <= margin) break;
            before = f;
        }
    }
    if (scan && lastTerm >= 0) (void)probe(lastTerm, lastAt);
    e->innerWarmStart = 0;
    qvaddPoolRelease(e->workPool, b0);
    return found;
}

int32_t qvaddSmoothProbeRestarts(QVADDEngine *e, int32_t M, const double *rule, int32_t status,
                                 const std::function<int32_t()> &rerun) {
    if (!e || M < 1 || searchFailed(status)) return status;
    double *end = qvaddPoolArray<double>(e->workPool, 2 * static_cast<int64_t>(M));
    if (!end) return status;
    double *best = end + M;
    // The fit at the search's end, which the probes' fits displace: where the search stays
    // there, the steps after it take that fit again instead of running it afresh.
    double *kept = qvaddInnerKeptCopy(e);
    for (int32_t round = 0; round < kProbeRounds && !searchFailed(status); ++round) {
        if (!qvaddSmoothProbeEnd(e, M, rule, end, best)) break;
        const int32_t before = status;
        status = qvaddSmoothSecondStart(e, M, e->rho, status, rerun, best);
        if (std::memcmp(e->rho, end, sizeof(double) * static_cast<size_t>(M)) == 0 &&
            status == before)
            break;
    }
    qvaddInnerKeptPutBack(e, kept);
    qvaddPoolRelease(e->workPool, end);
    return status;
}
