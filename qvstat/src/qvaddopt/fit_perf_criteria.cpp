// GCV, UBRE and GACV of the working model as exact functions of the log smoothing
// parameters rho, with their gradients and Hessians.
//
// With M = X'WX, v = X'Wz and c = z'Wz from worker 0's working cross products, P = M +
// sum lambda_j S_j (+ rI) and P^- its sweep: b = P^- v, t = P^- M b, the residual sum of
// squares R = c - 2 b'v + t'v and the trace T = tr(M P^-). Derivatives in rho_j (dP/drho_j
// = lambda_j S_j): R_j = 2 lambda_j (b_j'S_j b_j - b_j'S_j t_j), T_j = -lambda_j tr(M P^-
// S_j P^-).
//
// Sources: the performance iteration of Gu (1992), "Cross-validating non-Gaussian data", J.
// Comput. Graph. Statist. 1(2), 169-179, with the working-model criteria and their derivatives
// of Wood (2004), "Stable and efficient multiple smoothing parameter estimation for generalized
// additive models", J. Amer. Statist. Assoc. 99(467), 673-686 (the working-model criteria and
// their derivatives).
#include <cmath>
#include <cstring>

#include "qvadd_fit.h"
#include "qvadd_inner.h"
#include "qvadd_instance.h"
#include "qvadd_perf.h"
#include "qvadd_tables.h"
#include "qvmat_packed.h"
#include "qvmissing.h"

namespace {

enum class Criterion { Gcv, Ubre, Gacv };
enum class Form { Value, Gradient, Hessian };

// y = A x over the packed n by n A (the BLAS's bits without its lock).
void symv(const double *A, const double *x, double *y, int32_t n) {
    qvaddSpmvLocal(n, 1.0, A, x, y);
}

double dot(const double *x, const double *y, int32_t n) {
    double s = 0.0;
    for (int32_t i = 0; i < n; ++i) s += x[i] * y[i];
    return s;
}

using Term = QVADDPenaltyTerm;

// Calls f(term) for every term of the penalty walk.
template <class F> void walk(const QVADDEngine *e, F &&f) {
    qvaddPenaltyWalk(e, [&](const QVADDPenaltyTerm &t) {
        f(t);
        return true;
    });
}

bool lambdaUsable(double lambda) {
    return !qvIsMissing(lambda) && !std::isnan(lambda) && lambda <= QVADD_LAMBDA_DERIV_LIMIT;
}

struct Eval {
    QVADDEngine *e;
    Criterion crit;
    int32_t K;
    double n, gamma, s2;
    const double *M, *v; // working cross products
    const double *P;     // P^-
    double *b, *w, *t, *scratch, *t4;
    double R, T, value;
};

// Value of the criterion from R and T; missing for a zero denominator.
double criterionOf(const Eval &x) {
    switch (x.crit) {
    case Criterion::Gcv: {
        const double d = x.n - x.gamma * x.T;
        return d == 0.0 ? qvMissing() : x.n * x.R / (d * d);
    }
    case Criterion::Ubre: return x.R / x.n + x.s2 - 2.0 * x.s2 * (x.n - x.gamma * x.T) / x.n;
    case Criterion::Gacv: {
        const double e = x.n - x.T;
        return e == 0.0 ? qvMissing() : (x.R / x.n) * (1.0 + 2.0 * x.gamma * x.T / e);
    }
    }
    return qvMissing();
}

// Gradient entry from R_j, T_j.
double gradientOf(const Eval &x, double Rj, double Tj) {
    switch (x.crit) {
    case Criterion::Gcv: {
        const double d = x.n - x.gamma * x.T;
        const double Dj = -x.gamma * Tj;
        return x.n * Rj / (d * d) - 2.0 * x.n * x.R * Dj / (d * d * d);
    }
    case Criterion::Ubre: return Rj / x.n + 2.0 * x.gamma * x.s2 * Tj / x.n;
    case Criterion::Gacv: {
        const double e = x.n - x.T;
        const double a = 2.0 * x.gamma * x.T / e;
        return ((1.0 + a) * Rj + (2.0 * x.gamma * x.n * x.R / (e * e)) * Tj) / x.n;
    }
    }
    return qvMissing();
}

// Hessian entry from the first and second derivatives of R and T.
double hessianOf(const Eval &x, double Rj, double Tj, double Rk, double Tk, double Rjk,
                 double Tjk) {
    switch (x.crit) {
    case Criterion::Gcv: {
        const double d = x.n - x.gamma * x.T;
        const double Dj = -x.gamma * Tj, Dk = -x.gamma * Tk, Djk = -x.gamma * Tjk;
        const double gj = gradientOf(x, Rj, Tj), gk = gradientOf(x, Rk, Tk);
        const double d2 = d * d;
        return x.n * Rjk / d2 - 2.0 * Dk * gj / d - 2.0 * Dj * gk / d -
               2.0 * x.n * x.R * Djk / (d2 * d) - 2.0 * x.n * x.R * Dj * Dk / (d2 * d2);
    }
    case Criterion::Ubre: return Rjk / x.n + 2.0 * x.gamma * x.s2 * Tjk / x.n;
    case Criterion::Gacv: {
        const double e = x.n - x.T;
        const double a = 2.0 * x.gamma * x.T / e;
        const double e2 = e * e;
        return (1.0 + a) * Rjk / x.n + 2.0 * x.gamma * (Rj * Tk + Rk * Tj) / e2 +
               2.0 * x.gamma * x.R * (Tjk / e2 + 2.0 * Tj * Tk / (e2 * e));
    }
    }
    return qvMissing();
}

// R_j from the current b and t.
double residualDerivative(const Eval &x, const Term &j) {
    const double t1 = matPackedQuadForm(x.b + j.first, j.S, j.m, 1);
    const double t2 = matPackedBilinearForm(x.b + j.first, x.t + j.first, j.S, j.m);
    return 2.0 * j.lambda * (t1 - t2);
}

// u = P^- S_j b, with xs as scratch for S_j b.
void penaltyDirection(const Eval &x, const Term &j, double *xs, double *u) {
    symv(j.S, x.b + j.first, xs + j.first, j.m);
    qvaddPackedSymv(xs, x.P, u, x.K, j.first, j.m);
}

// What the Hessian's pairs share, formed once per estimated term j (in walk order): the
// products of P^- with S_j's columns placed at j's first column (the traces' first step),
// u_j = P^- S_j b, M u_j and R_j; null for want of memory, and each pair forms them itself
// (the same bits).
struct Kept {
    QVPool *pool = nullptr;
    double *block = nullptr;
    double *cols = nullptr, *u = nullptr, *Mu = nullptr, *R = nullptr;
    // withColumns: the traces' products of P with S_j's columns too (the traces without G).
    Kept(const Eval &x, bool want, bool withColumns) {
        if (!want) return;
        int64_t columns = 0, terms = 0;
        walk(x.e, [&](const Term &t) {
            if (!t.estimated) return;
            if (withColumns) columns += int64_t{t.m} * x.K;
            ++terms;
        });
        pool = x.e->workPool;
        block = qvaddPoolArrayUninit<double>(
            pool, static_cast<uint64_t>(columns + terms * (2 * int64_t{x.K} + 1)));
        if (!block) return;
        cols = withColumns ? block : nullptr;
        u = block + columns;
        Mu = u + terms * x.K;
        R = Mu + terms * x.K;
    }
    ~Kept() { qvaddPoolRelease(pool, block); }
    Kept(const Kept &) = delete;
    Kept &operator=(const Kept &) = delete;
};

// G = P^- M P^-, which every trace of the gradient and the Hessian reads (each then costs
// the products of its penalty blocks alone), with the traces' scratch; null for want of
// memory, and the traces form their products with P^- themselves.
struct Gram {
    QVPool *pool = nullptr;
    double *G = nullptr;
    double *scratch = nullptr;
    explicit Gram(const Eval &x) {
        const int64_t K = x.K;
        pool = x.e->workPool;
        G = qvaddPoolArrayUninit<double>(pool, static_cast<uint64_t>(3 * K * K));
        if (!G) return;
        scratch = G + K * K;
        qvaddTraceGram(x.P, x.M, x.K, G, scratch);
    }
    ~Gram() { qvaddPoolRelease(pool, G); }
    Gram(const Gram &) = delete;
    Gram &operator=(const Gram &) = delete;
};

int32_t gradientAndHessian(Eval &x, Form form) {
    QVADDEngine *e = x.e;
    const int32_t K = x.K;
    const bool hessian = form == Form::Hessian && e->critHessOut;
    const Gram gram(x);
    Kept kept(x, hessian, !gram.G);
    // Gradient: R_j, T_j per estimated term; t4_j kept for the Hessian.
    int32_t j = 0;
    int64_t at = 0;
    bool bad = false;
    walk(e, [&](const Term &tj) {
        if (bad || !tj.estimated) return;
        if (!lambdaUsable(tj.lambda)) {
            bad = true;
            return;
        }
        double *cols = kept.cols ? kept.cols + at : nullptr;
        at += int64_t{tj.m} * K;
        const double t4 =
            gram.G ? qvaddTraceQuadFormGram(gram.G, K, tj.S, tj.first, tj.m)
                   : qvaddTraceQuadForm(x.P, tj.S, x.M, K, tj.first, tj.m, x.scratch, cols);
        x.t4[j] = t4;
        if (e->critGradOut)
            e->critGradOut[j] = gradientOf(x, residualDerivative(x, tj), -tj.lambda * t4);
        ++j;
    });
    if (bad) return 1;
    if (!hessian) return 0;

    // Hessian, pairs (j, k), k <= j. Work: u_j at 3K; at 4K the trace scratch, or (after
    // the trace) S b scratch, u_k at 5K and M u_k at 6K.
    double *uj = x.w + 2 * static_cast<int64_t>(K);
    double *xs = uj + K;
    double *uk = xs + K;
    double *Muk = uk + K;
    if (kept.block) {
        int32_t q = 0;
        walk(e, [&](const Term &t) {
            if (!t.estimated) return;
            double *u = kept.u + int64_t{q} * K;
            penaltyDirection(x, t, xs, u);
            symv(x.M, u, kept.Mu + int64_t{q} * K, K);
            kept.R[q] = residualDerivative(x, t);
            ++q;
        });
    }
    double *H = e->critHessOut;
    int32_t jj = 0;
    at = 0;
    walk(e, [&](const Term &tj) {
        if (!tj.estimated) return;
        const double *colsJ = kept.cols ? kept.cols + at : nullptr;
        at += int64_t{tj.m} * K;
        const double *vj = kept.block ? kept.u + int64_t{jj} * K : uj;
        if (!kept.block) penaltyDirection(x, tj, xs, uj);
        const double Rj = kept.block ? kept.R[jj] : residualDerivative(x, tj);
        const double Tj = -tj.lambda * x.t4[jj];
        int32_t kk = 0;
        bool done = false;
        walk(e, [&](const Term &tk) {
            if (done || !tk.estimated) return;
            const double traces =
                gram.G ? qvaddTraceDerivativesGram(gram.G, x.P, K, tj.S, tj.first, tj.m, tk.S,
                                                   tk.first, tk.m, gram.scratch)
                       : qvaddTraceDerivatives(x.M, x.P, tj.S, tk.S, K, tj.first, tj.m, tk.first,
                                               tk.m, xs, colsJ);
            const double *vk = kept.block ? kept.u + int64_t{kk} * K : uk;
            const double *Mvk = kept.block ? kept.Mu + int64_t{kk} * K : Muk;
            if (!kept.block) {
                penaltyDirection(x, tk, xs, uk);
                symv(x.M, uk, Muk, K);
            }
            const double a = dot(vj, Mvk, K);
            const double bSPSb = matPackedBilinearForm(x.b + tj.first, vk + tj.first, tj.S, tj.m);
            const double tSjuk = matPackedBilinearForm(x.t + tj.first, vk + tj.first, tj.S, tj.m);
            const double tSkuj = matPackedBilinearForm(x.t + tk.first, vj + tk.first, tk.S, tk.m);
            const double Rk = kept.block ? kept.R[kk] : residualDerivative(x, tk);
            const double Tk = -tk.lambda * x.t4[kk];
            const double ll = tj.lambda * tk.lambda;
            double Rjk = 2.0 * ll * (a - 2.0 * bSPSb + tSjuk + tSkuj);
            double Tjk = ll * traces;
            if (kk == jj) {
                Rjk += Rj;
                Tjk += Tj;
            }
            H[static_cast<int64_t>(jj) * (jj + 1) / 2 + kk] =
                hessianOf(x, Rj, Tj, Rk, Tk, Rjk, Tjk);
            if (kk == jj) done = true;
            ++kk;
        });
        ++jj;
    });
    return 0;
}

// The working residual sum of squares R = c - 2 b'v + t'v. Its terms are each about c, so
// the rounding of b (about the conditioning of P times that of c) makes R scatter from one
// smoothing parameter to the next by far more than the change a search's last steps predict
// (trees, gamma, log link: 3e-10 of the criterion against steps of 1e-11), and the search
// stops short on a step it cannot confirm. Taken about the working model's own coefficients
// b0 instead, R = c0 - 2 d'v0 + d'M d with v0 = v - M b0, c0 = c - 2 b0'v + b0'M b0 (the same
// at every smoothing parameter of the search) and d = b - b0 = P^- (v0 - (S + rI) b0), whose
// parts are of the size of the step. b0 + d is b only where b0 is 0 on the columns the sweep
// left out (P^-'s zero rows), which the aliasing at this search's smoothing parameters need
// not share with the fit that gave b0: those entries are taken as 0. Without usable b0 (not
// all finite) the direct form.
double residualSum(const Eval &x, double c) {
    const QVADDEngine *e = x.e;
    const int32_t K = x.K;
    const double *coef = e->coefficients;
    bool usable = coef != nullptr;
    for (int32_t i = 0; usable && i < K; ++i) usable = std::isfinite(coef[i]);
    if (!usable) return c - 2.0 * dot(x.b, x.v, K) + dot(x.t, x.v, K);
    // Five vectors of the scratch, free until the gradient.
    double *Mb0 = x.scratch, *v0 = Mb0 + K, *r = v0 + K, *d = r + K, *b0 = d + K;
    for (int64_t i = 0; i < K; ++i) b0[i] = x.P[i * (i + 1) / 2 + i] != 0.0 ? coef[i] : 0.0;
    symv(x.M, b0, Mb0, K);
    for (int32_t i = 0; i < K; ++i) v0[i] = x.v[i] - Mb0[i];
    const double c0 = c - 2.0 * dot(b0, x.v, K) + dot(b0, Mb0, K);
    for (int32_t i = 0; i < K; ++i) r[i] = v0[i] - e->ridge * b0[i];
    walk(e, [&](const Term &t) {
        if (!t.S || t.m <= 0 || t.lambda == 0.0) return;
        symv(t.S, b0 + t.first, d, t.m);
        for (int32_t i = 0; i < t.m; ++i) r[t.first + i] -= t.lambda * d[i];
    });
    symv(x.P, r, d, K);
    symv(x.M, d, Mb0, K); // M d, over M b0
    return c0 - 2.0 * dot(d, v0, K) + dot(d, Mb0, K);
}

int32_t evaluateBody(QVADDEngine *e, Criterion crit, Form form) {
    const int32_t K = e->nCoef;
    const QVADDWorkerResult *res = e->workers ? e->workers[0].result : nullptr;
    const int64_t tri = static_cast<int64_t>(K) * (K + 1) / 2;
    const uint64_t need = 8 * static_cast<uint64_t>(K) + static_cast<uint64_t>(tri) +
                          static_cast<uint64_t>(e->nSmooth > 0 ? e->nSmooth : 0);
    e->criterionValue = qvMissing();
    if (K < 1 || !res || !res->packed || !e->penHess || !e->work || e->workSize < need) return -1;
    if (qvaddPenalizedHessian(e, K) != 0) return -1;
    qvaddPenalizedInverse(e, K);

    Eval x;
    x.e = e;
    x.crit = crit;
    x.K = K;
    x.n = e->nObs;
    x.gamma = e->gamma;
    x.s2 = e->ubreScale;
    x.M = res->packed;
    x.v = res->packed + tri;
    x.P = e->penHess;
    x.b = e->work;
    x.w = x.b + K;
    x.t = x.w + K;
    x.scratch = x.t + K;
    x.t4 = e->work + 8 * static_cast<int64_t>(K) + tri;
    const double c = x.v[K];

    symv(x.P, x.v, x.b, K);
    symv(x.M, x.b, x.w, K);
    symv(x.P, x.w, x.t, K);
    x.R = residualSum(x, c);
    x.T = matPackedTraceProduct(x.M, x.P, K);
    const double value = criterionOf(x);
    e->criterionValue = value;
    if (qvIsMissing(value)) return -1;
    if (form == Form::Value) return 0;
    return gradientAndHessian(x, form);
}

int32_t evaluate(QVADDEngine *e, Criterion crit, Form form) {
    if (!e) return -1;
    return qvaddAbortPoint(e, true, [&] { return evaluateBody(e, crit, form); });
}

} // namespace

void qvaddPackedSymv(const double *x, const double *P, double *y, int32_t n, int32_t o, int32_t m) {
    for (int32_t i = 0; i < n; ++i) {
        const double *rowI = P + static_cast<int64_t>(i) * (i + 1) / 2;
        double s = 0.0;
        for (int32_t t = 0; t < m; ++t) {
            const int32_t col = o + t;
            // P[i, col]: along row i left of the diagonal, else down column i.
            const double p =
                col <= i ? rowI[col] : P[static_cast<int64_t>(col) * (col + 1) / 2 + i];
            s += p * x[col];
        }
        y[i] = s;
    }
}

QVStatus qvaddPerfGcvObjective(QVADDEngine *e) {
    return static_cast<QVStatus>(evaluate(e, Criterion::Gcv, Form::Value));
}
QVStatus qvaddPerfGcvGradient(QVADDEngine *e) {
    return static_cast<QVStatus>(evaluate(e, Criterion::Gcv, Form::Gradient));
}
QVStatus qvaddPerfGcvHessian(QVADDEngine *e) {
    return static_cast<QVStatus>(evaluate(e, Criterion::Gcv, Form::Hessian));
}
QVStatus qvaddPerfUbreObjective(QVADDEngine *e) {
    return static_cast<QVStatus>(evaluate(e, Criterion::Ubre, Form::Value));
}
QVStatus qvaddPerfUbreGradient(QVADDEngine *e) {
    return static_cast<QVStatus>(evaluate(e, Criterion::Ubre, Form::Gradient));
}
QVStatus qvaddPerfUbreHessian(QVADDEngine *e) {
    return static_cast<QVStatus>(evaluate(e, Criterion::Ubre, Form::Hessian));
}
QVStatus qvaddPerfGacvObjective(QVADDEngine *e) {
    return static_cast<QVStatus>(evaluate(e, Criterion::Gacv, Form::Value));
}
QVStatus qvaddPerfGacvGradient(QVADDEngine *e) {
    return static_cast<QVStatus>(evaluate(e, Criterion::Gacv, Form::Gradient));
}
QVStatus qvaddPerfGacvHessian(QVADDEngine *e) {
    return static_cast<QVStatus>(evaluate(e, Criterion::Gacv, Form::Hessian));
}

double qvaddPerfDfTerm(const QVADDEngine *e) {
    const QVADDWorkerResult *res = e && e->workers ? e->workers[0].result : nullptr;
    if (!res || !res->packed || !e->penHess || e->nCoef < 1 || qvIsMissing(e->criterionValue))
        return qvMissing();
    const double V = e->criterionValue, n = e->nObs, g = e->gamma;
    const double T = matPackedTraceProduct(res->packed, e->penHess, e->nCoef);
    double term = qvMissing();
    if (e->critInForce == QVADD_CRIT_UBRE) {
        term = 2.0 * e->ubreScale * g * T / n; // UBRE = R/n - s + 2 s gamma T/n
    } else if (e->critInForce == QVADD_CRIT_GCV) {
        term =
            2.0 * V * g * T / (n - g * T); // GCV = n R/d^2, d = n - gamma T: V - V(1 - 2 gamma T/d)
    } else if (e->critInForce == QVADD_CRIT_GACV) {
        const double a = 2.0 * g * T / (n - T); // GACV = (R/n)(1 + a)
        term = V * a / (1.0 + a);
    }
    return std::isfinite(term) ? term : qvMissing();
}

void qvaddPerfSearchOffset(QVADDEngine *e, QVOptimizerOptions *p) {
    e->critShift = 0.0;
    if (!e->critObjective || e->critObjective(e) != QV_OK) return;
    const double dfTerm = qvaddPerfDfTerm(e);
    const double shift = qvIsMissing(dfTerm) ? qvMissing() : e->criterionValue - dfTerm;
    if (qvIsMissing(shift) || !std::isfinite(shift)) return;
    e->critShift = shift;
    if (p && !qvIsMissing(p->absconv)) p->absconv -= shift;
}

bool qvaddPerfFlatTerm(QVADDEngine *e, double tol, double *flatTerms) {
    if (flatTerms && e)
        for (int32_t j = 0; j < e->nSmooth; ++j) flatTerms[j] = 0.0;
    if (!e || !e->critGradient || e->nSmooth < 1) return false;
    double *const gradOut = e->critGradOut;
    e->critGradOut = nullptr; // the traces only
    const QVStatus s = e->critGradient(e);
    e->critGradOut = gradOut;
    if (s != QV_OK) return false;
    const int32_t K = e->nCoef;
    const double *t4 =
        e->work + 8 * static_cast<int64_t>(K) + static_cast<int64_t>(K) * (K + 1) / 2;
    bool flat = false;
    int32_t j = 0;
    walk(e, [&](const Term &t) {
        if (!t.estimated) return;
        if (t.lambda * t4[j] < tol) {
            flat = true;
            if (flatTerms) flatTerms[j] = 1.0;
        }
        ++j;
    });
    return flat;
}
