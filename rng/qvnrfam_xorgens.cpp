// The XORGENS family: the xorgens generator in its 4096-bit form with 64-bit words (a ring
// of 64 words, xorshift recurrence with lag 11) plus a Weyl sequence added to each output.
// It takes no key material and has no streams.
//
// Source: Brent (2007), "Some long-period random number generators using shifts and xors",
// ANZIAM J. 48 (CTAC2006), C188-C202.
#include "qvnrfam_uniforms.h"

namespace {

constexpr uint64_t kWeyl = 0x61C8864680B583EBull;
constexpr uint64_t kBytes = sizeof(qvnrxorgensstate);

// The ring recurrence at index i: the xorshift part of a draw (step, below).
inline uint64_t ring(qvnrxorgensstate *st, uint32_t i) {
    uint64_t t = st->x[i];
    t ^= t << 33;
    t ^= t >> 26;
    uint64_t v = st->x[(i + 11) & 63];
    v ^= v << 27;
    v ^= v >> 29;
    st->x[i] = t ^ v;
    return st->x[i];
}

inline uint64_t step(void *state) {
    qvnrxorgensstate *st = static_cast<qvnrxorgensstate *>(state);
    st->i = (st->i + 1) & 63;
    st->w += kWeyl;
    uint64_t x = ring(st, st->i);
    return (st->w ^ (st->w >> 27)) + x;
}

inline uint64_t scramble(uint64_t v) {
    v ^= v << 10;
    v ^= v >> 15;
    v ^= v << 4;
    v ^= v >> 13;
    return v;
}

uint32_t next32(void *state) { return static_cast<uint32_t>(step(state) >> 32); }

} // namespace

uint64_t qvnrxorgensnext64(void *state) { return step(state); }

uint64_t qvnrxorgensstatesize(void) { return qvnrstatesizenote("XORGENS", kBytes); }
void qvnrxorgensdump32(void *state, int32_t n) { qvnrdumpwords32(state, kBytes / 4, n); }
void qvnrxorgensdump64(void *state, int32_t n) { qvnrdumpwords64(state, kBytes / 8, n); }

uint32_t qvnrxorgensseed64(void *state, uint64_t s) {
    qvnrxorgensstate *st = static_cast<qvnrxorgensstate *>(state);
    uint64_t v = qvnrfam::seed64Or(s);
    for (int k = 0; k < 64; ++k) v = scramble(v);
    uint64_t w = v;
    for (int k = 0; k < 64; ++k) {
        v = scramble(v);
        w += kWeyl;
        st->x[k] = v + w;
    }
    uint32_t i = 63;
    for (int k = 0; k < 256; ++k) {
        i = (i + 1) & 63;
        ring(st, i);
    }
    st->w = w;
    st->i = 63;
    return 2;
}

uint32_t qvnrxorgensseed32(void *state, uint32_t s) {
    qvnrxorgensseed64(state, s);
    return 1;
}

uint32_t qvnrxorgensseeddouble(void *state, double d) {
    qvnrxorgensseed64(state, qvnrfam::seedOfDouble(d, UINT64_MAX));
    return 1;
}

void qvnrxorgensinit(qvnrgen *g, uint64_t) {
    qvnrinitbegin(g, 0x1013u, "XORGENS", "64-bit XORGENS*");
    qvnrfam::setLimits(g, 0, 64, UINT64_MAX, 0);
    g->statesize = qvnrxorgensstatesize;
    g->dump32 = qvnrxorgensdump32;
    g->dump64 = qvnrxorgensdump64;
    g->setstate = qvnrlehmersetstate;
    g->seed32 = qvnrxorgensseed32;
    g->seed64 = qvnrxorgensseed64;
    g->seeddouble = qvnrxorgensseeddouble;
    g->stream32 = qvnrnop;
    g->stream64 = qvnrnop;
    g->streamdouble = qvnrnopdouble;
    g->substream32 = qvnrnop;
    g->substream64 = qvnrnop;
    g->next32 = next32;
    g->next64 = qvnrxorgensnext64;
    qvnrfam::setUniforms64<step>(g);
}
