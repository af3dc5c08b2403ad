// Helpers shared by the symmetric eigen solvers.
#ifndef QVADD_LINALG_EIGEN_INTERNAL_H
#define QVADD_LINALG_EIGEN_INTERNAL_H

#include <cstdint>

// Eigenvalues of [[a, b], [b, c]]: rt1 of larger magnitude, rt2 the other.
void qvEigenValues2x2(double a, double b, double c, double &rt1, double &rt2);
// The same with (cs1, sn1), the unit eigenvector of rt1.
void qvEigen2x2(double a, double b, double c, double &rt1, double &rt2, double &cs1, double &sn1);

// Selection sort of d ascending (the earliest of equal values first); with Z, the matching columns
// (n entries each at leading dimension ldz) are exchanged.
void qvEigenSortAscending(int32_t n, double *d, double *Z, int32_t ldz);

#endif
