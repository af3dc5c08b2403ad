/* Generator families beyond the 32-bit Mersenne Twisters, and the gamma, beta and discrete
 * variates of the random-number library.
 *
 * Every family is an init that fills a `qvnrgen` descriptor (include/qvnr.h) plus the
 * operations it points at. The state layouts are plain words in little-endian order. */
#ifndef QVNR_FAMILIES_H
#define QVNR_FAMILIES_H

#include <stdint.h>

#include "qvnr.h"

/* ---- family inits ------------------------------------------------------------------ */

void qvnrxor64init(qvnrgen *gen, uint64_t flags);
void qvnrxor128init(qvnrgen *gen, uint64_t flags);
void qvnrxor1024init(qvnrgen *gen, uint64_t flags);
void qvnrxor4096init(qvnrgen *gen, uint64_t flags);
void qvnrxorgensinit(qvnrgen *gen, uint64_t flags);
void qvnrfry2x64init(qvnrgen *gen, uint64_t flags);
void qvnrfry2x32init(qvnrgen *gen, uint64_t flags);
void qvnrfry4x64init(qvnrgen *gen, uint64_t flags);
void qvnrrdrandinit(qvnrgen *gen, uint64_t flags);
void qvnrsubkey32init(qvnrgen *gen, uint64_t flags);
void qvnrsubkey64init(qvnrgen *gen, uint64_t flags);
void qvnrlehmerinit(qvnrgen *gen, uint64_t flags);
void qvnrpcg64iinit(qvnrgen *gen, uint64_t flags);
void qvnrpcg32iinit(qvnrgen *gen, uint64_t flags);
void qvnrmh3init(qvnrgen *gen, uint64_t flags);
void qvnrmt64init(qvnrgen *gen, uint64_t flags);

/* ---- state layouts ----------------------------------------------------------------- */

typedef struct qvnrxor1024state {
    uint64_t s[16];
    uint32_t p;
    uint32_t unused;
} qvnrxor1024state;

typedef struct qvnrxor4096state {
    uint64_t s[64];
    uint32_t p;
    uint32_t unused;
} qvnrxor4096state;

typedef struct qvnrxorgensstate {
    uint64_t x[64];
    uint64_t w;
    uint32_t i;
    uint32_t unused;
} qvnrxorgensstate;

typedef struct qvnrfry2x64state {
    uint64_t counter[2];
    uint64_t key[2];
    uint64_t out[2];
    uint64_t index;
} qvnrfry2x64state;

typedef struct qvnrfry2x32state {
    uint32_t counter[2];
    uint32_t key[2];
    uint32_t out[2];
    uint32_t index;
} qvnrfry2x32state;

typedef struct qvnrfry4x64state {
    uint64_t counter[4];
    uint64_t key[4];
    uint64_t out[4];
    uint64_t index;
} qvnrfry4x64state;

typedef struct qvnrmt64state {
    uint64_t mt[312];
    int32_t mti;
    uint32_t padding;
} qvnrmt64state;

QV_STATIC_ASSERT(sizeof(qvnrxor1024state) == 136, "qvnrxor1024state");
QV_STATIC_ASSERT(sizeof(qvnrxor4096state) == 520, "qvnrxor4096state");
QV_STATIC_ASSERT(sizeof(qvnrxorgensstate) == 528, "qvnrxorgensstate");
QV_STATIC_ASSERT(sizeof(qvnrfry2x64state) == 56, "qvnrfry2x64state");
QV_STATIC_ASSERT(sizeof(qvnrfry2x32state) == 28, "qvnrfry2x32state");
QV_STATIC_ASSERT(sizeof(qvnrfry4x64state) == 104, "qvnrfry4x64state");
QV_STATIC_ASSERT(sizeof(qvnrmt64state) == 2504, "qvnrmt64state");

/* ---- operations shared between families --------------------------------------------- */

/* Set-state of a 4-, 8- and 16-byte key area (PCG32I and SUBKEY32; SUBKEY64, XOR64,
 * FRY2X32, PCG64I and MH3; XOR128 and FRY2X64). */
uint32_t qvnrpcg32isetstate(void *state, const uint8_t *bytes, int32_t length, uint64_t mode);
uint32_t qvnrsubkey64setstate(void *state, const uint8_t *bytes, int32_t length, uint64_t mode);
uint32_t qvnrmh3setstate(void *state, const uint8_t *bytes, int32_t length, uint64_t mode);
uint32_t qvnrxor128setstate(void *state, const uint8_t *bytes, int32_t length, uint64_t mode);
/* The key-area set-state on a copy of the first `keybytes` (at most 512) bytes: key material
 * that would leave them all zero (a fixed point of XORSHIFT and MH3, whose outputs are then
 * all 0) is refused with 0 and the state stays as it was. */
uint32_t qvnrsetstatenonzero(void *state, uint64_t keybytes, const uint8_t *bytes, int32_t length,
                             uint64_t mode);
/* The refusing set-state of LEHMER and XORGENS: 0 for a length below 1, else 0xFFFFFFFF. */
uint32_t qvnrlehmersetstate(void *state, const uint8_t *bytes, int32_t length, uint64_t mode);

/* Seed operations shared by XOR64 and MH3 (x := seed) and by SUBKEY32 and LEHMER. */
uint32_t qvnrxor64seed32(void *state, uint32_t s);
uint32_t qvnrxor64seed64(void *state, uint64_t s);
uint32_t qvnrsubkey32seed32(void *state, uint32_t s);
uint32_t qvnrsubkey32seed64(void *state, uint64_t s);
uint32_t qvnrsubkey32seeddouble(void *state, double d);

/* Raw outputs of the families (the same step every uniform form repeats). */
uint64_t qvnrxor64next64(void *state);
uint64_t qvnrxor128next64(void *state);
uint64_t qvnrxor1024next64(void *state);
uint64_t qvnrxor4096next64(void *state);
uint64_t qvnrxorgensnext64(void *state);
uint64_t qvnrfry2x64next64(void *state);
uint32_t qvnrfry2x32next32(void *state);
uint64_t qvnrfry4x64next64(void *state);
uint64_t qvnrpcg64inext64(void *state);
uint32_t qvnrpcg32inext32(void *state);
uint32_t qvnrsubkey32next32(void *state);
uint64_t qvnrsubkey64next64(void *state);
uint32_t qvnrlehmernext32(void *state);
uint64_t qvnrmh3next64(void *state);
uint64_t qvnrmt64next64(void *state);
uint64_t qvnrrdrandnext64(void *state);
uint32_t qvnrrdrandnext32(void *state);

/* One LEHMER step: the new x / (2^31 - 1). */
double qvnrlehmerstep(void *state);

/* The Threefry-4x64 block function of `rounds` rounds (always 20 in the family). */
void qvnrfry4x64refill(uint64_t out[4], const uint64_t counter[4], const uint64_t key[4],
                       int32_t rounds);
/* The two-word block functions, 20 rounds. */
void qvnrfry2x64block(uint64_t out[2], const uint64_t counter[2], const uint64_t key[2]);
void qvnrfry2x32block(uint32_t out[2], const uint32_t counter[2], const uint32_t key[2]);

/* The RDRAND family asks the processor once per init and keeps the answer; tests may set
 * it again after replacing the RDRAND hooks. */
void qvnrrdrandrefresh(void);

/* ---- gamma, beta and discrete variates --------------------------------------------- */

/* The gamma draw with shape a (gamma group), the beta draw (beta group) and the Poisson
 * draw (Poisson group), shared by the composite slots. */
double qvnrgammadraw(qvnrstream *s, double a);
double qvnrbetadraw(qvnrstream *s, double a, double b);

double qvnrvbernoulli(qvnrstream *s, double p);
double qvnrvbeta(qvnrstream *s, double a, double b);
double qvnrvbinomial(qvnrstream *s, int32_t n, double p);
double qvnrvchisquare(qvnrstream *s, double df);
double qvnrverlang(qvnrstream *s, int32_t k);
double qvnrvf(qvnrstream *s, double n, double d);
double qvnrvgamma(qvnrstream *s, double a);
double qvnrvgeometric(qvnrstream *s, double p);
double qvnrvhypergeometric(qvnrstream *s, int32_t N, int32_t R, int32_t n);
double qvnrvnegbinomial(qvnrstream *s, double p, double r);
double qvnrvpoisson(qvnrstream *s, double mean);
double qvnrvtable(qvnrstream *s, int32_t k, const double *p);
double qvnrvt(qvnrstream *s, double df);

int32_t qvnrvbernoullivec(qvnrstream *s, double p);
int32_t qvnrvbetavec(qvnrstream *s, double a, double b);
int32_t qvnrvbinomialvec(qvnrstream *s, int32_t n, double p);
int32_t qvnrvchisquarevec(qvnrstream *s, double df);
int32_t qvnrverlangvec(qvnrstream *s, int32_t k);
int32_t qvnrvfvec(qvnrstream *s, double n, double d);
int32_t qvnrvgammavec(qvnrstream *s, double a);
int32_t qvnrvgeometricvec(qvnrstream *s, double p);
int32_t qvnrvhypergeometricvec(qvnrstream *s, int32_t N, int32_t R, int32_t n);
int32_t qvnrvnegbinomialvec(qvnrstream *s, double p, double r);
int32_t qvnrvpoissonvec(qvnrstream *s, double mean);
int32_t qvnrvtablevec(qvnrstream *s, int32_t k, const double *p);
int32_t qvnrvtvec(qvnrstream *s, double df);

#endif
