// The body of the radial rows' kernels, included twice by radial_rows.cpp: once for processors
// with AVX2 and fused multiply-add (QVRR_TARGET the target attribute, fmaV the instruction),
// once for any other (QVRR_TARGET empty, fmaV std::fma lane by lane). The file is built without
// contraction, so every multiply-add that is fused is written as one, and both forms give the
// same bits. Not a header of its own: no include guard.

using qvpacked::V4;
typedef int64_t I4 __attribute__((vector_size(32)));
typedef uint64_t U4 __attribute__((vector_size(32)));

#include "radial_log_body.h"

// Radial values of the points x + r ldx (two coordinates) to `count` knots (their first
// coordinates kx, their second ky; count a multiple of 4, at most kRowsPiece) into ev + r ldev.
constexpr int32_t kRowsPiece = 128;
template <int P>
QVRR_TARGET __attribute__((always_inline)) inline void
planeRowsP(const double *__restrict kx, const double *__restrict ky, int32_t count, int32_t rows,
           const double *x, int64_t ldx, double c, int32_t p, double *__restrict ev, int64_t ldev) {
    alignas(32) double sq[kRowsPiece], sa[kRowsPiece], ka[kRowsPiece];
    for (int32_t r = 0; r < rows; ++r) {
        const double *xr = x + r * ldx;
        double *er = ev + r * ldev;
        const V4 x0 = QVRR_SPLAT(xr[0]), x1 = QVRR_SPLAT(xr[1]);
        for (int32_t i = 0; i < count; i += 4) {
            V4 a, b, s, sv, kd;
            std::memcpy(&a, kx + i, sizeof(V4));
            std::memcpy(&b, ky + i, sizeof(V4));
            const V4 u = x0 - a, w = x1 - b;
            fmaV(s, u, u, w * w);
            halfLogArgs<U4>(s, sv, kd);
            std::memcpy(sq + i, &s, sizeof(V4));
            std::memcpy(sa + i, &sv, sizeof(V4));
            std::memcpy(ka + i, &kd, sizeof(V4));
        }
        for (int32_t i = 0; i < count; i += 4) {
            V4 s, sv, kd, v;
            std::memcpy(&s, sq + i, sizeof(V4));
            std::memcpy(&sv, sa + i, sizeof(V4));
            std::memcpy(&kd, ka + i, sizeof(V4));
            evenFinish<P>(s, sv, kd, c, p, v);
            std::memcpy(er + i, &v, sizeof(V4));
        }
    }
}

QVRR_TARGET __attribute__((noinline)) void planeRows(const double *kx, const double *ky,
                                                     int32_t count, int32_t rows, const double *x,
                                                     int64_t ldx, double c, int32_t p, double *ev,
                                                     int64_t ldev) {
    if (p == 1)
        planeRowsP<1>(kx, ky, count, rows, x, ldx, c, p, ev, ldev);
    else
        planeRowsP<0>(kx, ky, count, rows, x, ldx, c, p, ev, ldev);
}

// Radial values of odd d, c s^p sqrt(s), of the points x + r ldx (d coordinates) to `count`
// knots (coordinate l of knot i at kc + l count + i; count a multiple of 4) into ev + r ldev:
// s summed in coordinate order by separate multiplies and adds, as qvaddRadialEntry forms it
// (the same bits).
QVRR_TARGET __attribute__((noinline)) void oddRows(const double *kc, int32_t d, int32_t count,
                                                   int32_t rows, const double *x, int64_t ldx,
                                                   double c, int32_t p, double *ev, int64_t ldev) {
    for (int32_t r = 0; r < rows; ++r) {
        const double *xr = x + r * ldx;
        double *er = ev + r * ldev;
        for (int32_t i = 0; i < count; i += 4) {
            V4 s = QVRR_SPLAT(0.0), v = QVRR_SPLAT(c), q;
            for (int32_t l = 0; l < d; ++l) {
                V4 k;
                std::memcpy(&k, kc + static_cast<int64_t>(l) * count + i, sizeof(V4));
                const V4 u = QVRR_SPLAT(xr[l]) - k;
                s = s + u * u;
            }
            for (int32_t e = 0; e < p; ++e) v *= s;
            sqrtV(q, s);
            v = v * q;
            std::memcpy(er + i, &v, sizeof(V4));
        }
    }
}

// The even-d values of `count` squared distances (a multiple of 4) in place.
QVRR_TARGET __attribute__((noinline)) void evenInPlace(double *s, int32_t count, double c,
                                                       int32_t p) {
    for (int32_t i = 0; i < count; i += 4) {
        V4 a, sv, kd, v;
        std::memcpy(&a, s + i, sizeof(V4));
        halfLogArgs<U4>(a, sv, kd);
        evenFinish<0>(a, sv, kd, c, p, v);
        std::memcpy(s + i, &v, sizeof(V4));
    }
}

// One row and column of projectAcc.
QVRR_TARGET __attribute__((always_inline)) inline void projectOne(int32_t c, const double *aj,
                                                                  const double *xr, double *q) {
    V4 s;
    std::memcpy(&s, q, sizeof(V4));
    for (int32_t i = 0; i < c; i += 4) {
        V4 u, e;
        std::memcpy(&u, xr + i, sizeof(V4));
        std::memcpy(&e, aj + i, sizeof(V4));
        fmaV(s, e, u, s);
    }
    std::memcpy(q, &s, sizeof(V4));
}

// Three lane sums of a tile's row from q and back.
QVRR_TARGET __attribute__((always_inline)) inline void load3(const double *q, V4 &a, V4 &b, V4 &c) {
    std::memcpy(&a, q, sizeof(V4));
    std::memcpy(&b, q + 4, sizeof(V4));
    std::memcpy(&c, q + 8, sizeof(V4));
}
QVRR_TARGET __attribute__((always_inline)) inline void store3(double *q, const V4 &a, const V4 &b,
                                                              const V4 &c) {
    std::memcpy(q, &a, sizeof(V4));
    std::memcpy(q + 4, &b, sizeof(V4));
    std::memcpy(q + 8, &c, sizeof(V4));
}
// Four knots of a row (at x) into its three sums of columns e0, e1, e2.
QVRR_TARGET __attribute__((always_inline)) inline void
step3(const double *x, const V4 &e0, const V4 &e1, const V4 &e2, V4 &s0, V4 &s1, V4 &s2) {
    V4 u;
    std::memcpy(&u, x, sizeof(V4));
    fmaV(s0, e0, u, s0);
    fmaV(s1, e1, u, s1);
    fmaV(s2, e2, u, s2);
}

// Lane sums of the projection: for row r (x + r ldx) and column j (a + j lda) the four lanes
// at acc + (r k + j) 4 take the products of knots i = lane mod 4 of [0, c) in knot order, each
// by one fused multiply-add; c a multiple of 4. Four rows by three columns at a time, so that
// each loaded value serves three or four products; the sums of a row and column are the same
// whatever tile they fall in.
QVRR_TARGET __attribute__((noinline)) void projectAcc(int32_t c, int32_t k,
                                                      const double *__restrict a, int64_t lda,
                                                      const double *__restrict x, int64_t ldx,
                                                      int32_t rows, double *__restrict acc) {
    int32_t j = 0;
    for (; j + 3 <= k; j += 3) {
        const double *a0 = a + j * lda, *a1 = a0 + lda, *a2 = a1 + lda;
        int32_t r = 0;
        for (; r + 4 <= rows; r += 4) {
            const double *x0 = x + r * ldx, *x1 = x0 + ldx, *x2 = x1 + ldx, *x3 = x2 + ldx;
            double *q0 = acc + (static_cast<int64_t>(r) * k + j) * 4, *q1 = q0 + 4 * k,
                   *q2 = q1 + 4 * k, *q3 = q2 + 4 * k;
            V4 s00, s01, s02, s10, s11, s12, s20, s21, s22, s30, s31, s32;
            load3(q0, s00, s01, s02);
            load3(q1, s10, s11, s12);
            load3(q2, s20, s21, s22);
            load3(q3, s30, s31, s32);
            for (int32_t i = 0; i < c; i += 4) {
                V4 e0, e1, e2;
                std::memcpy(&e0, a0 + i, sizeof(V4));
                std::memcpy(&e1, a1 + i, sizeof(V4));
                std::memcpy(&e2, a2 + i, sizeof(V4));
                step3(x0 + i, e0, e1, e2, s00, s01, s02);
                step3(x1 + i, e0, e1, e2, s10, s11, s12);
                step3(x2 + i, e0, e1, e2, s20, s21, s22);
                step3(x3 + i, e0, e1, e2, s30, s31, s32);
            }
            store3(q0, s00, s01, s02);
            store3(q1, s10, s11, s12);
            store3(q2, s20, s21, s22);
            store3(q3, s30, s31, s32);
        }
        for (; r < rows; ++r)
            for (int32_t l = j; l < j + 3; ++l)
                projectOne(c, a + l * lda, x + r * ldx,
                           acc + (static_cast<int64_t>(r) * k + l) * 4);
    }
    for (; j < k; ++j)
        for (int32_t r = 0; r < rows; ++r)
            projectOne(c, a + j * lda, x + r * ldx, acc + (static_cast<int64_t>(r) * k + j) * 4);
}

// The lanes of every row and column summed as (l0 + l1) + (l2 + l3), then the `tail` knots
// past them (x + r ldx, a + j lda) by fused multiply-adds in knot order, into y + r ldy + j.
QVRR_TARGET __attribute__((noinline)) void projectEnd(int32_t tail, int32_t k, const double *a,
                                                      int64_t lda, const double *x, int64_t ldx,
                                                      int32_t rows, const double *acc, double *y,
                                                      int64_t ldy) {
    for (int32_t r = 0; r < rows; ++r) {
        const double *xr = x + r * ldx;
        for (int32_t j = 0; j < k; ++j) {
            const double *q = acc + (static_cast<int64_t>(r) * k + j) * 4;
            double v = (q[0] + q[1]) + (q[2] + q[3]);
            const double *aj = a + j * lda;
            for (int32_t i = 0; i < tail; ++i) v = std::fma(aj[i], xr[i], v);
            y[r * ldy + j] = v;
        }
    }
}

// log of four positive normal doubles at x into y.
QVRR_TARGET __attribute__((noinline)) void logBlock4(const double *x, double *y) {
    V4 a, sv, kd, l;
    std::memcpy(&a, x, sizeof(V4));
    halfLogArgs<U4>(a, sv, kd);
    halfLogSum(sv, kd, l);
    l += l;
    std::memcpy(y, &l, sizeof(V4));
}
