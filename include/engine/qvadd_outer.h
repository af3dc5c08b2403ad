// The outer iteration's smoothing criteria: GCV, UBRE and GACV of the refitted model with
// exact first and second derivatives in the log smoothing parameters, computed from what the
// inner fit and its coefficient derivatives leave in the engine; the start values of the
// search; and the outer driver.
#ifndef QVADD_OUTER_H
#define QVADD_OUTER_H

#include <cstdint>

#include "qvadd_engine.h"
#include "qvhost.h"

// Criterion codes of QVADDEngine.criterion.
inline constexpr int32_t QVADD_CRIT_GCV = 1;
inline constexpr int32_t QVADD_CRIT_UBRE = 2;
inline constexpr int32_t QVADD_CRIT_GACV = 3;

// Largest smoothing parameter the derivatives accept: just below half of DBL_MAX (bit
// pattern 0x7FDFFFFFFFFFFFFE).
inline constexpr double QVADD_OUTER_LAMBDA_LIMIT = 8.988465674311578e+307;

// One criterion computed from the state the inner fit left (no refit): level 0 the value,
// 1 the value and gradient, 2 also the packed Hessian. `gauss`: the normal-identity variant,
// which takes the working Hessian's derivatives as zero and never reads them. Statuses:
//   0 done; -1 GCV or GACV with a zero denominator (the value is missing, nothing else is
//   written); 1 a smoothing parameter that is missing or above QVADD_OUTER_LAMBDA_LIMIT
//   (entries already written stay); 2 the fit's arrays are missing or the work area is too
//   small for the derivative sections.
QVStatus qvaddOuterCriterionAtFit(QVADDEngine *engine, int32_t criterion, int32_t level,
                                  bool gauss);

// Doubles the derivative sections and the scratch of the criteria take in QVADDEngine.work
// for K parameters and M smoothing parameters (GACV needs 2K more).
uint64_t qvaddOuterWorkDoubles(uint64_t K, uint64_t M, bool gacv);

// out (packed lower triangle, n rows) = A (D + c1 P1^) E + W (B + c2 P2^) E, where P^ places
// the packed m x m block P at rows and columns o .. o+m-1. A null D or B is a zero matrix, a
// null W drops the second product, a null P (or m = 0) drops the block. out must hold 2n
// doubles of scratch after its n(n+1)/2 entries. Only symmetric results are meaningful.
void qvaddOuterHessianCore(const double *A, const double *B, double c2, const double *P2,
                           int32_t o2, int32_t m2, const double *W, const double *D, double c1,
                           const double *P1, int32_t o1, int32_t m1, const double *E, double *out,
                           int32_t n);

#endif
