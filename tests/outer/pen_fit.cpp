/*
 * Fits a small penalized regression with plain dense arithmetic and stores the converged state in
 * a hand-filled QVADDEngine, so that code working on the engine can be run without a real fit. The
 * constructor sizes all buffers once and points the engine at them, so they must not be
 * reallocated afterwards. fit() then runs a damped Newton iteration on top of state(), and packs
 * the Hessian, its penalized inverse, the Pearson statistic and the derivatives in the log
 * smoothing parameters into those buffers. It returns false when a matrix is singular or the
 * iteration does not settle, and the engine then keeps its earlier results beside the new rho.
 */
#include "pen_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "qvadd_inner.h"
#include "qvadd_outer.h"
#include "qvmissing.h"

namespace outertest {

namespace {

using Mat = std::vector<double>; // K x K by rows

// Only the lower triangle is stored by rows, so the indices are swapped when b > a: (1, 2) reads
// the entry of (2, 1), S[3 + 1].
double packedAt(const std::vector<double> &S, int32_t a, int32_t b) {
    return a >= b ? S[a * (a + 1) / 2 + b] : S[b * (b + 1) / 2 + a];
}

// Inverse of a symmetric positive definite matrix by Gauss-Jordan elimination with partial
// pivoting (small orders only).
bool invert(Mat A, int32_t K, Mat &out) {
    out.assign(static_cast<size_t>(K) * K, 0.0);
    // out starts as the identity and goes through every row operation applied to A, so it is the
    // inverse once A has become the identity. Row swaps need no undoing, as they are recorded the
    // same way.
    for (int32_t i = 0; i < K; ++i) out[i * K + i] = 1.0;
    for (int32_t c = 0; c < K; ++c) {
        int32_t piv = c;
        for (int32_t r = c + 1; r < K; ++r)
            if (std::fabs(A[r * K + c]) > std::fabs(A[piv * K + c])) piv = r;
        // The largest remaining entry is exactly zero, so the whole column below is zero and A is
        // singular. out is then only partly reduced and must not be used.
        if (A[piv * K + c] == 0.0) return false;
        for (int32_t j = 0; j < K; ++j) {
            std::swap(A[c * K + j], A[piv * K + j]);
            std::swap(out[c * K + j], out[piv * K + j]);
        }
        // Copied first, because the loop below overwrites this element with 1 while the rest of
        // the row still needs it.
        const double d = A[c * K + c];
        for (int32_t j = 0; j < K; ++j) {
            A[c * K + j] /= d;
            out[c * K + j] /= d;
        }
        for (int32_t r = 0; r < K; ++r) {
            if (r == c) continue;
            // Saved for the same reason: the first update that reaches column c clears A[r][c].
            // Rows above c are cleared too, so no back substitution is needed.
            const double f = A[r * K + c];
            if (f == 0.0) continue;
            for (int32_t j = 0; j < K; ++j) {
                A[r * K + j] -= f * A[c * K + j];
                out[r * K + j] -= f * out[c * K + j];
            }
        }
    }
    return true;
}

std::vector<double> mulv(const Mat &A, const std::vector<double> &x, int32_t K) {
    std::vector<double> y(K, 0.0);
    for (int32_t i = 0; i < K; ++i)
        for (int32_t j = 0; j < K; ++j) y[i] += A[i * K + j] * x[j];
    return y;
}

// Reads only the lower triangle, so A has to be symmetric to rounding. Writes K(K+1)/2 values; for
// K = 3 the rows start at 0, 1 and 3.
void packInto(const Mat &A, int32_t K, double *out) {
    for (int32_t i = 0; i < K; ++i)
        for (int32_t j = 0; j <= i; ++j) out[i * (i + 1) / 2 + j] = A[i * K + j];
}

} // namespace

// The engine comes from calloc, so every field not set below is zero. terms is moved into specs_
// before its address is used, which lets the engine point at the penalties stored there for as
// long as this object lives.
PenFit::PenFit(Family family, int32_t n, int32_t K, std::vector<double> X, std::vector<double> y,
               int32_t parmCols, std::vector<TermSpec> terms)
    : family_(family), n_(n), K_(K), parmCols_(parmCols), X_(std::move(X)), y_(std::move(y)),
      specs_(std::move(terms)),
      e_(static_cast<QVADDEngine *>(std::calloc(1, sizeof(QVADDEngine)))) {
    const int32_t T = static_cast<int32_t>(specs_.size());
    terms_.assign(T, QVADDTerm{});
    bases_.assign(T, QVADDSplineBasis{});
    int32_t cursor = parmCols;
    for (int32_t t = 0; t < T; ++t) {
        TermSpec &s = specs_[t];
        // Terms must tile the columns after the parametric ones without gaps: with parmCols = 1, a
        // first term with 1 unpenalized and 3 penalized columns starts at 1 and the next at 5.
        EXPECT_EQ(s.first, cursor) << "term columns follow one another";
        cursor += s.unpen + s.pen;
        terms_[t].basisDim = -1;
        // A missing value marks the smoothing parameter as estimated; any other value is used as
        // fixed.
        terms_[t].fixedLambda = s.estimated ? qvMissing() : s.lambda;
        terms_[t].basis = &bases_[t];
        bases_[t].nKept = s.unpen + s.pen;
        bases_[t].nUnpenKept = s.unpen;
        bases_[t].nPenKept = s.pen;
        bases_[t].nCols = s.unpen + s.pen;
        bases_[t].usedPenalty = s.S.data();
    }
    const int32_t M = estimatedCount();
    const size_t Kp = static_cast<size_t>(K) * (K + 1) / 2;
    rho_.assign(M, 0.0);
    grad_.assign(K, 0.0);
    hess_.assign(Kp, 0.0);
    // Sized for order K+1, one more than the matrix fit() stores; for K = 3 that is 10 places, of
    // which 6 are filled.
    penHess_.assign(static_cast<size_t>(K + 1) * (K + 2) / 2, 0.0);
    pGrad_.assign(K, 0.0);
    pHess_.assign(Kp, 0.0);
    work_.assign(static_cast<size_t>(qvaddInnerWorkSize(K, K, M, true)), 0.0);
    // Filled with NaN, so a slot that was never written can be told from a real zero. Four slots
    // lie beyond the M gradient and M(M+1)/2 Hessian entries.
    critGrad_.assign(M + 4, std::numeric_limits<double>::quiet_NaN());
    critHess_.assign(M * (M + 1) / 2 + 4, std::numeric_limits<double>::quiet_NaN());

    QVADDEngine *e = e_.get();
    e->terms = terms_.data();
    e->termCount = T;
    e->nTermsActive = T;
    e->nParmActive = parmCols;
    e->nCoef = K;
    e->nParms = K;
    e->innerDim = static_cast<uint64_t>(K);
    e->nObs = n;
    e->nSmooth = M;
    e->nSmoothEst = M;
    e->rho = rho_.data();
    e->rhoCount = static_cast<uint64_t>(M);
    e->gradOut = grad_.data();
    e->hessOut = hess_.data();
    e->penHess = penHess_.data();
    e->pearsonGrad = pGrad_.data();
    e->pearsonHess = pHess_.data();
    e->work = work_.data();
    e->workSize = work_.size();
    e->critGradOut = critGrad_.data();
    e->critHessOut = critHess_.data();
    e->criterionValue = qvMissing();
}

int32_t PenFit::estimatedCount() const {
    int32_t m = 0;
    for (const TermSpec &s : specs_) m += s.estimated ? 1 : 0;
    return m;
}

// Evaluates the deviance at b without any penalty, together with its gradient g and Hessian H in
// b. The deviance is not halved, hence the factors of 2. d1 and w2 are the first and second
// derivative of one observation's share in its linear predictor. All outputs are replaced, so the
// vectors may arrive with any size.
void PenFit::state(const std::vector<double> &b, std::vector<double> &mu, double &dev,
                   std::vector<double> &g, std::vector<double> &H, std::vector<double> &w2) const {
    const int32_t K = K_;
    mu.assign(n_, 0.0);
    w2.assign(n_, 0.0);
    g.assign(K, 0.0);
    H.assign(static_cast<size_t>(K) * K, 0.0);
    dev = 0.0;
    for (int32_t i = 0; i < n_; ++i) {
        const double *x = &X_[static_cast<size_t>(i) * K];
        double eta = 0.0;
        for (int32_t c = 0; c < K; ++c) eta += x[c] * b[c];
        const double y = y_[i];
        double d1;
        if (family_ == Family::Gauss) {
            mu[i] = eta;
            dev += (y - eta) * (y - eta);
            d1 = -2.0 * (y - eta);
            w2[i] = 2.0;
        } else if (family_ == Family::Poisson) {
            const double m = std::exp(eta);
            mu[i] = m;
            // For y = 0 the product y log(y / m) is taken as its limit 0, which avoids 0 times
            // minus infinity.
            dev += 2.0 * ((y > 0.0 ? y * std::log(y / m) : 0.0) - (y - m));
            d1 = -2.0 * (y - m);
            w2[i] = 2.0 * m;
        } else {
            // Valid only for eta > 0. A negative eta makes the logarithm below NaN, which the step
            // control in fit() turns into a shorter step.
            const double m = 1.0 / eta;
            mu[i] = m;
            dev += 2.0 * (-std::log(y / m) + (y - m) / m);
            d1 = 2.0 * (y - m);
            w2[i] = 2.0 * m * m;
        }
        for (int32_t r = 0; r < K; ++r) {
            g[r] += x[r] * d1;
            for (int32_t c = 0; c < K; ++c) H[r * K + c] += w2[i] * x[r] * x[c];
        }
    }
}

bool PenFit::fit(const std::vector<double> &rho) {
    const int32_t K = K_;
    const int32_t T = static_cast<int32_t>(specs_.size());
    const int32_t M = estimatedCount();
    EXPECT_EQ(static_cast<int32_t>(rho.size()), M);
    std::vector<double> lam(T);
    for (int32_t t = 0, j = 0; t < T; ++t)
        lam[t] = specs_[t].estimated ? std::exp(rho[j++]) : specs_[t].lambda;
    // Copied element by element, so the pointer the engine holds to rho_ stays good.
    for (int32_t j = 0; j < M; ++j) rho_[j] = rho[j];

    // S^ of every term as a dense K x K matrix.
    std::vector<Mat> Sh(T, Mat(static_cast<size_t>(K) * K, 0.0));
    for (int32_t t = 0; t < T; ++t) {
        const TermSpec &s = specs_[t];
        // The penalty covers only the penalized columns: a term with first = 1, one unpenalized
        // and three penalized columns fills rows and columns 2 to 4.
        const int32_t o = s.first + s.unpen;
        for (int32_t a = 0; a < s.pen; ++a)
            for (int32_t c = 0; c < s.pen; ++c) Sh[t][(o + a) * K + o + c] = packedAt(s.S, a, c);
    }
    auto penalized = [&](const std::vector<double> &b, double dev) {
        double F = dev;
        for (int32_t c = 0; c < K; ++c) F += ridge * b[c] * b[c];
        for (int32_t t = 0; t < T; ++t) {
            const std::vector<double> Sb = mulv(Sh[t], b, K);
            for (int32_t c = 0; c < K; ++c) F += lam[t] * b[c] * Sb[c];
        }
        return F;
    };
    auto penHessian = [&](const std::vector<double> &H) {
        Mat A = H;
        for (int32_t c = 0; c < K; ++c) A[c * K + c] += 2.0 * ridge;
        for (int32_t t = 0; t < T; ++t)
            for (size_t q = 0; q < A.size(); ++q) A[q] += 2.0 * lam[t] * Sh[t][q];
        return A;
    };

    std::vector<double> b(K, 0.0), mu, g, w2;
    Mat H;
    // The start puts the mean response into coefficient 0, which fits when the first column is the
    // intercept. The inverse link needs this, since b = 0 would give eta = 0 and a division by
    // zero.
    if (family_ == Family::Poisson) {
        double s = 0.0;
        for (double v : y_) s += v;
        b[0] = std::log(s / n_);
    } else if (family_ == Family::GammaInverse) {
        double s = 0.0;
        for (double v : y_) s += v;
        b[0] = n_ / s;
    }
    double dev = 0.0;
    bool converged = false;
    for (int it = 0; it < 200 && !converged; ++it) {
        state(b, mu, dev, g, H, w2);
        const double F = penalized(b, dev);
        std::vector<double> grad = g;
        for (int32_t c = 0; c < K; ++c) grad[c] += 2.0 * ridge * b[c];
        for (int32_t t = 0; t < T; ++t) {
            const std::vector<double> Sb = mulv(Sh[t], b, K);
            for (int32_t c = 0; c < K; ++c) grad[c] += 2.0 * lam[t] * Sb[c];
        }
        Mat Ainv;
        if (!invert(penHessian(H), K, Ainv)) return false;
        const std::vector<double> step = mulv(Ainv, grad, K);
        double big = 0.0, bmax = 0.0;
        for (int32_t c = 0; c < K; ++c) {
            big = std::max(big, std::fabs(step[c]));
            bmax = std::max(bmax, std::fabs(b[c]));
        }
        double f = 1.0;
        std::vector<double> nb(K);
        for (int half = 0; half < 60; ++half, f *= 0.5) {
            for (int32_t c = 0; c < K; ++c) nb[c] = b[c] - f * step[c];
            std::vector<double> m2, g2, w22;
            Mat H2;
            double d2;
            state(nb, m2, d2, g2, H2, w22);
            // Accepts the step once the penalized deviance has not risen beyond rounding. The test
            // is false for a NaN, so a step that leaves the valid range of the link is halved like
            // one that overshoots.
            if (penalized(nb, d2) <= F + 1e-12 * std::fabs(F)) break;
        }
        b = nb;
        // Judged on the step actually taken, after damping, relative to the coefficients: with a
        // largest coefficient of 3 the limit is 4e-14.
        converged = big * f <= 1e-14 * (1.0 + bmax) || big < 1e-15;
    }
    if (!converged) return false;
    // The values from the loop belong to b before its last step, so everything stored below is
    // recomputed at the final b.
    state(b, mu, dev, g, H, w2);
    Mat E;
    if (!invert(penHessian(H), K, E)) return false;
    for (int32_t i = 0; i < K; ++i)
        for (int32_t j = 0; j < i; ++j)
            E[i * K + j] = E[j * K + i] = 0.5 * (E[i * K + j] + E[j * K + i]);

    QVADDEngine *e = e_.get();
    double bb = 0.0;
    for (int32_t c = 0; c < K; ++c) bb += b[c] * b[c];
    dev_ = dev;
    mu_ = mu;
    // Value and gradient include the ridge but not the smoothing penalties, while hess_ takes the
    // Hessian of the deviance alone.
    e->objValue = dev + ridge * bb;
    for (int32_t c = 0; c < K; ++c) grad_[c] = g[c] + 2.0 * ridge * b[c];
    packInto(H, K, hess_.data());
    std::fill(penHess_.begin(), penHess_.end(), 0.0);
    packInto(E, K, penHess_.data());
    // tr(H E), the effective degrees of freedom: it equals K without penalty and shrinks as the
    // penalties grow.
    trace_ = 0.0;
    for (int32_t i = 0; i < K; ++i)
        for (int32_t j = 0; j < K; ++j) trace_ += H[i * K + j] * E[j * K + i];
    e->gamma = gamma;
    e->ubreScale = ubreScale;
    e->ridge = ridge;

    // Pearson statistic with its gradient and Hessian in b.
    double P = 0.0;
    std::fill(pGrad_.begin(), pGrad_.end(), 0.0);
    Mat Qd(static_cast<size_t>(K) * K, 0.0);
    std::vector<double> w3(n_), w4(n_);
    for (int32_t i = 0; i < n_; ++i) {
        const double *x = &X_[static_cast<size_t>(i) * K];
        const double y = y_[i], m = mu[i];
        double p1, p2;
        if (family_ == Family::Gauss) {
            P += (y - m) * (y - m);
            p1 = -2.0 * (y - m);
            p2 = 2.0;
            w3[i] = 0.0;
            w4[i] = 0.0;
        } else if (family_ == Family::Poisson) {
            P += (y - m) * (y - m) / m;
            // With the log link (y - m)^2 / m = y^2/m - 2y + m, and m is its own derivative in
            // eta. For y = 2, m = 1 the slope is 1 - 4 = -3 and the curvature 1 + 4 = 5.
            p1 = m - y * y / m;
            p2 = m + y * y / m;
            w3[i] = 2.0 * m;
            w4[i] = 2.0 * m;
        } else {
            // (y - mu)^2 / mu^2 = (y eta - 1)^2.
            const double eta = 1.0 / m;
            P += (y * eta - 1.0) * (y * eta - 1.0);
            p1 = 2.0 * (y * eta - 1.0) * y;
            p2 = 2.0 * y * y;
            // w3 and w4 are the first and second derivative of w2 in eta. Here w2 = 2 / eta^2, so
            // they are -4 / eta^3 and 12 / eta^4, written with m = 1 / eta. The chain rule below
            // needs them.
            w3[i] = -4.0 * m * m * m;
            w4[i] = 12.0 * m * m * m * m;
        }
        for (int32_t r = 0; r < K; ++r) {
            pGrad_[r] += p1 * x[r];
            for (int32_t c = 0; c < K; ++c) Qd[r * K + c] += p2 * x[r] * x[c];
        }
    }
    e->pearsonValue = P;
    packInto(Qd, K, pHess_.data());

    // Derivatives of b and of H in the estimated log smoothing parameters.
    const size_t Kp = static_cast<size_t>(K) * (K + 1) / 2;
    const int32_t MP = M * (M + 1) / 2;
    // Blocks follow one another in work_: first derivatives of b, second derivatives of b, first
    // derivatives of H, then C and the traces. For M = 2 and K = 3 they start at 0, 6, 15, 27 and
    // 33 and end at 36.
    double *secB = work_.data();
    double *secBB = secB + static_cast<size_t>(M) * K;
    double *secH = secBB + static_cast<size_t>(MP) * K;
    double *secHH = secH + static_cast<size_t>(M) * Kp;
    // Maps the number of an estimated parameter to its term.
    std::vector<int32_t> est;
    for (int32_t t = 0; t < T; ++t)
        if (specs_[t].estimated) est.push_back(t);
    auto etaOf = [&](const double *v) {
        std::vector<double> eta(n_, 0.0);
        for (int32_t i = 0; i < n_; ++i)
            for (int32_t c = 0; c < K; ++c) eta[i] += X_[static_cast<size_t>(i) * K + c] * v[c];
        return eta;
    };
    auto weighted = [&](const std::vector<double> &w) {
        Mat A(static_cast<size_t>(K) * K, 0.0);
        for (int32_t i = 0; i < n_; ++i) {
            const double *x = &X_[static_cast<size_t>(i) * K];
            for (int32_t r = 0; r < K; ++r)
                for (int32_t c = 0; c < K; ++c) A[r * K + c] += w[i] * x[r] * x[c];
        }
        return A;
    };
    // C = E - E H E, which the second derivatives of H meet in the criterion's traces, and
    // after it tr(C H_jk) of each pair.
    Mat C = E;
    {
        const Mat HE = [&] {
            Mat m(static_cast<size_t>(K) * K, 0.0);
            for (int32_t r = 0; r < K; ++r)
                for (int32_t c = 0; c < K; ++c)
                    for (int32_t a = 0; a < K; ++a) m[r * K + c] += H[r * K + a] * E[a * K + c];
            return m;
        }();
        for (int32_t r = 0; r < K; ++r)
            for (int32_t c = 0; c < K; ++c)
                for (int32_t a = 0; a < K; ++a) C[r * K + c] -= E[r * K + a] * HE[a * K + c];
    }
    packInto(C, K, secHH);
    double *traces = secHH + Kp;
    std::vector<Mat> Hj(M);
    std::vector<std::vector<double>> etaJ(M);
    for (int32_t j = 0; j < M; ++j) {
        std::vector<double> Sb = mulv(Sh[est[j]], b, K);
        // At the optimum the penalized gradient is zero for every rho. Differentiating that in
        // rho_j, with lambda_j its own derivative, gives b_j = -E (2 lambda_j S_j b).
        for (double &v : Sb) v *= 2.0 * lam[est[j]];
        const std::vector<double> bj = mulv(E, Sb, K);
        for (int32_t c = 0; c < K; ++c) secB[j * K + c] = -bj[c];
        etaJ[j] = etaOf(secB + j * K);
        std::vector<double> w(n_);
        // H depends on rho only through the weights, so its derivative is the same weighted
        // product with w3 times the change of eta.
        for (int32_t i = 0; i < n_; ++i) w[i] = w3[i] * etaJ[j][i];
        Hj[j] = weighted(w);
        packInto(Hj[j], K, secH + j * Kp);
    }
    // A second loop, because each pair needs the first derivatives for both j and k. Pairs are
    // stored as a packed triangle: (2, 1) goes to 3 + 1 = 4.
    for (int32_t j = 0; j < M; ++j) {
        for (int32_t k = 0; k <= j; ++k) {
            const int32_t jk = j * (j + 1) / 2 + k;
            const double *bj = secB + j * K;
            const double *bk = secB + k * K;
            std::vector<double> rhs(K, 0.0);
            const std::vector<double> vbj(bj, bj + K), vbk(bk, bk + K);
            const std::vector<double> Hkbj = mulv(Hj[k], vbj, K);
            const std::vector<double> Skbj = mulv(Sh[est[k]], vbj, K);
            const std::vector<double> Sjbk = mulv(Sh[est[j]], vbk, K);
            const std::vector<double> Sjb = mulv(Sh[est[j]], b, K);
            for (int32_t c = 0; c < K; ++c) {
                rhs[c] = Hkbj[c] + 2.0 * lam[est[k]] * Skbj[c] + 2.0 * lam[est[j]] * Sjbk[c];
                // lambda_j depends on rho_j alone, so the term from differentiating it a second
                // time exists only on the diagonal.
                if (j == k) rhs[c] += 2.0 * lam[est[j]] * Sjb[c];
            }
            const std::vector<double> v = mulv(E, rhs, K);
            for (int32_t c = 0; c < K; ++c) secBB[jk * K + c] = -v[c];
            const std::vector<double> etaJK = etaOf(secBB + jk * K);
            std::vector<double> w(n_);
            for (int32_t i = 0; i < n_; ++i)
                w[i] = w3[i] * etaJK[i] + w4[i] * etaJ[j][i] * etaJ[k][i];
            const Mat A = weighted(w);
            double tr = 0.0;
            // Both matrices are symmetric, so the sum of elementwise products equals the trace of
            // C A without forming the product.
            for (size_t q = 0; q < A.size(); ++q) tr += C[q] * A[q];
            traces[jk] = tr;
        }
    }
    if (poisonHessDerivs) {
        // Overwrites the derivatives of H, C and the traces, which lie next to each other, and
        // leaves those of b intact. Any result that still reads the overwritten part turns into
        // NaN.
        std::fill(secH, secH + static_cast<size_t>(M) * Kp + Kp + static_cast<size_t>(MP),
                  std::numeric_limits<double>::quiet_NaN());
    }
    return true;
}

} // namespace outertest
