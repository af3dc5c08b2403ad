// The inner penalized fit and what is built on it: the penalty walk over the spline terms,
// the penalized working Hessian and its generalized inverse by the sweep, the covariance
// step after an inner fit, the derivatives of the coefficients with respect to the log
// smoothing parameters, the two trace functions of the criteria, and the fit of the
// family's extra parameters with the coefficients held fixed.
#ifndef QVADD_INNER_H
#define QVADD_INNER_H

#include <cstdint>

#include "qvadd_engine.h"
#include "qvadd_fit.h"
#include "qvadd_instance.h"
#include "qvhost.h"
#include "qvmissing.h"

// ---- the penalty walk ----

// One spline term of the penalty walk: the terms in order whose basisDim is non-zero and
// whose basis is not skipped. Its penalized coefficients start at `first` (column cursor
// plus the term's kept unpenalized columns) and number `m`; `S` is its used penalty, packed
// m x m. `estimated` is set when the term's smoothing parameter is searched for; its log
// value is then rho[`rhoIndex`] plus rhoShift[`rhoIndex`] (the search's point is relative to
// the term's penalty scale). `lambda` is the fixed value, or qvaddSafeExp of that rho
// (missing above 709.782712893384, 0 below -708.3964185).
struct QVADDPenaltyTerm {
    const QVADDTerm *term;
    const QVADDSplineBasis *basis;
    const double *S;
    int32_t first;
    int32_t m;
    int32_t rhoIndex; // -1 for a fixed smoothing parameter
    bool estimated;
    double rho; // log value of an estimated term (missing for a fixed one)
    double lambda;
};

// Calls f(const QVADDPenaltyTerm &) for every term of the walk, in order, and stops early
// when f returns false. The column cursor starts at nParmActive; rho entries are consumed
// by the estimated terms only (an entry beyond nSmooth reads as missing).
template <class F> void qvaddPenaltyWalk(const QVADDEngine *e, F &&f) {
    if (!e || !e->terms) return;
    int32_t c = e->nParmActive;
    int32_t r = 0;
    for (int32_t t = 0; t < e->termCount; ++t) {
        const QVADDTerm &term = e->terms[t];
        const QVADDSplineBasis *b = term.basis;
        if (term.basisDim == 0 || !b || b->skipped) continue;
        QVADDPenaltyTerm p{};
        p.term = &term;
        p.basis = b;
        p.S = b->usedPenalty;
        p.first = c + b->nUnpenKept;
        p.m = b->nPenKept;
        p.estimated = qvIsMissing(term.fixedLambda);
        if (p.estimated) {
            p.rhoIndex = r;
            p.rho = e->rho && r < e->nSmooth ? e->rho[r] : qvMissing();
            if (e->rhoShift && r < e->nSmooth && !qvIsMissing(p.rho)) p.rho += e->rhoShift[r];
            p.lambda = qvaddSafeExp(p.rho);
            ++r;
        } else {
            p.rhoIndex = -1;
            p.rho = qvMissing();
            p.lambda = term.fixedLambda;
        }
        c += b->nKept;
        if (!f(static_cast<const QVADDPenaltyTerm &>(p))) return;
    }
}

// Adds alpha S into the diagonal block of packed H (lower triangle by rows) that starts at
// row and column `first`; S is packed m x m.
void qvaddAddPenaltyBlock(double *H, const double *S, int32_t first, int32_t m, double alpha);

// g[first ..] += alpha S b[first ..] over the term's penalized coefficients (w: m doubles of
// scratch), and the term's b'Sb.
void qvaddPenaltyGradient(const QVADDPenaltyTerm &t, const double *b, double *g, double alpha,
                          double *w);
double qvaddPenaltyQuad(const QVADDPenaltyTerm &t, const double *b);

// Size in doubles of the inner fit's work area for K coefficients, K' = K + shape
// parameters and M smoothing parameters: K'(M + M(M+1)/2) + K(K+1)/2 (M + 1) + M(M+1)/2 for
// the derivative layout, then 3K(K+1)/2 + 2K of scratch, plus 2K with `gacv`. Computed in 64 bits; -1 when it does not fit in 63 bits.
int64_t qvaddInnerWorkSize(int64_t K, int64_t Kp, int64_t M, bool gacv);

// ---- penalized Hessian, inverse, penalty and covariance ----

// Sum over the walk of lambda_j b_j' S_j b_j at the current coefficients; missing when a
// smoothing parameter comes out missing.
double qvaddPenaltySum(QVADDEngine *engine);
// penHess = worker 0's packed working cross products (n + 1 bordered) + sum lambda_j S_j
// + ridge I over the first n. 0, or 1 when a log smoothing parameter is at or above
// 709.782712893384 (the matrix is then half built).
int32_t qvaddPenalizedHessian(QVADDEngine *engine, int32_t n);
// Sweeps pivots 0 .. n-1 of the bordered penHess (order n + 1) with the inner sweep object;
// nSwept = swept pivots; refused pivots get zero rows and columns. 0, or 2 when no sweep
// object can be made.
QVStatus qvaddPenalizedInverse(QVADDEngine *engine, int32_t n);
// The inner sweep object (sweepA) over penHess of order n: kept when it has that order and
// matrix, else made afresh. 0, or 2 when it cannot be made.
QVStatus qvaddInnerSweepEnsure(QVADDEngine *engine, int32_t n);
// Destroys the inner sweep object when there is one.
void qvaddInnerSweepRelease(QVADDEngine *engine);
// The common first steps of the covariance and derivative steps: penHess = generalized
// inverse of the innerDim-order Hessian at hessOut; the penalty stripped from objValue,
// gradOut and hessOut, the ridge from the Hessian's diagonal. 2 without a Hessian or sweep.
QVStatus qvaddInnerStrip(QVADDEngine *engine);
// A data pass of the fitting code through the task runner, timed into timePasses.
QVStatus qvaddInnerPass(QVADDEngine *engine, uint32_t code);
// After an inner fit: penHess = generalized inverse of the Hessian at hessOut; the
// smoothing penalty stripped from objValue, gradOut and hessOut, the ridge from the
// Hessian's diagonal only; with GACV the Pearson objective pass. 0, 2 when no sweep object
// or Hessian is at hand, or the failing status of the Pearson pass.
QVStatus qvaddCovariance(QVADDEngine *engine);

// ---- coefficient derivatives and trace functions ----

// The covariance step's inverse and stripping, then with flag 1 the first derivatives of
// the coefficients in rho (D1) and the data part of dH/drho (H1), with flag 2 (any other
// non-zero value) also D2 and H2, in engine->work. 0, 2 on a resource failure, or the
// failing status of a data pass.
QVStatus qvaddCoefDerivatives(QVADDEngine *engine, int32_t flag);
// y = alpha A x for the packed symmetric A of order n (its upper triangle by columns, as the
// BLAS dspmv reads it; y need not be cleared), with the bits of the sequential OpenBLAS's
// dspmv on processors with AVX2 (its Haswell and Zen kernels), on every processor and
// without the BLAS lock; portable takes the form for processors without AVX2 (the same bits).
void qvaddSpmvLocal(int32_t n, double alpha, const double *ap, const double *x, double *y,
                    bool portable = false);
// tr(B Q), Q = P[:, o..o+m-1] S P[o..o+m-1, :]; P and B packed n x n, S packed m x m.
// Scratch: n(n+1)/2 + n + m doubles. With columns (m vectors of n), the products P v_t of P
// with S's columns placed at o are kept there, for qvaddTraceDerivatives with the same P, S
// and o.
double qvaddTraceQuadForm(const double *P, const double *S, const double *B, int32_t n, int32_t o,
                          int32_t m, double *scratch, double *columns = nullptr);
// tr(B P Sa P Sb P) + tr(B P Sb P Sa P), Sa at rows/columns oa.. (ma), Sb at ob.. (mb).
// Scratch: at least n(n+1)/2 + 2n doubles. columnsA: the products that qvaddTraceQuadForm
// kept for Sa at oa, or null to form them here (the same bits either way).
double qvaddTraceDerivatives(const double *B, const double *P, const double *Sa, const double *Sb,
                             int32_t n, int32_t oa, int32_t ma, int32_t ob, int32_t mb,
                             double *scratch, const double *columnsA = nullptr);

// The same traces through G = P B P, formed once for every S and pair: G dense n x n (both
// triangles, rows of n), from packed P and B, with 2 n^2 doubles of scratch; the level-3
// products go through the BLAS lock.
void qvaddTraceGram(const double *P, const double *B, int32_t n, double *G, double *scratch);
// tr(B P S P) with S at rows/columns o.. (m), from G: the sum of G's block times S.
double qvaddTraceQuadFormGram(const double *G, int32_t n, const double *S, int32_t o, int32_t m);
// tr(B P Sa P Sb P) + tr(B P Sb P Sa P) from G and packed P: 2 tr(G Sb P Sa), over the
// blocks of Sa and Sb alone. Scratch: ma * mb + ma * ma doubles.
double qvaddTraceDerivativesGram(const double *G, const double *P, int32_t n, const double *Sa,
                                 int32_t oa, int32_t ma, const double *Sb, int32_t ob, int32_t mb,
                                 double *scratch);

// Offsets in doubles of the arrays of the derivative work area engine->work, for K
// coefficients, K' parameters and M smoothing parameters.
struct QVADDDerivLayout {
    int64_t d1;      // M vectors of K'
    int64_t d2;      // M(M+1)/2 vectors of K'
    int64_t h1;      // M packed K-triangles
    int64_t h2;      // C = E - E H E (a packed K-triangle), then M(M+1)/2 traces tr(C H_jl)
    int64_t scratch; // the rest
};
QVADDDerivLayout qvaddDerivLayout(int64_t K, int64_t Kp, int64_t M);

// ---- inner penalized fit ----

// Minimizes D(b) + sum lambda_j b_j'S_j b_j + r|b|^2 at fixed smoothing parameters, then
// the covariance step (performance route or M = 0) or the coefficient derivatives (outer
// route, `flag` as for qvaddCoefDerivatives). 0; -1 when the optimizer failed or the fit
// was interrupted; 2 on a resource failure or a failed Hessian request; else what the
// covariance or derivative step returns.
int32_t qvaddFitInner(QVADDEngine *engine, int32_t flag);
// The floor of the barrier of the counts of 0 at the end of its path (1e-8 of the mean count).
double qvaddZeroBarrierFloor(const QVADDEngine *engine);
// From qvaddInnerKeepBegin to qvaddInnerKeepEnd each inner fit on the outer route keeps its
// state at the solution (point, objective, gradient and Hessian, before the derivative step
// changes them), and a fit at bitwise the same rho takes that state instead of running the
// optimizer again, then runs the derivative step as asked. The fit is a function of rho alone
// while the search runs (every fit starts from the intercept-only point), so the result is the
// same bit for bit; the search asks for the value, the gradient and the Hessian at one point
// by separate calls. False when the block cannot be had: fits then run as without it.
bool qvaddInnerKeepBegin(QVADDEngine *engine);
void qvaddInnerKeepEnd(QVADDEngine *engine);
// A copy of the kept state (with the fit's held-at-bound flag) for a caller that runs fits
// elsewhere and then comes back to the point; null when none is kept, when fits start where
// the last one ended (a warm start, the barrier of the counts of 0), or when the pool
// refuses. qvaddInnerKeptPutBack makes the copy the kept state again when it belongs to
// bitwise the current rho and the kept state does not (a fit there is then what the copy
// holds, bit for bit), and releases the copy; a null copy is ignored.
double *qvaddInnerKeptCopy(QVADDEngine *engine);
void qvaddInnerKeptPutBack(QVADDEngine *engine, double *copy);
// Within one inner fit, a callback at a point where the Hessian pass already ran takes its
// value, gradient and Hessian instead of a pass, and with a technique of Newton type an
// objective or gradient call in a local run runs the Hessian pass (its value is the
// objective pass's bit for bit), which the optimizer's Hessian call at that point then takes;
// after such a pass that went unasked the next call runs its own pass. The fits are the same
// bit for bit either way. On by default; the switch (process-wide) lets a test compare.
void qvaddInnerReuseEvaluations(bool on);
// Optimizer callbacks of the inner fit: the pass plus the penalty and ridge. 0, or 1.
int32_t qvaddInnerObjective(QVOptimizer *optimizer);
int32_t qvaddInnerGradient(QVOptimizer *optimizer);
int32_t qvaddInnerHessian(QVOptimizer *optimizer);
int32_t qvaddInnerHistRecord(QVOptimizer *optimizer);

// ---- family-parameter fit ----

// Fits the dispersion or shape (Tweedie: the estimated ones of dispersion and power) with
// the coefficients fixed, minimizing the mean negative log-likelihood. A non-zero flag asks
// for the Hessian of the full negative log-likelihood at the solution in familyHessOut
// (empty when it could not be had). 0; -1 when no optimizer, no usable observation, a
// negative run status or an interrupt; 0x803FC002 when the interrupt cannot be registered.
int32_t qvaddFitFamilyParms(QVADDEngine *engine, int32_t flag);
// The estimated family parameters (the dispersion or shape at coefficients[nCoef], then an
// estimated Tweedie power) that ended at a bound of their range [lower, upper] (per
// parameter, from nCoef on): a note for each naming the parameter and the bound, and their
// count in familyAtBound, which the ConvergenceStatus tables report.
void qvaddFamilyBoundsReport(QVADDEngine *engine, const double *lower, const double *upper);

#endif
