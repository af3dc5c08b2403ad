// After a smooth fit: the smoothing summary (each term's smoothing parameter, effective
// degrees of freedom and penalty value, the covariance, the dispersion and power rows), the
// model-level fit statistics with each term's second degrees of freedom, and the Wald tests
// of the smooth components. The smooth routes call the three in this order once the inner
// fit has left V (the swept penalized Hessian, penHess) and the coefficients.
//
// W, the unpenalized working matrix of the summary and the statistics, is the inner fit's
// last packed Hessian (hessOut) on the outer route (fitRoute 0) and worker 0's summed working
// cross product of tasks 21/22 on the performance route. The tests take W from the test
// cross-product pass (task 11 or 12), which they run themselves.
//
// On the outer route the inner objective is -2 log L (or the deviance), whose Hessian is
// twice the information: V is then half the covariance and is doubled for the covariance
// and for the tests, also when the negative-binomial shape is among the inner parameters.
// The stored covariance is unscaled (the dispersion is not multiplied in).
#ifndef QVADD_SUMMARY_H
#define QVADD_SUMMARY_H

#include <cstdint>

#include "qvadd_engine.h"

// Status of a step whose work memory could not be had.
inline constexpr int32_t QVADD_SUMMARY_NO_MEMORY = -1;
// Status of a fit in which a term's effective degrees of freedom lie outside 0 to its number
// of parameters beyond rounding: the fit has broken down numerically, an error names the term
// and the value, and fitStatus holds the message number.
inline constexpr int32_t QVADD_SUMMARY_EDF_OUTSIDE = -2;

// estimates, the covariance (unswept columns' coefficients set to 0 first), every term's
// lambda, edf and penaltyValue, and the dispersion and Tweedie power rows. 0, -1 when the
// covariance cannot be allocated (nothing after the estimates written), or -2 when a term's
// edf lies outside its range (every field written, the edf held to the range).
int32_t qvaddSmoothingSummary(QVADDEngine *engine);

// Whether a term's effective degrees of freedom at the fit as it stands (W and V as the
// summary takes them) lie outside the range the summary refuses; false without W or V.
bool qvaddTermEdfOutside(QVADDEngine *engine);

// penalty, edfTotal, residualDf, penLogLik, aic, aicc, bic and criterionFinal, and every
// term's testDf. Runs after the summary (it reads the terms' edf, scaleDf and powerDf) and
// with the full log-likelihood in objValue. The derivative work area (work) is grown to
// K(K+1)/2 + K doubles when it is smaller. 0, or -1 when that memory cannot be had (the
// model degrees of freedom, likelihood statistics and test df are then missing).
int32_t qvaddFitStatistics(QVADDEngine *engine);

// Each term's testStat and testPValue (and testDf lowered to the rank used). 0, or -1 when a
// work array cannot be allocated (no test field written then).
int32_t qvaddTestSmooths(QVADDEngine *engine);

// Messages of a failed eigen decomposition in a term's test: terms 1 to 3, then one with the
// term number.
inline constexpr uint32_t QVADD_MSG_TEST_EIGEN_TERM1 = 0x86FFC816u; // 817, 818 for terms 2, 3
inline constexpr uint32_t QVADD_MSG_TEST_EIGEN_TERM = 0x86FFC819u;  // term number
// Notes: a fit without degrees of freedom for error (error df, floor, observations, edf), a
// term's test with too few degrees of freedom (label, df, floor).
inline constexpr uint32_t QVADD_MSG_SPLINE_NO_ERROR_DF = 0x86FFC824u;
inline constexpr uint32_t QVADD_MSG_TEST_TOO_FEW_DF = 0x86FFC834u;
// Error: a term's effective degrees of freedom outside their range (label, edf, parameters).
inline constexpr uint32_t QVADD_MSG_TERM_EDF_OUTSIDE = 0x86FFC89Bu;

#endif
