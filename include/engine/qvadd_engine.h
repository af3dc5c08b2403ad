/* The engine context QVADDEngine, one per instance, the worker result block and the record
 * of one optimizer run.
 *
 * The context is allocated zero-filled from the instance pool "WORKPOOL" and lives until
 * the instance is destroyed; every subsystem reaches the others' state through it. It must
 * stay a plain record (no constructors, no virtual members): code clears it with memset and
 * copies host records into spans of it.
 *
 * Layout, in order: head and the options copy; times; model counts and sizes; family flags;
 * per-model objects (family callbacks among them); sibling extensions, message buffers,
 * interrupt state and the embedded random stream; the optimizer-run fields read by the
 * history and convergence tables; and last the per-run values of the data passes and the
 * fitting code.
 *
 * Two spans are host records copied whole:
 *   - flags .. scoreOutput[1] (QVADD_ENGINE_OPTIONS_BYTES) is the options record of
 *     instance creation, byte for byte; each field carries the engine's name.
 *   - inputRows .. reservedCounts (QVADD_ENGINE_COUNTS_BYTES) is the model description's
 *     88-byte counts record.
 *
 * Fields that other parts of the code know under a second name (one field, two names):
 *   engine field        also called
 *   pool                instancePool
 *   flags               optFlags
 *   mode                distMode
 *   termCountOpt        optTermCount (copy of the options' termCount)
 *   terms               termArray
 *   scoreOutput[0..1]   outStoreParm1, outStoreParm2
 *   fitSettings.technique  fitTechnique
 *   fitSettings.maxIter    fitMaxIter
 *   fitSettings.fconv      fitFconv
 *   fitSettings.absFconv   fitAbsFconv
 *   status              (read as u32 by some callers; severities are 0..5)
 *   fitStatus           fitFailure
 *   timeInnerFit        timeInner
 *   rowBytes            carryBytes (both "the dimension record" and "the counts record")
 *   nColsPlus1          nColsAug
 *   threadCount         nWorkers
 *   nodeCount           nNodes
 *   nCovariates         nDistinctCov
 *   termCount           nTerms
 *   maxKnotDim          maxDataDim
 *   nDataKnotTerms      nPointSlots
 *   packedCols          packedSize
 *   packedColsAug       packedSizeAug
 *   pointBudget         pointChunk
 *   rowOffsets          covByteOffset
 *   roleVarA            freqVar (the frequency role variable; roleVarB is the weight)
 *   model               modelDesc
 *   sparseCross         classSparse
 *   buildDesign         classEffects
 *   ubreUnitScale       ubreWithScale
 *   gaussianIdentity    gaussIdentity
 *   coefficients        coef
 *   nTermsActive        nSplineTerms
 *   dataKnotTermCount   nDataTerms
 *   dataKnotPairs       dataTerms
 *   dimCounts           dataTermsByDim
 *   colMask             activeMask
 *   sweepA              sweepInner
 *   estimates           estParms
 *   aic, aicc, bic      statAIC, statAICC, statBIC
 *   edfTotal            statEDF
 *   residualDf          statResidDF
 *   penLogLik           statLogLik
 *   penalty             statPenalty
 *   criterionFinal      statCriterion
 *   scaleEstimate       scaleEst
 *   scaleDf             scaleDF
 *   powerEstimate       powerEst
 *   powerDf             powerDF
 *   scoreKept           scoreByTerm
 *   outputStores        scoreStores
 *   optimizers[0..2]    optInner, optSmooth, optFamily (QVADD_OPT_INNER ...)
 *   likHist             likeHist */
#ifndef QVADD_ENGINE_H
#define QVADD_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include "qvadd.h"
#include "qvadd_basis.h"
#include "qvadd_family.h"
#include "qvadd_hostdata.h"
#include "qvadd_row.h"
#include "qvhost.h"
#include "qvnr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Types the engine holds by pointer; each is defined by the code that owns it. */
struct QVADDInstance;
struct QVADDWorker;
struct QVADDTerm;
struct QVADDEffect;
struct QVADDDataTerm;
struct QVADDModelDesc;
struct QVADDScoreItem;
struct QVADDSweep;
struct QVOptimizer;
struct QVOptimizerExtension;
struct QVRowStore;
struct QVRowReader;
struct QVRowSource;
struct QVADDTaskTable;
struct QVADDFrameTable;

struct QVADDEffectLevel;

/* The rows of a pass whose log-likelihood term (or a derivative of it) is not finite: how
 * many, the first one's index in the data (from 0; -1 when the reader cannot say) and
 * values, and the kind of pass that found them (1 objective, 2 gradient, 3 Hessian). */
typedef struct QVADDRowFault {
    int64_t rows;
    int64_t index;
    double response, weight, offset, mean;
    int32_t pass;
    int32_t reserved0;
} QVADDRowFault;

/* A worker's result block: the values of the current row and the worker's partial sums.
 * Allocated zero-filled from the worker's main pool by the first pass that needs it
 * (qvaddWorkerResultEnsure, which sets limitLow and limitHigh missing) and kept from pass
 * to pass; its buffers come from the same pool. The eta-derivative callbacks of the
 * families write etaDeriv (also called etaOut) and nothing else. */
struct QVADDWorkerResult {
    double eta;         /* linear predictor of the current row */
    double invalidFreq; /* task 16: frequency of usable rows whose response is rejected */
    double llConst;     /* task 16: data-only log-likelihood constant */
    double etaDeriv[4]; /* outputs of the eta-derivative callbacks */
    double limitLow;    /* task 30: smallest lower confidence limit */
    double limitHigh;   /* task 30: largest upper confidence limit */
    uint64_t packedCap; /* capacity of packed, doubles */
    int32_t splineCols; /* spline columns per design-store row (task 6) */
    int32_t reserved0;
    double *row;                            /* row buffer of nColsPlus1 doubles */
    double *packed;                         /* packed symmetric accumulator */
    struct QVADDEffectLevel *effectLevels;  /* one entry per parametric effect */
    double *colVec;                         /* per-column vector of tasks 36, 37 and 30/31 */
    QVADDRowRecord record;                  /* the current row's record */
    double *basisWork;                      /* basis-evaluation scratch of tasks 6, 30, 31 */
    struct QVKeyedCollection **pointTrees;  /* task 1: collection per covariate count d (d-1) */
    void **pointLists;                      /* task 1: per slot: tree root, then list head */
    QVADDRowFault fault;                    /* objective passes: rows whose term is not finite */
    struct QVADDPointSamples *pointSamples; /* task 1: per slot: nodes of the list at a stride */
    /* Task 1's frequency-weighted sums of every spline covariate over the usable rows, then
     * their total frequency (covSumsCount doubles), which task 5 takes in place of its own
     * pass when covSumsReady; task 5 and the next task 1 clear the flag. */
    double *covSums;
    int32_t covSumsCount;
    int32_t covSumsReady;
};
QV_STATIC_ASSERT(offsetof(QVADDWorkerResult, etaDeriv) == 24, "QVADDWorkerResult.etaDeriv");
QV_STATIC_ASSERT(offsetof(QVADDWorkerResult, packedCap) == 72, "QVADDWorkerResult.packedCap");
QV_STATIC_ASSERT(offsetof(QVADDWorkerResult, record) == 120, "QVADDWorkerResult.record");

/* The engine's record of one optimizer run (64 bytes). */
typedef struct QVOptResult {
    int32_t status; /* result code of the run */
    int32_t iterations;
    int32_t evaluations;
    int32_t sinceHist; /* calls since the last history row */
    int32_t objCalls;  /* objective callbacks */
    int32_t gradCalls; /* gradient callbacks */
    int32_t hessCalls; /* Hessian callbacks */
    int32_t reserved0;
    double objective; /* objective at the last iteration */
    double objChange; /* its change */
    double maxGrad;   /* largest gradient element */
    double convValue; /* value of the satisfied convergence criterion */
} QVOptResult;
QV_STATIC_ASSERT(sizeof(QVOptResult) == 64, "QVOptResult is 64 bytes");

/* The settings of one optimizer run, as the options record holds them twice: for the
 * coefficient fit and for the smoothing-parameter search (72 bytes). A tolerance left
 * missing takes its default. */
typedef struct QVADDRunSettings {
    uint32_t technique; /* 0: technique of the run */
    uint32_t maxFunc;   /* 4: limit on function calls (0: none) */
    double maxIter;     /* 8: iteration limit */
    double fconv;       /* 16: relative objective-change tolerance (missing: QVADD_DEFAULT_FCONV) */
    double absFconv;    /* 24: absolute objective-change tolerance (missing: 0) */
    double absconv;     /* 32: stop when the objective reaches this value */
    double absgconv;    /* 40: absolute gradient tolerance */
    double absxconv;    /* 48: absolute parameter-change tolerance */
    double xconv;       /* 56: relative parameter-change tolerance */
    double gconv;       /* 64: relative gradient tolerance (missing: 1e-7) */
} QVADDRunSettings;
QV_STATIC_ASSERT(offsetof(QVADDRunSettings, gconv) == 64, "QVADDRunSettings.gconv");
QV_STATIC_ASSERT(sizeof(QVADDRunSettings) == 72, "QVADDRunSettings is 72 bytes");

/* A criterion function of the smoothing search: (engine) -> status. */
typedef QVStatus (*QVADDCriterionFn)(struct QVADDEngine *engine);

/* Indices of QVADDEngine.optimizers. */
#define QVADD_OPT_INNER  0 /* inner penalized fit and parametric fit */
#define QVADD_OPT_SMOOTH 1 /* smoothing-parameter search */
#define QVADD_OPT_FAMILY 2 /* family-parameter fit */
/* The relative objective tolerance of the fits' searches when none is set (the optimizer's
   own default). */
#define QVADD_DEFAULT_FCONV 2.107342425544702e-08

/* Sizes of the two host records the engine holds copies of. */
#define QVADD_ENGINE_OPTIONS_BYTES 576
#define QVADD_ENGINE_COUNTS_BYTES  88
/* Units of the shared text buffer. */
#define QVADD_TEXT_BUF_UNITS 1024

struct QVADDRelativeSearch;

struct QVADDEngine {
    /* ---- head ---- */
    QVPool *pool;                   /* the instance pool "WORKPOOL" */
    struct QVADDInstance *instance; /* the owning instance; its first word is the journal */

    /* ---- options copy: the options record, byte for byte ---- */
    uint32_t flags;             /*   0: 0x10 skip points with a missing coordinate; 0x200, 0x400
                                                sparse cross products; 0x800 tasks 36/37; 0x2000 Covariance */
    int32_t threads;            /*   4: worker threads wanted (< 1: "host.cpucount") */
    uint8_t optReserved8[12];   /*   8 */
    int32_t termCountOpt;       /*  20: term records of the options */
    void *channel;              /*  24: node channel (modes 1 and 2) */
    uint8_t optReserved32[10];  /*  32 */
    uint8_t prefixMessages;     /*  42: the engine writes prefixed message lines itself */
    uint8_t noTables;           /*  43: no "ModelInfo" and no fit tables */
    uint8_t optReserved44[4];   /*  44 */
    void *design;               /*  48: the host's design description */
    uint32_t mode;              /*  56: 0 local, 1 coordinator, 2 data node */
    uint8_t optReserved60[4];   /*  60 */
    double alpha;               /*  64: alpha of the component plot limits */
    double scaleStart;          /*  72: start of the dispersion/shape search; missing = none */
    double scaleLower;          /*  80: its lower bound; missing = default */
    double scaleUpper;          /*  88: its upper bound; missing = default */
    double scaleFixed;          /*  96: fixed dispersion or shape; missing = estimated */
    double gamma;               /* 104: gamma of the criteria (>= 1 after creation) */
    uint8_t optReserved112[8];  /* 112 */
    uint32_t fitRoute;          /* 120: 0 outer iteration, else performance iteration */
    uint32_t scaleMethod;       /* 124: QVADDScaleMethod (qvadd_instance.h) */
    uint32_t criterion;         /* 128: 1 GCV, 2 UBRE, 3 GACV, 0 by the route's rule */
    uint32_t eigenMethod;       /* 132: eigen route of the spline bases (QVADDEigenMethod) */
    int32_t seed;               /* 136: positive: seed of the random stream */
    uint32_t linkCode;          /* 140: 1 identity .. 8 reciprocal square; 0 = family default */
    uint32_t distCode;          /* 144: 1 normal .. 9 Tweedie */
    int32_t infoVariantOpt;     /* 148: the options' infoVariant (see infoVariant) */
    uint8_t optReserved152[4];  /* 152 */
    uint32_t testMethod;        /* 156: tests of smooth components */
    uint8_t fitFlagOpt;         /* 160: the options' fitFlag (see fitFlag) */
    uint8_t optReserved161[23]; /* 161 */
    double tweediePower;        /* 184: fixed Tweedie power; missing = estimated */
    uint8_t optReserved192[8];  /* 192 */
    double saddleShift;         /* 200: constant of the Tweedie saddlepoint form */
    uint8_t optReserved208[8];  /* 208 */
    double logFloor;            /* 216: eps of the floored logarithms */
    uint8_t optReserved224[48]; /* 224 */
    double sweepTol;            /* 272: tolerance of the inner-fit sweep */
    uint8_t optReserved280[32]; /* 280 */
    /* 312: optimizer settings, 176 bytes */
    QVADDRunSettings fitSettings;    /* 312: the coefficient fit (maxIter missing: 200) */
    double fitInstep;                /* 384: initial step or trust radius */
    QVADDRunSettings smoothSettings; /* 392: the smoothing-parameter search */
    uint32_t fitFconvRuns;           /* 464: iterations fconv must hold (0: 1) */
    uint32_t fitAbsFconvRuns;        /* 468: the same for absFconv (0: 1) */
    uint32_t fitXconvRuns;           /* 472 */
    uint32_t fitAbsxconvRuns;        /* 476 */
    uint32_t smoothFconvRuns;        /* 480 */
    uint32_t smoothAbsFconvRuns;     /* 484 */
    uint8_t optReserved488[16];      /* 488 */
    struct QVADDTerm *terms;         /* 504: the host's term records */
    const char *infoText;            /* 512: counted 8-bit text, first row of "ModelInfo" */
    int32_t infoTextLen;             /* 520 */
    uint8_t optReserved524[4];       /* 524 */
    void *hostContext;               /* 528: parent of the journals, formatting context */
    uint32_t reportSetting;          /* 536: passed in the table-factory request */
    uint8_t optReserved540[4];       /* 540 */
    QVTranscoder *transcoder;        /* 544 */
    uint8_t optReserved552[8];       /* 552 */
    void *scoreOutput[2];            /* 560: host values of the scoring output-store descriptor */
    /* ---- end of the options copy ---- */

    uint8_t msgPrefix; /* copy of prefixMessages */
    uint8_t reserved1[3];
    int32_t status;     /* highest message severity issued so far (0, 2, 3, 4, ...) */
    uint32_t fitStatus; /* failure code of the fit; non-zero suppresses the fit tables */
    uint32_t reserved2;

    /* ---- times, seconds ---- */
    double timeStart;    /* clock at creation */
    double timeCreate;   /* duration of creation */
    double timeTimer;    /* accumulated by the timer operation */
    double timeBasis;    /* building the spline bases */
    double timeRun;      /* the run after the bases, tables included */
    double timeScore;    /* scoring requests */
    double timePasses;   /* first cross-product pass and scoring passes */
    double timeInnerFit; /* inner penalized fit */
    double timeEdf;      /* degrees-of-freedom computation */

    /* ---- model counts and sizes ---- */
    /* modelCounts: the model description's 88-byte counts record */
    uint64_t inputRows;         /* first word: 0 means no input rows */
    double nObs;                /* observations used */
    int32_t nParmCols;          /* parametric columns (1 = intercept only) */
    int32_t rowBytes;           /* bytes of input columns the scoring pass carries over */
    uint8_t reservedCounts[64]; /* further counts of the fitting code */
    /* end of modelCounts */
    int32_t nCols;               /* total columns p */
    int32_t nColsPlus1;          /* p + 1 */
    int32_t nParmPlus1;          /* parametric columns + 1 */
    int32_t threadCount;         /* number of workers */
    int32_t nodeCount;           /* data nodes (attribute 6) */
    int32_t nodeIndex;           /* this node's index (attribute 7) */
    int32_t nCovariates;         /* distinct covariates of all spline terms */
    int32_t roleCounts[4];       /* three counts of the role record, then its fourth */
    int32_t nEffects;            /* effects of the parametric part */
    int32_t termCount;           /* spline term records */
    int32_t nSmoothEst;          /* smoothing parameters to estimate */
    int32_t nTermCovariates;     /* covariates of the terms with a basis */
    int32_t maxKnotDim;          /* largest covariate count of the data-knot terms (>= 1) */
    int32_t nDataKnotTerms;      /* data-knot terms (distinct-point slots) */
    int32_t cpuCount;            /* "host.cpucount" when it was read */
    int64_t packedParm;          /* q(q+1)/2 */
    int64_t packedParmAug;       /* (q+1)(q+2)/2 */
    int64_t packedCols;          /* p(p+1)/2 */
    int64_t packedColsAug;       /* (p+1)(p+2)/2 */
    int64_t pointBudget;         /* 100 x data-knot terms */
    struct QVADDWorker *workers; /* the worker array */
    double startAdjust;          /* c of the starting means (0.25) */
    double plotAlpha;            /* copy of alpha */
    double totalWeight;          /* total weight of the observations */
    int64_t scratchCap;          /* capacity of scratch in doubles */
    double *scratch;             /* work-pool buffer of attribute 21 and the fitting code */
    double *covMeans;            /* one mean per distinct covariate (task 5) */
    int32_t nParms;              /* parameters of the inner fit */
    int32_t nCoef;               /* coefficients */
    uint32_t seedUsed;           /* seed the random stream uses (low 32 bits) */
    uint32_t reserved3;
    int32_t *rowOffsets;       /* per distinct covariate: byte offset in a row, or -1 */
    double tweedieSaddleShift; /* c of the Tweedie saddlepoint form */
    int32_t infoVariant;       /* options' infoVariant, 0 taken as 1 */
    uint32_t reserved4;
    void *responseVar; /* host record of the response variable */
    void *roleVarA;    /* host records of the optional role variables, or null */
    void *trialsVar;
    void *roleVarB;
    void *offsetVar;
    void *designRef; /* copy of design */

    /* ---- family and fit flags ---- */
    uint8_t canonicalLink;    /* the link is the distribution's canonical default */
    uint8_t sparseCross;      /* the first pass accumulates cross products per effect */
    uint8_t buildDesign;      /* some effect builds its design columns per row */
    uint8_t fitFlag;          /* from fitFlagOpt */
    uint8_t hasScale;         /* a dispersion or shape parameter exists */
    uint8_t ubreUnitScale;    /* UBRE fixes the dispersion at 1 */
    uint8_t scaleInParms;     /* the dispersion or shape is among the optimized parameters */
    uint8_t gaussianIdentity; /* normal with the identity link */
    uint8_t shapeInParms;     /* negative-binomial k estimated jointly with the coefficients */
    uint8_t reserved5[7];
    double *coefficients;    /* coefficients, then estimated dispersion and power */
    uint8_t tweedieEstScale; /* Tweedie dispersion estimated */
    uint8_t tweedieEstPower; /* Tweedie power estimated */
    uint8_t tweedieExact;    /* Tweedie passes use the exact density */
    uint8_t reserved6[5];

    /* ---- per-model objects ---- */
    QVPool *workPool; /* work pool of the current model; reset destroys it */
    int32_t effectCount;
    int32_t nParmActive;  /* parametric columns not aliased */
    int32_t nTermsActive; /* spline terms not aliased */
    int32_t effectCount2;
    int32_t dataKnotTermCount; /* entries of dataKnotPairs */
    uint32_t reserved7;
    struct QVADDEffect *effects;
    struct QVADDTerm *termCopy;          /* the engine's copy of the term array */
    struct QVADDDataTerm *dataKnotPairs; /* {term, slot} of the data-knot terms */
    int32_t *dimCounts;                  /* data-knot terms per covariate count 1..maxKnotDim */
    int32_t *termCols;                   /* column count per term */
    char *colMask;                       /* '1' kept, '0' aliased, one per column */
    struct QVADDSweep *sweepA;
    struct QVADDSweep *sweepB;
    QVADDFamily family; /* the forty family and link callbacks */
    double *estimates;  /* estimates of the kept columns, column order */
    double *covariance; /* packed covariance of the estimates */
    double aic;
    double aicc;
    double bic;
    double edfTotal;
    double residualDf;
    double penLogLik; /* log likelihood less half the penalty */
    double penalty;
    double criterionFinal;
    double scaleEstimate;
    double scaleStdErr;
    double scaleDf;
    double powerEstimate;
    double powerStdErr;
    double powerDf;
    uint32_t scoreCount; /* items of the current scoring request */
    uint32_t reserved8;
    struct QVADDScoreItem *scoreItems;
    double scoreAlpha;
    uint32_t scoreKept; /* the request's last 32-bit field (per-term flag) */
    uint32_t reserved9;
    struct QVRowStore **outputStores; /* per-worker scoring output stores (task 29) */
    struct QVRowStore **designStores; /* per-worker design-row stores */
    struct QVADDModelDesc *model;     /* the host's model description (set code 14) */
    void *resultHandle;               /* the host's result handle (set code 13) */
    QVTableFactory *tableFactory;     /* made on first use */
    struct QVOptimizer *optimizers[3];

    /* ---- siblings and services ---- */
    QVClockExtension *clock;
    QVReportExtension *reportExt;
    struct QVOptimizerExtension *optimizerExt;
    QVExtension *readerExt;
    QVExtension *keyedExt;
    char16_t textBuf[QVADD_TEXT_BUF_UNITS]; /* message texts and formatted column names */
    char16_t *msgBuf;                       /* prefixed message lines; grows, never shrinks */
    int64_t msgBufCap;                      /* its capacity in units (0 without a buffer) */
    QVEvent **doneEvents;                   /* the workers' done events */
    int32_t interrupted;   /* an interrupt of the calling thread not yet delivered */
    int32_t abortDepth;    /* abort points armed on the calling thread */
    void *jumpArea;        /* jump area of that interrupt */
    void *interruptReg;    /* registration of that callback */
    int64_t interruptCode; /* code passed to that callback */
    QVNotifier *notifier;
    QVLogger *logger;               /* "App.qv.qvstat.qvadd" */
    qvnrstream stream;              /* the embedded random stream */
    QVADDCriterionFn critObjective; /* criterion slots of the smoothing search */
    QVADDCriterionFn critGradient;
    QVADDCriterionFn critHessian;

    /* ---- optimizer runs, read by the history and convergence tables ---- */
    QVTable *likHist;        /* "LikelihoodHist" */
    QVTable *smoothHist;     /* "SmoothingHist" */
    int32_t nSmooth;         /* smoothing parameters M */
    uint32_t innerWarmStart; /* the inner fit starts at the coefficients it is given */
    int64_t nOptParms;
    double *optGradient;
    double *smoothParms;
    double *smoothGradient;
    int32_t smoothOptStatus;
    int32_t smoothIter;
    int32_t smoothEvalCount;
    uint32_t reserved12;
    double smoothObjective;
    double smoothObjChange;
    double smoothMaxGrad;
    int32_t fitOptStatus;
    int32_t iterCount;
    int32_t optEvalCount;
    uint32_t reserved13;
    double optObjective;
    double optObjChange; /* missing at iteration 0 */
    double optMaxGrad;

    /* ---- per-run values of the data passes and the fitting code ---- */
    /* model set-up */
    double respEvents;                          /* events total of an events/trials response */
    double respTrials;                          /* trials total */
    double respWeight;                          /* total weight of the response summary */
    void *varInfo;                              /* the host's variable-information object */
    void *plotRequest;                          /* the host's plot-data request (slot 9) */
    uint8_t setUpDone;                          /* end of the task-16 set-up */
    struct QVADDRelativeSearch *relativeSearch; /* the search the relative callbacks serve */
    uint8_t familyParmPass;                     /* passes work on the family parameter alone */
    uint8_t allUnpenalized;                     /* every term fixed with no smoothing parameter */
    uint8_t tweedieZeroBound;                   /* estimated Tweedie power with zero responses */
    uint8_t splineScaled;  /* tasks 36 and 37 rescaled the spline columns and penalties */
    uint8_t fitLeading;    /* a coordinator's fit: every task it starts is announced */
    uint8_t radialInPlace; /* task 3 writes in place: 1 into every term's radial matrix made
                                 before it, 2 only into the terms that hold one */
    uint8_t innerAtBound;  /* the last inner fit ended held where no step lowers its objective (a
                              fitted mean at the bound of its range) */
    uint8_t zeroBarrier;   /* zeroFloor is set: the fit's counts of 0 enter as zeroFloor */
    uint8_t innerProbe;    /* the inner fit serves a probe of the search's end: its criterion
                              value alone, judged by a margin, not its coefficients */
    /* from the first inner fit held at the bound 0 of the means of counts under the identity
       link to the end of the fit: the response of the rows whose response is 0, in the
       objective, gradient and Hessian passes (a barrier t log mu, t = 2 zeroFloor, that
       keeps their means above 0 and within t of the minimum on the closed range) */
    double zeroFloor;
    /* radial matrices one term at a time (a local run): the eigen routes have task 3 fill
       radialOne, sized for the largest term, with the matrix of the term they reach */
    double *radialOne;
    int32_t radialTerm;    /* the term whose matrix radialOne holds; -1 none */
    QVStatus radialStatus; /* a failed task 3 there: the eigen step ends with it */
    /* aliasing step */
    int32_t *effectKept;
    int32_t *colMap;
    double *startSwept;
    /* a power of two per parametric column (nParmCols of them) that its values enter the
       passes times, where its squares leave the doubles' range (parmScaled set); the
       estimates and their covariance are those of the scaled columns */
    double *parmScale;
    uint8_t parmScaled;
    double *reducedPenalties;
    double *penaltyBlock;
    double nSwept;
    double aliasTol;
    double cholTol;
    double ridge;
    /* pass outputs */
    double objScale;
    double objValue;
    double *gradOut;
    double *hessOut;
    double pearsonValue;
    double *pearsonGrad;
    double *pearsonHess;
    double familyObj;
    double familyObjScale;
    double *familyGradOut;
    double *familyHessOut;
    uint64_t familyDim;
    /* inner fit */
    double *coefLower;
    double *coefUpper;
    uint64_t innerDim; /* nCoef + shapeInParms */
    uint64_t innerPacked;
    double *penHess;
    char *pivotFlags;
    QVOptResult innerResult;
    uint32_t startDerivs;
    uint32_t smoothXconvRuns;    /* not in the options record: 0 */
    uint32_t smoothAbsxconvRuns; /* not in the options record: 0 */
    uint32_t reserved15;
    /* smoothing search */
    double *rho;
    uint64_t rhoCount;
    double *rhoLower;
    double *rhoUpper;
    uint64_t rhoPacked;
    double *rhoEvaluated;  /* rho of the last criterion evaluation (nSmooth doubles), or null */
    double *rhoShift;      /* log penalty scale of each estimated term (nSmooth doubles, then room
                         for nSmooth more: the history's log lambdas), or null: the search's
                         point is relative to it, lambda = exp(rho + rhoShift) */
    double critShift;      /* the smoothing optimizer sees the criterion minus this offset */
    double devianceBase;   /* taken off the deviance in GCV: the binomial events/trials
                              deviance at the saturated means (the deviance is measured from
                              zero, and in GCV's numerator that constant moves the minimum) */
    double unitEndRows;    /* binary and binomial fits alone: rows whose fitted probability was
                              within 10 eps of 0 or 1 at the last objective pass (task 13) */
    double zeroEndRows;    /* Poisson identity fits outside the barrier with zeroFloor set (the
                              performance route): counts of 0 whose fitted mean was not above
                              zeroFloor at the last objective pass (task 13) */
    int32_t smoothAtBound; /* estimated terms whose last search ended at a bound */
    int32_t familyAtBound; /* estimated family parameters that ended at a bound */
    uint8_t scaleBoundsDefault; /* 1: scaleLower is the default, 2: scaleUpper is */
    int32_t critInForce;        /* the criterion in the search's slots (QVADD_CRIT_*), 0 none */
    double *innerKept; /* the last inner fit's state at its solution (qvaddInnerKeepBegin) */
    struct QVADDInnerEvals *innerEvals; /* the inner fit's Hessian-level evaluations (one fit) */
    struct QVADDInnerStart *innerStart; /* the Hessian-level evaluation at the intercept-only
                                           start, held over a smoothing search's inner fits */
    double *work;
    uint64_t workSize;
    double criterionValue;
    double *critGradOut;
    double *critHessOut;
    QVOptResult smoothResult;
    double ubreScale;
    /* family parameters */
    double *familyPoint;
    double *familyLower;
    double *familyUpper;
    QVOptResult familyResult;
    double tweediePowerStart; /* missing: 1.75 */
    /* further times, seconds */
    double timeDerivs;
    double timeGrad;
    double timeHess;
    double timePlot;
    double timeSearch;

    /* ---- frame ---- */
    const struct QVADDTaskTable
        *taskTable; /* set-ups, bodies and merges the runner uses; instance creation installs
                       the built-in table (null: no task runs) */
    const struct QVADDFrameTable
        *frameTable; /* spline bases, aliasing, fit and fit tables of a run; null: built-in */
    QVADDSplineBasis *basisBlock; /* the basis records the engine made last (instance pool) */
    int64_t basisBlockCount;      /* records in that block */
    /* called as each task starts, before its set-up; the fit installs it while a coordinator
       fits, so that the data nodes learn the task (null: nothing is told) */
    void (*taskAnnounce)(QVADDEngine *engine, uint32_t code);
    /* the rows of the last failed objective, gradient or Hessian pass whose terms are not
       finite, over the workers; cleared when a pass of the same kind succeeds */
    QVADDRowFault rowFault;
    /* what vector operation 12 of task 26 runs on every worker, with its argument (null
       outside such a round) */
    QVStatus (*workerCall)(struct QVADDWorker *worker, void *arg);
    void *workerCallArg;
};

#define QVADD_ENGINE_OPT_AT(member, n)                                                             \
    QV_STATIC_ASSERT(offsetof(QVADDEngine, member) - offsetof(QVADDEngine, flags) == (n),          \
                     "options copy: " #member)
QVADD_ENGINE_OPT_AT(threads, 4);
QVADD_ENGINE_OPT_AT(termCountOpt, 20);
QVADD_ENGINE_OPT_AT(channel, 24);
QVADD_ENGINE_OPT_AT(prefixMessages, 42);
QVADD_ENGINE_OPT_AT(noTables, 43);
QVADD_ENGINE_OPT_AT(design, 48);
QVADD_ENGINE_OPT_AT(mode, 56);
QVADD_ENGINE_OPT_AT(alpha, 64);
QVADD_ENGINE_OPT_AT(scaleStart, 72);
QVADD_ENGINE_OPT_AT(scaleFixed, 96);
QVADD_ENGINE_OPT_AT(gamma, 104);
QVADD_ENGINE_OPT_AT(fitRoute, 120);
QVADD_ENGINE_OPT_AT(criterion, 128);
QVADD_ENGINE_OPT_AT(seed, 136);
QVADD_ENGINE_OPT_AT(linkCode, 140);
QVADD_ENGINE_OPT_AT(distCode, 144);
QVADD_ENGINE_OPT_AT(infoVariantOpt, 148);
QVADD_ENGINE_OPT_AT(testMethod, 156);
QVADD_ENGINE_OPT_AT(fitFlagOpt, 160);
QVADD_ENGINE_OPT_AT(tweediePower, 184);
QVADD_ENGINE_OPT_AT(saddleShift, 200);
QVADD_ENGINE_OPT_AT(logFloor, 216);
QVADD_ENGINE_OPT_AT(sweepTol, 272);
QVADD_ENGINE_OPT_AT(fitSettings, 312);
QVADD_ENGINE_OPT_AT(fitInstep, 384);
QVADD_ENGINE_OPT_AT(smoothSettings, 392);
QVADD_ENGINE_OPT_AT(fitFconvRuns, 464);
QVADD_ENGINE_OPT_AT(smoothAbsFconvRuns, 484);
QVADD_ENGINE_OPT_AT(optReserved488, 488);
QVADD_ENGINE_OPT_AT(terms, 504);
QVADD_ENGINE_OPT_AT(infoText, 512);
QVADD_ENGINE_OPT_AT(infoTextLen, 520);
QVADD_ENGINE_OPT_AT(hostContext, 528);
QVADD_ENGINE_OPT_AT(reportSetting, 536);
QVADD_ENGINE_OPT_AT(transcoder, 544);
QVADD_ENGINE_OPT_AT(scoreOutput, 560);
QVADD_ENGINE_OPT_AT(msgPrefix, QVADD_ENGINE_OPTIONS_BYTES);
#undef QVADD_ENGINE_OPT_AT
QV_STATIC_ASSERT(offsetof(QVADDEngine, flags) % 8 == 0, "options copy is 8-aligned");
QV_STATIC_ASSERT(offsetof(QVADDEngine, nCols) - offsetof(QVADDEngine, inputRows) ==
                     QVADD_ENGINE_COUNTS_BYTES,
                 "modelCounts is 88 bytes");
QV_STATIC_ASSERT(offsetof(QVADDEngine, nObs) - offsetof(QVADDEngine, inputRows) == 8,
                 "modelCounts.nObs");
QV_STATIC_ASSERT(offsetof(QVADDEngine, nParmCols) - offsetof(QVADDEngine, inputRows) == 16,
                 "modelCounts.nParmCols");
QV_STATIC_ASSERT(offsetof(QVADDEngine, rowBytes) - offsetof(QVADDEngine, inputRows) == 20,
                 "modelCounts.rowBytes");
QV_STATIC_ASSERT(offsetof(QVADDEngine, inputRows) % 8 == 0, "modelCounts is 8-aligned");
QV_STATIC_ASSERT(sizeof(QVADDModelCounts) == QVADD_ENGINE_COUNTS_BYTES,
                 "modelCounts holds the host's counts record");
QV_STATIC_ASSERT(offsetof(QVADDEngine, family) % 8 == 0, "family block is 8-aligned");

#ifdef __cplusplus
}

/* The span of the options copy (QVADD_ENGINE_OPTIONS_BYTES from here) and of the counts
 * record copy (QVADD_ENGINE_COUNTS_BYTES). Instance creation and model set-up copy the
 * host's records to these addresses. */
inline void *qvaddEngineOptions(QVADDEngine *engine) { return &engine->flags; }
inline void *qvaddEngineCounts(QVADDEngine *engine) { return &engine->inputRows; }

/* The default search range of an estimated family parameter. A dispersion scales with the
 * data's units (the normal phi as their square, the inverse-Gaussian one as their reciprocal),
 * so no fixed bound can hold for it: its floor is this share of the response's variance in the
 * dispersion's units (qvaddDispersionFloor), and it has no ceiling. The gamma shape and the
 * negative-binomial k have no units; the shape's ceiling is where its log-likelihood, a
 * difference of terms of the size of a row's shape nu w, keeps about 8 digits: the shape's
 * default range is these bounds over the mean weight (qvaddDispersionFloor). */
inline constexpr double QVADD_DISPERSION_FLOOR_SHARE = 1e-30;
inline constexpr double QVADD_DISPERSION_FLOOR = 2.2250738585072014e-308; /* DBL_MIN */
inline constexpr double QVADD_GAMMA_SHAPE_FLOOR = 1e-8;
inline constexpr double QVADD_GAMMA_SHAPE_CEILING = 1e8;

/* The dispersion that a given family parameter (scaleFixed) stands for, as the UBRE criteria
 * use it: a gamma shape gives its reciprocal, and the negative-binomial k is no dispersion at
 * all (that family's dispersion is 1); otherwise the value itself. */
inline double qvaddFixedDispersion(const QVADDEngine *engine) {
    if (engine->distCode == QVADD_DIST_NEG_BIN) return 1.0;
    if (engine->distCode == QVADD_DIST_GAMMA) return 1.0 / engine->scaleFixed;
    return engine->scaleFixed;
}

/* Catalogue numbers of the family installation. */
#define QVADD_MSG_TWEEDIE_PERFORMANCE                                                              \
    0x86FFC829u                              /* note: Tweedie fitted by performance iteration */
#define QVADD_MSG_UNKNOWN_FAMILY 0x86FFC803u /* error: distribution or link code not known */

/* Fills engine->family from distCode and linkCode (a link code of 0 becomes the
 * distribution's default and is written back), sets the family flags and puts the
 * dispersion (shape) search range in order, as qvaddSetFamilyCallbacks does, but issues no
 * message: true when it moved a Tweedie fit from the outer route to the performance route,
 * which qvaddSetFamilyCallbacks then tells the user. */
bool qvaddInstallFamily(QVADDEngine *engine);

/* True when the engine's distribution and link codes are known ones, so that the family
 * block holds every slot the passes and the fitting code call. */
bool qvaddFamilyKnown(const QVADDEngine *engine);
#endif

#endif
