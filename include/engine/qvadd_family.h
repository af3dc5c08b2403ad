/* Family and link callbacks: the per-observation record QVADDObs, the forty-field table
 * QVADDFamily that instance creation fills from the distribution and link codes, and the
 * fam* callbacks that go into it.
 *
 * Calling order for one observation (the callbacks share the record's work, var and
 * unitDev fields): negLogLik before its derivatives in mu and in the scale (for the
 * negative binomial negLogLikDScale before negLogLikDScale2); pearson, then pearsonD1,
 * then pearsonD2; the deviance callbacks read only the input fields. The eta-derivative
 * callbacks call the term and link callbacks they need through the engine's table.
 *
 * Every callback is reentrant, allocates nothing and reports no status: a value that
 * cannot be produced is the standard missing value (qvmissing.h). */
#ifndef QVADD_FAMILY_H
#define QVADD_FAMILY_H

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "qvadd_row.h"
#include "qvmissing.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Distribution codes: QVADDEngine.distCode (and the host's QVADDOptions.distCode). */
enum QVADDDistCode {
    QVADD_DIST_NORMAL = 1,
    QVADD_DIST_BINARY = 2,
    QVADD_DIST_BINOMIAL = 3, /* events/trials response */
    QVADD_DIST_POISSON = 4,
    QVADD_DIST_GAMMA = 5,
    QVADD_DIST_INV_GAUSS = 6,
    QVADD_DIST_NEG_BIN = 7,
    QVADD_DIST_TWEEDIE = 9
};

/* Link codes: QVADDEngine.linkCode; 0 asks for the distribution's default link. */
enum QVADDLinkCode {
    QVADD_LINK_DEFAULT = 0,
    QVADD_LINK_IDENTITY = 1,
    QVADD_LINK_LOGIT = 2,
    QVADD_LINK_PROBIT = 3,
    QVADD_LINK_LOG = 4,
    QVADD_LINK_CLOGLOG = 5,
    QVADD_LINK_LOGLOG = 6,
    QVADD_LINK_RECIP = 7,
    QVADD_LINK_RECIP_SQ = 8
};

typedef struct QVADDEngine QVADDEngine;
typedef struct QVADDWorkerResult QVADDWorkerResult;
typedef struct QVADDRowRecord QVADDRowRecord;
typedef struct QVADDTweedie QVADDTweedie;

/* The observation record of the family callbacks; each worker owns one. */
typedef struct QVADDObs {
    double mu;          /* fitted mean */
    double y;           /* response */
    double scale;       /* dispersion phi (normal, inverse Gaussian, Tweedie), shape nu (gamma),
                           k (negative binomial); 1.0 for binary, binomial and Poisson */
    double invWeight;   /* 1/w (1.0 without weights) */
    double weight;      /* w */
    double trials;      /* n of an events/trials response */
    double logFloor;    /* eps of the floored logarithms */
    double work[7];     /* values one callback leaves for the later callbacks of its chain */
    double var;         /* V(mu), left by negLogLik */
    double unitDev;     /* unit deviance, left by negLogLik (normal, gamma, inverse Gaussian) */
    double power;       /* Tweedie power p */
    double yShift;      /* Tweedie saddlepoint shift */
    uint8_t powerIsTwo; /* Tweedie: the power is taken as exactly 2 */
    uint8_t reserved0[7];
    QVADDTweedie *tweedie; /* the worker's Tweedie request record */
} QVADDObs;

typedef double (*QVADDObsFn)(QVADDObs *obs);
typedef double (*QVADDTaskTermFn)(QVADDObs *obs, double trials);
typedef void (*QVADDLogLikConstFn)(double *acc, const QVADDRowRecord *row);
typedef void (*QVADDEtaFn)(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                           double phi);
typedef double (*QVADDVarianceScaledFn)(double mu, double ignored, const double *scale,
                                        const double *trials, double power, double floor);
typedef double (*QVADDLinkFn)(double x);
typedef double (*QVADDVarianceFn)(double mu, double aux);
typedef double (*QVADDStartFn)(double y, double eps, const double *trials, double c);
typedef int (*QVADDCheckFn)(double x);

/* The forty family and link callbacks, in slot order (slot N at byte 8 N). */
typedef struct QVADDFamily {
    QVADDObsFn negLogLik;           /*  0: minus the log-likelihood, data-only parts left out */
    QVADDObsFn deviance;            /*  1 */
    QVADDObsFn pearson;             /*  2: w (y - mu)^2 / V(mu) */
    QVADDObsFn negLogLikD1;         /*  3: d/dmu */
    QVADDObsFn negLogLikD2;         /*  4: d2/dmu2 */
    QVADDObsFn negLogLikDScale;     /*  5: d/dscale */
    QVADDObsFn negLogLikDScale2;    /*  6: d2/dscale2 */
    QVADDObsFn negLogLikDMuScale;   /*  7: d2/(dmu dscale) */
    QVADDObsFn devianceD1;          /*  8 */
    QVADDObsFn devianceD2;          /*  9 */
    QVADDObsFn devianceD3;          /* 10 */
    QVADDObsFn devianceD4;          /* 11 */
    QVADDObsFn pearsonD1;           /* 12 */
    QVADDObsFn pearsonD2;           /* 13 */
    QVADDTaskTermFn taskTerm;       /* 14: the running pass's term; trials ignored */
    QVADDObsFn taskTermD1;          /* 15 */
    QVADDObsFn taskTermD2;          /* 16 */
    QVADDLogLikConstFn logLikConst; /* 17: adds the row's data-only log-likelihood to *acc */
    QVADDEtaFn taskEtaD1;           /* 18 */
    QVADDEtaFn taskEtaD2;           /* 19 */
    QVADDEtaFn logLikEtaD1;         /* 20 */
    QVADDEtaFn logLikEtaD2;         /* 21 */
    QVADDEtaFn devianceEtaD1;       /* 22 */
    QVADDEtaFn devianceEtaD2;       /* 23 */
    QVADDEtaFn devianceEtaD3;       /* 24 */
    QVADDEtaFn devianceEtaD34;      /* 25 */
    QVADDVarianceScaledFn varianceScaled; /* 26 */
    QVADDLinkFn link;                     /* 27: eta = g(mu) */
    QVADDLinkFn linkInverse;              /* 28: mu = g^-1(eta) */
    QVADDLinkFn linkInvD1;                /* 29: d mu/d eta as a function of mu */
    QVADDLinkFn linkInvD2;                /* 30 */
    QVADDLinkFn linkInvD3;                /* 31 */
    QVADDLinkFn linkInvD4;                /* 32 */
    QVADDVarianceFn variance;             /* 33: V(mu); aux is n, k or p */
    QVADDVarianceFn varianceD1;           /* 34 */
    QVADDVarianceFn varianceD2;           /* 35 */
    QVADDStartFn startMean;               /* 36 */
    QVADDCheckFn checkResponse;           /* 37 */
    QVADDCheckFn checkMean;               /* 38 */
    QVADDCheckFn checkMeanLimit;          /* 39 */
} QVADDFamily;

#ifdef __cplusplus
#define QVADD_FAMILY_SLOT(field, n) static_assert(offsetof(QVADDFamily, field) == 8 * (n), #field)
#else
#define QVADD_FAMILY_SLOT(field, n) _Static_assert(offsetof(QVADDFamily, field) == 8 * (n), #field)
#endif
QVADD_FAMILY_SLOT(negLogLik, 0);
QVADD_FAMILY_SLOT(deviance, 1);
QVADD_FAMILY_SLOT(pearson, 2);
QVADD_FAMILY_SLOT(negLogLikD1, 3);
QVADD_FAMILY_SLOT(negLogLikD2, 4);
QVADD_FAMILY_SLOT(negLogLikDScale, 5);
QVADD_FAMILY_SLOT(negLogLikDScale2, 6);
QVADD_FAMILY_SLOT(negLogLikDMuScale, 7);
QVADD_FAMILY_SLOT(devianceD1, 8);
QVADD_FAMILY_SLOT(devianceD2, 9);
QVADD_FAMILY_SLOT(devianceD3, 10);
QVADD_FAMILY_SLOT(devianceD4, 11);
QVADD_FAMILY_SLOT(pearsonD1, 12);
QVADD_FAMILY_SLOT(pearsonD2, 13);
QVADD_FAMILY_SLOT(taskTerm, 14);
QVADD_FAMILY_SLOT(taskTermD1, 15);
QVADD_FAMILY_SLOT(taskTermD2, 16);
QVADD_FAMILY_SLOT(logLikConst, 17);
QVADD_FAMILY_SLOT(taskEtaD1, 18);
QVADD_FAMILY_SLOT(taskEtaD2, 19);
QVADD_FAMILY_SLOT(logLikEtaD1, 20);
QVADD_FAMILY_SLOT(logLikEtaD2, 21);
QVADD_FAMILY_SLOT(devianceEtaD1, 22);
QVADD_FAMILY_SLOT(devianceEtaD2, 23);
QVADD_FAMILY_SLOT(devianceEtaD3, 24);
QVADD_FAMILY_SLOT(devianceEtaD34, 25);
QVADD_FAMILY_SLOT(varianceScaled, 26);
QVADD_FAMILY_SLOT(link, 27);
QVADD_FAMILY_SLOT(linkInverse, 28);
QVADD_FAMILY_SLOT(linkInvD1, 29);
QVADD_FAMILY_SLOT(linkInvD2, 30);
QVADD_FAMILY_SLOT(linkInvD3, 31);
QVADD_FAMILY_SLOT(linkInvD4, 32);
QVADD_FAMILY_SLOT(variance, 33);
QVADD_FAMILY_SLOT(varianceD1, 34);
QVADD_FAMILY_SLOT(varianceD2, 35);
QVADD_FAMILY_SLOT(startMean, 36);
QVADD_FAMILY_SLOT(checkResponse, 37);
QVADD_FAMILY_SLOT(checkMean, 38);
QVADD_FAMILY_SLOT(checkMeanLimit, 39);
#undef QVADD_FAMILY_SLOT

/* log x above eps, else the tangent line at eps: finite and continuous in value and slope
 * for every x <= eps, zero and negative values included. */
static inline double famFloorLog(double x, double eps) {
    return x > eps ? log(x) : log(eps) + (x - eps) / eps;
}

/* log x above 1e-12, else the tangent line at 1e-12 (used by the logit and log links and
 * the data-only constants of the gamma and inverse Gaussian families). */
static inline double famLogLinear12(double x) {
    return x > 1e-12 ? log(x) : (x - 1e-12) / 1e-12 - 27.631021115928547;
}

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* ---- callbacks shared by several families ------------------------------------------- */
/* famPassThrough returns its first argument (logLikConst form: adds nothing); famZero
 * returns 0. One overload per calling form they serve. */
double famPassThrough(double x);
double famPassThrough(double mu, double aux);
double famPassThrough(double y, double eps, const double *trials, double c);
void famPassThrough(double *acc, const QVADDRowRecord *row);
double famZero(QVADDObs *obs);
/* The standard missing value: a slot that has no value for the family. */
double famMissingTerm(QVADDObs *obs);
double famZero(double x);
double famZero(double mu, double aux);
double famNormalVariance(double mu, double aux);
double famPoissonVarianceD1(double mu, double aux);
double famLinkIdentityInvD1(double mu);
int famCheckAny(double x);
int famCheckOpenUnit(double x);
int famCheckClosedUnit(double x);
int famCheckNonNegative(double x);
int famCheckPositive(double x);

/* The (obs, trials) twin of a term callback (negLogLik, deviance or pearson of any family,
 * or famZero) for the taskTerm field; null for any other function. Called when a pass
 * selects its term, not per observation. */
QVADDTaskTermFn famTaskTermOf(QVADDObsFn term);
/* Copies the callbacks of a pass's form into the running-pass slots of the family table
 * (the objective, gradient and Hessian codes of the likelihood, Pearson and deviance forms;
 * other codes leave them). The runner calls it on the calling thread before the workers
 * start. */
void famLoadTaskSlots(QVADDFamily *family, uint32_t code);

/* ---- links ------------------------------------------------------------------------------ */
double famLinkLogit(double mu);
double famLinkLogitInverse(double eta);
double famLinkLogitInvD1(double mu);
double famLinkLogitInvD2(double mu);
double famLinkLogitInvD3(double mu);
double famLinkLogitInvD4(double mu);
double famLinkProbit(double mu);
double famLinkProbitInverse(double eta);
double famLinkProbitInvD1(double mu);
double famLinkProbitInvD2(double mu);
double famLinkProbitInvD3(double mu);
double famLinkProbitInvD4(double mu);
double famLinkLog(double mu);
double famLinkLogInverse(double eta);
/* mu[i] = famLinkLogInverse(eta[i]) for i < n, the same bits (sfExpBlock inside the range). */
void famLinkLogInverseBlock(const double *eta, double *mu, int64_t n);
double famLinkCloglog(double mu);
double famLinkCloglogInverse(double eta);
double famLinkCloglogInvD1(double mu);
double famLinkCloglogInvD2(double mu);
double famLinkCloglogInvD3(double mu);
double famLinkCloglogInvD4(double mu);
double famLinkLoglog(double mu);
double famLinkLoglogInverse(double eta);
double famLinkLoglogInvD1(double mu);
double famLinkLoglogInvD2(double mu);
double famLinkLoglogInvD3(double mu);
double famLinkLoglogInvD4(double mu);
double famLinkRecip(double mu);
double famLinkRecipInverse(double eta);
double famLinkRecipInvD1(double mu);
double famLinkRecipInvD2(double mu);
double famLinkRecipInvD3(double mu);
double famLinkRecipInvD4(double mu);
double famLinkRecipSq(double mu);
double famLinkRecipSqInverse(double eta);
double famLinkRecipSqInvD1(double mu);
double famLinkRecipSqInvD2(double mu);
double famLinkRecipSqInvD3(double mu);
double famLinkRecipSqInvD4(double mu);
/* The inverses of the links on (0, 1) with the mean held in [eps, 1 - eps]: the binary and
 * binomial families' means. */
double famLinkLogitInverseUnit(double eta);
double famLinkProbitInverseUnit(double eta);
double famLinkCloglogInverseUnit(double eta);
double famLinkLoglogInverseUnit(double eta);
double famLinkLogitStart(double y, double eps, const double *trials, double c);
double famLinkProbitStart(double y, double eps, const double *trials, double c);
double famLinkCloglogStart(double y, double eps, const double *trials, double c);
double famLinkLoglogStart(double y, double eps, const double *trials, double c);
double famLinkPositiveStart(double y, double eps, const double *trials, double c);
double famBinomialStart(double y, double eps, const double *trials, double c);

/* ---- normal ----------------------------------------------------------------------------- */
double famNormalNegLogLik(QVADDObs *obs);
double famNormalNegLogLikD1(QVADDObs *obs);
double famNormalNegLogLikD2(QVADDObs *obs);
double famNormalNegLogLikDScale(QVADDObs *obs);
double famNormalNegLogLikDScale2(QVADDObs *obs);
double famNormalNegLogLikDMuScale(QVADDObs *obs);
double famNormalDeviance(QVADDObs *obs);
double famNormalDevianceD1(QVADDObs *obs);
double famNormalDevianceD2(QVADDObs *obs);
double famNormalPearson(QVADDObs *obs);
double famNormalPearsonD1(QVADDObs *obs);
double famNormalPearsonD2(QVADDObs *obs);
void famNormalLogLikConst(double *acc, const QVADDRowRecord *row);
double famNormalVarianceScaled(double mu, double ignored, const double *scale, const double *trials,
                               double power, double floor);

/* ---- gamma ------------------------------------------------------------------------------ */
double famGammaNegLogLik(QVADDObs *obs);
double famGammaNegLogLikD1(QVADDObs *obs);
double famGammaNegLogLikD2(QVADDObs *obs);
double famGammaNegLogLikDScale(QVADDObs *obs);
double famGammaNegLogLikDScale2(QVADDObs *obs);
double famGammaNegLogLikDMuScale(QVADDObs *obs);
double famGammaDeviance(QVADDObs *obs);
double famGammaDevianceD1(QVADDObs *obs);
double famGammaDevianceD2(QVADDObs *obs);
double famGammaDevianceD3(QVADDObs *obs);
double famGammaDevianceD4(QVADDObs *obs);
double famGammaPearson(QVADDObs *obs);
double famGammaPearsonD1(QVADDObs *obs);
double famGammaPearsonD2(QVADDObs *obs);
void famGammaLogLikConst(double *acc, const QVADDRowRecord *row);
double famGammaVarianceScaled(double mu, double ignored, const double *scale, const double *trials,
                              double power, double floor);
double famGammaVariance(double mu, double aux);
double famGammaVarianceD1(double mu, double aux);
double famGammaVarianceD2(double mu, double aux);

/* ---- inverse Gaussian ------------------------------------------------------------------- */
double famInvGaussNegLogLik(QVADDObs *obs);
double famInvGaussNegLogLikD1(QVADDObs *obs);
double famInvGaussNegLogLikD2(QVADDObs *obs);
double famInvGaussNegLogLikDScale(QVADDObs *obs);
double famInvGaussNegLogLikDScale2(QVADDObs *obs);
double famInvGaussNegLogLikDMuScale(QVADDObs *obs);
double famInvGaussDeviance(QVADDObs *obs);
double famInvGaussDevianceD1(QVADDObs *obs);
double famInvGaussDevianceD2(QVADDObs *obs);
double famInvGaussDevianceD3(QVADDObs *obs);
double famInvGaussDevianceD4(QVADDObs *obs);
double famInvGaussPearson(QVADDObs *obs);
double famInvGaussPearsonD1(QVADDObs *obs);
double famInvGaussPearsonD2(QVADDObs *obs);
void famInvGaussLogLikConst(double *acc, const QVADDRowRecord *row);
double famInvGaussVarianceScaled(double mu, double ignored, const double *scale,
                                 const double *trials, double power, double floor);
double famInvGaussVariance(double mu, double aux);
double famInvGaussVarianceD1(double mu, double aux);
double famInvGaussVarianceD2(double mu, double aux);

/* ---- binary ----------------------------------------------------------------------------- */
/* Any non-zero response is an event, in every binary callback. */
double famBinaryNegLogLik(QVADDObs *obs);
double famBinaryNegLogLikD1(QVADDObs *obs);
double famBinaryNegLogLikD2(QVADDObs *obs);
double famBinaryDeviance(QVADDObs *obs);
double famBinaryDevianceD1(QVADDObs *obs);
double famBinaryDevianceD2(QVADDObs *obs);
double famBinaryDevianceD3(QVADDObs *obs);
double famBinaryDevianceD4(QVADDObs *obs);
double famBinaryPearson(QVADDObs *obs);
double famBinaryPearsonD1(QVADDObs *obs);
double famBinaryPearsonD2(QVADDObs *obs);
double famBinaryVarianceScaled(double mu, double ignored, const double *scale, const double *trials,
                               double power, double floor);
double famBinaryVariance(double mu, double aux);
double famBinaryVarianceD1(double mu, double aux);
double famBinaryVarianceD2(double mu, double aux);

/* ---- binomial events/trials ------------------------------------------------------------- */
double famBinomialNegLogLik(QVADDObs *obs);
double famBinomialNegLogLikD1(QVADDObs *obs);
double famBinomialNegLogLikD2(QVADDObs *obs);
double famBinomialDeviance(QVADDObs *obs);
double famBinomialDevianceD1(QVADDObs *obs);
double famBinomialDevianceD2(QVADDObs *obs);
double famBinomialDevianceD3(QVADDObs *obs);
double famBinomialDevianceD4(QVADDObs *obs);
double famBinomialPearson(QVADDObs *obs);
double famBinomialPearsonD1(QVADDObs *obs);
double famBinomialPearsonD2(QVADDObs *obs);
/* Rows with trials <= 0, a response outside [0, trials] or a missing member make *acc
 * the missing value. */
void famBinomialLogLikConst(double *acc, const QVADDRowRecord *row);
double famBinomialVarianceScaled(double mu, double ignored, const double *scale,
                                 const double *trials, double power, double floor);
double famBinomialVariance(double mu, double n);
double famBinomialVarianceD1(double mu, double n);
double famBinomialVarianceD2(double mu, double n);

/* ---- Poisson ---------------------------------------------------------------------------- */
double famPoissonNegLogLik(QVADDObs *obs);
double famPoissonNegLogLikD1(QVADDObs *obs);
double famPoissonNegLogLikD2(QVADDObs *obs);
double famPoissonDeviance(QVADDObs *obs);
double famPoissonDevianceD1(QVADDObs *obs);
double famPoissonDevianceD2(QVADDObs *obs);
double famPoissonDevianceD3(QVADDObs *obs);
double famPoissonDevianceD4(QVADDObs *obs);
double famPoissonPearson(QVADDObs *obs);
double famPoissonPearsonD1(QVADDObs *obs);
double famPoissonPearsonD2(QVADDObs *obs);
void famPoissonLogLikConst(double *acc, const QVADDRowRecord *row);
/* The weighted Poisson deviance term of famPoissonDeviance from its values (every pass that
 * forms it goes through these expressions; the block form takes famFloorLog(y / mu, eps)
 * apart from the rest, which is famPoissonDevianceOfLog), and the eta-derivatives of the canonical
 * form (famPoissonCanonDevianceEtaD2): a NaN becomes the standard missing value. */
inline double famPoissonDevianceOfLog(double y, double mu, double logRatio, double invWeight) {
    if (!(mu > 0.0)) return qvMissing();
    const double d = 2.0 * (y * logRatio - y + mu) / invWeight;
    return d != d ? qvMissing() : d;
}
inline double famPoissonDevianceTerm(double y, double mu, double eps, double invWeight) {
    if (!(mu > 0.0)) return qvMissing();
    return famPoissonDevianceOfLog(y, mu, famFloorLog(y / mu, eps), invWeight);
}
inline void famPoissonCanonDevianceD12(double y, double mu, double weight, double *d1, double *d2) {
    const double a = 2.0 * weight * (y - mu), b = -2.0 * weight * mu;
    *d1 = a != a ? qvMissing() : a;
    *d2 = b != b ? qvMissing() : b;
}
double famPoissonVarianceScaled(double mu, double ignored, const double *scale,
                                const double *trials, double power, double floor);

/* ---- negative binomial ------------------------------------------------------------------ */
double famNegBinNegLogLik(QVADDObs *obs);
double famNegBinNegLogLikD1(QVADDObs *obs);
double famNegBinNegLogLikD2(QVADDObs *obs);
double famNegBinNegLogLikDScale(QVADDObs *obs);
double famNegBinNegLogLikDScale2(QVADDObs *obs);
double famNegBinNegLogLikDMuScale(QVADDObs *obs);
double famNegBinDeviance(QVADDObs *obs);
double famNegBinDevianceD1(QVADDObs *obs);
double famNegBinDevianceD2(QVADDObs *obs);
double famNegBinDevianceD3(QVADDObs *obs);
double famNegBinDevianceD4(QVADDObs *obs);
double famNegBinPearson(QVADDObs *obs);
double famNegBinPearsonD1(QVADDObs *obs);
double famNegBinPearsonD2(QVADDObs *obs);
/* Derivative in k of the Pearson term, from the work fields that famNegBinPearson left. */
double famNegBinPearsonDScale(QVADDObs *obs);
void famNegBinLogLikConst(double *acc, const QVADDRowRecord *row);
/* A null k pointer gives the Poisson variance max(mu, floor) (k = 0). */
double famNegBinVarianceScaled(double mu, double ignored, const double *k, const double *trials,
                               double power, double floor);
double famNegBinVariance(double mu, double k);
double famNegBinVarianceD1(double mu, double k);
double famNegBinVarianceD2(double mu, double k);

/* ---- derivatives in the linear predictor (write out->etaDeriv[0..2]) -------------------- */
void famChainEtaD1(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out, double phi);
void famChainEtaD2(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out, double phi);
void famChainEtaD2Scale(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                        double phi);
void famChainEtaD3(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out, double phi);
void famChainEtaD34(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out, double phi);
void famIdentityEtaD3(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out, double phi);
void famIdentityEtaD34(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                       double phi);
void famNormalCanonLogLikEtaD1(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                               double phi);
void famNormalCanonLogLikEtaD2(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                               double phi);
void famNormalCanonLogLikEtaD2Scale(const QVADDEngine *engine, QVADDObs *obs,
                                    QVADDWorkerResult *out, double phi);
void famGammaCanonLogLikEtaD1(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                              double phi);
void famGammaCanonLogLikEtaD2(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                              double phi);
void famGammaCanonLogLikEtaD2Scale(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                   double phi);
/* w (y - mu): the Poisson canonical first derivative. */
void famCanonLogLikEtaD1(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                         double phi);
/* w ((y != 0) - mu): the binary canonical first derivative. */
void famBinaryCanonLogLikEtaD1(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                               double phi);
void famBinaryCanonLogLikEtaD2(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                               double phi);
void famBinomialCanonLogLikEtaD1(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                 double phi);
void famBinomialCanonLogLikEtaD2(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                 double phi);
void famPoissonCanonLogLikEtaD2(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                double phi);
void famNormalCanonDevianceEtaD1(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                 double phi);
void famNormalCanonDevianceEtaD2(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                 double phi);
void famNormalCanonDevianceEtaD3(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                 double phi);
void famNormalCanonDevianceEtaD34(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                  double phi);
void famGammaCanonDevianceEtaD1(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                double phi);
void famGammaCanonDevianceEtaD2(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                double phi);
void famGammaCanonDevianceEtaD3(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                double phi);
void famGammaCanonDevianceEtaD34(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                 double phi);
void famBinaryCanonDevianceEtaD1(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                 double phi);
void famBinaryCanonDevianceEtaD2(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                 double phi);
void famBinaryCanonDevianceEtaD3(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                 double phi);
void famBinaryCanonDevianceEtaD34(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                  double phi);
void famBinomialCanonDevianceEtaD1(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                   double phi);
void famBinomialCanonDevianceEtaD2(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                   double phi);
void famBinomialCanonDevianceEtaD3(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                   double phi);
void famBinomialCanonDevianceEtaD34(const QVADDEngine *engine, QVADDObs *obs,
                                    QVADDWorkerResult *out, double phi);
void famPoissonCanonDevianceEtaD1(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                  double phi);
void famPoissonCanonDevianceEtaD2(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                  double phi);
void famPoissonCanonDevianceEtaD3(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                  double phi);
void famPoissonCanonDevianceEtaD34(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                   double phi);
void famBinaryLogLikEtaD1(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                          double phi);
void famBinaryLogLikEtaD2(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                          double phi);
void famBinomialLogLikEtaD1(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                            double phi);
void famBinomialLogLikEtaD2(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                            double phi);
void famPoissonLogLikEtaD1(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                           double phi);
void famPoissonLogLikEtaD2(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                           double phi);

/* ---- Tweedie ---------------------------------------------------------------------------- */
/* Exact form: the density of the worker's request record (obs->tweedie), whose power, tolerance
 * and request bits the pass has set. The derivative callbacks read what the last
 * famTweedieNegLogLik on the same record produced. */
double famTweedieNegLogLik(QVADDObs *obs);
double famTweedieNegLogLikD1(QVADDObs *obs);
double famTweedieNegLogLikDScale(QVADDObs *obs);
double famTweedieNegLogLikDPower(QVADDObs *obs);
/* Saddlepoint (extended quasi-likelihood) form in closed form; the derivatives read the work
 * fields that famTweedieSaddleNegLogLik left. */
double famTweedieSaddleNegLogLik(QVADDObs *obs);
double famTweedieSaddleD1(QVADDObs *obs);
double famTweedieSaddleDScale(QVADDObs *obs);
double famTweedieSaddleDPower(QVADDObs *obs);
double famTweediePearson(QVADDObs *obs);
/* mu-derivatives 1 to 4 of the weighted unit deviance at the record's power (p >= 1). */
double famTweedieDevianceD1(QVADDObs *obs);
double famTweedieDevianceD2(QVADDObs *obs);
double famTweedieDevianceD3(QVADDObs *obs);
double famTweedieDevianceD4(QVADDObs *obs);
void famTweedieLogLikConst(double *acc, const QVADDRowRecord *row);
double famTweedieVariance(double mu, double p);
double famTweedieVarianceScaled(double mu, double ignored, const double *phi, const double *trials,
                                double p, double floor);

/* ---- negative binomial derivatives in (eta, k) ------------------------------------------ */
/* Eta-derivatives of the negative log-likelihood (not the deviance) with their k-derivatives. */
void famNegBinDevianceEtaD3Shape(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                 double phi);
void famNegBinDevianceEtaD34Shape(const QVADDEngine *engine, QVADDObs *obs, QVADDWorkerResult *out,
                                  double phi);
void famNegBinIdentityDevianceEtaD3Shape(const QVADDEngine *engine, QVADDObs *obs,
                                         QVADDWorkerResult *out, double phi);
void famNegBinIdentityDevianceEtaD34Shape(const QVADDEngine *engine, QVADDObs *obs,
                                          QVADDWorkerResult *out, double phi);
/* Third-derivative tensor of the log-likelihood in (eta, k) contracted with the direction
 * (a, b): work[1] = l_eee a + l_eek b, work[2] = l_eek a + l_ekk b, work[3] = l_ekk a +
 * l_kkk b; work[0] = k' = k invWeight. */
void famNegBinShapeDerivs(QVADDObs *obs, const QVADDFamily *family, double a, double b);
#endif

#endif
