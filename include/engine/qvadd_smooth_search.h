// The smoothing-parameter search as both routes run it: the criterion in force, the optimizer
// armed over the criterion slots, its callbacks and history recorder, the record of a run,
// the notes of terms that end at a bound, the second start and the probes of a search's end.
#ifndef QVADD_SMOOTH_SEARCH_H
#define QVADD_SMOOTH_SEARCH_H

#include <cstdint>
#include <functional>

#include "qvadd_engine.h"
#include "qvoptimizer.h"

// Criterion codes of QVADDEngine.criterion and of the criterion in force (critInForce).
inline constexpr int32_t QVADD_CRIT_GCV = 1;
inline constexpr int32_t QVADD_CRIT_UBRE = 2;
inline constexpr int32_t QVADD_CRIT_GACV = 3;

// The working model's criterion into the slots and critInForce: the one asked for, by default
// GCV where a scale is estimated (not for the negative binomial) and UBRE elsewhere.
void qvaddArmWorkingCriterion(QVADDEngine *engine);

// The smoothing optimizer reset and armed for a search of the criterion from x: the criterion
// callbacks (the Hessian only when `hessian` and the options do not turn it off), the given
// iteration callback (may be null) and the smooth group of settings. The caller applies the
// options, after any change of its own.
void qvaddCriterionSearchArm(QVADDEngine *engine, QVOptimizer *optimizer, int32_t n, double *x,
                             const double *lower, const double *upper, bool hessian,
                             QVOptimizerFunction iteration);

// Thunks over critObjective, critGradient and critHessian: 0, or 1 when the slot function
// returned non-zero (or the slot is empty).
int32_t qvaddCriterionObjective(QVOptimizer *optimizer);
int32_t qvaddCriterionGradient(QVOptimizer *optimizer);
int32_t qvaddCriterionHessian(QVOptimizer *optimizer);
// Iteration callback: the run record and a SmoothingHist row when histories are on.
int32_t qvaddSmoothingHistRecord(QVOptimizer *optimizer);

// After a search that ended with `status`: the result record's status and criterion (with
// the search's offset added back where it stopped on an absolute test).
void qvaddSmoothSearchRecord(QVADDEngine *engine, QVOptimizer *optimizer, int32_t status);

// After a search: a note for every estimated term whose point ends at its lower or upper
// bound (given, or the floor or ceiling of its range), naming the term and the bound; the
// count goes to smoothAtBound, which the ConvergenceStatus table reports.
void qvaddSmoothBoundsReport(QVADDEngine *engine);

// A second smoothing search, after a first search that ended with `status` at x (the
// optimizer's point, m values): criteria of smoothing parameters can have several local
// minima, and lambda = 1 is no neutral start when a penalty's scale follows the covariate's
// units. It starts from `from` (m values), or when null from the closed-form start
// (qvaddOuterFallbackStart on the kept layout that the working cross products are in).
// `rerun` prepares the optimizer again at x and runs it, returning its status. The second end
// is kept in x when its criterion value is lower by more than 1e-9 of the criterion's scale
// at the first end, else the first: without `from` that scale is the working criterion's
// degrees-of-freedom term (qvaddPerfDfTerm, so that a constant of the data does not enter),
// with `from` (or when the term is missing) the criterion's value; at least 16 DBL_EPSILON
// of the value. The criterion is evaluated at the kept end last, and the kept run's status
// and run record are returned and put back. A failed first search is returned as it ended.
int32_t qvaddSmoothSecondStart(QVADDEngine *engine, int32_t m, double *x, int32_t status,
                               const std::function<int32_t()> &rerun, const double *from = nullptr);

// Probes around the end of a search (M values, e->rho, copied to `end`): one log lambda at a
// time moved to the probe values within its bounds, the others at the end, each inner fit
// started at the end's solution; on a term at a plateau, the scan. The lowest probe goes to
// `best` when it is below the end's value by more than the margin (true); e->rho is left at
// the end. After a scan the last probe is evaluated again, so that the fit is left where the
// probes without a scan leave it. `rule` (M values, may be null) is the closed-form start,
// also probed where it lies further than a step from the end.
bool qvaddSmoothProbeEnd(QVADDEngine *engine, int32_t M, const double *rule, double *end,
                         double *best);

// The probes' rounds after a search that ended with `status` (the optimizer's point in
// e->rho): where a probe is lower, the search runs again from it (`rerun`, as for
// qvaddSmoothSecondStart) and the lower end is kept, at most three times. The kept status.
int32_t qvaddSmoothProbeRestarts(QVADDEngine *engine, int32_t M, const double *rule, int32_t status,
                                 const std::function<int32_t()> &rerun);

#endif
