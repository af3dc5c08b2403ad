// The XORSHIFT families XOR64 (xorshift64*), XOR128 (an xorshift128+ form whose stored
// word is the sum), XOR1024 (xorshift1024*) and XOR4096 (xorshift4096*). None has streams.
//
// Sources: Marsaglia (2003), "Xorshift RNGs", J. Statist. Softw. 8(14); Vigna (2016), "An
// experimental exploration of Marsaglia's xorshift generators, scrambled", ACM Trans. Math.
// Softw. 42(4), article 30; Vigna (2017), "Further scramblings of Marsaglia's xorshift
// generators", J. Comput. Appl. Math. 315, 175-181.
#include "qvnrfam_uniforms.h"

namespace {

inline uint64_t stepXor64(void *state) {
    uint64_t x = qvnrfam::load<uint64_t>(state);
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    std::memcpy(state, &x, 8);
    return x * 0x2545F4914F6CDD1Dull;
}

inline uint64_t stepXor128(void *state) {
    uint64_t *s = static_cast<uint64_t *>(state);
    uint64_t a = s[0];
    const uint64_t b = s[1];
    s[0] = b;
    a ^= a << 23;
    s[1] = (a ^ b ^ (a >> 17) ^ (b >> 26)) + b;
    return s[1];
}

template <typename State, uint32_t Mask, int A, int B, int C, uint64_t Mul>
inline uint64_t stepStar(void *state) {
    State *st = static_cast<State *>(state);
    uint64_t a = st->s[st->p & Mask];
    st->p = (st->p + 1) & Mask;
    uint64_t b = st->s[st->p];
    b ^= b << A;
    b ^= b >> B;
    a ^= a >> C;
    st->s[st->p] = a ^ b;
    return st->s[st->p] * Mul;
}

inline uint64_t stepXor1024(void *state) {
    return stepStar<qvnrxor1024state, 15, 31, 11, 30, 0x106689D45497FDB5ull>(state);
}
inline uint64_t stepXor4096(void *state) {
    return stepStar<qvnrxor4096state, 63, 25, 3, 49, 0x74321163EEC4A005ull>(state);
}

// s[0] := s, s[i] := fmix64(s + i).
void fillHashed(uint64_t *w, int n, uint64_t s) {
    w[0] = s;
    for (int i = 1; i < n; ++i) w[i] = fmix64(s + static_cast<uint64_t>(i));
}

uint32_t seedXor128(void *state, uint64_t s) {
    fillHashed(static_cast<uint64_t *>(state), 2, qvnrfam::seed64Or(s));
    return 2;
}
uint32_t seedXor1024(void *state, uint64_t s) {
    qvnrxor1024state *st = static_cast<qvnrxor1024state *>(state);
    fillHashed(st->s, 16, qvnrfam::seed64Or(s));
    st->p = 0;
    return 2;
}
uint32_t seedXor4096(void *state, uint64_t s) {
    qvnrxor4096state *st = static_cast<qvnrxor4096state *>(state);
    fillHashed(st->s, 64, qvnrfam::seed64Or(s));
    st->p = 0;
    return 2;
}

template <uint32_t (*Seed64)(void *, uint64_t)> uint32_t seed32Of(void *state, uint32_t s) {
    Seed64(state, s);
    return 1;
}
template <uint32_t (*Seed64)(void *, uint64_t)> uint32_t seeddoubleOf(void *state, double d) {
    Seed64(state, qvnrfam::seedOfDouble(d, UINT64_MAX));
    return 1;
}
template <uint64_t (*Next)(void *)> uint32_t next32Of(void *state) {
    return static_cast<uint32_t>(Next(state) >> 32);
}

// The init of one family of this unit.
template <uint64_t (*Next)(void *), uint32_t (*Seed32)(void *, uint32_t),
          uint32_t (*Seed64)(void *, uint64_t), uint32_t (*SeedD)(void *, double)>
void fill(qvnrgen *g, const char *name, const char *desc, uint64_t keybytes, qvnrstatesizefn size,
          qvnrdumpfn d32, qvnrdumpfn d64, qvnrsetstatefn setstate) {
    qvnrinitbegin(g, 0x1017u, name, desc);
    qvnrfam::setLimits(g, keybytes, 64, UINT64_MAX, 0);
    g->statesize = size;
    g->dump32 = d32;
    g->dump64 = d64;
    g->setstate = setstate;
    g->seed32 = Seed32;
    g->seed64 = Seed64;
    g->seeddouble = SeedD;
    g->stream32 = qvnrnop;
    g->stream64 = qvnrnop;
    g->streamdouble = qvnrnopdouble;
    g->substream32 = qvnrnop;
    g->substream64 = qvnrnop;
    g->next32 = next32Of<Next>;
    g->next64 = Next;
    qvnrfam::setUniforms64<Next>(g);
}

// An all-zero state is a fixed point whose outputs are all 0: set-state never writes it.
template <uint64_t KeyBytes>
uint32_t setstateOf(void *state, const uint8_t *bytes, int32_t length, uint64_t mode) {
    return qvnrsetstatenonzero(state, KeyBytes, bytes, length, mode);
}

} // namespace

uint64_t qvnrxor64next64(void *state) { return stepXor64(state); }
uint64_t qvnrxor128next64(void *state) { return stepXor128(state); }
uint64_t qvnrxor1024next64(void *state) { return stepXor1024(state); }
uint64_t qvnrxor4096next64(void *state) { return stepXor4096(state); }

#define QVNR_XOR_FAMILY(f, NAME, DESC, BYTES, KEY, STEP, S32, S64, SETSTATE)                       \
    uint64_t qvnr##f##statesize(void) { return qvnrstatesizenote(NAME, BYTES); }                   \
    void qvnr##f##dump32(void *state, int32_t n) { qvnrdumpwords32(state, (BYTES) / 4, n); }       \
    void qvnr##f##dump64(void *state, int32_t n) { qvnrdumpwords64(state, (BYTES) / 8, n); }       \
    uint32_t qvnr##f##seeddouble(void *state, double d) { return seeddoubleOf<S64>(state, d); }    \
    void qvnr##f##init(qvnrgen *gen, uint64_t) {                                                   \
        fill<STEP, S32, S64, qvnr##f##seeddouble>(gen, NAME, DESC, KEY, qvnr##f##statesize,        \
                                                  qvnr##f##dump32, qvnr##f##dump64, SETSTATE);     \
    }

QVNR_XOR_FAMILY(xor64, "XOR64", "64-bit XORSHIFT64*", 8, 8, stepXor64, qvnrxor64seed32,
                qvnrxor64seed64, setstateOf<8>)
QVNR_XOR_FAMILY(xor128, "XOR128", "64-bit XORSHIFT128+", 16, 16, stepXor128, seed32Of<seedXor128>,
                seedXor128, setstateOf<16>)
QVNR_XOR_FAMILY(xor1024, "XOR1024", "64-bit XORSHIFT1024*", 136, 128, stepXor1024,
                seed32Of<seedXor1024>, seedXor1024, setstateOf<128>)
QVNR_XOR_FAMILY(xor4096, "XOR4096", "64-bit XORSHIFT4096*", 520, 512, stepXor4096,
                seed32Of<seedXor4096>, seedXor4096, setstateOf<512>)
