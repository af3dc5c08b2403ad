// The PCG families PCG64I and PCG32I: a linear congruential state with a selectable odd
// increment (the stream number) and the RXS M XS output permutation of the new state.
//
// Source: O'Neill (2014), "PCG: a family of simple fast space-efficient statistically good
// algorithms for random number generation", Harvey Mudd College, HMC-CS-2014-0905.
#include "qvnrfam_uniforms.h"

namespace {

struct Pcg64 {
    uint64_t s;
    uint64_t inc;
};
struct Pcg32 {
    uint32_t s;
    uint32_t inc;
};

inline uint64_t step64(void *state) {
    Pcg64 *st = static_cast<Pcg64 *>(state);
    st->s = st->s * 6364136223846793005ull + st->inc;
    const uint64_t s = st->s;
    const uint64_t w = ((s >> ((s >> 59) + 5u)) ^ s) * 12605985483714917081ull;
    return (w >> 43) ^ w;
}

inline uint32_t step32(void *state) {
    Pcg32 *st = static_cast<Pcg32 *>(state);
    st->s = st->s * 747796405u + st->inc;
    const uint32_t s = st->s;
    const uint32_t w = ((s >> ((s >> 28) + 4u)) ^ s) * 277803737u;
    return (w >> 22) ^ w;
}

} // namespace

uint64_t qvnrpcg64inext64(void *state) { return step64(state); }
uint32_t qvnrpcg32inext32(void *state) { return step32(state); }

// ---- PCG64I ----

uint64_t qvnrpcg64istatesize(void) { return qvnrstatesizenote("PCG64I", 16); }
void qvnrpcg64idump32(void *state, int32_t n) { qvnrdumpwords32(state, 4, n); }
void qvnrpcg64idump64(void *state, int32_t n) { qvnrdumpwords64(state, 2, n); }
uint32_t qvnrpcg64iseed64(void *state, uint64_t seed) {
    Pcg64 *st = static_cast<Pcg64 *>(state);
    st->s = qvnrfam::seed64Or(seed) + 1u;
    st->inc = 1;
    return 1;
}
uint32_t qvnrpcg64iseed32(void *state, uint32_t seed) { return qvnrpcg64iseed64(state, seed); }
uint32_t qvnrpcg64iseeddouble(void *state, double d) {
    return qvnrpcg64iseed64(state, qvnrfam::seedOfDouble(d, UINT64_MAX));
}
uint32_t qvnrpcg64istream64(void *state, uint64_t k) {
    if (k == 0) return 0;
    Pcg64 *st = static_cast<Pcg64 *>(state);
    st->inc = 2 * k + 1;
    st->s += 2 * k;
    return 1;
}
uint32_t qvnrpcg64istream32(void *state, uint32_t k) { return qvnrpcg64istream64(state, k); }
uint32_t qvnrpcg64istreamdouble(void *state, double d) {
    return qvnrpcg64istream64(state, qvnrfam::streamOfDouble64(d));
}
uint32_t qvnrpcg64inext32(void *state) { return static_cast<uint32_t>(step64(state) >> 32); }

void qvnrpcg64iinit(qvnrgen *g, uint64_t) {
    qvnrinitbegin(g, 0x1057u, "PCG64I", "64-bit PCG64i");
    qvnrfam::setLimits(g, 8, 64, UINT64_MAX, 0x7FFFFFFFFFFFFFFFull);
    g->statesize = qvnrpcg64istatesize;
    g->dump32 = qvnrpcg64idump32;
    g->dump64 = qvnrpcg64idump64;
    g->setstate = qvnrsubkey64setstate;
    g->seed32 = qvnrpcg64iseed32;
    g->seed64 = qvnrpcg64iseed64;
    g->seeddouble = qvnrpcg64iseeddouble;
    g->stream32 = qvnrpcg64istream32;
    g->stream64 = qvnrpcg64istream64;
    g->streamdouble = qvnrpcg64istreamdouble;
    g->substream32 = qvnrnop;
    g->substream64 = qvnrnop;
    g->next32 = qvnrpcg64inext32;
    g->next64 = qvnrpcg64inext64;
    qvnrfam::setUniforms64<step64>(g);
}

// ---- PCG32I ----

uint64_t qvnrpcg32istatesize(void) { return qvnrstatesizenote("PCG32I", 8); }
void qvnrpcg32idump32(void *state, int32_t n) { qvnrdumpwords32(state, 2, n); }
void qvnrpcg32idump64(void *state, int32_t n) { qvnrdumpwords64(state, 1, n); }
uint32_t qvnrpcg32iseed32(void *state, uint32_t seed) {
    Pcg32 *st = static_cast<Pcg32 *>(state);
    st->s = qvnrfam::seed32Or(seed) + 1u;
    st->inc = 1;
    return 1;
}
uint32_t qvnrpcg32iseed64(void *state, uint64_t seed) {
    Pcg32 *st = static_cast<Pcg32 *>(state);
    st->s = qvnrfam::fold32Or(seed) + 1u;
    st->inc = 1;
    return 1;
}
uint32_t qvnrpcg32iseeddouble(void *state, double d) {
    return qvnrpcg32iseed32(state, static_cast<uint32_t>(qvnrfam::seedOfDouble(d, 0xFFFFFFFFu)));
}
uint32_t qvnrpcg32istream32(void *state, uint32_t k) {
    if (k == 0) return 0;
    Pcg32 *st = static_cast<Pcg32 *>(state);
    st->inc = 2 * k + 1;
    st->s += 2 * k;
    return 1;
}
uint32_t qvnrpcg32istream64(void *state, uint64_t k) {
    return qvnrpcg32istream32(state, static_cast<uint32_t>(k));
}
uint32_t qvnrpcg32istreamdouble(void *state, double d) {
    return qvnrpcg32istream32(state, qvnrfam::streamOfDouble32(d));
}
uint64_t qvnrpcg32inext64(void *state) {
    uint64_t hi = step32(state);
    return (hi << 32) | step32(state);
}

void qvnrpcg32iinit(qvnrgen *g, uint64_t) {
    qvnrinitbegin(g, 0x082Fu, "PCG32I", "32-bit PCG32i");
    qvnrfam::setLimits(g, 4, 32, 0xFFFFFFFFu, 0x7FFFFFFFu);
    g->statesize = qvnrpcg32istatesize;
    g->dump32 = qvnrpcg32idump32;
    g->dump64 = qvnrpcg32idump64;
    g->setstate = qvnrpcg32isetstate;
    g->seed32 = qvnrpcg32iseed32;
    g->seed64 = qvnrpcg32iseed64;
    g->seeddouble = qvnrpcg32iseeddouble;
    g->stream32 = qvnrpcg32istream32;
    g->stream64 = qvnrpcg32istream64;
    g->streamdouble = qvnrpcg32istreamdouble;
    g->substream32 = qvnrnop;
    g->substream64 = qvnrnop;
    g->next32 = qvnrpcg32inext32;
    g->next64 = qvnrpcg32inext64;
    qvnrfam::setUniforms32<step32>(g);
}
