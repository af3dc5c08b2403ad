// The table of task codes: for every code its set-up (distributed modes), its per-thread
// body and its merge, and the selectors through which the objective, gradient, Hessian,
// family-parameter and scoring passes pick their body.
#include "qvadd_engine.h"
#include "qvadd_family.h"
#include "qvadd_messages.h"
#include "qvadd_instance.h"
#include "qvadd_passes.h"
#include "qvadd_points.h"
#include "qvadd_radial.h"

namespace {

constexpr QVADDTaskEntry entry(QVADDTaskSetupFn setup, QVADDTaskBodyFn body, QVADDTaskMergeFn merge,
                               bool always = false) {
    return QVADDTaskEntry{
        setup, body, merge, static_cast<uint8_t>(always ? 1 : 0), {0, 0, 0, 0, 0, 0, 0}};
}

constexpr bool kAlways = true;
constexpr QVADDTaskSetupFn kSetupParms = qvaddTaskSetupParms;

QVStatus runSelected(QVADDWorker *worker);

// Task 1 picks its body by the missing-coordinate flag.
QVStatus task1Body(QVADDWorker *worker) { return runSelected(worker); }

const QVADDTaskTable kTable = {{
    /*  0 */ entry(nullptr, nullptr, nullptr),
    // The merge of 1 runs whatever the status: a failed pass still releases its collections.
    /*  1 distinct points */ entry(nullptr, task1Body, qvaddTask1Merge, kAlways),
    /*  2 knot hand-out: set-up only */ entry(qvaddTask2Setup, nullptr, nullptr),
    // The merges of 3 to 5 run whatever the status, for the failure flag of the distributed
    // modes.
    /*  3 kernel matrix */ entry(qvaddTask3Setup, qvaddTask3Kernel, qvaddTask3Merge, kAlways),
    /*  4 null space */ entry(nullptr, qvaddTask4Poly, qvaddTask4Merge, kAlways),
    /*  5 covariate means */ entry(nullptr, qvaddTask5Means, qvaddTask5Merge, kAlways),
    /*  6 basis rows */ entry(qvaddTask6Setup, qvaddTask6Basis, qvaddTask6Merge),
    /*  7 centring */ entry(qvaddTask7Setup, qvaddTask7Constrain, nullptr),
    // The array merges of 8 to 12 run whatever the status: in the distributed modes every
    // process first learns whether one failed, so that none waits in an exchange that a
    // failed process skips.
    /*  8 starting cross products */ entry(nullptr, qvaddTask8CrossStart, qvaddTask8Merge, kAlways),
    /*  9 */ entry(nullptr, qvaddTask9Cross, qvaddTask8Merge, kAlways),
    /* 10 */ entry(nullptr, qvaddTask10Cross, qvaddTask8Merge, kAlways),
    /* 11 test cross products */ entry(nullptr, qvaddTask11Cross, qvaddTask8Merge, kAlways),
    /* 12 */ entry(nullptr, qvaddTask12Cross, qvaddTask8Merge, kAlways),
    /* 13 objective */
    entry(kSetupParms, qvaddTaskObjectiveSelect, qvaddTaskObjectiveMerge, kAlways),
    /* 14 gradient */ entry(kSetupParms, qvaddTaskGradientSelect, qvaddTaskGradientMerge, kAlways),
    /* 15 Hessian */ entry(kSetupParms, qvaddTaskHessianSelect, qvaddTaskHessianMerge, kAlways),
    /* 16 log-likelihood constant */
    entry(qvaddTask16Setup, qvaddTask16LoglikConst, qvaddTask16Merge, kAlways),
    /* 17 parametric log-likelihood */
    entry(kSetupParms, qvaddTask17ScaleStat, qvaddTask17Merge, kAlways),
    /* 18 Pearson objective */
    entry(kSetupParms, qvaddTaskObjectiveSelect, qvaddTask18Merge, kAlways),
    /* 19 Pearson gradient */
    entry(kSetupParms, qvaddTaskGradientSelect, qvaddTask19Merge, kAlways),
    /* 20 Pearson Hessian */ entry(kSetupParms, qvaddTaskHessianSelect, qvaddTask20Merge, kAlways),
    /* 21 working cross products */
    entry(kSetupParms, qvaddTask21CrossWork, qvaddTask21Merge, kAlways),
    /* 22 */ entry(kSetupParms, qvaddTask22CrossWork, qvaddTask21Merge, kAlways),
    /* 23 deviance objective */
    entry(kSetupParms, qvaddTaskObjectiveSelect, qvaddTaskObjectiveMerge, kAlways),
    /* 24 deviance gradient */
    entry(kSetupParms, qvaddTaskGradientSelect, qvaddTaskGradientMerge, kAlways),
    /* 25 deviance Hessian */
    entry(kSetupParms, qvaddTaskHessianSelect, qvaddTaskHessianMerge, kAlways),
    /* 26 vector operation */ entry(nullptr, qvaddTask26VectorOp, qvaddTask26Merge),
    // The merges of 27 and 28 sum a failure flag over every process first.
    /* 27 Hessian derivatives */
    entry(qvaddSendParms, qvaddTask27Select, qvaddTask27Merge, kAlways),
    /* 28 second derivatives */
    entry(qvaddSendHessian, qvaddTask28Select, qvaddTask27Merge, kAlways),
    /* 29 scoring: the merge step collects the output stores itself */
    entry(qvaddTask29Setup, qvaddTaskScoreSelect, nullptr),
    /* 30 plot data, one covariate */ entry(nullptr, qvaddTask30PlotData1, qvaddTask30Merge),
    /* 31 plot data, two covariates */ entry(nullptr, qvaddTask31PlotData2, nullptr),
    /* 32 dot products */ entry(nullptr, qvaddTask32DotSplit, qvaddTask32Merge),
    /* 33 */ entry(nullptr, qvaddTask33Dot, qvaddTask32Merge),
    /* 34 p-value grid */ entry(nullptr, qvaddTask34PValueGrid, qvaddTask34Merge),
    /* 35 knot grid */ entry(nullptr, qvaddTask35GridFill, nullptr),
    /* 36 column sums */ entry(nullptr, qvaddTask36ColumnSums, qvaddTask36Merge, kAlways),
    /* 37 column products */ entry(nullptr, qvaddTask37ScaleColumns, qvaddTask37Merge),
}};

constexpr QVADDSelectBodies kSelectBodies = [] {
    QVADDSelectBodies b{};
    b.bodies[static_cast<int32_t>(QVADDSelectBody::ObjectiveParametric)] =
        qvaddTaskObjectiveParametric;
    b.bodies[static_cast<int32_t>(QVADDSelectBody::ObjectiveSmooth)] = qvaddTaskObjectiveSmooth;
    b.bodies[static_cast<int32_t>(QVADDSelectBody::ObjectiveSmoothIntercept)] =
        qvaddTaskObjectiveSmoothIntercept;
    using SB = QVADDSelectBody;
    b.bodies[static_cast<int32_t>(SB::GradientParametric)] = qvaddTaskGradientParametric;
    b.bodies[static_cast<int32_t>(SB::GradientSmooth)] = qvaddTaskGradientSmooth;
    b.bodies[static_cast<int32_t>(SB::GradientSmoothScale)] = qvaddTaskGradientSmoothScale;
    b.bodies[static_cast<int32_t>(SB::GradientSmoothIntercept)] = qvaddTaskGradientSmoothIntercept;
    b.bodies[static_cast<int32_t>(SB::GradientSmoothInterceptScale)] =
        qvaddTaskGradientSmoothInterceptScale;
    b.bodies[static_cast<int32_t>(SB::ObjectiveParametricTweedie)] =
        qvaddTaskObjectiveParametricTweedie;
    b.bodies[static_cast<int32_t>(SB::ObjectiveSmoothTweedie)] = qvaddTaskObjectiveSmoothTweedie;
    b.bodies[static_cast<int32_t>(SB::ObjectiveSmoothInterceptTweedie)] =
        qvaddTaskObjectiveSmoothInterceptTweedie;
    b.bodies[static_cast<int32_t>(SB::GradientParametricTweedie)] =
        qvaddTaskGradientParametricTweedie;
    b.bodies[static_cast<int32_t>(SB::GradientSmoothTweedie)] = qvaddTaskGradientSmoothTweedie;
    b.bodies[static_cast<int32_t>(SB::GradientSmoothInterceptTweedie)] =
        qvaddTaskGradientSmoothInterceptTweedie;
    b.bodies[static_cast<int32_t>(SB::HessianParametric)] = qvaddTaskHessianParametric;
    b.bodies[static_cast<int32_t>(SB::HessianSmooth)] = qvaddTaskHessianSmooth;
    b.bodies[static_cast<int32_t>(SB::HessianSmoothScale)] = qvaddTaskHessianSmoothScale;
    b.bodies[static_cast<int32_t>(SB::HessianSmoothIntercept)] = qvaddTaskHessianSmoothIntercept;
    b.bodies[static_cast<int32_t>(SB::HessianSmoothInterceptScale)] =
        qvaddTaskHessianSmoothInterceptScale;
    b.bodies[static_cast<int32_t>(SB::Task27Smooth)] = qvaddTask27Smooth;
    b.bodies[static_cast<int32_t>(SB::Task27SmoothShape)] = qvaddTask27SmoothShape;
    b.bodies[static_cast<int32_t>(SB::Task27SmoothIntercept)] = qvaddTask27SmoothIntercept;
    b.bodies[static_cast<int32_t>(SB::Task27SmoothInterceptShape)] =
        qvaddTask27SmoothInterceptShape;
    b.bodies[static_cast<int32_t>(SB::Task28Smooth)] = qvaddTask28Smooth;
    b.bodies[static_cast<int32_t>(SB::Task28SmoothIntercept)] = qvaddTask28SmoothIntercept;
    b.bodies[static_cast<int32_t>(SB::Task29Score)] = qvaddTask29Score;
    b.bodies[static_cast<int32_t>(SB::Task29ScoreSmooth)] = qvaddTask29ScoreSmooth;
    b.bodies[static_cast<int32_t>(SB::Task29ScoreSmoothIntercept)] =
        qvaddTask29ScoreSmoothIntercept;
    b.bodies[static_cast<int32_t>(QVADDSelectBody::Task1Points)] = qvaddTask1Points;
    b.bodies[static_cast<int32_t>(QVADDSelectBody::Task1PointsAlt)] = qvaddTask1PointsAlt;
    return b;
}();

QVADDTaskBodyFn selectBody(const QVADDWorker *worker) {
    const QVADDEngine *engine = worker->engine;
    const QVADDSelectBody which = qvaddSelectBodyFor(engine, worker->code);
    return qvaddDefaultSelectBodies()->bodies[static_cast<int32_t>(which)];
}

// Every slot of the selection holds its body (checked by the tests).
QVStatus runSelected(QVADDWorker *worker) {
    if (!worker || !worker->engine) return QVADD_STATUS_NO_ENGINE;
    return selectBody(worker)(worker);
}

} // namespace

const QVADDTaskTable *qvaddDefaultTaskTable() { return &kTable; }

const QVADDSelectBodies *qvaddDefaultSelectBodies() { return &kSelectBodies; }

QVADDSelectBody qvaddSelectBodyFor(const QVADDEngine *e, uint32_t code) {
    using SB = QVADDSelectBody;
    const bool splines = e->termCount != 0 && e->nTermsActive != 0;
    const bool oneColumn = e->nParmCols == 1 || e->nParmActive == 1;
    const bool tweedie = e->distCode == QVADD_DIST_TWEEDIE;
    // The family-parameter twins serve the passes that hold the coefficients.
    const bool scale = e->familyParmPass != 0;
    const bool shape = e->shapeInParms != 0;
    switch (code) {
    case QVADD_TASK_POINTS:
        return e->flags & QVADD_OPT_SKIP_MISSING_POINTS ? SB::Task1PointsAlt : SB::Task1Points;
    case QVADD_TASK_OBJECTIVE:
    case QVADD_TASK_PEARSON_OBJECTIVE:
    case QVADD_TASK_DEVIANCE_OBJECTIVE:
        if (!splines) return tweedie ? SB::ObjectiveParametricTweedie : SB::ObjectiveParametric;
        if (oneColumn)
            return tweedie ? SB::ObjectiveSmoothInterceptTweedie : SB::ObjectiveSmoothIntercept;
        return tweedie ? SB::ObjectiveSmoothTweedie : SB::ObjectiveSmooth;
    case QVADD_TASK_GRADIENT:
    case QVADD_TASK_PEARSON_GRADIENT:
    case QVADD_TASK_DEVIANCE_GRADIENT:
        if (!splines) return tweedie ? SB::GradientParametricTweedie : SB::GradientParametric;
        if (oneColumn) {
            if (tweedie) return SB::GradientSmoothInterceptTweedie;
            return scale ? SB::GradientSmoothInterceptScale : SB::GradientSmoothIntercept;
        }
        if (tweedie) return SB::GradientSmoothTweedie;
        return scale ? SB::GradientSmoothScale : SB::GradientSmooth;
    case QVADD_TASK_HESSIAN:
    case QVADD_TASK_PEARSON_HESSIAN:
    case QVADD_TASK_DEVIANCE_HESSIAN:
        if (!splines) return SB::HessianParametric;
        if (oneColumn) return scale ? SB::HessianSmoothInterceptScale : SB::HessianSmoothIntercept;
        return scale ? SB::HessianSmoothScale : SB::HessianSmooth;
    case QVADD_TASK_FAMILY_TERMS:
        // Only the one-column test: the presence of spline terms is not asked.
        if (oneColumn) return shape ? SB::Task27SmoothInterceptShape : SB::Task27SmoothIntercept;
        return shape ? SB::Task27SmoothShape : SB::Task27Smooth;
    case QVADD_TASK_FAMILY_HESSIAN: return oneColumn ? SB::Task28SmoothIntercept : SB::Task28Smooth;
    case QVADD_TASK_SCORE:
    default:
        if (!splines) return SB::Task29Score;
        return oneColumn ? SB::Task29ScoreSmoothIntercept : SB::Task29ScoreSmooth;
    }
}

// The running-pass slots of the family table were loaded by the runner on the calling
// thread before the workers started (famLoadTaskSlots): the selectors only choose.
QVStatus qvaddTaskObjectiveSelect(QVADDWorker *worker) { return runSelected(worker); }
QVStatus qvaddTaskGradientSelect(QVADDWorker *worker) { return runSelected(worker); }
QVStatus qvaddTaskHessianSelect(QVADDWorker *worker) { return runSelected(worker); }
QVStatus qvaddTask27Select(QVADDWorker *worker) { return runSelected(worker); }
QVStatus qvaddTask28Select(QVADDWorker *worker) { return runSelected(worker); }
QVStatus qvaddTaskScoreSelect(QVADDWorker *worker) { return runSelected(worker); }
