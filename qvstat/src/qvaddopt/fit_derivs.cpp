// Derivatives of the inner fit's coefficients with respect to the log smoothing parameters,
// and the trace functions of the smoothing criteria.
//
// Source: Wood (2008), J. R. Statist. Soc. B 70(3), 495-518: the coefficient derivatives by
// implicit differentiation of the penalized score, and the trace terms of the criteria.
#include <cstring>

#include "dense_blas.h"
#include "qvadd_inner.h"
#include "qvmat_packed.h"

namespace {

constexpr int64_t rowStart(int64_t i) { return i * (i + 1) / 2; }

// y = alpha A x, A packed of order n (lower by rows, BLAS "U" by columns): the BLAS's bits
// without its lock.
void spmv(int32_t n, double alpha, const double *A, const double *x, double *y) {
    qvaddSpmvLocal(n, alpha, A, x, y);
}

// w[first .. first+m) += alpha S x[first .. first+m), through scratch t of m doubles.
void addPenaltyProduct(const QVADDPenaltyTerm &t, const double *x, double alpha, double *w,
                       double *tmp) {
    if (!t.S || t.m <= 0 || alpha == 0.0) return;
    spmv(t.m, 1.0, t.S, x + t.first, tmp);
    for (int32_t i = 0; i < t.m; ++i) w[t.first + i] += alpha * tmp[i];
}

} // namespace

QVADDDerivLayout qvaddDerivLayout(int64_t K, int64_t Kp, int64_t M) {
    QVADDDerivLayout l{};
    const int64_t pairs = M * (M + 1) / 2;
    const int64_t tri = K * (K + 1) / 2;
    l.d1 = 0;
    l.d2 = l.d1 + M * Kp;
    l.h1 = l.d2 + pairs * Kp;
    l.h2 = l.h1 + M * tri;
    l.scratch = l.h2 + tri + pairs;
    return l;
}

QVStatus qvaddCoefDerivatives(QVADDEngine *e, int32_t flag) {
    if (!e || !e->penHess || !e->work) return QVADD_STATUS_RESOURCE;
    QVStatus s = qvaddInnerStrip(e);
    if (s != QV_OK) return s;
    const bool gacv = e->criterion == 3;
    const int32_t M = e->nSmooth > 0 ? e->nSmooth : 0;
    if (flag == 0 || M == 0) {
        if (gacv) return qvaddInnerPass(e, QVADD_TASK_PEARSON_OBJECTIVE);
        return QV_OK;
    }

    const int32_t K = e->nCoef;
    const int32_t Kp = static_cast<int32_t>(e->innerDim);
    const bool shape = e->shapeInParms != 0;
    const QVADDDerivLayout L = qvaddDerivLayout(K, Kp, M);
    if (static_cast<int64_t>(e->workSize) < L.scratch + 2 * int64_t{Kp})
        return QVADD_STATUS_RESOURCE;
    double *W = e->work;
    std::memset(W, 0, static_cast<size_t>(L.scratch) * sizeof(double));
    double *D1 = W + L.d1, *D2 = W + L.d2, *H1 = W + L.h1, *H2 = W + L.h2;
    double *sv = W + L.scratch;
    double *tmp = sv + Kp;
    const double *b = e->coefficients;
    const double *P = e->penHess;
    const int64_t tk = rowStart(K), tk1 = rowStart(int64_t{K} + 1);

    // A shape held at a bound of its range does not move with rho: the derivatives are those
    // of the fit with the shape fixed, through (H_bb)^-1 = P_bb - p p' / P_kk (p = P_bk), which
    // turns a product P v into (P v)_b - p (P v)_k / P_kk, and 0 for the shape.
    const bool held = shape && e->coefLower && P[tk + K] > 0.0 &&
                      (b[K] <= e->coefLower[K] || b[K] >= e->coefUpper[K]);
    const auto holdShape = [&](double *d) {
        if (!held) return;
        const double c = d[K] / P[tk + K];
        for (int32_t i = 0; i < K; ++i) d[i] -= c * P[tk + i];
        d[K] = 0.0;
    };

    // d_j = -2 lambda_j P S_j b.
    qvaddPenaltyWalk(e, [&](const QVADDPenaltyTerm &t) {
        if (!t.estimated || t.rhoIndex >= M) return true;
        std::memset(sv, 0, static_cast<size_t>(Kp) * sizeof(double));
        addPenaltyProduct(t, b, 1.0, sv, tmp);
        spmv(Kp, -2.0 * t.lambda, P, sv, D1 + int64_t{t.rhoIndex} * Kp);
        holdShape(D1 + int64_t{t.rhoIndex} * Kp);
        return true;
    });

    if (flag == 1 && gacv) {
        s = qvaddInnerPass(e, QVADD_TASK_PEARSON_GRADIENT);
        if (s != QV_OK) return s;
    }
    const bool passes = !e->gaussianIdentity;
    const double *tri1 = nullptr; // dH_j/drho triangles for the pair products
    if (passes) {
        s = qvaddInnerPass(e, QVADD_TASK_FAMILY_TERMS);
        if (s != QV_OK) return s;
        const double *r = e->workers ? e->workers[0].scratch : nullptr;
        if (!r) return QVADD_STATUS_RESOURCE;
        if (!shape) {
            std::memcpy(H1, r + int64_t{K} * (M * (M + 1) / 2),
                        static_cast<size_t>(M * tk) * sizeof(double));
            tri1 = H1;
        } else {
            tri1 = r;
        }
    }
    if (flag == 1) return QV_OK;

    // d_jk = delta_jk d_j - P (H1_j d_k + 2 lambda_j S_j d_k + 2 lambda_k S_k d_j), with
    // H1_j d_k formed from the triangles (the pass's own pair vectors are not relied on).
    qvaddPenaltyWalk(e, [&](const QVADDPenaltyTerm &tj) {
        if (!tj.estimated || tj.rhoIndex >= M) return true;
        const int32_t j = tj.rhoIndex;
        qvaddPenaltyWalk(e, [&](const QVADDPenaltyTerm &tl) {
            if (!tl.estimated) return true;
            if (tl.rhoIndex > j) return false;
            const int32_t l = tl.rhoIndex;
            const double *dj = D1 + int64_t{j} * Kp;
            const double *dl = D1 + int64_t{l} * Kp;
            std::memset(sv, 0, static_cast<size_t>(Kp) * sizeof(double));
            if (tri1) {
                if (shape)
                    spmv(K + 1, 1.0, tri1 + j * tk1, dl, sv);
                else
                    spmv(K, 1.0, tri1 + j * tk, dl, sv);
            }
            if (l == j) {
                addPenaltyProduct(tj, dl, 4.0 * tj.lambda, sv, tmp);
            } else {
                addPenaltyProduct(tj, dl, 2.0 * tj.lambda, sv, tmp);
                addPenaltyProduct(tl, dj, 2.0 * tl.lambda, sv, tmp);
            }
            double *djl = D2 + (int64_t{j} * (j + 1) / 2 + l) * Kp;
            spmv(Kp, -1.0, P, sv, djl);
            holdShape(djl);
            if (l == j)
                for (int32_t i = 0; i < Kp; ++i) djl[i] += dj[i];
            return true;
        });
        return true;
    });

    if (passes) {
        // C = E - E H E over the coefficients, which the second derivatives of H meet in the
        // criterion's traces alone; task 28 sums tr(C H_jl).
        double *scratch = qvaddPoolArray<double>(e->workPool, 3 * int64_t{K} * K);
        if (!scratch) return QVADD_STATUS_RESOURCE;
        double *G = scratch + 2 * int64_t{K} * K;
        qvaddTraceGram(P, e->hessOut, K, G, scratch);
        for (int64_t i = 0; i < K; ++i)
            for (int64_t j = 0; j <= i; ++j)
                H2[rowStart(i) + j] = P[rowStart(i) + j] - G[i * K + j];
        qvaddPoolRelease(e->workPool, scratch);
        s = qvaddInnerPass(e, QVADD_TASK_FAMILY_HESSIAN);
        if (s != QV_OK) return s;
        const double *r = e->workers[0].scratch;
        if (!r) return QVADD_STATUS_RESOURCE;
        std::memcpy(H2 + tk, r, static_cast<size_t>(M * (M + 1) / 2) * sizeof(double));
    }
    if (gacv) return qvaddInnerPass(e, QVADD_TASK_PEARSON_HESSIAN);
    return QV_OK;
}

double qvaddTraceQuadForm(const double *P, const double *S, const double *B, int32_t n, int32_t o,
                          int32_t m, double *scratch, double *columns) {
    if (n < 1 || m < 1) return 0.0;
    // tr(B P_o S P_o') = sum over t of (P v_t)' B P e_{o+t}, v_t column t of S placed at o.
    double *v = scratch;
    double sum = 0.0;
    for (int32_t t = 0; t < m; ++t) {
        double *q = columns ? columns + int64_t{t} * n : scratch + n;
        std::memset(v, 0, static_cast<size_t>(n) * sizeof(double));
        matPackedRowExpand(v + o, S + rowStart(t), t, m);
        spmv(n, 1.0, P, v, q);
        spmv(n, 1.0, B, q, v);
        sum += matPackedRowDot(P + rowStart(o + t), o + t, v, n);
    }
    return sum;
}

double qvaddTraceDerivatives(const double *B, const double *P, const double *Sa, const double *Sb,
                             int32_t n, int32_t oa, int32_t ma, int32_t ob, int32_t mb,
                             double *scratch, const double *columnsA) {
    if (n < 1 || ma < 1 || mb < 1) return 0.0;
    // Both traces equal tr(B P Sb P Sa P) = sum over a of (P B P w_a)_{oa+a}, with
    // w_a = Sb P[ob.., oa..] Sa e_a placed at ob.
    double *x = scratch, *y = scratch + n, *z = scratch + 2 * int64_t{n};
    double sum = 0.0;
    for (int32_t a = 0; a < ma; ++a) {
        const double *pa = columnsA ? columnsA + int64_t{a} * n : y;
        if (!columnsA) {
            std::memset(x, 0, static_cast<size_t>(n) * sizeof(double));
            matPackedRowExpand(x + oa, Sa + rowStart(a), a, ma);
            spmv(n, 1.0, P, x, y);
        }
        spmv(mb, 1.0, Sb, pa + ob, z);
        std::memset(x, 0, static_cast<size_t>(n) * sizeof(double));
        std::memcpy(x + ob, z, static_cast<size_t>(mb) * sizeof(double));
        spmv(n, 1.0, P, x, y);
        spmv(n, 1.0, B, y, z);
        sum += matPackedRowDot(P + rowStart(oa + a), oa + a, z, n);
    }
    return 2.0 * sum;
}

namespace {

// Entry (i, j) of the packed symmetric P (lower triangle by rows).
inline double packedAt(const double *P, int64_t i, int64_t j) {
    return i >= j ? P[rowStart(i) + j] : P[rowStart(j) + i];
}

// The packed symmetric A (lower by rows) as a dense n x n matrix, both triangles.
void unpack(const double *A, int32_t n, double *D) {
    for (int64_t i = 0; i < n; ++i) {
        const double *row = A + rowStart(i);
        for (int64_t j = 0; j <= i; ++j) D[i * n + j] = D[j * n + i] = row[j];
    }
}

} // namespace

void qvaddTraceGram(const double *P, const double *B, int32_t n, double *G, double *scratch) {
    if (n < 1) return;
    double *Pd = scratch, *T = scratch + int64_t{n} * n;
    unpack(P, n, Pd);
    unpack(B, n, G);
    // T = B P, then G = P T: symmetric factors, so row- and column-major read alike.
    qvdense::gemm('N', 'N', n, n, n, 1.0, G, n, Pd, n, 0.0, T, n);
    qvdense::gemm('N', 'N', n, n, n, 1.0, Pd, n, T, n, 0.0, G, n);
}

double qvaddTraceQuadFormGram(const double *G, int32_t n, const double *S, int32_t o, int32_t m) {
    if (n < 1 || m < 1) return 0.0;
    // tr(B P S P) = tr(G S) over S's block: the diagonal once, each pair below it twice.
    double sum = 0.0;
    for (int64_t a = 0; a < m; ++a) {
        const double *s = S + rowStart(a);
        const double *g = G + (o + a) * int64_t{n} + o;
        double off = 0.0;
        for (int64_t b = 0; b < a; ++b) off += g[b] * s[b];
        sum += 2.0 * off + g[a] * s[a];
    }
    return sum;
}

double qvaddTraceDerivativesGram(const double *G, const double *P, int32_t n, const double *Sa,
                                 int32_t oa, int32_t ma, const double *Sb, int32_t ob, int32_t mb,
                                 double *scratch) {
    if (n < 1 || ma < 1 || mb < 1) return 0.0;
    // Y = G[a, b] Sb (ma x mb), Z = Y P[b, a] (ma x ma), then tr(Z Sa).
    double *Y = scratch, *Z = scratch + int64_t{ma} * mb;
    for (int64_t x = 0; x < ma; ++x) {
        const double *g = G + (oa + x) * int64_t{n} + ob;
        for (int64_t v = 0; v < mb; ++v) {
            double s = 0.0;
            for (int64_t u = 0; u < mb; ++u) s += g[u] * packedAt(Sb, u, v);
            Y[x * mb + v] = s;
        }
    }
    for (int64_t x = 0; x < ma; ++x)
        for (int64_t y = 0; y < ma; ++y) {
            double s = 0.0;
            for (int64_t v = 0; v < mb; ++v) s += Y[x * mb + v] * packedAt(P, ob + v, oa + y);
            Z[x * ma + y] = s;
        }
    double sum = 0.0;
    for (int64_t x = 0; x < ma; ++x)
        for (int64_t y = 0; y < ma; ++y) sum += Z[x * ma + y] * packedAt(Sa, y, x);
    return 2.0 * sum;
}
