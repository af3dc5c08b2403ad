/* Poisson distribution functions and the discrete quantile search used by the Tweedie
 * density library.
 *
 * Every routine is reentrant: it works only on the caller's record (normally on the
 * caller's stack) and returns a u32 status (0 success). Nothing is journalled. */
#ifndef QVADD_TWEEDIE_H
#define QVADD_TWEEDIE_H

#include <stdint.h>

#include "qvsf.h"

/* ---- discrete quantile search ---------------------------------------------------------- */

struct QVADDQuantileSearch;
typedef uint32_t (*QVADDQuantileObjective)(struct QVADDQuantileSearch *s);
typedef double (*QVADDQuantileScale)(double v, struct QVADDQuantileSearch *s);

/* Record of famDiscreteQuantileSearch; the caller clears it, then sets what it uses. The
 * working scale is the logit of the lower-tail probability. */
struct QVADDQuantileSearch {
    uint32_t mode;         /* 0 probability in prob; 1 log upper-tail probability behind
                            logProbRef; 2 log lower-tail probability there; else z by the
                            objective */
    uint32_t method;       /* 1 integer bisection; 2 secant family */
    uint32_t status;       /* out: 0, 1 rounds exhausted, 12345677 target missing */
    uint32_t bracketGiven; /* non-zero: lower and upper are given */
    double tol;         /* relative tolerance on the working scale (floor 1.053671212772351e-8) */
    double *logProbRef; /* modes 1, 2: the objective's log probability; target on entry */
    double prob;        /* mode 0: target on entry; then the probability at the current point */
    double probAtLower;
    double probAtUpper;
    double z; /* working value at the current point */
    double zLower;
    double zUpper;
    double zTarget;
    double target;
    double growth; /* upward expansion factor */
    double shrink; /* downward expansion factor */
    double x;      /* current point */
    double xInt;   /* current point truncated: the objective evaluates it */
    double lower;
    double upper; /* the result */
    double start;
    double upperLimit;
    double lowerLimit;
    void *userData;
    QVADDQuantileObjective objective;
    uint32_t clampCode; /* mode 0 without ownScale: 0 as is, 1 clamped down, 2 clamped up */
    uint8_t transformedSecant;
    uint8_t ownScale;
    uint8_t fullSearch;
    QVADDQuantileScale toScale;   /* default famLogLogScale */
    QVADDQuantileScale fromScale; /* default famLogLogScaleInverse */
    QVADDQuantileScale probScale; /* default famLogit (not used by the full variant) */
    uint8_t polish;
};

/* 0 success (bracket in lower/upper, or lower = upper at a matching point), 1 failure,
 * 12345679 when start lies above upperLimit (x := upperLimit). */
uint32_t famDiscreteQuantileSearch(struct QVADDQuantileSearch *s);
/* The full variant (fullSearch = 1): bracketing, integer bisection, transformed secant
 * with the closing integer walk. */
uint32_t famQuantileSearchFull(struct QVADDQuantileSearch *s);
/* Integer walk from the candidate s->x to a bracket one apart. */
uint32_t famQuantileWalk(struct QVADDQuantileSearch *s);
/* The short variant's expansion, false position on integer points and the secant on
 * transformed probabilities. */
uint32_t famQuantileBracket(struct QVADDQuantileSearch *s);
uint32_t famQuantileFalsePosition(struct QVADDQuantileSearch *s);
uint32_t famQuantileProbSecant(struct QVADDQuantileSearch *s);
/* log(p / (1 - p)), the default probability transform. */
double famLogit(double p, struct QVADDQuantileSearch *s);
/* Default point transforms of the transformed secant. */
double famLogLogScale(double x, struct QVADDQuantileSearch *s);
double famLogLogScaleInverse(double t, struct QVADDQuantileSearch *s);

/* ---- Poisson functions ----------------------------------------------------------------- */

/* Request codes of famPoissonFunctions, one per call. */
#define QVADD_POISSON_CDF            1u  /* log CDF and survival at count */
#define QVADD_POISSON_PROB           2u  /* log probability of count */
#define QVADD_POISSON_QUANTILE_LOWER 4u  /* lower-tail quantile of prob */
#define QVADD_POISSON_QUANTILE_UPPER 8u  /* upper-tail quantile of probUpper */
#define QVADD_POISSON_ALL            16u /* CDF, survival and probability with d log CDF / d mean */

/* Request and result record of famPoissonFunctions; the caller clears it, then sets code
 * and the inputs of that code. */
struct QVADDPoissonReq {
    uint32_t code;    /* QVADD_POISSON_*; in parentheses below the codes that use a field:
                       1 CDF, 2 probability, 4 and 8 the quantiles, 16 all */
    double prob;      /* in (4): lower-tail probability */
    double logCdf;    /* log P(X <= k) */
    double logSurv;   /* log P(X > k) */
    double logProb;   /* log P(X = k) */
    double gammaTol;  /* tolerance of the gamma distribution function (0: its own floor) */
    int32_t count;    /* in (1, 2, 16) the count k; out (4) the quantile */
    int32_t count2;   /* out (8): the upper-tail quantile */
    double quantile;  /* out (4): the quantile before rounding */
    double mean;      /* in: lambda */
    double logitProb; /* out (4): log(p / (1 - p)) */
    double probCopy;  /* out (4): p */
    double probUpper; /* in (8): upper-tail probability */
    double dLogCdf;   /* out (16): -P(X = k) / P(X <= k) */
};

/* 0 success; 1 unknown code, invalid input or failed search; otherwise the status of the
 * gamma functions. */
uint32_t famPoissonFunctions(struct QVADDPoissonReq *r);
/* Objectives of the two quantile searches; userData is the request. */
uint32_t famPoissonCdfObjective(struct QVADDQuantileSearch *s);
uint32_t famPoissonSurvObjective(struct QVADDQuantileSearch *s);

/* ---- Tweedie density ------------------------------------------------------------------- */

/* Request and work record of the Tweedie density (one per worker and pass, cleared before
 * first use). The caller sets p, tolerance and flags once, y, mu and phi per observation;
 * the rest is written by the library. Request bits of flags: QVADD_TW_* below. */
#define QVADD_TW_DENSITY        0x1u   /* density and log density */
#define QVADD_TW_D_PHI          0x2u   /* their derivatives in phi */
#define QVADD_TW_D_MU           0x4u   /* in mu */
#define QVADD_TW_D_P            0x8u   /* in p */
#define QVADD_TW_CDF            0x10u  /* distribution function P(Y <= y) */
#define QVADD_TW_CDF_D_PHI      0x20u  /* its derivatives in phi */
#define QVADD_TW_CDF_D_MU       0x40u  /* in mu */
#define QVADD_TW_CDF_D_P        0x80u  /* in p */
#define QVADD_TW_SURVIVAL       0x100u /* survival function P(Y > y) */
#define QVADD_TW_QUANTILE_LOWER 0x200u /* lower-tail quantile of the probability in density */
#define QVADD_TW_QUANTILE_UPPER 0x400u /* upper-tail quantile of that probability */
/* The density's three derivatives, and the distribution function's. */
#define QVADD_TW_DERIVS     (QVADD_TW_D_PHI | QVADD_TW_D_MU | QVADD_TW_D_P)
#define QVADD_TW_CDF_DERIVS (QVADD_TW_CDF_D_PHI | QVADD_TW_CDF_D_MU | QVADD_TW_CDF_D_P)
/* Everything the density, distribution and survival functions give (no quantile). */
#define QVADD_TW_VALUES                                                                            \
    (QVADD_TW_DENSITY | QVADD_TW_DERIVS | QVADD_TW_CDF | QVADD_TW_CDF_DERIVS | QVADD_TW_SURVIVAL)
#define QVADD_TWEEDIE_MODEL_TERMS 32 /* terms of the inversion's cached model */

struct QVADDTweedie {
    double y;
    double p;
    double mu;
    double phi;
    uint32_t flags;
    double tolerance; /* relative cut of the series and the inversion; <= 0 default; one
                         above 1e-3 is lowered to 1e-3 */
    int32_t method;   /* 0 y = 0, 1 W series, 2 V series, 3 inversion, 4 band, 5 gamma,
                               6 tabulated, 7 inversion of the Laplace transform, 8 moments
                               of the Poisson mixture (1.9 <= p < 2) */
    uint8_t directInversion;
    uint8_t keepInversionFit;
    double density;
    double logDensity;
    double cdf, logCdf;
    double cdfDp, cdfDphi, cdfDmu;
    double survival, logSurvival;
    double quantileLower, quantileUpper;
    double dDensityDp, dDensityDmu, dDensityDphi;
    double dLogDp, dLogDphi, dLogDmu;
    double deviance, devianceDp, devianceDmu;
    double stdDensity, stdLogDensity;
    double dStdDensityDp, dStdDensityDphi;
    double dStdLogDp, dStdLogDphi;
    double devianceFactor, devianceLogFactor;
    double devianceFactorDp, devianceFactorDmu, devianceFactorDphi;
    double logSeriesW;
    double logSeriesWD;
    double alpha; /* (2 - p)/(1 - p) */
    double inversionScratchA, inversionScratchB;
    double xi;       /* phi y^(p-2); phi when y = 0 */
    double zeroProb; /* exp(-1/((2 - p) xi)), p < 2 */
    double inversionScratchC;
    double bandHalfWidth; /* 0 is replaced by 0.08 */
    /* The inversion's cached model (p >= 2.001): Chebyshev coefficients of
     * log f(1; 1, xi) + 0.5 log xi in u = 2 sqrt(xi / fitSpan) - 1 over 0 < xi <= fitSpan, made
     * at fitPower; fitSpan 0 when no sound model exists at that power (it inverts directly). */
    double fitPower, fitSpan;
    double fitCoef[QVADD_TWEEDIE_MODEL_TERMS];
    /* The two models at fitDpPower -+ fitDpStep on the same span, for the p derivative. */
    double fitDpPower, fitDpStep;
    double fitDpLo[QVADD_TWEEDIE_MODEL_TERMS], fitDpHi[QVADD_TWEEDIE_MODEL_TERMS];
    int32_t seriesLow, seriesHigh;
    uint8_t noKernel; /* never choose the tabulated density */
    struct QVADDSeriesSum
        cdfSeries;   /* state of the density integral of the distribution function */
    int64_t cdfWork; /* term evaluations of the distribution function's integrals and sums
                        since the current quantile call began (its bound of cost) */
};

/* Log of a probability or density that is exactly zero. */
#define QVADD_TWEEDIE_LOG_ZERO (-1.3407807929943e154)

/* Density entry: 0 success, 1 method failure, 2 derivatives failed or asked at p = 1,
 * 3 p < 1, 4 phi <= 0, 5 mu <= 0, 8 Poisson request failed, 10/11 Poisson quantile failed,
 * 19 xi would overflow. */
int32_t famTweedieDensity(struct QVADDTweedie *t);
/* xi (phi y^(p-2), on the log scale; phi when y = 0), alpha and, for p < 2, zeroProb from
 * the record's y, p and phi. */
void famTweediePrepare(struct QVADDTweedie *t);
/* log P(Y = 0) = -mu^(2-p)/(phi (2 - p)) from the record's mu, phi and p (1 < p < 2). */
double famTweedieLogZeroMass(const struct QVADDTweedie *t);
/* Method code for y, p, xi, bandHalfWidth and noKernel as they stand. */
int32_t famTweedieMethod(const struct QVADDTweedie *t);
/* stdDensity and stdLogDensity by t->method: 0, or 1. */
uint32_t famTweedieStdDensity(struct QVADDTweedie *t);
/* Unit deviance, its derivatives and the factor exp(-d/(2 phi)): 0, or 1 when p < 1. */
uint32_t famTweedieDeviance(struct QVADDTweedie *t);
/* W series (1 < p < 2): always 0. */
uint32_t famTweedieSeriesW(struct QVADDTweedie *t);
/* V series (p > 2) from kStart: 0, or 1 when cancellation makes the sum vanish. */
uint32_t famTweedieSeriesV(struct QVADDTweedie *t, int32_t kStart, double *logAbsSum,
                           int32_t *sign);
uint32_t famTweedieSeriesTermV(const struct QVADDTweedie *t, double k, double *logAbsTerm,
                               int32_t *sign);
double famTweedieSeriesLogTermV(const struct QVADDTweedie *t, double k);

/* ---- methods 3, 4 and 6 of the standardised density -------------------------------- */

/* Fourier inversion (p > 2): stdDensity and stdLogDensity, through the cached model in xi
 * (made at the request's power, or kept with keepInversionFit) for p >= 2.001 unless
 * directInversion is set, directly where no sound model serves the request: always 0. */
uint32_t famTweedieInversion(struct QVADDTweedie *t);
/* One inversion at the record's p and xi: always 0. */
uint32_t famTweedieInversionIntegrate(struct QVADDTweedie *t);
/* Quadrature callback: k(t) at rule->x into rule->values[0]; rule->data is the record. */
int32_t famTweedieInversionIntegrand(struct QVADDQuadRule *rule);
/* The next zero of the integrand after t0 (the first one for t0 = 0). */
double famTweedieInversionZeroNewton(struct QVADDTweedie *t, double t0);
/* Copies the inversion's cached model (power, span, coefficients) from one record to another,
 * so that a copy's model serves the following requests. */
void famTweedieKeepModel(struct QVADDTweedie *to, const struct QVADDTweedie *from);
/* The cached model's value of log f(1; 1, xi) at the record's xi and, when dLogDxi is not
 * null, its derivative in xi: 1 when the model does not serve the record (no sound model at
 * its power, or xi beyond its span), nothing written. */
uint32_t famTweedieModelValue(const struct QVADDTweedie *t, const double *coef, double *logValue,
                              double *dLogDxi);
/* Makes the two stepped models of the p derivative on the record's model span: 0, or 1 when
 * no sound pair exists (fitDpPower then names the power with fitDpStep 0). */
uint32_t famTweedieInversionDpModels(struct QVADDTweedie *t);
/* Tabulated density (p in [1.1, 10) inside the stored rectangles, and the tail 1.9 <= p <=
 * 2.1, xi > 0.9): 0, or 1 when p lies outside every region (nothing written). */
uint32_t famTweedieTabulated(struct QVADDTweedie *t);
/* Quadratic interpolation of the log density across 2 - h < p < 2 + h: 0, or 1 when an
 * evaluation on a copy fails. */
uint32_t famTweedieBand(struct QVADDTweedie *t);

/* ---- derivatives of the log density ----------------------------------------------- */

/* Derivatives in phi, mu, p for the request bits 2, 4, 8 after a successful evaluation by
 * methods 1..6: 0, or a failure status (the entry reports 2). */
uint32_t famTweedieDerivs(struct QVADDTweedie *t);
/* The same by forward differences on copies of the record: 0, or the failing status. */
uint32_t famTweedieDerivsNumeric(struct QVADDTweedie *t);

/* ---- distribution function ------------------------------------------------------------ */

/* cdf, logCdf and on most paths survival, logSurvival: 0, or 8. */
uint32_t famTweedieCdf(struct QVADDTweedie *t);
/* Across the band |p - 2| < h: famTweedieLaplaceCdf. */
uint32_t famTweedieCdfBand(struct QVADDTweedie *t);
/* cdf, logCdf, survival, logSurvival at y > 0 by inversion of the Laplace transform (any p > 1
 * but 2): 0, or 8. */
uint32_t famTweedieLaplaceCdf(struct QVADDTweedie *t);
/* Method 7 (p > 2): stdDensity and stdLogDensity f(1; 1, xi) by the same inversion: 0, or 1. */
uint32_t famTweedieLaplaceDensity(struct QVADDTweedie *t);
/* Its derivatives d log f(1; 1, xi)/d xi and d/dp at fixed xi, from the inversion of the
 * transform's own derivatives on the same rule: 0, or 1. */
uint32_t famTweedieLaplaceDerivs(const struct QVADDTweedie *t, double *dXi, double *dP);
/* Method 8 (1.9 <= p < 2): stdDensity and stdLogDensity f(1; 1, xi) from the moments of the
 * Poisson mixture of gamma laws: 0, or 1 (p out of range, or a sum that does not converge). */
uint32_t famTweedieMixtureDensity(struct QVADDTweedie *t);
/* Its derivatives d log f(1; 1, xi)/d xi and d/dp at fixed xi: 0, or 1. */
uint32_t famTweedieMixtureDerivs(const struct QVADDTweedie *t, double *dXi, double *dP);
/* Derivatives of the distribution function for the request bits 0x80, 0x20, 0x40 by forward
 * differences on copies: 0, or 12 (p step), 13 (phi step), 14 (mu step) on a failure. */
int32_t famTweedieCdfDerivs(struct QVADDTweedie *t);
/* Term callbacks of the density integral and of the inversion integral. */
uint32_t famTweedieCdfDensityTerm(double x, struct QVADDTweedie *t, double *value);
uint32_t famTweedieCdfInversionTerm(double s, struct QVADDTweedie *t, double *value);

/* ---- quantiles ------------------------------------------------------------------------ */

/* Quantiles of the probability in t->density: lower 0, 10, 15, 16; upper 0, 11, 17, 18. */
uint32_t famTweedieQuantileLower(struct QVADDTweedie *t);
uint32_t famTweedieQuantileUpper(struct QVADDTweedie *t);
/* Callbacks of sfRootFind (userData is the record). */
int32_t famTweedieCdfObjective(struct QVADDRootReq *r);
int32_t famTweedieSurvObjective(struct QVADDRootReq *r);
int32_t famTweedieQuantileStartLower(struct QVADDRootReq *r);
int32_t famTweedieQuantileStartUpper(struct QVADDRootReq *r);
/* Grows a bracket from r->start: 0 bracketed or converged, 1 objective failure or missing
 * target, 2 start below the lower limit, 3 no bracket within 100 evaluations. */
int32_t famTweedieQuantileBracket(struct QVADDRootReq *r);

/* The positive stable law of index a in (0, 1), E exp(-s S) = exp(-s^a), the limit of the
 * law for p > 2 (a = (p - 2)/(p - 1)) at a very large coefficient of variation. The log of
 * P(S <= x) (upper 0) or P(S > x) (upper 1) at log x: 0, or 1 with no value (a lower tail
 * below the double range leaves -inf). The log of the lower-tail (upper 0) or upper-tail
 * quantile of prob: 0, or 1; evaluations counts the tail evaluations, at most 200. */
uint32_t famTweedieStableLogTail(double a, double logX, int32_t upper, double *logTail);
uint32_t famTweedieStableQuantile(double a, double prob, int32_t upper, double *logX,
                                  int32_t *evaluations);

/* The stable limit of the law of power p, mean mu and dispersion phi: Y = c S with
 * a = (p - 2)/(p - 1), c = (p - 1) (p - 2)^(-1/a) phi^(1 - 1/a), save for the factors
 * exp(1/((p - 2) cv^2)) and exp(-y/((p - 1) mu cv^2)) of its tilt, cv^2 = phi mu^(p-2).
 * Below y they move a tail by a relative d1 + d2^(a/(1+a)) at most, d1 = 1/((p - 2) cv^2),
 * d2 = y/((p - 1) mu cv^2). famTweedieStableLimit: 1 with the record filled when
 * 2.1 <= p <= 8 and d1 <= 1e-16, else 0; famTweedieStableHolds: 1 when the bound at log y
 * is at most 1e-15. */
typedef struct QVADDTweedieStable {
    double a, logC, logCv2, logD1, logL, L; /* L = (p - 1) mu cv^2 (inf or 0 beyond doubles) */
} QVADDTweedieStable;
int32_t famTweedieStableLimit(double p, double mu, double phi, QVADDTweedieStable *s);
int32_t famTweedieStableHolds(const QVADDTweedieStable *s, double p, double mu, double logY);
/* 1 at p > 8 with d1 <= 1e-16 (the record filled when s is not null): a spread at which the
 * distribution function's integrals and searches gave wrong values reported as results (or
 * took a second). There the distribution function at y >= c is the tilted law's
 * (famTweedieTiltedLogSurvival); below c, where the stable lower tail has no independent
 * check near a = 1, it fails, and so do the quantiles. */
int32_t famTweedieStableBeyond(double p, double mu, double phi, QVADDTweedieStable *s);

/* The law itself, tilted: the density of Y is g(y) exp(d1 - y/L), g that of c S. The log of
 * P(Y > y) at y: from the tilted density series where y >= c, the stable upper tail
 * below c (where the tilt moves it by less than d1 + d1^(1/a) relative), -inf where y/L
 * overflows: 0, or 1 with no value. The log y at which that log tail is logTarget (< 0),
 * searched from logStart: 0, or 1; evaluations counts the tail evaluations, at most 200. */
uint32_t famTweedieTiltedLogSurvival(const QVADDTweedieStable *s, double y, double *logSurv);
uint32_t famTweedieTiltedQuantile(const QVADDTweedieStable *s, double logTarget, double logStart,
                                  double *logY, int32_t *evaluations);

#endif
