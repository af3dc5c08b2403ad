// The leading eigenpairs of every term's radial matrix E (all of them at full rank): a
// Lanczos iteration with full re-orthogonalisation for the reduced-rank terms, the dense
// symmetric eigen driver, and zeigen2, with the choice of route and the fall-backs of the
// eigen method.
//
// The Lanczos route checks its result: a single start vector cannot resolve a repeated
// eigenvalue (grid knots have them by symmetry), so after convergence a second run from a
// fresh start vector, kept orthogonal to the k Ritz vectors, looks for an eigenvalue that the
// first run missed. A term whose check finds one, or does not settle, has failed.
//
// A term of one covariate forms its products E q from its sorted knots in O(n)
// (qvaddRadialLineProduct), so its E is never made for this route.
//
// Sources: Wood (2003), J. R. Statist. Soc. B 65(1), 95-114 (the truncated eigen-decomposition
// of E by Lanczos); Golub and Van Loan (1996), Matrix Computations, 3rd ed., section 9.2
// (Lanczos with full re-orthogonalisation).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "dense_blas.h"
#include "qvadd_host.h"
#include "qvadd_messages.h"
#include "qvadd_passes.h"
#include "qvadd_points.h"
#include "qvadd_radial.h"
#include "qvmat_dense.h"
#include "qvmat_packed.h"
#include "qvmissing.h"

namespace {

QVADDEigenFaults g_faults;

bool faultAt(uint64_t seam, int32_t term) { return term < 64 && ((seam >> term) & 1u); }

constexpr double kConvergence = 1e-12; // Ritz pairs: |beta z_last| <= kConvergence |theta_0|
constexpr double kMissedGap = 1e-10;   // check run: a value beyond the kept ones by this much

struct EigenTerm {
    QVADDTerm *term;
    QVADDSplineBasis *b;
    int32_t k; // pairs kept: the basis dimension, at most n
    int32_t n;
    bool full; // k reaches n: every pair is kept
};

// The term as a route sees it; false when it has no basis. A full-rank term (dimension at
// least its knot count) keeps all n eigenpairs, so that its columns are E's eigenvectors
// scaled by their values as for any other term: the columns of E itself are nearly
// collinear for close knots, where its eigenvectors are orthogonal.
bool eigenTerm(QVADDEngine *e, int32_t t, EigenTerm *r) {
    QVADDTerm *term = qvaddTermAt(e, t);
    if (!qvaddTermHasBasis(term)) return false;
    QVADDSplineBasis *b = term->basis;
    const int32_t k = qvaddTermDim(term);
    const int32_t n = b->nKnots;
    const bool full = k >= n;
    *r = EigenTerm{term, b, full ? n : k, n, full};
    return true;
}

bool solvedByEarlierRoute(const QVADDTerm *t) {
    return t->eigenStatus == QVADD_EIGSTAT_LANCZOS_SOLVED ||
           t->eigenStatus == QVADD_EIGSTAT_DENSE_SOLVED;
}

// E of term t: made beforehand for every term, or, one term at a time, made now by task 3 in
// the one buffer when it holds another term's. Null when it cannot be had.
const double *radialOf(QVADDEngine *e, int32_t t, const QVADDSplineBasis *b) {
    if (!e->radialOne) return b->radialPacked;
    if (e->radialStatus != QV_OK) return nullptr;
    if (e->radialTerm != t && qvaddRadialMakeOne(e, t) != QV_OK) return nullptr;
    return b->radialPacked;
}

// Task 3 failed there: the routes stop and the eigen step ends with its status.
bool radialFailed(const QVADDEngine *e) { return e->radialOne && e->radialStatus != QV_OK; }

void issueTermFailure(QVADDEngine *e, int32_t i) {
    if (i <= 2)
        qvaddMessageIssue(e, QVADD_SEV_ERROR, QVADD_MSG_EIGEN_TERM1 + static_cast<uint32_t>(i));
    else
        qvaddMessageIssue(e, QVADD_SEV_ERROR, QVADD_MSG_EIGEN_TERM, i + 1);
}

void issueNoMemory(QVADDEngine *e) { qvaddMessageIssue(e, QVADD_SEV_ERROR, QVADD_MSG_NO_MEMORY); }

void trace(QVADDEngine *e, const char16_t *route, int32_t t, const double *values, int32_t k) {
    QVLogger *lg = e->logger;
    if (!lg || !lg->qvLoggerEnabled || !lg->qvLoggerEnabled(lg, 2)) return;
    auto len = [](const char16_t *s) {
        return static_cast<int64_t>(std::char_traits<char16_t>::length(s));
    };
    qvaddTrace(lg, route, len(route));
    const char16_t *head = u"====eigen values for spline %d====";
    qvaddTrace(lg, head, len(head), t + 1);
    const char16_t *line = u"%20.16f";
    for (int32_t i = 0; i < k; ++i) qvaddTrace(lg, line, len(line), values[i]);
}

// The k' leading values of a full decomposition (values and their columns vecs, ld n) by
// decreasing absolute value, missing values last, kept in decreasing order.
int32_t keepLeading(double *values, uint32_t *idx, int32_t n, int32_t k, const double *vecs,
                    QVADDSplineBasis *b) {
    for (int32_t i = 0; i < n; ++i) idx[i] = static_cast<uint32_t>(i);
    qvaddSortAbsDescMissingLast(values, n, idx);
    int32_t kk = 1;
    while (kk < k && kk < n && !qvIsMissing(values[kk])) ++kk;
    qvaddSortDesc(values, kk, idx);
    for (int32_t i = 0; i < kk; ++i) {
        b->eigenValues[i] = values[i];
        std::memcpy(b->eigenVectors + static_cast<int64_t>(i) * n,
                    vecs + static_cast<int64_t>(idx[i]) * n, sizeof(double) * n);
    }
    b->nEigen = kk;
    b->nCols = kk - 1;
    return kk;
}

// ---- Lanczos ----

// Eigenvalues of the symmetric tridiagonal (d, e) of order n (implicit QL with the shifts of
// the EISPACK tql2 scheme) with only the last row of the eigenvector matrix accumulated:
// the convergence test needs no more, and the row comes out as the full matrix's last row
// would. d := eigenvalues (unsorted), e destroyed, zlast := last components. False when an
// eigenvalue takes more than 30 sweeps.
bool tridiagLastRow(int32_t n, double *d, double *e, double *zlast) {
    for (int32_t i = 0; i < n; ++i) zlast[i] = i == n - 1 ? 1.0 : 0.0;
    if (n == 1) return std::isfinite(d[0]);
    e[n - 1] = 0.0;
    double f = 0.0, tst1 = 0.0;
    const double eps = 2.220446049250313e-16;
    for (int32_t l = 0; l < n; ++l) {
        int32_t iter = 0;
        tst1 = std::max(tst1, std::fabs(d[l]) + std::fabs(e[l]));
        int32_t m = l;
        while (m < n - 1 && std::fabs(e[m]) > eps * tst1) ++m;
        if (m > l) {
            do {
                if (++iter > 30) return false;
                double g = d[l];
                double p = (d[l + 1] - g) / (2.0 * e[l]);
                double r = std::hypot(p, 1.0);
                const double pr = p + (p >= 0.0 ? r : -r);
                d[l] = e[l] / pr;
                d[l + 1] = e[l] * pr;
                const double dl1 = d[l + 1];
                double h = g - d[l];
                for (int32_t i = l + 2; i < n; ++i) d[i] -= h;
                f += h;
                p = d[m];
                double c = 1.0, c2 = 1.0, c3 = 1.0, s = 0.0, s2 = 0.0;
                const double el1 = e[l + 1];
                for (int32_t i = m - 1; i >= l; --i) {
                    c3 = c2;
                    c2 = c;
                    s2 = s;
                    g = c * e[i];
                    h = c * p;
                    r = std::hypot(p, e[i]);
                    e[i + 1] = s * r;
                    s = e[i] / r;
                    c = p / r;
                    p = c * d[i] - s * g;
                    d[i + 1] = h + s * (c * g + s * d[i]);
                    const double zh = zlast[i + 1];
                    zlast[i + 1] = s * zlast[i] + c * zh;
                    zlast[i] = c * zlast[i] - s * zh;
                }
                p = -s * s2 * c3 * el1 * e[l] / dl1;
                e[l] = s * p;
                d[l] = c * p;
            } while (std::fabs(e[l]) > eps * tst1);
        }
        d[l] += f;
        e[l] = 0.0;
    }
    for (int32_t i = 0; i < n; ++i)
        if (!std::isfinite(d[i]) || !std::isfinite(zlast[i])) return false;
    return true;
}

struct LanczosWork {
    double *Q;        // n x K Lanczos vectors
    double *w;        // n
    double *alpha;    // K
    double *beta;     // K
    double *d;        // K: copy of alpha for a solve
    double *e;        // K: copy of beta
    double *Z;        // K x K
    double *tri;      // K^2 + 4K
    double *theta;    // K: sorted Ritz values
    double *zlast;    // K
    double *h;        // max(K, k) re-orthogonalisation coefficients
    double *y;        // n: the sorted knots of a term of one covariate
    double *lineWork; // 2n: its product's work
    int32_t *order;   // n: the knot at each sorted position
    int32_t *iwork;   // 5K + 3
    uint32_t *idx;    // K
};

std::atomic<int32_t> g_lastSteps{0};
std::atomic<int32_t> g_lastCheckSteps{0};
std::atomic<bool> g_fullTest{false};

void orthogonalise(int32_t n, int32_t cols, const double *V, double *w, double *h) {
    if (cols <= 0) return;
    const double one = 1.0, zero = 0.0, minus = -1.0;
    const int32_t inc = 1;
    qvdense::gemv('T', n, cols, one, V, n, w, inc, zero, h, inc);
    qvdense::gemv('N', n, cols, minus, V, n, h, inc, one, w, inc);
}

// Convergence test at step j (j + 1 Ritz values): the k leading Ritz values by magnitude in
// theta with their positions in idx, and the test result. False with *failed set when the
// tridiagonal solve fails.
bool ritzConverged(LanczosWork &W, int32_t j, int32_t k, double betaj, double tolScale,
                   bool tridiagFault, bool *failed, double *theta0) {
    const int32_t m = j + 1;
    std::memcpy(W.d, W.alpha, sizeof(double) * m);
    std::memcpy(W.e, W.beta, sizeof(double) * m);
    bool ok = !tridiagFault;
    if (ok) {
        if (g_fullTest.load()) {
            ok = matSymEigenTri(m, W.d, W.e, W.Z, W.tri, W.iwork) == 0;
            for (int32_t i = 0; ok && i < m; ++i) W.zlast[i] = W.Z[static_cast<int64_t>(i) * m + j];
        } else {
            ok = tridiagLastRow(m, W.d, W.e, W.zlast);
        }
    }
    if (!ok) {
        *failed = true;
        return false;
    }
    for (int32_t i = 0; i < m; ++i) {
        W.theta[i] = W.d[i];
        W.idx[i] = static_cast<uint32_t>(i);
    }
    qvaddSortAbsDesc(W.theta, m, W.idx);
    *theta0 = W.theta[0];
    const double tol = kConvergence * (tolScale > 0.0 ? tolScale : std::fabs(W.theta[0]));
    const int32_t want = k < m ? k : m;
    for (int32_t i = 0; i < want; ++i)
        if (!(std::fabs(betaj * W.zlast[W.idx[i]]) <= tol)) return false;
    return want == k;
}

enum class RunEnd { Converged, Failed, Missed };

// One Lanczos run over E from the start vector in q_0 (normalised here), optionally kept
// orthogonal to the cols vectors of U. The main run (U null) ends when the k leading Ritz
// pairs converge, within K steps; the check run (k = 1 against U) ends when its leading value
// settles or exceeds `limit`.
// The product E q goes to the workers from this order and this many workers. Slices read
// every element twice (each row's own part, and the column parts of the slice), so they take
// about 1.9 times the one walk on the calling thread: three workers are the least that gain.
constexpr int32_t kWorkerProductOrder = 512;
constexpr int32_t kWorkerProductWorkers = 3;

// The operator of a run: E itself, or for a term of one covariate its sorted knots (y, order)
// with the O(n) product and its work (E then null: it need not be made).
struct RadialOp {
    const double *E;
    const double *y;
    const int32_t *order;
    double *work;
    int32_t m;
    double c;
};

// w = E q. Each entry has the bits of the row's own dot product, whether the calling thread
// forms them all in one walk or the workers form slices of them (task 26, code 3), so the
// basis does not depend on the worker count; a failed task round is made good inline. A term
// of one covariate takes the product from its sorted knots, on the calling thread.
void radialProduct(QVADDEngine *e, const RadialOp &op, int32_t n, const double *q, double *w) {
    if (op.y) {
        qvaddRadialLineProduct(op.y, op.order, n, op.m, op.c, q, w, op.work);
        return;
    }
    const double *E = op.E;
    const int32_t W = e && e->workers ? e->threadCount : 0;
    if (W >= kWorkerProductWorkers && n >= kWorkerProductOrder) {
        for (int32_t i = 0; i < W; ++i) {
            QVADDWorker &wk = e->workers[i];
            int64_t s = 0, c = 0;
            qvaddShareRange(n, W, i, &s, &c);
            wk.vecOp = 3;
            wk.vecStart = static_cast<int32_t>(s);
            wk.vecCount = static_cast<int32_t>(c);
            wk.vecDim = n;
            wk.vecA = const_cast<double *>(E);
            wk.vecX = const_cast<double *>(q);
            wk.vecY = w + s;
        }
        const QVStatus s = qvaddRunTask(e, QVADD_TASK_VECTOR_OP);
        for (int32_t i = 0; i < W; ++i) {
            QVADDWorker &wk = e->workers[i];
            wk.vecOp = 0;
            wk.vecCount = 0;
            wk.vecA = wk.vecX = wk.vecY = nullptr;
        }
        if (s == QV_OK) return;
    }
    matPackedSymv(E, n, q, w);
}

RunEnd lanczosRun(QVADDEngine *e, const RadialOp &E, int32_t n, int32_t K, int32_t k,
                  LanczosWork &W, const double *U, int32_t ucols, double limit, double tolScale,
                  int32_t term, int32_t *steps) {
    const int32_t inc = 1;
    double *Q = W.Q;
    if (U) {
        orthogonalise(n, ucols, U, Q, W.h);
        orthogonalise(n, ucols, U, Q, W.h);
    }
    const double nrm = dnrm2_(&n, Q, &inc);
    if (!(nrm > 0.0) || !std::isfinite(nrm)) return RunEnd::Failed;
    const double inv = 1.0 / nrm;
    dscal_(&n, &inv, Q, &inc);
    const bool check = U != nullptr;
    for (int32_t j = 0; j < K; ++j) {
        double *qj = Q + static_cast<int64_t>(j) * n;
        radialProduct(e, E, n, qj, W.w);
        const double a = ddot_(&n, W.w, &inc, qj, &inc);
        W.alpha[j] = a;
        const double ma = -a;
        daxpy_(&n, &ma, qj, &inc, W.w, &inc);
        if (j > 0) {
            const double mb = -W.beta[j - 1];
            daxpy_(&n, &mb, qj - n, &inc, W.w, &inc);
        }
        for (int32_t pass = 0; pass < 2; ++pass) {
            orthogonalise(n, j + 1, Q, W.w, W.h);
            if (U) orthogonalise(n, ucols, U, W.w, W.h);
        }
        double b = dnrm2_(&n, W.w, &inc);
        if (!check && faultAt(g_faults.zeroBeta, term)) b = 0.0;
        W.beta[j] = b;
        *steps = j + 1;
        if (check) {
            bool failed = false;
            double theta0 = 0.0;
            const bool settled = ritzConverged(W, j, 1, b, tolScale, false, &failed, &theta0);
            if (failed) return RunEnd::Failed;
            if (std::fabs(theta0) > limit * (1.0 + kMissedGap)) return RunEnd::Missed;
            // An exhausted space (beta 0, or every direction outside U taken) is settled.
            if (settled || b == 0.0 || j + 1 >= n - ucols) return RunEnd::Converged;
        } else {
            if (b == 0.0) return RunEnd::Failed;
            if (j >= k) {
                bool failed = false;
                double theta0 = 0.0;
                const bool conv = ritzConverged(
                    W, j, k, b, 0.0, faultAt(g_faults.tridiagonal, term), &failed, &theta0);
                if (failed) return RunEnd::Failed;
                if (conv) return RunEnd::Converged;
            }
        }
        if (j < K - 1) {
            const double ib = 1.0 / b;
            double *next = qj + n;
            dcopy_(&n, W.w, &inc, next, &inc);
            dscal_(&n, &ib, next, &inc);
        }
    }
    return RunEnd::Failed;
}

bool drawStart(QVADDEngine *e, double *out, int32_t n) {
    qvnrstream &s = e->stream;
    if (!s.uniformfn || !s.variates.uniformvec) return false;
    s.n = n;
    s.out = out;
    return s.variates.uniformvec(&s) == 0;
}

// The Lanczos route for one reduced-rank term; true when solved.
bool lanczosTerm(QVADDEngine *e, const EigenTerm &r, int32_t t, LanczosWork &W) {
    const int32_t n = r.n, k = r.k;
    const int32_t K = qvaddLanczosSize(k, n);
    if (K <= 0) return false;
    RadialOp E{nullptr, nullptr, nullptr, W.lineWork, r.term->penaltyOrder, r.b->radialConst};
    if (qvaddRadialLineUsable(r.term)) {
        qvaddRadialLineSort(r.b->knots, n, W.y, W.order);
        E.y = W.y;
        E.order = W.order;
    } else {
        E.E = radialOf(e, t, r.b);
        if (!E.E) return false;
    }
    if (!r.b->eigenValues || !r.b->eigenVectors) return false;
    if (!drawStart(e, W.Q, n)) return false;
    int32_t steps = 0;
    if (lanczosRun(e, E, n, K, k, W, nullptr, 0, 0.0, 0.0, t, &steps) != RunEnd::Converged)
        return false;
    g_lastSteps.store(steps);
    // Ritz vectors of the converged step from the full tridiagonal solve.
    const int32_t m = steps;
    std::memcpy(W.d, W.alpha, sizeof(double) * m);
    std::memcpy(W.e, W.beta, sizeof(double) * m);
    if (faultAt(g_faults.tridiagonal, t) || matSymEigenTri(m, W.d, W.e, W.Z, W.tri, W.iwork) != 0)
        return false;
    for (int32_t i = 0; i < m; ++i) {
        W.theta[i] = W.d[i];
        W.idx[i] = static_cast<uint32_t>(i);
    }
    qvaddSortAbsDesc(W.theta, m, W.idx);
    const double scale = std::fabs(W.theta[0]);
    const double smallest = std::fabs(W.theta[k - 1]);
    qvaddSortDesc(W.theta, k, W.idx);
    const int32_t inc = 1;
    const double one = 1.0, zero = 0.0;
    for (int32_t i = 0; i < k; ++i) {
        r.b->eigenValues[i] = W.theta[i];
        qvdense::gemv('N', n, m, one, W.Q, n, W.Z + static_cast<int64_t>(W.idx[i]) * m, inc, zero,
                      r.b->eigenVectors + static_cast<int64_t>(i) * n, inc);
    }
    // The check run from a fresh start vector against the k Ritz vectors.
    if (!drawStart(e, W.Q, n)) return false;
    int32_t checkSteps = 0;
    const RunEnd end =
        lanczosRun(e, E, n, K, 1, W, r.b->eigenVectors, k, smallest, scale, t, &checkSteps);
    g_lastCheckSteps.store(checkSteps);
    if (end != RunEnd::Converged) return false;
    r.b->nEigen = k;
    r.b->nCols = k - 1;
    return true;
}

} // namespace

int32_t qvaddLanczosSize(int32_t k, int32_t n) {
    if (n > 0 && static_cast<double>(k) / static_cast<double>(n) >= 0.2) return n;
    const int64_t K = 3 * static_cast<int64_t>(k);
    return K > n ? n : static_cast<int32_t>(K);
}

void qvaddSetEigenFaults(const QVADDEigenFaults &faults) { g_faults = faults; }

void qvaddLanczosSteps(int32_t *main, int32_t *check) {
    if (main) *main = g_lastSteps.load();
    if (check) *check = g_lastCheckSteps.load();
}

void qvaddLanczosFullTest(bool full) { g_fullTest.store(full); }

QVStatus qvaddSplineEigenLanczos(QVADDEngine *e) {
    // Workspace for the largest need over the reduced-rank terms.
    int64_t nMax = 0, KMax = 0, kMax = 0;
    for (int32_t t = 0; t < e->termCount; ++t) {
        EigenTerm r;
        if (!eigenTerm(e, t, &r) || r.full) continue;
        nMax = std::max<int64_t>(nMax, r.n);
        KMax = std::max<int64_t>(KMax, qvaddLanczosSize(r.k, r.n));
        kMax = std::max<int64_t>(kMax, r.k);
    }
    if (nMax == 0) return QV_OK;
    const int64_t K = std::max<int64_t>(KMax, 1);
    const int64_t doubles =
        nMax * K + nMax + 6 * K + K * K + (K * K + 4 * K) + K + std::max(K, kMax) + 3 * nMax;
    auto *dw = qvaddPoolArray<double>(e->workPool, doubles);
    auto *iw = qvaddPoolArray<int32_t>(e->workPool, 6 * K + 3 + nMax);
    if (!dw || !iw) {
        qvaddPoolRelease(e->workPool, dw);
        qvaddPoolRelease(e->workPool, iw);
        issueNoMemory(e);
        return QVADD_STATUS_RESOURCE;
    }
    LanczosWork W{};
    double *p = dw;
    W.Q = p, p += nMax * K;
    W.w = p, p += nMax;
    W.alpha = p, p += K;
    W.beta = p, p += K;
    W.d = p, p += K;
    W.e = p, p += K;
    W.theta = p, p += K;
    W.zlast = p, p += K;
    W.Z = p, p += K * K;
    W.tri = p, p += K * K + 4 * K;
    W.h = p, p += std::max(K, kMax);
    W.y = p, p += nMax;
    W.lineWork = p;
    W.iwork = iw;
    W.order = iw + 6 * K + 3;
    W.idx = reinterpret_cast<uint32_t *>(iw + 5 * K + 3);
    QVStatus status = QV_OK;
    for (int32_t t = 0; t < e->termCount; ++t) {
        EigenTerm r;
        if (!eigenTerm(e, t, &r) || r.full) continue;
        if (lanczosTerm(e, r, t, W)) {
            r.term->eigenStatus = QVADD_EIGSTAT_LANCZOS_SOLVED;
            trace(e, u"====using lanczos to solve eigen problem====", t, r.b->eigenValues, r.k);
            continue;
        }
        if (radialFailed(e)) {
            status = e->radialStatus;
            break;
        }
        status = static_cast<QVStatus>(-1 - t);
        if (e->eigenMethod == QVADD_EIGEN_LANCZOS_STOP) {
            issueTermFailure(e, t);
            break;
        }
        r.term->eigenStatus = QVADD_EIGSTAT_LANCZOS_FAILED;
    }
    qvaddPoolRelease(e->workPool, dw);
    qvaddPoolRelease(e->workPool, iw);
    return status;
}

namespace {

// The dense route over the terms not yet solved, or over the full-rank terms alone (the
// Lanczos route keeps no pairs of those: under Lanczos alone this is no fall-back).
QVStatus denseRoute(QVADDEngine *e, bool fullRankOnly) {
    int64_t nMax = 0;
    for (int32_t t = 0; t < e->termCount; ++t) {
        QVADDTerm *term = qvaddTermAt(e, t);
        if (term && term->basisDim == 0 && term->basis) term->basis->nCols = 0;
        EigenTerm r;
        if (!eigenTerm(e, t, &r) || solvedByEarlierRoute(r.term) || (fullRankOnly && !r.full))
            continue;
        nMax = std::max<int64_t>(nMax, r.n);
    }
    if (nMax == 0) return QV_OK;
    const int64_t n2 = nMax * nMax;
    const int64_t nb = nMax >= 513 ? 96 : 64;
    const int64_t solver = 2 * nMax + n2 + std::max(n2 + 4 * nMax, nb * (nMax + nb));
    auto *dw = qvaddPoolArray<double>(e->workPool, nMax + n2 + solver);
    auto *iw = qvaddPoolArray<int32_t>(e->workPool, 6 * nMax + 3);
    if (!dw || !iw) {
        qvaddPoolRelease(e->workPool, dw);
        qvaddPoolRelease(e->workPool, iw);
        issueNoMemory(e);
        return QVADD_STATUS_RESOURCE;
    }
    double *values = dw;
    double *A = dw + nMax;
    double *work = A + n2;
    auto *idx = reinterpret_cast<uint32_t *>(iw + 5 * nMax + 3);
    QVStatus status = QV_OK;
    for (int32_t t = 0; t < e->termCount; ++t) {
        EigenTerm r;
        if (!eigenTerm(e, t, &r) || solvedByEarlierRoute(r.term) || (fullRankOnly && !r.full))
            continue;
        const int32_t n = r.n;
        const double *E = radialOf(e, t, r.b);
        if (radialFailed(e)) {
            status = e->radialStatus;
            break;
        }
        bool ok = E && r.b->eigenValues && r.b->eigenVectors && !faultAt(g_faults.dense, t);
        if (ok) {
            for (int32_t i = 0; i < n; ++i) {
                double *col = A + static_cast<int64_t>(i) * n;
                for (int32_t row = 0; row < i; ++row) col[row] = 0.0;
                for (int32_t row = i; row < n; ++row)
                    col[row] = E[static_cast<int64_t>(row) * (row + 1) / 2 + i];
            }
            ok = matSymEigen('V', n, A, n, values, work, iw) == 0;
        }
        if (!ok) {
            status = static_cast<QVStatus>(-1 - t);
            if (e->eigenMethod == QVADD_EIGEN_DENSE || e->eigenMethod == QVADD_EIGEN_LANCZOS_STOP) {
                issueTermFailure(e, t);
                break;
            }
            r.term->eigenStatus = QVADD_EIGSTAT_DENSE_FAILED;
            continue;
        }
        r.term->eigenStatus = QVADD_EIGSTAT_DENSE_SOLVED;
        keepLeading(values, idx, n, r.k, A, r.b);
        trace(e, u"====using lapack to solve eigen problem====", t, r.b->eigenValues, r.b->nEigen);
    }
    qvaddPoolRelease(e->workPool, dw);
    qvaddPoolRelease(e->workPool, iw);
    return status;
}

} // namespace

QVStatus qvaddSplineEigenLapack(QVADDEngine *e) { return denseRoute(e, false); }

QVStatus qvaddSplineEigenZeigen2(QVADDEngine *e) {
    double *buf = nullptr, *vecs = nullptr;
    uint32_t *idx = nullptr;
    int64_t have = 0;
    QVStatus status = QV_OK;
    for (int32_t t = 0; t < e->termCount; ++t) {
        EigenTerm r;
        if (!eigenTerm(e, t, &r) || solvedByEarlierRoute(r.term)) continue;
        const int64_t n = r.n;
        if (n > have) {
            qvaddPoolRelease(e->workPool, buf);
            qvaddPoolRelease(e->workPool, vecs);
            qvaddPoolRelease(e->workPool, idx);
            buf = qvaddPoolArray<double>(e->workPool, n * (n + 1) / 2 + 11 * n);
            vecs = qvaddPoolArray<double>(e->workPool, n * n);
            idx = qvaddPoolArray<uint32_t>(e->workPool, n);
            if (!buf || !vecs || !idx) {
                issueNoMemory(e);
                status = QVADD_STATUS_RESOURCE;
                break;
            }
            have = n;
        }
        const int64_t N = n * (n + 1) / 2;
        double *work = buf + N;
        double *values = work + 9 * n;
        const double *E = radialOf(e, t, r.b);
        if (radialFailed(e)) {
            status = e->radialStatus;
            break;
        }
        bool ok = E && r.b->eigenValues && r.b->eigenVectors && !faultAt(g_faults.zeigen, t);
        if (ok) {
            std::memcpy(buf, E, sizeof(double) * N);
            ok = zeigen2(r.n, buf, values, r.n, vecs, work) == 0;
        }
        if (!ok) {
            if (e->eigenMethod == QVADD_EIGEN_ZEIGEN2) issueTermFailure(e, t);
            status = static_cast<QVStatus>(-1 - t);
            break;
        }
        keepLeading(values, idx, r.n, r.k, vecs, r.b);
        trace(e, u"====using zeigen2 to solve eigen problem====", t, r.b->eigenValues, r.b->nEigen);
    }
    qvaddPoolRelease(e->workPool, buf);
    qvaddPoolRelease(e->workPool, vecs);
    qvaddPoolRelease(e->workPool, idx);
    return status;
}

QVStatus qvaddSplineEigen(QVADDEngine *e) {
    // Only marks of this construction may spare a term from the later routes.
    for (int32_t t = 0; t < e->termCount; ++t) {
        EigenTerm r;
        if (eigenTerm(e, t, &r)) r.term->eigenStatus = QVADD_EIGSTAT_NONE;
    }
    // With the matrices made one term at a time, a failed task 3 ends the step at once.
    switch (e->eigenMethod) {
    case QVADD_EIGEN_DENSE: return qvaddSplineEigenLapack(e);
    case QVADD_EIGEN_ZEIGEN2: return qvaddSplineEigenZeigen2(e);
    case QVADD_EIGEN_LANCZOS_STOP: {
        // Lanczos alone for the reduced-rank terms; a full-rank term needs every pair, which
        // the dense route gives.
        const QVStatus s = qvaddSplineEigenLanczos(e);
        return s == QV_OK ? qvaddSplineEigenLapack(e) : s;
    }
    case QVADD_EIGEN_LANCZOS_FALLBACK: break;
    default: {
        // Method 0 (and any unknown value): Lanczos alone over every reduced-rank term, the
        // failed ones marked as Lanczos failures and no message; the dense route only for the
        // full-rank terms.
        // The status names the last failing term.
        const QVStatus lanczos = qvaddSplineEigenLanczos(e);
        if (lanczos == QVADD_STATUS_RESOURCE || radialFailed(e)) return lanczos;
        const QVStatus dense = denseRoute(e, true);
        if (dense == QVADD_STATUS_RESOURCE || radialFailed(e)) return dense;
        return static_cast<int32_t>(dense) < static_cast<int32_t>(lanczos) ? dense : lanczos;
    }
    }
    // Method 1: Lanczos, then the dense route over the unsolved terms (the full-rank ones
    // among them), then zeigen2 over those still unsolved.
    if (qvaddSplineEigenLanczos(e) != QV_OK && radialFailed(e)) return e->radialStatus;
    QVStatus s = qvaddSplineEigenLapack(e);
    if (radialFailed(e)) return e->radialStatus;
    if (s != QV_OK) s = qvaddSplineEigenZeigen2(e);
    if (radialFailed(e)) return e->radialStatus;
    const auto v = static_cast<int32_t>(s);
    if (v < 0) issueTermFailure(e, -1 - v);
    return s;
}
