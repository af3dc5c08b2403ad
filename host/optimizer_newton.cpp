// Second-derivative techniques: 2 trust-region Newton (Moré-Sorensen step), 3 Newton with a
// Moré-Thuente line search on a modified Cholesky factor, 4 Newton-Raphson with ridging.
// Bounds are handled by a projected active set: a parameter at a bound whose gradient
// points out of the box is held for the step; the step of the others is projected back.
// Without a Hessian callback the Hessian comes from differences of the gradient.
#include <cmath>
#include <utility>

#include "optimizer_internal.h"

namespace qvhost::optim {

namespace {

// The reduced problem at the accepted point.
struct Reduced {
    int nf = 0;
    int *idx = nullptr;
    double *fr = nullptr; // 1 free, 0 held
    double *gp = nullptr; // projected gradient (full length)
    double *gf = nullptr; // free part of the gradient
    double *hf = nullptr; // free block of the Hessian, nf x nf
    double *hd = nullptr; // Hessian diagonal (full length)
};

Reduced makeReduced(Run &r) {
    Reduced red;
    red.idx = r.indices();
    red.fr = r.vec(Work::FREE);
    red.gp = r.vec(Work::T5);
    red.gf = r.vec(Work::GF);
    red.hf = r.mat(Work::HF);
    red.hd = r.vec(Work::HD);
    return red;
}

// Free set at x (extra: parameters held in addition, or null), projected gradient and the
// free blocks of g and H.
void reduce(Run &r, const double *h, Reduced &red, const double *extraHeld) {
    int n = r.n;
    red.nf = r.freeSet(r.x, r.g, red.fr, red.idx);
    if (extraHeld) {
        int k = 0;
        for (int i = 0; i < n; ++i) {
            if (red.fr[i] != 0 && extraHeld[i] != 0) red.fr[i] = 0;
            if (red.fr[i] != 0) red.idx[k++] = i;
        }
        red.nf = k;
    }
    for (int i = 0; i < n; ++i) {
        red.gp[i] = red.fr[i] != 0 ? r.g[i] : 0.0;
        red.hd[i] = h[i * n + i];
    }
    int nf = red.nf;
    for (int a = 0; a < nf; ++a) {
        red.gf[a] = r.g[red.idx[a]];
        for (int b = 0; b <= a; ++b) red.hf[a * nf + b] = h[red.idx[a] * n + red.idx[b]];
    }
}

// g'H^-1 g on the free set when the free block is positive definite, else missing.
double curvatureMeasure(Run &r, const Reduced &red) {
    int nf = red.nf;
    double *l = r.mat(Work::L);
    for (int a = 0; a < nf; ++a)
        for (int b = 0; b <= a; ++b) l[a * nf + b] = red.hf[a * nf + b];
    if (!cholesky(l, nf)) {
        r.o.progress.noteFlag = 1;
        return missingValue();
    }
    r.o.progress.noteFlag = 0;
    double *t = r.vec(Work::SF);
    for (int a = 0; a < nf; ++a) t[a] = red.gf[a];
    choleskySolve(l, nf, t);
    return dot(red.gf, t, nf);
}

double predicted(Run &r, const double *h, const double *dd) {
    double *hv = r.vec(Work::Y);
    symv(h, r.n, dd, hv);
    return -(dot(r.g, dd, r.n) + 0.5 * dot(dd, hv, r.n));
}

// Derivatives at a trial point: gradient (unless the Hessian callback brings it) and Hessian.
Eval derivativesAt(Run &r, const double *xt, double *gt, double *ht) {
    double fdummy = 0;
    if (!(r.hessianCallback && r.s.hessWithGradient)) {
        Eval e = r.gradient(xt, gt, fdummy, false);
        if (e != Eval::Ok) return e;
    }
    return r.hessian(xt, gt, ht, gt);
}

// Common start: the Hessian at x0. Returns 0 or a failure status.
// A step at the precision limit that also wants the Hessian at xt (into ht): on acceptance
// the point moves and the two Hessian buffers swap, so that hc holds the new one.
Eval precisionStepWithHessian(Run &r, const double *xt, double *gt, double &ft, double *&hc,
                              double *&ht) {
    Eval pe = r.precisionStep(xt, gt, ht, ft);
    if (pe == Eval::Ok) {
        r.accept(xt, ft, gt);
        std::swap(hc, ht);
        r.hdense = hc;
    }
    return pe;
}

// A line-search technique at the precision limit: the precision step with the Hessian from
// xt. True when it moved the point; else the run ends with `result`, the evaluation limit, or
// the precision stop (marked in the details).
bool precisionMoveWithHessian(Run &r, const double *xt, double *gt, double *&hc, double *&ht,
                              int32_t &result) {
    double ft = 0;
    const Eval pe = precisionStepWithHessian(r, xt, gt, ft, hc, ht);
    if (pe == Eval::Ok) return true;
    if (pe == Eval::Limit) {
        result = QV_OPT_FAIL_LIMIT;
    } else {
        r.o.details[2] = 1;
        result = QV_OPT_STOP_PRECISION;
    }
    return false;
}

// Start of the Hessian techniques: the two Hessian buffers from the work area and H at the
// start point in hc. Non-zero ends the run, the caller's copies brought to the start point.
int32_t startHessian(Run &r, double *&hc, double *&ht) {
    hc = r.mat(Work::H);
    ht = r.mat(Work::M2);
    r.hdense = hc;
    double *gcopy = r.vec(Work::GT);
    const Eval e = r.hessian(r.x, r.g, hc, gcopy);
    const int32_t st = e == Eval::Limit  ? QV_OPT_FAIL_LIMIT
                       : e == Eval::Fail ? QV_OPT_FAIL_START_DERIV
                                         : 0;
    if (st) r.finish(2);
    return st;
}

// The iteration callback and the criteria at the accepted point; returns a stop status or 0.
int32_t iterationChecks(Run &r, const Reduced &red, double gHg) {
    int32_t st = r.iterationCallback(r.largestProjected(red.gp));
    if (st) return st;
    double pred = missing(gHg) ? gHg : 0.5 * gHg;
    st = r.criteria(red.gp, gHg, pred, red.hd);
    if (st) return st;
    if (double(r.iter) >= r.s.maxIter) return QV_OPT_FAIL_LIMIT;
    if (red.nf == 0) return QV_OPT_NO_PROGRESS; // nothing left to move, criteria switched off
    return 0;
}

// The quadratic model of the trust-region technique: the Hessian in hc, the trial point's
// Hessian into ht; the two buffers swap when the point moves.
struct NewtonModel {
    Run &r;
    double *&hc, *&ht;
    double reduction(const double *dd) { return predicted(r, hc, dd); }
    Eval precision(const double *xt, double *gt, double &ft, const double *) {
        return precisionStepWithHessian(r, xt, gt, ft, hc, ht);
    }
    int32_t stopped(double ddn, double pred) {
        if (ddn == 0 || belowPrecision(r, pred)) {
            r.o.details[2] = 2;
            return ddn == 0 ? QV_OPT_NO_PROGRESS : QV_OPT_STOP_PRECISION;
        }
        return QV_OPT_FAIL_RADIUS;
    }
    Eval derivatives(const double *xt, double *gt) { return derivativesAt(r, xt, gt, ht); }
    void accept(const double *xt, double ft, const double *gt, const double *) {
        r.accept(xt, ft, gt);
        double *tmp = hc;
        hc = ht;
        ht = tmp;
        r.hdense = hc;
    }
};

} // namespace

int32_t techniqueTrustRegion(Run &r) {
    const int n = r.n;
    double *hc = nullptr, *ht = nullptr;
    int32_t st = startHessian(r, hc, ht);
    if (st) return st;
    Reduced red = makeReduced(r);
    const double cap = stepCap(r);
    double delta = startRadius(r, cap);
    double lambda = 0;
    double *d = r.vec(Work::D), *xt = r.vec(Work::XT), *gt = r.vec(Work::GT), *dd = r.vec(Work::S);
    double *sf = r.vec(Work::SF);
    double *trWork = r.extra(3 * size_t(n) + 3);
    double *lwork = r.mat(Work::M1);
    NewtonModel model{r, hc, ht};
    int32_t result = 0;
    for (bool first = true;; first = false) {
        reduce(r, hc, red, nullptr);
        double gHg = curvatureMeasure(r, red);
        // The Newton step H^-1 g of the free set is in SF where gHg is not missing.
        if (first && r.s.newtonRadius && !missing(gHg))
            delta = std::fmin(cap, std::fmax(delta, norm2(sf, red.nf)));
        st = iterationChecks(r, red, gHg);
        if (st) {
            result = st;
            break;
        }
        int failures = 0;
        Trial trial = Trial::Retry;
        while (trial == Trial::Retry) {
            int nf = red.nf;
            double pm = trustRegionStep(red.hf, red.gf, nf, delta, lambda, sf, trWork, lwork);
            (void)pm;
            for (int i = 0; i < n; ++i) d[i] = 0;
            for (int a = 0; a < nf; ++a) d[red.idx[a]] = sf[a];
            trial = trustRegionTrial(r, model, d, xt, dd, gt, delta, 0.25, cap, failures, result);
        }
        if (trial != Trial::Accepted) break;
    }
    r.o.radius = delta;
    r.finish(3);
    return result;
}

int32_t techniqueNewton(Run &r) {
    const int n = r.n;
    double *hc = nullptr, *ht = nullptr;
    int32_t st = startHessian(r, hc, ht);
    if (st) return st;
    Reduced red = makeReduced(r);
    double *d = r.vec(Work::D), *xt = r.vec(Work::XT), *gt = r.vec(Work::GT);
    double *held = r.vec(Work::S);
    double *sf = r.vec(Work::SF);
    double *l = r.mat(Work::M1);
    const double cap = stepCap(r);
    int32_t result = 0;
    for (;;) {
        for (int i = 0; i < n; ++i) held[i] = 0;
        reduce(r, hc, red, nullptr);
        double gHg = curvatureMeasure(r, red);
        st = iterationChecks(r, red, gHg);
        if (st) {
            result = st;
            break;
        }
        // Newton direction on the free set; parameters the direction would push through a
        // bound they sit on are held as well.
        for (int round = 0; round <= n; ++round) {
            int nf = red.nf;
            modifiedCholesky(red.hf, nf, l);
            for (int a = 0; a < nf; ++a) sf[a] = -red.gf[a];
            ldlSolve(l, nf, sf);
            for (int i = 0; i < n; ++i) d[i] = 0;
            for (int a = 0; a < nf; ++a) d[red.idx[a]] = sf[a];
            bool more = false;
            for (int i = 0; i < n; ++i) {
                if (red.fr[i] == 0) continue;
                if ((d[i] < 0 && r.x[i] <= r.lo[i]) || (d[i] > 0 && r.x[i] >= r.up[i])) {
                    held[i] = 1;
                    more = true;
                }
            }
            if (!more) break;
            reduce(r, hc, red, held);
        }
        LineDirection dir;
        if (!lineDirection(r, d, red.gp, cap, dir)) {
            result = QV_OPT_NO_PROGRESS;
            break;
        }
        double dg = dir.dg, tmax = dir.tmax;
        bool accepted = false;
        int failures = 0;
        while (!accepted) {
            LineSearchResult ls =
                lineSearch(r, d, dg, std::fmin(1.0, tmax), tmax, 1e-4, r.s.lsPrecision, xt, gt);
            if (ls.eval == Eval::Limit && !ls.decrease) {
                result = QV_OPT_FAIL_LIMIT;
                break;
            }
            if (!ls.decrease) {
                bool tiny = std::fabs(dg) * std::fmin(1.0, tmax) <=
                            10.0 * kEpsilon * std::fabs(r.f) + 1e-300;
                if (tiny) {
                    double t = std::fmin(1.0, tmax);
                    for (int i = 0; i < n; ++i) xt[i] = r.x[i] + t * d[i];
                    r.project(xt);
                    accepted = precisionMoveWithHessian(r, xt, gt, hc, ht, result);
                    break;
                }
                r.o.details[2] = 1;
                result = QV_OPT_FAIL_LINESEARCH;
                break;
            }
            if (ls.eval == Eval::Limit) {
                r.accept(xt, ls.f, gt);
                result = QV_OPT_FAIL_LIMIT;
                break;
            }
            double ftrial = ls.f;
            Eval e = r.hessian(xt, gt, ht, gt);
            if (e == Eval::Limit) {
                result = QV_OPT_FAIL_LIMIT;
                break;
            }
            if (e == Eval::Fail) {
                // The Hessian cannot be had there: treat the point as infeasible.
                tmax = 0.5 * ls.step;
                if (++failures > 30 || !(tmax > 0)) {
                    result = QV_OPT_FAIL_EVAL;
                    break;
                }
                continue;
            }
            r.accept(xt, ftrial, gt);
            double *tmp = hc;
            hc = ht;
            ht = tmp;
            r.hdense = hc;
            accepted = true;
        }
        if (!accepted) break;
    }
    r.finish(3);
    return result;
}

int32_t techniqueNewtonRidge(Run &r) {
    const int n = r.n;
    double *hc = nullptr, *ht = nullptr;
    int32_t st = startHessian(r, hc, ht);
    if (st) return st;
    Reduced red = makeReduced(r);
    double *d = r.vec(Work::D), *xt = r.vec(Work::XT), *gt = r.vec(Work::GT), *dd = r.vec(Work::S);
    double *sf = r.vec(Work::SF);
    double *l = r.mat(Work::M1);
    int32_t result = 0;
    double mu = r.o.ridge;
    for (;;) {
        reduce(r, hc, red, nullptr);
        double gHg = curvatureMeasure(r, red);
        st = iterationChecks(r, red, gHg);
        if (st) {
            result = st;
            break;
        }
        int nf = red.nf;
        double scale = 0;
        for (int a = 0; a < nf; ++a) scale = std::fmax(scale, std::fabs(red.hf[a * nf + a]));
        scale = std::fmax(scale, 1e-8);
        mu = mu * 0.25;
        if (mu < 1e-12 * scale) mu = 0;
        bool accepted = false;
        for (int tries = 0; tries < 80 && !accepted; ++tries) {
            for (int a = 0; a < nf; ++a)
                for (int b = 0; b <= a; ++b)
                    l[a * nf + b] = red.hf[a * nf + b] + (a == b ? mu : 0.0);
            if (!cholesky(l, nf)) {
                mu = mu == 0 ? 1e-6 * scale : 4.0 * mu;
                continue;
            }
            for (int a = 0; a < nf; ++a) sf[a] = -red.gf[a];
            choleskySolve(l, nf, sf);
            for (int i = 0; i < n; ++i) d[i] = 0;
            for (int a = 0; a < nf; ++a) d[red.idx[a]] = sf[a];
            for (int i = 0; i < n; ++i) xt[i] = r.x[i] + d[i];
            r.project(xt);
            for (int i = 0; i < n; ++i) dd[i] = xt[i] - r.x[i];
            double slope = dot(r.g, dd, n);
            if (!(slope < 0)) {
                double t = std::fmin(1.0, r.maxFeasibleStep(r.x, d));
                for (int i = 0; i < n; ++i) xt[i] = r.x[i] + t * d[i];
                r.project(xt);
                for (int i = 0; i < n; ++i) dd[i] = xt[i] - r.x[i];
                slope = dot(r.g, dd, n);
            }
            if (!(slope < 0)) {
                result = QV_OPT_NO_PROGRESS;
                break;
            }
            if (-slope <= 10.0 * kEpsilon * std::fabs(r.f) + 1e-300) {
                accepted = precisionMoveWithHessian(r, xt, gt, hc, ht, result);
                break;
            }
            double ft = 0;
            Eval e = r.objective(xt, ft);
            if (e == Eval::Limit) {
                result = QV_OPT_FAIL_LIMIT;
                break;
            }
            if (e == Eval::Ok && ft <= r.f + 1e-4 * slope) {
                e = derivativesAt(r, xt, gt, ht);
                if (e == Eval::Limit) {
                    result = QV_OPT_FAIL_LIMIT;
                    break;
                }
                if (e == Eval::Ok) {
                    r.accept(xt, ft, gt);
                    double *tmp = hc;
                    hc = ht;
                    ht = tmp;
                    r.hdense = hc;
                    accepted = true;
                    break;
                }
            }
            // No decrease or not computable: a larger ridge shortens the step and turns it
            // toward the gradient.
            mu = std::fmax(4.0 * mu, 1e-4 * scale);
        }
        if (!accepted) {
            if (result == 0) result = QV_OPT_FAIL_LINESEARCH;
            break;
        }
    }
    r.o.ridge = mu;
    r.finish(3);
    return result;
}

} // namespace qvhost::optim
