// Radial values and their projection for the design rows of terms of two or more covariates
// (task 6): the values of a block of points to a piece of the knots, then the block projected
// on the kept eigenvectors by a register-blocked kernel of fused multiply-adds (workers run
// it for every row at once: no BLAS call, whose lock they would queue on).
//
// Every path gives the same bits: the AVX2 form uses the processor's fused multiply-add, the
// form for processors without it std::fma lane by lane, over one body (radial_rows_body.h);
// the file is built without contraction (CMakeLists.txt) so that no other product and sum is
// fused. Each projected value sums its knots in a fixed order, whatever the block or the
// thread count. The logarithm of even d is a short one of its own (within 2.5 ulps).
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "packed_simd.h"
#include "qvadd_radial.h"

#define QVRR_SPLAT(v)                                                                              \
    V4 { (v), (v), (v), (v) }

namespace {

namespace wide {

#define QVRR_TARGET __attribute__((target("avx2,fma")))

QVRR_TARGET __attribute__((always_inline)) inline void
fmaV(qvpacked::V4 &out, const qvpacked::V4 &a, const qvpacked::V4 &b, const qvpacked::V4 &c) {
    out = reinterpret_cast<qvpacked::V4>(_mm256_fmadd_pd(
        reinterpret_cast<__m256d>(a), reinterpret_cast<__m256d>(b), reinterpret_cast<__m256d>(c)));
}

QVRR_TARGET __attribute__((always_inline)) inline void sqrtV(qvpacked::V4 &out,
                                                             const qvpacked::V4 &a) {
    out = reinterpret_cast<qvpacked::V4>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(a)));
}

#include "radial_rows_body.h"

#undef QVRR_TARGET

} // namespace wide

namespace pairs {

#define QVRR_TARGET __attribute__((target("avx512f,avx2,fma")))

#include "radial_rows_pairs.h"

#undef QVRR_TARGET

} // namespace pairs

namespace base {

#define QVRR_TARGET

__attribute__((always_inline)) inline void fmaV(qvpacked::V4 &out, const qvpacked::V4 &a,
                                                const qvpacked::V4 &b, const qvpacked::V4 &c) {
    qvpacked::V4 v;
    for (int l = 0; l < 4; ++l) v[l] = std::fma(a[l], b[l], c[l]);
    out = v;
}

__attribute__((always_inline)) inline void sqrtV(qvpacked::V4 &out, const qvpacked::V4 &a) {
    qvpacked::V4 v;
    for (int l = 0; l < 4; ++l) v[l] = std::sqrt(a[l]);
    out = v;
}

#include "radial_rows_body.h"

#undef QVRR_TARGET

} // namespace base

// True when the processor runs the AVX2 form with fused multiply-add; tested once.
bool wideFma() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
    }();
    return has;
}

// True when the processor runs the AVX-512F form of two covariates' pieces; tested once.
bool widePairs() {
    static const bool has = [] {
        __builtin_cpu_init();
        return wideFma() && __builtin_cpu_supports("avx512f") != 0;
    }();
    return has;
}

// The even-d exponent p = m - d/2 (d even) or m - (d + 1)/2 (d odd).
int32_t radialPower(const QVADDTerm *t) {
    const int32_t d = t->nCovariates, m = t->penaltyOrder;
    return d % 2 == 0 ? m - d / 2 : m - (d + 1) / 2;
}

} // namespace

void qvaddRadialRows(const QVADDTerm *t, int32_t rows, const double *x, int64_t ldx, int32_t from,
                     int32_t count, double *ev, int64_t ldev, bool portable) {
    const QVADDSplineBasis *b = t->basis;
    const int32_t d = t->nCovariates, p = radialPower(t);
    const double c = b->radialConst;
    const double *kn = b->knots + static_cast<int64_t>(from) * d;
    const bool fast = !portable && wideFma();
    const int32_t c4 = count & ~3;
    if (d % 2 == 0) {
        if (d == 2) {
            // The knots' coordinates apart, a piece at a time.
            constexpr int32_t kPiece = wide::kRowsPiece;
            alignas(32) double kx[kPiece], ky[kPiece];
            for (int32_t i0 = 0; i0 < c4; i0 += kPiece) {
                const int32_t len = c4 - i0 < kPiece ? c4 - i0 : kPiece;
                for (int32_t i = 0; i < len; ++i) {
                    kx[i] = kn[2 * (i0 + i)];
                    ky[i] = kn[2 * (i0 + i) + 1];
                }
                if (fast)
                    wide::planeRows(kx, ky, len, rows, x, ldx, c, p, ev + i0, ldev);
                else
                    base::planeRows(kx, ky, len, rows, x, ldx, c, p, ev + i0, ldev);
            }
        }
        // The rest (all of it above two covariates) from the squared distances, in fours
        // padded past the count.
        for (int32_t r = 0; r < rows; ++r) {
            const double *xr = x + r * ldx;
            double *er = ev + r * ldev;
            for (int32_t i0 = d == 2 ? c4 : 0; i0 < count; i0 += 4) {
                alignas(32) double s[4] = {0.0, 0.0, 0.0, 0.0};
                const int32_t n = count - i0 < 4 ? count - i0 : 4;
                for (int32_t i = 0; i < n; ++i)
                    s[i] = qvaddSquaredDistance(xr, kn + static_cast<int64_t>(i0 + i) * d, d);
                if (fast)
                    wide::evenInPlace(s, 4, c, p);
                else
                    base::evenInPlace(s, 4, c, p);
                std::memcpy(er + i0, s, sizeof(double) * static_cast<size_t>(n));
            }
        }
        return;
    }
    // Up to 7 covariates four knots at a time, their coordinates apart a piece at a time.
    constexpr int32_t kOddMax = 7, kPiece = wide::kRowsPiece;
    int32_t done = 0;
    if (d <= kOddMax) {
        alignas(32) double kc[kOddMax * kPiece];
        for (int32_t i0 = 0; i0 < c4; i0 += kPiece) {
            const int32_t len = c4 - i0 < kPiece ? c4 - i0 : kPiece;
            for (int32_t i = 0; i < len; ++i)
                for (int32_t l = 0; l < d; ++l)
                    kc[l * len + i] = kn[static_cast<int64_t>(i0 + i) * d + l];
            if (fast)
                wide::oddRows(kc, d, len, rows, x, ldx, c, p, ev + i0, ldev);
            else
                base::oddRows(kc, d, len, rows, x, ldx, c, p, ev + i0, ldev);
        }
        done = c4;
    }
    for (int32_t r = 0; r < rows; ++r) {
        const double *xr = x + r * ldx, *kr = kn + static_cast<int64_t>(done) * d;
        double *er = ev + r * ldev;
        for (int32_t i = done; i < count; ++i, kr += d) {
            const double r2 = qvaddSquaredDistance(xr, kr, d);
            double v = c;
            for (int32_t e = 0; e < p; ++e) v *= r2;
            er[i] = v * std::sqrt(r2);
        }
    }
}

void qvaddRadialLogBlock(const double *x, int32_t n, double *y, bool portable) {
    const bool fast = !portable && wideFma();
    for (int32_t i = 0; i < n; i += 4) {
        alignas(32) double a[4] = {1.0, 1.0, 1.0, 1.0}, l[4];
        const int32_t m = n - i < 4 ? n - i : 4;
        for (int32_t j = 0; j < m; ++j) a[j] = x[i + j];
        if (fast)
            wide::logBlock4(a, l);
        else
            base::logBlock4(a, l);
        for (int32_t j = 0; j < m; ++j) y[i + j] = l[j];
    }
}

void qvaddRadialProjectAcc(int32_t c, int32_t k, const double *a, int64_t lda, const double *x,
                           int64_t ldx, int32_t rows, double *acc, bool portable) {
    if (c <= 0 || k <= 0 || rows <= 0) return;
    if (!portable && wideFma())
        wide::projectAcc(c, k, a, lda, x, ldx, rows, acc);
    else
        base::projectAcc(c, k, a, lda, x, ldx, rows, acc);
}

void qvaddRadialProjectEnd(int32_t tail, int32_t k, const double *a, int64_t lda, const double *x,
                           int64_t ldx, int32_t rows, const double *acc, double *y, int64_t ldy,
                           bool portable) {
    if (!portable && wideFma())
        wide::projectEnd(tail, k, a, lda, x, ldx, rows, acc, y, ldy);
    else
        base::projectEnd(tail, k, a, lda, x, ldx, rows, acc, y, ldy);
}

void qvaddRadialPieceAcc(const QVADDTerm *t, int32_t rows, const double *x, int64_t ldx,
                         int32_t from, int32_t count, const double *a, int64_t lda, double *ev,
                         double *acc, bool portable) {
    const int32_t k = qvaddTermBasisSize(t);
    if (t->nCovariates != 2 || portable || !widePairs() || count > pairs::kPairPiece || rows < 2) {
        qvaddRadialRows(t, rows, x, ldx, from, count, ev, count, portable);
        qvaddRadialProjectAcc(count, k, a, lda, ev, count, rows, acc, portable);
        return;
    }
    // The knots' coordinates apart, then two points at a time; an odd last point alone.
    alignas(64) double kx[pairs::kPairPiece], ky[pairs::kPairPiece];
    const double *kn = t->basis->knots + 2 * static_cast<int64_t>(from);
    for (int32_t i = 0; i < count; ++i) {
        kx[i] = kn[2 * i];
        ky[i] = kn[2 * i + 1];
    }
    const int32_t np = rows / 2;
    pairs::pairRows(kx, ky, count, np, x, ldx, t->basis->radialConst, radialPower(t), ev);
    pairs::pairProject(count, k, a, lda, ev, np, acc);
    if (rows % 2 != 0) {
        const int32_t r = rows - 1;
        qvaddRadialRows(t, 1, x + r * ldx, ldx, from, count, ev, count);
        qvaddRadialProjectAcc(count, k, a, lda, ev, count, 1,
                              acc + static_cast<int64_t>(r) * k * 4);
    }
}
