// The subtract-key families SUBKEY32 and SUBKEY64: x := x - key, the new x is the output.
// The seed sets x, a stream number sets the key.
//
// A key of 0 (a stream area that was never given a stream) makes every output repeat x:
// the open forms then return the same value every time, or 0.0 after their bounded
// redraws when x is 0; nothing loops for ever.
#include "qvnrfam_uniforms.h"

namespace {

struct Sub32 {
    uint32_t x;
    uint32_t key;
};
struct Sub64 {
    uint64_t x;
    uint64_t key;
};

inline uint32_t step32(void *state) {
    Sub32 *st = static_cast<Sub32 *>(state);
    st->x -= st->key;
    return st->x;
}
inline uint64_t step64(void *state) {
    Sub64 *st = static_cast<Sub64 *>(state);
    st->x -= st->key;
    return st->x;
}

} // namespace

uint32_t qvnrsubkey32next32(void *state) { return step32(state); }
uint64_t qvnrsubkey64next64(void *state) { return step64(state); }

// ---- SUBKEY32 ----

uint64_t qvnrsubkey32statesize(void) { return qvnrstatesizenote("SUBKEY32", 8); }
void qvnrsubkey32dump32(void *state, int32_t n) { qvnrdumpwords32(state, 2, n); }
void qvnrsubkey32dump64(void *state, int32_t n) { qvnrdumpwords64(state, 1, n); }
uint32_t qvnrsubkey32stream32(void *state, uint32_t k) {
    if (k == 0) return 0;
    static_cast<Sub32 *>(state)->key = k;
    return 1;
}
uint32_t qvnrsubkey32stream64(void *state, uint64_t k) {
    if (k == 0) return 0;
    static_cast<Sub32 *>(state)->key = static_cast<uint32_t>(k);
    return 1;
}
uint32_t qvnrsubkey32streamdouble(void *state, double d) {
    if (qvIsMissing(d) || d == 0.0) return 0;
    static_cast<Sub32 *>(state)->key = qvnrfam::streamOfDouble32(d);
    return 1;
}
uint64_t qvnrsubkey32next64(void *state) {
    uint64_t hi = step32(state);
    return (hi << 32) | step32(state);
}

void qvnrsubkey32init(qvnrgen *g, uint64_t) {
    qvnrinitbegin(g, 0x082Fu, "SUBKEY32", "32-bit Subtract Key");
    qvnrfam::setLimits(g, 4, 32, 0xFFFFFFFFu, 0xFFFFFFFFu);
    g->statesize = qvnrsubkey32statesize;
    g->dump32 = qvnrsubkey32dump32;
    g->dump64 = qvnrsubkey32dump64;
    g->setstate = qvnrpcg32isetstate;
    g->seed32 = qvnrsubkey32seed32;
    g->seed64 = qvnrsubkey32seed64;
    g->seeddouble = qvnrsubkey32seeddouble;
    g->stream32 = qvnrsubkey32stream32;
    g->stream64 = qvnrsubkey32stream64;
    g->streamdouble = qvnrsubkey32streamdouble;
    g->substream32 = qvnrnop;
    g->substream64 = qvnrnop;
    g->next32 = qvnrsubkey32next32;
    g->next64 = qvnrsubkey32next64;
    qvnrfam::setUniforms32<step32>(g);
}

// ---- SUBKEY64 ----

uint64_t qvnrsubkey64statesize(void) { return qvnrstatesizenote("SUBKEY64", 16); }
void qvnrsubkey64dump32(void *state, int32_t n) { qvnrdumpwords32(state, 4, n); }
void qvnrsubkey64dump64(void *state, int32_t n) { qvnrdumpwords64(state, 2, n); }
uint32_t qvnrsubkey64seeddouble(void *state, double d) {
    qvnrxor64seed64(state, qvnrfam::seedOfDouble(d, UINT64_MAX));
    return 1;
}
uint32_t qvnrsubkey64stream64(void *state, uint64_t k) {
    if (k == 0) return 0;
    static_cast<Sub64 *>(state)->key = k;
    return 1;
}
uint32_t qvnrsubkey64stream32(void *state, uint32_t k) { return qvnrsubkey64stream64(state, k); }
uint32_t qvnrsubkey64streamdouble(void *state, double d) {
    if (qvIsMissing(d) || d == 0.0) return 0;
    static_cast<Sub64 *>(state)->key = qvnrfam::streamOfDouble64(d);
    return 1;
}
uint32_t qvnrsubkey64next32(void *state) { return static_cast<uint32_t>(step64(state) >> 32); }

void qvnrsubkey64init(qvnrgen *g, uint64_t) {
    qvnrinitbegin(g, 0x1057u, "SUBKEY64", "64-bit Subtract Key");
    qvnrfam::setLimits(g, 8, 64, UINT64_MAX, UINT64_MAX);
    g->statesize = qvnrsubkey64statesize;
    g->dump32 = qvnrsubkey64dump32;
    g->dump64 = qvnrsubkey64dump64;
    g->setstate = qvnrsubkey64setstate;
    g->seed32 = qvnrxor64seed32;
    g->seed64 = qvnrxor64seed64;
    g->seeddouble = qvnrsubkey64seeddouble;
    g->stream32 = qvnrsubkey64stream32;
    g->stream64 = qvnrsubkey64stream64;
    g->streamdouble = qvnrsubkey64streamdouble;
    g->substream32 = qvnrnop;
    g->substream64 = qvnrnop;
    g->next32 = qvnrsubkey64next32;
    g->next64 = qvnrsubkey64next64;
    qvnrfam::setUniforms64<step64>(g);
}
