// Steps of the spline basis construction that work on the knots of every term: the per-term
// constants (null-space size M and radial constant), knot placement (data, grid, list; task
// 35), the knot hand-out to the data nodes (task 2), the packed radial matrix E (task 3), the
// polynomial matrix T and the covariate means (tasks 4 and 5), and the eigen routes that keep
// the leading eigenpairs of E; and the component plot data, the bases evaluated on a grid.
//
// Everything here runs on the calling thread except the task bodies, which run on the
// workers and write only their own worker's scratch.
#ifndef QVADD_RADIAL_H
#define QVADD_RADIAL_H

#include <cmath>
#include <cstdint>

#include "qvadd_basis.h"
#include "qvadd_engine.h"
#include "qvadd_instance.h"

// Catalogue numbers of the spline steps.
inline constexpr uint32_t QVADD_MSG_NO_KNOT_INSIDE = 0x86FFC80Du;  // label
inline constexpr uint32_t QVADD_MSG_KNOTS_OUTSIDE = 0x86FFC80Eu;   // label (note)
inline constexpr uint32_t QVADD_MSG_BOUND_TOO_LARGE = 0x86FFC80Fu; // label
inline constexpr uint32_t QVADD_MSG_DIM_TOO_SMALL = 0x86FFC810u;   // k', label
inline constexpr uint32_t QVADD_MSG_TOO_FEW_KNOTS = 0x86FFC811u;   // n, label
inline constexpr uint32_t QVADD_MSG_DIM_ABOVE_KNOTS = 0x86FFC823u; // k, label, n (note)
inline constexpr uint32_t QVADD_MSG_EIGEN_TERM1 = 0x86FFC812u;     // 813, 814 for terms 2, 3
inline constexpr uint32_t QVADD_MSG_EIGEN_TERM = 0x86FFC815u;      // term number
inline constexpr uint32_t QVADD_MSG_BAD_ORDER = 0x86FFC897u;       // m, label
inline constexpr uint32_t QVADD_MSG_GRID_TOO_LARGE = 0x86FFC898u;  // label
inline constexpr uint32_t QVADD_MSG_UNITS_EXTREME = 0x86FFC89Au;   // label, smallest, largest
inline constexpr uint32_t QVADD_MSG_NO_MEMORY = 0x86FFC802u;

// Below this r^2 the logarithm factor of the radial function of even d is left out.
inline constexpr double QVADD_RADIAL_LOG_CUT = 1.491668147e-154;

// ---- term records ----

// Term i of the engine: the host's records, or the engine's copy when there are none.
inline QVADDTerm *qvaddTermAt(QVADDEngine *e, int32_t i) {
    return e->terms ? &e->terms[i] : e->termCopy ? &e->termCopy[i] : nullptr;
}
// A term takes part in the spline steps: a basis dimension other than 0 and a record.
inline bool qvaddTermHasBasis(const QVADDTerm *t) { return t && t->basisDim != 0 && t->basis; }
// The kept-dimension request k: basisDim when positive, else defaultDim.
inline int32_t qvaddTermDim(const QVADDTerm *t) {
    return t->basisDim > 0 ? t->basisDim : t->defaultDim;
}

// Entries of a packed radial matrix over n knots, n(n+1)/2; 0 for n <= 0.
inline uint64_t qvaddRadialPackedCount(int32_t n) {
    return n > 0 ? static_cast<uint64_t>(n) * (static_cast<uint64_t>(n) + 1) / 2 : 0;
}

// ---- per-term constants ----

// M = C(m + d - 1, d), the number of monomials of degree below m in d variables, in exact
// integers; -1 when m < 1, d < 1 or the value exceeds 2^31 - 1.
int64_t qvaddNullSpaceSize(int32_t m, int32_t d);
// A thin-plate basis exists for penalty order m in d dimensions: m >= 1, d >= 1, 2m > d.
inline bool qvaddThinPlateOrder(int32_t m, int32_t d) { return m >= 1 && d >= 1 && 2 * m > d; }
// The constant c of eta(r) = c r^(2m-d) log r (even d) or c r^(2m-d) (odd d). 0 with the
// value; 1 (value missing) for an order without thin-plate basis or a failed gamma function.
int32_t qvaddRadialConstant(int32_t m, int32_t d, double *c);
// The term's nNull and radialConst. An invalid order or a failed gamma function issues
// QVADD_MSG_BAD_ORDER (severity 4, m and the label) and returns 1; a term without basis
// record returns 0 and changes nothing.
QVStatus qvaddSplineTermConstants(QVADDEngine *engine, QVADDTerm *term);

// ---- knots ----

// Knots of one term from its data points, a grid or a list: 0, 2 (memory) or 6 (not placed).
// *dataKnotIndex is advanced past a term whose knots come from the data. The term's common
// covariate scale (coordExp) is set from the covariates' ranges and the knots are stored in
// the basis's units; a term whose penalty could not be represented in them is refused (6).
QVStatus qvaddSplineKnots(QVADDEngine *engine, QVADDTerm *term, int32_t *dataKnotIndex);
// The knots of every term with a basis, in the terms' order, as qvaddSplineKnots places them
// one after another (the same knots, the same draws of the stream, the same messages); the
// first failure ends it and is returned, the terms before it keeping their knots. The data
// points' knots are drawn on worker 0, term after term, while other workers copy out of
// their lists the points of the terms already drawn.
QVStatus qvaddSplineKnotsAll(QVADDEngine *engine);
// The exponent k of the term's covariate scale 2^k from d lower bounds then d upper bounds
// (a pair that is not finite, or whose lower bound is above its upper, is passed over): 0 while the largest magnitude lies in
// [2^-11, 2^10), else the k that brings it into [1/2, 1). An isotropic thin-plate fit is the
// same in the scaled covariates, its penalty times 2^(k (2m - d)).
int32_t qvaddCoordExponent(const double *ranges, int32_t d);
// The factor of the covariates in the basis, 2^coordExp.
inline double qvaddCoordScale(const QVADDSplineBasis *b) {
    return std::ldexp(1.0, b ? b->coordExp : 0);
}
// The knots of the basis (n points of d) times 2^coordExp, in place.
void qvaddKnotsToBasisUnits(QVADDSplineBasis *b, int32_t d);
// The grid of a term over ranges (d lower bounds then d upper bounds; the uppers are replaced
// by the steps): 0, 2 or 6.
QVStatus qvaddSplineGridKnots(QVADDEngine *engine, QVADDTerm *term, double *ranges);
// Task 35: one worker's slice of the grid.
QVStatus qvaddTask35GridFill(QVADDWorker *worker);
// Grid size (c + 2)^d in double precision, as sfPow gives it.
double qvaddGridSize(int32_t c, int32_t d);
// Fills the G points of a grid with c inner points per axis into knots: base holds the d lower
// bounds and the d steps. With two workers or more and G > 100 the points are filled by task
// 35 in slices, else on the calling thread. 0, or 2 (radix array or task 35 failed).
QVStatus qvaddGridFill(QVADDEngine *engine, int32_t d, int32_t c, double *base, double *knots,
                       int64_t G);
// Grid point `index` (d coordinates into out) for the base (d lowers then d steps) and the
// radix divisors.
void qvaddGridPoint(int64_t index, int32_t d, const double *base, const int32_t *radix,
                    double *out);

// ---- tasks 2 and 3 ----

// The share of a range of n items (knots, packed entries) that this process (a data node's
// part of the nodes) and its worker `worker` (of the threads) take.
void qvaddWorkerShare(const QVADDEngine *engine, int32_t worker, int64_t n, int64_t *start,
                      int64_t *count);

// (i, j), j <= i, of packed index k (exact for k < 2^53).
void qvaddPackedPair(uint64_t k, int64_t *i, int64_t *j);
// The squared distance of two points of d coordinates, summed in coordinate order (every
// radial value is formed from it, so that E, the design rows and plot data agree).
inline double qvaddSquaredDistance(const double *a, const double *b, int32_t d) {
    double r2 = 0.0;
    for (int32_t l = 0; l < d; ++l) {
        const double diff = a[l] - b[l];
        r2 += diff * diff;
    }
    return r2;
}
// One entry of E from the squared distance r2.
double qvaddRadialEntry(double r2, double c, int32_t m, int32_t d);
// The entries of even d for `count` squared distances at once: c r2^p (0.5 log r2), the log
// factor left out at or below QVADD_RADIAL_LOG_CUT, p = m - d/2; the bits of
// qvaddRadialEntry. r2 and out may be the same array.
void qvaddRadialEvenBlock(const double *r2, int32_t count, double c, int32_t p, double *out);

QVStatus qvaddTask2Setup(QVADDInstance *instance);
QVStatus qvaddTask3Setup(QVADDInstance *instance);
// In a local run, every term's radial matrix made ahead of task 3 (not zero-filled: the
// workers write every entry of their shares in place, with no copy through their scratch).
// Elsewhere nothing is done. 2 when the memory cannot be had (nothing is left allocated).
QVStatus qvaddRadialPrepare(QVADDEngine *engine);
QVStatus qvaddTask3Kernel(QVADDWorker *worker);
QVStatus qvaddTask3Merge(QVADDEngine *engine, QVStatus status);
// One term at a time (QVADDEngine.radialOne set): term t's radial matrix made by task 3 in
// the one buffer, which then no other term holds. A failed task's status is kept in
// radialStatus and returned (with the memory message for 2).
QVStatus qvaddRadialMakeOne(QVADDEngine *engine, int32_t t);
// Test seam: the construction makes every term's radial matrix before the eigen step (as the
// distributed modes always do) instead of one term at a time.
void qvaddRadialAllAtOnce(bool all);

// The kernel's inner loop over the packed entries [k0, k0 + count) of one term (n knots of d
// coordinates), written to out. The generic form, and the wide form where the processor has
// it (null otherwise); both give the same values.
using QVADDRadialFill = void (*)(const double *knots, int32_t n, int32_t d, int32_t m, double c,
                                 uint64_t k0, uint64_t count, double *out);
void qvaddRadialFillGeneric(const double *knots, int32_t n, int32_t d, int32_t m, double c,
                            uint64_t k0, uint64_t count, double *out);
QVADDRadialFill qvaddRadialFillWide();
// The form the kernel uses (chosen once); a test may force the generic one.
QVADDRadialFill qvaddRadialFillChosen();
void qvaddRadialForceGeneric(bool generic);

// ---- the radial product of a term of one covariate ----

// Highest penalty order whose product E q is formed without E.
inline constexpr int32_t QVADD_RADIAL_LINE_MAX_ORDER = 4;
// Fewest knots whose product is formed without E: a smaller E (at most 1 MiB) is cheap to
// make and stays in the caches, and its bases keep the packed product's bits.
inline constexpr int32_t QVADD_RADIAL_LINE_MIN_KNOTS = 512;
// The Lanczos route forms E q of the term from its knots, without E: one covariate, order 1
// to QVADD_RADIAL_LINE_MAX_ORDER, at least QVADD_RADIAL_LINE_MIN_KNOTS knots, all finite.
bool qvaddRadialLineUsable(const QVADDTerm *term);
// The n knots of one covariate in increasing order into y, order[i] the knot at y[i].
void qvaddRadialLineSort(const double *knots, int32_t n, double *y, int32_t *order);
// w = E q for E_ij = c |x_i - x_j|^(2m - 1) over the sorted knots y (order as
// qvaddRadialLineSort gives it), in O(n m^2): for each knot the sums of q_j (x_i - x_j)^l,
// l < 2m, over the knots on one side, carried from knot to knot by the binomial shift over
// the gap between them, which has only non-negative coefficients, so the rounding stays
// within a few units of the sum of |E_ij q_j|. work: 2n doubles. q and w may not overlap.
void qvaddRadialLineProduct(const double *y, const int32_t *order, int32_t n, int32_t m, double c,
                            const double *q, double *w, double *work);
// The projections of the radial values of P points x (increasing) on the K columns of U
// (n x K, column after column, its rows in the knots' order): z[r K + j] =
// sum_i U_ij c |x_r - k_i|^(2m - 1), from the sorted knots y (order as qvaddRadialLineSort
// gives it) by the same sweeps as qvaddRadialLineProduct, in O((n + P) K m^2). Each point's
// value is taken from the sums at the nearest knot on each side, so it does not depend on
// the other points. work: 4 m K doubles.
void qvaddRadialLineProject(const double *y, const int32_t *order, int32_t n, int32_t m, double c,
                            const double *U, int32_t K, const double *x, int64_t P, double *z,
                            double *work);

// ---- tasks 4 and 5 ----

// The M monomials of degree below m at the point x (d coordinates); start holds d ints.
void qvaddPolyRow(const double *x, int32_t d, int32_t m, double *out, int32_t *start);
QVStatus qvaddTask4Poly(QVADDWorker *worker);
QVStatus qvaddTask4Merge(QVADDEngine *engine, QVStatus status);
// The byte offset in an input row of covariate j of a spline term: at its row position in
// the block of covariates, else through the role offsets.
inline int64_t qvaddCovariateOffset(const QVADDEngine *e, const QVADDTerm *t, int32_t j) {
    const int32_t pos = t->rowPos ? t->rowPos[j] : -1;
    if (pos >= 0) return (e->model ? int64_t{e->model->covOffset} : 0) + 8 * int64_t{pos};
    return e->rowOffsets ? int64_t{e->rowOffsets[(*t->covIndex)[j]]} : 0;
}
// The byte offset in an input row of every spline covariate (nCovariates of them), -1 for
// one of no term; false when a covariate belongs to no term.
bool qvaddCovariateOffsets(QVADDEngine *engine, int64_t *offsets);
QVStatus qvaddTask5Means(QVADDWorker *worker);
QVStatus qvaddTask5Merge(QVADDEngine *engine, QVStatus status);

// ---- eigen routes ----

// Each works over all terms: 0, 2 (memory) or -1 - i for the failing term i. Every term keeps
// k' = min(k, n) pairs; the Lanczos route leaves the full-rank terms (k' = n) to the others.
QVStatus qvaddSplineEigenLanczos(QVADDEngine *engine);
QVStatus qvaddSplineEigenLapack(QVADDEngine *engine);
QVStatus qvaddSplineEigenZeigen2(QVADDEngine *engine);
// The routes by QVADDEngine.eigenMethod with their fall-backs and messages; clears the
// eigenStatus of every term with a basis first. Final status as the routes'.
QVStatus qvaddSplineEigen(QVADDEngine *engine);
// Krylov size of the Lanczos route for k kept of n.
int32_t qvaddLanczosSize(int32_t k, int32_t n);

// Test seams of the eigen routes: bit t set makes the named step report failure for term t.
struct QVADDEigenFaults {
    uint64_t zeroBeta = 0;    // the Lanczos beta is taken as exactly 0
    uint64_t tridiagonal = 0; // the tridiagonal solve fails
    uint64_t dense = 0;       // matSymEigen fails
    uint64_t zeigen = 0;      // zeigen2 fails
};
void qvaddSetEigenFaults(const QVADDEigenFaults &faults);
// Steps of the last Lanczos main run and of its check run.
void qvaddLanczosSteps(int32_t *main, int32_t *check);
// Test seam: the convergence test takes the last components from the full tridiagonal
// eigen solve at every step instead of the last-row iteration.
void qvaddLanczosFullTest(bool full);

// ---- null-space constraint and penalty ----

// For every term with a basis: the QR factors of U'T (U the k' kept eigenvectors) in
// constraintQR and constraintTau, the packed penalty of the k' - M free coefficients in
// usedPenalty (all terms back to back in QVADDEngine.penaltyBlock), and E released. 0; 1 when
// a term keeps no more columns than its null space (0x86FFC810 with k', or 0x86FFC811 with n
// at full rank, and the label; checked for every term before anything changes); 2 when a
// block cannot be had (no message).
QVStatus qvaddSplineConstrainPenalty(QVADDEngine *engine);

// ---- design rows (tasks 6 and 7) ----

// Basis size K of a term with a basis: its kept eigenpairs nEigen (n at full rank).
int32_t qvaddTermBasisSize(const QVADDTerm *term);
// Doubles of work and ints of start indices that qvaddSplineRowEval needs for the term.
int64_t qvaddSplineRowWorkSize(const QVADDTerm *term);
// The term's q design columns at the point x (d coordinates in the term's covariate order, in
// the basis's units: the data's times qvaddCoordScale), before the centring of task 7: the M - 1 non-constant polynomial columns of x - means
// (means: the d covariate means in the same order and units), then the K - M constrained radial
// columns. qr is the caller's own copy of the term's constraintQR (Q is applied from it);
// work and start as qvaddSplineRowWorkSize gives. Allocates nothing.
void qvaddSplineRowEval(const QVADDTerm *term, const double *x, const double *means, double *qr,
                        double *work, int32_t *start, double *out);

// The same columns for `rows` points at once (point r at x + r ldx, its columns at
// out + r ldo): where the term has a lineTable made with these means and covering the
// point, the table's row; else the bits of qvaddSplineRowEval on the point, the radial
// values a piece of the knots at a time for every point, projected together on the
// eigenvectors.
// work: qvaddSplineBlockWorkSize(term, rows) doubles. Allocates nothing.
int64_t qvaddSplineBlockWorkSize(const QVADDTerm *term, int32_t rows);
void qvaddSplineBlockEval(const QVADDTerm *term, int32_t rows, const double *x, int64_t ldx,
                          const double *means, double *qr, double *work, int32_t *start,
                          double *out, int64_t ldo);

// Radial values and their projection for the design rows of terms of two or more covariates
// (the points in the basis's units). Every form gives the same bits: the AVX2 one with the
// processor's fused multiply-add, the portable one (`portable` true, or a processor without
// AVX2 and FMA) with std::fma; each projected value sums its knots in an order fixed by the
// knot count alone.
// Values of points x + r ldx (r < rows) to knots [from, from + count) into ev + r ldev: of
// even d c r^2p (0.5 log r^2) (the log factor left out at or below QVADD_RADIAL_LOG_CUT) with
// the logarithm of qvaddRadialLogBlock, of odd d as qvaddRadialEntry forms them.
void qvaddRadialRows(const QVADDTerm *term, int32_t rows, const double *x, int64_t ldx,
                     int32_t from, int32_t count, double *ev, int64_t ldev, bool portable = false);
// The natural logarithm of n positive normal doubles, within 2.5 ulps.
void qvaddRadialLogBlock(const double *x, int32_t n, double *y, bool portable = false);
// The projection's lane sums: for row r (x + r ldx) and column j (a + j lda) the 4 doubles at
// acc + (r k + j) 4 take the products of knots [0, c) (c a multiple of 4; acc zeroed before
// the first piece); End sums the lanes and the `tail` knots after them into y + r ldy + j.
void qvaddRadialProjectAcc(int32_t c, int32_t k, const double *a, int64_t lda, const double *x,
                           int64_t ldx, int32_t rows, double *acc, bool portable = false);
void qvaddRadialProjectEnd(int32_t tail, int32_t k, const double *a, int64_t lda, const double *x,
                           int64_t ldx, int32_t rows, const double *acc, double *y, int64_t ldy,
                           bool portable = false);
// Both steps for a piece of the knots: the values of knots [from, from + count) (count a
// multiple of 4, at most 128) of the points x + r ldx (r < rows) projected into acc as
// qvaddRadialProjectAcc(count, K, a, lda, values, ...) takes them (K the term's basis size),
// the same bits; ev is rows count doubles of work. Two covariates on a processor with
// AVX-512F take two points a vector.
void qvaddRadialPieceAcc(const QVADDTerm *term, int32_t rows, const double *x, int64_t ldx,
                         int32_t from, int32_t count, const double *a, int64_t lda, double *ev,
                         double *acc, bool portable = false);

// Look-up form of the design columns of a term of one covariate. Between consecutive breaks
// (the sorted distinct knots, and the ends of the covariate's range outside them) every one
// of the q columns is a polynomial of degree 2m - 1 in x, since each radial value is
// |x - knot|^(2m - 1) up to its constant and the projection and the constraint are linear. The table keeps, per interval, its coefficients in
// the local coordinate t = (x - mid) / half, interpolated through the one-point form's values
// at 2m Chebyshev points of the interval (both ends among them): a row is then an interval
// look-up and q evaluations of degree 2m - 1, equal to the one-point form to a few roundings
// of the column's values on the interval. A term whose Lanczos products need no E
// (qvaddRadialLineUsable) takes the values at those points from the sorted knots' sweeps
// (qvaddRadialLineProject), equal to the one-point form's to a few roundings as well.
struct QVADDLineTable {
    int32_t breaks;   // sorted distinct breaks
    int32_t degree;   // 2m - 1
    int32_t cols;     // q
    int32_t cells;    // equal cells over [at[0], at[breaks - 1]]
    double mean;      // the covariate mean the columns were formed with
    double cellScale; // cells per unit of x
    double *at;       // the breaks
    double *mid;      // per interval: its mid point
    double *invHalf;  // its inverse half width; 0 where the interval is evaluated directly
    double *coef;     // its (degree + 1) x q coefficients, the highest power's q first
    int32_t *cell;    // cells + 1: the interval holding each cell's left end
};
// The table of a term with one covariate (d 1, M >= 1, degree at most 7) from the pool into
// *table, the points evaluated as qvaddSplineBlockEval does with the covariate mean `mean`;
// [lo, hi] is the covariate's range (both in the basis's units) (missing or inside the knots: the rows outside the knots
// are formed directly). 0, *table null for any other term; 2 without memory. Allocates from
// the pool only.
QVStatus qvaddLineTableMake(QVPool *pool, const QVADDTerm *term, double mean, double lo, double hi,
                            QVADDLineTable **table);
// The q columns of the table at x into out; false (out untouched) where x is outside the
// table's breaks, missing, or in an interval that is evaluated directly.
bool qvaddLineTableRow(const QVADDLineTable *table, double x, double *out);
// The tables of every term of one covariate (basis->lineTable), from the engine's work pool
// with the covariate means and the host's covariate ranges. 0; 2 without memory.
QVStatus qvaddLineTablesMake(QVADDEngine *engine);
// The range of one covariate from the host's statistics: missing unless a range record with
// its block is there.
void qvaddCovariateRange(QVADDEngine *engine, uint32_t varNum, double *lo, double *hi);

// Task 6: basis rows of every input row into the worker's design store, their frequency-
// weighted column sums over the rows with flags 0 into the first S doubles of the scratch.
QVStatus qvaddTask6Setup(QVADDInstance *instance);
QVStatus qvaddTask6Basis(QVADDWorker *worker);
QVStatus qvaddTask6Merge(QVADDEngine *engine, QVStatus status);
// Task 7: the centring of the stored rows. Each term's `reflector` holds W at position 0 and
// the q weighted column means behind it (reflectorTau 0.0); every stored row without flag
// bit 1 has the means subtracted from its q columns.
QVStatus qvaddTask7Setup(QVADDInstance *instance);
QVStatus qvaddTask7Constrain(QVADDWorker *worker);

// ---- the construction ----

// Makes `records` (`count` zero-filled records from the instance pool, one per term) the
// engine's basis records: every term points at its record, and the block the engine made
// before goes back to the instance pool with its labels.
void qvaddBasisRecordsReplace(QVADDEngine *engine, QVADDSplineBasis *records, int32_t count);

// Every spline term's basis and penalty, the design rows and the spline tables of a run.
// 0; 1 (radial constant or constraint step); 2 (resources, knot placement); -1 - i (eigen
// decomposition of term i); any other failing task's status.
QVStatus qvaddBuildSplineBases(QVADDEngine *engine);

// ---- component plot data (tasks 30, 31; instance slot 9) ----

// Notes of the plot-data call.
inline constexpr uint32_t QVADD_MSG_PLOT_NO_TERMS = 0x86FFC825u;
inline constexpr uint32_t QVADD_MSG_PLOT_NO_PLOTTED = 0x86FFC826u;
inline constexpr uint32_t QVADD_MSG_PLOT_FAILED = 0x86FFC827u;
// Largest grid a plot task takes (points per term).
inline constexpr int64_t QVADD_PLOT_MAX_POINTS = 2147483647;

// Slot 9: the plot ranges, tasks 30 and 31, the "CompPlotData" table to the host. Always 0;
// its problems are notes.
QVStatus qvaddInstancePlotData(QVADDInstance *instance, void *request);
// Part w of W workers of G grid points: the first point and the count.
void qvaddPlotShare(int64_t G, int32_t W, int32_t w, int64_t *first, int64_t *count);
// The kept design values of one spline term at a point (d coordinates in the data's units):
// the design rows' own evaluation (the look-up or qvaddSplineRowEval, so the same bits), with
// the worker's own copy of the constraint factors (factors), the term's column factors (null:
// none) and mask characters. Work: qvaddSplineRowWorkSize(term) + nCols doubles. Writes nKept
// values into out.
void qvaddTermDesignValues(const QVADDEngine *engine, const QVADDTerm *term, const double *point,
                           double *factors, const double *colFactors, const char *mask,
                           double *work, double *out);
QVStatus qvaddTask30PlotData1(QVADDWorker *worker);
QVStatus qvaddTask31PlotData2(QVADDWorker *worker);
// Worker 0's limitLow and limitHigh become the extremes over all workers; missing when no
// limit was produced.
QVStatus qvaddTask30Merge(QVADDEngine *engine, QVStatus status);

#endif
