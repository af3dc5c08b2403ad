/* Special functions of the engine: exponential and powers with floating-point traps,
 * elementary helpers, the normal distribution, the gamma family and its derivatives,
 * incomplete beta and gamma ratios, chi-square / F probabilities and the bracketing
 * root finder.
 *
 * Every function is pure: no state, no allocation, no errno, no locale, so worker
 * threads call them concurrently per observation. Functions with a status return 0 on
 * success; the value stored on failure is the standard missing value unless the
 * function's comment names another. The symbols are internal to the engine (the
 * object library is compiled with hidden visibility). */
#ifndef QVSF_H
#define QVSF_H

#include <stdint.h>

/* ---- exp and pow ------------------------------------------------------------------ */

/* e^x. Above 709.78271289339 raises QV_EXC_FLT_OVERFLOW and returns +inf when resumed;
 * below -708.3964185 returns +0 (no subnormal results); a NaN gives a NaN. */
double sfExp(double x);
/* out[i] = sfExp(x[i]) for i < n, the same bits, several at a time where the processor has
 * AVX2. */
void sfExpBlock(const double *x, double *out, int64_t n);

/* x^y. Integral |y| <= 2147483647 by repeated squaring (no overflow test); otherwise
 * by a logarithmic road. A negative base with a non-integral (or huge) exponent raises
 * QV_EXC_POW_DOMAIN and returns DBL_MAX; overflow on the huge-exponent road raises
 * QV_EXC_FLT_OVERFLOW and returns DBL_MAX; overflow of a non-integral power returns the
 * missing value without a raise. x = 0 gives 1 for y = 0, else 0. */
double sfPow(double x, double y);

/* x^y reporting by status (always written): 0 success, 1 overflow, 2 negative base with
 * a non-integral exponent (or |y| >= 2147483647), 3 zero base with y <= 0. On a
 * non-zero status the result is the missing value. Raises nothing. */
double sfPowChecked(double x, double y, uint32_t *status);

/* ---- elementary helpers ------------------------------------------------------------ */

/* log x, within 0.52 ulp (correctly rounded but for arguments very close to a midpoint).
 * Arguments outside the positive normal doubles as the C library's log: 0 gives -inf
 * (division-by-zero flag), a negative value or -inf a NaN (invalid), +inf gives +inf, a NaN
 * a quiet NaN; subnormals are exact arguments like any other. */
double sfLog(double x);
/* y[i] = sfLog(x[i]) for i < n, bit for bit, four at a time (AVX2 where the processor has
 * it); x and y may be the same array. sfLogBlockBase is the form without AVX2 (tests). */
void sfLogBlock(const double *x, int64_t n, double *y);
void sfLogBlockBase(const double *x, int64_t n, double *y);
double sfLog1p(double x);               /* log(1 + x) */
double sfExpm1(double x);               /* e^x - 1 */
double sfLogAddExp(double a, double b); /* log(e^a + e^b) */
/* (1 - Phi(x)) / phi(x); status 1 when the tail continued fraction (x >= 5) does not
 * converge within 100 steps (the last approximation is stored all the same). */
int32_t sfMillsRatio(double x, double *ratio);

/* ---- normal distribution ----------------------------------------------------------- */

double sfProbNorm(double x); /* Phi(x) */
/* log Phi(x), log(1 - Phi(x)) and log phi(x). The log density is always written; on
 * status 1 (Mills ratio failure, NaN argument) the tail outputs are untouched. */
int32_t sfLogProbNorm(double x, double *logLower, double *logUpper, double *logDensity);
/* Phi^-1(p) for p in [0, 1]: p = 0 gives -37.64030867301702, p = 1 gives
 * 7.941345326170997, and the points beyond whose quantiles lie outside them (p below
 * 2.3566e-310, p above 1 - 1e-15) give them too, so that it is monotone; p outside [0, 1]
 * or NaN gives a NaN. */
double sfProbit(double p);

/* ---- gamma family ------------------------------------------------------------------ */

/* log Gamma(x); -99.0 for x <= 2.225073858507202e-308. */
double sfLogGamma(double x);
/* Six-term Stirling series: log Gamma(x) - ((x - 0.5) log x - x + log sqrt(2 pi)). */
double sfStirlingCorrection(double x);
/* Gamma(x): status 0 with the value, 1 with the missing value (overflow, pole, NaN). */
int32_t sfGamma(double x, double *result);
/* log B(a, b); 99.0 when a <= 0 or b <= 0. */
double sfLogBeta(double a, double b);

/* ---- digamma and trigamma ---------------------------------------------------------- */

/* psi(x): status 0 with the value, 1 with the missing value (pole, x < -2147483647). */
int32_t sfDigamma(double x, double *result);
/* psi(a) - psi(b) without cancellation: status 0 with the value, 1 with 0 stored. */
int32_t sfDigammaDiff(double a, double b, double *result);
/* psi'(x); *flag = 1 and -1e35 at a pole, else *flag = 0. */
double sfTrigamma(double x, uint32_t *flag);

/* ---- incomplete beta and gamma ratios ---------------------------------------------- */

/* I_x(a, b) and the beta density at x. Status 0 success; 1 a or b above 2147483647
 * (nothing written); -1 bad arguments (x outside [0, 1] or NaN, a <= 0, b <= 0) or no
 * convergence (ratio -1.0, density 0). */
int32_t sfIncBeta(double x, double a, double b, double *ratio, double *density);
/* P(a, x), Q(a, x) = 1 - P and the gamma density x^(a-1) e^-x / Gamma(a). Status 0
 * success (the limits at infinite x or shape); 1 a < 0, x < 0, NaN, both infinite or no
 * convergence (-2.0, -2.0, 0 written). */
int32_t sfIncGamma(double x, double a, double *lower, double *upper, double *density);

/* ---- chi-square, F and non-central chi-square -------------------------------------- */

/* P(F > f); -1 for f < 0 or a df <= 0, -2 when the incomplete beta ratio fails. */
double sfFUpperProb(double f, double df1, double df2);
/* P(X > x) for chi-square df; the missing value when the incomplete gamma ratio fails. */
double sfChiSqUpperProb(double x, double df);
double sfChiSqUpperProbInt(double x, int32_t df);
/* Chi-square quantile: status 0 with *x written, 1 with *x untouched (p outside
 * [0, 0.9999999999999), df outside (0, 1e14), or no convergence). */
int32_t sfChiSqQuantile(double p, double df, double *x);
/* Non-central chi-square P(X <= x), P(X > x), the smaller of the two summed directly from
 * the Poisson mode outwards: status 0 success, 1 bad arguments or failure, -1 the Poisson
 * mixture did not converge within 1000 + 40 sqrt(ncp/2) terms. */
int32_t sfNoncentralChiSqProb(double x, double df, double ncp, double *lower, double *upper);

/* ---- polygamma ----------------------------------------------------------------------- */

/* ans[k] = (-1)^(n+k+1) psi^(n+k)(x) / (n+k)! for k = 0..m-1 (Amos's DPSIFN, unscaled).
 * mode is not read (pass 1). nz counts trailing members set to 0 by underflow.
 * ierr: 0 success; 1 n < 0 or m < 1; 2 overflow; 3 recurrence over 100 steps; 4 x < 0
 * with m > 1 or n > 3 (ans holds the members at 1 - x). At a pole (x a non-positive
 * integer) members of even order are the missing value and of odd order DBL_MAX. */
void sfPolygamma(double x, int32_t n, int32_t mode, int32_t m, double *ans, int32_t *nz,
                 int32_t *ierr);

/* ---- bracketing root finder ---------------------------------------------------------- */

struct QVADDRootReq;
typedef int32_t (*QVADDRootFn)(struct QVADDRootReq *req);

/* Request of sfRootFind; the caller clears it, then sets the fields it uses. "Below" and
 * "above" name the side of the target on which an end's value lies. */
struct QVADDRootReq {
    uint32_t valueForm;    /* 0 probability, 1 log lower tail, 2 log upper tail (decreasing) */
    uint32_t stepKind;     /* 1 real line, linear secant; 2 x > 0, secant in log x */
    int32_t status;        /* out: diagnostic code */
    uint32_t givenBracket; /* non-zero: xBelow, xAbove and the target in value are given */
    double tolerance;      /* relative value / step tolerance, floored at 1.053671212772351e-08 */
    double closeTolerance; /* relative closeness on the logit scale (secant phase) */
    double *valuePtr;      /* slot valueFn writes F(x) into; holds the target on entry */
    double value;          /* last value read (clamped) */
    double valueBelow;
    double valueAbove;
    double logit; /* last value on the logit scale */
    double logitBelow;
    double logitAbove;
    double logitTarget;
    double target;
    double growFactor;
    double shrinkFactor;
    double xBelow;
    double x; /* trial point; the result on success */
    double xAbove;
    double start;
    double lowerLimit;
    void *userData;
    uint8_t converged;
    QVADDRootFn startFn; /* optional: sets start, growFactor, shrinkFactor */
    QVADDRootFn valueFn; /* evaluates F(x) into *valuePtr */
    uint8_t bisect;      /* non-zero: a bisection trial with every secant step */
};

/* Solves F(x) = target: 0 with req->x the root, 1 on failure (the last bracket stays in
 * the request). */
int32_t sfRootFind(struct QVADDRootReq *req);

/* ==== Gamma distribution, integral of a term callback ============================== */

/* Quadrature (trapezoid and Gauss rules) lives beside this header. */
#include "qvquad.h"

/* ---- gamma distribution (unit scale) ------------------------------------------------- */

/* Request bits of QVADDGammaReq.flags. The two quantiles take precedence, the lower first;
 * the probabilities and the density combine. */
#define QVADD_GAMMA_PROBS          0x1u /* log tail probabilities at x */
#define QVADD_GAMMA_DENSITY        0x2u /* log density at x */
#define QVADD_GAMMA_QUANTILE_LOWER 0x4u /* quantile of probLower */
#define QVADD_GAMMA_QUANTILE_UPPER 0x8u /* quantile of probUpper */
#define QVADD_GAMMA_ALL                                                                            \
    (QVADD_GAMMA_PROBS | QVADD_GAMMA_DENSITY | QVADD_GAMMA_QUANTILE_LOWER |                        \
     QVADD_GAMMA_QUANTILE_UPPER)

/* Request of sfGammaDist; the caller clears it, then sets the inputs. */
struct QVADDGammaReq {
    uint32_t flags;      /* QVADD_GAMMA_* bits */
    double probLower;    /* in: P(X <= x) for QVADD_GAMMA_QUANTILE_LOWER */
    double x;            /* in: the point (probabilities, density); out: the quantile */
    double shape;        /* in: a */
    double logLower;     /* out: log P(X <= x) */
    double logUpper;     /* out: log P(X > x) */
    double logDensity;   /* out: log of x^(a-1) e^-x / Gamma(a) */
    double tolerance;    /* relative tolerance; raised to at least 8.881784197001256e-16 */
    double probUpper;    /* in: P(X > x) for QVADD_GAMMA_QUANTILE_UPPER */
    double shapeLessOne; /* work: a - 1, or a while the tail code works at a + 1 */
    double cfValue;      /* work: last continued-fraction or series value */
    int32_t method;      /* out: 0 series, 2 uniform expansion, 3 upper / 4 lower fraction */
    double growFactor, shrinkFactor;        /* out: step factors of the quantile searches */
    struct QVADDTrapezoidReq *trapezoidReq; /* work: the integration in use */
    double tiny; /* floor of |x| in the quantile step test; raised to at least
                            2.225073858507202e-305 / tolerance */
};

/* 0 success; 1 failure (or the status of the tail computation or root finder). */
int32_t sfGammaDist(struct QVADDGammaReq *req);
/* log density of the gamma law of shape a at x: 0, or 1 (x < 0 or a <= 0, *out untouched);
 * shapes down to the smallest subnormal. x = 0 (or -0) gives the limit: -inf for a > 1, 0 for
 * a = 1, +inf for a < 1. */
int32_t sfLogGammaDensity(double x, double a, double *logDensity);
/* Callbacks of sfRootFind for the upper-tail quantile; userData is the gamma request. */
int32_t sfGammaQuantileStart(struct QVADDRootReq *root);
int32_t sfGammaQuantileObjective(struct QVADDRootReq *root);

/* Log tail probabilities and log density at x > 0, 1e-9 < shape, both finite (series /
 * continued fractions / Temme's uniform expansion within 40% of the mode of shapes of 1e4 and
 * more): 0, or 1 (also for arguments outside that range). */
int32_t sfGammaLogProb(struct QVADDGammaReq *req);
/* The same by integrating t^(a-1) e^-t over [x, inf) with quadTrapezoid: 0, or 1. */
int32_t sfGammaLogProbByIntegral(struct QVADDGammaReq *req);
/* Integrand of the fall-back: value = exp((a' - 1) log t - t - K), K the integration's
 * exponent, raised to trunc of the log value when that is larger; 1 when the log value
 * exceeds 2147483647. userData is the gamma request. */
int32_t sfGammaIntegrand(double t, void *userData, double *value);

/* ---- integral of a term callback ----------------------------------------------------- */

/* Term callback of sfSeriesSum: 0 on success with *value = f(x) (with exponent scaling on,
 * f(x) base^-exponent, the callback raising the request's running exponent as it goes). */
typedef uint32_t (*QVADDSeriesTermFn)(double x, void *userData, double *value);

/* Request of sfSeriesSum; the caller clears it, then sets the inputs. Finite parts are
 * integrated by a globally adaptive 10/21-point Gauss-Kronrod rule (pieces at a range end that
 * keep needing bisection are finished by an epsilon-accelerated geometric sequence, for
 * integrable end singularities); the half-line as [lower, first] plus tail intervals from
 * `first`, of initial length `scale`, doubling while the integrand keeps one sign and fixed once
 * it oscillates, their partial sums accelerated by Wynn's epsilon algorithm; the tail ends when
 * three extrapolations agree or the intervals become negligible (two in a row for a
 * non-negative integrand, three otherwise). The error goal is the relative
 * tolerance, floored at the rounding level of the integral of |f| (and of the integrand's own
 * noise, up to 1000 times the goal); on the half-line a tolerance below that level is raised to
 * what the sum attains once the tail has died down. All work storage is on the stack. */
struct QVADDSeriesSum {
    uint32_t mode;        /* 3 over [lower, upper]; 2 over [lower, inf) */
    double tolerance;     /* relative tolerance of the result; 0 for 1e-10; raised to 1e-15 */
    double lower, upper;  /* range (finite; upper unused in mode 2) */
    double first;         /* first point: where the integrand is large, inside the range (the
                            finite range is split there; mode 3 takes the midpoint when it is
                            outside, mode 2 the lower bound when it lies below) */
    double scale;         /* length scale: the first tail interval (mode 2); <= 0 for first -
                            lower, or 1 */
    int32_t termLimit;    /* most bisections of an interior piece (pieces at a range end may go
                            to 1000); 0 for 100 */
    int32_t countLimit;   /* most term evaluations; 0 for 200000 */
    uint32_t control1;    /* bit 1: no epsilon extrapolation of the tail (sum until negligible) */
    uint32_t control2;    /* 1: the integrand is non-negative (tail intervals always double) */
    int32_t scaled;       /* non-zero: exponent scaling on */
    double base;          /* base of the exponent scaling (> 1) */
    int32_t exponent;     /* running exponent; -2147483647 for none yet; out: the result's */
    int32_t exponentPrev; /* work: the exponent the running sums are held in */
    void *userData;
    QVADDSeriesTermFn term;
    int32_t evaluations;  /* out: term evaluations made */
    double errorEstimate; /* out: estimated absolute error of the result (relative to
                            base^exponent with scaling) */
};

/* 0 with the integral in *result (relative to base^exponent with scaling), or non-zero with
 * *result untouched: 1 no convergence within the limits (count, pieces, depth, 4000 tail
 * intervals) or a non-finite term value, 2 invalid request (mode, NaN or infinite bounds,
 * upper < lower, NaN first/scale/tolerance, negative tolerance, base <= 1 with scaling, no
 * callback), or the term callback's non-zero status. */
uint32_t sfSeriesSum(struct QVADDSeriesSum *req, double *result);

#endif
