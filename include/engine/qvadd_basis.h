/* The spline basis record: everything the engine knows about one spline term's thin-plate
 * regression spline basis, from its knots to the results of the fit.
 *
 * One record per term, all terms' records one zero-filled block from the instance pool;
 * QVADDTerm.basis points at the term's record, also for a term without a basis (basisDim
 * 0), whose record stays zero. The arrays come from the engine's work pool and go with it
 * at reset, except the label (instance pool). */
#ifndef QVADD_BASIS_H
#define QVADD_BASIS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QVADDSplineBasis {
    double radialConst;    /* constant c of the radial function */
    int32_t nKnots;        /* n */
    int32_t coordExp;      /* the covariates enter the basis (knots, rows) times 2^coordExp */
    double *knots;         /* n knots of d coordinates, knot after knot */
    int32_t nNull;         /* M: polynomials of degree below m in d variables */
    int32_t labelLen;      /* length of the cached label */
    int32_t nEigen;        /* kept eigenpairs k' = min(k, n) (0 without a basis) */
    int32_t nCols;         /* q: columns after both constraints (k' - 1 or n - 1) */
    int32_t nAliased;      /* aliased columns of the term */
    int32_t nAliasedUnpen; /* aliased among the first M - 1 (unpenalized) columns */
    int32_t nAliasedPen;   /* aliased among the penalized columns */
    int32_t nUnpenKept;    /* kept unpenalized columns */
    int32_t nPenKept;      /* kept penalized columns */
    int32_t nKept;         /* kept columns */
    char *label;           /* covariate names joined by single blanks (instance pool) */
    double *polyMatrix;    /* T: M polynomial values per knot, n rows of M */
    double *radialPacked;  /* E: packed n x n radial matrix; null after the constraint step */
    double *eigenValues;   /* k' kept eigenvalues, decreasing */
    double *eigenVectors;  /* k' eigenvectors of length n, one after the other */
    double *constraintQR;  /* Householder QR factors of U'T (k' x M), by columns */
    double *usedPenalty;   /* packed penalty of the penalized columns; reduced to the kept ones */
    double *fullPenalty;   /* the unreduced penalty, when usedPenalty was reduced */
    double *constraintTau; /* the M reflector factors of constraintQR */
    double *colSums;       /* weighted sums of the q design columns before the reflector */
    double *reflector;     /* sum-to-zero reflector: q + 1 values, R value first */
    double *reflectorTau;  /* its factor (one double) */
    double lambda;         /* smoothing parameter at the fit */
    double edf;            /* effective degrees of freedom */
    double penaltyValue;   /* penalty at the fit */
    uint8_t skipped;       /* 1: every column aliased; the term takes no part in the fit */
    uint8_t reserved1[7];
    double testDf;                    /* degrees of freedom of the term's test */
    double testStat;                  /* its statistic */
    double testPValue;                /* its p-value */
    double plotRange[4];              /* min and max of the first covariate, then of the second */
    struct QVADDLineTable *lineTable; /* one covariate: the columns by interval, or null */
} QVADDSplineBasis;

#ifdef __cplusplus
#define QVADD_BASIS_AT(field, n) static_assert(offsetof(QVADDSplineBasis, field) == (n), #field)
#else
#define QVADD_BASIS_AT(field, n) _Static_assert(offsetof(QVADDSplineBasis, field) == (n), #field)
#endif
QVADD_BASIS_AT(nKnots, 8);
QVADD_BASIS_AT(knots, 16);
QVADD_BASIS_AT(nNull, 24);
QVADD_BASIS_AT(nCols, 36);
QVADD_BASIS_AT(nKept, 60);
QVADD_BASIS_AT(label, 64);
QVADD_BASIS_AT(reflectorTau, 152);
QVADD_BASIS_AT(lambda, 160);
QVADD_BASIS_AT(skipped, 184);
QVADD_BASIS_AT(testDf, 192);
QVADD_BASIS_AT(plotRange, 216);
QVADD_BASIS_AT(lineTable, 248);
#undef QVADD_BASIS_AT

#ifdef __cplusplus
}
#endif

#endif
