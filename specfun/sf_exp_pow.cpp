// Exponential and powers with floating-point traps.
//
// sfExp is Cody and Waite's rational exponential with their two-part range reduction;
// sfExpBlock runs the same steps four arguments at a time; sfPow squares integral powers up and takes non-integral ones by fdlibm's extra-precise
// log2 / exp2 algorithm (same constants and splitting), with its own end tests.
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "qvplatform.h"
#include "qvsf.h"
#include "specfun/sf_internal.h"

using namespace qvsf;

namespace {

constexpr double kExpRaise = 709.78271289339; // sfExp raises above this
// ln 2 = kLn2Hi + kLn2Lo to about 2^-80: 355/512 and the remainder.
constexpr double kLn2Hi = 0.693359375;
constexpr double kLn2Lo = -2.1219444005469058277e-4;

constexpr uint32_t hiWord(double x) {
    return static_cast<uint32_t>(std::bit_cast<uint64_t>(x) >> 32);
}
constexpr uint32_t loWord(double x) { return static_cast<uint32_t>(std::bit_cast<uint64_t>(x)); }
constexpr double fromWords(uint32_t hi, uint32_t lo) {
    return std::bit_cast<double>((static_cast<uint64_t>(hi) << 32) | lo);
}
constexpr double withHi(double x, uint32_t hi) { return fromWords(hi, loWord(x)); }
constexpr double clearLo(double x) { return fromWords(hiWord(x), 0); }

// fdlibm pow constants, given by their bit patterns.
constexpr double bp[2] = {1.0, 1.5};
constexpr double dp_h[2] = {0.0, fromWords(0x3FE2B803, 0x40000000)}; // 5.84962487220764160156e-01
constexpr double dp_l[2] = {0.0, fromWords(0x3E4CFDEB, 0x43CFD006)}; // 1.35003920212974897128e-08
constexpr double two53 = 9007199254740992.0;
// (3/2)(log(x) - 2s - 2/3 s^3) polynomial
constexpr double L1 = fromWords(0x3FE33333, 0x33333303); // 5.99999999999994648725e-01
constexpr double L2 = fromWords(0x3FDB6DB6, 0xDB6FABFF); // 4.28571428578550184252e-01
constexpr double L3 = fromWords(0x3FD55555, 0x518F264D); // 3.33333329818377432918e-01
constexpr double L4 = fromWords(0x3FD17460, 0xA91D4101); // 2.72728123808534006489e-01
constexpr double L5 = fromWords(0x3FCD864A, 0x93C9DB65); // 2.30660745775561754067e-01
constexpr double L6 = fromWords(0x3FCA7E28, 0x4A454EEF); // 2.06975017800338417784e-01
// 2^r polynomial
constexpr double P1 = fromWords(0x3FC55555, 0x5555553E);    // 1.66666666666666019037e-01
constexpr double P2 = fromWords(0xBF66C16C, 0x16BEBD93);    // -2.77777777770155933842e-03
constexpr double P3 = fromWords(0x3F11566A, 0xAF25DE2C);    // 6.61375632143793436117e-05
constexpr double P4 = fromWords(0xBEBBBD41, 0xC5D26BF1);    // -1.65339022054652515390e-06
constexpr double P5 = fromWords(0x3E663769, 0x72BEA4D0);    // 4.13813679705723846039e-08
constexpr double lg2 = fromWords(0x3FE62E42, 0xFEFA39EF);   // 6.93147180559945286227e-01
constexpr double lg2_h = fromWords(0x3FE62E43, 0x00000000); // 6.93147182464599609375e-01
constexpr double lg2_l = fromWords(0xBE205C61, 0x0CA86C39); // -1.90465429995776804525e-09
constexpr double ovt = 8.0085662595372944372e-17;           // -(1024 - log2(ovfl + .5 ulp))
constexpr double cp = fromWords(0x3FEEC709, 0xDC3A03FD);    // 2/(3 ln 2)
constexpr double cp_h = fromWords(0x3FEEC709, 0xE0000000);  // cp rounded to 24 bits
constexpr double cp_l = fromWords(0xBE3E2FE0, 0x145B01F5);  // tail of cp_h
constexpr double twom54 = qv::kQuarterUlp;                  // 2^-54

// fdlibm's scalbn for the only case the pow end needs: a normal z and a scale n that
// takes it into (or towards) the subnormal range, formed with one rounding.
double scaleDown(double z, int32_t n) {
    const uint32_t hx = hiWord(z);
    int32_t k = static_cast<int32_t>((hx & 0x7ff00000u) >> 20) + n;
    if (k > 0) return withHi(z, (hx & 0x800fffffu) | (static_cast<uint32_t>(k) << 20));
    if (k <= -54) return 0.0; // below the smallest subnormal after rounding (+0)
    k += 54;
    return withHi(z, (hx & 0x800fffffu) | (static_cast<uint32_t>(k) << 20)) * twom54;
}

// x^y for x > 0 (finite or +inf), y finite, not integral, |y| < 2^31.
double powCore(double x, double y) {
    if (isNaN(x)) return x;
    const uint32_t hy = hiWord(y);
    if (hy == 0x3fe00000u) return std::sqrt(x); // y = 0.5 (x > 0 here)
    uint32_t ix = hiWord(x) & 0x7fffffffu;
    const uint32_t lx = loWord(x);
    double ax = std::fabs(x);
    if ((ix == 0x7ff00000u && lx == 0) || (ix == 0x3ff00000u && lx == 0)) { // +inf or 1
        double z = ax;
        if (static_cast<int32_t>(hy) < 0) z = 1.0 / z;
        return z;
    }

    int32_t n = 0;
    if (ix < 0x00100000u) { // subnormal x
        ax *= two53;
        n -= 53;
        ix = hiWord(ax);
    }
    n += static_cast<int32_t>(ix >> 20) - 0x3ff;
    const uint32_t j0 = ix & 0x000fffffu;
    ix = j0 | 0x3ff00000u;
    int k;
    if (j0 <= 0x3988Eu) {
        k = 0; // |x| < sqrt(3/2)
    } else if (j0 < 0xBB67Au) {
        k = 1; // |x| < sqrt(3)
    } else {
        k = 0;
        n += 1;
        ix -= 0x00100000u;
    }
    ax = withHi(ax, ix);

    // log2(ax) in extra precision: s = (ax - bp)/(ax + bp)
    double u = ax - bp[k];
    double v = 1.0 / (ax + bp[k]);
    const double ss = u * v;
    const double s_h = clearLo(ss);
    double t_h =
        fromWords(((ix >> 1) | 0x20000000u) + 0x00080000u + (static_cast<uint32_t>(k) << 18), 0);
    double t_l = ax - (t_h - bp[k]);
    const double s_l = v * ((u - s_h * t_h) - s_h * t_l);
    double s2 = ss * ss;
    double r = s2 * s2 * (L1 + s2 * (L2 + s2 * (L3 + s2 * (L4 + s2 * (L5 + s2 * L6)))));
    r += s_l * (s_h + ss);
    s2 = s_h * s_h;
    t_h = clearLo(3.0 + s2 + r);
    t_l = r - ((t_h - 3.0) - s2);
    u = s_h * t_h;
    v = s_l * t_h + t_l * ss;
    double p_h = clearLo(u + v);
    double p_l = v - (p_h - u);
    const double z_h = cp_h * p_h;
    const double z_l = cp_l * p_h + p_l * cp + dp_l[k];
    double t = static_cast<double>(n);
    const double t1 = clearLo(((z_h + z_l) + dp_h[k]) + t);
    const double t2 = z_l - (((t1 - t) - dp_h[k]) - z_h);

    // y * log2(x) = p_h + p_l
    const double y1 = clearLo(y);
    p_l = (y - y1) * t1 + y * t2;
    p_h = y1 * t1;
    double z = p_l + p_h;
    const int32_t j = static_cast<int32_t>(hiWord(z));
    const uint32_t i = loWord(z);
    if (j >= 0x40900000) { // z >= 1024: overflow
        if (((static_cast<uint32_t>(j) - 0x40900000u) | i) != 0) return kMissing;
        if (p_l + ovt > z - p_h) return kMissing;
    } else if ((static_cast<uint32_t>(j) & 0x7fffffffu) >= 0x4090cc00u) { // z <= -1075: underflow
        if (((static_cast<uint32_t>(j) - 0xc090cc00u) | i) != 0) return 0.0;
        if (p_l <= z - p_h) return 0.0;
    }

    // 2^(p_h + p_l)
    const uint32_t ia = static_cast<uint32_t>(j) & 0x7fffffffu;
    int32_t kk = static_cast<int32_t>(ia >> 20) - 0x3ff;
    int32_t m = 0;
    if (ia > 0x3fe00000u) { // |z| > 0.5: split off the integer part m
        const uint32_t nn = static_cast<uint32_t>(j) + (0x00100000u >> (kk + 1));
        kk = static_cast<int32_t>((nn & 0x7fffffffu) >> 20) - 0x3ff;
        t = fromWords(nn & ~(0x000fffffu >> kk), 0);
        m = static_cast<int32_t>(((nn & 0x000fffffu) | 0x00100000u) >> (20 - kk));
        if (j < 0) m = -m;
        p_h -= t;
    }
    t = clearLo(p_l + p_h);
    u = t * lg2_h;
    v = (p_l - (t - p_h)) * lg2 + t * lg2_l;
    z = u + v;
    const double w = v - (z - u);
    t = z * z;
    const double tt = z - t * (P1 + t * (P2 + t * (P3 + t * (P4 + t * P5))));
    r = (z * tt) / (tt - 2.0) - (w + z * w);
    z = 1.0 - (r - z);
    const int32_t jz =
        static_cast<int32_t>(hiWord(z)) + static_cast<int32_t>(static_cast<uint32_t>(m) << 20);
    if ((jz >> 20) <= 0) return scaleDown(z, m);
    return withHi(z, static_cast<uint32_t>(jz));
}

// r = x^m by repeated squaring (m >= 0), no overflow test.
inline double squareUp(double x, uint32_t m) {
    double r = 1.0;
    for (;;) {
        if (m & 1u) r *= x;
        m >>= 1;
        if (m == 0) break;
        x *= x;
    }
    return r;
}

} // namespace

double sfExp(double x) {
    if (isNaN(x)) return x;
    if (x > kExpRaise) {
        qvPlatformRaise(QV_EXC_FLT_OVERFLOW, 0);
        // Resumed: the computation below would give +inf for every argument whose integer
        // part still fits 32 bits; give +inf directly so larger ones convert nothing.
        return HUGE_VAL;
    }
    if (x < kExpLow) return 0.0;
    if (std::fabs(x) < 2.710505e-20) return 1.0;
    // The nearest integer to |x| / ln 2 (a non-negative argument: adding 0.5 rounds it).
    // NOLINTNEXTLINE(bugprone-incorrect-roundings)
    int32_t n = static_cast<int32_t>(std::fabs(x) * 1.4426950408889634 + 0.5);
    if (x < 0) n = -n;
    // Two-part reduction (Cody and Waite): n C1 is exact (C1 has 9 significant bits, |n| <=
    // 1075) and so is x - n C1 where they are close; one constant ln 2 would leave r off by
    // n (ln 2 - its double), enough to round e^x to +inf just below log DBL_MAX.
    const double dn = static_cast<double>(n);
    const double r = (x - dn * kLn2Hi) - dn * kLn2Lo;
    const double z = r * r;
    const double p = ((1.6520330026827912e-05 * z + 0.006943600015117929) * z + 0.25) * r;
    const double q = (0.0004958628849054413 * z + 0.05555386669690012) * z + 0.5;
    const double m = 0.5 + p / (q - p); // e^r / 2
    // 2^(n+1) from its bits while it is a normal number; the product is then the same single
    // rounding ldexp makes. Only the top (n + 1 = 1024, 1025) needs ldexp's two steps.
    const int32_t e = n + 1;
    if (e > 1023 || e < -1022) return std::ldexp(m, e);
    return m * std::bit_cast<double>(static_cast<uint64_t>(e + 1023) << 52);
}

namespace {

// sfExp over four arguments at once: the same reduction and rational form, each step the
// same single rounding (the unit is built without fused multiply-adds), so the same bits.
// Lanes outside the plain range (a NaN, beyond [kExpLow, kExpRaise], |x| < 2.710505e-20,
// or a scale 2^(n+1) that is not a normal double) are taken by sfExp itself.
__attribute__((target("avx2"))) void expBlockAvx2(const double *x, double *out, int64_t n) {
    const __m256d lo = _mm256_set1_pd(kExpLow), hi = _mm256_set1_pd(kExpRaise);
    const __m256d tiny = _mm256_set1_pd(2.710505e-20);
    const __m256d nLo = _mm256_set1_pd(-1023.0), nHi = _mm256_set1_pd(1022.0);
    const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
    const __m256d zero = _mm256_setzero_pd();
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(x + i);
        const __m256d a = _mm256_and_pd(v, absMask);
        const __m256d t = _mm256_add_pd(_mm256_mul_pd(a, _mm256_set1_pd(1.4426950408889634)),
                                        _mm256_set1_pd(0.5));
        const __m128i n32 = _mm256_cvttpd_epi32(t);
        const __m256d dt = _mm256_cvtepi32_pd(n32);
        const __m256d neg = _mm256_cmp_pd(v, zero, _CMP_LT_OQ);
        const __m256d dn = _mm256_blendv_pd(dt, _mm256_sub_pd(zero, dt), neg);
        __m256d plain =
            _mm256_and_pd(_mm256_cmp_pd(v, lo, _CMP_GE_OQ), _mm256_cmp_pd(v, hi, _CMP_LE_OQ));
        plain = _mm256_and_pd(plain, _mm256_cmp_pd(a, tiny, _CMP_GE_OQ));
        plain = _mm256_and_pd(plain, _mm256_and_pd(_mm256_cmp_pd(dn, nLo, _CMP_GE_OQ),
                                                   _mm256_cmp_pd(dn, nHi, _CMP_LE_OQ)));
        const __m256d r = _mm256_sub_pd(_mm256_sub_pd(v, _mm256_mul_pd(dn, _mm256_set1_pd(kLn2Hi))),
                                        _mm256_mul_pd(dn, _mm256_set1_pd(kLn2Lo)));
        const __m256d z = _mm256_mul_pd(r, r);
        __m256d p = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(1.6520330026827912e-05), z),
                                  _mm256_set1_pd(0.006943600015117929));
        p = _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(p, z), _mm256_set1_pd(0.25)), r);
        __m256d q = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(0.0004958628849054413), z),
                                  _mm256_set1_pd(0.05555386669690012));
        q = _mm256_add_pd(_mm256_mul_pd(q, z), _mm256_set1_pd(0.5));
        const __m256d m = _mm256_add_pd(_mm256_set1_pd(0.5), _mm256_div_pd(p, _mm256_sub_pd(q, p)));
        // 2^(n+1) from its bits: n from dn (exact), e + 1023 in the exponent field.
        const __m128i e =
            _mm_add_epi32(_mm256_cvtpd_epi32(_mm256_and_pd(dn, plain)), _mm_set1_epi32(1024));
        const __m256d scale = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_cvtepi32_epi64(e), 52));
        _mm256_storeu_pd(out + i, _mm256_mul_pd(m, scale));
        const int ok = _mm256_movemask_pd(plain);
        if (ok != 0xF)
            for (int j = 0; j < 4; ++j)
                if (!(ok & (1 << j))) out[i + j] = sfExp(x[i + j]);
    }
    for (; i < n; ++i) out[i] = sfExp(x[i]);
}

} // namespace

void sfExpBlock(const double *x, double *out, int64_t n) {
    static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    if (avx2) {
        expBlockAvx2(x, out, n);
        return;
    }
    for (int64_t i = 0; i < n; ++i) out[i] = sfExp(x[i]);
}

double sfPow(double x, double y) {
    if (x == 0.0) return y == 0.0 ? 1.0 : 0.0;
    if (isNaN(y)) return y; // no integer conversion of a NaN exponent
    if (y < -2147483647.0 || y > 2147483647.0) {
        if (x < 0) {
            qvPlatformRaise(QV_EXC_POW_DOMAIN, 0);
            return DBL_MAX;
        }
        const double t = std::log(x) * y;
        if (t > kExpHigh) {
            qvPlatformRaise(QV_EXC_FLT_OVERFLOW, 0);
            return DBL_MAX;
        }
        if (t < kExpLow) return 0.0;
        return sfExp(t);
    }
    const int32_t n = static_cast<int32_t>(y);
    if (y == static_cast<double>(n)) {
        if (n < 0) x = 1.0 / x;
        return squareUp(x, n < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(n))
                                 : static_cast<uint32_t>(n));
    }
    if (x < 0) {
        qvPlatformRaise(QV_EXC_POW_DOMAIN, 0);
        return DBL_MAX;
    }
    return powCore(x, y);
}

double sfPowChecked(double x, double y, uint32_t *status) {
    if (x == 0.0) {
        if (y > 0) {
            *status = 0;
            return 0.0;
        }
        *status = 3;
        return kMissing;
    }
    if (y == 1.0) {
        *status = 0;
        return x;
    }
    if (y == 0.0) {
        *status = 0;
        return 1.0;
    }
    const bool neg = x < 0;
    const double a = std::fabs(x);
    const double b = std::fabs(y);
    bool integral = false, odd = false;
    uint32_t n = 0;
    if (b < 2147483647.0) {
        n = static_cast<uint32_t>(b);
        integral = static_cast<double>(n) == b;
        odd = (n & 1u) != 0;
    }
    if (neg && !integral) {
        *status = 2;
        return kMissing;
    }
    if (a == 1.0) {
        *status = 0;
        return (neg && odd) ? -1.0 : 1.0;
    }
    if (b >= qv::kSquareCap) {
        if ((a > 1) == (y > 0)) {
            *status = 1;
            return kMissing;
        }
        *status = 0;
        return 0.0;
    }
    const double t = 1.0000000000000007 * y * std::log(a);
    if (t >= kExpHigh) {
        *status = 1;
        return kMissing;
    }
    *status = 0;
    if (t <= kExpLow) return 0.0;
    double r;
    if (integral && std::fabs(t) < 72.0873067782343) {
        r = squareUp(a, n);
        if (y < 0) r = 1.0 / r;
    } else {
        r = sfPow(a, y);
    }
    return (neg && odd) ? -r : r;
}
