// Divide-and-conquer core of the symmetric tridiagonal eigen solver: tears the matrix into
// pieces of at most 25 rows by rank-one modifications, solves the pieces by implicit QL/QR and
// merges neighbouring pieces level by level (deflation, secular equation, eigenvector update).
//
// Sources: Cuppen (1981), "A divide and conquer method for the symmetric tridiagonal
// eigenproblem", Numer. Math. 36, 177-195; Gu and Eisenstat (1995), "A divide-and-conquer
// algorithm for the symmetric tridiagonal eigenproblem", SIAM J. Matrix Anal. Appl. 16(1),
// 172-191 (deflation).
#include <cmath>
#include <cstdint>

#include "dense_blas.h"
#include "qvmat_dense.h"

using namespace qvdense;

namespace {

constexpr int32_t kSmallBlock = 25;
constexpr double kDeflationFactor = 4.440892098500628e-16;

// Merge of a block of order m (upper half n1 rows, both halves solved): d, Q (at ldq) and
// indxq (the ascending order of each half's eigenvalues) in; d ascending by indxq out.
int32_t mergeBlock(int32_t m, int32_t n1, double *d, double *Q, int32_t ldq, int32_t *indxq,
                   double &rhoRef, double *work, int32_t *iwork) {
    const int32_t n2 = m - n1;
    double *z = work;
    double *dlamda = work + m;
    double *w = work + 2 * m;
    double *q2 = work + 3 * m;
    int32_t *indx = iwork;
    int32_t *indxc = iwork + m;
    int32_t *indxp = iwork + 2 * m;
    int32_t *coltyp = iwork + 3 * m;

    // a. The rank-one vector: last row of the upper eigenvectors, first row of the lower ones.
    for (int32_t j = 0; j < n1; ++j) z[j] = Q[j * ldq + n1 - 1];
    for (int32_t j = n1; j < m; ++j) z[j] = Q[j * ldq + n1];
    // b. Normalize.
    double rho = rhoRef;
    if (rho < 0.0)
        for (int32_t j = n1; j < m; ++j) z[j] = -z[j];
    for (int32_t j = 0; j < m; ++j) z[j] *= 0.7071067811865475;
    rho = std::fabs(2.0 * rho);
    rhoRef = rho;
    // c. Columns in ascending order of d.
    for (int32_t i = n1; i < m; ++i) indxq[i] += n1;
    for (int32_t i = 0; i < m; ++i) dlamda[i] = d[indxq[i]];
    matMergeIndex(n1, n2, dlamda, 1, 1, indxc);
    for (int32_t i = 0; i < m; ++i) indx[i] = indxq[indxc[i]];
    // d. Deflation tolerance.
    const int32_t imax = iamax(m, z, 1) - 1;
    const int32_t jmax = iamax(m, d, 1) - 1;
    const double tol = kDeflationFactor * std::fmax(std::fabs(d[jmax]), std::fabs(z[imax]));
    // e. Complete deflation.
    if (rho * std::fabs(z[imax]) <= tol) {
        for (int32_t j = 0; j < m; ++j) {
            const int32_t i = indx[j];
            copy(m, Q + i * ldq, 1, q2 + j * m, 1);
            dlamda[j] = d[i];
        }
        matCopy(m, m, q2, m, Q, ldq);
        copy(m, dlamda, 1, d, 1);
        for (int32_t i = 0; i < m; ++i) indxq[i] = i;
        return 0;
    }
    // f. Deflation walk.
    for (int32_t i = 0; i < n1; ++i) coltyp[i] = 0;
    for (int32_t i = n1; i < m; ++i) coltyp[i] = 2;
    int32_t K = 0;
    int32_t k2 = m;
    int32_t pj = -1;
    int32_t j = 0;
    for (; j < m; ++j) {
        const int32_t nj = indx[j];
        if (rho * std::fabs(z[nj]) <= tol) {
            coltyp[nj] = 3;
            --k2;
            indxp[k2] = nj;
        } else {
            pj = nj;
            ++j;
            break;
        }
    }
    for (; j < m && pj >= 0; ++j) {
        const int32_t nj = indx[j];
        if (rho * std::fabs(z[nj]) <= tol) {
            coltyp[nj] = 3;
            --k2;
            indxp[k2] = nj;
            continue;
        }
        double s = z[pj];
        double c = z[nj];
        const double tau = matHypot(c, s);
        const double t = d[nj] - d[pj];
        c = c / tau;
        s = -s / tau;
        if (std::fabs(t * c * s) <= tol) {
            // Combine the two columns by a rotation; pj is deflated.
            z[nj] = tau;
            z[pj] = 0.0;
            if (coltyp[nj] != coltyp[pj]) coltyp[nj] = 1;
            coltyp[pj] = 3;
            rot(m, Q + pj * ldq, 1, Q + nj * ldq, 1, c, s);
            const double dp = d[pj], dn = d[nj];
            d[pj] = dp * c * c + dn * s * s;
            d[nj] = dp * s * s + dn * c * c;
            --k2;
            // Keep the deflated list in descending order of d.
            int32_t pos = k2;
            while (pos + 1 < m && d[pj] < d[indxp[pos + 1]]) {
                indxp[pos] = indxp[pos + 1];
                ++pos;
            }
            indxp[pos] = pj;
            pj = nj;
        } else {
            dlamda[K] = d[pj];
            w[K] = z[pj];
            indxp[K] = pj;
            ++K;
            pj = nj;
        }
    }
    if (pj >= 0) {
        dlamda[K] = d[pj];
        w[K] = z[pj];
        indxp[K] = pj;
        ++K;
    }
    // g. Group the columns by type.
    int32_t ctot[4] = {0, 0, 0, 0};
    for (int32_t i = 0; i < m; ++i) ++ctot[coltyp[i]];
    int32_t psm[4];
    psm[0] = 0;
    psm[1] = ctot[0];
    psm[2] = psm[1] + ctot[1];
    psm[3] = psm[2] + ctot[2];
    K = m - ctot[3];
    for (int32_t jj = 0; jj < m; ++jj) {
        const int32_t js = indxp[jj];
        const int32_t ct = coltyp[js];
        indx[psm[ct]] = js;
        indxc[psm[ct]] = jj;
        ++psm[ct];
    }
    int32_t i = 0;
    int32_t iq1 = 0;
    int32_t iq2 = (ctot[0] + ctot[1]) * n1;
    for (int32_t t = 0; t < ctot[0]; ++t, ++i) {
        const int32_t js = indx[i];
        copy(n1, Q + js * ldq, 1, q2 + iq1, 1);
        z[i] = d[js];
        iq1 += n1;
    }
    for (int32_t t = 0; t < ctot[1]; ++t, ++i) {
        const int32_t js = indx[i];
        copy(n1, Q + js * ldq, 1, q2 + iq1, 1);
        copy(n2, Q + js * ldq + n1, 1, q2 + iq2, 1);
        z[i] = d[js];
        iq1 += n1;
        iq2 += n2;
    }
    for (int32_t t = 0; t < ctot[2]; ++t, ++i) {
        const int32_t js = indx[i];
        copy(n2, Q + js * ldq + n1, 1, q2 + iq2, 1);
        z[i] = d[js];
        iq2 += n2;
    }
    const int32_t iqDeflated = iq2;
    for (int32_t t = 0; t < ctot[3]; ++t, ++i) {
        const int32_t js = indx[i];
        copy(m, Q + js * ldq, 1, q2 + iq2, 1);
        z[i] = d[js];
        iq2 += m;
    }
    if (K < m) {
        matCopy(m, ctot[3], q2 + iqDeflated, m, Q + K * ldq, ldq);
        copy(m - K, z + K, 1, d + K, 1);
    }
    for (int32_t t = 0; t < 4; ++t) coltyp[t] = ctot[t];
    // h. Secular equation and eigenvector update, then the merged order.
    if (K >= 1) {
        double *s = work + 3 * m + (ctot[0] + ctot[1]) * n1 + (ctot[1] + ctot[2]) * n2;
        const int32_t r =
            matSymEigenTriSecular(K, m, n1, d, Q, ldq, rho, dlamda, q2, indxc, coltyp, w, s);
        if (r != 0) return 10;
    }
    matMergeIndex(K, m - K, d, 1, -1, indxq);
    return 0;
}

} // namespace

int32_t matSymEigenTriMerge(int32_t n, double *d, double *e, double *Q, int32_t ldq, double *work,
                            int32_t *iwork) {
    // Subdivision into pieces of at most 25 rows.
    iwork[0] = n;
    int32_t p = 1;
    while (iwork[p - 1] > kSmallBlock) {
        for (int32_t j = p - 1; j >= 0; --j) {
            iwork[2 * j + 1] = (iwork[j] + 1) / 2;
            iwork[2 * j] = iwork[j] / 2;
        }
        p *= 2;
    }
    for (int32_t j = 1; j < p; ++j) iwork[j] += iwork[j - 1];
    int32_t *indxq = iwork + 4 * n + 3;
    // Tears.
    for (int32_t i = 0; i + 1 < p; ++i) {
        const int32_t b = iwork[i];
        const double t = std::fabs(e[b - 1]);
        d[b - 1] -= t;
        d[b] -= t;
    }
    // Pieces.
    for (int32_t i = 0; i < p; ++i) {
        const int32_t start = i == 0 ? 0 : iwork[i - 1];
        const int32_t size = iwork[i] - start;
        const int32_t r =
            matSymEigenTriQL(size, d + start, e + start, Q + start + start * ldq, ldq, work);
        if (r > 0) return 10;
        for (int32_t k = 0; k < size; ++k) indxq[start + k] = k;
    }
    // Levels of merges.
    while (p > 1) {
        for (int32_t i = 0; i <= p - 2; i += 2) {
            int32_t start, m, n1;
            if (i == 0) {
                start = 0;
                m = iwork[1];
                n1 = iwork[0];
            } else {
                start = iwork[i - 1];
                m = iwork[i + 1] - iwork[i - 1];
                n1 = m / 2;
            }
            double &rho = e[start + n1 - 1];
            const int32_t r = mergeBlock(m, n1, d + start, Q + start + start * ldq, ldq,
                                         indxq + start, rho, work, iwork + p);
            if (r != 0) return 10;
            iwork[i / 2] = iwork[i + 1];
        }
        p /= 2;
    }
    // Final ordering.
    for (int32_t i = 0; i < n; ++i) {
        const int32_t j = indxq[i];
        work[i] = d[j];
        copy(n, Q + j * ldq, 1, work + n + i * n, 1);
    }
    copy(n, work, 1, d, 1);
    matCopy(n, n, work + n, n, Q, ldq);
    return 0;
}
