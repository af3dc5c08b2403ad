/* Named floating-point constants shared by the engine, the reference host and the tests.
 * C++ only. Several algorithms were tuned with constants written in 16 significant decimal
 * digits; those decimal forms are not the powers of two they stand for but lie two units in
 * the last place above them, and code that uses them keeps them bit for bit (the `...Dec`
 * names). New code takes the exact forms. */
#ifndef QVCONST_H
#define QVCONST_H

#include <cfloat>

namespace qv {

/* Machine epsilon 2^-52 and its halves, exact. */
inline constexpr double kEpsilon = 0x1p-52;    /* 2.220446049250313e-16 */
inline constexpr double kHalfUlp = 0x1p-53;    /* 1.1102230246251565e-16 */
inline constexpr double kQuarterUlp = 0x1p-54; /* 5.551115123125783e-17 */

/* The same written as 2.220446049250314e-16, 1.110223024625157e-16, 5.551115123125785e-17
 * and 8.881784197001256e-16 (= 4 kEpsilonDec): each two ulps above its power of two. */
inline constexpr double kEpsilonDec = 0x1.0000000000002p-52;
inline constexpr double kHalfUlpDec = 0x1.0000000000002p-53;
inline constexpr double kQuarterUlpDec = 0x1.0000000000002p-54;
inline constexpr double kFourEpsilonDec = 0x1.0000000000002p-50;

/* Smallest normal double, exact, and as written 2.225073858507202e-308 (one ulp above). */
inline constexpr double kSmallestNormal = DBL_MIN; /* 2.2250738585072014e-308 */
inline constexpr double kSmallestNormalDec = 0x1.0000000000001p-1022;

/* Square root of DBL_MAX, exact (rounded down), and the cap 1.3407807929943e154 that running
 * sums, sentinels and squares are held below (135 ulps above the root, so its square
 * overflows). */
inline constexpr double kSqrtDblMax = 0x1.fffffffffffffp+511; /* 1.3407807929942596e154 */
inline constexpr double kSquareCap = 0x1.0000000000087p+512;  /* 1.3407807929943e154 */

/* exp(x) is finite for x <= kExpHigh (log DBL_MAX to 15 digits) and is returned as 0 for
 * x < kExpLow (no subnormal results). */
inline constexpr double kExpHigh = 709.782712893384;
inline constexpr double kExpLow = -708.3964185;

/* Below this, r^2 is treated as 0 in radial and log terms (about the square root of the
 * smallest normal). */
inline constexpr double kSqrtSmallestNormal = 1.491668147e-154;

/* sqrt(kHalfUlpDec) as written 1.053671212772351e-08 (one ulp above sqrt(2^-53)): the floor of
 * step and probability tolerances of the root and quantile searches. */
inline constexpr double kSqrtHalfUlpDec = 0x1.6a09e667f3bcep-27;

/* log sqrt(2 pi) as written 0.9189385332046728 (one ulp above the rounded value). */
inline constexpr double kHalfLogTwoPiDec = 0x1.d67f1c864beb5p-1;

/* log(2 pi) and log(pi) as the algorithms write them. */
inline constexpr double kLogTwoPi = 1.8378770664093456;
inline constexpr double kLogPi = 1.1447298858494002;

/* 2^64, for converting 64-bit generator words to doubles. */
inline constexpr double kTwo64 = 0x1p64;

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;

/* The decimal forms as the algorithms write them. */
static_assert(kEpsilon == 2.220446049250313e-16 && kEpsilonDec == 2.220446049250314e-16);
static_assert(kHalfUlpDec == 1.110223024625157e-16 && kQuarterUlpDec == 5.551115123125785e-17);
static_assert(kFourEpsilonDec == 8.881784197001256e-16);
static_assert(kSmallestNormalDec == 2.225073858507202e-308);
static_assert(kSquareCap == 1.3407807929943e+154 && kSqrtDblMax == 1.3407807929942596e154);
static_assert(kSqrtHalfUlpDec == 1.053671212772351e-08 && kHalfLogTwoPiDec == 0.9189385332046728);

} // namespace qv

#endif
