// Tabulated standardised Tweedie density: stored tables, interpolation nodes and weights,
// and the two builds of the column sums (2-lane and 4-lane vector instructions).
#ifndef QVADD_FAMILIES_TW_TABULATED_H
#define QVADD_FAMILIES_TW_TABULATED_H

#include <cstdint>

#include "qvadd_tweedie.h"

// sqrt(xi) f(1; 1, xi, p): 12 regions x 26 xi nodes x 16 p nodes.
extern const double tweedieGrid[4992];
// xi^(3-p) f(1; 1, xi, p) for 1.9 <= p <= 2.1, xi > 0.9: 25 nodes of 1.8/xi - 1 x 15 p nodes.
extern const double tweedieGridTail[375];
// Chebyshev points of the first kind, ascending, and their barycentric weights.
extern const double twNodes16[16], twWeights16[16], twNodes26[26], twWeights26[26];
extern const double twNodes15[15], twWeights15[15], twNodes25[25], twWeights25[25];

// acc[i] = sum over rows j < nRows of m[j] block[j nCols + i], i < nCols (nCols <= 16); each
// column summed in row order with separate multiply and add, so both builds agree bitwise.
using TwColumnSums = void (*)(const double *block, int32_t nRows, int32_t nCols, const double *m,
                              double *acc);
void twColumnSumsSse2(const double *block, int32_t nRows, int32_t nCols, const double *m,
                      double *acc);
void twColumnSumsAvx2(const double *block, int32_t nRows, int32_t nCols, const double *m,
                      double *acc);
// True when the processor offers the 4-lane build (read once).
bool twTabulatedHasAvx2();

// The tabulated density with a chosen build: 0 the processor's, 1 the 2-lane, 2 the 4-lane
// (the caller makes sure the processor has it). Same results and status as famTweedieTabulated.
uint32_t twTabulatedWithBuild(QVADDTweedie *t, int32_t build);

#endif
