// Wald tests of the smooth components: for each term, T = b' V^{r-} b through the eigen
// decomposition of R V R' (R'R the term's block of the test cross products), with a rank r
// from the term's second degrees of freedom; a fractional rank by Wood's (2012) mixing of
// the last two directions, by a weight on the last one, or rounded up. P-values from the
// chi-square tail, or the F tail when a family parameter is estimated with the coefficients.
//
// Source: Wood (2013), "On p-values for smooth components of an extended generalized additive
// model", Biometrika 100(1), 221-228 (the working-model criteria and their derivatives).
#include <cmath>
#include <cstring>
#include <string>

#include "qvadd_host.h"
#include "qvadd_instance.h"
#include "qvadd_messages.h"
#include "qvadd_summary.h"
#include "qvconst.h"
#include "qvmat_dense.h"
#include "qvmat_packed.h"
#include "qvmissing.h"
#include "qvsf.h"
#include "summary_terms.h"

namespace {

// Eigenvalues above this count towards the rank of R V R'.
constexpr double kRankFloor = qv::kHalfUlpDec;
// Eigenvector elements at most this share of the vector's largest are rounding.
constexpr double kSignFloor = 1e-8;

int64_t packedSize(int64_t n) { return n * (n + 1) / 2; }

int64_t len16(const char16_t *s) {
    return static_cast<int64_t>(std::char_traits<char16_t>::length(s));
}

bool traceOn(const QVADDEngine *e) {
    QVLogger *lg = e->logger;
    return lg && lg->qvLoggerEnabled && lg->qvLoggerEnabled(lg, 2);
}

void setMissing(QVADDSplineBasis &b) { b.testStat = b.testPValue = qvMissing(); }

void allMissing(QVADDEngine *e) {
    qvaddSummaryTermWalk(e, [](const QVADDSummaryTerm &t) { setMissing(*t.basis); });
}

// A test with fewer than kQvaddDfFloor degrees of freedom: left missing, with a note.
void issueUntestable(QVADDEngine *e, QVADDTerm &term, double df) {
    int32_t len = 0;
    const char *label = qvaddTermLabel(e, &term, &len);
    qvaddMessageIssue(e, QVADD_SEV_NOTE, QVADD_MSG_TEST_TOO_FEW_DF, label ? len : 0,
                      label ? label : "", df, kQvaddDfFloor);
}

void issueEigenFailure(QVADDEngine *e, int32_t index) {
    if (index <= 2)
        qvaddMessageIssue(e, QVADD_SEV_ERROR,
                          QVADD_MSG_TEST_EIGEN_TERM1 + static_cast<uint32_t>(index));
    else
        qvaddMessageIssue(e, QVADD_SEV_ERROR, QVADD_MSG_TEST_EIGEN_TERM, index + 1);
}

// Doubles of the dense eigen solver's work for order n, eigenvectors wanted.
int64_t solverWork(int64_t n) {
    const int64_t nb = n >= 513 ? 96 : 64;
    const int64_t a = n * n + 4 * n, b = nb * (n + nb);
    return 2 * n + n * n + (a > b ? a : b);
}

// The work arrays of the solver, with u and the 2 x 2 mixing matrix behind the doubles.
struct Arrays {
    QVPool *pool;
    double *d = nullptr;
    int32_t *i = nullptr;
    ~Arrays() {
        qvaddPoolRelease(pool, d);
        qvaddPoolRelease(pool, i);
    }
};

// The scale of the statistic.
double scaleOf(const QVADDEngine *e) {
    if (!e->hasScale || e->distCode == QVADD_DIST_NEG_BIN) return 1.0;
    double phi = !qvIsMissing(e->scaleFixed) ? e->scaleFixed : e->coefficients[e->nCoef];
    if (e->distCode == QVADD_DIST_GAMMA) phi = 1.0 / phi;
    return phi;
}

// The per-term buffers in engine->work and the solver's arrays.
struct TermWork {
    double *L;     // packed q x q
    double *P;     // packed q x q: V's block, then R V R', then the eigenvalues
    double *Z;     // dense q x q: eigenvectors by columns
    double *u;     // q
    double *M;     // 2 x 2 mixing matrix, then its eigenvectors
    double *mw;    // its 2 eigenvalues
    double *solve; // the solver's doubles
    int32_t *iw;   // the solver's integers
};

// The statistic and p-value of one term; false when the term's decomposition failed (the
// message is issued by the caller).
bool testTerm(QVADDEngine *e, QVADDTerm &term, int32_t index, int32_t o, const double *W,
              const double *V, double vFactor, double phi, bool fTest, const TermWork &w) {
    QVADDSplineBasis &b = *term.basis;
    const int32_t q = b.nKept;
    // L L' = W_tt, row by row.
    for (int32_t i = 0; i < q; ++i) {
        std::memcpy(w.L + packedSize(i), W + packedSize(o + i) + o, sizeof(double) * (i + 1));
    }
    for (int32_t i = 0; i < q; ++i) {
        const double wii = std::fabs(w.L[packedSize(i) + i]);
        matPackedCholeskyRow(i, w.L, wii == 0.0 ? e->cholTol : e->cholTol * wii);
    }
    // R V_tt R' = L' V_tt L, dense, decomposed.
    for (int32_t i = 0; i < q; ++i) {
        const double *src = V + packedSize(o + i) + o;
        double *dst = w.P + packedSize(i);
        for (int32_t j = 0; j <= i; ++j) dst[j] = vFactor * src[j];
    }
    matPackedProduct(w.L, w.P, q, w.Z);
    for (int32_t i = 0; i < q; ++i)
        matPackedRowExpand(w.Z + static_cast<int64_t>(i) * q, w.P + packedSize(i), i, q);
    double *lam = w.P;
    if (matSymEigen('V', q, w.Z, q, lam, w.solve, w.iw) != 0) return false;
    // A first element >= 0 in every eigenvector: the mixed statistic depends on their signs.
    // An element within rounding of 0 cannot tell the sign (it followed the last bits of the
    // sums, and with them the data's units): the first element above that decides.
    for (int32_t c = 0; c < q; ++c) {
        double *z = w.Z + static_cast<int64_t>(c) * q;
        double top = 0.0;
        for (int32_t r = 0; r < q; ++r) top = std::fmax(top, std::fabs(z[r]));
        int32_t at = 0;
        while (at + 1 < q && std::fabs(z[at]) <= kSignFloor * top) ++at;
        if (z[at] < 0.0)
            for (int32_t r = 0; r < q; ++r) z[r] = -z[r];
    }

    // Trace of the eigenvalues.
    if (traceOn(e)) {
        const char16_t *head = u"====RVR' eigen values for spline %d====";
        qvaddTrace(e->logger, head, len16(head), index + 1);
        const char16_t *line = u"%20.16f";
        for (int32_t i = 0; i < q; ++i) qvaddTrace(e->logger, line, len16(line), lam[i]);
    }

    // Rank.
    double df = b.testDf;
    int32_t k = static_cast<int32_t>(std::floor(df));
    double nu = df - k;
    int32_t r = nu > 0.0 ? k + 1 : k;
    int32_t rank = 0;
    for (int32_t i = 0; i < q; ++i)
        if (lam[i] > kRankFloor) ++rank;
    if (rank < r) {
        b.testDf = df = rank;
        k = r = rank;
        nu = 0.0;
    }
    if (df < kQvaddDfFloor) {
        issueUntestable(e, term, df);
        return true;
    }

    // Direction j (from 1) is column q - j; lambda_j its eigenvalue.
    auto column = [&](int32_t j) { return w.Z + static_cast<int64_t>(q - j) * q; };
    auto value = [&](int32_t j) { return lam[q - j]; };
    auto scale = [&](int32_t j) {
        const double f = 1.0 / std::sqrt(value(j));
        matScale(column(j), column(j), q, f);
    };
    for (int32_t i = 0; i < q; ++i)
        w.u[i] = matPackedColumnDot(w.L + packedSize(i) + i, i, e->coefficients + o, q);

    // The directions of the statistic.
    int32_t used = 0;
    switch (e->testMethod) {
    case 0: {
        const int32_t kk = (nu > 0.05 || k == 0) ? k + 1 : k;
        if (kk > q || value(kk) <= 0.0) return true; // nothing to test: left missing
        for (int32_t j = 1; j <= kk; ++j) scale(j);
        used = kk;
        b.testDf = df = kk;
        break;
    }
    case 1:
        if (nu > 0.0 && k >= 1) {
            for (int32_t j = 1; j < k; ++j) scale(j);
            const double lk = value(k), lk1 = value(k + 1);
            const double rho = std::sqrt(nu * (1.0 - nu) / 2.0);
            const double off = rho / std::sqrt(lk * lk1);
            w.M[0] = 1.0 / lk;
            w.M[1] = off;
            w.M[2] = off;
            w.M[3] = nu / lk1;
            if (matSymEigen('V', 2, w.M, 2, w.mw, w.solve, w.iw) != 0) return false;
            // B = E diag(sqrt(w)) E'.
            const double s0 = std::sqrt(w.mw[0] > 0.0 ? w.mw[0] : 0.0);
            const double s1 = std::sqrt(w.mw[1] > 0.0 ? w.mw[1] : 0.0);
            const double *E0 = w.M, *E1 = w.M + 2;
            const double B11 = s0 * E0[0] * E0[0] + s1 * E1[0] * E1[0];
            const double B12 = s0 * E0[0] * E0[1] + s1 * E1[0] * E1[1];
            const double B22 = s0 * E0[1] * E0[1] + s1 * E1[1] * E1[1];
            double *ck = column(k), *ck1 = column(k + 1);
            for (int32_t i = 0; i < q; ++i) {
                const double a = ck[i], c = ck1[i];
                ck1[i] = B11 * a + B12 * c;
                ck[i] = B12 * a + B22 * c;
            }
            used = k + 1;
        } else if (k == 0) {
            if (value(1) <= 0.0) return true;
            scale(1);
            used = r;
        } else {
            for (int32_t j = 1; j <= k; ++j) scale(j);
            used = k;
        }
        break;
    case 2:
        for (int32_t j = 1; j <= k; ++j) scale(j);
        if (nu > 0.0) matScale(column(k + 1), column(k + 1), q, std::sqrt(nu / value(k + 1)));
        used = r;
        break;
    default: return true;
    }

    double T = 0.0;
    for (int32_t j = 1; j <= used; ++j) {
        const double d = matDot(w.u, column(j), q);
        T += d * d;
    }

    // Chi-square on T/phi; F on T/(phi df) with the residual degrees of freedom.
    const double chi = phi == 1.0 ? T : T / phi;
    double p;
    if (fTest) {
        b.testStat = chi / df;
        p = sfFUpperProb(b.testStat, df, e->residualDf);
    } else {
        b.testStat = chi;
        p = sfChiSqUpperProb(chi, df);
    }
    if (std::isnan(b.testStat)) b.testStat = qvMissing();
    b.testPValue = (!qvIsMissing(p) && !std::isnan(p) && p >= 0.0) ? p : qvMissing();
    return true;
}

} // namespace

int32_t qvaddTestSmooths(QVADDEngine *e) {
    if (!e) return QVADD_SUMMARY_NO_MEMORY;

    // The test cross products; none without degrees of freedom for error (the fit said so).
    if (!qvaddSummaryWorker0Packed(e) || !e->penHess || qvaddWithoutErrorDf(e)) {
        allMissing(e);
        return 0;
    }
    if (e->termCount != 0) {
        const double start = qvaddClockSeconds(e->clock);
        const QVStatus s = qvaddStartTask(e, e->nParmCols == 1 ? QVADD_TASK_TEST_CROSS_A
                                                               : QVADD_TASK_TEST_CROSS_B);
        const double elapsed = qvaddClockSeconds(e->clock) - start;
        if (!qvIsMissing(elapsed)) e->timePasses += elapsed;
        if (s != QV_OK || !qvaddSummaryWorker0Packed(e)) {
            allMissing(e);
            return 0;
        }
    }
    const double *W = qvaddSummaryWorker0Packed(e);
    const double *V = e->penHess;

    // Trace of the test method.
    if (traceOn(e)) {
        const char16_t *line = nullptr;
        switch (e->testMethod) {
        case 0: line = u"====using round up df method for the wald test===="; break;
        case 1: line = u"====using wood(2012) method and direct chi/F test===="; break;
        case 2: line = u"====using wood(2012) with rho=0 and direct chi/F test===="; break;
        default: break;
        }
        if (line) qvaddTrace(e->logger, line, len16(line));
    }

    // Scale, test family and the workspace for the largest tested term.
    const double phi = scaleOf(e);
    const bool fTest = e->nCoef < e->nParms;
    int64_t qmax = 0;
    qvaddSummaryTermWalk(e, [&](const QVADDSummaryTerm &t) {
        if (t.term->basisDim != 0 && !t.basis->skipped && t.basis->nKept > qmax)
            qmax = t.basis->nKept;
    });
    const int64_t workNeed = qmax * (2 * qmax + 1);
    if (!qvaddSummaryWorkEnsure(e, static_cast<uint64_t>(workNeed > 0 ? workNeed : 1)))
        return QVADD_SUMMARY_NO_MEMORY;
    Arrays arrays{e->workPool};
    int64_t nd = (2 * qmax + 6) * qmax + 9216;
    const int64_t need = solverWork(qmax > 2 ? qmax : 2) + qmax + 8;
    if (nd < need) nd = need;
    int64_t ni = (2 * qmax + 6) * qmax + 9216;
    if (ni < 5 * qmax + 3) ni = 5 * qmax + 3;
    arrays.d = qvaddPoolArray<double>(e->workPool, nd);
    arrays.i = qvaddPoolArray<int32_t>(e->workPool, ni);
    if (!arrays.d || !arrays.i) return QVADD_SUMMARY_NO_MEMORY;

    TermWork w{};
    w.u = arrays.d;
    w.M = arrays.d + qmax;
    w.mw = w.M + 4;
    w.solve = w.mw + 4;
    w.iw = arrays.i;

    // The terms; V doubled on the outer route as it is copied.
    const double vFactor = qvaddSummaryVFactor(e);
    qvaddSummaryTermWalk(e, [&](const QVADDSummaryTerm &t) {
        QVADDSplineBasis &b = *t.basis;
        setMissing(b);
        if (t.term->basisDim == 0 || b.skipped) return;
        if (qvIsMissing(b.testDf) || b.nKept <= 0) return;
        if (b.testDf < kQvaddDfFloor) {
            issueUntestable(e, *t.term, b.testDf);
            return;
        }
        const int64_t q = b.nKept;
        w.L = e->work;
        w.P = w.L + packedSize(q);
        w.Z = w.P + packedSize(q);
        if (!testTerm(e, *t.term, t.index, t.first, W, V, vFactor, phi, fTest, w)) {
            setMissing(b);
            issueEigenFailure(e, t.index);
        }
    });
    return 0;
}
