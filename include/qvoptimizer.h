/* The bounded nonlinear minimizer of the sibling extension "qvoptimizer".
 *
 * The engine reaches the optimizer only through these records: the extension table (entry
 * qvOptimizerCreate at byte 112), the optimizer object with its table of operations in its
 * ninth word, and the records the object points to (callbacks, options, point, progress,
 * results, iteration, Hessian settings, Hessian). Every byte offset the engine relies on is
 * pinned by a static_assert; spans nobody reads are explicit reserved members.
 *
 * Packed symmetric matrices here are lower triangles by rows: element (i, j), j <= i, at
 * i(i+1)/2 + j. */
#ifndef QVOPTIMIZER_H
#define QVOPTIMIZER_H

#include <stddef.h>
#include <stdint.h>

#include "qvhost.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QVOptimizer QVOptimizer;

/* A callback takes the optimizer and returns 0, or non-zero when it could not evaluate at
 * the point now in the options' x array. */
typedef int32_t (*QVOptimizerFunction)(QVOptimizer *optimizer);

/* ---- run status codes (qvOptimizerRun) ---- */
/* 1 to 9: the criterion met first, in this order. */
#define QV_OPT_ABSCONV  1
#define QV_OPT_ABSFCONV 2
#define QV_OPT_ABSGCONV 3
#define QV_OPT_ABSXCONV 4
#define QV_OPT_FCONV    5
#define QV_OPT_GCONV    6
#define QV_OPT_XCONV    7
#define QV_OPT_FCONV2   8
#define QV_OPT_GCONV2   9
/* 10: the accepted step left x and f unchanged: no progress is possible at working precision. */
#define QV_OPT_NO_PROGRESS 10
/* 101 to 108: other stops at an acceptable point; results.details[status - 101] says more. */
#define QV_OPT_STOP_CALLBACK                                                                       \
    101                         /* the iteration callback asked to stop; detail: its return value */
#define QV_OPT_STOP_SIMPLEX 102 /* Nelder-Mead: the simplex collapsed; detail: restarts made */
#define QV_OPT_STOP_PRECISION                                                                      \
    103 /* line search or trust region stalled at the precision limit while the
                                     gradient was near zero; detail: 1 line search, 2 trust region */
/* Failures. */
#define QV_OPT_FAIL_EVAL (-1) /* no computable trial point after repeated step reductions */
#define QV_OPT_FAIL_HESSIAN                                                                        \
    (-2) /* reserved: not issued (an unusable Hessian counts as a failed evaluation) */
#define QV_OPT_FAIL_LINESEARCH                                                                     \
    (-3)                        /* the line search found no decrease along a descent direction */
#define QV_OPT_FAIL_RADIUS (-4) /* the trust region shrank to nothing without a decrease */
#define QV_OPT_FAIL_LIMIT  (-5) /* iteration or evaluation limit reached; results.iterationLimit */
#define QV_OPT_FAIL_SIZE                                                                           \
    (-8) /* too many parameters for the technique: results.sizeValue, sizeLimit */
#define QV_OPT_FAIL_MEMORY      (-9)  /* work space could not be allocated: results.memoryBytes */
#define QV_OPT_FAIL_START_DERIV (-10) /* gradient or Hessian not computable at the start point */
#define QV_OPT_FAIL_SETUP                                                                          \
    (-11) /* bad options: no objective, n < 0, no x, a lower bound above its upper */
#define QV_OPT_NOT_OPTIMIZED (-12)       /* technique 1: evaluated at the start point only */
#define QV_OPT_NO_SOLUTION   (-10000000) /* objective not computable at the start point */
#define QV_OPT_NO_TECHNIQUE  1234567     /* the technique code names no available technique */

/* Technique codes (options.technique). */
#define QV_OPT_TECH_NONE           1
#define QV_OPT_TECH_TRUST_REGION   2
#define QV_OPT_TECH_NEWTON         3
#define QV_OPT_TECH_NEWTON_RIDGE   4
#define QV_OPT_TECH_CONJUGATE      9
#define QV_OPT_TECH_QUASI_NEWTON   10
#define QV_OPT_TECH_DOUBLE_DOGLEG  11
#define QV_OPT_TECH_SIMPLEX        13
#define QV_OPT_TECH_LIMITED_MEMORY 14

/* Message numbers of the optimizer's catalogue. */
#define QV_OPT_MSG_FIRST             0x843FE81Cu
#define QV_OPT_MSG_LAST              0x843FE83Au
#define QV_OPT_MSG_NO_PROGRESS       0x843FE81Cu /* the last step left the parameters unchanged */
#define QV_OPT_MSG_START_MOVED       0x843FE81Du /* starting values moved onto their bounds */
#define QV_OPT_MSG_NOT_OPTIMIZED     0x843FE81Eu /* evaluated at the starting values only */
#define QV_OPT_MSG_NOT_CONVERGED     0x843FE81Fu /* technique: did not converge */
#define QV_OPT_MSG_STOPPED           0x843FE820u /* stopped (text), reason code n */
#define QV_OPT_MSG_NO_SOLUTION       0x843FE821u
#define QV_OPT_MSG_FAIL_HESSIAN      0x843FE822u /* the Hessian could not be made usable */
#define QV_OPT_MSG_FAIL_LINESEARCH   0x843FE823u
#define QV_OPT_MSG_FAIL_RADIUS       0x843FE824u /* the trust region shrank to nothing */
#define QV_OPT_MSG_FAIL_LIMIT        0x843FE825u /* iteration or function-call limit */
#define QV_OPT_MSG_GRADIENT_LARGE    0x843FE826u /* largest gradient element above 0.001 */
#define QV_OPT_MSG_GRADIENT_LARGE_FD 0x843FE827u /* the same, finite-difference gradient */
#define QV_OPT_MSG_GCONV_LARGE       0x843FE828u /* GCONV met, gradient element above 0.001 */
#define QV_OPT_MSG_GCONV_LARGE_FD    0x843FE829u /* the same, finite-difference gradient */
#define QV_OPT_MSG_FAIL_START_DERIV  0x843FE82Au /* no derivatives at the starting values */
#define QV_OPT_MSG_FAIL_SETUP        0x843FE82Bu /* a bound pair or an option is invalid */
#define QV_OPT_MSG_FAIL_MEMORY       0x843FE82Cu /* work space of n bytes */
#define QV_OPT_MSG_FAIL_SIZE         0x843FE82Du /* technique, parameters n, at most n */
#define QV_OPT_MSG_UNKNOWN_REASON    0x843FE82Eu
#define QV_OPT_MSG_CRITERION_MET     0x843FE82Fu /* criterion name, value text */
#define QV_OPT_MSG_HESSIAN_NOT_PD    0x843FE830u /* at the solution */
#define QV_OPT_MSG_NO_TECHNIQUE      0x843FE831u /* technique text */
#define QV_OPT_MSG_TECHNIQUE_FIRST                                                                 \
    0x843FE832u /* techniques 1, 2, 3, 4, 9, 10, 11, 13, 14 in order */

/* ---- the table of operations (QVOptimizer.ops) ---- */

typedef struct QVOptimizerOptions QVOptimizerOptions;

typedef struct QVOptimizerOps {
    QVWord reserved0[3];
    /* Installs the callbacks written into QVOptimizer.callbacks and binds an options record
     * (null or the object's own record: keep the object's record). Returns 0. */
    int32_t (*qvOptimizerSetCallbacks)(QVOptimizer *optimizer, QVOptimizerOptions *options); /* 3 */
    QVWord reserved4[2];
    /* Frees the object and everything it owns and clears *optimizer. Returns 0. */
    int32_t (*qvOptimizerDestroy)(QVOptimizer **optimizer); /* 6 */
    /* Clears the run state (retained radius and quasi-Newton approximation, results, counts);
     * the options stay. Returns 0. */
    int32_t (*qvOptimizerReset)(QVOptimizer *optimizer); /* 7 */
    /* Reads the options record: size, arrays, technique, tolerances and limits (a missing
     * value or 0 takes the default). Returns 0, or QV_OPT_FAIL_SETUP / QV_OPT_FAIL_MEMORY. */
    int32_t (*qvOptimizerApplyOptions)(QVOptimizer *optimizer); /* 8 */
    /* Minimizes from the point in the options' x array; returns a run status code. */
    int32_t (*qvOptimizerRun)(QVOptimizer *optimizer); /* 9 */
    QVWord reserved10[4];
    /* At the current x: request 1 leaves the Hessian in QVOptimizer.hessian->packed; request 2
     * leaves there the packed covariance (generalized inverse of the Hessian on the free set)
     * with the per-parameter flags. Returns 0, or 1 when the Hessian cannot be computed. */
    int32_t (*qvOptimizerComputeHessian)(QVOptimizer *optimizer); /* 14 */
    QVWord reserved15[3];
    /* Makes the point record current: its size, its gradient array and the last accepted
     * objective and gradient. Returns 0, or 1 when there is no point. */
    int32_t (*qvOptimizerSolution)(QVOptimizer *optimizer); /* 18 */
    /* Makes the Hessian record current (its packed array exists). Returns 0, or 1. */
    int32_t (*qvOptimizerHessianAt)(QVOptimizer *optimizer); /* 19 */
} QVOptimizerOps;
QV_SLOT(QVOptimizerOps, qvOptimizerSetCallbacks, 3);
QV_SLOT(QVOptimizerOps, qvOptimizerDestroy, 6);
QV_SLOT(QVOptimizerOps, qvOptimizerReset, 7);
QV_SLOT(QVOptimizerOps, qvOptimizerApplyOptions, 8);
QV_SLOT(QVOptimizerOps, qvOptimizerRun, 9);
QV_SLOT(QVOptimizerOps, qvOptimizerComputeHessian, 14);
QV_SLOT(QVOptimizerOps, qvOptimizerSolution, 18);
QV_SLOT(QVOptimizerOps, qvOptimizerHessianAt, 19);

/* ---- callbacks (QVOptimizer.callbacks) ---- */

typedef struct QVOptimizerCallbacks {
    QVWord reserved0;
    QVOptimizerFunction objective; /* 8: writes point->objective */
    QVOptimizerFunction gradient; /* 16: writes point->gradient (and, see options, the objective) */
    QVOptimizerFunction hessian;  /* 24: writes hessian->packed; null: no Hessian callback */
    QVWord reserved32[9];
    QVOptimizerFunction iteration; /* 104: once at iteration 0 and after every accepted step */
} QVOptimizerCallbacks;
QV_STATIC_ASSERT(offsetof(QVOptimizerCallbacks, objective) == 8, "QVOptimizerCallbacks.objective");
QV_STATIC_ASSERT(offsetof(QVOptimizerCallbacks, gradient) == 16, "QVOptimizerCallbacks.gradient");
QV_STATIC_ASSERT(offsetof(QVOptimizerCallbacks, hessian) == 24, "QVOptimizerCallbacks.hessian");
QV_STATIC_ASSERT(offsetof(QVOptimizerCallbacks, iteration) == 104,
                 "QVOptimizerCallbacks.iteration");
QV_STATIC_ASSERT(sizeof(QVOptimizerCallbacks) == 112, "QVOptimizerCallbacks size");

/* ---- options (QVOptimizer.options) ----
 * Doubles given as the missing value, and counts given as 0, take the default shown. A
 * convergence tolerance <= 0 switches its criterion off, except ABSGCONV and GCONV, which a
 * negative tolerance switches off (0 then asks for an exact zero). */

#define QV_OPT_FLAG_MAXIMIZE 0x1u /* flags bit 0: maximize the objective */
/* flags bit 1: the trust-region Newton technique's first radius is at least the length of the
 * Newton step at the start, where the Hessian there is positive definite */
#define QV_OPT_FLAG_NEWTON_RADIUS 0x2u
#define QV_OPT_HESS_AFRESH        0x8u /* hessianFlags: evaluate the Hessian anew at the solution */

struct QVOptimizerOptions {
    uint32_t flags; /* 0: QV_OPT_FLAG_* */
    uint8_t reserved4[15];
    uint8_t boundsGiven; /* 19: 1 = lower/upper are used */
    uint8_t reserved20[64];
    uint32_t resetQuasiNewton; /* 84: 1 = the next run starts a fresh quasi-Newton approximation */
    int32_t technique;         /* 88: QV_OPT_TECH_*; 0: 2 with a Hessian callback, else 10 */
    uint8_t reserved92[28];
    int32_t n;        /* 120: number of parameters */
    uint32_t maxFunc; /* 124: limit on callback calls (0: none beyond the iteration limit) */
    uint8_t reserved128[36];
    int32_t gradWithObjective; /* 164: 1 = the gradient callback also writes the objective */
    int32_t hessWithGradient; /* 168: 1 = the Hessian callback also writes objective and gradient */
    uint8_t reserved172[36];
    double maxIter;  /* 208: iteration limit (200; Nelder-Mead 2000) */
    double fconv2;   /* 216: FCONV2 tolerance (0) */
    double absconv;  /* 224: ABSCONV: stop when f <= absconv (none) */
    double gconv2;   /* 232: GCONV2 tolerance (0) */
    double absgconv; /* 240: ABSGCONV tolerance (1e-5) */
    double fsize;    /* 248: floor of |f| in relative criteria (1e-8) */
    double xsize;    /* 256: floor of |x_i| in XCONV (1e-8) */
    double
        lsPrecision; /* 264: curvature constant of the line search (0.9; conjugate gradient 0.1) */
    double maxStep;  /* 272: largest step length or trust radius (1e10 times max(1, |x0|)) */
    uint8_t reserved280[48];
    double absxconv; /* 328: ABSXCONV tolerance (0) */
    double fconv;    /* 336: FCONV tolerance (2^-25.5) */
    double reserved344;
    double xconv; /* 352: XCONV tolerance (0) */
    double reserved360[2];
    double absfconv; /* 376: ABSFCONV tolerance (0) */
    double gconv;    /* 384: GCONV tolerance (1e-7) */
    uint8_t reserved392[88];
    double *x; /* 480: the point (the engine's vector); callbacks read it */
    uint8_t reserved488[48];
    const double *lower; /* 536: lower bounds, -DBL_MAX for none */
    const double *upper; /* 544: upper bounds, DBL_MAX for none */
    uint64_t reserved552;
    void *user; /* 560: the caller's data (the engine) */
    uint8_t reserved568[64];
    uint32_t hessianFlags; /* 632: QV_OPT_HESS_AFRESH */
    uint32_t reserved636;
    double instep; /* 640: initial trust radius or step length factor (1) */
    uint8_t reserved648[24];
    uint32_t absfconvRuns; /* 672: successive iterations meeting ABSFCONV (1) */
    uint32_t xconvRuns;    /* 676: successive iterations meeting XCONV (1) */
    uint32_t reserved680;
    uint32_t fconvRuns;    /* 684: successive iterations meeting FCONV (1) */
    uint32_t absxconvRuns; /* 688: successive iterations meeting ABSXCONV (1) */
    uint32_t reserved692;
};
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, boundsGiven) == 19, "options.boundsGiven");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, resetQuasiNewton) == 84, "options.resetQuasiNewton");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, technique) == 88, "options.technique");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, n) == 120, "options.n");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, maxFunc) == 124, "options.maxFunc");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, gradWithObjective) == 164,
                 "options.gradWithObjective");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, hessWithGradient) == 168, "options.hessWithGradient");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, maxIter) == 208, "options.maxIter");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, absconv) == 224, "options.absconv");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, absgconv) == 240, "options.absgconv");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, absxconv) == 328, "options.absxconv");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, fconv) == 336, "options.fconv");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, xconv) == 352, "options.xconv");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, absfconv) == 376, "options.absfconv");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, gconv) == 384, "options.gconv");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, x) == 480, "options.x");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, lower) == 536, "options.lower");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, upper) == 544, "options.upper");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, user) == 560, "options.user");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, hessianFlags) == 632, "options.hessianFlags");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, instep) == 640, "options.instep");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, absfconvRuns) == 672, "options.absfconvRuns");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, xconvRuns) == 676, "options.xconvRuns");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, fconvRuns) == 684, "options.fconvRuns");
QV_STATIC_ASSERT(offsetof(QVOptimizerOptions, absxconvRuns) == 688, "options.absxconvRuns");
QV_STATIC_ASSERT(sizeof(QVOptimizerOptions) == 696, "QVOptimizerOptions size");

/* ---- point (QVOptimizer.point) ---- */

typedef struct QVOptimizerPoint {
    int32_t n; /* 0 */
    int32_t reserved4;
    QVWord reserved8[6];
    double objective; /* 56: the objective callback writes f here */
    double *gradient; /* 64: n doubles; the gradient callback writes g here */
} QVOptimizerPoint;
QV_STATIC_ASSERT(offsetof(QVOptimizerPoint, objective) == 56, "QVOptimizerPoint.objective");
QV_STATIC_ASSERT(offsetof(QVOptimizerPoint, gradient) == 64, "QVOptimizerPoint.gradient");

/* ---- progress (QVOptimizer.progress; the convergence report calls it the configuration) ---- */

typedef struct QVOptimizerProgress {
    QVWord reserved0[8];
    int32_t
        gradFlag; /* 64: 1 when the gradient came from the gradient callback, 0 finite differences */
    uint8_t reserved68[296];
    int32_t noteFlag; /* 364: 1 when the Hessian at the end of the run was not positive definite */
} QVOptimizerProgress;
QV_STATIC_ASSERT(offsetof(QVOptimizerProgress, gradFlag) == 64, "QVOptimizerProgress.gradFlag");
QV_STATIC_ASSERT(offsetof(QVOptimizerProgress, noteFlag) == 364, "QVOptimizerProgress.noteFlag");

/* ---- results (QVOptimizer.results) ---- */

typedef struct QVOptimizerResults {
    QVWord reserved0;
    int64_t memoryBytes;    /* 8: status -9, the bytes that could not be allocated */
    int32_t iterationLimit; /* 16: the iteration limit of the run (status -5) */
    int32_t reserved20;
    int64_t sizeValue; /* 24: status -8, the number of parameters */
    int64_t reserved32;
    int64_t sizeLimit; /* 40: status -8, the technique's largest number of parameters */
    /* 48..112: the last value of each criterion (the missing value when not computed). */
    double absconv;  /* 48 */
    double absfconv; /* 56 */
    double fconv;    /* 64 */
    double fconv2;   /* 72 */
    double absxconv; /* 80 */
    double xconv;    /* 88 */
    double absgconv; /* 96 */
    double gconv;    /* 104 */
    double gconv2;   /* 112 */
    QVWord reserved120[2];
    int32_t *details; /* 136: 8 codes, entry s - 101 for status s in 101..108 */
    QVWord reserved144[3];
    int32_t statusClass; /* 168: written by the engine's convergence report (0..3) */
    int32_t reserved172;
} QVOptimizerResults;
QV_STATIC_ASSERT(offsetof(QVOptimizerResults, memoryBytes) == 8, "results.memoryBytes");
QV_STATIC_ASSERT(offsetof(QVOptimizerResults, iterationLimit) == 16, "results.iterationLimit");
QV_STATIC_ASSERT(offsetof(QVOptimizerResults, sizeValue) == 24, "results.sizeValue");
QV_STATIC_ASSERT(offsetof(QVOptimizerResults, sizeLimit) == 40, "results.sizeLimit");
QV_STATIC_ASSERT(offsetof(QVOptimizerResults, absconv) == 48, "results.absconv");
QV_STATIC_ASSERT(offsetof(QVOptimizerResults, absfconv) == 56, "results.absfconv");
QV_STATIC_ASSERT(offsetof(QVOptimizerResults, fconv) == 64, "results.fconv");
QV_STATIC_ASSERT(offsetof(QVOptimizerResults, fconv2) == 72, "results.fconv2");
QV_STATIC_ASSERT(offsetof(QVOptimizerResults, absxconv) == 80, "results.absxconv");
QV_STATIC_ASSERT(offsetof(QVOptimizerResults, xconv) == 88, "results.xconv");
QV_STATIC_ASSERT(offsetof(QVOptimizerResults, absgconv) == 96, "results.absgconv");
QV_STATIC_ASSERT(offsetof(QVOptimizerResults, gconv) == 104, "results.gconv");
QV_STATIC_ASSERT(offsetof(QVOptimizerResults, gconv2) == 112, "results.gconv2");
QV_STATIC_ASSERT(offsetof(QVOptimizerResults, details) == 136, "results.details");
QV_STATIC_ASSERT(offsetof(QVOptimizerResults, statusClass) == 168, "results.statusClass");

/* ---- iteration (QVOptimizer.iteration; the convergence report calls it the progress) ---- */

typedef struct QVOptimizerIteration {
    QVWord reserved0[3];
    int32_t evaluations; /* 24: callbacks count their calls here */
    int32_t reserved28;
    QVWord reserved32[14];
    double largestGradient; /* 144: largest |projected gradient element| at the accepted point */
    QVWord reserved152[3];
    double iterations; /* 176: iteration number */
    QVWord reserved184[30];
    double *objective;       /* 424: callbacks write the objective through this pointer */
    double currentObjective; /* 432: where the pointer points */
} QVOptimizerIteration;
QV_STATIC_ASSERT(offsetof(QVOptimizerIteration, evaluations) == 24, "iteration.evaluations");
QV_STATIC_ASSERT(offsetof(QVOptimizerIteration, largestGradient) == 144,
                 "iteration.largestGradient");
QV_STATIC_ASSERT(offsetof(QVOptimizerIteration, iterations) == 176, "iteration.iterations");
QV_STATIC_ASSERT(offsetof(QVOptimizerIteration, objective) == 424, "iteration.objective");

/* ---- Hessian settings (QVOptimizer.hessianSettings) and Hessian (QVOptimizer.hessian) ---- */

typedef struct QVOptimizerHessianSettings {
    QVWord reserved0[8];
    double
        step; /* 64: finite-difference step relative to max(|x_i|, 1) (missing or <= 0: 6.06e-6) */
    QVWord reserved72[33];
    char *
        flags; /* 336: n characters: '0' inactive (fixed, at an active bound or aliased), '1' free */
    QVWord reserved344[5];
    int32_t form; /* 384: differences of the gradient: 1 forward, 2 (or 0) central */
    int32_t reserved388;
    uint8_t reserved392[2];
    uint8_t flagsValid; /* 394: set when flags describe the last covariance request */
    uint8_t reserved395[5];
} QVOptimizerHessianSettings;
QV_STATIC_ASSERT(offsetof(QVOptimizerHessianSettings, step) == 64, "hessianSettings.step");
QV_STATIC_ASSERT(offsetof(QVOptimizerHessianSettings, flags) == 336, "hessianSettings.flags");
QV_STATIC_ASSERT(offsetof(QVOptimizerHessianSettings, form) == 384, "hessianSettings.form");
QV_STATIC_ASSERT(offsetof(QVOptimizerHessianSettings, flagsValid) == 394,
                 "hessianSettings.flagsValid");

typedef struct QVOptimizerHessian {
    QVWord reserved0[3];
    double *packed; /* 24: n(n+1)/2 doubles; the Hessian callback writes here */
} QVOptimizerHessian;
QV_STATIC_ASSERT(offsetof(QVOptimizerHessian, packed) == 24, "QVOptimizerHessian.packed");

/* ---- the optimizer object ---- */

#define QV_OPT_REQUEST_HESSIAN    1
#define QV_OPT_REQUEST_COVARIANCE 2

struct QVOptimizer {
    QVWord reserved0[8];             /* 0..63: the optimizer's own */
    const QVOptimizerOps *ops;       /* 64 */
    QVOptimizerCallbacks *callbacks; /* 72 */
    QVOptimizerOptions *options;     /* 80 */
    QVWord reserved88[2];
    QVOptimizerPoint *point;       /* 104 */
    QVOptimizerProgress *progress; /* 112 */
    int32_t *technique;            /* 120: the technique of the last run (techniqueRef) */
    QVWord reserved128;
    QVOptimizerResults *results;                 /* 136 */
    QVOptimizerIteration *iteration;             /* 144 */
    QVOptimizerHessianSettings *hessianSettings; /* 152 */
    QVOptimizerHessian *hessian;                 /* 160 */
    QVWord reserved168;
    uint8_t warnFlag; /* 176: 1 when start values lay outside their bounds and were moved */
    uint8_t reserved177[3];
    int32_t hessianRequest; /* 180: QV_OPT_REQUEST_* for qvOptimizerComputeHessian */
    QVWord reserved184[25];
    uint64_t retainedState; /* 384: non-zero: the next run keeps the trust radius and the
                                            quasi-Newton approximation of the last run; 0: fresh start */
};
QV_STATIC_ASSERT(offsetof(QVOptimizer, ops) == 64, "QVOptimizer.ops");
QV_STATIC_ASSERT(offsetof(QVOptimizer, callbacks) == 72, "QVOptimizer.callbacks");
QV_STATIC_ASSERT(offsetof(QVOptimizer, options) == 80, "QVOptimizer.options");
QV_STATIC_ASSERT(offsetof(QVOptimizer, point) == 104, "QVOptimizer.point");
QV_STATIC_ASSERT(offsetof(QVOptimizer, progress) == 112, "QVOptimizer.progress");
QV_STATIC_ASSERT(offsetof(QVOptimizer, technique) == 120, "QVOptimizer.technique");
QV_STATIC_ASSERT(offsetof(QVOptimizer, results) == 136, "QVOptimizer.results");
QV_STATIC_ASSERT(offsetof(QVOptimizer, iteration) == 144, "QVOptimizer.iteration");
QV_STATIC_ASSERT(offsetof(QVOptimizer, hessianSettings) == 152, "QVOptimizer.hessianSettings");
QV_STATIC_ASSERT(offsetof(QVOptimizer, hessian) == 160, "QVOptimizer.hessian");
QV_STATIC_ASSERT(offsetof(QVOptimizer, warnFlag) == 176, "QVOptimizer.warnFlag");
QV_STATIC_ASSERT(offsetof(QVOptimizer, hessianRequest) == 180, "QVOptimizer.hessianRequest");
QV_STATIC_ASSERT(offsetof(QVOptimizer, retainedState) == 384, "QVOptimizer.retainedState");
QV_STATIC_ASSERT(sizeof(QVOptimizer) == 392, "QVOptimizer size");

/* ---- the extension "qvoptimizer" ---- */

typedef struct QVOptimizerExtension {
    QVExtension base; /* 0..2: slot 2 unloads */
    QVWord reserved3[11];
    /* Creates an optimizer; the second argument is 0. Null when out of memory. */
    QVOptimizer *(*qvOptimizerCreate)(struct QVOptimizerExtension *extension,
                                      int64_t reserved); /* 14 */
} QVOptimizerExtension;
QV_SLOT(QVOptimizerExtension, qvOptimizerCreate, 14);
QV_STATIC_ASSERT(offsetof(QVOptimizerExtension, qvOptimizerCreate) == 112,
                 "QVOptimizerExtension.create");

#ifdef __cplusplus
} /* extern "C" */

namespace qvhost {
/* Loads the optimizer extension: host memory from a pool of `host` when it is given, plain
 * allocation when host is null (tests). */
QVExtension *optimizerLoad(QVHost *host, QVJournal *target);
} // namespace qvhost
#endif

#endif
