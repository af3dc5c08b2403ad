// What every pass over the observations shares: the worker's result block and its buffers,
// the per-worker result vector, the usability tests of a row's quantities, the shares of an
// index range, the exchange between processes, the merges of the workers' partial sums,
// and the bodies, set-ups and merges of the cross-product, constant and objective tasks.
#ifndef QVADD_PASSES_H
#define QVADD_PASSES_H

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "qvadd_basis.h"
#include "qvadd_engine.h"
#include "qvadd_hostdata.h"
#include "qvadd_instance.h"
#include "qvreader.h"
#include "qvmissing.h"

// A merge's status when the merged result is unusable (-1).
inline constexpr QVStatus QVADD_STATUS_UNUSABLE = 0xFFFFFFFFu;
// familyParmPass of a deviance objective pass (task 23) at the saturated means, events over
// trials in place of the fitted means: the binomial deviance's value at the saturated model.
// The value goes to familyObj, as in a family-parameter pass.
inline constexpr uint8_t QVADD_PASS_SATURATED = 2;

// ---- values of a row ----

// Not a usable number: a missing value or any other non-finite value (every exponent bit
// set). Arithmetic NaN (0/0 gives 0xFFF8...) and the infinities count as missing here.
inline bool qvaddNotFinite(double x) {
    return (qvBitsOf(x) & 0x7FF0000000000000ull) == 0x7FF0000000000000ull;
}
// True when any of the first n values is not finite; false for n <= 0.
bool qvaddAnyNotFinite(const double *x, int64_t n);
// A working variance kept away from 0 (a row's weight is (dmu/deta)^2 over it). The discrete
// families' variance vanishes at a bound of the mean and takes the floor eps there; a gamma,
// inverse-Gaussian or Tweedie variance is a power of a positive mean, which carries the
// response's units: it is kept as it is, only an underflow raised to twice the smallest normal
// double.
inline double qvaddWorkingVariance(const QVADDEngine *e, double V, double eps) {
    const uint32_t d = e->distCode;
    if (d == QVADD_DIST_GAMMA || d == QVADD_DIST_INV_GAUSS || d == QVADD_DIST_TWEEDIE)
        return std::fabs(V) < DBL_MIN ? 2.0 * DBL_MIN : V;
    return std::fabs(V) < eps ? 2.0 * eps : V;
}

// ---- the result block and the result vector ----

// Makes the worker's result block when it has none: zero-filled from its main pool, with
// limitLow and limitHigh missing. 0, or 2 when no memory was available.
QVStatus qvaddWorkerResultEnsure(QVADDWorker *worker);
// `row` of at least n doubles (made once; a later larger need grows it). 0 or 2.
QVStatus qvaddResultRowEnsure(QVADDWorker *worker, int64_t n);
// `packed` of at least n doubles, its first n cleared. 0 or 2.
QVStatus qvaddResultPackedEnsure(QVADDWorker *worker, uint64_t n);
// `effectLevels` with nEffects entries (made once). 0 or 2.
QVStatus qvaddResultEffectsEnsure(QVADDWorker *worker);
// The result vector (QVADDWorker.scratch) of at least n doubles, its first n cleared. 0 or 2.
QVStatus qvaddScratchEnsure(QVADDWorker *worker, uint64_t n);
// Size in doubles of the result vector of a task code for the engine's model.
uint64_t qvaddScratchSize(const QVADDEngine *engine, uint32_t code);

// ---- the row loop ----

// A pass's walk over its input reader and, in step with it, the worker's design-row store.
struct QVADDRowCursor {
    QVRowReader *input;     // null: the worker has no input rows
    QVRowReader *store;     // the design-row store when the pass reads it
    uint64_t inputBytes;    // row length of the input
    uint64_t storeBytes;    // row length of the store
    uint32_t inputFlags;    // query code 5 of the input
    uint32_t storeFlags;    // query code 5 of the store
    uint64_t consumed;      // rows consumed so far in this pass
    const char *inputBlock; // the input block's first row
    char *storeBlock;       // the store block's first row
    const char *inputRow;   // the current input row
    char *storeRow;         // the current store row
    QVResultHandle *handle; // fills the record of a row
    uint8_t withStore;      // the pass reads the design-row store
    uint8_t hasWeightVar;   // the model has a weight variable
    uint8_t reserved[6];
};

// Starts a pass over the worker's input reader (QVADDWorker.inputReader), and its design
// store when withStore is set: flags, row length and, for a block that stays in place, its
// address. 0, or 1 when a reader query fails or the model has no result handle.
QVStatus qvaddRowCursorOpen(QVADDWorker *worker, QVADDRowCursor *cursor, bool withStore);
// The next block: its row count, 0 at the end, -1 when a block cannot be read (the pass then
// ends with 1). A design store that is missing, fails or has no rows left where the input
// has is a read failure; when the two blocks end at different rows, the block is the shorter
// one. Sets QVADDWorker.rowPtr (and designRowPtr).
int64_t qvaddRowCursorNext(QVADDWorker *worker, QVADDRowCursor *cursor);
// Fills the worker's record (and the effect entries when levels is not null) from the
// current input row. Without a weight variable the record's weight is 1.0, whatever the
// host left there, so that every pass and family callback weighs the row alike.
inline void qvaddRowCursorFill(QVADDRowCursor *c, QVADDRowRecord *record,
                               QVADDEffectLevel *levels) {
    c->handle->table->qvRowRecordFill(c->handle, c->inputRow, record, levels, -1, -1);
    if (!c->hasWeightVar) record->weight = 1.0;
}
// The current row's index in the data (query code 6 of the input reader), or -1 when the
// reader cannot say.
int64_t qvaddRowCursorIndex(const QVADDRowCursor *cursor);
// The same for the row of the current block that was row `consumed` of the pass.
int64_t qvaddRowCursorIndexAt(const QVADDRowCursor *cursor, uint64_t consumed);
// Moves past the current row.
inline void qvaddRowCursorAdvance(QVADDWorker *worker, QVADDRowCursor *c) {
    c->inputRow += c->inputBytes;
    if (c->storeRow) c->storeRow += c->storeBytes;
    worker->rowPtr = const_cast<char *>(c->inputRow);
    worker->designRowPtr = c->storeRow;
    ++c->consumed;
}
// The weight of a row as the passes use it: the record's weight with a weight variable,
// else 1.0.
inline double qvaddRowWeight(const QVADDRowCursor *c, const QVADDRowRecord *r) {
    return c->hasWeightVar ? r->weight : 1.0;
}
// Flags 0 and, with a weight variable, a finite positive weight: the families divide by the
// weight, so a row of weight 0 would add an infinite or undefined term.
inline bool qvaddRowWeightUsable(const QVADDRowCursor *c, const QVADDRowRecord *r) {
    if (r->flags != 0) return false;
    return !c->hasWeightVar || (r->weight > 0.0 && !qvaddNotFinite(r->weight));
}
// A row takes part in a fitting pass: qvaddRowWeightUsable and a response the family
// accepts.
inline bool qvaddRowUsable(const QVADDEngine *e, const QVADDRowCursor *c, const QVADDRowRecord *r) {
    return qvaddRowWeightUsable(c, r) && e->family.checkResponse(r->response) != 0;
}

// The effect entries of a row times their columns' scales (parmScaled set).
void qvaddScaleLevels(const QVADDEngine *engine, QVADDEffectLevel *levels);
// Walks the pass's blocks: fills the record of every row (with the effect entries when
// levels is not null, times their columns' scales) and calls perRow(record) for the rows
// `usable` accepts. 0 at the end, 1 when a block cannot be read.
template <class U, class F>
QVStatus qvaddForEachRow(QVADDWorker *w, QVADDRowCursor *c, QVADDEffectLevel *levels, U &&usable,
                         F &&perRow) {
    QVADDRowRecord &rec = w->result->record;
    for (;;) {
        const int64_t rows = qvaddRowCursorNext(w, c);
        if (rows == 0) return QV_OK;
        if (rows < 0) return 1;
        for (int64_t k = 0; k < rows; ++k, qvaddRowCursorAdvance(w, c)) {
            qvaddRowCursorFill(c, &rec, levels);
            if (levels && w->engine->parmScaled) qvaddScaleLevels(w->engine, levels);
            if (usable(rec)) perRow(rec);
        }
    }
}

// ---- shares of an index range ----

// Part k of c parts of n items: floor(n/c) items plus one when k < n mod c, starting at
// k floor(n/c) + min(k, n mod c).
void qvaddShareRange(int64_t n, int64_t c, int64_t k, int64_t *start, int64_t *count);

// ---- exchange between processes ----

// The node callbacks of the instance's host block; a missing callback exchanges nothing.
void qvaddNodeBroadcast(QVADDEngine *engine, void *buffer, int64_t count, int32_t type);
void qvaddNodeSumToRoot(QVADDEngine *engine, void *buffer, int64_t count, int32_t type);
void qvaddNodeSumToAll(QVADDEngine *engine, void *buffer, int64_t count, int32_t type);
// Sums a failure flag (0 or 1) over every process (sum to all, one 32-bit integer) in the
// distributed modes; in mode 0 the flag itself. Returns the total.
int32_t qvaddNodeFlagSum(QVADDEngine *engine, int32_t flag);

// ---- merges ----

// Largest element count of one vector addition of a merge (2^31 - 1); the setter returns the
// previous limit (values below 1 restore the default).
int64_t qvaddMergeChunkLimit();
int64_t qvaddSetMergeChunkLimit(int64_t limit);
// y += x over n doubles, in chunks of at most the chunk limit.
void qvaddAddChunked(double *y, const double *x, int64_t n);

// The array merge of the packed accumulators (tasks 8 to 12): worker 0's `packed` receives
// the sum of every worker's first `count` elements, the others' arrays go back to their
// pools. Modes 1 and 2 first sum a failure flag over all processes and exchange the array
// only when no process failed. Returns 0, 2 (memory), the pass's own failure, or -1 when
// another process failed.
QVStatus qvaddMergePacked(QVADDEngine *engine, QVStatus status, uint64_t count);

// ---- row builders ----

// Clear the first n elements of the result block's row and put the current row's kept
// parametric columns at their design-row positions: from the effect entries (Class) or from
// the row's nParmCols doubles at rowData (Dense).
void qvaddRowParmsClass(QVADDWorker *worker, int32_t n, const void *rowData);
void qvaddRowParmsDense(QVADDWorker *worker, int32_t n, const void *rowData);
// The nParmCols parametric columns of a row at x times their scales (parmScaled set).
void qvaddRowParmsScale(const QVADDEngine *engine, double *x);
// Copies the kept spline columns of one design-store row (in: its first spline column) to
// out, by the spline part of the column mask (mask: its first spline character).
void qvaddPackSplineColumns(double *out, const double *in, const char *mask,
                            const QVADDEngine *engine);
// The spline part of a design row from the current design-store row: every spline column
// when `every` is set (all kept, or a pass before the aliasing step), else the kept ones.
void qvaddSplinePart(double *out, const char *storeRow, bool every, const QVADDEngine *engine);

// ---- tasks 8 to 12 and the aliasing step ----

QVStatus qvaddTask8CrossStart(QVADDWorker *worker);
QVStatus qvaddTask9Cross(QVADDWorker *worker);
QVStatus qvaddTask10Cross(QVADDWorker *worker);
QVStatus qvaddTask11Cross(QVADDWorker *worker);
QVStatus qvaddTask12Cross(QVADDWorker *worker);
QVStatus qvaddTask8Merge(QVADDEngine *engine, QVStatus status);
// Row callbacks of task 8: add w [x z]'[x z] for the row whose parametric values start at
// rowData; z and w in zw.
void qvaddCrossAddClass(QVADDWorker *worker, const void *rowData, const double zw[2]);
void qvaddCrossAddDense(QVADDWorker *worker, const void *rowData, const double zw[2]);
void qvaddCrossAddMixed(QVADDWorker *worker, const void *rowData, const double zw[2]);
// After the first cross-product pass: a power of two per parametric column whose mean square
// leaves [2^-960, 2^960] (QVADDEngine.parmScale, parmScaled), chosen from worker 0's merged
// sums to bring it near 1, so that a covariate in units of 1e-300 is fitted rather than
// taken as aliased; the other columns keep 1 and every column keeps its bits where none
// leaves. The coordinator's scales go to the data nodes. *again: the pass is to be run again
// with the scales. 0 or 2.
QVStatus qvaddScaleParmColumns(QVADDEngine *engine, bool *again);
// Marks the aliased columns from worker 0's merged cross products. 0 or 2; or, with an error
// naming the effect, QVADD_MSG_SQUARES_UNREPRESENTABLE where a parametric column that is not
// 0 has a sum of squares outside [2^-960, 2^960] (its units leave the doubles' range).
QVStatus qvaddMarkAliased(QVADDEngine *engine);
inline constexpr uint32_t QVADD_MSG_SQUARES_UNREPRESENTABLE = 0x86FFC899u; // name, sum
// The penalty steps of the aliasing: every term's full penalty back in usedPenalty (and the
// reduced storage freed); the doubles that the reduced penalties take (whole: the full
// penalties of every term with a basis, a bound for any mask); each kept term with aliased
// penalized columns pointed at its penalty reduced to the kept columns of colMask, copied into
// `out`, its full one kept in fullPenalty.
void qvaddRestorePenalties(QVADDEngine *engine);
uint64_t qvaddReducedPenaltySize(const QVADDEngine *engine, bool whole);
void qvaddReducePenalties(QVADDEngine *engine, double *out);

// ---- tasks 16 and 17 ----

QVStatus qvaddTask16Setup(QVADDInstance *instance);
QVStatus qvaddTask16LoglikConst(QVADDWorker *worker);
QVStatus qvaddTask16Merge(QVADDEngine *engine, QVStatus status);
QVStatus qvaddTask17ScaleStat(QVADDWorker *worker);
QVStatus qvaddTask17Merge(QVADDEngine *engine, QVStatus status);

// ---- objective passes (tasks 13, 18, 23) ----

QVStatus qvaddTaskSetupParms(QVADDInstance *instance);
// A distributed pass's set-up: the coordinator's barrier of the counts of 0 and the floor
// that it or the count of means at the bound (qvaddCountsZeroEnds) takes, to the data nodes.
// qvaddBarrierFlags gives the coordinator's flags (above a byte); qvaddReceiveBarrier, with the
// flags every process learned, sets zeroBarrier and sends zeroFloor where a flag is set.
int32_t qvaddBarrierFlags(const QVADDEngine *engine);
void qvaddReceiveBarrier(QVADDEngine *engine, int32_t flags);
QVStatus qvaddTaskObjectiveParametric(QVADDWorker *worker);
QVStatus qvaddTaskObjectiveSmoothIntercept(QVADDWorker *worker);
QVStatus qvaddTaskObjectiveSmooth(QVADDWorker *worker);
QVStatus qvaddTaskObjectiveMerge(QVADDEngine *engine, QVStatus status);
QVStatus qvaddTask18Merge(QVADDEngine *engine, QVStatus status);

// ---- gradient passes (tasks 14, 19, 24) ----

// Coefficient bodies: V, G_0 .. G_{K-1} and, where the dispersion or shape is estimated and
// the task asks for it, G_s at entry 1 + K. Family-parameter bodies (the Scale twins, while
// familyParmPass is set): V and G_s with the scale at entry K of the parameter vector.
QVStatus qvaddTaskGradientParametric(QVADDWorker *worker);
QVStatus qvaddTaskGradientSmoothIntercept(QVADDWorker *worker);
QVStatus qvaddTaskGradientSmooth(QVADDWorker *worker);
QVStatus qvaddTaskGradientSmoothInterceptScale(QVADDWorker *worker);
QVStatus qvaddTaskGradientSmoothScale(QVADDWorker *worker);
// Tasks 14 and 24: the coefficient record (m = innerDim) or, with familyParmPass, the family
// record (m = familyDim). 0 or -1.
QVStatus qvaddTaskGradientMerge(QVADDEngine *engine, QVStatus status);
// Task 19: pearsonValue and pearsonGrad (K + shapeInParms entries, made on first use), the
// positive Pearson statistic and its gradient. 0, -1, or 2 when the array cannot be made.
QVStatus qvaddTask19Merge(QVADDEngine *engine, QVStatus status);

// ---- Hessian passes (tasks 15, 20, 25) ----

// Coefficient bodies: V, the gradient and from entry 1 + m the packed Hessian over m
// parameters (m = innerDim, K + 1 when the dispersion or shape derivatives are formed; K for
// task 20). Family-parameter bodies: V, G_s, H_ss. On the Tweedie distribution every Hessian
// body returns 2: the family has no second derivatives.
QVStatus qvaddTaskHessianParametric(QVADDWorker *worker);
QVStatus qvaddTaskHessianSmoothIntercept(QVADDWorker *worker);
QVStatus qvaddTaskHessianSmooth(QVADDWorker *worker);
QVStatus qvaddTaskHessianSmoothInterceptScale(QVADDWorker *worker);
QVStatus qvaddTaskHessianSmoothScale(QVADDWorker *worker);
// Tasks 15 and 25: the coefficient record (m = innerDim, h = innerPacked) or the family
// record (m = h = 1). 0 or -1.
QVStatus qvaddTaskHessianMerge(QVADDEngine *engine, QVStatus status);
// Task 20: pearsonValue, pearsonGrad and pearsonHess (positive). 0, -1 or 2.
QVStatus qvaddTask20Merge(QVADDEngine *engine, QVStatus status);

// ---- Tweedie passes (distribution 9; tasks 13, 18, 23 and 14, 19, 24) ----

// The negative log-likelihood from the exact density (tweedieExact) or the saddlepoint
// form; the Tweedie Pearson term for task 18 in the spline objective bodies. Parametric
// gradient: V, the coefficients, then G_phi and G_p where estimated (1 + nParms entries).
// Spline gradient: V, G_phi at entry 1 (phi estimated by likelihood, scaleMethod 0) and G_p
// at 1 + tweedieEstScale.
QVStatus qvaddTaskObjectiveParametricTweedie(QVADDWorker *worker);
QVStatus qvaddTaskObjectiveSmoothInterceptTweedie(QVADDWorker *worker);
QVStatus qvaddTaskObjectiveSmoothTweedie(QVADDWorker *worker);
QVStatus qvaddTaskGradientParametricTweedie(QVADDWorker *worker);
QVStatus qvaddTaskGradientSmoothInterceptTweedie(QVADDWorker *worker);
QVStatus qvaddTaskGradientSmoothTweedie(QVADDWorker *worker);

// ---- working cross products and spline-column scaling (tasks 21, 22, 36, 37) ----

// The result block's colVec of at least n doubles (its capacity kept in front of it), its
// first n cleared. 0 or 2.
QVStatus qvaddResultColVecEnsure(QVADDWorker *worker, int32_t n);
// [X z]'W[X z] packed over nCoef + 1 columns at the current coefficients, the working
// response last: task 21 with the intercept as the one parametric column, task 22 otherwise.
QVStatus qvaddTask21CrossWork(QVADDWorker *worker);
QVStatus qvaddTask22CrossWork(QVADDWorker *worker);
// 2 when (nCoef + 1)(nCoef + 2)/2 exceeds 2^31 - 1, else the array merge of the packed sums.
QVStatus qvaddTask21Merge(QVADDEngine *engine, QVStatus status);
// Sums of squares of every spline column of the design-store rows into colVec (unweighted).
QVStatus qvaddTask36ColumnSums(QVADDWorker *worker);
// Worker 0's colVec becomes the factors sqrt(totalWeight / sum), 1.0 for a zero column. 0, or
// -1 when any worker or process failed (no factors then).
QVStatus qvaddTask36Merge(QVADDEngine *engine, QVStatus status);
// Multiplies the spline columns of every design-store row without flag bit 1 by the factors.
QVStatus qvaddTask37ScaleColumns(QVADDWorker *worker);
// Each term's usedPenalty becomes D S D over its kept penalized columns (modes 0 and 1) and
// the engine records the scaling (splineScaled). 0.
QVStatus qvaddTask37Merge(QVADDEngine *engine, QVStatus status);

// ---- derivative passes of the working Hessian (tasks 27, 28) ----

// Summed length of the result vector of code 27 or 28 (without the trailing g part), in 64
// bits; UINT64_MAX when it cannot be represented.
uint64_t qvaddTask27Length(const QVADDEngine *engine, uint32_t code);
// Where task 28 reads its C in engine->work (K-packed): after the M + P coefficient
// derivative vectors (K' each) and the M first-derivative triangles.
uint64_t qvaddTraceMatrixAt(const QVADDEngine *engine);
QVStatus qvaddSendParms(QVADDInstance *instance);
QVStatus qvaddSendHessian(QVADDInstance *instance);
QVStatus qvaddTask27Smooth(QVADDWorker *worker);
QVStatus qvaddTask27SmoothIntercept(QVADDWorker *worker);
QVStatus qvaddTask27SmoothShape(QVADDWorker *worker);
QVStatus qvaddTask27SmoothInterceptShape(QVADDWorker *worker);
QVStatus qvaddTask28Smooth(QVADDWorker *worker);
QVStatus qvaddTask28SmoothIntercept(QVADDWorker *worker);
// Sums the workers' vectors into worker 0's (the others keep theirs), times -2 (task 27) or
// 2 (task 28) with k among the parameters; sends or receives them between processes after a
// failure flag. 0 or 2 (also for a summed length beyond 2^31 - 1, before any summing).
QVStatus qvaddTask27Merge(QVADDEngine *engine, QVStatus status);

// ---- scoring (task 29) ----

// Drops the rows appended to an output row store beyond those it keeps.
void qvaddCloseRowStore(QVRowStore *store);

// The host's request fits the scoring pass: in per-term mode on a model with spline terms,
// every item coded 1, 3, 4 or 7 is followed by one item per term record, all within the n
// items. False for items null with n > 0.
bool qvaddScoreRequestFits(const QVADDEngine *engine, const QVADDScoreItem *items, uint64_t n,
                           uint32_t byTerm);
// The dispersion factor of the spline standard errors: the dispersion (1/shape for the
// gamma), 1.0 for the negative binomial and for families without a parameter.
double qvaddDispersionFactor(const QVADDEngine *engine);
// x' A_oo x: A_oo the m x m diagonal block at row and column o of the packed symmetric A (lower
// triangle by rows), x its m values; 0 when m < 1.
double qvaddQuadFormPacked(const double *x, const double *A, int64_t o, int64_t m);
// A row store of the worker's row source (made on first need) for rows of rowBytes, with the
// engine's store kind and host values. 0 with *out set (null when the source makes no
// stores), or 2.
QVStatus qvaddWorkerStoreCreate(QVADDWorker *worker, uint64_t rowBytes, uint64_t expectedRows,
                                QVRowStore **out);
// Set-up of the distributed modes: the request, the covariance when limits or standard
// errors are asked, the parameters. 0, 0x803FC264 (a request the pass would write past) or
// 0x86FFC802.
QVStatus qvaddTask29Setup(QVADDInstance *instance);
// Bodies: no spline terms, intercept with spline terms, general. 0, 1 (a block could not be
// read), 2 (buffer, store or scratch) or 0x803FC264 (the request does not fit).
QVStatus qvaddTask29Score(QVADDWorker *worker);
QVStatus qvaddTask29ScoreSmoothIntercept(QVADDWorker *worker);
QVStatus qvaddTask29ScoreSmooth(QVADDWorker *worker);

// ---- slice tasks 32 to 34 ----

// Task 32: sum over the slice of A(i, a) A(i, b); task 33: sum of A(a, i) b_i (A packed).
QVStatus qvaddTask32DotSplit(QVADDWorker *worker);
QVStatus qvaddTask33Dot(QVADDWorker *worker);
// Tasks 32 and 33: worker 0's sliceResult receives the sum over the workers.
QVStatus qvaddTask32Merge(QVADDEngine *engine, QVStatus status);
// Task 34: the slice's sum of tail probabilities over the chi-square grid of the scale.
QVStatus qvaddTask34PValueGrid(QVADDWorker *worker);
// Worker 0's pvSum becomes the mean over the 100 grid points (missing when any slice is).
QVStatus qvaddTask34Merge(QVADDEngine *engine, QVStatus status);
// Packed offset of element (i, j), j <= i, in 64 bits.
inline int64_t qvaddPackedAt(int64_t i, int64_t j) { return i * (i + 1) / 2 + j; }

// Whether the log-likelihood objective pass (task 13) also counts the rows whose fitted
// probability is within 10 eps of 0 or 1 (into the worker's scratch[1]): binary and binomial
// fits, alone or across processes (the merge sums the counts to the coordinator).
inline bool qvaddCountsUnitEnds(const QVADDEngine *e) {
    return e->distCode == QVADD_DIST_BINARY || e->distCode == QVADD_DIST_BINOMIAL;
}

// Whether that pass counts instead the counts of 0 whose mean is not above zeroFloor, the
// bound 0 within the barrier's floor: a Poisson identity fit outside the barrier with the
// floor set (the performance route, which takes no barrier).
inline bool qvaddCountsZeroEnds(const QVADDEngine *e) {
    return e->distCode == QVADD_DIST_POISSON && e->linkCode == QVADD_LINK_IDENTITY &&
           !e->zeroBarrier && e->zeroFloor > 0.0;
}

#endif
