// The short logarithm of the radial rows' kernels over vectors of any width V (U the unsigned
// integers of the same lanes), included by each form of the kernels (fmaV and QVRR_TARGET its
// own): every lane takes the same operations whatever the width, so every form gives the same
// bits. Not a header of its own: no include guard.

// Half the logarithm of positive normal doubles, a vector at a time, in two steps, so that the long chain of
// one vector is cut in two (the steps run in separate loops, which the processor
// overlaps across groups). x = 2^k z with z in [0.70703125, 1.4140625), and
// (log z)/2 = atanh(s) = s + s u P(u), s = (z - 1)/(z + 1) (|s| <= 0.1717, z - 1 exact),
// u = s^2, P(u) the series sum_i u^i/(2i + 3) by a polynomial of degree 6 (its error times u
// below 2^-57.5: tools/radial_log_coefficients.py); then k (ln2)/2 + atanh(s) in one
// rounding. Within 2.5 ulps (s takes two roundings). Any other bit pattern gives a finite
// value (with k from its bits), which the callers leave out.
constexpr double kP0 = 0x1.5555555555558p-2, kP1 = 0x1.99999999951f5p-3, kP2 = 0x1.2492492e0b70cp-3,
                 kP3 = 0x1.c71c62c42db89p-4, kP4 = 0x1.7462be245eae3p-4, kP5 = 0x1.39fd25d62ab23p-4,
                 kP6 = 0x1.2b6776a1bf0b9p-4;
// The first step: s and k.
template <class U, class V>
QVRR_TARGET __attribute__((always_inline)) inline void halfLogArgs(const V &x, V &sv, V &kd) {
    constexpr uint64_t kOff = 0x3fe6a00000000000ull;
    const U ix = reinterpret_cast<U>(x);
    // Biased by 2^62 so that the exponent comes from a logical shift: e = k + 1024.
    const U t = ix - (kOff - (uint64_t{1} << 62));
    const U e = t >> 52;
    const V z = reinterpret_cast<V>((t & ((uint64_t{1} << 52) - 1)) + kOff);
    kd = reinterpret_cast<V>(e + uint64_t{0x4338000000000000ull}) - (0x1.8p52 + 1024.0);
    const V one = V{} + 1.0;
    sv = (z - one) / (z + one);
}

// The second step: k (ln2)/2 + atanh(s), the series by Horner's rule.
template <class V>
QVRR_TARGET __attribute__((always_inline)) inline void halfLogSum(const V &sv, const V &kd, V &y) {
    const V u = sv * sv;
    V p = V{} + kP6, a;
    fmaV(p, p, u, (V{} + kP5));
    fmaV(p, p, u, (V{} + kP4));
    fmaV(p, p, u, (V{} + kP3));
    fmaV(p, p, u, (V{} + kP2));
    fmaV(p, p, u, (V{} + kP1));
    fmaV(p, p, u, (V{} + kP0));
    fmaV(a, sv * u, p, sv);
    fmaV(y, kd, (V{} + 0x1.62e42fefa39efp-2), a);
}

// The radial values c s^p (0.5 log s) of squared distances s (the log factor left out at or
// below the cut: a missing or infinite distance gives what c s^p (0.5 log s) gives) from the
// first step's s and k of each: p = P, or p when P is 0.
template <int P, class V>
QVRR_TARGET __attribute__((always_inline)) inline void
evenFinish(const V &s, const V &sv, const V &kd, double c, int32_t p, V &out) {
    const V cut = V{} + QVADD_RADIAL_LOG_CUT, one = V{} + 1.0;
    V l;
    halfLogSum(sv, kd, l);
    V v = V{} + c;
    if (P > 0)
        for (int32_t e = 0; e < P; ++e) v *= s;
    else
        for (int32_t e = 0; e < p; ++e) v *= s;
    out = v * (s > cut ? l : one);
}
