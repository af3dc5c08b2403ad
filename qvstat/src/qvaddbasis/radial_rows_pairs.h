// The radial rows of two covariates and their projection for processors with AVX-512F, two
// points at a time: each 8-lane vector holds four knots of point r in its low half and the
// same four knots of point r + 1 in its high half. Every lane takes the operations of the
// 4-lane forms (radial_log_body.h for the values; each lane sum of the projection one fused
// multiply-add a knot, in knot order), so the bits are theirs. Included by radial_rows.cpp
// inside its own namespace; not a header of its own: no include guard.

typedef double V8 __attribute__((vector_size(64)));
typedef uint64_t U8 __attribute__((vector_size(64)));

QVRR_TARGET __attribute__((always_inline)) inline void fmaV(V8 &out, const V8 &a, const V8 &b,
                                                            const V8 &c) {
    out = reinterpret_cast<V8>(_mm512_fmadd_pd(
        reinterpret_cast<__m512d>(a), reinterpret_cast<__m512d>(b), reinterpret_cast<__m512d>(c)));
}

#include "radial_log_body.h"

// Four doubles at p in both halves.
QVRR_TARGET __attribute__((always_inline)) inline V8 both(const double *p) {
    qvpacked::V4 v;
    std::memcpy(&v, p, sizeof(v));
    return __builtin_shufflevector(v, v, 0, 1, 2, 3, 0, 1, 2, 3);
}
// Four doubles at lo in the low half, four at hi in the high one, and back.
QVRR_TARGET __attribute__((always_inline)) inline V8 join(const double *lo, const double *hi) {
    qvpacked::V4 a, b;
    std::memcpy(&a, lo, sizeof(a));
    std::memcpy(&b, hi, sizeof(b));
    return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
}
QVRR_TARGET __attribute__((always_inline)) inline void split(const V8 &v, double *lo, double *hi) {
    const qvpacked::V4 a = __builtin_shufflevector(v, v, 0, 1, 2, 3),
                       b = __builtin_shufflevector(v, v, 4, 5, 6, 7);
    std::memcpy(lo, &a, sizeof(a));
    std::memcpy(hi, &b, sizeof(b));
}

constexpr int32_t kPairPiece = 128;

// Radial values of the point pairs (2q, 2q + 1), q < pairs, of x + r ldx to `count` knots
// (coordinates kx, ky; count a multiple of 4, at most kPairPiece) into ev: pair q's four knots
// from i at ev + 2 (q count + i), the first point's in the low half.
template <int P>
QVRR_TARGET __attribute__((always_inline)) inline void
pairRowsP(const double *__restrict kx, const double *__restrict ky, int32_t count, int32_t pairs,
          const double *x, int64_t ldx, double c, int32_t p, double *__restrict ev) {
    alignas(64) double sa[2 * kPairPiece], ka[2 * kPairPiece];
    for (int32_t q = 0; q < pairs; ++q) {
        const double *x0 = x + 2 * q * ldx, *x1 = x0 + ldx;
        double *eq = ev + 2 * static_cast<int64_t>(q) * count;
        const V8 a0 = {x0[0], x0[0], x0[0], x0[0], x1[0], x1[0], x1[0], x1[0]};
        const V8 a1 = {x0[1], x0[1], x0[1], x0[1], x1[1], x1[1], x1[1], x1[1]};
        for (int32_t i = 0; i < count; i += 4) {
            V8 s, sv, kd;
            const V8 u = a0 - both(kx + i), w = a1 - both(ky + i);
            fmaV(s, u, u, w * w);
            halfLogArgs<U8>(s, sv, kd);
            std::memcpy(eq + 2 * i, &s, sizeof(V8));
            std::memcpy(sa + 2 * i, &sv, sizeof(V8));
            std::memcpy(ka + 2 * i, &kd, sizeof(V8));
        }
        for (int32_t i = 0; i < count; i += 4) {
            V8 s, sv, kd, v;
            std::memcpy(&s, eq + 2 * i, sizeof(V8));
            std::memcpy(&sv, sa + 2 * i, sizeof(V8));
            std::memcpy(&kd, ka + 2 * i, sizeof(V8));
            evenFinish<P>(s, sv, kd, c, p, v);
            std::memcpy(eq + 2 * i, &v, sizeof(V8));
        }
    }
}

QVRR_TARGET __attribute__((noinline)) void pairRows(const double *kx, const double *ky,
                                                    int32_t count, int32_t pairs, const double *x,
                                                    int64_t ldx, double c, int32_t p, double *ev) {
    if (p == 1)
        pairRowsP<1>(kx, ky, count, pairs, x, ldx, c, p, ev);
    else
        pairRowsP<0>(kx, ky, count, pairs, x, ldx, c, p, ev);
}

// One tile of the projection: NR pairs from pair q0 by NC columns from j0, over `count` knots
// of the pairs' values ev (pairRows' layout) and the columns a + j lda; the lane sums at
// acc + (r k + j) 4 as qvaddRadialProjectAcc keeps them.
template <int NR, int NC>
QVRR_TARGET __attribute__((always_inline)) inline void
pairTile(int32_t count, int32_t k, const double *__restrict a, int64_t lda,
         const double *__restrict ev, int32_t q0, int32_t j0, double *__restrict acc) {
    V8 s[NR][NC];
#pragma GCC unroll 8
    for (int q = 0; q < NR; ++q)
#pragma GCC unroll 8
        for (int j = 0; j < NC; ++j) {
            double *lo = acc + ((2 * static_cast<int64_t>(q0 + q)) * k + j0 + j) * 4;
            s[q][j] = join(lo, lo + 4 * static_cast<int64_t>(k));
        }
    const double *aj = a + j0 * lda;
    const double *eq = ev + 2 * static_cast<int64_t>(q0) * count;
    for (int32_t i = 0; i < count; i += 4) {
        V8 e[NC];
#pragma GCC unroll 8
        for (int j = 0; j < NC; ++j) e[j] = both(aj + j * lda + i);
#pragma GCC unroll 8
        for (int q = 0; q < NR; ++q) {
            V8 u;
            std::memcpy(&u, eq + 2 * (static_cast<int64_t>(q) * count + i), sizeof(V8));
#pragma GCC unroll 8
            for (int j = 0; j < NC; ++j) fmaV(s[q][j], e[j], u, s[q][j]);
        }
    }
#pragma GCC unroll 8
    for (int q = 0; q < NR; ++q)
#pragma GCC unroll 8
        for (int j = 0; j < NC; ++j) {
            double *lo = acc + ((2 * static_cast<int64_t>(q0 + q)) * k + j0 + j) * 4;
            split(s[q][j], lo, lo + 4 * static_cast<int64_t>(k));
        }
}

template <int NR>
QVRR_TARGET __attribute__((always_inline)) inline void
pairColumns(int32_t count, int32_t k, const double *a, int64_t lda, const double *ev, int32_t q0,
            double *acc) {
    constexpr int32_t kCols = 5;
    int32_t j = 0;
    for (; j + kCols <= k; j += kCols) pairTile<NR, kCols>(count, k, a, lda, ev, q0, j, acc);
    switch (k - j) {
    case 4: pairTile<NR, 4>(count, k, a, lda, ev, q0, j, acc); break;
    case 3: pairTile<NR, 3>(count, k, a, lda, ev, q0, j, acc); break;
    case 2: pairTile<NR, 2>(count, k, a, lda, ev, q0, j, acc); break;
    case 1: pairTile<NR, 1>(count, k, a, lda, ev, q0, j, acc); break;
    default: break;
    }
}

// The projection's lane sums of `pairs` pairs of points (pairRows' values) over `count` knots
// (a multiple of 4): four pairs by five columns at a time, each loaded value serving four or
// five products.
QVRR_TARGET __attribute__((noinline)) void pairProject(int32_t count, int32_t k, const double *a,
                                                       int64_t lda, const double *ev, int32_t pairs,
                                                       double *acc) {
    constexpr int32_t kPairs = 4;
    int32_t q = 0;
    for (; q + kPairs <= pairs; q += kPairs) pairColumns<kPairs>(count, k, a, lda, ev, q, acc);
    switch (pairs - q) {
    case 3: pairColumns<3>(count, k, a, lda, ev, q, acc); break;
    case 2: pairColumns<2>(count, k, a, lda, ev, q, acc); break;
    case 1: pairColumns<1>(count, k, a, lda, ev, q, acc); break;
    default: break;
    }
}
