// The performance iteration and its criteria: GCV, UBRE and GACV of the working model
// (weights and working response fixed through worker 0's packed working cross products) as
// functions of the log smoothing parameters, with exact gradients and Hessians; the
// optimizer thunks that call the criterion slots and the recorder of the search history;
// and the fitting route that alternates working passes and criterion searches.
#ifndef QVADD_PERF_H
#define QVADD_PERF_H

#include <cstdint>

#include "qvadd_engine.h"
#include "qvadd_smooth_search.h"
#include "qvoptimizer.h"

// ---- criteria of the working model ----
//
// Each takes the engine and returns 0; -1 when the abort point fired, the penalized Hessian
// failed (a log smoothing parameter at or above 709.782712893384) or the value came out
// missing (a zero denominator); 1 when a smoothing parameter a derivative needs is missing
// or above 8.988465674311578e+307 (the value is stored by then). The value goes to
// criterionValue, a gradient (one entry per estimated term) to critGradOut and a Hessian
// (packed lower triangle by rows) to critHessOut; a null output is not written. The work
// area must hold 8K + K(K+1)/2 + M doubles.
QVStatus qvaddPerfGcvObjective(QVADDEngine *engine);
QVStatus qvaddPerfGcvGradient(QVADDEngine *engine);
QVStatus qvaddPerfGcvHessian(QVADDEngine *engine);
QVStatus qvaddPerfUbreObjective(QVADDEngine *engine);
QVStatus qvaddPerfUbreGradient(QVADDEngine *engine);
QVStatus qvaddPerfUbreHessian(QVADDEngine *engine);
QVStatus qvaddPerfGacvObjective(QVADDEngine *engine);
QVStatus qvaddPerfGacvGradient(QVADDEngine *engine);
QVStatus qvaddPerfGacvHessian(QVADDEngine *engine);

// y[i] = sum over t < m of P[i, o+t] x[o+t], i = 0 .. n-1, P packed n by n (lower triangle by
// rows), read along its rows and columns in place.
void qvaddPackedSymv(const double *x, const double *P, double *y, int32_t n, int32_t o, int32_t m);

// ---- performance iteration ----

// Start value and log-scale bounds of one estimated term from its record's start and bounds
// (missing: relative 1, 0, DBL_MAX), relative to the term's penalty scale exp(shift) as
// qvaddSearchRange takes them. A start outside the bounds becomes their midpoint ((l + c)/2
// when u >= c, c the cube root of DBL_MAX), 10 l with only the lower bound given, u/10 (or c
// when u >= c) with only the upper, and relative 1 with neither.
void qvaddPerfStart(double start, double lower, double upper, double *rho, double *rhoLower,
                    double *rhoUpper, double shift = 0.0);

// Stopping rule of the performance loop over the penalized log-likelihood of successive
// iterations: the absolute change test, else the relative one, each to be met in the given
// number of successive iterations; else the iteration limit. The first iteration compares
// with -DBL_MAX.
struct QVADDPerfStop {
    double prev;
    uint32_t absRuns, relRuns;
    double absTol, relTol, maxIter;
    uint32_t absNeed, relNeed;
};
// The engine's settings with their defaults (0, 2^-25.5, 200, 1, 1 when missing or 0).
void qvaddPerfStopInit(QVADDPerfStop *stop, const QVADDEngine *engine);
// The loop status after iteration `iterations` with objective obj: 0 go on, 1 absolute test
// met, 2 relative test met, 3 iteration limit. A missing obj meets neither test and resets
// both runs.
int32_t qvaddPerfStopTest(QVADDPerfStop *stop, double obj, int32_t iterations);
// The stop of an iteration that left a term on its plateau, from the status `status` that
// qvaddPerfStopTest gave for obj: a met test stands only when the working model has settled,
// when the new working model's criterion at the last search's end (`start`) is within the
// relative tolerance (at least 1e-9) of that search's value there (`last`), relative to the
// larger of |last| and the criterion's degrees-of-freedom term (`dfTerm`, may be missing).
// Otherwise the loop goes on, or ends at the iteration limit, comparing its next objective
// with obj. A missing start or last has not settled.
int32_t qvaddPerfSettledStop(QVADDPerfStop *stop, int32_t status, double obj, double last,
                             double start, double dfTerm, int32_t iterations);

// The stop of an iteration whose parameters must also have settled, from the status `status`
// that qvaddPerfStopTest gave for obj: a met test stands only when the iteration's step (its
// largest change of a log smoothing parameter or of the log dispersion) is at most `tol`.
// Otherwise the loop goes on, or ends at the iteration limit, comparing its next objective
// with obj. A missing step has not settled.
int32_t qvaddPerfStepStop(QVADDPerfStop *stop, int32_t status, double obj, double step, double tol,
                          int32_t iterations);

// The degrees-of-freedom term of the working criterion at its last evaluation: what is left
// of criterionValue when the part that moves with the residual sum of squares at fixed
// degrees of freedom is taken off (UBRE: 2 s gamma T/n; GCV: 2 V gamma T/(n - gamma T);
// GACV: V a/(1 + a), a = 2 gamma T/(n - T); T = tr(X'WX P^-)). Its size is the criterion's
// own variation, free of the level that the data put under it. Missing when there is none.
double qvaddPerfDfTerm(const QVADDEngine *engine);

// The offset of a search of the working criterion (critShift), taken at its start point
// e->rho: the criterion less its degrees-of-freedom term there. The optimizer sees the
// criterion less the offset, so that its relative tests judge the criterion's own variation
// and not the level that the data put under it; a given absolute target in `options` moves
// with it. 0 when the criterion cannot be evaluated there.
void qvaddPerfSearchOffset(QVADDEngine *engine, QVOptimizerOptions *options);

// Whether some estimated term sits on a plateau of its smoothing parameter at the current
// point: moving its log lambda by one changes the working model's degrees of freedom,
// tr(X'WX P^-), by less than `tol` (lambda_j tr(P^- S_j P^- X'WX) < tol). There the criterion
// gives its search no direction, at the term's null space or at its unpenalized fit. Evaluates
// the installed criterion's gradient slot at e->rho; false when that fails. `flat`, when
// given, gets 1 or 0 for each estimated term in the order of e->rho (all 0 on failure).
bool qvaddPerfFlatTerm(QVADDEngine *engine, double tol, double *flat = nullptr);

// The smoothing search's optimizer run with its interrupt window: 0, or -1 when the run
// failed (a negative status, a missing run operation, or 1234567, technique not available).
int32_t qvaddPerfRunOptimizer(QVADDEngine *engine);
// Task 16 (log-likelihood constant) through the task runner, timed into timePasses.
QVStatus qvaddRunTask16(QVADDEngine *engine);
// The moment estimate of the dispersion into coefficients[K] (the gamma family's parameter is
// the shape, so it takes 1/phi): 0, or -1 when the pass fails, the statistic is missing or not
// positive, or n - tr(X'WX P^-) is not positive. xwx: the cross products X'WX of the fit,
// null for worker 0's.
int32_t qvaddDispersion(QVADDEngine *engine, const double *xwx = nullptr);
// The statistic of a moment estimate at the coefficients: the Pearson statistic
// (QVADD_SCALE_PEARSON) or the deviance (QVADD_SCALE_DEVIANCE) from its pass, run with the log-likelihood constant at 0 and the
// family-parameter flag set; missing when the pass fails or the statistic is not positive.
double qvaddMomentStatistic(QVADDEngine *engine, uint32_t method);
// The family parameter that a moment statistic over df residual degrees of freedom gives:
// phi = stat/df, for the gamma family its shape df/stat; missing when df is not positive.
double qvaddMomentParameter(const QVADDEngine *engine, double stat, double df);
// The performance route: the status of the smooth-term tests after a completed fit, 2 on a
// resource failure, else the failing status of a pass or step.
QVStatus qvaddFitPerformance(QVADDEngine *engine);

// Run status of an optimizer whose technique is not available.
inline constexpr int32_t QVADD_OPT_NO_TECHNIQUE = 1234567;
// Log of the largest smoothing parameter the penalized Hessian takes.
inline constexpr double QVADD_RHO_LIMIT = 709.782712893384;
// Largest smoothing parameter a criterion derivative takes.
inline constexpr double QVADD_LAMBDA_DERIV_LIMIT = 8.988465674311578e+307;

#endif
