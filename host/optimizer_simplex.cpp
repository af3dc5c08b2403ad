// Technique 13: the Nelder-Mead simplex (reflection 1, expansion 2, contraction 1/2,
// shrink 1/2) over the parameters that are not fixed, every vertex projected into the box.
// It never calls the gradient. An iteration is a step that improves the best vertex; the
// iteration callback and the criteria see the best vertex, FCONV2 measures the spread of the
// simplex values. A point that cannot be evaluated counts as worse than every vertex.
#include <cmath>

#include "optimizer_internal.h"

namespace qvhost::optim {

int32_t techniqueSimplex(Run &r) {
    const int n = r.n;
    int *idx = r.indices();
    int m = 0; // dimensions that can move
    for (int i = 0; i < n; ++i)
        if (!r.isFixed(i)) idx[m++] = i;
    const size_t nv = size_t(m) + 1;
    double *block = r.extra(nv * size_t(n) + nv + 4 * size_t(n) + 1);
    double *v = block;           // vertices, nv x n
    double *fv = block + nv * n; // their values
    double *cen = fv + nv;       // centroid of all but the worst
    double *xr = cen + n, *xe = xr + n, *xc = xe + n;
    unsigned char *okv = reinterpret_cast<unsigned char *>(r.vec(Work::T5)); // vertex computable
    double *gzero = r.vec(Work::GF);
    for (int i = 0; i < n; ++i) gzero[i] = 0;
    int64_t steps = 0;
    const int64_t stepLimit = int64_t(std::fmin(10.0 * r.s.maxIter + 100.0, 9e15));
    int restarts = 0;
    const double inf = kNoBound;

    auto evalPoint = [&](double *p, double &fp, bool &ok) {
        r.project(p);
        Eval e = r.objective(p, fp);
        ok = e == Eval::Ok;
        if (!ok) fp = inf;
        return e;
    };
    auto vert = [&](size_t k) { return v + k * n; };
    // Builds the simplex around the best point with edge factor h.
    auto build = [&](double h) -> Eval {
        double *v0 = vert(0);
        for (int i = 0; i < n; ++i) v0[i] = r.x[i];
        fv[0] = r.f;
        okv[0] = 1;
        for (int k = 0; k < m; ++k) {
            double *vk = vert(k + 1);
            for (int i = 0; i < n; ++i) vk[i] = r.x[i];
            int j = idx[k];
            double step = h * std::fmax(std::fabs(r.x[j]), 1.0);
            if (r.x[j] + step > r.up[j]) step = -step;
            vk[j] = r.x[j] + step;
            double fk = 0;
            bool ok = false;
            Eval e = evalPoint(vk, fk, ok);
            // Pull a vertex that cannot be evaluated toward the start.
            for (int t = 0; t < 30 && e == Eval::Fail; ++t) {
                vk[j] = r.x[j] + (vk[j] - r.x[j]) * 0.5;
                e = evalPoint(vk, fk, ok);
            }
            if (e == Eval::Limit) return e;
            fv[k + 1] = fk;
            okv[k + 1] = ok ? 1 : 0;
        }
        return Eval::Ok;
    };
    double h0 = 0.1 * r.s.instep;
    int32_t result = 0;
    if (build(h0) == Eval::Limit) {
        r.finish(1);
        return QV_OPT_FAIL_LIMIT;
    }
    double spread = missingValue();
    {
        int32_t st = r.iterationCallback(missingValue());
        if (!st) st = r.criteria(nullptr, missingValue(), missingValue(), nullptr);
        if (st) {
            r.finish(1);
            return st;
        }
    }
    for (;;) {
        // Order: best first, worst last.
        for (size_t a = 1; a < nv; ++a)
            for (size_t b = a; b > 0 && fv[b] < fv[b - 1]; --b) {
                double *p = vert(b), *q = vert(b - 1);
                for (int i = 0; i < n; ++i) {
                    double t = p[i];
                    p[i] = q[i];
                    q[i] = t;
                }
                double t = fv[b];
                fv[b] = fv[b - 1];
                fv[b - 1] = t;
                unsigned char o = okv[b];
                okv[b] = okv[b - 1];
                okv[b - 1] = o;
            }
        bool improved = false;
        if (fv[0] < r.f) {
            r.accept(vert(0), fv[0], gzero);
            improved = true;
        }
        double worst = fv[nv - 1];
        spread = (worst < inf) ? worst - fv[0] : missingValue();
        if (improved) {
            int32_t st = r.iterationCallback(missingValue());
            if (st) {
                result = st;
                break;
            }
            st = r.criteria(nullptr, missingValue(), spread, nullptr);
            if (st) {
                result = st;
                break;
            }
            if (double(r.iter) >= r.s.maxIter) {
                result = QV_OPT_FAIL_LIMIT;
                break;
            }
        }
        if (m == 0) {
            result = QV_OPT_NO_PROGRESS;
            break;
        }
        if (++steps > stepLimit) {
            result = QV_OPT_FAIL_LIMIT;
            break;
        }
        // A collapsed simplex: rebuild it once around the best vertex, then stop.
        double diam = 0;
        for (size_t k = 1; k < nv; ++k)
            for (int i = 0; i < n; ++i)
                diam = std::fmax(diam, std::fabs(vert(k)[i] - vert(0)[i]) /
                                           std::fmax(std::fabs(vert(0)[i]), 1.0));
        if (diam <= 10.0 * kEpsilon || (spread == 0 && diam <= 1e-10)) {
            if (restarts >= 2) {
                r.o.details[1] = restarts;
                result = QV_OPT_STOP_SIMPLEX;
                break;
            }
            ++restarts;
            if (build(h0 * 1e-3) == Eval::Limit) {
                result = QV_OPT_FAIL_LIMIT;
                break;
            }
            continue;
        }
        for (int i = 0; i < n; ++i) {
            double s = 0;
            for (size_t k = 0; k + 1 < nv; ++k) s += vert(k)[i];
            cen[i] = s / double(nv - 1);
        }
        double *w = vert(nv - 1);
        double fr = 0, fe = 0, fc = 0;
        bool okr = false, oke = false, okc = false;
        for (int i = 0; i < n; ++i) xr[i] = cen[i] + (cen[i] - w[i]);
        Eval e = evalPoint(xr, fr, okr);
        if (e == Eval::Limit) {
            result = QV_OPT_FAIL_LIMIT;
            break;
        }
        auto replaceWorst = [&](const double *p, double fp, bool ok) {
            for (int i = 0; i < n; ++i) w[i] = p[i];
            fv[nv - 1] = fp;
            okv[nv - 1] = ok ? 1 : 0;
        };
        if (okr && fr < fv[0]) {
            for (int i = 0; i < n; ++i) xe[i] = cen[i] + 2.0 * (cen[i] - w[i]);
            e = evalPoint(xe, fe, oke);
            if (e == Eval::Limit) {
                result = QV_OPT_FAIL_LIMIT;
                break;
            }
            if (oke && fe < fr)
                replaceWorst(xe, fe, true);
            else
                replaceWorst(xr, fr, true);
            continue;
        }
        if (okr && fr < fv[nv - 2]) {
            replaceWorst(xr, fr, true);
            continue;
        }
        // Contraction: outside when the reflection beat the worst, else inside.
        bool outside = okr && fr < fv[nv - 1];
        for (int i = 0; i < n; ++i)
            xc[i] = outside ? cen[i] + 0.5 * (xr[i] - cen[i]) : cen[i] + 0.5 * (w[i] - cen[i]);
        e = evalPoint(xc, fc, okc);
        if (e == Eval::Limit) {
            result = QV_OPT_FAIL_LIMIT;
            break;
        }
        if (okc && fc < (outside ? fr : fv[nv - 1])) {
            replaceWorst(xc, fc, true);
            continue;
        }
        // Shrink toward the best vertex.
        bool limit = false;
        for (size_t k = 1; k < nv && !limit; ++k) {
            double *p = vert(k);
            for (int i = 0; i < n; ++i) p[i] = vert(0)[i] + 0.5 * (p[i] - vert(0)[i]);
            bool ok = false;
            if (evalPoint(p, fv[k], ok) == Eval::Limit) limit = true;
            okv[k] = ok ? 1 : 0;
        }
        if (limit) {
            result = QV_OPT_FAIL_LIMIT;
            break;
        }
    }
    r.finish(1);
    return result;
}

} // namespace qvhost::optim
