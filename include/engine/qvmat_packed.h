// Kernels on vectors and on packed symmetric matrices, the threaded sweep operator and the
// zeigen2 packed symmetric eigen solver.
//
// Packed symmetric storage of order n: element (i, j), j <= i, at i(i+1)/2 + j; row i starts
// at i(i+1)/2 and holds i+1 elements, the diagonal last (at i(i+3)/2). This is the upper
// triangle packed by columns that BLAS dspmv takes with "U". A packed lower-triangular
// factor uses the same layout, read as l_ij for j <= i.
//
// Vectors are caller-owned arrays of doubles; no kernel allocates. Counts are never negative
// and a count of 0 is an empty operation.
//
// Floating-point guard: the in-place vector updates of three or more elements (matAxpy and
// matXpy in place, matAxpyInPlace) and matPackedRank1Update run their arithmetic with every
// floating-point exception masked and the flags cleared, then raise at most one code through
// qvPlatformRaise from the flags the update set (overflow before division by zero before
// invalid operation) and restore the caller's MXCSR, keeping its sticky flags plus the new
// ones. No thread is ever left with exceptions unmasked.
#ifndef QVMAT_PACKED_H
#define QVMAT_PACKED_H

#include <cstddef>
#include <cstdint>

#include "qvhost.h"
#include "qvteam.h"

// ---- Vector kernels --------------------------------------------------------------------

double matDot(const double *x, const double *y, int64_t n);
// out[i] = matDot(x[i], y, n) for i < count, the same bits.
void matDotRows(const double *const *x, const double *y, int64_t n, int32_t count, double *out);
double matDotStrided(const double *x, int64_t stride, const double *y, int64_t n);
double matSum(const double *x, int32_t n);
void matVectorAdd(double *z, const double *x, const double *y, int64_t n);
void matVectorMul(double *z, const double *x, const double *y, int32_t n);
// y = a x; y may be x.
void matScale(double *y, const double *x, int32_t n, double a);
// z = y + a x; z may be y (in place; guarded for n >= 3 and a != 0).
void matAxpy(double *z, const double *y, const double *x, int32_t n, double a);
// z = y + x; z may be y (in place; guarded for n >= 3).
void matXpy(double *z, const double *y, const double *x, int32_t n);
// y += a x; nothing when a == 0 (a NaN factor is not 0); guarded for n >= 3.
void matAxpyInPlace(double *y, const double *x, int32_t n, double a);
// out[k stride] = x[k].
void matCopyToStrided(double *out, int32_t stride, const double *x, int32_t n);
// out[j r + i] = in[i c + j]: an r x c array by rows becomes its c x r transpose by rows.
void matTransposeCopy(const double *in, double *out, int32_t r, int32_t c);

// ---- Packed kernels --------------------------------------------------------------------

// (A x)_i from the start of row i of packed A of order n.
double matPackedRowDot(const double *row, int64_t i, const double *x, int64_t n);
// y_k = (A x)_(s+k) for k < count, A packed of order n: each the bits of matPackedRowDot
// for its row, with the column parts walked a band of rows at a time along A's rows (every
// element is read twice: slices of y can be formed apart).
void matPackedRowsProduct(const double *A, int64_t n, const double *x, int64_t s, int64_t count,
                          double *y);
// y = A x, A packed of order n, in one walk along A's rows that reads every element once;
// the same bits as matPackedRowsProduct over all rows.
void matPackedSymv(const double *A, int64_t n, const double *x, double *y);
// out_j = a_ij for j < n (row i of the full matrix).
void matPackedRowExpand(double *out, const double *row, int32_t i, int32_t n);
// Sum over j = i .. n-1 of a_ji x_j, from a pointer to a_ii (x indexed from its start).
double matPackedColumnDot(const double *diag, int32_t i, const double *x, int32_t n);
// Sum over c < n of a_ic b_jc (A and B may be the same matrix).
double matPackedRowsDot(const double *rowA, int32_t i, const double *rowB, int32_t j, int32_t n);
// trace(A B).
double matPackedTraceProduct(const double *A, const double *B, int32_t n);
// x'Ax with x_i at x[i stride].
double matPackedQuadForm(const double *x, const double *A, int32_t n, int32_t stride);
// x'Ay; rows with x_i == 0 are not computed at all.
double matPackedBilinearForm(const double *x, const double *y, const double *A, int32_t n);
// A += alpha x x' over the rows with x_r != 0; 0 (nothing done) when x holds a missing value,
// alpha is missing or alpha == 0; else 1 (also for n < 1).
int32_t matPackedRank1Update(const double *x, int32_t n, double alpha, double *A);
// A += sum over r < rows of w_r x_r x_r', x_r = X + r ldx (n entries each): each element
// summed over the rows in order from its old value with one fused multiply-add a row,
// a_ij = fma(f_ri, x_rj, a_ij) with f_ri = w_r x_ri rounded, whatever the processor (an x_ri of
// 0 adds zeros to row i, where matPackedRank1Update skips it and rounds product and sum
// apart). The caller leaves out rows with a missing entry and weights that are missing or 0.
// F (rows n doubles) is scratch. The arithmetic runs under one floating-point guard.
void matPackedBlockUpdate(const double *X, int64_t ldx, int32_t rows, int32_t n, const double *w,
                          double *F, double *A);
// y_j += sum over r < rows of a_r x_rj (x_r = X + r ldx), j < n, each y_j summed over the
// rows in order, the product and the sum rounded apart, whatever the processor; under one
// floating-point guard.
void matAxpyBlock(double *y, const double *X, int64_t ldx, int32_t rows, int32_t n,
                  const double *a);
// B = L'BL with L a packed lower-triangular factor; W (n n doubles) holds L'B by rows after.
void matPackedProduct(const double *L, double *B, int32_t n, double *W);
// Row i of the Cholesky factor in place (rows 0 .. i-1 already factored); a pivot not above
// tol gives l_ii = 0, and later entries that would divide by it become 0.
void matPackedCholeskyRow(int32_t i, double *A, double tol);
// Solves A x = b for a symmetric positive definite packed A (n rows), overwriting A with its
// Cholesky factor and b with x. False (b partly overwritten) when a squared pivot is not
// above rel times its own diagonal element, a test that column scales do not change.
bool matPackedCholeskySolve(double *A, int32_t n, double *b, double rel);

// ---- Threaded sweep operator -----------------------------------------------------------

// Request of matSweepCreate; fields the caller does not use must be zero.
struct QVADDSweepRequest {
    int32_t n;               // order of the matrix
    int32_t threads;         // team threads for large matrices, or always with threadsExplicit
    double *matrix;          // packed symmetric matrix, n(n+1)/2 doubles
    double tolerance;        // relative pivot tolerance; <= 0 or NaN: 1.110223024625157e-09
    uint8_t *flags;          // n bytes for the pivot flags, or null (allocated)
    QVPool *pool;            // pool for every allocation, or null (an own pool is made)
    uint8_t copyMatrix;      // non-zero: sweep a private copy of matrix
    uint8_t threadsExplicit; // non-zero: the thread count is `threads` whatever n is
    uint8_t reserved[6];
    double *referenceDiagonal; // n doubles the creation thresholds are relative to, or null
};
static_assert(offsetof(QVADDSweepRequest, matrix) == 8);
static_assert(offsetof(QVADDSweepRequest, tolerance) == 16);
static_assert(offsetof(QVADDSweepRequest, flags) == 24);
static_assert(offsetof(QVADDSweepRequest, pool) == 32);
static_assert(offsetof(QVADDSweepRequest, copyMatrix) == 40);
static_assert(offsetof(QVADDSweepRequest, referenceDiagonal) == 48);

struct QVADDSweepPanel;

// One work item of the thread team: a range of rows to update for one pivot, or with a
// panel, the delayed updates of a run of pivots for its rows outside the run.
struct QVADDSweepBlock {
    int32_t firstRow;
    int32_t endRow; // exclusive
    int32_t pivot;  // written before every round
    int32_t reserved;
    double *matrix;
    const double *multipliers;
    const double *pivotRow;
    QVADDSweepPanel *panel; // null: one pivot's row update
};

// With a team the thread rule chose (not a forced count), every step times its row update,
// on the team or on the calling thread, and takes whichever has recently been faster: on a
// loaded machine, or for matrices just above the rule's thresholds, a team round can cost
// more than the rows it updates. The slower way is tried again now and then (two steps, the
// first to wake the team), less often each time it stays slower. Both ways run the same row
// routine, so the result is the same bit for bit.
struct QVADDSweepChoice {
    double teamNs;     // smoothed time of a step's row update on the team; 0: not yet known
    double inlineNs;   // the same on the calling thread alone
    uint32_t untilTry; // steps until the slower way is tried again
    uint32_t interval; // steps between such tries
    uint8_t trying;    // steps of the current try still to run
    uint8_t useInline; // the way currently taken
    uint8_t adaptive;  // 1: the thread rule chose the team
    uint8_t reserved[5];
};

// The delayed updates of a run of consecutive pivots first .. end-1 (matSweepPivots): the
// rows and columns of those pivots are kept up to date step by step, while every element
// outside them collects its updates, one per accepted pivot, until the run is over.
//
// While the team runs one panel's delayed update, the calling thread brings the next
// panel's rows and columns (its "cross": its rows whole, and its columns below it) up to
// date itself and sweeps that panel: the team's round leaves the cross out (skipFirst ..
// skipEnd), and two panels take turns so that the next one's steps do not overwrite what
// the team still reads.
struct QVADDSweepPanel {
    int32_t first;          // the panel's first pivot
    int32_t end;            // one past its last
    int32_t count;          // accepted pivots so far: the steps held in u and v
    int32_t width;          // the most pivots in a panel
    int32_t order;          // n
    int32_t skipFirst;      // the next panel, whose cross the team's round leaves out; empty when
    int32_t skipEnd;        // skipFirst == skipEnd
    double *u;              // width steps of n: u[t n + i], the multiplier of row i in step t
    double *v;              // groups of 8 columns: v[(j / 8) 8 width + 8 t + j % 8], the pivot row
    double *column;         // n: a pivot's column below the panel while it is brought up to date
    QVADDSweepBlock *items; // the team's items of the delayed update, or null
    int32_t itemCount;
    // The delayed update on the team goes by chunks of rows of about equal element counts,
    // taken in turn by whichever item runs (the items are alike): a thread that starts late
    // or runs slowly takes fewer. chunkEnds[c] is the end (exclusive) of chunk c.
    int32_t chunkCount;
    int32_t nextChunk; // the next chunk to take, reset before every round (atomic access)
    int32_t *chunkEnds;
    QVADDSweepChoice choice; // with a team the rule chose: where the delayed updates run
                             // (kept in the first panel only)
    QVADDSweepPanel *other;  // the panel that takes turns with this one, or null
    // A round on the team that has not been finished: its items taken by the team, its
    // first failing status.
    int32_t submitted;
    int32_t roundStatus;
    uint8_t inFlight;
    uint8_t reserved2[7];
};

struct QVADDSweepState {
    QVExtension *teamExtension; // the loaded "qvteam", or null without a team
    QVTeam *team;               // null without a team
    uint8_t ownPool;            // 1 when the sweep created its pool
    QVPool *pool;
    QVADDSweepRequest request; // copy, with the default tolerance filled in
    double *matrix;            // working matrix: the private copy or the caller's matrix
    double *thresholds;        // n acceptance thresholds
    double *work;              // 2n: multipliers, then the saved pivot row
    uint8_t *flags;            // '1' swept, '0' (or anything else) not swept
    int32_t threadCount;       // 0: no team
    int32_t n;
    QVADDSweepBlock *blocks; // threadCount items, or null
    QVADDSweepChoice choice; // a team the thread rule chose: where the rows are updated
    QVADDSweepPanel *panel;  // made at the first matSweepPivots call, or null
};

struct QVADDSweep {
    QVPool *pool;
    QVADDSweepState *state;
};

// Default relative pivot tolerance.
inline constexpr double kMatSweepDefaultTolerance = 1.110223024625157e-09;

QVADDSweep *matSweepCreate(const QVADDSweepRequest *request, QVJournal *journal);
// A pivot is accepted when its diagonal is greater than |threshold| (a swept one when it is
// positive); a NaN diagonal or threshold is refused.
// 0 after an accepted or refused step (tell them apart by flag k); the status of a failed
// team submission, or 1 when the completion event cannot be made or attached. On a failure
// the step is still completed on the calling thread: the matrix is consistent and flag k
// is toggled.
int32_t matSweepPivot(QVADDSweep *sweep, int32_t k);
// The steps k = first .. end-1 in this order, with the same results as matSweepPivot on
// each (the same acceptance of every pivot, judged after all earlier ones; the same
// roundings of every element) but with the updates of the other rows delayed over runs of
// pivots, so that the matrix is read once per run rather than once per pivot. 0, or the
// first failing status as matSweepPivot gives it (the steps are still completed).
int32_t matSweepPivots(QVADDSweep *sweep, int32_t first, int32_t end);
// Flags to '0'; a private copy is refreshed from the caller's matrix; thresholds recomputed
// from the caller's matrix's diagonal.
void matSweepReset(QVADDSweep *sweep);
void matSweepDestroy(QVADDSweep *sweep);
// Team work routine: updates the rows of one block for its pivot.
extern "C" void matSweepWorker(void *teamArgument, void *block);

// Thread count by the thread rule for a matrix of order n (engine thread count `threads`).
int32_t matSweepThreadRule(int32_t n, int32_t threads);
// Block ends of the thread team (k ends into `ends`): about equal element counts per block.
void matSweepBlockEnds(int32_t n, int32_t k, int32_t *ends);

// ---- zeigen2 packed symmetric eigen solver ---------------------------------------------

// All eigenvalues of packed A (destroyed) in w, descending; eigenvectors of the first k in z
// (n x k by columns); work holds 9n doubles. 99 bad arguments (a non-finite entry included),
// 98 bisection short, 97 dependent cluster, 96 an eigenvalue outside the range of doubles, 95
// the vectors miss the residual or orthogonality bound (strongly graded rows; w is complete,
// z is not cleaned up); else 0 or -1 (bisection used) plus the inverse-iteration code. Entries beyond 2^450 or below
// 2^-450 in magnitude are scaled by a power of two for the computation.
int32_t zeigen2(int32_t n, double *a, double *w, int32_t k, double *z, double *work);

// Steps of zeigen2 (tri = d, e, e2 of n doubles each, consecutive).
void matPackedTridiagonalize(int32_t n, double *a, double *work);
int32_t matSymTriQL(int32_t n, double *tri, double *w, int32_t *ind, double *rv);
int32_t matSymTriBisect(int32_t n, int32_t m, double eps1, double *tri, double *w, int32_t *ind,
                        double *rv);
int32_t matSymTriInverseIteration(int32_t n, int32_t k, double *tri, const double *w, int32_t *ind,
                                  double *z, double *rv);
void matPackedTridiagBackTransform(int32_t n, int32_t k, const double *a, double *z);
int32_t matEigenvectorClusters(int32_t n, int32_t k, const double *tri, const double *w, double *z,
                               double *scratch);
int32_t matClusterPivotedQR(int32_t c, int32_t n, const int32_t *member, int32_t *jpvt, double tiny,
                            double *z, double *qraux, double *norms, double *tmp);
void matEigenvectorCleanup(int32_t n, int32_t k, double *z);
// Test seam: while on, the QL step reports failure, so that zeigen2 takes the bisection
// fall-back.
void matZeigen2ForceQLFailure(bool on);

#endif
