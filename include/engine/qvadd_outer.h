// The outer iteration's smoothing criteria: GCV, UBRE and GACV of the refitted model with
// exact first and second derivatives in the log smoothing parameters, computed from what the
// inner fit and its coefficient derivatives leave in the engine; the start values of the
// search; and the outer driver.
#ifndef QVADD_OUTER_H
#define QVADD_OUTER_H

#include <cstdint>
#include <functional>

#include "qvadd_engine.h"
#include "qvadd_smooth_search.h"
#include "qvhost.h"
#include "qvoptimizer.h"

// One criterion computed from the state the inner fit left (no refit): level 0 the value,
// 1 the value and gradient, 2 also the packed Hessian. `gauss`: the normal-identity variant,
// which takes the working Hessian's derivatives as zero and never reads them. Statuses:
//   0 done; -1 GCV or GACV with a zero denominator (the value is missing, nothing else is
//   written); 1 a smoothing parameter that is missing or above QVADD_LAMBDA_DERIV_LIMIT
//   (entries already written stay); 2 the fit's arrays are missing or the work area is
//   smaller than qvaddInnerWorkSize. A null critGradOut or critHessOut is not written.
QVStatus qvaddOuterCriterionAtFit(QVADDEngine *engine, int32_t criterion, int32_t level,
                                  bool gauss);

// The fifteen criterion functions of the smoothing search: each refits the model at the
// current rho (qvaddFitInner at level 0, 1 or 2, whose non-zero status is returned as it
// stands) and then computes as qvaddOuterCriterionAtFit. The Gauss forms are for the normal
// distribution with the identity link.
QVStatus qvaddOuterGcvObjective(QVADDEngine *engine);
QVStatus qvaddOuterGcvGradient(QVADDEngine *engine);
QVStatus qvaddOuterGcvHessian(QVADDEngine *engine);
QVStatus qvaddOuterGcvGradientGauss(QVADDEngine *engine);
QVStatus qvaddOuterGcvHessianGauss(QVADDEngine *engine);
QVStatus qvaddOuterUbreObjective(QVADDEngine *engine);
QVStatus qvaddOuterUbreGradient(QVADDEngine *engine);
QVStatus qvaddOuterUbreHessian(QVADDEngine *engine);
QVStatus qvaddOuterUbreGradientGauss(QVADDEngine *engine);
QVStatus qvaddOuterUbreHessianGauss(QVADDEngine *engine);
QVStatus qvaddOuterGacvObjective(QVADDEngine *engine);
QVStatus qvaddOuterGacvGradient(QVADDEngine *engine);
QVStatus qvaddOuterGacvHessian(QVADDEngine *engine);
QVStatus qvaddOuterGacvGradientGauss(QVADDEngine *engine);
QVStatus qvaddOuterGacvHessianGauss(QVADDEngine *engine);

// out (packed lower triangle, n rows) = A (D + c1 P1^) E + W (B + c2 P2^) E, where P^ places
// the packed m x m block P at rows and columns o .. o+m-1. A null D or B is a zero matrix, a
// null W drops the second product, a null P (or m = 0) drops the block. out must hold 2n
// doubles of scratch after its n(n+1)/2 entries. Only symmetric results are meaningful.
void qvaddOuterHessianCore(const double *A, const double *B, double c2, const double *P2,
                           int32_t o2, int32_t m2, const double *W, const double *D, double c1,
                           const double *P1, int32_t o1, int32_t m1, const double *E, double *out,
                           int32_t n);

// ---- start values of the search ----

// One evaluation of the optimizer's gradient and Hessian callbacks at its current solution
// before a run (the callbacks' effect on the engine is what counts). The run record, when
// given, is put back after both succeeded.
void qvaddOptimizerEvalAtSolution(QVADDEngine *engine, QVOptimizer *optimizer, QVOptResult *record);

// A term whose smoothing parameter the search estimates: a basis dimension, no fixed lambda,
// a basis that is not skipped.
bool qvaddOuterEstimated(const QVADDTerm &term);
// Its start value lies within the bounds that are given (a missing bound rejects nothing).
bool qvaddOuterStartUsable(const QVADDTerm &term);
// The start that replaces one outside [lower, upper] (bounds already defaulted; flags say
// which were given): (lower + upper)/2, or 10 lower without an upper bound, or (lower + c)/2
// when the upper bound is at least c = cube root of DBL_MAX.
double qvaddOuterBoundedStart(double lower, double upper, bool upperGiven);

// The search's point and log-scale bounds of one estimated term whose lambda is relative to
// its penalty scale exp(shift): x = log(lambda) - shift; a lower bound that is missing or not
// above 0 is the floor QVADD_RHO_FLOOR (relative, so that no fixed floor on lambda holds
// whatever the covariate's units), a missing upper bound (or DBL_MAX) is log(DBL_MAX) - shift,
// a given bound acts where it is given (an upper bound not above 0 pins the term to its
// lower); lambda not above 0 starts at the lower bound, and x is clamped into them.
inline constexpr double QVADD_RHO_FLOOR = -37.7368005696771; // qvaddSafeLog(0)
inline constexpr double QVADD_LOG_DBL_MAX = 709.782712893384;
struct QVADDSearchRange {
    double x, lower, upper;
};
QVADDSearchRange qvaddSearchRange(double lambda, double lower, double upper, double shift);

// The penalty scales of the estimated terms, log kappa_j in rho order: kappa_j is the sum of
// the diagonal cross products of the term's penalized kept columns over the sum of its
// penalty's diagonal (worker 0's packed cross products in `layout`), as the closed-form start
// begins; 0 where either sum is not positive and finite.
void qvaddSearchScales(QVADDEngine *engine, double *shift, int32_t layout);

// Layouts of worker 0's packed cross products that the fallback rule reads.
inline constexpr int32_t QVADD_LAYOUT_FULL = 0; // all p columns (tasks 8 to 12)
inline constexpr int32_t QVADD_LAYOUT_KEPT = 1; // the kept columns only (tasks 21, 22)

// Start values and log-scale bounds of the estimated terms from the term records, with a
// search over the terms without a usable start. 0 when the arrays hold all three for every
// estimated term; -1 or 0x803FC002 when they do not (the caller then applies the fallback
// rule). *layout (when given) receives the layout the cross products were left in. With
// rhoShift set (room for one double per estimated term), the scales of the search are taken
// first (qvaddSearchScales on the working model at the intercept-only start) and every point
// and bound is relative to them. `rule` (when given, one double per estimated term) receives
// the closed-form start on that working model (qvaddOuterFallbackStart; a usable start stands
// for its term), or missing values when no start search ran.
QVStatus qvaddOuterStart(QVADDEngine *engine, double *rho, double *lower, double *upper,
                         int32_t *layout = nullptr, double *rule = nullptr);

// The closed-form start of every estimated term from the diagonals of worker 0's packed cross
// products (in `layout`) and of the term's penalty: the lambda at which the penalized columns
// keep about half their degrees of freedom. A term whose diagonal sums are not positive and
// finite starts at lambda 1, clamped into its bounds. 0, or 2 without scratch or cross
// products.
QVStatus qvaddOuterFallbackStart(QVADDEngine *engine, double *rho, double *lower, double *upper,
                                 int32_t layout);

// ---- the outer driver ----

// The fitting route of a spline model with fitRoute 0. 0; 2 on a resource failure, a failed
// task 16, a failed evaluation without smoothing parameters or a failed smoothing summary;
// 0x86FFC820 when the final log-likelihood pass fails (fitStatus set); otherwise the status
// of the smooth-component tests. A failed or unconverged search is reported through the
// ConvergenceStatus table, not here.
QVStatus qvaddFitOuter(QVADDEngine *engine);

#endif
