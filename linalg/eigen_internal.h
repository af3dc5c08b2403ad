// Helpers shared by the symmetric eigen solvers.
#ifndef QVADD_LINALG_EIGEN_INTERNAL_H
#define QVADD_LINALG_EIGEN_INTERNAL_H

#include <cstdint>

// Square of the deflation epsilon of the QL/QR sweeps of the dense and tridiagonal solvers.
inline constexpr double kEigenEps2 = 3.08148791101958e-33;

// Eigenvalues of [[a, b], [b, c]]: rt1 of larger magnitude, rt2 the other.
void qvEigenValues2x2(double a, double b, double c, double &rt1, double &rt2);
// The same with (cs1, sn1), the unit eigenvector of rt1.
void qvEigen2x2(double a, double b, double c, double &rt1, double &rt2, double &cs1, double &sn1);

// Selection sort of d ascending (the earliest of equal values first); with Z, the matching columns
// (n entries each at leading dimension ldz) are exchanged.
void qvEigenSortAscending(int32_t n, double *d, double *Z, int32_t ldz);

// Power-of-two scaling of the eigen solvers' input. Inside [2^-450, 2^450] the iterations run
// on the entries as given (their thresholds and their own scaling hold there; squares and sums
// of n entries stay finite and squares of entries negligible to the largest do not underflow
// into split marks); outside, the entries are multiplied by 2^s, s = qvEigenScaleExponent(max
// |entry|), which brings the largest into [0.5, 1) exactly, and the eigenvalues are multiplied
// by 2^-s afterwards. 0 inside the band and for a zero matrix.
int32_t qvEigenScaleExponent(double maxAbs);
// x[i * stride] *= 2^s for i < n (exact unless the result underflows).
void qvEigenScaleBy(int32_t n, double *x, int64_t stride, int32_t s);
// w[i] *= 2^-s for i < n; false when an eigenvalue is not finite afterwards.
bool qvEigenUnscale(int32_t n, double *w, int32_t s);

#endif
