// Internal interface of the optimizer extension: the object behind QVOptimizer, the run
// context the techniques work with, and the small dense kernels they share.
#ifndef QVHOST_OPTIMIZER_INTERNAL_H
#define QVHOST_OPTIMIZER_INTERNAL_H

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qvconst.h"
#include "qvmissing.h"
#include "qvoptimizer.h"

namespace qvhost::optim {

// True for a finite double, decided on the bit pattern (no floating-point comparison, so
// NaNs and missing values never reach an ordered compare).
inline bool finite(double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return ((u >> 52) & 0x7FFu) != 0x7FFu;
}
inline bool missing(double v) { return qvIsMissing(v) != 0; }
inline double missingValue() { return qvMissing(); }

inline constexpr double kNoBound = DBL_MAX; // a bound of this size is no bound
using qv::kEpsilon;

// Where the extension and its objects get memory: a host pool when a host was given,
// else the C++ heap.
struct Memory {
    QVPool *pool = nullptr;
    void *get(size_t bytes); // zero-filled; null when out of memory
    void put(void *block);
};

// Thrown inside a run when work space cannot be had; the run turns it into status -9.
struct OutOfMemory {
    int64_t bytes;
};

// Options resolved to their working values.
struct Settings {
    int32_t n = 0;
    int32_t technique = 0; // resolved
    double sign = 1.0;     // -1 to maximize
    bool bounds = false;
    bool gradWithObjective = false;
    bool hessWithGradient = false;
    double maxIter = 200;
    int64_t maxFunc = 0; // 0: no limit
    double absconv = 0;
    bool absconvOn = false;
    double absfconv = 0, fconv = 0, fconv2 = 0, absxconv = 0, xconv = 0, absgconv = 0, gconv = 0,
           gconv2 = 0;
    uint32_t absfconvRuns = 1, fconvRuns = 1, xconvRuns = 1, absxconvRuns = 1;
    double fsize = 1e-8, xsize = 1e-8;
    double lsPrecision = 0.9;
    double maxStep = 0; // 0: from the start point
    double instep = 1.0;
    bool newtonRadius = false; // first trust radius at least the Newton step
};

// A growable set of work arrays of one run; allocated on first use, kept with the object.
// T1 to T4 are scratch of the evaluations (difference gradients and Hessians); LSG belongs
// to the line search; the techniques use the others.
struct Work {
    enum Vec {
        X,
        XPREV,
        G,
        GPREV,
        D,
        S,
        Y,
        T1,
        T2,
        T3,
        T4,
        T5,
        XT,
        GT,
        XL,
        XU,
        FREE,
        LASTX,
        GF,
        SF,
        LSG,
        HD,
        VCOUNT
    };
    enum Mat { H, HF, L, B, M1, M2, MCOUNT };
    double *vec[VCOUNT] = {};
    size_t vecLen[VCOUNT] = {};
    double *mat[MCOUNT] = {};
    size_t matLen[MCOUNT] = {};
    double *extra = nullptr; // technique-specific block (limited-memory pairs, simplex)
    size_t extraLen = 0;
    int *index = nullptr; // free-parameter indices
    size_t indexLen = 0;
};

struct Extension;

// The optimizer object: the public record first, then everything it points to.
struct Object {
    QVOptimizer pub;
    QVOptimizerCallbacks callbacks;
    QVOptimizerOptions ownOptions;
    QVOptimizerPoint point;
    QVOptimizerProgress progress;
    int32_t techniqueUsed;
    QVOptimizerResults results;
    int32_t details[8];
    QVOptimizerIteration iteration;
    QVOptimizerHessianSettings hessianSettings;
    QVOptimizerHessian hessian;

    Extension *extension;
    Memory memory;
    QVOptimizerFunction fnObjective, fnGradient, fnHessian, fnIteration;
    Settings set;
    bool applied;
    bool inRun;
    int32_t arraysN; // size of the point, Hessian and flag arrays (-1: none)

    // Last accepted point of a run (internal sign), for slots 18 and 14.
    bool haveAccepted;
    double acceptedF;

    // State kept between runs (QVOptimizer.retainedState).
    double radius;        // trust radius; 0: none
    bool haveQuasiNewton; // Work::B holds an approximation for this n
    int32_t quasiNewtonN;
    double ridge; // technique 4's last ridge

    Work work;
};

// ---- the run context every technique uses ----

enum class Eval { Ok, Fail, Limit };

class Run {
public:
    Run(Object &o);

    Object &o;
    const Settings &s;
    int n;
    double *x;     // accepted point (internal copy)
    double *xPrev; // previous accepted point
    double f = 0, fPrev = 0;
    double *g;       // gradient at x (internal sign)
    double *lo, *up; // bounds (copies; +-DBL_MAX when none)
    int iter = 0;
    int64_t calls = 0;
    bool hessianCallback; // a Hessian callback is installed and used

    // Evaluations at a trial point xt (n doubles). The engine's x array receives xt first.
    Eval objective(const double *xt, double &ft);
    // Gradient into gt; ft receives the objective when the callback also delivers it, or
    // from a separate objective call when needF is set.
    Eval gradient(const double *xt, double *gt, double &ft, bool needF);
    // Hessian at xt into the dense full n x n matrix Ht (row-major). gAtX is the gradient at
    // xt (needed for finite differences of the gradient). When the callback also delivers the
    // gradient, it is copied to gOut when gOut is not null.
    Eval hessian(const double *xt, const double *gAtX, double *Ht, double *gOut = nullptr);
    // True when the last evaluation was at xt (bitwise) and reached the level.
    bool lastAt(const double *xt, int level) const;

    bool limitReached() const { return !unlimited_ && s.maxFunc > 0 && calls >= s.maxFunc; }

    // Projects xt onto the box.
    void project(double *xt) const;
    bool isFixed(int i) const { return lo[i] == up[i]; }
    // Free set at (xt, gt): free[i] = 1 unless fixed or held at a bound by the gradient.
    // Returns the number of free parameters; idx receives their indices.
    int freeSet(const double *xt, const double *gt, double *freeFlag, int *idx) const;
    // Largest step along d from xt that stays in the box (kNoBound when unlimited).
    double maxFeasibleStep(const double *xt, const double *d) const;

    // The iteration callback for iteration `iter` at the accepted point; returns 0 or the
    // stop status 101.
    int32_t iterationCallback(double largestGrad);

    // Criteria at the accepted point after iteration `iter`. gproj: projected gradient;
    // gHg: g'H^-1 g on the free set (missing: unknown); pred: predicted reduction of the next
    // step (missing: unknown); hdiag: Hessian diagonal (null: unknown). Returns 1..9 or 0.
    int32_t criteria(const double *gproj, double gHg, double pred, const double *hdiag);
    double largestProjected(const double *gproj) const;

    // A step whose predicted decrease is below the rounding of f: taken when f does not get
    // visibly worse and the projected gradient shrinks (at most a few times per run). ht
    // non-null: the Hessian at xt is wanted too. Ok when the step is to be accepted.
    Eval precisionStep(const double *xt, double *gt, double *ht, double &ft);
    double projectedMax(const double *xt, const double *gt) const;
    // Trust region of radius delta shrunk to rounding size at x: the precision stop when the
    // last trial was feasible (ok) and the gradient is next to nothing, else a failure; 0
    // while the region is still usable.
    int32_t collapsedRegion(double delta, bool ok);
    // Counts one step taken at the precision limit; false once the run has had its share.
    bool takePrecisionStep() { return precisionSteps_ < 10 ? (++precisionSteps_, true) : false; }

    // Moves the accepted point forward (x <- xt, f <- ft, g <- gt) and counts an iteration.
    void accept(const double *xt, double ft, const double *gt);

    // Work arrays (may throw OutOfMemory).
    double *vec(Work::Vec v);
    double *mat(Work::Mat m);
    double *extra(size_t count);
    int *indices(); // n ints

    // Ensures the last evaluation was at x at the given level (1 objective, 2 gradient,
    // 3 Hessian) so that the caller's own copies describe the returned point.
    void finish(int level);

    // Remembered trial evaluations (for finish).
    double *lastX;
    int lastLevel = 0;        // 0: none or failed
    double *hdense = nullptr; // last Hessian (dense) when the technique has one

private:
    Eval call(QVOptimizerFunction fn, const double *xt);
    void noteEval(const double *xt, int level, bool ok);
    uint32_t runs_[4] = {0, 0, 0, 0};
    int precisionSteps_ = 0;
    bool unlimited_ = false; // set while finish() restores the caller's copies
};

// ---- techniques (each returns a run status; x, f, g hold the start on entry) ----
// ---- shared by the trust-region techniques (2 and 11) ----

// Longest step: the settings' maxStep, else 1e10 max(1, |x|).
double stepCap(Run &r);
// First radius: the caller's radius, else instep max(1, |x|); at most cap.
double startRadius(Run &r, double cap);
// A predicted reduction too small to be seen in f: progress has reached the precision limit.
bool belowPrecision(const Run &r, double pred);
// Radius after an accepted trial of length ddn and ratio rho: shrink ddn below rho 0.25,
// doubled (at most cap) above 0.75 when the step reached 0.8 of the radius.
double radiusAfterAcceptance(double delta, double rho, double ddn, double shrink, double cap);
// Tail of a rejected trial: the radius becomes shrink ddn; an infeasible trial (ok false)
// counts a failure and more than 40 end the run; so does a region collapsed to rounding size.
// 0 to try again, else the run's result.
int32_t rejectTrial(Run &r, double &delta, double shrink, double ddn, bool ok, int &failures);

int32_t techniqueTrustRegion(Run &r);   // 2
int32_t techniqueNewton(Run &r);        // 3
int32_t techniqueNewtonRidge(Run &r);   // 4
int32_t techniqueConjugate(Run &r);     // 9
int32_t techniqueQuasiNewton(Run &r);   // 10
int32_t techniqueDoubleDogleg(Run &r);  // 11
int32_t techniqueSimplex(Run &r);       // 13
int32_t techniqueLimitedMemory(Run &r); // 14

// ---- Moré-Thuente line search along d from x (f0, g0'd = dg0 < 0) ----
struct LineSearchResult {
    Eval eval;      // Ok: a point with sufficient decrease was found
    bool decrease;  // the returned point decreases f
    double step, f; // accepted step and objective; xt and gt hold the point and gradient
};
LineSearchResult lineSearch(Run &r, const double *d, double dg0, double step0, double stepMax,
                            double ftol, double gtol, double *xt, double *gt);

// The direction of a line-search iteration (techniques 3, 9, 10, 14): where d does not descend
// (g'd not below 0) it becomes -gp, the projected steepest descent. The slope g'd, the length
// of d and the longest step along it (inside the box and within the cap) go to the record;
// false when even -gp does not descend or no step is left, which is no progress.
struct LineDirection {
    double dg = 0, dn = 0, tmax = 0;
    bool steepest = false; // d was replaced by -gp
};
bool lineDirection(Run &r, double *d, const double *gp, double cap, LineDirection &out);

// ---- dense kernels (row-major n x n, lower triangle used where symmetric) ----
// Cholesky A = L L' in place (lower); false when not positive definite.
bool cholesky(double *a, int n);
// Solves L L' z = b in place.
void choleskySolve(const double *l, int n, double *b);
// Gill-Murray modified Cholesky: A + E = L D L'; l receives L with D on its diagonal.
// Returns true when E = 0 (A was sufficiently positive definite).
bool modifiedCholesky(const double *a, int n, double *l);
// Solves L D L' z = b in place (l from modifiedCholesky).
void ldlSolve(const double *l, int n, double *b);
// Generalized inverse by sweeping pivots in order: a (n x n symmetric) becomes the inverse
// on the kept pivots, zero rows and columns on the others; kept[i] tells which.
void sweepInverse(double *a, int n, double tol, unsigned char *kept);
// Moré-Sorensen trust-region step: min g's + s'Hs/2 with |s| <= delta. lambda is the start
// and receives the final shift. Returns the model's predicted reduction (>= 0).
double trustRegionStep(const double *h, const double *g, int n, double delta, double &lambda,
                       double *s, double *work, double *lwork);
double dot(const double *a, const double *b, int n);
double norm2(const double *a, int n);
// Dense symmetric y = A x.
void symv(const double *a, int n, const double *x, double *y);

// ---- one trial of the trust-region techniques (2 and 11) ----
enum class Trial { Accepted, Retry, Stop };

// The trial of the model's step d at radius delta: d projected into the box (cut back to the
// box when the projection spoils the model's decrease); at the precision limit the model's
// precision step; else the objective at the trial point and, on a good enough decrease, the
// derivatives there and the radius for the next iteration; a rejected trial shrinks the
// radius by `shrink`. Accepted when the point moved, Retry to try a shorter step, Stop with
// `result` set. The model gives reduction(dd), the decrease it predicts for step dd;
// precision(xt, gt, ft, dd), the step at the precision limit (moving the point when Ok);
// stopped(ddn, pred), the status when no step is left to try; derivatives(xt, gt); and
// accept(xt, ft, gt, dd), which moves the point.
template <class Model>
Trial trustRegionTrial(Run &r, Model &m, const double *d, double *xt, double *dd, double *gt,
                       double &delta, double shrink, double cap, int &failures, int32_t &result) {
    const int n = r.n;
    for (int i = 0; i < n; ++i) xt[i] = r.x[i] + d[i];
    r.project(xt);
    for (int i = 0; i < n; ++i) dd[i] = xt[i] - r.x[i];
    double pred = m.reduction(dd);
    if (!(pred > 0)) {
        // The projection spoiled the step: go along it only as far as the box allows.
        const double t = std::fmin(1.0, r.maxFeasibleStep(r.x, d));
        for (int i = 0; i < n; ++i) xt[i] = r.x[i] + t * d[i];
        r.project(xt);
        for (int i = 0; i < n; ++i) dd[i] = xt[i] - r.x[i];
        pred = m.reduction(dd);
    }
    const double ddn = norm2(dd, n);
    if (ddn > 0 && pred > 0 && belowPrecision(r, pred)) {
        double ft = 0;
        const Eval pe = m.precision(xt, gt, ft, dd);
        if (pe == Eval::Limit) {
            result = QV_OPT_FAIL_LIMIT;
            return Trial::Stop;
        }
        if (pe == Eval::Ok) return Trial::Accepted;
    }
    if (ddn == 0 || !(pred > 0) || belowPrecision(r, pred)) {
        result = m.stopped(ddn, pred);
        return Trial::Stop;
    }
    double ft = 0;
    Eval e = r.objective(xt, ft);
    if (e == Eval::Limit) {
        result = QV_OPT_FAIL_LIMIT;
        return Trial::Stop;
    }
    bool ok = e == Eval::Ok;
    const double rho = ok ? (r.f - ft) / pred : -1.0;
    if (ok && rho > 1e-4 && ft < r.f) {
        e = m.derivatives(xt, gt);
        if (e == Eval::Limit) {
            result = QV_OPT_FAIL_LIMIT;
            return Trial::Stop;
        }
        if (e == Eval::Ok) {
            delta = radiusAfterAcceptance(delta, rho, ddn, shrink, cap);
            m.accept(xt, ft, gt, dd);
            return Trial::Accepted;
        }
        ok = false;
    }
    // Rejected or infeasible: shrink the region below the step just tried.
    if (int32_t stop = rejectTrial(r, delta, shrink, ddn, ok, failures)) {
        result = stop;
        return Trial::Stop;
    }
    return Trial::Retry;
}

} // namespace qvhost::optim

#endif
