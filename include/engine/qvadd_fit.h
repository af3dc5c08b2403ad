// The fitting code's shared pieces: the guarded exponential and logarithm, the interrupt of
// a fit on the calling thread (registration window and abort points), the optimizer runs
// of the coefficient-level fits, the intercept start, the parametric fit and the choice of
// the fitting route.
#ifndef QVADD_FIT_H
#define QVADD_FIT_H

#include <cstdint>

#include "qvadd_engine.h"
#include "qvadd_host.h"
#include "qvhost.h"
#include "qvoptimizer.h"

// ---- guarded elementary functions ----

// exp(x); the standard missing value above 709.782712893384 (log DBL_MAX), 0.0 below
// -708.3964185. A missing x comes out missing, NaN stays NaN.
double qvaddSafeExp(double x);
// log(x) above t = 2^-53 (two ulps above, as written 1.110223024625157e-16); at and below t
// the line (x - t)/t + log t, so 0 gives -37.7368005696771 and every finite input a finite
// value. A missing x comes out missing (the line keeps its bit pattern), NaN stays NaN.
double qvaddSafeLog(double x);

// ---- interrupts on the calling thread ----

// Status of an evaluation that was interrupted (or found an interrupt waiting).
inline constexpr int32_t QVADD_FIT_INTERRUPTED = -1;

// The calling thread's interrupt callback; the argument is the engine. Marks the engine
// interrupted and, while an abort point is armed, unwinds to it through qvThreadJump.
// Outside one the interrupt waits for the next abort point and the callback returns 2.
int32_t qvaddFitInterrupt(QVThread *thread, void *engine, int64_t code);

// Registers qvaddFitInterrupt with the calling thread when no registration is held. 0, or
// 0x803FC002 when the host gives no registration (the field stays empty).
QVStatus qvaddFitRegisterInterrupt(QVADDEngine *engine);
// Unregisters a held registration and empties the field.
void qvaddFitUnregisterInterrupt(QVADDEngine *engine);

// The registration window around one optimizer run: registers, runs `run`, and unregisters
// whatever `run` returned or threw. `required` (the family-parameter fit): a failed
// registration returns 0x803FC002 without running; otherwise the run goes ahead without
// interrupt support.
template <class F> QVStatus qvaddWithInterrupt(QVADDEngine *e, bool required, F &&run) {
    const QVStatus r = qvaddFitRegisterInterrupt(e);
    if (r != QV_OK && required) return r;
    struct Unregister {
        QVADDEngine *e;
        ~Unregister() { qvaddFitUnregisterInterrupt(e); }
    } unregister{e};
    return static_cast<QVStatus>(run());
}

// An abort point around one evaluation. Armed only while the engine holds a jump area and a
// registration: an interrupt then unwinds `eval` (destructors run) and the point returns -1.
// An interrupt that arrived while no point was armed makes the next point return -1 before
// evaluating, unless `takeWaiting` is false (the family-parameter fit leaves it waiting).
// Exceptions other than the engine's own jump pass through.
template <class F> int32_t qvaddAbortPoint(QVADDEngine *e, bool takeWaiting, F &&eval) {
    if (takeWaiting && e->interrupted) {
        e->interrupted = 0;
        return QVADD_FIT_INTERRUPTED;
    }
    if (!e->jumpArea || !e->interruptReg) return static_cast<int32_t>(eval());
    ++e->abortDepth;
    try {
        const int32_t s = static_cast<int32_t>(eval());
        --e->abortDepth;
        return s;
    } catch (const QVJumpException &jump) {
        --e->abortDepth;
        if (jump.jumpArea != e->jumpArea) throw;
        e->interrupted = 0;
        (void)qvaddAbortStatus();
        return QVADD_FIT_INTERRUPTED;
    } catch (...) {
        --e->abortDepth;
        throw;
    }
}

// ---- optimizer runs of the coefficient-level fits ----

// The optimizer object in engine->optimizers[which], created when it is empty. Null when the
// optimizer extension or memory is missing.
QVOptimizer *qvaddOptimizerEnsure(QVADDEngine *engine, int32_t which);
// Writes the fit group of the engine's optimizer settings into the optimizer's options
// (technique, limits, tolerances and run counts), with n parameters at x between lower and
// upper, the engine as the callbacks' data, and the defaults of missing tolerances.
void qvaddOptimizerFitOptions(QVADDEngine *engine, QVOptimizer *optimizer, int32_t n, double *x,
                              const double *lower, const double *upper);
// The same for the smoothing search: the smooth group of settings (technique, limits,
// tolerances with the defaults 2^-25.5 and 1e-7, run counts).
void qvaddOptimizerSmoothOptions(QVADDEngine *engine, QVOptimizer *optimizer, int32_t n, double *x,
                                 const double *lower, const double *upper);
// qvOptimizerRun, or -100000 when the optimizer has no run operation.
// Bounds of the family parameters after the K coefficients of a P-parameter fit (Tweedie
// dispersion and power when estimated, else the dispersion or shape); the power's index, or
// -1 when the power is not estimated.
int32_t qvaddFamilyParmBounds(const QVADDEngine *engine, int32_t K, int32_t P, double *lower,
                              double *upper);
int32_t qvaddOptimizerRun(QVOptimizer *optimizer);
// The iteration's count, evaluations and largest gradient into the run record r; the
// objective of the iteration (the point's when the optimizer gives none).
double qvaddRunIterationRecord(const QVOptimizer *optimizer, QVOptResult &r);
// The value of the convergence criterion a run status 1 to 9 names; missing otherwise.
double qvaddOptimizerCriterion(const QVOptimizer *optimizer, int32_t status);
// A run status when the optimizer has no operation for the call.
inline constexpr int32_t QVADD_OPT_NO_OPERATION = -100000;

// The optimizer callbacks of the coefficient and family-parameter fits: tasks 13, 14 and
// 15 into the output set that engine->familyParmPass selects. 0, or 1 when the pass failed.
int32_t qvaddTaskObjective(QVOptimizer *optimizer);
int32_t qvaddTaskGradient(QVOptimizer *optimizer);
int32_t qvaddTaskHessian(QVOptimizer *optimizer);
// The iteration callback: the run record, and a LikelihoodHist row when histories are on.
int32_t qvaddTaskHistRecord(QVOptimizer *optimizer);

// A joint search of a Tweedie dispersion and power that takes the dispersion relative to
// c mu^-p (mu the mean response, c such that the start is 1): the dispersion carries the
// response's units to the power 2 - p, and a quasi-Newton search, one scale for every
// parameter, followed them in its own units. The optimizer's point x (n parameters, the
// dispersion at `at`, the power next) maps to `target` (the engine's parameters); while
// qvaddRelativeActive gives it, qvaddRelativeObjective and qvaddRelativeGradient put the
// point into the target before the pass and the gradient into the relative parameters after.
struct QVADDRelativeSearch {
    double *target = nullptr;
    int32_t n = 0, at = 0;
    double logC = 0.0, logMean = 0.0;
    double *x = nullptr, *lower = nullptr, *upper = nullptr; // n each
    // The dispersion's unit c mu^-p at the power p.
    double unit(double p) const;
};
// Sets s up at the target's values with bounds from lower and upper (x, lower and upper of s
// given, n each); false when the dispersion or the mean response is not a positive number.
bool qvaddRelativeBegin(const QVADDEngine *engine, QVADDRelativeSearch &s, const double *lower,
                        const double *upper);
void qvaddRelativeToTarget(const QVADDRelativeSearch &s);
void qvaddRelativeFromTarget(const QVADDRelativeSearch &s);
// The packed covariance of the relative parameters into the target's: J C J'.
void qvaddRelativeCovariance(const QVADDRelativeSearch &s, double *covariance);
// The search the engine's relative callbacks serve (null: none). It is held in the engine, not
// in thread-local storage, which a module loaded at run time would need on the calling thread.
void qvaddRelativeActivate(QVADDEngine *engine, QVADDRelativeSearch *search);
QVADDRelativeSearch *qvaddRelativeActive(const QVADDEngine *engine);
int32_t qvaddRelativeObjective(QVOptimizer *optimizer);
int32_t qvaddRelativeGradient(QVOptimizer *optimizer);

// ---- starts and fits ----

// Mean and variance of the response from the host's variable statistics (the first record
// with the response role): the event share of a classification response, events/trials for
// the binomial events/trials distribution, else S1/W and (S2 - mean S1)/W. Both 0 without
// a response record; the variance 0 in the first two cases. *count (when given) receives
// the frequency count N of a numeric response's record (0 otherwise).
void qvaddResponseMoments(const QVADDEngine *engine, double *mean, double *variance, double *count);
// The scale of the response's dispersion in its units: the response's variance for the
// normal family, over the cubed mean for the inverse Gaussian, over the mean to the power
// (given, else its search's start) for the Tweedie family, 1 for the others; with
// `weights` times the mean weight (the dispersion of a row is phi/w). 0 when it has no value.
double qvaddDispersionUnit(const QVADDEngine *engine, bool weights);
// What a log-likelihood of `rows` observations with a density in the response's units gains
// when the response is measured in units of its own scale (its mean for the gamma, inverse
// Gaussian and Tweedie families, its standard deviation for the normal): rows log(scale). The
// log-likelihood plus this does not depend on the units of the response (or on a common
// factor of the weights), so relative tests of a fit judge against it. 0 for the other
// families.
double qvaddUnitsLevel(const QVADDEngine *engine, double rows);
// The default floor of an estimated normal or inverse-Gaussian dispersion, set into scaleLower
// when no floor was given: QVADD_DISPERSION_FLOOR_SHARE of the response's variance in the
// dispersion's units (times the mean weight; over the cubed mean for the inverse Gaussian),
// at least the smallest normal double; for the gamma shape, its default bounds over the mean
// weight. Nothing for other families or a given bound.
void qvaddDispersionFloor(QVADDEngine *engine);
// The negative-binomial k of the moment start: 0 unless variance > mean > 0, then
// (s - mean)/mean^2 with s = sqrt(variance) when s > mean, else (variance - mean)/mean^2;
// a result <= 0 or > 1 gives 1.0.
double qvaddNegBinStart(double mean, double variance);

// The start of an estimated Tweedie power: QVADDEngine.tweediePowerStart, or 1.75 when it is
// missing or was never set (0 in the zero-filled engine, no power at all).
double qvaddTweediePowerStart(const QVADDEngine *engine);

// Resets the coefficients to 0 but the intercept, which is the link of the response mean,
// and with a non-zero flag the family parameters that follow to moment estimates; then lets
// the inner optimizer take up the new point.
void qvaddInterceptStart(QVADDEngine *engine, int32_t familyParms);

// The fit in the distributed modes. Only the coordinator's fitting code decides: while it
// fits, every task it starts is first announced to the data nodes (one broadcast of three
// 32-bit integers: the task code, 0, 0), and the end of the fit is announced as (0, the fit's
// status, QVADDEngine.fitStatus). A data node runs no fitting code: it runs the announced
// tasks in their order, whose set-ups bring it the parameters, and returns the coordinator's
// status. Outside the distributed modes nothing is exchanged.
inline constexpr int32_t QVADD_FIT_MESSAGE_INTS = 3;
void qvaddFitAnnounce(QVADDEngine *engine, uint32_t code);
QVStatus qvaddFitFollow(QVADDEngine *engine);

// Route 1: the fit of a model without spline basis. 0 when the fit ran (whatever the
// optimizer's outcome), 2 on a resource failure, a failed first pass or no usable
// observation.
QVStatus qvaddFitParametric(QVADDEngine *engine);

// The standard error and DF of a family parameter (index i among the parameters) from its
// variance v: sqrt(v) and 1 when the estimate is valid and v > 0; else DF 0 and a standard
// error of 0, or missing when v <= 0 and the optimizer's last covariance marked the
// parameter inactive ('0').
void qvaddFamilyRow(const QVOptimizer *optimizer, double v, int32_t i, bool valid, double *stdErr,
                    double *df);

// The fitting route of a run. A model without a term with a spline basis takes the
// parametric fit; a spline model the outer iteration with fitRoute 0, else the performance
// iteration.
QVStatus qvaddFit(QVADDEngine *engine);

// Error: no observation is usable for the fit.
inline constexpr uint32_t QVADD_MSG_NO_USABLE_OBS = 0x86FFC804u;
// Note: no degrees of freedom for error, so an estimated dispersion has no value (n, K).
inline constexpr uint32_t QVADD_MSG_NO_ERROR_DF = 0x86FFC80Cu;

/* An estimated dispersion without degrees of freedom for error: the covariance (packed, of
 * `packed` doubles), the dispersion row and the Tweedie power's standard error made missing. */
void qvaddClearDispersionDependents(QVADDEngine *engine, int64_t packed);
/* Note: fitted probabilities numerically 0 or 1 in a binary or binomial fit (rows). */
inline constexpr uint32_t QVADD_MSG_UNIT_ENDS = 0x86FFC859u;
/* Note: the inner fit is held where a fitted mean meets the bound of its range. */
inline constexpr uint32_t QVADD_MSG_MEAN_AT_BOUND = 0x86FFC87Du;
/* Note: the fit's counts of 0 enter behind a barrier that keeps their means above 0. */
inline constexpr uint32_t QVADD_MSG_ZERO_BARRIER = 0x86FFC89Fu;
/* Error: the performance iteration puts means of counts of 0 at the bound: rows. */
inline constexpr uint32_t QVADD_MSG_PERF_ZERO_BOUND = 0x86FFC8A0u;

#endif
