// Eigenvectors of a symmetric tridiagonal matrix by inverse iteration (in the manner of
// EISPACK's TINVIT), and canonical bases for clusters of nearly equal eigenvalues by a
// Householder QR with column pivoting (in the manner of LINPACK's DQRDC).
//
// Source: Smith et al. (1976), Matrix Eigensystem Routines: EISPACK Guide, 2nd ed., LNCS 6,
// Springer (TINVIT); Dongarra, Bunch, Moler and Stewart (1979), LINPACK Users' Guide,
// SIAM, chapter 9 (DQRDC).
#include <cmath>
#include <cstring>

#include "qvconst.h"
#include "qvmat_packed.h"

namespace {

using qv::kHalfUlpDec;

// Both the limit for an entry of the iterate and the divisor that brings the iterate back below
// it.
constexpr double kBigScale = qv::kSquareCap;
// Inverse iteration accepts any non-zero iterate from the tenth iteration on, so only a
// zero or non-finite iterate can keep it going; this bounds it.
constexpr int32_t kMaxIterations = 1000;

} // namespace

// tri holds d, e and e2 as three runs of n, counted from 0 here, with e[i] coupling rows i-1 and
// i; rv needs 5n doubles. Each w[r] must carry in ind[r] the number of its block counted from the
// top, as matSymTriQL and matSymTriBisect leave it. Column r of z receives the unit vector for
// w[r]. The result is 0, or the most negative acceptance code met.
int32_t matSymTriInverseIteration(int32_t n, int32_t k, double *tri, const double *w, int32_t *ind,
                                  double *z, double *rv) {
    if (k == 0) return 0;
    const int64_t nn = n;
    const double *d = tri;
    const double *e = tri + nn;
    const double *e2 = tri + 2 * nn;
    double *rv1 = rv;
    double *rv2 = rv + nn;
    double *rv3 = rv + 2 * nn;
    double *rv4 = rv + 3 * nn;
    double *rv6 = rv + 4 * nn;
    // Only the rows of a vector's own block are written below, so the rest must already be zero.
    std::memset(z, 0, static_cast<size_t>(nn * k) * sizeof(double));
    // e2[0] = 2 (descending w) gives -1 and 0 (ascending) gives 1, so order * (x1 - x0) is
    // positive for distinct values in sorted order.
    const double order = 1.0 - e2[0];
    if (n == 1) ind[0] = 1;
    int32_t code = 0;
    int32_t tag = 0;
    int32_t q = 0;
    while (q < n) {
        const int32_t p = q;
        for (q = p + 1; q < n && e2[q] != 0.0; ++q) {}
        const int32_t size = q - p;
        ++tag;
        // Negative until the block's tolerances are set; afterwards the row that the next restart
        // of a vanished iterate uses.
        int32_t start = -1;
        int32_t group = 0;
        double x0 = 0.0, eps2 = 0.0, eps3 = 0.0, eps4 = 0.0, uk = 0.0;
        for (int32_t r = 0; r < k; ++r) {
            if (ind[r] != tag) continue;
            double x1 = w[r];
            double xu = 1.0;
            // group counts the preceding vectors of this block to orthogonalize against. Only
            // neighbours are compared, so a chain of close values stays one group even if its ends
            // lie further apart than eps2.
            if (start >= 0) {
                if (std::fabs(x1 - x0) >= eps2) {
                    group = 0;
                } else {
                    ++group;
                    // An equal shift would give the same factors and the same vector again. For
                    // descending values 2, 2, 2 the shifts become 2, 2 - eps3 and 2 - 2 eps3; w
                    // itself is left alone.
                    if (order * (x1 - x0) <= 0.0) x1 = x0 + order * eps3;
                }
            }
            if (start < 0 && size == 1) {
                rv6[p] = 1.0;
                xu = 1.0;
            } else {
                if (start < 0) {
                    // e[p] is left out because it couples to the block above. eps2 is the grouping
                    // gap, eps3 stands in for a zero pivot, and uk gives the starting iterate the
                    // 2-norm eps4.
                    double norm = std::fabs(d[p]);
                    for (int32_t i = p + 1; i < q; ++i) norm += std::fabs(d[i]) + std::fabs(e[i]);
                    eps2 = 0.001 * norm;
                    eps3 = kHalfUlpDec * norm;
                    eps4 = size * eps3;
                    uk = eps4 / std::sqrt(static_cast<double>(size));
                    start = p;
                    group = 0;
                }
                // Factor the shifted block with row interchanges.
                double u = d[p] - x1;
                double v = size > 1 ? e[p + 1] : 0.0;
                rv6[p] = uk;
                for (int32_t i = p + 1; i < q; ++i) {
                    rv6[i] = uk;
                    // The larger candidate becomes the pivot, which keeps the multiplier at or
                    // below 1 in size. A tie must interchange too: forward elimination recognizes
                    // an interchange by rv1[i - 1] == e[i].
                    if (std::fabs(e[i]) >= std::fabs(u)) {
                        xu = u / e[i];
                        rv4[i] = xu;
                        rv1[i - 1] = e[i];
                        rv2[i - 1] = d[i] - x1;
                        rv3[i - 1] = i < q - 1 ? e[i + 1] : 0.0;
                        u = v - xu * rv2[i - 1];
                        v = -xu * rv3[i - 1];
                    } else {
                        xu = e[i] / u;
                        rv4[i] = xu;
                        rv1[i - 1] = u;
                        rv2[i - 1] = v;
                        rv3[i - 1] = 0.0;
                        u = d[i] - x1 - xu * v;
                        if (i < q - 1) v = e[i + 1];
                    }
                }
                // For d = (2, 2), e = 1 and shift 3, the rows are interchanged and the last pivot
                // is 1 - 1 = 0. With eps3 in its place the first solve gives about (1.41, 1.41),
                // accepted at once and normalized to (0.707, 0.707).
                if (u == 0.0) u = eps3;
                rv1[q - 1] = u;
                // These zeros make the first back substitution step independent of the values left
                // in u and v.
                rv2[q - 1] = 0.0;
                rv3[q - 1] = 0.0;
                for (int32_t its = 1;; ++its) {
                    // Back substitution.
                    // In a graded block tiny pivots can make the iterate overflow (into NaN):
                    // before an entry would exceed kBigScale, the whole iterate is divided by
                    // kBigScale, and such an iterate has grown enough to be accepted.
                    bool shrunk = false;
                    for (int32_t i = q - 1; i >= p; --i) {
                        double num = rv6[i] - u * rv2[i] - v * rv3[i];
                        for (int32_t guard = 0;
                             guard < 8 && std::fabs(num) >= kBigScale * std::fabs(rv1[i]);
                             ++guard) {
                            // u and v are copies of the two entries solved last and num is not
                            // stored yet, so all three must shrink along with rv6.
                            for (int32_t j = p; j < q; ++j) rv6[j] /= kBigScale;
                            num /= kBigScale;
                            u /= kBigScale;
                            v /= kBigScale;
                            shrunk = true;
                        }
                        rv6[i] = num / rv1[i];
                        v = u;
                        u = rv6[i];
                    }
                    // Orthogonalize against the previous vectors of the group.
                    int32_t jv = r;
                    // Columns of other blocks may lie in between, so the walk back skips foreign
                    // tags: with tags 1, 2, 1 the third vector is set against the first only.
                    for (int32_t g = 0; g < group; ++g) {
                        do {
                            --jv;
                        } while (ind[jv] != tag);
                        double *zj = z + jv * nn;
                        const double dot = matDot(rv6 + p, zj + p, size);
                        matAxpy(rv6 + p, rv6 + p, zj + p, size, -dot);
                    }
                    double s1 = 0.0;
                    for (int32_t i = p; i < q; ++i) s1 += std::fabs(rv6[i]);
                    int32_t mark = 1; // 1: not accepted
                    // The right-hand side has size about eps4, so a sum of 1 means huge growth and
                    // a good vector. The limit is relaxed to 0.01 from the third pass and 0.0001
                    // from the tenth, each with its own code.
                    if (s1 >= 1.0 || shrunk) {
                        mark = 0;
                    } else if (its >= 3) {
                        if (s1 >= 0.01) {
                            mark = -10;
                        } else if (its >= 10) {
                            if (s1 >= 0.0001) {
                                mark = -20;
                            } else if (s1 > 0.0) {
                                mark = -30;
                            }
                        }
                    }
                    if (mark == 1 && its >= kMaxIterations) mark = -30;
                    if (mark != 1) {
                        if (mark < code) code = mark;
                        break;
                    }
                    // Nothing is left to scale, so the iterate restarts from a single entry, in
                    // another row each time, wrapping round within the block.
                    if (s1 == 0.0) {
                        rv6[start] = eps4;
                        ++start;
                        if (start >= q) start = p;
                    } else {
                        // Back to the 1-norm eps4, so that the growth limits mean the same in each
                        // pass.
                        const double f = eps4 / s1;
                        for (int32_t i = p; i < q; ++i) rv6[i] *= f;
                    }
                    // Forward elimination on the next iterate.
                    for (int32_t i = p + 1; i < q; ++i) {
                        u = rv6[i];
                        // Replays the interchanges and multipliers of the factorization. The first
                        // pass does without this, as uk is taken for an already eliminated
                        // right-hand side.
                        if (rv1[i - 1] == e[i]) {
                            u = rv6[i - 1];
                            rv6[i - 1] = rv6[i];
                        }
                        rv6[i] = u - rv4[i] * rv6[i - 1];
                    }
                }
                // Normalize.
                double big = 0.0;
                for (int32_t i = p; i < q; ++i) big = std::fmax(big, std::fabs(rv6[i]));
                // Below this limit the sum of squares stays within kBigScale squared.
                if (big > kBigScale / std::sqrt(static_cast<double>(size))) {
                    for (int32_t i = p; i < q; ++i) rv6[i] /= big;
                }
                xu = 1.0 / std::sqrt(matDot(rv6 + p, rv6 + p, size));
            }
            double *zr = z + r * nn;
            for (int32_t i = p; i < q; ++i) zr[i] = rv6[i] * xu;
            // The shift actually used, so that further equal values keep moving away from it.
            x0 = x1;
        }
    }
    return code;
}

// Replaces the c vectors, taken as rows of a c x n matrix, by the factor R of its pivoted QR with
// the columns put back in place. This only rotates the basis, so span and orthonormality remain:
// (0.6, 0.8) and (-0.8, 0.6) become (-1, 0) and (0, -1). Needs c <= n; returns the number of steps
// whose column had no usable norm, 0 for independent vectors.
int32_t matClusterPivotedQR(int32_t c, int32_t n, const int32_t *member, int32_t *jpvt, double tiny,
                            double *z, double *qraux, double *norms, double *tmp) {
    if (c < 1) return 0;
    const int64_t nn = n;
    auto X = [&](int32_t j, int32_t i) -> double & { return z[member[j] * nn + i]; };
    for (int32_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (int32_t j = 0; j < c; ++j) s += X(j, i) * X(j, i);
        // qraux is the running norm of what remains of a column, norms its value when last
        // computed in full.
        qraux[i] = norms[i] = std::sqrt(s);
    }
    int32_t count = 0;
    for (int32_t l = 0; l < c; ++l) {
        int32_t piv = l;
        for (int32_t i = l + 1; i < n; ++i)
            if (qraux[i] > qraux[piv]) piv = i;
        jpvt[l] = piv;
        qraux[piv] = qraux[l];
        norms[piv] = norms[l];
        // Finished rows above l are not swapped, so row j has seen only interchanges 0 to j, which
        // is what the undoing at the end relies on.
        if (piv != l) {
            for (int32_t j = l; j < c; ++j) {
                const double tv = X(j, l);
                X(j, l) = X(j, piv);
                X(j, piv) = tv;
            }
        }
        double nrm = 0.0;
        for (int32_t j = l; j < c; ++j) nrm += X(j, l) * X(j, l);
        nrm = std::sqrt(nrm);
        if (nrm > tiny) {
            // Taking the sign of X(l, l) makes the scaled entry non-negative, so adding 1 cannot
            // cancel and the later divisor is at least 1.
            const double s = X(l, l) >= 0.0 ? nrm : -nrm;
            const double inv = 1.0 / s;
            for (int32_t j = l; j < c; ++j) X(j, l) *= inv;
            X(l, l) += 1.0;
            qraux[l] = -s;
            norms[l] = -X(l, l);
            const int32_t rest = n - (l + 1);
            if (rest > 0) {
                for (int32_t i = 0; i < rest; ++i) tmp[l + 1 + i] = 0.0;
                for (int32_t j = l; j < c; ++j)
                    matAxpyInPlace(tmp + l + 1, &X(j, l + 1), rest, X(j, l));
                // tmp gathers the product of the reflection vector with all remaining columns at
                // once, so that memory is walked along the vectors.
                matScale(tmp + l + 1, tmp + l + 1, rest, -1.0 / X(l, l));
                for (int32_t j = l; j < c; ++j)
                    matAxpyInPlace(&X(j, l + 1), tmp + l + 1, rest, X(j, l));
            }
            for (int32_t i = l + 1; i < n; ++i) {
                if (qraux[i] == 0.0) continue;
                // Removes the entry just finished from the norm: norm 1 and entry 0.6 leave t =
                // 0.64 and norm 0.8.
                const double ratio = std::fabs(X(l, i)) / qraux[i];
                double t = 1.0 - ratio * ratio;
                if (t < 0.0) t = 0.0;
                const double rn = qraux[i] / norms[i];
                // Once the remainder is lost in rounding against the last full norm, updating is
                // no longer accurate and the norm is summed afresh.
                if (1.0 + 0.5 * t * rn * rn == 1.0) {
                    double s2 = 0.0;
                    for (int32_t j = l + 1; j < c; ++j) s2 += X(j, i) * X(j, i);
                    qraux[i] = norms[i] = std::sqrt(s2);
                } else {
                    qraux[i] *= std::sqrt(t);
                }
            }
            // The diagonal of R replaces the reflection vector, whose tail is cleared below; this
            // must wait until the updates above have used it.
            X(l, l) = qraux[l];
        } else {
            ++count;
            qraux[l] = 0.0;
            X(l, l) = 0.0;
        }
        for (int32_t j = l + 1; j < c; ++j) X(j, l) = 0.0;
    }
    // Undo the pivoting, row by row.
    for (int32_t j = 0; j < c; ++j)
        for (int32_t t = j; t >= 0; --t) {
            // jpvt holds swap partners, not a permutation, so they are undone last to first.
            const int32_t pv = jpvt[t];
            if (pv != t) {
                const double tv = X(j, t);
                X(j, t) = X(j, pv);
                X(j, pv) = tv;
            }
        }
    return count;
}

// Finds runs of neighbours in the sorted w closer than tol and gives each run a canonical basis.
// It runs after the back-transformation, on vectors in the original coordinates. Returns 1 if a
// run proves dependent, else 0.
int32_t matEigenvectorClusters(int32_t n, int32_t k, const double *tri, const double *w, double *z,
                               double *scratch) {
    if (k < 1) return 0;
    const int64_t nn = n;
    const double *d = tri;
    const double *e = tri + nn;
    double norm = std::fabs(d[0]);
    for (int32_t i = 1; i < n; ++i) norm += std::fabs(d[i]) + std::fabs(e[i]);
    if (k < 2) return 0;
    // For the zero matrix tol is 0 and the strict comparison finds no clusters.
    const double tol = 1.110223024625157e-13 * norm;
    double *qraux = scratch;
    double *norms = scratch + nn;
    // Two int32 arrays of n share one run of n doubles.
    int32_t *member = reinterpret_cast<int32_t *>(scratch + 2 * nn);
    int32_t *jpvt = member + n;
    double *tmp = scratch + 3 * nn;
    const double tiny = 2.2250738585072018e-307;
    int32_t count = 0;
    for (int32_t j = 1; j < k; ++j) {
        if (std::fabs(w[j] - w[j - 1]) < tol) {
            // The first close pair brings in both its members, later ones only the new index.
            if (count == 0) member[count++] = j - 1;
            member[count++] = j;
        } else {
            if (count >= 2 &&
                matClusterPivotedQR(count, n, member, jpvt, tiny, z, qraux, norms, tmp) != 0)
                return 1;
            count = 0;
        }
    }
    // A run that reaches the last value has no gap after it to close it, as with the identity
    // matrix.
    if (count >= 2 && matClusterPivotedQR(count, n, member, jpvt, tiny, z, qraux, norms, tmp) != 0)
        return 1;
    return 0;
}
