/* Quadrature of the engine: the adaptive trapezoidal rule over the real line, a half-line
 * or an interval with optional exponent scaling, and the Gauss-Hermite, Gauss-Legendre and
 * Gauss-Laguerre rules for 2 to 100 points with their integration driver. Pure functions,
 * safe on many threads at once; internal to the engine. */
#ifndef QVQUAD_H
#define QVQUAD_H

#include <stdint.h>

/* ---- adaptive trapezoidal integration ------------------------------------------------ */

/* Integrand of quadTrapezoid: 0 on success with *value = f(t) (with exponent scaling on,
 * f(t) b^-exponent, the exponent being kept in the request by the callback). */
typedef int32_t (*QVADDTrapezoidFn)(double t, void *userData, double *value);

/* Request of quadTrapezoid; the caller clears it, then sets the inputs. Kinds: 1 the real
 * line (t = u, weight 1), 2 the half-line [lower, inf) (t = lower + u, weight u, s = log u),
 * 3 the interval [lower, upper] (t = (u upper + lower)/(u + 1), weight u/(u + 1)^2). The
 * rule steps in s with step h from the centre outwards, then halves h until two estimates
 * agree on a pass whose midpoints see the integrand at the size the grid saw it (their sums
 * of |value| within a factor of 2: a grid that sees only the tails never converges). */
struct QVADDTrapezoidReq {
    double sum;            /* work: running sum of the current pass */
    double tolerance;      /* in: eps */
    double termTolerance;  /* set: eps / 3, the negligible-term test of the first pass */
    double lastTerm;       /* out: last weighted value */
    double reference;      /* out: magnitude against which a value at a range limit is negligible */
    double lower, upper;   /* in: A and B */
    double width;          /* set: B - A (kind 3) */
    double estimate;       /* out: weighted centre value, then the current estimate */
    int32_t countDown;     /* out: points used downwards (running budget in the halving passes) */
    int32_t countUp;       /* out: points used upwards (running budget in the halving passes) */
    int32_t overflow;      /* out: 1 once a running sum exceeded 1.3407807929943e+154 */
    int32_t strictLimits;  /* in: non-zero makes a non-negligible value at a range limit fail */
    double centre;         /* in: anchor point t; set: its image u */
    double step0;          /* in: initial step h */
    double step, halfStep; /* work */
    int32_t maxHalvings;   /* in: most halving passes */
    int32_t halvings;      /* out: passes done */
    int32_t kind;          /* in: 1, 2 or 3 */
    int32_t rule;          /* in: convergence rule 0 or 1 */
    double relChange;      /* out: |previous - last| / |last| of the final pass */
    double scaleBase;      /* in: base b of the exponent scaling */
    double invLogBase;     /* set: 1 / log b */
    int32_t sumExponent;   /* work: exponent of the running sums */
    int32_t exponent;      /* in: start exponent; raised by the integrand; out: result exponent */
    int32_t scaled;        /* in: non-zero switches exponent scaling on */
    void *userData;        /* in: handed to the integrand */
    QVADDTrapezoidFn integrand;
    double logBase;          /* set: log b */
    int32_t pointLimit;      /* in: raises the per-direction point limit above 32767 */
    int32_t stopNearZero;    /* in: with scaling and rule 1, also stop when |log estimate| < eps */
    int32_t marker;          /* in: 1234567 tightens the convergence tolerance to eps^(3/4) */
    int32_t limitHit;        /* out: 1 once a point fell on a range limit */
    double limitPoint;       /* out: that point */
    double valueBeforeLimit; /* out: the weighted value evaluated before it */
};

/* 0 with the integral in *result (relative to b^exponent with scaling), or 1 with *result
 * untouched. An integrand value that is missing (top 16 bits all ones) is replaced by the
 * weighted value of the point before it in the same direction of the same pass; at the
 * centre and at the first point of a direction that is a failure. */
int32_t quadTrapezoid(struct QVADDTrapezoidReq *req, double *result);

/* ---- Gauss quadrature ----------------------------------------------------------------- */

struct QVADDQuadRule;
typedef int32_t (*QVADDQuadIntegrand)(struct QVADDQuadRule *rule);

/* Quadrature request and rule; the caller clears it and fills what it uses. */
struct QVADDQuadRule {
    int32_t kind;             /* 1 Gauss-Laguerre, 2 Gauss-Legendre on [a, b], 3 Gauss-Hermite */
    int32_t n;                /* points, 2..100 */
    const double *logWeights; /* set (Hermite, Laguerre): stored log-weights */
    const double *weights;    /* set: weights in use */
    const double *nodes;      /* set: stored nodes, largest first */
    QVADDQuadIntegrand integrand;    /* plain form */
    QVADDQuadIntegrand logIntegrand; /* log form (validated only) */
    int32_t storedCount;             /* set (Hermite, Laguerre): weights in inlineWeights */
    int32_t m;                       /* components */
    double *result;                  /* m integrals */
    double *values;                  /* m values written by the plain integrand */
    double *logValues;               /* log-form values (validated only) */
    double x;                        /* abscissa of the current call */
    double a, b;                     /* Legendre interval */
    double centre;                   /* Hermite centre */
    double shift;                    /* Laguerre shift */
    void *data;                      /* the integrand's own data */
    double inlineWeights[100];       /* Hermite / Laguerre weights computed by the set-up */
};

/* Point the record at the n-point rule: 0, or 2 for n outside 2..100 (table pointers
 * cleared). Hermite and Legendre store the ceil(n/2) non-negative nodes, Laguerre all n. */
int32_t quadGaussHermite(struct QVADDQuadRule *rule);
int32_t quadGaussLegendre(struct QVADDQuadRule *rule);
int32_t quadGaussLaguerre(struct QVADDQuadRule *rule);
/* 0 done (or nothing to do), -1000 / -1001 inconsistent request, 1 unknown kind, 2 n out
 * of range, 1000 no tables, or the integrand's non-zero status. */
int32_t quadIntegrate(struct QVADDQuadRule *rule);

#endif
