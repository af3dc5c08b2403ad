// Small building blocks over dense column-major matrices shared by the QR factorization,
// the block-reflector application and the symmetric eigen solvers.
#include <cmath>
#include <cstdint>

#include "dense_blas.h"
#include "qvconst.h"
#include "qvmat_dense.h"

using namespace qvdense;
using qv::kHalfUlp;

namespace {
// Tail norms at or below this are treated as zero by the reflector generator.
constexpr double kHouseholderTiny = 5.010420900022431e-293;
} // namespace

void matCopy(int32_t m, int32_t n, const double *A, int32_t lda, double *B, int32_t ldb) {
    for (int32_t j = 0; j < n; ++j) {
        const double *a = A + j * lda;
        double *b = B + j * ldb;
        for (int32_t i = 0; i < m; ++i) b[i] = a[i];
    }
}

void matTransposeBlockCopy(int32_t m, int32_t n, const double *A, int32_t lda, double *B,
                           int32_t ldb) {
    for (int32_t j = 0; j < n; ++j) {
        const double *a = A + j * lda;
        for (int32_t i = 0; i < m; ++i) B[i * ldb + j] = a[i];
    }
}

void matSetIdentity(int32_t n, double *A, int32_t lda) {
    for (int32_t j = 0; j < n; ++j) {
        double *a = A + j * lda;
        for (int32_t i = 0; i < n; ++i) a[i] = 0.0;
        a[j] = 1.0;
    }
}

void matSubtract(int32_t m, int32_t n, const double *A, int32_t lda, double *C, int32_t ldc) {
    for (int32_t j = 0; j < n; ++j) {
        const double *a = A + j * lda;
        double *c = C + j * ldc;
        for (int32_t i = 0; i < m; ++i) c[i] -= a[i];
    }
}

double matHypot(double a, double b) {
    const double x = std::fabs(a), y = std::fabs(b);
    const double p = x > y ? x : y;
    const double q = x > y ? y : x;
    if (q == 0.0) return p;
    const double r = q / p;
    return p * std::sqrt(1.0 + r * r);
}

void matGivens(double &f, double &g, double &c, double &s) {
    const double t = std::fabs(f) + std::fabs(g);
    if (t == 0.0) {
        c = 1.0;
        s = 0.0;
        return;
    }
    const double ft = f / t, gt = g / t;
    const double r = t * std::sqrt(ft * ft + gt * gt);
    c = f / r;
    s = g / r;
    f = r;
    g = 0.0;
}

void matHouseholder(int32_t n, double *x, double *tau) {
    if (n <= 1) {
        *tau = 0.0;
        return;
    }
    double xi = nrm2(n - 1, x + 1, 1);
    int32_t shift = 0;
    if (xi <= kHouseholderTiny) {
        // A tail below half an ulp of alpha leaves H = I exact to rounding. Otherwise the
        // vector is of tiny scale as a whole: it is brought to [0.5, 1) by a power of two (the
        // reflection does not depend on the scale) and beta scaled back, so that the tail is
        // not dropped.
        const double a = std::fabs(x[0]);
        if (xi == 0.0 || xi <= kHalfUlp * a) {
            *tau = 0.0;
            return;
        }
        std::frexp(std::fmax(a, xi), &shift);
        shift = -shift;
        for (int32_t i = 0; i < n; ++i) x[i] = std::ldexp(x[i], shift);
        xi = nrm2(n - 1, x + 1, 1);
    }
    const double alpha = x[0];
    const double a = std::fabs(alpha);
    double h;
    if (xi > a) {
        const double r = a / xi;
        h = xi * std::sqrt(r * r + 1.0);
    } else {
        const double r = xi / a;
        h = a * std::sqrt(r * r + 1.0);
    }
    const double beta = alpha >= 0.0 ? -h : h;
    *tau = (beta - alpha) / beta;
    scal(n - 1, 1.0 / (alpha - beta), x + 1, 1);
    x[0] = shift != 0 ? std::ldexp(beta, -shift) : beta;
}

namespace {

// One row c (n contiguous doubles) times H = I - tau v v', without BLAS: the per-row paths
// call this on every worker at once, where the BLAS lock would queue them. The same bits as
// the BLAS pair it stands for (dgemv of one row with beta 0, then dger), whose one-row forms
// sum four products a step in this order and add each column's alpha v_j w without a fused
// multiply-add; a zero tau changes nothing, as dger returns at alpha 0.
void rowReflect(int32_t n, const double *v, double tau, double *c) {
    double s = 0.0;
    int32_t i = 0;
    for (; i + 4 <= n; i += 4)
        s += c[i] * v[i] + c[i + 1] * v[i + 1] + c[i + 2] * v[i + 2] + c[i + 3] * v[i + 3];
    for (; i < n; ++i) s += c[i] * v[i];
    const double w = 0.0 + s;
    const double alpha = -tau;
    if (alpha == 0.0) return;
    for (int32_t j = 0; j < n; ++j) c[j] += (alpha * v[j]) * w;
}

} // namespace

void matApplyReflector(const char *side, int32_t m, int32_t n, const double *v, int32_t incv,
                       double tau, double *C, int32_t ldc, double *work) {
    const bool left = *side == 'L';
    // Trim trailing zeros of v.
    int32_t lastv = left ? m : n;
    while (lastv > 0 && v[(lastv - 1) * incv] == 0.0) --lastv;
    if (lastv == 0) return;
    if (left) {
        // Last column of C(0..lastv-1, :) holding a non-zero.
        int32_t lastc;
        if (C[(n - 1) * ldc + lastv - 1] != 0.0) {
            lastc = n;
        } else {
            lastc = 0;
            for (int32_t j = n - 1; j >= 0 && lastc == 0; --j) {
                const double *c = C + j * ldc;
                for (int32_t i = 0; i < lastv; ++i) {
                    if (c[i] != 0.0) {
                        lastc = j + 1;
                        break;
                    }
                }
            }
            if (lastc == 0) return;
        }
        gemv('T', lastv, lastc, 1.0, C, ldc, v, incv, 0.0, work, 1);
        ger(lastv, lastc, -tau, v, incv, work, 1, C, ldc);
    } else {
        // Last row of C(:, 0..lastv-1) holding a non-zero (1 when there is none).
        int32_t lastc;
        if (C[m - 1] != 0.0 || C[(lastv - 1) * ldc + m - 1] != 0.0) {
            lastc = m;
        } else {
            int32_t last = -1;
            for (int32_t j = 0; j < lastv && last < m - 1; ++j) {
                const double *c = C + j * ldc;
                int32_t i = m - 1;
                while (i > last && c[i] == 0.0) --i;
                if (i > last) last = i;
            }
            lastc = last < 0 ? 1 : last + 1;
        }
        if (ldc == 1 && incv == 1) {
            rowReflect(lastv, v, tau, C);
            return;
        }
        gemv('N', lastc, lastv, 1.0, C, ldc, v, incv, 0.0, work, 1);
        ger(lastc, lastv, -tau, work, 1, v, incv, C, ldc);
    }
}

void matTridiagonalizePanel(int32_t n, const double *v, double tau, double *A, int32_t lda,
                            double *w) {
    symv('L', n, tau, A, lda, v, 1, 0.0, w, 1);
    const double mu = -0.5 * tau * dot(n, w, 1, v, 1);
    axpy(n, mu, v, 1, w, 1);
    syr2('L', n, -1.0, v, 1, w, 1, A, lda);
}

namespace {

// One rotation (c, s) on the pair (x, y): x' = c x + s y, y' = c y - s x.
inline void rotPair(double c, double s, double &x, double &y) {
    const double a = x, b = y;
    x = c * a + s * b;
    y = c * b - s * a;
}

} // namespace

void matApplyRotations(char side, char direct, int32_t m, int32_t n, const double *c,
                       const double *s, double *A, int32_t lda) {
    if (m <= 0 || n <= 0) return;
    const bool forward = direct == 'F';
    if (side == 'L') {
        const int32_t nrot = m - 1;
        if (nrot <= 0) return;
        if (forward) {
            int32_t k = 0;
            for (; k + 1 < nrot; k += 2) {
                const double c0 = c[k], s0 = s[k], c1 = c[k + 1], s1 = s[k + 1];
                for (int32_t j = 0; j < n; ++j) {
                    double *a = A + j * lda + k;
                    double x = a[0], y = a[1], z = a[2];
                    rotPair(c0, s0, x, y);
                    rotPair(c1, s1, y, z);
                    a[0] = x;
                    a[1] = y;
                    a[2] = z;
                }
            }
            if (k < nrot) {
                const double c0 = c[k], s0 = s[k];
                if (c0 != 0.0 || s0 != 0.0) {
                    for (int32_t j = 0; j < n; ++j) {
                        double *a = A + j * lda + k;
                        rotPair(c0, s0, a[0], a[1]);
                    }
                }
            }
        } else {
            int32_t k = nrot - 1;
            for (; k >= 1; k -= 2) {
                // Rotation k on rows (k, k+1), then rotation k-1 on rows (k-1, k).
                const double c0 = c[k], s0 = s[k], c1 = c[k - 1], s1 = s[k - 1];
                for (int32_t j = 0; j < n; ++j) {
                    double *a = A + j * lda + k - 1;
                    double x = a[0], y = a[1], z = a[2];
                    rotPair(c0, s0, y, z);
                    rotPair(c1, s1, x, y);
                    a[0] = x;
                    a[1] = y;
                    a[2] = z;
                }
            }
            if (k == 0) {
                const double c0 = c[0], s0 = s[0];
                if (c0 != 0.0 || s0 != 0.0) {
                    for (int32_t j = 0; j < n; ++j) {
                        double *a = A + j * lda;
                        rotPair(c0, s0, a[0], a[1]);
                    }
                }
            }
        }
    } else {
        const int32_t nrot = n - 1;
        if (nrot <= 0) return;
        if (forward) {
            int32_t k = 0;
            for (; k + 1 < nrot; k += 2) {
                const double c0 = c[k], s0 = s[k], c1 = c[k + 1], s1 = s[k + 1];
                double *a0 = A + k * lda;
                double *a1 = a0 + lda;
                double *a2 = a1 + lda;
                for (int32_t i = 0; i < m; ++i) {
                    double x = a0[i], y = a1[i], z = a2[i];
                    rotPair(c0, s0, x, y);
                    rotPair(c1, s1, y, z);
                    a0[i] = x;
                    a1[i] = y;
                    a2[i] = z;
                }
            }
            if (k < nrot) {
                const double c0 = c[k], s0 = s[k];
                if (c0 != 0.0 || s0 != 0.0) {
                    double *a0 = A + k * lda;
                    double *a1 = a0 + lda;
                    for (int32_t i = 0; i < m; ++i) rotPair(c0, s0, a0[i], a1[i]);
                }
            }
        } else {
            int32_t k = nrot - 1;
            for (; k >= 1; k -= 2) {
                const double c0 = c[k], s0 = s[k], c1 = c[k - 1], s1 = s[k - 1];
                double *a0 = A + (k - 1) * lda;
                double *a1 = a0 + lda;
                double *a2 = a1 + lda;
                for (int32_t i = 0; i < m; ++i) {
                    double x = a0[i], y = a1[i], z = a2[i];
                    rotPair(c0, s0, y, z);
                    rotPair(c1, s1, x, y);
                    a0[i] = x;
                    a1[i] = y;
                    a2[i] = z;
                }
            }
            if (k == 0) {
                const double c0 = c[0], s0 = s[0];
                if (c0 != 0.0 || s0 != 0.0) {
                    double *a0 = A;
                    double *a1 = A + lda;
                    for (int32_t i = 0; i < m; ++i) rotPair(c0, s0, a0[i], a1[i]);
                }
            }
        }
    }
}

void matMergeIndex(int32_t len1, int32_t len2, const double *a, int32_t stride1, int32_t stride2,
                   int32_t *index) {
    int32_t n1 = len1, n2 = len2;
    int32_t i1 = stride1 > 0 ? 0 : len1 - 1;
    int32_t i2 = stride2 > 0 ? len1 : len1 + len2 - 1;
    const int32_t s1 = stride1 > 0 ? 1 : -1;
    const int32_t s2 = stride2 > 0 ? 1 : -1;
    int32_t out = 0;
    while (n1 > 0 && n2 > 0) {
        if (a[i1] <= a[i2]) {
            index[out++] = i1;
            i1 += s1;
            --n1;
        } else {
            index[out++] = i2;
            i2 += s2;
            --n2;
        }
    }
    for (; n1 > 0; --n1, i1 += s1) index[out++] = i1;
    for (; n2 > 0; --n2, i2 += s2) index[out++] = i2;
}
