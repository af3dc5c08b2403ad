// Small dense kernels of the optimizer: Cholesky and modified Cholesky, the sweep
// generalized inverse and the Moré-Sorensen trust-region step. Matrices are row-major
// n x n; symmetric ones are read from their lower triangle.
#include <cmath>

#include "optimizer_internal.h"

namespace qvhost::optim {

double dot(const double *a, const double *b, int n) {
    double s = 0;
    for (int i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

double norm2(const double *a, int n) {
    // Scaled so that large but finite vectors do not overflow.
    double scale = 0;
    for (int i = 0; i < n; ++i) scale = std::fmax(scale, std::fabs(a[i]));
    if (scale == 0) return 0;
    double s = 0;
    for (int i = 0; i < n; ++i) {
        double t = a[i] / scale;
        s += t * t;
    }
    return scale * std::sqrt(s);
}

void symv(const double *a, int n, const double *x, double *y) {
    for (int i = 0; i < n; ++i) {
        double s = 0;
        for (int j = 0; j <= i; ++j) s += a[i * n + j] * x[j];
        for (int j = i + 1; j < n; ++j) s += a[j * n + i] * x[j];
        y[i] = s;
    }
}

bool cholesky(double *a, int n) {
    for (int j = 0; j < n; ++j) {
        double d = a[j * n + j];
        for (int k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
        if (!(d > 0) || !finite(d)) return false;
        d = std::sqrt(d);
        a[j * n + j] = d;
        for (int i = j + 1; i < n; ++i) {
            double v = a[i * n + j];
            for (int k = 0; k < j; ++k) v -= a[i * n + k] * a[j * n + k];
            a[i * n + j] = v / d;
        }
    }
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) a[i * n + j] = 0;
    return true;
}

void choleskySolve(const double *l, int n, double *b) {
    for (int i = 0; i < n; ++i) {
        double v = b[i];
        for (int k = 0; k < i; ++k) v -= l[i * n + k] * b[k];
        b[i] = v / l[i * n + i];
    }
    for (int i = n - 1; i >= 0; --i) {
        double v = b[i];
        for (int k = i + 1; k < n; ++k) v -= l[k * n + i] * b[k];
        b[i] = v / l[i * n + i];
    }
}

bool modifiedCholesky(const double *a, int n, double *l) {
    // Gill, Murray and Wright: the smallest diagonal change E that keeps the factors bounded.
    double gamma = 0, xi = 0;
    for (int i = 0; i < n; ++i) {
        gamma = std::fmax(gamma, std::fabs(a[i * n + i]));
        for (int j = 0; j < i; ++j) xi = std::fmax(xi, std::fabs(a[i * n + j]));
    }
    double nu = n > 1 ? std::sqrt(double(n) * n - 1.0) : 1.0;
    double beta2 = std::fmax(std::fmax(gamma, xi / nu), kEpsilon);
    double delta = kEpsilon * std::fmax(gamma + xi, 1.0);
    bool unchanged = true;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) l[i * n + j] = a[i * n + j];
    // l holds c_ij (i > j) before division, then L; the diagonal holds d_j.
    for (int j = 0; j < n; ++j) {
        double cjj = l[j * n + j];
        for (int s = 0; s < j; ++s) cjj -= l[s * n + s] * l[j * n + s] * l[j * n + s];
        double theta = 0;
        for (int i = j + 1; i < n; ++i) {
            double c = l[i * n + j];
            for (int s = 0; s < j; ++s) c -= l[s * n + s] * l[i * n + s] * l[j * n + s];
            l[i * n + j] = c;
            theta = std::fmax(theta, std::fabs(c));
        }
        double d = std::fmax(std::fmax(std::fabs(cjj), theta * theta / beta2), delta);
        if (d != cjj) unchanged = false;
        l[j * n + j] = d;
        for (int i = j + 1; i < n; ++i) l[i * n + j] /= d;
    }
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) l[i * n + j] = 0;
    return unchanged;
}

void ldlSolve(const double *l, int n, double *b) {
    for (int i = 0; i < n; ++i) {
        double v = b[i];
        for (int k = 0; k < i; ++k) v -= l[i * n + k] * b[k];
        b[i] = v;
    }
    for (int i = 0; i < n; ++i) b[i] /= l[i * n + i];
    for (int i = n - 1; i >= 0; --i) {
        double v = b[i];
        for (int k = i + 1; k < n; ++k) v -= l[k * n + i] * b[k];
        b[i] = v;
    }
}

void sweepInverse(double *a, int n, double tol, unsigned char *kept) {
    // Fill the upper triangle so the sweep can work on the full matrix.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j) a[j * n + i] = a[i * n + j];
    for (int k = 0; k < n; ++k) {
        double orig = a[k * n + k];
        kept[k] = 0;
        // The pivot left after sweeping earlier columns; kept only when clearly positive.
        double piv = a[k * n + k];
        if (!(orig > 0) || !(piv > tol * orig) || !finite(piv)) {
            for (int j = 0; j < n; ++j) {
                a[k * n + j] = 0;
                a[j * n + k] = 0;
            }
            continue;
        }
        kept[k] = 1;
        double d = 1.0 / piv;
        for (int i = 0; i < n; ++i) {
            if (i == k) continue;
            double aik = a[i * n + k];
            if (aik == 0) continue;
            for (int j = 0; j < n; ++j) {
                if (j == k) continue;
                a[i * n + j] -= aik * a[k * n + j] * d;
            }
        }
        for (int j = 0; j < n; ++j) {
            if (j == k) continue;
            a[k * n + j] *= d;
            a[j * n + k] *= d;
        }
        a[k * n + k] = -d;
    }
    // After sweeping every kept pivot the kept block holds -A^-1 there.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) a[i * n + j] = (kept[i] && kept[j]) ? -a[i * n + j] : 0.0;
}

namespace {

// Approximate unit null vector z of L' (L lower triangular), LINPACK style: solve L y = e
// with the signs of e chosen to make y large, then L' z = y. Returns |L' z|.
double nearNullVector(const double *l, int n, double *z, double *y) {
    for (int i = 0; i < n; ++i) {
        double t = 0;
        for (int k = 0; k < i; ++k) t += l[i * n + k] * y[k];
        double e = t >= 0 ? -1.0 : 1.0;
        y[i] = (e - t) / l[i * n + i];
    }
    for (int i = n - 1; i >= 0; --i) {
        double v = y[i];
        for (int k = i + 1; k < n; ++k) v -= l[k * n + i] * z[k];
        z[i] = v / l[i * n + i];
    }
    double zn = norm2(z, n);
    if (!(zn > 0) || !finite(zn)) return kNoBound;
    for (int i = 0; i < n; ++i) z[i] /= zn;
    // |L' z|
    double s = 0;
    for (int i = 0; i < n; ++i) {
        double v = 0;
        for (int k = i; k < n; ++k) v += l[k * n + i] * z[k];
        s += v * v;
    }
    return std::sqrt(s);
}

} // namespace

double trustRegionStep(const double *h, const double *g, int n, double delta, double &lambda,
                       double *s, double *work, double *lwork) {
    // work: 3n doubles; lwork: n*n doubles.
    double *w = work, *z = work + n, *y = work + 2 * n;
    double gnorm = norm2(g, n);
    auto model = [&](const double *v) {
        symv(h, n, v, y);
        return -(dot(g, v, n) + 0.5 * dot(v, y, n));
    };
    if (n == 0) return 0;
    double hnorm = 0, minDiag = kNoBound;
    for (int i = 0; i < n; ++i) {
        double r = 0;
        for (int j = 0; j < n; ++j) r += std::fabs(i >= j ? h[i * n + j] : h[j * n + i]);
        hnorm = std::fmax(hnorm, r);
        minDiag = std::fmin(minDiag, h[i * n + i]);
    }
    double lamL = std::fmax(0.0, std::fmax(-minDiag, gnorm / delta - hnorm));
    double lamU = gnorm / delta + hnorm;
    double lam = std::fmin(std::fmax(lambda, lamL), lamU);
    const double sigma1 = 0.1, sigma2 = 0.0;
    bool haveStep = false;
    for (int it = 0; it < 60; ++it) {
        if (lam <= lamL && lamL > 0) lam = std::fmax(0.001 * lamU, std::sqrt(lamL * lamU));
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) lwork[i * n + j] = h[i * n + j] + (i == j ? lam : 0.0);
        if (!cholesky(lwork, n)) {
            lamL = std::fmax(lamL, lam);
            lam = std::fmax(std::sqrt(lamL * lamU), lamL + 0.01 * (lamU - lamL));
            if (lamL == 0 && lam == 0) lam = 1e-8 * std::fmax(hnorm, 1.0);
            if (lamU - lamL <= kEpsilon * lamU) break;
            continue;
        }
        for (int i = 0; i < n; ++i) s[i] = -g[i];
        choleskySolve(lwork, n, s);
        double sn = norm2(s, n);
        haveStep = true;
        if (sn <= delta) {
            if (lam == 0 || std::fabs(sn - delta) <= sigma1 * delta) break;
            // Step too short with lambda > 0: either lambda is too large or this is the hard case.
            lamU = std::fmin(lamU, lam);
            double rz = nearNullVector(lwork, n, z, y);
            // tau with |s + tau z| = delta, taking the root of smaller magnitude.
            double sz = dot(s, z, n);
            double disc = sz * sz + (delta - sn) * (delta + sn);
            double root = std::sqrt(std::fmax(disc, 0.0));
            double tau = sz >= 0 ? (delta - sn) * (delta + sn) / (sz + root)
                                 : (delta - sn) * (delta + sn) / (sz - root);
            symv(h, n, s, y);
            double rs2 = dot(s, y, n) + lam * sn * sn; // |R s|^2 = s'(H + lam I)s
            if ((tau * rz) * (tau * rz) <=
                sigma1 * (2 - sigma1) * std::fmax(sigma2, rs2 + lam * delta * delta)) {
                for (int i = 0; i < n; ++i) s[i] += tau * z[i];
                break;
            }
            lamL = std::fmax(lamL, lam - rz * rz);
        } else {
            if (std::fabs(sn - delta) <= sigma1 * delta) break;
            lamL = std::fmax(lamL, lam);
        }
        // Newton step on 1/|s(lambda)| - 1/delta.
        for (int i = 0; i < n; ++i) w[i] = s[i];
        for (int i = 0; i < n; ++i) {
            double v = w[i];
            for (int k = 0; k < i; ++k) v -= lwork[i * n + k] * w[k];
            w[i] = v / lwork[i * n + i];
        }
        double wn = norm2(w, n);
        double next = lam + (sn / wn) * (sn / wn) * ((sn - delta) / delta);
        if (!finite(next)) next = lamL;
        lam = std::fmax(next, lamL);
        if (lamU - lamL <= 1e-12 * std::fmax(lamU, 1e-300)) break;
    }
    lambda = lam;
    double pred = haveStep ? model(s) : -1.0;
    double sn = haveStep ? norm2(s, n) : 0;
    if (!haveStep || !(pred > 0) || !finite(pred) || sn > delta * 1.5) {
        // Fall back on the Cauchy point: the model's minimum along -g within the region.
        if (gnorm == 0) {
            for (int i = 0; i < n; ++i) s[i] = 0;
            return 0;
        }
        symv(h, n, g, y);
        double ghg = dot(g, y, n);
        double t = delta / gnorm;
        if (ghg > 0) t = std::fmin(t, gnorm * gnorm / ghg);
        for (int i = 0; i < n; ++i) s[i] = -t * g[i];
        pred = model(s);
        lambda = lamL;
    }
    return pred;
}

} // namespace qvhost::optim
