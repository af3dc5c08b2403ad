// GCV, UBRE and GACV of the refitted model with their exact derivatives in the log smoothing
// parameters, from the inner fit's deviance, gradient and Hessian, the inverse of the
// penalized Hessian and the coefficient derivatives in the work area.
//
// Work area, in doubles (K parameters, Kp = K(K+1)/2, M smoothing parameters, MP pairs):
//   b_j (M x K), b_jk (MP x K), H_j (M x Kp), C = E - E H E (Kp) and tr(C H_jk) (MP), then
//   scratch T1, T2 (Kp each) and T3 (Kp + 2K), and 2K more for GACV.
// Every product of packed matrices is formed column by column from packed row dot products,
// with at most 2K doubles of scratch; nothing is allocated here.
//
// Sources: Wood (2008), "Fast stable direct fitting and smoothness selection for generalized
// additive models", J. R. Statist. Soc. B 70(3), 495-518 (GCV and UBRE with their derivative
// chain); GACV of Xiang and Wahba (1996), Statistica Sinica 6, 675-692, in the form of Gu and
// Xiang (2001), J. Comput. Graph. Statist. 10(3), 581-591.
#include <cstring>

#include "qvadd_host.h"
#include "qvadd_instance.h"
#include "qvadd_outer.h"
#include "qvmat_packed.h"

#include "qvadd_fit.h"
#include "qvadd_inner.h"
#include "qvadd_perf.h"
#include "qvadd_summary.h"

namespace {

inline int64_t tri(int64_t i) { return i * (i + 1) / 2; }
inline const double *rowOf(const double *A, int64_t i) { return A + tri(i); }
inline double at(const double *A, int64_t i, int64_t j) {
    return i >= j ? A[tri(i) + j] : A[tri(j) + i];
}

// The penalty block of one estimated smoothing parameter: S (packed m x m) at offset o.
struct Block {
    const double *S = nullptr;
    int32_t o = 0;
    int32_t m = 0;
};

// Block and lambda of the j-th estimated smoothing parameter, from the penalty walk.
bool estimatedBlock(const QVADDEngine *e, int32_t j, Block *out, double *lambda) {
    bool found = false;
    qvaddPenaltyWalk(e, [&](const QVADDPenaltyTerm &p) {
        if (!p.estimated || p.rhoIndex != j) return true;
        out->S = p.S;
        out->o = p.first;
        out->m = p.m;
        *lambda = p.lambda;
        found = true;
        return false;
    });
    return found;
}

// y = (D + c P^) x_j, with x_j column j of E; D null is zero.
void columnProduct(const double *D, double c, const Block &P, const double *E, int32_t j, double *y,
                   int32_t n) {
    const double *ej = rowOf(E, j);
    if (D) {
        for (int32_t m = 0; m < n; ++m) y[m] = matPackedRowsDot(rowOf(D, m), m, ej, j, n);
    } else {
        std::memset(y, 0, sizeof(double) * static_cast<size_t>(n));
    }
    if (!P.S || P.m <= 0 || c == 0.0) return;
    for (int32_t a = 0; a < P.m; ++a) {
        double s = 0.0;
        for (int32_t b = 0; b < P.m; ++b) s += at(P.S, a, b) * at(E, P.o + b, j);
        y[P.o + a] += c * s;
    }
}

// out = A (D + c1 P1^) E + W (B + c2 P2^) E, lower triangle, with 2n doubles of scratch.
void coreInto(const double *A, const double *B, double c2, const Block &P2, const double *W,
              const double *D, double c1, const Block &P1, const double *E, double *out,
              double *scratch, int32_t n) {
    double *y = scratch;
    double *z = scratch + n;
    for (int32_t j = 0; j < n; ++j) {
        columnProduct(D, c1, P1, E, j, y, n);
        if (W) columnProduct(B, c2, P2, E, j, z, n);
        for (int32_t i = j; i < n; ++i) {
            double s = matPackedRowDot(rowOf(A, i), i, y, n);
            if (W) s += matPackedRowDot(rowOf(W, i), i, z, n);
            out[tri(i) + j] = s;
        }
    }
}

bool lambdaUsable(double l) { return !qvIsMissing(l) && l == l && !(l > QVADD_LAMBDA_DERIV_LIMIT); }

} // namespace

void qvaddOuterHessianCore(const double *A, const double *B, double c2, const double *P2,
                           int32_t o2, int32_t m2, const double *W, const double *D, double c1,
                           const double *P1, int32_t o1, int32_t m1, const double *E, double *out,
                           int32_t n) {
    if (!A || !E || !out || n <= 0) return;
    const Block b1{P1, o1, m1};
    const Block b2{P2, o2, m2};
    coreInto(A, B, c2, b2, W, D, c1, b1, E, out, out + tri(n), n);
}

QVStatus qvaddOuterCriterionAtFit(QVADDEngine *e, int32_t criterion, int32_t level, bool gauss) {
    if (!e || !e->hessOut || !e->penHess || e->innerDim == 0 || e->innerDim > INT32_MAX)
        return QVADD_STATUS_RESOURCE;
    if (criterion < QVADD_CRIT_GCV || criterion > QVADD_CRIT_GACV || level < 0 || level > 2)
        return QVADD_STATUS_RESOURCE;
    const int32_t K = static_cast<int32_t>(e->innerDim);
    const int64_t Kp = tri(K);
    const int32_t M = level > 0 ? e->nSmooth : 0;
    const bool gacv = criterion == QVADD_CRIT_GACV;
    if (M < 0) return QVADD_STATUS_RESOURCE;
    const bool shape = !gauss && e->shapeInParms;
    if (M > 0) {
        if (!e->gradOut || !e->rho || !e->work) return QVADD_STATUS_RESOURCE;
        const int64_t need = qvaddInnerWorkSize(e->nCoef, K, M, gacv);
        if (need < 0 || e->workSize < static_cast<uint64_t>(need)) return QVADD_STATUS_RESOURCE;
        if (gacv && (!e->pearsonGrad || (level == 2 && !e->pearsonHess)))
            return QVADD_STATUS_RESOURCE;
        // With the shape among the parameters only gradients are asked for; the derivatives
        // of the working Hessian are then in worker 0's result vector.
        if (shape && (level == 2 || !e->workers || !e->workers[0].scratch ||
                      e->workers[0].scratchCap < static_cast<uint64_t>(M * Kp)))
            return QVADD_STATUS_RESOURCE;
    }

    const double *H = e->hessOut;
    const double *E = e->penHess;
    const double n = e->nObs;
    const double gamma = e->gamma;
    const double s = e->ubreScale;
    // GCV takes the deviance from the saturated model (devianceBase), UBRE and GACV as it is.
    const double Dv = criterion == QVADD_CRIT_GCV ? e->objValue - e->devianceBase : e->objValue;
    const double P = e->pearsonValue;
    const double t = matPackedTraceProduct(H, E, K);

    // The value. GCV and GACV have no value when their denominator is exactly 0.
    double d = 0.0;
    double V;
    switch (criterion) {
    case QVADD_CRIT_GCV:
        d = n - gamma * t;
        if (d == 0.0) {
            e->criterionValue = qvMissing();
            return -1;
        }
        V = n * Dv / (d * d);
        break;
    case QVADD_CRIT_UBRE: V = s + (Dv - 2.0 * s * (n - gamma * t)) / n; break;
    default:
        d = n - t;
        if (d == 0.0) {
            e->criterionValue = qvMissing();
            return -1;
        }
        V = Dv / n + 2.0 * gamma * t * P / (n * d);
        break;
    }
    e->criterionValue = V;
    const QVStatus done = (criterion != QVADD_CRIT_UBRE && qvIsMissing(V)) ? -1 : 0;
    if (M == 0) return done;

    const double clock0 = qvaddClockSeconds(e->clock);
    double *work = e->work;
    const QVADDDerivLayout lay = qvaddDerivLayout(e->nCoef, K, M);
    const double *secB = work + lay.d1;
    const double *secBB = work + lay.d2;
    const double *secH = shape ? e->workers[0].scratch : work + lay.h1;
    // tr(C H_jk) of each pair, after C = E - E H E (see qvaddCoefDerivatives).
    const double *secHH = work + lay.h2 + Kp;
    // Scratch: T1, T2 (Kp each) and T3 (Kp + 2K); a shape gradient needs T1 and 2K only and
    // takes them from the unused sections after the first.
    double *T1 = work + (shape ? lay.d2 : lay.scratch);
    double *T2 = T1 + Kp;
    double *T3 = T2 + Kp;
    double *tail = shape ? T2 : T3 + Kp; // 2K doubles
    const double *g = e->gradOut;
    const double *p = e->pearsonGrad;
    const double *Q = e->pearsonHess;
    const double r = e->ridge > 0.0 ? e->ridge : 0.0;
    const int32_t nRidge = e->nCoef < K ? (e->nCoef > 0 ? e->nCoef : 0) : K;
    // A null output is not written.
    double *grad = e->critGradOut;
    double *hess = e->critHessOut;
    const Block none{};

    // G = E F E with F = Hd + 2 lambda S^, and the trace derivative t_j = tr(E Hd) - tr(G H).
    auto formG = [&](const double *Hd, double lambda, const Block &blk, double *G) {
        coreInto(E, nullptr, 0.0, none, nullptr, Hd, 2.0 * lambda, blk, E, G, tail, K);
        double tj = -matPackedTraceProduct(G, H, K);
        if (Hd) tj += matPackedTraceProduct(E, Hd, K);
        return tj;
    };
    // Gradient entry from D_j, P_j and t_j.
    auto gradEntry = [&](double Dj, double Pj, double tj) {
        switch (criterion) {
        case QVADD_CRIT_GCV: return n * Dj / (d * d) + 2.0 * gamma * tj * n * Dv / (d * d * d);
        case QVADD_CRIT_UBRE: return (Dj + 2.0 * s * gamma * tj) / n;
        default: return Dj / n + 2.0 * gamma * P * tj / (d * d) + 2.0 * gamma * t * Pj / (n * d);
        }
    };

    // lambda, penalty block, H_j and b_j of smoothing parameter j; 1 for a lambda beyond the
    // limit.
    struct Param {
        double lambda;
        Block blk;
        const double *Hd;
        const double *bd;
    };
    auto param = [&](int32_t j, Param *out) -> QVStatus {
        if (!estimatedBlock(e, j, &out->blk, &out->lambda)) return QVADD_STATUS_RESOURCE;
        if (!lambdaUsable(out->lambda)) return 1;
        out->Hd = gauss ? nullptr : secH + j * Kp;
        out->bd = secB + static_cast<int64_t>(j) * K;
        return 0;
    };

    for (int32_t j = 0; j < M; ++j) {
        Param pj;
        if (const QVStatus st = param(j, &pj)) return st;
        const double lj = pj.lambda, *Hj = pj.Hd, *vj = pj.bd;
        const Block &bj = pj.blk;
        const double tj = formG(Hj, lj, bj, T1);
        const double Dj = matDot(g, vj, K);
        const double Pj = gacv ? matDot(p, vj, K) : 0.0;
        if (grad) grad[j] = gradEntry(Dj, Pj, tj);
        if (level < 2) continue;

        for (int32_t k = 0; k <= j; ++k) {
            Param pk;
            if (const QVStatus st = param(k, &pk)) return st;
            const double lk = pk.lambda, *Hk = pk.Hd, *vk = pk.bd;
            const Block &bk = pk.blk;
            double tk = tj;
            if (k == j) {
                std::memcpy(T2, T1, sizeof(double) * static_cast<size_t>(Kp));
            } else {
                tk = formG(Hk, lk, bk, T2);
            }
            const int64_t jk = tri(j) + k;
            const double *vjk = secBB + jk * K;
            // t_jk = tr(E H_jk) - tr(G_k H_j) - tr(G_j H_k) + tr(T H) - tr(E F_jk E H), with
            // F_jk = H_jk + 2 lambda_j S_j (j = k): H_jk enters as tr(E H_jk) - tr(E H_jk E H)
            // = tr(C H_jk), which task 28 summed.
            double tjk = 0.0;
            if (!gauss) {
                tjk += secHH[jk];
                tjk -= matPackedTraceProduct(T2, Hj, K);
                tjk -= matPackedTraceProduct(T1, Hk, K);
            }
            coreInto(T1, Hj, 2.0 * lj, bj, T2, Hk, 2.0 * lk, bk, E, T3, tail, K);
            tjk += matPackedTraceProduct(T3, H, K);
            if (k == j) {
                coreInto(E, nullptr, 0.0, none, nullptr, nullptr, 2.0 * lj, bj, E, T2, tail, K);
                tjk -= matPackedTraceProduct(T2, H, K);
            }
            const double Dk = matDot(g, vk, K);
            double Djk = matDot(g, vjk, K) + matPackedBilinearForm(vj, vk, H, K);
            // The ridge r|b|^2 stays in D, so its second derivative 2r b_j'b_k belongs here.
            if (r > 0.0) Djk += 2.0 * r * matDot(vj, vk, nRidge);
            double Vjk;
            switch (criterion) {
            case QVADD_CRIT_GCV: {
                const double d2 = d * d;
                const double d3 = d2 * d;
                Vjk = n * Djk / d2 + 2.0 * n * gamma * (Dj * tk + Dk * tj) / d3 +
                      6.0 * n * Dv * gamma * gamma * tj * tk / (d2 * d2) +
                      2.0 * n * Dv * gamma * tjk / d3;
                break;
            }
            case QVADD_CRIT_UBRE: Vjk = (Djk + 2.0 * s * gamma * tjk) / n; break;
            default: {
                const double Pk = matDot(p, vk, K);
                const double Pjk = matDot(p, vjk, K) + matPackedBilinearForm(vj, vk, Q, K);
                const double d2 = d * d;
                Vjk = Djk / n + 2.0 * gamma *
                                    (2.0 * P * tj * tk / (d2 * d) + (tk * Pj + tj * Pk) / d2 +
                                     P * tjk / d2 + t * Pjk / (n * d));
                break;
            }
            }
            if (hess) hess[jk] = Vjk;
        }
    }

    const double clock1 = qvaddClockSeconds(e->clock);
    if (!qvIsMissing(clock0) && !qvIsMissing(clock1)) {
        if (level == 2)
            e->timeHess += clock1 - clock0;
        else
            e->timeGrad += clock1 - clock0;
    }
    return done;
}

namespace {

QVStatus refitAndEvaluate(QVADDEngine *e, int32_t criterion, int32_t level, bool gauss) {
    if (!e) return QVADD_STATUS_RESOURCE;
    const int32_t s = qvaddFitInner(e, level);
    if (s != 0) return s;
    const QVStatus c = qvaddOuterCriterionAtFit(e, criterion, level, gauss);
    // A fit whose term has degrees of freedom outside their range has no criterion: the
    // influence matrix of a Newton fit with negative working weights is then no projection,
    // and its trace runs to a pole where the penalized Hessian turns singular, taking GCV
    // and UBRE with it. The search steps back from such points, as from one whose fit fails,
    // and never ends on one that the summary would refuse.
    if (c == 0 && qvaddTermEdfOutside(e)) {
        e->criterionValue = qvMissing();
        return -1;
    }
    return c;
}

} // namespace

QVStatus qvaddOuterGcvObjective(QVADDEngine *e) {
    return refitAndEvaluate(e, QVADD_CRIT_GCV, 0, false);
}
QVStatus qvaddOuterGcvGradient(QVADDEngine *e) {
    return refitAndEvaluate(e, QVADD_CRIT_GCV, 1, false);
}
QVStatus qvaddOuterGcvHessian(QVADDEngine *e) {
    return refitAndEvaluate(e, QVADD_CRIT_GCV, 2, false);
}
QVStatus qvaddOuterGcvGradientGauss(QVADDEngine *e) {
    return refitAndEvaluate(e, QVADD_CRIT_GCV, 1, true);
}
QVStatus qvaddOuterGcvHessianGauss(QVADDEngine *e) {
    return refitAndEvaluate(e, QVADD_CRIT_GCV, 2, true);
}
QVStatus qvaddOuterUbreObjective(QVADDEngine *e) {
    return refitAndEvaluate(e, QVADD_CRIT_UBRE, 0, false);
}
QVStatus qvaddOuterUbreGradient(QVADDEngine *e) {
    return refitAndEvaluate(e, QVADD_CRIT_UBRE, 1, false);
}
QVStatus qvaddOuterUbreHessian(QVADDEngine *e) {
    return refitAndEvaluate(e, QVADD_CRIT_UBRE, 2, false);
}
QVStatus qvaddOuterUbreGradientGauss(QVADDEngine *e) {
    return refitAndEvaluate(e, QVADD_CRIT_UBRE, 1, true);
}
QVStatus qvaddOuterUbreHessianGauss(QVADDEngine *e) {
    return refitAndEvaluate(e, QVADD_CRIT_UBRE, 2, true);
}
QVStatus qvaddOuterGacvObjective(QVADDEngine *e) {
    return refitAndEvaluate(e, QVADD_CRIT_GACV, 0, false);
}
QVStatus qvaddOuterGacvGradient(QVADDEngine *e) {
    return refitAndEvaluate(e, QVADD_CRIT_GACV, 1, false);
}
QVStatus qvaddOuterGacvHessian(QVADDEngine *e) {
    return refitAndEvaluate(e, QVADD_CRIT_GACV, 2, false);
}
QVStatus qvaddOuterGacvGradientGauss(QVADDEngine *e) {
    return refitAndEvaluate(e, QVADD_CRIT_GACV, 1, true);
}
QVStatus qvaddOuterGacvHessianGauss(QVADDEngine *e) {
    return refitAndEvaluate(e, QVADD_CRIT_GACV, 2, true);
}
