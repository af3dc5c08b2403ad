// The uniform conversions every family shares, as templates over the family's raw step.
// A family instantiates them with its own step function, so each conversion is one small
// function holding its own copy of the step: one draw costs one indirect call.
#ifndef QVNRUNIFORM_H
#define QVNRUNIFORM_H

#include <cmath>
#include <cstdint>

#include "qvmissing.h"

namespace qvnr {

inline constexpr double kTwoM32 = 0x1p-32;
inline constexpr double kTwoM53 = 0x1p-53;
inline constexpr double kTwoM64 = 0x1p-64;
// Draws an open form makes before it gives up. A usable state never needs that many: the
// longest run of unusable outputs any family gives from a state that can still give a usable
// value is 2^11 (SUBKEY64 with key 1 in the 53-bit form), so only a fixed point (a key of 0,
// the LEHMER state 0) reaches the bound. It then gives the missing value, never 0.0.
inline constexpr int kOpenDraws = 4096;

// ---- from 32-bit outputs ----

template <uint32_t (*Next)(void *)> double u32open(void *s) {
    uint32_t k = Next(s);
    for (int i = 1; k == 0 && i < kOpenDraws; ++i) k = Next(s);
    return k != 0 ? static_cast<double>(k) * kTwoM32 : qvMissing();
}
template <uint32_t (*Next)(void *)> double u32odd(void *s) {
    return (static_cast<double>(Next(s)) + 0.5) * kTwoM32;
}
template <uint32_t (*Next)(void *)> double u32oc(void *s) {
    return (static_cast<double>(Next(s)) + 1.0) * kTwoM32;
}
template <uint32_t (*Next)(void *)> double u32co(void *s) {
    return static_cast<double>(Next(s)) * kTwoM32;
}
template <uint32_t (*Next)(void *)> double u32cc(void *s) {
    uint32_t k = Next(s);
    return (static_cast<double>(k) + static_cast<double>(k & 1u)) * kTwoM32;
}

// ---- from the top 53 bits of 64-bit outputs ----

template <uint64_t (*Next)(void *)> double u53open(void *s) {
    uint64_t k = Next(s) >> 11;
    for (int i = 1; k == 0 && i < kOpenDraws; ++i) k = Next(s) >> 11;
    return k != 0 ? static_cast<double>(k) * kTwoM53 : qvMissing();
}
template <uint64_t (*Next)(void *)> double u53odd(void *s) {
    return static_cast<double>((Next(s) >> 11) | 1u) * kTwoM53;
}
template <uint64_t (*Next)(void *)> double u53oc(void *s) {
    return static_cast<double>((Next(s) >> 11) + 1u) * kTwoM53;
}
template <uint64_t (*Next)(void *)> double u53co(void *s) {
    return static_cast<double>(Next(s) >> 11) * kTwoM53;
}
template <uint64_t (*Next)(void *)> double u53cc(void *s) {
    uint64_t k = Next(s) >> 11;
    return static_cast<double>(k + (k & 1u)) * kTwoM53;
}

// ---- from whole 64-bit outputs ----

inline constexpr uint64_t kTop1024 = 0xFFFFFFFFFFFFFC00ull;

// Open (0, 1). A source that gives only 0 or values rounding to 1 ends after kOpenDraws
// draws with the missing value, as the 32- and 53-bit open forms do.
template <uint64_t (*Next)(void *)> double u64open(void *s) {
    for (int i = 0; i < kOpenDraws; ++i) {
        uint64_t x = Next(s);
        if (x == 0) continue;
        double u = static_cast<double>(x) * kTwoM64;
        if (u != 1.0) return u;
    }
    return qvMissing();
}
template <uint64_t (*Next)(void *)> double u64odd(void *s) {
    uint64_t v = Next(s) | 1u;
    if (v >= kTop1024) v <<= 54;
    return static_cast<double>(v) * kTwoM64;
}
template <uint64_t (*Next)(void *)> double u64oc(void *s) {
    return (static_cast<double>(Next(s)) + 1.0) * kTwoM64;
}
template <uint64_t (*Next)(void *)> double u64co(void *s) {
    uint64_t v = Next(s);
    if (v >= kTop1024) v <<= 54;
    return static_cast<double>(v) * kTwoM64;
}
template <uint64_t (*Next)(void *)> double u64cc(void *s) {
    return static_cast<double>(Next(s)) * kTwoM64;
}
// Full precision (0, 1], reaching the subnormal range. Sixteen zero outputs in a row (a stuck
// source) give the missing value, as the open forms do, never 0.0.
template <uint64_t (*Next)(void *)> double ufull(void *s) {
    int e = -64;
    uint64_t x = Next(s);
    while (x == 0) {
        e -= 64;
        if (e < -1074) return qvMissing();
        x = Next(s);
    }
    int z = __builtin_clzll(x);
    if (z > 0) {
        uint64_t y = Next(s);
        e -= z;
        x = (x << z) | (y >> (64 - z));
    }
    x |= 1u;
    return std::ldexp(static_cast<double>(x), e);
}

} // namespace qvnr

#endif
