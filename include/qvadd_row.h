/* One observation as the host's result handle fills it from an input row. */
#ifndef QVADD_ROW_H
#define QVADD_ROW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QVADDRowRecord {
    double response; /* y */
    double weight;   /* w (1.0 when the model has no weight variable) */
    double trials;   /* n of an events/trials response */
    double offset;   /* added to the linear predictor when the model has an offset */
    double freq;     /* frequency: multiplies every contribution of the row */
    uint32_t flags;  /* non-zero: the row is not usable (bit 1: all entries missing) */
    uint32_t reserved0;
} QVADDRowRecord;

#ifdef __cplusplus
}
#endif

#endif
