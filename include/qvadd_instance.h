/* The engine instance: the options record the host passes at creation, the instance handle,
 * its function table, the host callbacks block, the worker record, the task codes, and the
 * operations of instance creation, reset and destruction, the workers and the task runner.
 *
 * Records read by position carry static_asserts on their byte offsets. */
#ifndef QVADD_INSTANCE_H
#define QVADD_INSTANCE_H

#include <stddef.h>
#include <stdint.h>

#include "qvadd.h"
#include "qvhost.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QVADDEngine QVADDEngine;
typedef struct QVADDWorker QVADDWorker;
typedef struct QVADDWorkerResult QVADDWorkerResult;
typedef struct QVADDInstanceTable QVADDInstanceTable;
typedef struct QVADDHostCallbacks QVADDHostCallbacks;
typedef struct QVADDTerm QVADDTerm;
typedef struct QVRowSource QVRowSource; /* made by the qvreader sibling for each worker */

/* ---- the options record ---- */

/* QVADDOptions.flags bits. */
#define QVADD_OPT_SKIP_MISSING_POINTS                                                              \
    0x10u /* the distinct-points pass leaves out points with a missing coordinate */
#define QVADD_OPT_HISTORIES    0x80u   /* build the iteration history tables */
#define QVADD_OPT_NO_HESSIAN   0x100u  /* smoothing searches without the criterion Hessian */
#define QVADD_OPT_SPARSE_A     0x200u  /* dense cross products, whatever the effects */
#define QVADD_OPT_SPARSE_B     0x400u  /* sparse cross products (over QVADD_OPT_SPARSE_A) */
#define QVADD_OPT_COLUMN_TASKS 0x800u  /* run tasks 36 and 37 */
#define QVADD_OPT_SPLINE_ROWS  0x1000u /* spline rows in "ParameterEstimates" */
#define QVADD_OPT_COVARIANCE   0x2000u /* deliver the "Covariance" table */

/* QVADDOptions.mode values. */
#define QVADD_MODE_LOCAL       0u
#define QVADD_MODE_COORDINATOR 1u
#define QVADD_MODE_DATA_NODE   2u

/* The optimizer settings inside the options record (176 bytes): techniques, limits,
 * tolerances and counts of the nonlinear optimizer runs, read by the fitting code. The
 * coefficient fit's group comes first, the smoothing-parameter search's from byte 80. A
 * double left missing takes the optimizer's default; a host that sets none must still make
 * them missing (zero is a limit or tolerance of zero). */
typedef struct QVADDOptimizerSettings {
    uint32_t technique;          /* 0: technique of the coefficient fit */
    uint32_t maxFunc;            /* 4: limit on function calls (0: none) */
    double maxIter;              /* 8: iteration limit */
    double fconv;                /* 16: relative objective-change tolerance */
    double absFconv;             /* 24: absolute objective-change tolerance */
    double absconv;              /* 32: stop when the objective reaches this value */
    double absgconv;             /* 40: absolute gradient tolerance */
    double absxconv;             /* 48: absolute parameter-change tolerance */
    double xconv;                /* 56: relative parameter-change tolerance */
    double gconv;                /* 64: relative gradient tolerance */
    double instep;               /* 72: initial step or trust radius */
    uint32_t smoothTechnique;    /* 80: technique of the smoothing-parameter search */
    uint32_t smoothMaxFunc;      /* 84 */
    double smoothMaxIter;        /* 88 */
    double smoothFconv;          /* 96 */
    double smoothAbsFconv;       /* 104 */
    double smoothSet[5];         /* 112: the search's further tolerances */
    uint32_t fconvRuns;          /* 152: successive iterations fconv must hold (0: 1) */
    uint32_t absFconvRuns;       /* 156: the same for absFconv (0: 1) */
    uint32_t xconvRuns;          /* 160 */
    uint32_t absxconvRuns;       /* 164 */
    uint32_t smoothFconvRuns;    /* 168 */
    uint32_t smoothAbsFconvRuns; /* 172 */
} QVADDOptimizerSettings;
QV_STATIC_ASSERT(offsetof(QVADDOptimizerSettings, maxIter) == 8, "QVADDOptimizerSettings.maxIter");
QV_STATIC_ASSERT(offsetof(QVADDOptimizerSettings, instep) == 72, "QVADDOptimizerSettings.instep");
QV_STATIC_ASSERT(offsetof(QVADDOptimizerSettings, smoothMaxIter) == 88,
                 "QVADDOptimizerSettings.smoothMaxIter");
QV_STATIC_ASSERT(offsetof(QVADDOptimizerSettings, fconvRuns) == 152,
                 "QVADDOptimizerSettings.fconvRuns");
QV_STATIC_ASSERT(sizeof(QVADDOptimizerSettings) == 176, "QVADDOptimizerSettings");
QV_STATIC_ASSERT(offsetof(QVADDOptimizerSettings, smoothTechnique) == 80,
                 "QVADDOptimizerSettings.smoothTechnique");

/* QVADDOptions.scaleMethod and QVADDEngine.scaleMethod: how an estimated dispersion (gamma:
 * shape) is had. The options' 0 and 3 both ask for no moment estimate; in the engine 0 fits it
 * by likelihood and 3 leaves it where it stands. */
enum QVADDScaleMethod {
    QVADD_SCALE_LIKELIHOOD = 0,
    QVADD_SCALE_PEARSON = 1,  /* the Pearson statistic over the residual degrees of freedom */
    QVADD_SCALE_DEVIANCE = 2, /* the deviance over the residual degrees of freedom */
    QVADD_SCALE_NONE = 3
};

/* Doubles given as "missing" carry the missing-value bit pattern and take their defaults. */
struct QVADDOptions {
    uint32_t flags;  /* 0: QVADD_OPT_* bits */
    int32_t threads; /* 4: worker threads wanted; below 1 "host.cpucount" decides */
    uint8_t reserved8[12];
    int32_t termCount; /* 20: number of QVADDTerm records */
    void *channel;     /* 24: the host's node channel; required in modes 1 and 2 */
    uint8_t reserved32[10];
    uint8_t prefixMessages; /* 42: the engine writes severity-prefixed message lines itself */
    uint8_t noTables;       /* 43: no "ModelInfo" and no fit tables */
    uint8_t reserved44[4];
    void *design;  /* 48: the host's design description */
    uint32_t mode; /* 56: 0 local, 1 coordinator, 2 data node */
    uint8_t reserved60[4];
    double alpha;      /* 64: significance level of the component plot limits */
    double scaleStart; /* 72: start of the dispersion or shape search; missing = none */
    double scaleLower; /* 80: its lower bound; missing = default */
    double scaleUpper; /* 88: its upper bound; missing = default */
    double scaleFixed; /* 96: fixed dispersion or shape; missing = estimated */
    double gamma;      /* 104: gamma of the smoothing criteria; missing or below 1 becomes 1 */
    uint8_t reserved112[8];
    uint32_t fitRoute;    /* 120: 0 outer iteration, otherwise performance iteration */
    uint32_t scaleMethod; /* 124: QVADDScaleMethod; 0 and 3 none */
    uint32_t criterion;   /* 128: 1 GCV, 2 UBRE, 3 GACV, 0 by the route's rule */
    uint32_t eigenMethod; /* 132: QVADDEigenMethod */
    int32_t seed;         /* 136: positive: seed of the random stream */
    uint32_t linkCode;    /* 140: 0 = family default */
    uint32_t distCode;    /* 144 */
    int32_t infoVariant;  /* 148: 0 is taken as 1 */
    uint8_t reserved152[4];
    uint32_t testMethod; /* 156 */
    uint8_t fitFlag;     /* 160 */
    uint8_t reserved161[23];
    double tweediePower; /* 184: fixed Tweedie power; missing = estimated */
    uint8_t reserved192[8];
    double saddleShift; /* 200: constant of the Tweedie saddlepoint approximation */
    uint8_t reserved208[8];
    double logFloor; /* 216: floor of the linearly continued logarithms */
    uint8_t reserved224[48];
    double sweepTol; /* 272: sweep tolerance of the inner penalized fit */
    uint8_t reserved280[32];
    QVADDOptimizerSettings optimizer; /* 312 */
    uint8_t reserved488[16];
    QVADDTerm *terms;     /* 504: termCount records */
    const char *infoText; /* 512: counted 8-bit text, first row of "ModelInfo" */
    int32_t infoTextLen;  /* 520 */
    uint8_t reserved524[4];
    void *hostContext;      /* 528: parent of the engine's journals; formatting context */
    uint32_t reportSetting; /* 536: passed unchanged in the table-factory request */
    uint8_t reserved540[4];
    QVTranscoder *transcoder; /* 544 */
    uint8_t reserved552[8];
    void *scoreOutput[2]; /* 560: host values of the scoring output-store descriptor */
};
QV_STATIC_ASSERT(offsetof(QVADDOptions, threads) == 4, "QVADDOptions.threads");
QV_STATIC_ASSERT(offsetof(QVADDOptions, termCount) == 20, "QVADDOptions.termCount");
QV_STATIC_ASSERT(offsetof(QVADDOptions, channel) == 24, "QVADDOptions.channel");
QV_STATIC_ASSERT(offsetof(QVADDOptions, prefixMessages) == 42, "QVADDOptions.prefixMessages");
QV_STATIC_ASSERT(offsetof(QVADDOptions, noTables) == 43, "QVADDOptions.noTables");
QV_STATIC_ASSERT(offsetof(QVADDOptions, design) == 48, "QVADDOptions.design");
QV_STATIC_ASSERT(offsetof(QVADDOptions, mode) == 56, "QVADDOptions.mode");
QV_STATIC_ASSERT(offsetof(QVADDOptions, alpha) == 64, "QVADDOptions.alpha");
QV_STATIC_ASSERT(offsetof(QVADDOptions, scaleFixed) == 96, "QVADDOptions.scaleFixed");
QV_STATIC_ASSERT(offsetof(QVADDOptions, gamma) == 104, "QVADDOptions.gamma");
QV_STATIC_ASSERT(offsetof(QVADDOptions, fitRoute) == 120, "QVADDOptions.fitRoute");
QV_STATIC_ASSERT(offsetof(QVADDOptions, eigenMethod) == 132, "QVADDOptions.eigenMethod");
QV_STATIC_ASSERT(offsetof(QVADDOptions, seed) == 136, "QVADDOptions.seed");
QV_STATIC_ASSERT(offsetof(QVADDOptions, distCode) == 144, "QVADDOptions.distCode");
QV_STATIC_ASSERT(offsetof(QVADDOptions, infoVariant) == 148, "QVADDOptions.infoVariant");
QV_STATIC_ASSERT(offsetof(QVADDOptions, testMethod) == 156, "QVADDOptions.testMethod");
QV_STATIC_ASSERT(offsetof(QVADDOptions, fitFlag) == 160, "QVADDOptions.fitFlag");
QV_STATIC_ASSERT(offsetof(QVADDOptions, tweediePower) == 184, "QVADDOptions.tweediePower");
QV_STATIC_ASSERT(offsetof(QVADDOptions, saddleShift) == 200, "QVADDOptions.saddleShift");
QV_STATIC_ASSERT(offsetof(QVADDOptions, logFloor) == 216, "QVADDOptions.logFloor");
QV_STATIC_ASSERT(offsetof(QVADDOptions, sweepTol) == 272, "QVADDOptions.sweepTol");
QV_STATIC_ASSERT(offsetof(QVADDOptions, optimizer) == 312, "QVADDOptions.optimizer");
QV_STATIC_ASSERT(offsetof(QVADDOptions, terms) == 504, "QVADDOptions.terms");
QV_STATIC_ASSERT(offsetof(QVADDOptions, infoText) == 512, "QVADDOptions.infoText");
QV_STATIC_ASSERT(offsetof(QVADDOptions, infoTextLen) == 520, "QVADDOptions.infoTextLen");
QV_STATIC_ASSERT(offsetof(QVADDOptions, hostContext) == 528, "QVADDOptions.hostContext");
QV_STATIC_ASSERT(offsetof(QVADDOptions, reportSetting) == 536, "QVADDOptions.reportSetting");
QV_STATIC_ASSERT(offsetof(QVADDOptions, transcoder) == 544, "QVADDOptions.transcoder");
QV_STATIC_ASSERT(offsetof(QVADDOptions, scoreOutput) == 560, "QVADDOptions.scoreOutput");
QV_STATIC_ASSERT(sizeof(QVADDOptions) == 576, "QVADDOptions ends with scoreOutput");

/* ---- spline-term records and the scoring request (host input) ---- */

/* QVADDTerm.eigenStatus: which route of the spline bases solved the term's eigen problem, or
 * failed on it. The dense and zeigen2 routes pass over a term already solved. */
typedef enum QVADDEigenStatus {
    QVADD_EIGSTAT_NONE = 0,           /* not solved (or by zeigen2, which does not mark) */
    QVADD_EIGSTAT_LANCZOS_SOLVED = 1, /* solved by the Lanczos route */
    QVADD_EIGSTAT_LANCZOS_FAILED = 2, /* the Lanczos route failed on it */
    QVADD_EIGSTAT_DENSE_SOLVED = 3,   /* solved by the dense route */
    QVADD_EIGSTAT_DENSE_FAILED = 4    /* the dense route failed on it */
} QVADDEigenStatus;

/* One spline term, supplied by the host through QVADDOptions.terms and completed by the
 * engine (covIndex at model set-up, basis, eigenStatus and q by the spline bases). Doubles
 * given as missing carry the missing-value bit pattern. */
struct QVADDTerm {
    double fixedLambda;  /* 0: fixed smoothing parameter; missing = estimate it (lambda) */
    double startLambda;  /* 8: start value (lambdaStart) */
    double lowerLambda;  /* 16: lower bound (lambdaLower) */
    double upperLambda;  /* 24: upper bound (lambdaUpper) */
    uint32_t tableFlags; /* 32: spline tables to deliver for this term */
    int32_t nCovariates; /* 36: d (nCov) */
    int32_t basisDim;    /* 40: > 0 that dimension, < 0 use defaultDim, 0 no spline */
    uint8_t reserved44[4];
    int32_t defaultDim;   /* 48 */
    int32_t penaltyOrder; /* 52: m (order) */
    int32_t knotMethod;   /* 56: 0 knots from the data, 1 grid, 2 list */
    int32_t knotCount;    /* 60: grid points per axis or listed values; 0 knots from the data */
    int32_t maxKnots;     /* 64: most knots taken from the data */
    uint8_t reserved68[4];
    const uint32_t *varNums;  /* 72: d variable numbers (varNumbers) */
    const int32_t *rowPos;    /* 80: d positions in doubles; negative: through the role record */
    const int32_t *nameLens;  /* 88: d name lengths */
    double *knots;            /* 96: listed knots (knotList) */
    const char *const *names; /* 104: d 8-bit covariate names */
    struct QVADDSplineBasis *basis; /* 112: written by the spline bases */
    uint8_t reserved120[32];
    int32_t eigenStatus; /* 152: QVADDEigenStatus, written by the spline bases */
    int32_t q;           /* 156: columns after the constraint (nColsFinal) */
    uint8_t reserved160[8];
    int32_t **covIndex; /* 168: set-up points it at the term's entry, which holds d indices */
};
QV_STATIC_ASSERT(offsetof(QVADDTerm, tableFlags) == 32, "QVADDTerm.tableFlags");
QV_STATIC_ASSERT(offsetof(QVADDTerm, defaultDim) == 48, "QVADDTerm.defaultDim");
QV_STATIC_ASSERT(offsetof(QVADDTerm, maxKnots) == 64, "QVADDTerm.maxKnots");
QV_STATIC_ASSERT(offsetof(QVADDTerm, varNums) == 72, "QVADDTerm.varNums");
QV_STATIC_ASSERT(offsetof(QVADDTerm, basis) == 112, "QVADDTerm.basis");
QV_STATIC_ASSERT(offsetof(QVADDTerm, eigenStatus) == 152, "QVADDTerm.eigenStatus");
QV_STATIC_ASSERT(offsetof(QVADDTerm, covIndex) == 168, "QVADDTerm.covIndex");
QV_STATIC_ASSERT(sizeof(QVADDTerm) == 176, "QVADDTerm is 176 bytes");

/* Item codes of a scoring request. */
#define QVADD_SCORE_XBETA 1u /* linear predictor */
#define QVADD_SCORE_PRED  2u /* predicted mean */
#define QVADD_SCORE_LOWER 3u /* lower confidence limit of the mean */
#define QVADD_SCORE_UPPER 4u /* upper confidence limit of the mean */
#define QVADD_SCORE_RESID 5u /* raw residual */
#define QVADD_SCORE_PEARS 6u /* Pearson residual */
#define QVADD_SCORE_STDXB 7u /* standard error of the linear predictor */

/* One item of a scoring request (56 bytes); the engine reads and copies code and term. */
typedef struct QVADDScoreItem {
    uint32_t code; /* 0: QVADD_SCORE_* */
    uint8_t reserved4[4];
    uint32_t term; /* 8: carried to the scoring pass, not interpreted */
    uint8_t reserved12[44];
} QVADDScoreItem;
QV_STATIC_ASSERT(offsetof(QVADDScoreItem, term) == 8, "QVADDScoreItem.term");
QV_STATIC_ASSERT(sizeof(QVADDScoreItem) == 56, "QVADDScoreItem is 56 bytes");

/* The host's scoring request (argument of instance slot 8). In per-term mode (kept non-zero)
 * with spline terms, every item coded 1, 3, 4 or 7 is followed by one item per term record
 * whose codes are not read: the request holds one item per output column. */
typedef struct QVADDScoreRequest {
    uint32_t count; /* 0: items */
    uint8_t reserved4[4];
    const QVADDScoreItem *items; /* 8 */
    uint8_t reserved16[16];
    double alpha;  /* 32: significance level of the confidence limits */
    uint32_t kept; /* 40: per-term flag, handed on to the scoring pass (scoreByTerm) */
    uint8_t reserved44[4];
} QVADDScoreRequest;
QV_STATIC_ASSERT(offsetof(QVADDScoreRequest, items) == 8, "QVADDScoreRequest.items");
QV_STATIC_ASSERT(offsetof(QVADDScoreRequest, alpha) == 32, "QVADDScoreRequest.alpha");
QV_STATIC_ASSERT(offsetof(QVADDScoreRequest, kept) == 40, "QVADDScoreRequest.kept");

/* The host's component plot request (argument of instance slot 9); only n1 and n2 are read. */
typedef struct QVADDPlotRequest {
    uint8_t reserved0[16];
    int32_t n1; /* 16: intervals of each one-covariate grid */
    int32_t n2; /* 20: intervals on each axis of each two-covariate grid */
} QVADDPlotRequest;
QV_STATIC_ASSERT(offsetof(QVADDPlotRequest, n1) == 16, "QVADDPlotRequest.n1");
QV_STATIC_ASSERT(offsetof(QVADDPlotRequest, n2) == 20, "QVADDPlotRequest.n2");

/* ---- the instance handle, its function table and the host callbacks ---- */

struct QVADDInstance {
    QVJournal *journal;            /* 0: the instance journal "qvaddJnl" */
    QVADDEngine *engine;           /* 1 */
    QVADDInstanceTable *table;     /* 2 */
    QVADDHostCallbacks *callbacks; /* 3 */
};
QV_SLOT(QVADDInstance, engine, 1);
QV_SLOT(QVADDInstance, table, 2);
QV_SLOT(QVADDInstance, callbacks, 3);
QV_STATIC_ASSERT(sizeof(QVADDInstance) == 4 * 8, "QVADDInstance is four words");

/* Each operation takes the instance first; destroy takes the address of the host's
 * instance pointer. Slots 11 to 13 are filled only in modes 1 and 2. */
struct QVADDInstanceTable {
    QVStatus (*qvaddInstanceDestroy)(QVADDInstance **instance); /* 0 */
    QVStatus (*qvaddInstanceGetAttr)(QVADDInstance *instance, int32_t code, void *buffer,
                                     int64_t *size);                                      /* 1 */
    QVStatus (*qvaddInstanceSetAttr)(QVADDInstance *instance, int32_t code, void *value); /* 2 */
    QVStatus (*qvaddInstanceReset)(QVADDInstance *instance);                              /* 3 */
    QVStatus (*qvaddInstanceTimer)(QVADDInstance *instance);                              /* 4 */
    QVStatus (*qvaddModelSetup)(QVADDInstance *instance);                                 /* 5 */
    QVStatus (*qvaddInstanceRun)(QVADDInstance *instance);                                /* 6 */
    QVStatus (*qvaddPrepareResults)(QVADDInstance *instance);                             /* 7 */
    QVStatus (*qvaddInstanceScore)(QVADDInstance *instance, void *request);               /* 8 */
    QVStatus (*qvaddInstancePlotData)(QVADDInstance *instance, void *request);            /* 9 */
    QVStatus (*qvaddInstanceNothing)(QVADDInstance *instance);              /* 10: returns 0 */
    QVStatus (*qvaddRunTaskLocal)(QVADDInstance *instance, uint32_t code);  /* 11 */
    QVStatus (*qvaddPackPoints)(QVADDInstance *instance, void *channel);    /* 12 */
    QVStatus (*qvaddReceivePoints)(QVADDInstance *instance, void *channel); /* 13 */
};
QV_SLOT(QVADDInstanceTable, qvaddInstanceReset, 3);
QV_SLOT(QVADDInstanceTable, qvaddInstancePlotData, 9);
QV_SLOT(QVADDInstanceTable, qvaddInstanceNothing, 10);
QV_SLOT(QVADDInstanceTable, qvaddRunTaskLocal, 11);
QV_SLOT(QVADDInstanceTable, qvaddReceivePoints, 13);
QV_STATIC_ASSERT(sizeof(QVADDInstanceTable) == 14 * 8, "QVADDInstanceTable is fourteen words");

/* Node callback element types. */
#define QVADD_NODE_INT32  0
#define QVADD_NODE_BYTES  1
#define QVADD_NODE_DOUBLE 4

/* Zero-filled at creation, filled by the host. */
struct QVADDHostCallbacks {
    /* 0: task runner override; when null the engine runs tasks with qvaddRunTaskLocal */
    QVStatus (*qvTaskRunner)(QVADDInstance *instance, uint32_t code);
    /* 1: point transfer of the distributed modes (instance slots 12 and 13 only) */
    QVStatus (*qvNodeTransfer)(QVADDInstance *instance, uint32_t *peer, double *buffer,
                               uint64_t count, int32_t direction);
    QVStatus (*qvNodeBroadcast)(QVADDInstance *instance, void *buffer, int64_t count,
                                int32_t type); /* 2 */
    QVStatus (*qvNodeSumToRoot)(QVADDInstance *instance, void *buffer, int64_t count,
                                int32_t type); /* 3 */
    QVStatus (*qvNodeSumToAll)(QVADDInstance *instance, void *buffer, int64_t count,
                               int32_t type); /* 4 */
    /* 5: result receiver (instance, result code, result object, engine) */
    QVStatus (*qvResultReceive)(QVADDInstance *instance, int32_t code, void *object,
                                QVADDEngine *engine);
};
QV_SLOT(QVADDHostCallbacks, qvNodeBroadcast, 2);
QV_SLOT(QVADDHostCallbacks, qvResultReceive, 5);
QV_STATIC_ASSERT(sizeof(QVADDHostCallbacks) == 6 * 8, "QVADDHostCallbacks is six words");

/* QVADDOptions.eigenMethod: the eigen route of the spline bases. */
typedef enum QVADDEigenMethod {
    QVADD_EIGEN_LANCZOS_QUIET = 0,    /* Lanczos; failed terms marked, no message; the dense
                                         route for the full-rank terms */
    QVADD_EIGEN_LANCZOS_FALLBACK = 1, /* Lanczos, then dense, then zeigen2 over the unsolved */
    QVADD_EIGEN_DENSE = 2,            /* the dense route alone; a failed term ends the step */
    QVADD_EIGEN_ZEIGEN2 = 3,          /* zeigen2 alone; a failed term ends the step */
    QVADD_EIGEN_LANCZOS_STOP = 4      /* Lanczos, a failed term ending the step, and the dense
                                         route for the full-rank terms */
} QVADDEigenMethod;

/* ---- task codes ---- */

typedef enum QVADDTaskCode {
    QVADD_TASK_POINTS = 1,          /* distinct covariate points */
    QVADD_TASK_KNOTS = 2,           /* knot hand-out: set-up only */
    QVADD_TASK_KERNEL = 3,          /* kernel matrix */
    QVADD_TASK_POLY = 4,            /* polynomial null space */
    QVADD_TASK_MEANS = 5,           /* covariate means */
    QVADD_TASK_BASIS = 6,           /* basis rows */
    QVADD_TASK_CONSTRAIN = 7,       /* constraint */
    QVADD_TASK_CROSS_START = 8,     /* starting cross products, no spline terms */
    QVADD_TASK_CROSS_INTERCEPT = 9, /* starting cross products, intercept only */
    QVADD_TASK_CROSS = 10,          /* starting cross products */
    QVADD_TASK_TEST_CROSS_A = 11,
    QVADD_TASK_TEST_CROSS_B = 12,
    QVADD_TASK_OBJECTIVE = 13, /* log-likelihood form */
    QVADD_TASK_GRADIENT = 14,
    QVADD_TASK_HESSIAN = 15,
    QVADD_TASK_LOGLIK_CONST = 16,
    QVADD_TASK_LOGLIK = 17, /* parametric log-likelihood */
    QVADD_TASK_PEARSON_OBJECTIVE = 18,
    QVADD_TASK_PEARSON_GRADIENT = 19,
    QVADD_TASK_PEARSON_HESSIAN = 20,
    QVADD_TASK_CROSS_WORK_A = 21, /* working cross products */
    QVADD_TASK_CROSS_WORK_B = 22,
    QVADD_TASK_DEVIANCE_OBJECTIVE = 23,
    QVADD_TASK_DEVIANCE_GRADIENT = 24,
    QVADD_TASK_DEVIANCE_HESSIAN = 25,
    QVADD_TASK_VECTOR_OP = 26,
    QVADD_TASK_FAMILY_TERMS = 27,
    QVADD_TASK_FAMILY_HESSIAN = 28,
    QVADD_TASK_SCORE = 29,
    QVADD_TASK_PLOT1 = 30,
    QVADD_TASK_PLOT2 = 31,
    QVADD_TASK_DOT_SPLIT = 32,
    QVADD_TASK_DOT = 33,
    QVADD_TASK_PVALUE_GRID = 34,
    QVADD_TASK_KNOT_GRID = 35,
    QVADD_TASK_COLUMN_SUMS = 36,
    QVADD_TASK_COLUMN_CROSS = 37
} QVADDTaskCode;
#define QVADD_TASK_FIRST 1u
#define QVADD_TASK_LAST  37u

/* ---- the worker record ---- */

#define QVADD_JUMP_AREA_BYTES 656

struct QVADDWorker {
    int32_t interrupted; /* 1 once the host interrupted this worker's current task */
    int32_t index;       /* 0 to threads - 1 */
    uint32_t code;       /* the QVADDTaskCode to run */
    uint32_t reserved0;
    /* task scratch, kept by the bodies in the main pool */
    uint64_t scratchCap;
    double *scratch;
    QVADDWorkerResult *result; /* made by the first pass that needs it */
    /* row access (data passes) */
    void *rowPtr;
    void *designRowPtr;
    void *inputReader;
    QVRowStore *outStore;    /* scoring output store */
    QVRowStore *designStore; /* design-row store */
    uint64_t inputRowCount;
    void *outRow;
    double *designRow;
    uint32_t *pointCounts;
    QVRowStore *plotStore1; /* row store of task 30 */
    QVRowStore *plotStore2; /* row store of task 31 */
    void *plotRow1;
    void *plotRow2;
    QVRowSource *rowSource; /* made by qvreader for this worker */
    QVADDEngine *engine;
    /* slice of a vector task: task 26 */
    uint32_t vecOp;
    int32_t vecStart;
    int32_t vecCount;
    int32_t vecDim;
    int32_t vecCols;
    int32_t reserved1;
    double vecScalar;
    int32_t *vecIndex;
    double *vecY;
    double *vecA;
    double *vecX;
    /* tasks 32 to 34 */
    int32_t sliceStart;
    int32_t sliceEnd;
    int32_t sliceRow;
    int32_t sliceCol;
    double sliceResult;
    void *slicePtrA;
    void *slicePtrB;
    double pvStat;
    double pvCum[4];
    double pvSum;
    int32_t pvOrder;
    int32_t pvFirst;
    int32_t pvCount;
    int32_t pvEnd;
    /* task 35 */
    int32_t gridFirst;
    int32_t gridValues;
    int32_t gridDim;
    int32_t reserved2;
    double *gridOut;
    double *gridBase;
    int32_t *gridRadix;
    /* frame */
    void *jumpArea;        /* QVADD_JUMP_AREA_BYTES in the main pool, armed before each body */
    void *interruptReg;    /* registration of qvaddWorkerInterrupt with the worker's thread */
    int64_t interruptCode; /* code the host passed to the interrupt */
    QVEvent *doneEvent;    /* the worker posts each task's status here */
    QVEvent *goEvent;      /* the runner posts 0 (run) or -1 (stop) here */
    QVEvent *endEvent;     /* end event of the thread */
    QVEvent *startEvent;   /* start event of the thread */
    QVThread *thread;      /* "qvaddThread" */
    QVPool *pool;          /* main pool: jump area, result block, row buffers */
    QVPool *pointPoolA;    /* pools of the distinct-points pass */
    QVPool *pointPoolB;
    QVJournal *journal; /* "threadJnl" */
    uint8_t started;
    uint8_t stopped;
    uint8_t busy;
    uint8_t reserved3[5];
};

/* ---- task table ---- */

typedef QVStatus (*QVADDTaskSetupFn)(QVADDInstance *instance);
typedef QVStatus (*QVADDTaskBodyFn)(QVADDWorker *worker);
/* Every merge is called through this form; merges that take no status ignore it. */
typedef QVStatus (*QVADDTaskMergeFn)(QVADDEngine *engine, QVStatus status);

typedef struct QVADDTaskEntry {
    QVADDTaskSetupFn setup; /* modes 1 and 2 (code 2: every mode); null: none */
    QVADDTaskBodyFn body;   /* null: the workers report 0 */
    QVADDTaskMergeFn merge; /* null: no merge */
    uint8_t mergeAlways;    /* the merge runs whatever the status; else only on 0 */
    uint8_t reserved[7];
} QVADDTaskEntry;

/* Entries 0 to 37; entry 0 and codes outside 1..37 have nothing. */
typedef struct QVADDTaskTable {
    QVADDTaskEntry entries[QVADD_TASK_LAST + 1];
} QVADDTaskTable;

#ifdef __cplusplus
} /* extern "C" */
#endif

#ifdef __cplusplus

/* ---- instance ---- */

QVStatus qvaddInstanceReset(QVADDInstance *instance);
QVStatus qvaddInstanceDestroy(QVADDInstance **instance);
/* Fills the function table: slots 0 to 10, and 11 to 13 in the distributed modes. */
void qvaddFillInstanceTable(QVADDInstanceTable *table, bool distributed);

/* The random-stream opener creation calls (qvnrstreamopen unless replaced); returns the
 * previous one. Replacing it serves tests of the stream's failure path. */
struct qvnrstream;
typedef int32_t (*QVADDStreamOpenFn)(struct qvnrstream *stream);
QVADDStreamOpenFn qvaddSetStreamOpener(QVADDStreamOpenFn opener);

/* ---- workers and task runner ---- */

QVStatus qvaddRunTask(QVADDEngine *engine, uint32_t code);
QVStatus qvaddRunTaskLocal(QVADDInstance *instance, uint32_t code);
/* Starts a task through the host's runner override when set, else qvaddRunTaskLocal. */
QVStatus qvaddStartTask(QVADDEngine *engine, uint32_t code);
/* qvaddStartTask, its time added to the engine's time in passes (when the host has a clock). */
QVStatus qvaddStartTimedTask(QVADDEngine *engine, uint32_t code);
QVStatus qvaddMergeTask(QVADDEngine *engine, QVStatus status);
QVStatus qvaddWorkerMain(void *worker);
/* How a worker waits for its next task: it polls its go event for about twice the gap before
 * its last one, within [leastNs, mostNs], yielding between all looks when `yields` is set
 * (else after 2 us of spinning), and then blocks in the host's wait. The default is {5000,
 * 20000, 0}; {0, 0, 0} is no poll, the host's wait alone. Process-wide; workers take a
 * change at their next task. Returns the previous setting. */
struct QVADDGoPoll {
    int64_t leastNs;
    int64_t mostNs;
    uint8_t yields;
};
QVADDGoPoll qvaddSetGoPoll(QVADDGoPoll poll);
void qvaddWorkerInterrupt(QVThread *thread, void *worker, int64_t code);
QVStatus qvaddWorkerRaise(QVADDWorker *worker, QVStatus status);
QVStatus qvaddWorkersStop(QVADDEngine *engine, uint8_t destroy);
QVStatus qvaddWorkerEnsurePools(QVADDWorker *worker);
/* Destroys the worker's two point pools and forgets the point trees, lists and counts that
 * lived in them (the knot pass, task 2, starts from none). */
void qvaddWorkerDropPoints(QVADDWorker *worker);
/* Makes the worker's journal "threadJnl"; 0 or 2. */
QVStatus qvaddJournalCreateWorker(QVADDWorker *worker);

/* ---- task table and pass selection ---- */

/* The built-in table of set-ups, bodies and merges, which instance creation installs as
 * QVADDEngine.taskTable. */
const QVADDTaskTable *qvaddDefaultTaskTable();
/* The entry the runner runs for a code, from the engine's table; null outside 1..37 and for
 * an engine without a table. */
const QVADDTaskEntry *qvaddTaskEntry(const QVADDEngine *engine, uint32_t code);

/* Selectors: the bodies of the objective, gradient, Hessian, family-parameter and scoring
 * passes. Each picks one body by the model's shape; a worker without an engine gets
 * 0xFFFFFFFF. */
QVStatus qvaddTaskObjectiveSelect(QVADDWorker *worker);
QVStatus qvaddTaskGradientSelect(QVADDWorker *worker);
QVStatus qvaddTaskHessianSelect(QVADDWorker *worker);
QVStatus qvaddTask27Select(QVADDWorker *worker);
QVStatus qvaddTask28Select(QVADDWorker *worker);
QVStatus qvaddTaskScoreSelect(QVADDWorker *worker);

/* The bodies the selectors (and task 1, by the missing-coordinate flag) choose among. */
enum class QVADDSelectBody : int32_t {
    ObjectiveParametric,
    ObjectiveSmooth,
    ObjectiveSmoothIntercept,
    ObjectiveParametricTweedie,
    ObjectiveSmoothTweedie,
    ObjectiveSmoothInterceptTweedie,
    GradientParametric,
    GradientSmooth,
    GradientSmoothScale,
    GradientSmoothIntercept,
    GradientSmoothInterceptScale,
    GradientParametricTweedie,
    GradientSmoothTweedie,
    GradientSmoothInterceptTweedie,
    HessianParametric,
    HessianSmooth,
    HessianSmoothScale,
    HessianSmoothIntercept,
    HessianSmoothInterceptScale,
    Task27Smooth,
    Task27SmoothShape,
    Task27SmoothIntercept,
    Task27SmoothInterceptShape,
    Task28Smooth,
    Task28SmoothIntercept,
    Task29Score,
    Task29ScoreSmooth,
    Task29ScoreSmoothIntercept,
    Task1Points,
    Task1PointsAlt,
    Count
};
/* Which body a selector picks for the worker's code and the engine's model shape. */
QVADDSelectBody qvaddSelectBodyFor(const QVADDEngine *engine, uint32_t code);
struct QVADDSelectBodies {
    QVADDTaskBodyFn bodies[static_cast<int32_t>(QVADDSelectBody::Count)];
};
const QVADDSelectBodies *qvaddDefaultSelectBodies();

#endif /* __cplusplus */

#endif
