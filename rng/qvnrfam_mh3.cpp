// The MH3 family: x := fmix64(x), the MurmurHash3 64-bit finaliser; the new x is the raw
// output. The seed slots are XOR64's. x = 0 is a fixed point whose outputs are all 0: set-state
// refuses key material that would write it (only an automatic seed of 0 could still reach it;
// the stream reports such a state as stuck).
#include "qvnrfam_uniforms.h"

namespace {

inline uint64_t step(void *state) {
    uint64_t x = fmix64(qvnrfam::load<uint64_t>(state));
    std::memcpy(state, &x, 8);
    return x;
}

} // namespace

uint64_t qvnrmh3next64(void *state) { return step(state); }
uint32_t qvnrmh3next32(void *state) { return static_cast<uint32_t>(step(state) >> 32); }
uint64_t qvnrmh3statesize(void) { return qvnrstatesizenote("MH3", 8); }
void qvnrmh3dump32(void *state, int32_t n) { qvnrdumpwords32(state, 2, n); }
void qvnrmh3dump64(void *state, int32_t n) { qvnrdumpwords64(state, 1, n); }
// The 8-byte set-state on a copy: a result of 0 leaves the state as it was and returns 0.
uint32_t qvnrmh3setstate(void *state, const uint8_t *bytes, int32_t length, uint64_t mode) {
    return qvnrsetstatenonzero(state, 8, bytes, length, mode);
}
uint32_t qvnrmh3seeddouble(void *state, double d) {
    qvnrxor64seed64(state, qvnrfam::seedOfDouble(d, UINT64_MAX));
    return 1;
}

void qvnrmh3init(qvnrgen *g, uint64_t) {
    qvnrinitbegin(g, 0x1017u, "MH3", "64-bit Murmur Hash 3");
    qvnrfam::setLimits(g, 8, 64, UINT64_MAX, 0);
    g->statesize = qvnrmh3statesize;
    g->dump32 = qvnrmh3dump32;
    g->dump64 = qvnrmh3dump64;
    g->setstate = qvnrmh3setstate;
    g->seed32 = qvnrxor64seed32;
    g->seed64 = qvnrxor64seed64;
    g->seeddouble = qvnrmh3seeddouble;
    g->stream32 = qvnrnop;
    g->stream64 = qvnrnop;
    g->streamdouble = qvnrnopdouble;
    g->substream32 = qvnrnop;
    g->substream64 = qvnrnop;
    g->next32 = qvnrmh3next32;
    g->next64 = qvnrmh3next64;
    qvnrfam::setUniforms64<step>(g);
}
