/* One observation as the host's result handle fills it from an input row, and the per-effect
 * entry the fill writes beside it. */
#ifndef QVADD_ROW_H
#define QVADD_ROW_H

#include <stddef.h>
#include <stdint.h>

#include "qvhost.h"

#ifdef __cplusplus
extern "C" {
#endif

/* QVADDRowRecord.flags bits. A row takes part in a fitting pass only when its flags are 0;
 * rows with nothing but QVROW_* bits 0x1, 0x4, 0x8 or 0x10 set are still scored. */
#define QVROW_RESPONSE_MISSING 0x1u  /* the response is missing */
#define QVROW_SPLINE_MISSING   0x2u  /* a spline covariate is missing (set with 0x80) */
#define QVROW_WEIGHT_BAD       0x4u  /* the weight is missing or <= 0 */
#define QVROW_FREQ_BAD         0x8u  /* the frequency is missing or <= 0 */
#define QVROW_TRIALS_OFFSET    0x10u /* the trials or the offset variable is missing */
#define QVROW_PARM_MISSING     0x20u /* a parametric variable or a classification level is missing */
#define QVROW_NO_RESIDUAL                                                                          \
    0x40u                             /* an events/trials row whose residuals are not scored
                                         (the reference host's design builder sets none) */
#define QVROW_COVARIATE_MISSING 0x80u /* a spline covariate is missing (set with 0x2) */
/* Rows with any of these bits set are not scored either. */
#define QVROW_UNSCORABLE (QVROW_SPLINE_MISSING | QVROW_PARM_MISSING | QVROW_COVARIATE_MISSING)

typedef struct QVADDRowRecord {
    double response; /* y */
    double weight;   /* w (1.0 when the model has no weight variable) */
    double trials;   /* n of an events/trials response (1.0 without a trials variable) */
    double offset;   /* added to the linear predictor (0.0 without an offset variable) */
    double freq;     /* frequency: multiplies every contribution of the row (1.0 without one) */
    uint32_t flags;  /* QVROW_* bits; non-zero: the row is not used in fitting passes */
    uint32_t reserved0;
} QVADDRowRecord;
QV_STATIC_ASSERT(offsetof(QVADDRowRecord, freq) == 32, "QVADDRowRecord.freq");
QV_STATIC_ASSERT(offsetof(QVADDRowRecord, flags) == 40, "QVADDRowRecord.flags");
QV_STATIC_ASSERT(sizeof(QVADDRowRecord) == 48, "QVADDRowRecord");

/* One parametric effect's column in one row: the effect's design column `level` (counted
 * from the effect's first column) holds `value`, its other columns 0. */
typedef struct QVADDEffectLevel {
    double value;
    int32_t level; /* -1: no column of this effect in this row */
    uint32_t reserved0;
} QVADDEffectLevel;
QV_STATIC_ASSERT(offsetof(QVADDEffectLevel, level) == 8, "QVADDEffectLevel.level");
QV_STATIC_ASSERT(sizeof(QVADDEffectLevel) == 16, "QVADDEffectLevel");

#ifdef __cplusplus
}
#endif

#endif
