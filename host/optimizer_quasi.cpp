// First-derivative techniques: 9 nonlinear conjugate gradient (Polak-Ribière+, Powell
// restarts), 10 BFGS with a Moré-Thuente line search, 11 double dogleg (Dennis and Mei) with
// BFGS updates, 14 a limited-memory BFGS for bounds. Bounds as in the Newton techniques: a
// projected active set, the step of the free parameters capped or projected at the box.
#include <cmath>

#include "optimizer_internal.h"

namespace qvhost::optim {

namespace {

struct FreeSet {
    int nf = 0;
    int *idx = nullptr;
    double *fr = nullptr;
    double *gp = nullptr; // projected gradient
};

FreeSet makeFreeSet(Run &r) {
    FreeSet fs;
    fs.idx = r.indices();
    fs.fr = r.vec(Work::FREE);
    fs.gp = r.vec(Work::T5);
    return fs;
}

void updateFreeSet(Run &r, FreeSet &fs, const double *extraHeld) {
    fs.nf = r.freeSet(r.x, r.g, fs.fr, fs.idx);
    if (extraHeld) {
        int k = 0;
        for (int i = 0; i < r.n; ++i) {
            if (fs.fr[i] != 0 && extraHeld[i] != 0) fs.fr[i] = 0;
            if (fs.fr[i] != 0) fs.idx[k++] = i;
        }
        fs.nf = k;
    }
    for (int i = 0; i < r.n; ++i) fs.gp[i] = fs.fr[i] != 0 ? r.g[i] : 0.0;
}

// Parameters whose direction component would cross the bound they sit on; marks them in
// held and returns whether any was found.
bool pushesOut(Run &r, const FreeSet &fs, const double *d, double *held) {
    bool any = false;
    for (int i = 0; i < r.n; ++i) {
        if (fs.fr[i] == 0) continue;
        if ((d[i] < 0 && r.x[i] <= r.lo[i]) || (d[i] > 0 && r.x[i] >= r.up[i])) {
            held[i] = 1;
            any = true;
        }
    }
    return any;
}

// ---- the BFGS approximation, kept factored: B = R'R with R upper triangular (Work::B) ----

void setIdentity(double *rf, int n, double scale) {
    double d = std::sqrt(scale);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) rf[i * n + j] = i == j ? d : 0.0;
}

// out = B v = R'(R v); tmp has n doubles.
void bMul(const double *rf, int n, const double *v, double *out, double *tmp) {
    for (int i = 0; i < n; ++i) {
        double t = 0;
        for (int j = i; j < n; ++j) t += rf[i * n + j] * v[j];
        tmp[i] = t;
    }
    for (int i = 0; i < n; ++i) {
        double t = 0;
        for (int k = 0; k <= i; ++k) t += rf[k * n + i] * tmp[k];
        out[i] = t;
    }
}

// Plane rotation of rows i and i+1 of R from column c on, zeroing b against a.
void rotateRows(double *rf, int n, int i, int c, double a, double b) {
    double h = std::hypot(a, b);
    if (h == 0) return;
    double cs = a / h, sn = b / h;
    for (int j = c; j < n; ++j) {
        double p = rf[i * n + j], q = rf[(i + 1) * n + j];
        rf[i * n + j] = cs * p + sn * q;
        rf[(i + 1) * n + j] = -sn * p + cs * q;
    }
}

// R <- the triangular factor of R + u z' (u is destroyed), by plane rotations (Dennis and
// Schnabel, algorithm A3.4.1).
void qrUpdate(double *rf, int n, double *u, const double *z) {
    int k = n - 1;
    while (k > 0 && u[k] == 0) --k;
    for (int i = k - 1; i >= 0; --i) {
        double a = u[i], b = u[i + 1];
        rotateRows(rf, n, i, i, a, b);
        u[i] = std::hypot(a, b);
        u[i + 1] = 0;
    }
    for (int j = 0; j < n; ++j) rf[j] += u[0] * z[j];
    for (int i = 0; i < k; ++i) rotateRows(rf, n, i, i, rf[i * n + i], rf[(i + 1) * n + i]);
    for (int i = 0; i + 1 < n; ++i) rf[(i + 1) * n + i] = 0; // exact zeros below the diagonal
}

// Factored BFGS update (Dennis and Schnabel, A9.4.2): with v = (s'y / s'Bs)^1/2 R s,
// R+ is the factor of R + v (y - R'v)' / s'y. Skipped unless s'y > 0 clearly.
bool bfgsUpdate(double *rf, int n, const double *s, const double *y, double *w1, double *w2) {
    double sy = dot(s, y, n);
    double snrm = norm2(s, n), ynrm = norm2(y, n);
    if (!(sy > kEpsilon * snrm * ynrm) || !finite(sy)) return false;
    for (int i = 0; i < n; ++i) {
        double t = 0;
        for (int j = i; j < n; ++j) t += rf[i * n + j] * s[j];
        w1[i] = t;
    }
    double sbs = dot(w1, w1, n);
    if (!(sbs > 0) || !finite(sbs)) return false;
    double alpha = std::sqrt(sy / sbs);
    for (int i = 0; i < n; ++i) w1[i] *= alpha;
    for (int i = 0; i < n; ++i) {
        double t = 0;
        for (int k = 0; k <= i; ++k) t += rf[k * n + i] * w1[k];
        w2[i] = (y[i] - t) / sy;
    }
    qrUpdate(rf, n, w1, w2);
    for (int i = 0; i < n; ++i)
        if (!(rf[i * n + i] != 0) || !finite(rf[i * n + i])) {
            setIdentity(rf, n, 1.0);
            return false;
        }
    return true;
}

// Lower Cholesky factor of the free block of B in l: R' itself when every parameter is
// free, else the factor of (R'R)_FF. Restarts B at I when the block is not positive definite.
void factorFree(Run &r, double *rf, const FreeSet &fs, double *l) {
    int n = r.n, nf = fs.nf;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (nf == n) {
            bool ok = true;
            for (int a = 0; a < n; ++a) {
                for (int c = 0; c <= a; ++c) l[a * n + c] = rf[c * n + a];
                for (int c = a + 1; c < n; ++c) l[a * n + c] = 0;
                if (!(l[a * n + a] != 0) || !finite(l[a * n + a])) ok = false;
            }
            if (ok) return;
        } else {
            for (int a = 0; a < nf; ++a)
                for (int c = 0; c <= a; ++c) {
                    int ia = fs.idx[a], ic = fs.idx[c];
                    double t = 0;
                    for (int k = 0; k <= ic; ++k) t += rf[k * n + ia] * rf[k * n + ic];
                    l[a * nf + c] = t;
                }
            if (cholesky(l, nf)) return;
        }
        setIdentity(rf, n, 1.0);
    }
}

// Direction -B_FF^-1 g_F (zero on held parameters); the free block must be factored in l.
void quasiNewtonDirection(Run &r, const FreeSet &fs, const double *l, double *d, double *work) {
    int nf = fs.nf;
    for (int a = 0; a < nf; ++a) work[a] = -r.g[fs.idx[a]];
    choleskySolve(l, nf, work);
    for (int i = 0; i < r.n; ++i) d[i] = 0;
    for (int a = 0; a < nf; ++a) d[fs.idx[a]] = work[a];
}

double curvature(Run &r, const FreeSet &fs, const double *l, double *work) {
    int nf = fs.nf;
    for (int a = 0; a < nf; ++a) work[a] = r.g[fs.idx[a]];
    choleskySolve(l, nf, work);
    double v = 0;
    for (int a = 0; a < nf; ++a) v += r.g[fs.idx[a]] * work[a];
    return v;
}

int32_t checks(Run &r, const FreeSet &fs, double gHg, const double *hdiag) {
    int32_t st = r.iterationCallback(r.largestProjected(fs.gp));
    if (st) return st;
    double pred = missing(gHg) ? gHg : 0.5 * gHg;
    st = r.criteria(fs.gp, gHg, pred, hdiag);
    if (st) return st;
    if (double(r.iter) >= r.s.maxIter) return QV_OPT_FAIL_LIMIT;
    if (fs.nf == 0) return QV_OPT_NO_PROGRESS;
    return 0;
}

// The step t d as a precision step (see Run::precisionStep); fills ls when taken.
bool tryPrecision(Run &r, const double *d, double t, double *xt, double *gt, LineSearchResult &ls) {
    for (int i = 0; i < r.n; ++i) xt[i] = r.x[i] + t * d[i];
    r.project(xt);
    double ft = 0;
    if (r.precisionStep(xt, gt, nullptr, ft) != Eval::Ok) return false;
    ls.eval = Eval::Ok;
    ls.decrease = true;
    ls.step = t;
    ls.f = ft;
    return true;
}

// The quasi-Newton matrix of techniques 10 and 11 in b: the identity unless an earlier run
// of either left one; true when it starts afresh.
bool startQuasiNewton(Run &r, double *b) {
    const bool fresh = !r.o.haveQuasiNewton;
    if (fresh) setIdentity(b, r.n, 1.0);
    r.o.haveQuasiNewton = true;
    r.o.quasiNewtonN = r.n;
    return fresh;
}

double *diagonalOf(Run &r, const double *rf) {
    double *hd = r.vec(Work::HD);
    int n = r.n;
    for (int i = 0; i < n; ++i) {
        double t = 0;
        for (int k = 0; k <= i; ++k) t += rf[k * n + i] * rf[k * n + i];
        hd[i] = t;
    }
    return hd;
}

} // namespace

int32_t techniqueQuasiNewton(Run &r) {
    const int n = r.n;
    double *b = r.mat(Work::B), *l = r.mat(Work::M1);
    bool fresh = startQuasiNewton(r, b);
    FreeSet fs = makeFreeSet(r);
    double *d = r.vec(Work::D), *xt = r.vec(Work::XT), *gt = r.vec(Work::GT);
    double *sv = r.vec(Work::S), *yv = r.vec(Work::Y), *held = r.vec(Work::GPREV),
           *work = r.vec(Work::SF);
    double *bs = r.vec(Work::GF), *w2 = r.vec(Work::T1);
    const double cap = stepCap(r);
    int32_t result = 0;
    bool retried = false;
    for (;;) {
        for (int i = 0; i < n; ++i) held[i] = 0;
        updateFreeSet(r, fs, nullptr);
        factorFree(r, b, fs, l);
        double gHg = curvature(r, fs, l, work);
        int32_t st = checks(r, fs, gHg, diagonalOf(r, b));
        if (st) {
            result = st;
            break;
        }
        for (int round = 0; round <= n; ++round) {
            quasiNewtonDirection(r, fs, l, d, work);
            if (!pushesOut(r, fs, d, held)) break;
            updateFreeSet(r, fs, held);
            factorFree(r, b, fs, l);
        }
        LineDirection dir;
        if (!lineDirection(r, d, fs.gp, cap, dir)) {
            result = QV_OPT_NO_PROGRESS;
            break;
        }
        double dg = dir.dg, dn = dir.dn, tmax = dir.tmax;
        double t0 = 1.0;
        if (fresh) t0 = std::fmin(1.0, r.s.instep * std::fmax(1.0, norm2(r.x, n)) / dn);
        LineSearchResult ls =
            lineSearch(r, d, dg, std::fmin(t0, tmax), tmax, 1e-4, r.s.lsPrecision, xt, gt);
        if (!ls.decrease) {
            if (ls.eval == Eval::Limit) {
                result = QV_OPT_FAIL_LIMIT;
                break;
            }
            if (!fresh && !retried) {
                // A stale approximation: start it again along the gradient.
                setIdentity(b, n, 1.0);
                fresh = true;
                retried = true;
                continue;
            }
            bool tiny = belowPrecision(r, std::fabs(dg) * std::fmin(t0, tmax));
            if (tiny && tryPrecision(r, d, std::fmin(1.0, tmax), xt, gt, ls)) goto accepted;
            r.o.details[2] = 1;
            result = tiny ? QV_OPT_STOP_PRECISION : QV_OPT_FAIL_LINESEARCH;
            break;
        }
    accepted:
        for (int i = 0; i < n; ++i) {
            sv[i] = xt[i] - r.x[i];
            yv[i] = gt[i] - r.g[i];
        }
        r.accept(xt, ls.f, gt);
        if (fresh) {
            double sy = dot(sv, yv, n), yy = dot(yv, yv, n);
            if (sy > 0 && yy > 0) setIdentity(b, n, yy / sy);
        }
        bfgsUpdate(b, n, sv, yv, bs, w2);
        fresh = false;
        retried = false;
        if (ls.eval == Eval::Limit) {
            result = QV_OPT_FAIL_LIMIT;
            break;
        }
    }
    r.finish(2);
    return result;
}

namespace {

// The quadratic model of the double-dogleg technique: the BFGS factor b, updated when the
// point moves (scaled first after a fresh start).
struct DoglegModel {
    Run &r;
    double *b, *bs, *w2, *w3, *yv;
    bool &fresh;
    double reduction(const double *dd) {
        bMul(b, r.n, dd, bs, w3);
        return -(dot(r.g, dd, r.n) + 0.5 * dot(dd, bs, r.n));
    }
    Eval precision(const double *xt, double *gt, double &ft, const double *dd) {
        const Eval pe = r.precisionStep(xt, gt, nullptr, ft);
        if (pe == Eval::Ok) {
            for (int i = 0; i < r.n; ++i) yv[i] = gt[i] - r.g[i];
            r.accept(xt, ft, gt);
            bfgsUpdate(b, r.n, dd, yv, bs, w2);
            fresh = false;
        }
        return pe;
    }
    int32_t stopped(double ddn, double pred) {
        r.o.details[2] = 2;
        return ddn == 0 ? QV_OPT_NO_PROGRESS
                        : (belowPrecision(r, pred) ? QV_OPT_STOP_PRECISION : QV_OPT_FAIL_RADIUS);
    }
    Eval derivatives(const double *xt, double *gt) {
        double fdummy = 0;
        return r.gradient(xt, gt, fdummy, false);
    }
    void accept(const double *xt, double ft, const double *gt, const double *dd) {
        const int n = r.n;
        for (int i = 0; i < n; ++i) yv[i] = gt[i] - r.g[i];
        r.accept(xt, ft, gt);
        if (fresh) {
            double sy = dot(dd, yv, n), yy = dot(yv, yv, n);
            if (sy > 0 && yy > 0) setIdentity(b, n, yy / sy);
            fresh = false;
        }
        bfgsUpdate(b, n, dd, yv, bs, w2);
    }
};

} // namespace

int32_t techniqueDoubleDogleg(Run &r) {
    const int n = r.n;
    double *b = r.mat(Work::B), *l = r.mat(Work::M1);
    bool fresh = startQuasiNewton(r, b);
    FreeSet fs = makeFreeSet(r);
    double *d = r.vec(Work::D), *xt = r.vec(Work::XT), *gt = r.vec(Work::GT), *dd = r.vec(Work::S);
    double *yv = r.vec(Work::Y), *work = r.vec(Work::SF), *bs = r.vec(Work::GF);
    double *sn = r.vec(Work::GPREV), *sc = r.vec(Work::HD), *w2 = r.vec(Work::T1),
           *w3 = r.vec(Work::T2);
    const double cap = stepCap(r);
    double delta = startRadius(r, cap);
    DoglegModel model{r, b, bs, w2, w3, yv, fresh};
    int32_t result = 0;
    for (;;) {
        updateFreeSet(r, fs, nullptr);
        factorFree(r, b, fs, l);
        double gHg = curvature(r, fs, l, work);
        int32_t st = checks(r, fs, gHg, nullptr);
        if (st) {
            result = st;
            break;
        }
        int nf = fs.nf;
        // Newton and Cauchy steps of the model on the free set.
        quasiNewtonDirection(r, fs, l, sn, work);
        double snn = norm2(sn, n);
        double gg = dot(fs.gp, fs.gp, n);
        bMul(b, n, fs.gp, bs, w3);
        double gbg = dot(fs.gp, bs, n);
        double lam = gbg > 0 ? gg / gbg : 0;
        for (int i = 0; i < n; ++i) sc[i] = -lam * fs.gp[i];
        double scn = norm2(sc, n);
        double gamma = (gbg > 0 && gHg > 0) ? (gg * gg) / (gbg * gHg) : 1.0;
        double eta = 0.2 + 0.8 * gamma;
        (void)nf;
        Trial trial = Trial::Retry;
        int failures = 0;
        while (trial == Trial::Retry) {
            if (snn <= delta) {
                for (int i = 0; i < n; ++i) d[i] = sn[i];
            } else if (eta * snn <= delta) {
                for (int i = 0; i < n; ++i) d[i] = sn[i] * (delta / snn);
            } else if (scn >= delta || gbg <= 0) {
                double gn = std::sqrt(gg);
                for (int i = 0; i < n; ++i) d[i] = -fs.gp[i] * (delta / gn);
            } else {
                // The point at distance delta on the segment from the Cauchy point to eta sN.
                double vv = 0, cv = 0;
                for (int i = 0; i < n; ++i) {
                    double v = eta * sn[i] - sc[i];
                    vv += v * v;
                    cv += sc[i] * v;
                }
                double t = (-cv + std::sqrt(cv * cv + vv * (delta * delta - scn * scn))) / vv;
                for (int i = 0; i < n; ++i) d[i] = sc[i] + t * (eta * sn[i] - sc[i]);
            }
            trial = trustRegionTrial(r, model, d, xt, dd, gt, delta, 0.5, cap, failures, result);
        }
        if (trial != Trial::Accepted) break;
    }
    r.o.radius = delta;
    r.finish(2);
    return result;
}

int32_t techniqueConjugate(Run &r) {
    const int n = r.n;
    FreeSet fs = makeFreeSet(r);
    double *d = r.vec(Work::D), *xt = r.vec(Work::XT), *gt = r.vec(Work::GT);
    double *gpPrev = r.vec(Work::GPREV), *frPrev = r.vec(Work::S), *held = r.vec(Work::Y);
    const double cap = stepCap(r);
    int32_t result = 0;
    bool restart = true;
    int sinceRestart = 0;
    double prevStep = 0, prevDg = 0;
    for (;;) {
        for (int i = 0; i < n; ++i) held[i] = 0;
        updateFreeSet(r, fs, nullptr);
        int32_t st = checks(r, fs, missingValue(), nullptr);
        if (st) {
            result = st;
            break;
        }
        bool setChanged = false;
        if (!restart)
            for (int i = 0; i < n; ++i)
                if (fs.fr[i] != frPrev[i]) setChanged = true;
        double gg = dot(fs.gp, fs.gp, n);
        double beta = 0;
        if (!restart && !setChanged && sinceRestart < n) {
            double ggPrev = dot(gpPrev, gpPrev, n);
            double cross = dot(fs.gp, gpPrev, n);
            beta = ggPrev > 0 ? (gg - cross) / ggPrev : 0;
            if (beta < 0) beta = 0;
            if (std::fabs(cross) >= 0.2 * gg) beta = 0; // Powell's restart test
        }
        if (beta == 0) sinceRestart = 0;
        for (int i = 0; i < n; ++i) d[i] = fs.fr[i] != 0 ? -fs.gp[i] + beta * d[i] : 0.0;
        if (pushesOut(r, fs, d, held)) {
            updateFreeSet(r, fs, held);
            for (int i = 0; i < n; ++i) d[i] = -fs.gp[i];
            beta = 0;
        }
        LineDirection dir;
        const bool descends = lineDirection(r, d, fs.gp, cap, dir);
        if (dir.steepest) beta = 0;
        if (!descends) {
            result = QV_OPT_NO_PROGRESS;
            break;
        }
        double dg = dir.dg, dn = dir.dn, tmax = dir.tmax;
        double t0;
        if (r.iter == 0 || prevStep == 0)
            t0 = r.s.instep * std::fmin(1.0, std::fmax(1.0, norm2(r.x, n)) / dn);
        else
            t0 = std::fmin(1.0, 1.01 * 2.0 * (r.f - r.fPrev) /
                                    dg); // interpolated from the last decrease
        if (!(t0 > 0)) t0 = prevStep * prevDg / dg;
        if (!(t0 > 0) || !finite(t0)) t0 = 1.0 / dn;
        LineSearchResult ls =
            lineSearch(r, d, dg, std::fmin(t0, tmax), tmax, 1e-4, r.s.lsPrecision, xt, gt);
        if (!ls.decrease) {
            if (ls.eval == Eval::Limit) {
                result = QV_OPT_FAIL_LIMIT;
                break;
            }
            if (beta != 0) { // try again along the projected gradient
                restart = true;
                continue;
            }
            bool tiny = belowPrecision(r, std::fabs(dg) * std::fmin(t0, tmax));
            if (tiny && tryPrecision(r, d, std::fmin(t0, tmax), xt, gt, ls)) goto accepted;
            r.o.details[2] = 1;
            result = tiny ? QV_OPT_STOP_PRECISION : QV_OPT_FAIL_LINESEARCH;
            break;
        }
    accepted:
        for (int i = 0; i < n; ++i) {
            gpPrev[i] = fs.gp[i];
            frPrev[i] = fs.fr[i];
        }
        prevStep = ls.step;
        prevDg = dg;
        r.accept(xt, ls.f, gt);
        restart = false;
        ++sinceRestart;
        if (ls.eval == Eval::Limit) {
            result = QV_OPT_FAIL_LIMIT;
            break;
        }
    }
    r.finish(2);
    return result;
}

int32_t techniqueLimitedMemory(Run &r) {
    const int n = r.n;
    const int m = 7; // pairs kept
    double *store = r.extra(size_t(2 * m) * size_t(n) + 2 * m + 1);
    double *S = store, *Y = store + size_t(m) * n, *rhoS = store + size_t(2 * m) * n,
           *alpha = rhoS + m;
    int count = 0, head = 0; // pairs held, next slot
    FreeSet fs = makeFreeSet(r);
    double *d = r.vec(Work::D), *xt = r.vec(Work::XT), *gt = r.vec(Work::GT);
    double *held = r.vec(Work::Y), *q = r.vec(Work::SF);
    const double cap = stepCap(r);
    int32_t result = 0;
    // d = -H q on the free parameters by the two-loop recursion (held parameters masked).
    auto twoLoop = [&](const double *gproj, const double *fr, double *out) {
        for (int i = 0; i < n; ++i) q[i] = gproj[i];
        for (int k = 0; k < count; ++k) {
            int j = (head - 1 - k + m) % m;
            double a = 0;
            for (int i = 0; i < n; ++i)
                if (fr[i] != 0) a += S[size_t(j) * n + i] * q[i];
            a *= rhoS[j];
            alpha[j] = a;
            for (int i = 0; i < n; ++i)
                if (fr[i] != 0) q[i] -= a * Y[size_t(j) * n + i];
        }
        double gamma = 1.0;
        if (count > 0) {
            int j = (head - 1 + m) % m;
            double sy = 0, yy = 0;
            for (int i = 0; i < n; ++i)
                if (fr[i] != 0) {
                    sy += S[size_t(j) * n + i] * Y[size_t(j) * n + i];
                    yy += Y[size_t(j) * n + i] * Y[size_t(j) * n + i];
                }
            if (sy > 0 && yy > 0) gamma = sy / yy;
        }
        for (int i = 0; i < n; ++i) q[i] = fr[i] != 0 ? gamma * q[i] : 0.0;
        for (int k = count - 1; k >= 0; --k) {
            int j = (head - 1 - k + m) % m;
            double bb = 0;
            for (int i = 0; i < n; ++i)
                if (fr[i] != 0) bb += Y[size_t(j) * n + i] * q[i];
            bb *= rhoS[j];
            for (int i = 0; i < n; ++i)
                if (fr[i] != 0) q[i] += (alpha[j] - bb) * S[size_t(j) * n + i];
        }
        for (int i = 0; i < n; ++i) out[i] = -q[i];
    };
    for (;;) {
        for (int i = 0; i < n; ++i) held[i] = 0;
        updateFreeSet(r, fs, nullptr);
        twoLoop(fs.gp, fs.fr, d);
        double gHg = -dot(fs.gp, d, n);
        int32_t st = checks(r, fs, gHg > 0 ? gHg : missingValue(), nullptr);
        if (st) {
            result = st;
            break;
        }
        for (int round = 0; round <= n && pushesOut(r, fs, d, held); ++round) {
            updateFreeSet(r, fs, held);
            twoLoop(fs.gp, fs.fr, d);
        }
        LineDirection dir;
        const bool descends = lineDirection(r, d, fs.gp, cap, dir);
        if (dir.steepest) count = 0;
        if (!descends) {
            result = QV_OPT_NO_PROGRESS;
            break;
        }
        double dg = dir.dg, dn = dir.dn, tmax = dir.tmax;
        double t0 =
            count == 0 ? std::fmin(1.0, r.s.instep * std::fmax(1.0, norm2(r.x, n)) / dn) : 1.0;
        LineSearchResult ls =
            lineSearch(r, d, dg, std::fmin(t0, tmax), tmax, 1e-4, r.s.lsPrecision, xt, gt);
        if (!ls.decrease) {
            if (ls.eval == Eval::Limit) {
                result = QV_OPT_FAIL_LIMIT;
                break;
            }
            if (count > 0) {
                count = 0; // forget the pairs and try the gradient
                continue;
            }
            bool tiny = belowPrecision(r, std::fabs(dg) * std::fmin(t0, tmax));
            if (tiny && tryPrecision(r, d, std::fmin(1.0, tmax), xt, gt, ls)) goto accepted;
            r.o.details[2] = 1;
            result = tiny ? QV_OPT_STOP_PRECISION : QV_OPT_FAIL_LINESEARCH;
            break;
        }
    accepted:
        double *sNew = S + size_t(head) * n, *yNew = Y + size_t(head) * n;
        for (int i = 0; i < n; ++i) {
            sNew[i] = xt[i] - r.x[i];
            yNew[i] = gt[i] - r.g[i];
        }
        double sy = dot(sNew, yNew, n);
        if (sy > kEpsilon * norm2(sNew, n) * norm2(yNew, n) && finite(sy)) {
            rhoS[head] = 1.0 / sy;
            head = (head + 1) % m;
            if (count < m) ++count;
        }
        r.accept(xt, ls.f, gt);
        if (ls.eval == Eval::Limit) {
            result = QV_OPT_FAIL_LIMIT;
            break;
        }
    }
    r.finish(2);
    return result;
}

} // namespace qvhost::optim
