// Symmetric tridiagonal eigen solver: the driver (splitting, small blocks by implicit QL/QR,
// large blocks by divide and conquer, final sort) and the implicit QL/QR method with
// Wilkinson shifts that accumulates its rotations into Z.
//
// Source: Golub and Van Loan (1996), Matrix Computations, 3rd ed., section 8.3 (implicit QL/QR
// with Wilkinson shifts).
#include <cmath>
#include <cfloat>
#include <cstdint>
#include <limits>

#include "qvconst.h"
#include "dense_blas.h"
#include "linalg/eigen_internal.h"
#include "qvmat_dense.h"

using namespace qvdense;

namespace {

using qv::kQuarterUlpDec;

// Added to the deflation test of the QL/QR sweeps: the smallest normal double. (A fixed term of
// the size of kEigenEps2 instead would deflate genuine couplings of small, scaled-up blocks.)
constexpr double kSafeMin = qv::kSmallestNormal;
constexpr double kScaleMax = qv::kSqrtDblMax;
constexpr double kScaleMin = qv::kHalfUlpDec;
constexpr int32_t kSmallBlock = 25;

// Largest absolute row sum of the tridiagonal block d[l..m], e[l..m-1].
double blockRowSumNorm(int32_t l, int32_t m, const double *d, const double *e) {
    // The result bounds the magnitude of every eigenvalue of the block. d = {1, 2, 3} with e = {4,
    // 5} has row sums 5, 11 and 8, so 11 is returned. A NaN sum is kept, since no later comparison
    // with it is true.
    double anorm = 0.0;
    for (int32_t i = l; i <= m; ++i) {
        double r = std::fabs(d[i]);
        if (i > l) r += std::fabs(e[i - 1]);
        if (i < m) r += std::fabs(e[i]);
        if (r > anorm || std::isnan(r)) anorm = r;
    }
    return anorm;
}

} // namespace

// Gives the power of two that brings a largest entry outside [2^-450, 2^450] into [0.5, 1), or 0
// when no scaling is needed. Zero and NaN also give 0. frexp splits 2^500 into 0.5 * 2^501, so the
// result is -501 and the scaled entry 0.5.
int32_t qvEigenScaleExponent(double maxAbs) {
    if (!(maxAbs > 0.0) || (maxAbs >= 0x1p-450 && maxAbs <= 0x1p450)) return 0;
    int32_t e = 0;
    std::frexp(maxAbs, &e);
    return -e;
}

// Multiplying by 2^s changes only the exponent and adds no rounding error while an entry stays in
// the normal range. The 64-bit stride makes i * stride a 64-bit product.
void qvEigenScaleBy(int32_t n, double *x, int64_t stride, int32_t s) {
    for (int32_t i = 0; i < n; ++i) x[i * stride] = std::ldexp(x[i * stride], s);
}

// Takes the same s that was given to qvEigenScaleBy and negates it itself. With s = 0 it still
// checks the values, so callers use the result as their last test for overflow. All n entries are
// scaled back even after one is found not finite.
bool qvEigenUnscale(int32_t n, double *w, int32_t s) {
    bool finite = true;
    for (int32_t i = 0; i < n; ++i) {
        if (s != 0) w[i] = std::ldexp(w[i], -s);
        finite = finite && std::isfinite(w[i]);
    }
    return finite;
}

namespace {

// Largest magnitude of (d, e) of order n; NaN when an entry is not finite.
double tridiagonalMaxAbs(int32_t n, const double *d, const double *e) {
    double m = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double a = std::fabs(d[i]);
        const double b = i + 1 < n ? std::fabs(e[i]) : 0.0;
        // Tested before the maximum is taken, because fmax drops a NaN operand.
        if (!(a <= DBL_MAX) || !(b <= DBL_MAX)) return std::numeric_limits<double>::quiet_NaN();
        m = std::fmax(m, std::fmax(a, b));
    }
    return m;
}

// sqrt(adf^2 + ab^2) without overflow: the radius of the 2x2 eigenvalue pair.
double radius2x2(double adf, double ab) {
    // Dividing the smaller by the larger keeps q below 1, so its square cannot overflow: 3 and 4
    // give q = 0.75 and 4 * 1.25 = 5. Equal arguments have their own case, which also covers two
    // zeros without forming 0 / 0.
    if (adf > ab) {
        const double q = ab / adf;
        return adf * std::sqrt(1.0 + q * q);
    }
    if (adf < ab) {
        const double q = adf / ab;
        return ab * std::sqrt(1.0 + q * q);
    }
    return ab * 1.4142135623730951;
}

} // namespace

// Eigenvalues of [[a, b], [b, c]], with rt1 the one of larger magnitude. rt1 adds terms of one
// sign, and rt2 comes from the determinant divided by rt1, not from sm minus rt, which could
// cancel. Dividing before multiplying avoids forming a * c and b * b. For a = 1, b = 2, c = 1: sm
// = 2, rt = 4, rt1 = 3 and rt2 = 1/3 - 4/3 = -1.
void qvEigenValues2x2(double a, double b, double c, double &rt1, double &rt2) {
    const double sm = a + c;
    const double rt = radius2x2(std::fabs(a - c), std::fabs(b + b));
    double acmx, acmn;
    if (std::fabs(a) > std::fabs(c)) {
        acmx = a;
        acmn = c;
    } else {
        acmx = c;
        acmn = a;
    }
    if (sm < 0.0) {
        rt1 = 0.5 * (sm - rt);
        rt2 = (acmx / rt1) * acmn - (b / rt1) * b;
    } else if (sm > 0.0) {
        rt1 = 0.5 * (sm + rt);
        rt2 = (acmx / rt1) * acmn - (b / rt1) * b;
    } else {
        rt1 = 0.5 * rt;
        rt2 = -0.5 * rt;
    }
}

// Adds the unit eigenvector (cs1, sn1) of rt1 to the eigenvalues; (-sn1, cs1) is then the one of
// rt2.
void qvEigen2x2(double a, double b, double c, double &rt1, double &rt2, double &cs1, double &sn1) {
    qvEigenValues2x2(a, b, c, rt1, rt2);
    const double df = a - c;
    const double tb = b + b;
    const double ab = std::fabs(tb);
    const double rt = radius2x2(std::fabs(df), ab);
    const int32_t sgn1 = a + c < 0.0 ? -1 : 1;
    int32_t sgn2;
    double cs;
    if (df >= 0.0) {
        cs = df + rt;
        sgn2 = 1;
    } else {
        cs = df - rt;
        sgn2 = -1;
    }
    // The larger of the two is the divisor, so the ratio stays at most 1. The middle case is for a
    // == c with b == 0, where every direction is an eigenvector.
    if (std::fabs(cs) > ab) {
        const double ct = -tb / cs;
        sn1 = 1.0 / std::sqrt(1.0 + ct * ct);
        cs1 = ct * sn1;
    } else if (ab == 0.0) {
        cs1 = 1.0;
        sn1 = 0.0;
    } else {
        const double tn = -cs / tb;
        cs1 = 1.0 / std::sqrt(1.0 + tn * tn);
        sn1 = tn * cs1;
    }
    // With equal signs the vector found so far belongs to rt2 and is turned by 90 degrees. For a =
    // 1, b = 2, c = 1 it is (0.707, -0.707), which goes with -1, and it becomes (0.707, 0.707),
    // which goes with 3.
    if (sgn1 == sgn2) {
        const double tn = cs1;
        cs1 = -sn1;
        sn1 = tn;
    }
}

// Selection sort, since it needs at most n - 1 column swaps: d = {3, 1, 2} becomes {1, 3, 2} and
// then {1, 2, 3}. Z must have n rows; a null Z sorts the values alone.
void qvEigenSortAscending(int32_t n, double *d, double *Z, int32_t ldz) {
    for (int32_t i = 0; i + 1 < n; ++i) {
        int32_t k = i;
        double p = d[i];
        for (int32_t j = i + 1; j < n; ++j) {
            if (d[j] < p) {
                k = j;
                p = d[j];
            }
        }
        if (k != i) {
            d[k] = d[i];
            d[i] = p;
            if (Z != nullptr) swap(n, Z + i * ldz, 1, Z + k * ldz, 1);
        }
    }
}

namespace {

// Z starts as the identity and collects every rotation, so its columns end as the eigenvectors
// belonging to d. work needs 2n entries. Only full sweeps count against the budget of 30n; single
// rows and 2x2 pieces are settled without using it.
int32_t symEigenTriQL(int32_t n, double *d, double *e, double *Z, int32_t ldz, double *work) {
    matSetIdentity(n, Z, ldz);
    const int32_t budget = 30 * n;
    int32_t jtot = 0;
    double *wc = work;     // cosines
    double *ws = work + n; // sines
    int32_t l1 = 0;
    while (budget > 0 && l1 < n) {
        // Next block: rows l1 .. m.
        int32_t m = n - 1;
        for (int32_t i = l1; i < n - 1; ++i) {
            const double tst = std::fabs(e[i]);
            if (tst <=
                std::sqrt(std::fabs(d[i])) * kQuarterUlpDec * std::sqrt(std::fabs(d[i + 1]))) {
                e[i] = 0.0;
                m = i;
                break;
            }
        }
        int32_t l = l1;
        const int32_t lsv = l, lendsv = m;
        int32_t lend = m;
        l1 = m + 1;
        if (lend == l) continue;
        // 3-4. Norm and scaling of the block.
        const double anorm = blockRowSumNorm(l, lend, d, e);
        int32_t iscale = 0;
        if (anorm > kScaleMax) {
            iscale = 1;
            const double f = kScaleMax / anorm;
            for (int32_t i = l; i <= lend; ++i) d[i] *= f;
            for (int32_t i = l; i < lend; ++i) e[i] *= f;
        } else if (anorm < kScaleMin) {
            iscale = 2;
            const double f = kScaleMin / anorm;
            for (int32_t i = l; i <= lend; ++i) d[i] *= f;
            for (int32_t i = l; i < lend; ++i) e[i] *= f;
        }
        // Direction.
        if (std::fabs(d[lend]) < std::fabs(d[l])) {
            lend = lsv;
            l = lendsv;
        }
        if (lend > l) {
            // QL form.
            for (;;) {
                int32_t mm = lend;
                for (int32_t j = l; j < lend; ++j) {
                    const double tst = e[j] * e[j];
                    if (tst <= std::fabs(d[j] * d[j + 1]) * kEigenEps2 + kSafeMin) {
                        e[j] = 0.0;
                        mm = j;
                        break;
                    }
                }
                if (mm == l) {
                    ++l;
                    if (l < lend) continue;
                    break;
                }
                if (mm == l + 1) {
                    double rt1, rt2, c, s;
                    qvEigen2x2(d[l], e[l], d[l + 1], rt1, rt2, c, s);
                    d[l] = rt1;
                    d[l + 1] = rt2;
                    wc[l] = c;
                    ws[l] = s;
                    matApplyRotations('R', 'B', n, 2, wc + l, ws + l, Z + l * ldz, ldz);
                    e[l] = 0.0;
                    l += 2;
                    if (l < lend) continue;
                    break;
                }
                if (jtot == budget) break;
                ++jtot;
                // Shift.
                double p = d[l];
                double g = (d[l + 1] - p) / (2.0 * e[l]);
                double r = matHypot(g, 1.0);
                // g becomes d[mm] minus the shift, which is the eigenvalue of the 2x2 piece at l
                // nearer to d[l]. With d[l] = 1, d[l + 1] = 3 and e[l] = 1 the shift is 0.586, so
                // g = d[mm] - 1 + 0.414.
                g = d[mm] - p + (g >= 0.0 ? e[l] / (g + r) : e[l] / (g - r));
                double s = 1.0, c = 1.0;
                p = 0.0;
                for (int32_t i = mm - 1; i >= l; --i) {
                    // After the first step f is the entry outside the tridiagonal pattern that the
                    // previous rotation made. matGivens removes it, which makes the next one a row
                    // further up, and p carries the diagonal correction along.
                    double f = s * e[i];
                    const double b = c * e[i];
                    matGivens(g, f, c, s);
                    r = g;
                    if (i != mm - 1) e[i + 1] = r;
                    g = d[i + 1] - p;
                    r = (d[i] - g) * s + 2.0 * c * b;
                    p = s * r;
                    d[i + 1] = g + p;
                    g = c * r - b;
                    wc[i] = c;
                    ws[i] = -s;
                }
                // Applies the mm - l stored rotations to the mm - l + 1 columns l..mm in one call.
                // 'B' follows the order in which they were made, from mm - 1 up to l; the QR sweep
                // runs the other way and uses 'F'.
                matApplyRotations('R', 'B', n, mm - l + 1, wc + l, ws + l, Z + l * ldz, ldz);
                d[l] = d[l] - p;
                e[l] = g;
            }
        } else if (lend < l) {
            // QR form: l is the bottom row, lend the top.
            for (;;) {
                int32_t mm = lend;
                for (int32_t j = l; j > lend; --j) {
                    const double tst = e[j - 1] * e[j - 1];
                    if (tst <= std::fabs(d[j] * d[j - 1]) * kEigenEps2 + kSafeMin) {
                        e[j - 1] = 0.0;
                        mm = j;
                        break;
                    }
                }
                if (mm == l) {
                    --l;
                    if (l > lend) continue;
                    break;
                }
                if (mm == l - 1) {
                    double rt1, rt2, c, s;
                    // The upper row goes in first, so that rt1, rt2 and the rotation match columns
                    // l - 1 and l of Z in that order.
                    qvEigen2x2(d[l - 1], e[l - 1], d[l], rt1, rt2, c, s);
                    d[l - 1] = rt1;
                    d[l] = rt2;
                    wc[l - 1] = c;
                    ws[l - 1] = s;
                    matApplyRotations('R', 'F', n, 2, wc + l - 1, ws + l - 1, Z + (l - 1) * ldz,
                                      ldz);
                    e[l - 1] = 0.0;
                    l -= 2;
                    if (l > lend) continue;
                    break;
                }
                if (jtot == budget) break;
                ++jtot;
                double p = d[l];
                double g = (d[l - 1] - p) / (2.0 * e[l - 1]);
                double r = matHypot(g, 1.0);
                g = d[mm] - p + (g >= 0.0 ? e[l - 1] / (g + r) : e[l - 1] / (g - r));
                double s = 1.0, c = 1.0;
                p = 0.0;
                for (int32_t i = mm; i <= l - 1; ++i) {
                    double f = s * e[i];
                    const double b = c * e[i];
                    matGivens(g, f, c, s);
                    r = g;
                    // At the first step e[mm - 1] lies outside the active rows mm..l, and for mm =
                    // 0 it would lie before the array.
                    if (i != mm) e[i - 1] = r;
                    g = d[i] - p;
                    r = (d[i + 1] - g) * s + 2.0 * c * b;
                    p = s * r;
                    d[i] = g + p;
                    g = c * r - b;
                    wc[i] = c;
                    ws[i] = s;
                }
                matApplyRotations('R', 'F', n, l - mm + 1, wc + mm, ws + mm, Z + mm * ldz, ldz);
                d[l] = d[l] - p;
                e[l - 1] = g;
            }
        }
        // Undo the scaling of the block's diagonal.
        if (iscale == 1) {
            const double f = anorm / kScaleMax;
            for (int32_t i = lsv; i <= lendsv; ++i) d[i] *= f;
        } else if (iscale == 2) {
            const double f = anorm / kScaleMin;
            for (int32_t i = lsv; i <= lendsv; ++i) d[i] *= f;
        }
        // Budget spent: stop.
        if (jtot >= budget) break;
    }
    // End.
    if (jtot != budget) {
        qvEigenSortAscending(n, d, Z, ldz);
        return 0;
    }
    int32_t count = 0;
    for (int32_t i = 0; i + 1 < n; ++i)
        if (e[i] != 0.0) ++count;
    return count;
}

} // namespace

// The QL/QR iteration on (d, e) brought into the safe range; n when an entry is not finite or an
// eigenvalue lies outside the range of doubles.
int32_t matSymEigenTriQL(int32_t n, double *d, double *e, double *Z, int32_t ldz, double *work) {
    const double big = tridiagonalMaxAbs(n, d, e);
    if (std::isnan(big)) return n;
    const int32_t s = qvEigenScaleExponent(big);
    if (s != 0) {
        qvEigenScaleBy(n, d, 1, s);
        qvEigenScaleBy(n - 1, e, 1, s);
    }
    const int32_t r = symEigenTriQL(n, d, e, Z, ldz, work);
    if (!qvEigenUnscale(n, d, s)) return n;
    return r;
}

namespace {

int32_t symEigenTri(int32_t n, double *d, double *e, double *Z, double *work, int32_t *iwork) {
    // This path hands back the count of the QL/QR iteration, while larger orders report 10, so a
    // caller has to test for nonzero and not for 10.
    if (n <= kSmallBlock) return matSymEigenTriQL(n, d, e, Z, n, work);
    // Each block is handed only its own diagonal square of Z. The identity supplies the zeros
    // around it and the finished column of a block with a single row.
    matSetIdentity(n, Z, n);
    int32_t start = 0;
    while (start < n) {
        int32_t end = n - 1;
        for (int32_t i = start; i <= n - 2; ++i) {
            if (std::fabs(e[i]) <
                kQuarterUlpDec * std::sqrt(std::fabs(d[i])) * std::sqrt(std::fabs(d[i + 1]))) {
                end = i;
                break;
            }
        }
        const int32_t m = end - start + 1;
        if (m >= 2 && m <= kSmallBlock) {
            const int32_t r =
                matSymEigenTriQL(m, d + start, e + start, Z + start + start * n, n, work);
            if (r > 0) return 10;
        } else if (m > kSmallBlock) {
            double orgnrm = 0.0;
            for (int32_t i = start; i <= end; ++i) orgnrm = std::fmax(orgnrm, std::fabs(d[i]));
            for (int32_t i = start; i < end; ++i) orgnrm = std::fmax(orgnrm, std::fabs(e[i]));
            // The strict < in the split test does not cut where the coupling and a neighbouring
            // diagonal entry are both zero, so an all-zero block of more than 25 rows arrives
            // here. Its part of Z is already the identity, and going on would divide by zero.
            if (!(orgnrm > 0.0)) {
                for (int32_t i = start; i <= end; ++i) d[i] = 0.0;
            } else {
                const double s = 1.0 / orgnrm;
                for (int32_t i = start; i <= end; ++i) d[i] *= s;
                for (int32_t i = start; i < end; ++i) e[i] *= s;
                const int32_t r = matSymEigenTriMerge(m, d + start, e + start,
                                                      Z + start + start * n, n, work, iwork);
                if (r != 0) return 10;
                const double back = 1.0 / s;
                for (int32_t i = start; i <= end; ++i) d[i] *= back;
            }
        }
        start = end + 1;
    }
    // The blocks were solved one by one, so their values are not yet ordered against each other.
    // Whole columns of Z move with them.
    qvEigenSortAscending(n, d, Z, n);
    return 0;
}

} // namespace

// Divide and conquer on (d, e) brought into the safe range; 10 when an entry is not finite or an
// eigenvalue lies outside the range of doubles.
int32_t matSymEigenTri(int32_t n, double *d, double *e, double *Z, double *work, int32_t *iwork) {
    const double big = tridiagonalMaxAbs(n, d, e);
    if (std::isnan(big)) return 10;
    const int32_t s = qvEigenScaleExponent(big);
    if (s != 0) {
        qvEigenScaleBy(n, d, 1, s);
        qvEigenScaleBy(n - 1, e, 1, s);
    }
    const int32_t r = symEigenTri(n, d, e, Z, work, iwork);
    // On failure d keeps its scaled values. On success only d needs the inverse factor, because
    // scaling leaves the eigenvectors in Z unchanged.
    if (r != 0) return r;
    return qvEigenUnscale(n, d, s) ? 0 : 10;
}
