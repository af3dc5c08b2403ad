/* Missing values: doubles whose top 16 bits are all ones (NaNs with the sign bit set).
 * They are recognised by bit pattern only, never by a floating-point comparison. */
#ifndef QVMISSING_H
#define QVMISSING_H

#include <stdint.h>
#include <string.h>

#define QV_MISSING_MASK 0xFFFF000000000000ull
#define QV_MISSING_BITS 0xFFFFD10000000000ull     /* standard "." */
#define QV_MISSING_UNDERSCORE_BITS 0xFFFFD20000000000ull /* "_" */
#define QV_MISSING_A_BITS 0xFFFFBE0000000000ull   /* letter A; B to Z follow downwards */
#define QV_MISSING_LETTER_STEP 0x10000000000ull
#define QV_MISSING_Z_BITS (QV_MISSING_A_BITS - 25 * QV_MISSING_LETTER_STEP) /* 0xFFFFA50000000000 */

static inline uint64_t qvBitsOf(double x) {
    uint64_t u;
    memcpy(&u, &x, sizeof u);
    return u;
}

static inline double qvDoubleOf(uint64_t u) {
    double x;
    memcpy(&x, &u, sizeof x);
    return x;
}

/* True when x is any of the missing values. */
static inline int qvIsMissing(double x) { return (qvBitsOf(x) & QV_MISSING_MASK) == QV_MISSING_MASK; }

/* The standard missing value. */
static inline double qvMissing(void) { return qvDoubleOf(QV_MISSING_BITS); }

/* The missing value of letter index 0 (A) to 25 (Z). */
static inline double qvMissingLetter(int index) {
    return qvDoubleOf(QV_MISSING_A_BITS - (uint64_t)index * QV_MISSING_LETTER_STEP);
}

#endif
