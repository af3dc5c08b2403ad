// Natural logarithm of one double and of blocks of doubles, four at a time.
//
// x = 2^k z with z in [0.70703125, 1.4140625) from the bits of x; a table of 128 intervals of
// z gives a reciprocal centre invc with 11 significant bits and log(1/invc) in two parts
// (tools/specfun_log_table.py). With z_hi the leading 42 bits of z and z_lo the rest,
// r = z invc - 1 = (z_hi invc - 1) + z_lo invc with both parts exact, and
//   log x = k ln2 + log(1/invc) + log(1 + r),
// where k ln2_hi + log(1/invc)_hi is exact, r is rounded with its error kept, its sum with
// the table part is split exactly by a fast two-sum (the table part is 0 or the larger), and
// log(1 + r) - r is the Taylor series to r^9 (|r| <= 2^-7; the next term is below 2^-12 ulp
// of the result). All smaller parts are added in one low word, so the result is rounded once
// from an error of a few hundredths of an ulp: within 0.52 ulp, and correctly rounded but for
// arguments that fall that close to a midpoint.
//
// The four-lane body is written over GCC vector types and compiled twice (AVX2 and the base
// instruction set); the one-lane form is the same body on one-element vectors. Every lane
// takes the same operations in the same order (the library is built without contraction into
// fused multiply-adds), so all forms give the same bits.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "packed_simd.h"
#include "qvsf.h"
#include "sf_log_table.h"

namespace {

template <int N> struct Lanes {
    typedef double V __attribute__((vector_size(8 * N)));
    typedef int64_t I __attribute__((vector_size(8 * N)));
    typedef uint64_t U __attribute__((vector_size(8 * N)));
};

constexpr uint64_t kOff = 0x3fe6a00000000000ull;
constexpr uint64_t kExpField = 0x0010000000000000ull; // the least normal double's bits
constexpr uint64_t kInfBits = 0x7ff0000000000000ull;

// Taylor coefficients of log(1 + r) - r.
constexpr double kA2 = -0.5, kA3 = 0x1.5555555555555p-2, kA4 = -0.25, kA5 = 0x1.999999999999ap-3,
                 kA6 = -0x1.5555555555555p-3, kA7 = 0x1.2492492492492p-3, kA8 = -0.125,
                 kA9 = 0x1.c71c71c71c71cp-4;

// The table row at a byte offset.
inline const double *rowAt(int64_t offset) {
    return reinterpret_cast<const double *>(reinterpret_cast<const char *>(sflog::kTable) + offset);
}

// The table rows of the N lanes' intervals: invc and the two parts of log(1/invc).
template <int N> struct Rows {
    using V = typename Lanes<N>::V;
    using I = typename Lanes<N>::I;
    __attribute__((always_inline)) static inline void load(const I &at, V &invc, V &lch, V &lcl) {
        const double *row = rowAt(at[0]);
        invc[0] = row[0];
        lch[0] = row[1];
        lcl[0] = row[2];
    }
};
// Four whole rows through registers, transposed (no lane goes through memory).
template <> struct Rows<4> {
    using V = Lanes<4>::V;
    using I = Lanes<4>::I;
    __attribute__((always_inline)) static inline void load(const I &at, V &invc, V &lch, V &lcl) {
        V r0, r1, r2, r3;
        std::memcpy(&r0, rowAt(at[0]), sizeof(V));
        std::memcpy(&r1, rowAt(at[1]), sizeof(V));
        std::memcpy(&r2, rowAt(at[2]), sizeof(V));
        std::memcpy(&r3, rowAt(at[3]), sizeof(V));
        const V t0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6);
        const V t1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);
        const V t2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6);
        const V t3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
        invc = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
        lcl = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        lch = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    }
};

// log of N positive normal doubles x (or subnormals scaled by 2^52 with kAdjust -52) into y.
template <int N>
__attribute__((always_inline)) inline void logLanes(const double *x, int64_t kAdjust, double *y) {
    using V = typename Lanes<N>::V;
    using I = typename Lanes<N>::I;
    using U = typename Lanes<N>::U;
    V xv;
    std::memcpy(&xv, x, sizeof(V));
    const U ix = reinterpret_cast<U>(xv);
    // Biased by 2^62 so that the exponent comes from a logical shift: e = k + 1024.
    const U t = ix - (kOff - (uint64_t{1} << 62));
    const U e = t >> 52;
    // Byte offset of the interval's row (bits 45..51 of t, 32 bytes a row).
    const I at = reinterpret_cast<I>((t >> 40) & (127u << 5));
    const U iz = (t & ((uint64_t{1} << 52) - 1)) + kOff;
    const V z = reinterpret_cast<V>(iz);
    const V zh = reinterpret_cast<V>(iz & ~uint64_t{0x7ff});
    // k as a double: 1.5 2^52 + m has the bits of 1.5 2^52 plus m for |m| < 2^51.
    const V kd =
        reinterpret_cast<V>(e + uint64_t{0x4338000000000000ull + static_cast<uint64_t>(kAdjust)}) -
        (0x1.8p52 + 1024.0);
    V invc, lch, lcl;
    Rows<N>::load(at, invc, lch, lcl);
    const V zl = z - zh;
    const V rh = zh * invc - 1.0; // exact
    const V rl = zl * invc;       // exact
    const V r = rh + rl;
    const V re = (rh - r) + rl; // exact: r is exact itself whenever |rh| < |rl|
    const V r2 = r * r;
    const V q = (kA2 + r * kA3) + r2 * (kA4 + r * kA5) +
                (r2 * r2) * ((kA6 + r * kA7) + r2 * (kA8 + r * kA9));
    const V p = r2 * q;
    const V t1 = kd * sflog::kLn2Hi + lch; // exact
    const V sh = t1 + r;
    const V sl = r - (sh - t1);
    const V lo = ((kd * sflog::kLn2Lo + lcl) + (sl + re)) + p;
    const V out = sh + lo;
    std::memcpy(y, &out, sizeof(V));
}

// Arguments outside the positive normal doubles, as the C library's log gives them (with its
// floating-point flags): 0 gives -inf (division by zero), a negative value NaN (invalid), +inf
// itself, a NaN a quiet NaN; subnormals go through the kernel scaled by 2^52.
double logSpecial(double x) {
    if (std::isnan(x)) return x + x;
    if (x == 0.0) return -1.0 / std::fabs(x);
    if (x < 0.0) return (x - x) / (x - x);
    if (std::isinf(x)) return x;
    const double s = x * 0x1p52;
    double y;
    logLanes<1>(&s, -52, &y);
    return y;
}

inline bool special(uint64_t bits) { return bits - kExpField >= kInfBits - kExpField; }

double logOne(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    if (special(b)) return logSpecial(x);
    double y;
    logLanes<1>(&x, 0, &y);
    return y;
}

// A group of four with a lane outside the positive normals: those lanes the slow way, the
// others through the kernel with 1.0 in the special lanes' place meanwhile.
__attribute__((noinline)) void logGroupSpecial(const double *x, double *y) {
    double in[4], out[4];
    bool bad[4];
    for (int j = 0; j < 4; ++j) {
        uint64_t b;
        std::memcpy(&b, x + j, sizeof b);
        bad[j] = special(b);
        in[j] = bad[j] ? 1.0 : x[j];
    }
    logLanes<4>(in, 0, out);
    for (int j = 0; j < 4; ++j) y[j] = bad[j] ? logSpecial(x[j]) : out[j];
}

// Whether one of the N doubles at p lies outside [DBL_MIN, inf).
template <int N> __attribute__((always_inline)) inline bool anyOutside(const double *p) {
    using I = typename Lanes<4>::I;
    using U = typename Lanes<4>::U;
    I bad = {0, 0, 0, 0};
    for (int g = 0; g < N; g += 4) {
        U b;
        std::memcpy(&b, p + g, sizeof b);
        bad |= (b - kExpField) >= (kInfBits - kExpField);
    }
    bad |= __builtin_shufflevector(bad, bad, 2, 3, 0, 1);
    bad |= __builtin_shufflevector(bad, bad, 1, 0, 3, 2);
    return bad[0] != 0;
}

__attribute__((always_inline)) inline void logBlockBody(const double *x, int64_t n, double *y) {
    int64_t i = 0;
    // Two groups at a time: their independent chains overlap.
    for (; i + 8 <= n; i += 8) {
        if (anyOutside<8>(x + i)) {
            for (int64_t g = i; g < i + 8; g += 4)
                if (anyOutside<4>(x + g))
                    logGroupSpecial(x + g, y + g);
                else
                    logLanes<4>(x + g, 0, y + g);
            continue;
        }
        logLanes<4>(x + i, 0, y + i);
        logLanes<4>(x + i + 4, 0, y + i + 4);
    }
    for (; i + 4 <= n; i += 4) {
        if (anyOutside<4>(x + i))
            logGroupSpecial(x + i, y + i);
        else
            logLanes<4>(x + i, 0, y + i);
    }
    for (; i < n; ++i) y[i] = logOne(x[i]);
}

__attribute__((noinline, target("avx2"))) void logBlockAvx2(const double *x, int64_t n, double *y) {
    logBlockBody(x, n, y);
}

__attribute__((noinline)) void logBlockBase(const double *x, int64_t n, double *y) {
    logBlockBody(x, n, y);
}

} // namespace

double sfLog(double x) { return logOne(x); }

void sfLogBlock(const double *x, int64_t n, double *y) {
    if (qvpacked::cpuHasAvx2())
        logBlockAvx2(x, n, y);
    else
        logBlockBase(x, n, y);
}

void sfLogBlockBase(const double *x, int64_t n, double *y) { logBlockBase(x, n, y); }
