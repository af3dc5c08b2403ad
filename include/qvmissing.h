/* Missing values: doubles whose top 16 bits are all ones (NaNs with the sign bit set).
 * They are recognised by bit pattern only, never by a floating-point comparison. */
#ifndef QVMISSING_H
#define QVMISSING_H

#include <stdint.h>
#include <string.h>

#define QV_MISSING_MASK            0xFFFF000000000000ull
#define QV_MISSING_BITS            0xFFFFD10000000000ull /* standard "." */
#define QV_MISSING_UNDERSCORE_BITS 0xFFFFD20000000000ull /* "_" */
#define QV_MISSING_A_BITS          0xFFFFBE0000000000ull /* letter A; B to Z follow downwards */
#define QV_MISSING_LETTER_STEP     0x10000000000ull

/* The 28 named missing values: standard, underscore and the letters A to Z. */
#define QV_MISSING_STANDARD_BITS QV_MISSING_BITS
#define QV_MISSING_B_BITS        0xFFFFBD0000000000ull
#define QV_MISSING_C_BITS        0xFFFFBC0000000000ull
#define QV_MISSING_D_BITS        0xFFFFBB0000000000ull
#define QV_MISSING_E_BITS        0xFFFFBA0000000000ull
#define QV_MISSING_F_BITS        0xFFFFB90000000000ull
#define QV_MISSING_G_BITS        0xFFFFB80000000000ull
#define QV_MISSING_H_BITS        0xFFFFB70000000000ull
#define QV_MISSING_I_BITS        0xFFFFB60000000000ull
#define QV_MISSING_J_BITS        0xFFFFB50000000000ull
#define QV_MISSING_K_BITS        0xFFFFB40000000000ull
#define QV_MISSING_L_BITS        0xFFFFB30000000000ull
#define QV_MISSING_M_BITS        0xFFFFB20000000000ull
#define QV_MISSING_N_BITS        0xFFFFB10000000000ull
#define QV_MISSING_O_BITS        0xFFFFB00000000000ull
#define QV_MISSING_P_BITS        0xFFFFAF0000000000ull
#define QV_MISSING_Q_BITS        0xFFFFAE0000000000ull
#define QV_MISSING_R_BITS        0xFFFFAD0000000000ull
#define QV_MISSING_S_BITS        0xFFFFAC0000000000ull
#define QV_MISSING_T_BITS        0xFFFFAB0000000000ull
#define QV_MISSING_U_BITS        0xFFFFAA0000000000ull
#define QV_MISSING_V_BITS        0xFFFFA90000000000ull
#define QV_MISSING_W_BITS        0xFFFFA80000000000ull
#define QV_MISSING_X_BITS        0xFFFFA70000000000ull
#define QV_MISSING_Y_BITS        0xFFFFA60000000000ull
#define QV_MISSING_Z_BITS        0xFFFFA50000000000ull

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
static inline int qvIsMissing(double x) {
    return (qvBitsOf(x) & QV_MISSING_MASK) == QV_MISSING_MASK;
}

/* The standard missing value. */
static inline double qvMissing(void) { return qvDoubleOf(QV_MISSING_BITS); }

/* The missing value of letter index 0 (A) to 25 (Z). */
static inline double qvMissingLetter(int index) {
    return qvDoubleOf(QV_MISSING_A_BITS - (uint64_t)index * QV_MISSING_LETTER_STEP);
}

#endif
