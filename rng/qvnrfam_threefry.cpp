// The counter-based Threefry families FRY2X64, FRY2X32 and FRY4X64: a draw is the keyed
// Threefry-NxW-20 function of a counter that advances once per block. The seed gives the
// key, the stream number is mixed into key word 1, the substream into the high counter
// word (two-word forms) or key word 2 (FRY4X64).
//
// Source: Salmon, Moraes, Dror and Shaw (2011), "Parallel random numbers: as easy as 1, 2, 3",
// Proc. SC11, ACM.
#include "qvnrfam_uniforms.h"

namespace {

template <typename W> inline W rotl(W x, int r) {
    constexpr int kBits = 8 * sizeof(W);
    return static_cast<W>((x << r) | (x >> (kBits - r)));
}

// Threefry-2xW-20.
template <typename W, W Parity, int R0, int R1, int R2, int R3, int R4, int R5, int R6, int R7>
inline void block2(W out[2], const W ctr[2], const W key[2]) {
    constexpr int R[8] = {R0, R1, R2, R3, R4, R5, R6, R7};
    const W ks[3] = {key[0], key[1], static_cast<W>(Parity ^ key[0] ^ key[1])};
    W x0 = static_cast<W>(ctr[0] + ks[0]);
    W x1 = static_cast<W>(ctr[1] + ks[1]);
    // Unrolled so that every rotation amount and key word is a constant.
#pragma GCC unroll 5
    for (int g = 0; g < 5; ++g) {
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            x0 = static_cast<W>(x0 + x1);
            x1 = static_cast<W>(rotl<W>(x1, R[(4 * g + r) & 7]) ^ x0);
        }
        const int s = g + 1;
        x0 = static_cast<W>(x0 + ks[s % 3]);
        x1 = static_cast<W>(x1 + ks[(s + 1) % 3] + static_cast<W>(s));
    }
    out[0] = x0;
    out[1] = x1;
}

// One round of the four-word form (pairing alternates with the round's parity), with the
// key injection after every fourth round.
[[gnu::always_inline]] inline void round4(uint64_t x[4], const uint64_t ks[5], int r) {
    static constexpr int Ra[8] = {14, 52, 23, 5, 25, 46, 58, 32};
    static constexpr int Rb[8] = {16, 57, 40, 37, 33, 12, 22, 32};
    if ((r & 1) == 0) {
        x[0] += x[1];
        x[1] = rotl<uint64_t>(x[1], Ra[r & 7]) ^ x[0];
        x[2] += x[3];
        x[3] = rotl<uint64_t>(x[3], Rb[r & 7]) ^ x[2];
    } else {
        x[0] += x[3];
        x[3] = rotl<uint64_t>(x[3], Ra[r & 7]) ^ x[0];
        x[2] += x[1];
        x[1] = rotl<uint64_t>(x[1], Rb[r & 7]) ^ x[2];
    }
    if ((r & 3) == 3) {
        const uint64_t s = static_cast<uint64_t>(r / 4) + 1u;
        for (int i = 0; i < 4; ++i) x[i] += ks[(s + i) % 5];
        x[3] += s;
    }
}

inline void block4(uint64_t out[4], const uint64_t ctr[4], const uint64_t key[4], int rounds) {
    const uint64_t ks[5] = {key[0], key[1], key[2], key[3],
                            0x1BD11BDAA9FC1A22ull ^ key[0] ^ key[1] ^ key[2] ^ key[3]};
    uint64_t x[4];
    for (int i = 0; i < 4; ++i) x[i] = ctr[i] + ks[i];
    if (rounds == 20) {
        // The family's round count, unrolled so that every rotation amount is a constant.
#pragma GCC unroll 20
        for (int r = 0; r < 20; ++r) round4(x, ks, r);
    } else {
        for (int r = 0; r < rounds; ++r) round4(x, ks, r);
    }
    for (int i = 0; i < 4; ++i) out[i] = x[i];
}

inline void blk2x64(uint64_t out[2], const uint64_t c[2], const uint64_t k[2]) {
    block2<uint64_t, 0x1BD11BDAA9FC1A22ull, 16, 42, 12, 31, 16, 32, 24, 21>(out, c, k);
}
inline void blk2x32(uint32_t out[2], const uint32_t c[2], const uint32_t k[2]) {
    block2<uint32_t, 0x1BD11BDAu, 13, 15, 26, 6, 17, 29, 16, 24>(out, c, k);
}

// One draw of an N-word state: compute the block when the buffer is empty, hand out the
// next word, and advance the counter after the last word of a block.
template <typename State, typename W, int N, void (*Block)(State *)> inline W draw(void *state) {
    State *st = static_cast<State *>(state);
    if (st->index == 0) Block(st);
    W r = st->out[st->index % N];
    if (st->index + 1 >= N) {
        st->index = 0;
        for (int i = 0; i < N; ++i)
            if (++st->counter[i] != 0) break;
    } else {
        st->index += 1;
    }
    return r;
}

inline void fill2x64(qvnrfry2x64state *st) { blk2x64(st->out, st->counter, st->key); }
inline void fill2x32(qvnrfry2x32state *st) { blk2x32(st->out, st->counter, st->key); }
inline void fill4x64(qvnrfry4x64state *st) { block4(st->out, st->counter, st->key, 20); }

inline uint64_t step2x64(void *s) { return draw<qvnrfry2x64state, uint64_t, 2, fill2x64>(s); }
inline uint32_t step2x32(void *s) { return draw<qvnrfry2x32state, uint32_t, 2, fill2x32>(s); }
inline uint64_t step4x64(void *s) { return draw<qvnrfry4x64state, uint64_t, 4, fill4x64>(s); }
inline uint64_t step2x32wide(void *s) {
    uint64_t hi = step2x32(s);
    return (hi << 32) | step2x32(s);
}

// Seeding: counter 1, buffer cleared, key[0] = s and the rest hashed from s.
template <typename State, int N> void reset(State *st) {
    for (int i = 0; i < N; ++i) {
        st->counter[i] = 0;
        st->out[i] = 0;
    }
    st->counter[0] = 1;
    st->index = 0;
}

template <typename State, int N> uint32_t seedWide(void *state, uint64_t seed) {
    State *st = static_cast<State *>(state);
    const uint64_t s = qvnrfam::seed64Or(seed);
    reset<State, N>(st);
    st->key[0] = s;
    for (int i = 1; i < N; ++i) st->key[i] = fmix64(s + static_cast<uint64_t>(i));
    return 1;
}

void seedNarrow(qvnrfry2x32state *st, uint32_t s) {
    reset<qvnrfry2x32state, 2>(st);
    st->key[0] = s;
    st->key[1] = fmix32(s + 1u);
}

} // namespace

void qvnrfry2x64block(uint64_t out[2], const uint64_t counter[2], const uint64_t key[2]) {
    blk2x64(out, counter, key);
}
void qvnrfry2x32block(uint32_t out[2], const uint32_t counter[2], const uint32_t key[2]) {
    blk2x32(out, counter, key);
}
void qvnrfry4x64refill(uint64_t out[4], const uint64_t counter[4], const uint64_t key[4],
                       int32_t rounds) {
    block4(out, counter, key, rounds);
}

uint64_t qvnrfry2x64next64(void *state) { return step2x64(state); }
uint32_t qvnrfry2x32next32(void *state) { return step2x32(state); }
uint64_t qvnrfry4x64next64(void *state) { return step4x64(state); }

// ---- FRY2X64 ----

uint64_t qvnrfry2x64statesize(void) { return qvnrstatesizenote("FRY2X64", 56); }
void qvnrfry2x64dump32(void *state, int32_t n) { qvnrdumpwords32(state, 14, n); }
void qvnrfry2x64dump64(void *state, int32_t n) { qvnrdumpwords64(state, 7, n); }
uint32_t qvnrfry2x64seed64(void *state, uint64_t s) {
    return seedWide<qvnrfry2x64state, 2>(state, s);
}
uint32_t qvnrfry2x64seed32(void *state, uint32_t s) {
    return seedWide<qvnrfry2x64state, 2>(state, s);
}
uint32_t qvnrfry2x64seeddouble(void *state, double d) {
    return seedWide<qvnrfry2x64state, 2>(state, qvnrfam::seedOfDouble(d, UINT64_MAX));
}
uint32_t qvnrfry2x64stream64(void *state, uint64_t k) {
    if (k == 0) return 0;
    static_cast<qvnrfry2x64state *>(state)->key[1] ^= fmix64(k);
    return 1;
}
uint32_t qvnrfry2x64stream32(void *state, uint32_t k) { return qvnrfry2x64stream64(state, k); }
uint32_t qvnrfry2x64streamdouble(void *state, double d) {
    return qvnrfry2x64stream64(state, qvnrfam::streamOfDouble64(d));
}
uint32_t qvnrfry2x64substream64(void *state, uint64_t k) {
    if (k == 0) return 0;
    static_cast<qvnrfry2x64state *>(state)->counter[1] = fmix64(k);
    return 1;
}
uint32_t qvnrfry2x64substream32(void *state, uint32_t k) {
    return qvnrfry2x64substream64(state, k);
}
uint32_t qvnrfry2x64seek64(void *state, uint64_t p) {
    qvnrfry2x64state *st = static_cast<qvnrfry2x64state *>(state);
    st->counter[0] = p / 2;
    st->index = p % 2;
    if (st->index != 0) fill2x64(st);
    return 1;
}
uint32_t qvnrfry2x64next32(void *state) { return static_cast<uint32_t>(step2x64(state) >> 32); }

void qvnrfry2x64init(qvnrgen *g, uint64_t) {
    qvnrinitbegin(g, 0x1557u, "FRY2X64", "64-bit Random123 2x64-bit Threefry");
    qvnrfam::setLimits(g, 16, 64, UINT64_MAX, UINT64_MAX);
    g->statesize = qvnrfry2x64statesize;
    g->dump32 = qvnrfry2x64dump32;
    g->dump64 = qvnrfry2x64dump64;
    g->setstate = qvnrxor128setstate;
    g->seed32 = qvnrfry2x64seed32;
    g->seed64 = qvnrfry2x64seed64;
    g->seeddouble = qvnrfry2x64seeddouble;
    g->stream32 = qvnrfry2x64stream32;
    g->stream64 = qvnrfry2x64stream64;
    g->streamdouble = qvnrfry2x64streamdouble;
    g->substream32 = qvnrfry2x64substream32;
    g->substream64 = qvnrfry2x64substream64;
    g->seek64 = qvnrfry2x64seek64;
    g->next32 = qvnrfry2x64next32;
    g->next64 = qvnrfry2x64next64;
    qvnrfam::setUniforms64<step2x64>(g);
}

// ---- FRY2X32 ----

uint64_t qvnrfry2x32statesize(void) { return qvnrstatesizenote("FRY2X32", 28); }
void qvnrfry2x32dump32(void *state, int32_t n) { qvnrdumpwords32(state, 7, n); }
void qvnrfry2x32dump64(void *state, int32_t n) { qvnrdumpwords64(state, 3, n); }
uint32_t qvnrfry2x32seed32(void *state, uint32_t s) {
    seedNarrow(static_cast<qvnrfry2x32state *>(state), qvnrfam::seed32Or(s));
    return 1;
}
uint32_t qvnrfry2x32seed64(void *state, uint64_t s) {
    seedNarrow(static_cast<qvnrfry2x32state *>(state), qvnrfam::fold32Or(s));
    return 1;
}
uint32_t qvnrfry2x32seeddouble(void *state, double d) {
    return qvnrfry2x32seed32(state, static_cast<uint32_t>(qvnrfam::seedOfDouble(d, 0xFFFFFFFFu)));
}
uint32_t qvnrfry2x32stream32(void *state, uint32_t k) {
    if (k == 0) return 0;
    static_cast<qvnrfry2x32state *>(state)->key[1] ^= fmix32(k);
    return 1;
}
uint32_t qvnrfry2x32stream64(void *state, uint64_t k) {
    return qvnrfry2x32stream32(state, static_cast<uint32_t>(k));
}
uint32_t qvnrfry2x32streamdouble(void *state, double d) {
    return qvnrfry2x32stream32(state, qvnrfam::streamOfDouble32(d));
}
uint32_t qvnrfry2x32substream32(void *state, uint32_t k) {
    if (k == 0) return 0;
    static_cast<qvnrfry2x32state *>(state)->counter[1] = fmix32(k);
    return 1;
}
uint32_t qvnrfry2x32substream64(void *state, uint64_t k) {
    return qvnrfry2x32substream32(state, static_cast<uint32_t>(k));
}
uint32_t qvnrfry2x32seek32(void *state, uint32_t p) {
    qvnrfry2x32state *st = static_cast<qvnrfry2x32state *>(state);
    st->counter[0] = p / 2;
    st->index = p % 2;
    if (st->index != 0) fill2x32(st);
    return 1;
}
uint64_t qvnrfry2x32next64(void *state) { return step2x32wide(state); }

void qvnrfry2x32init(qvnrgen *g, uint64_t) {
    qvnrinitbegin(g, 0x0AAFu, "FRY2X32", "32-bit Random123 2x32-bit Threefry");
    qvnrfam::setLimits(g, 8, 32, 0xFFFFFFFFu, 0xFFFFFFFFu);
    g->statesize = qvnrfry2x32statesize;
    g->dump32 = qvnrfry2x32dump32;
    g->dump64 = qvnrfry2x32dump64;
    g->setstate = qvnrsubkey64setstate;
    g->seed32 = qvnrfry2x32seed32;
    g->seed64 = qvnrfry2x32seed64;
    g->seeddouble = qvnrfry2x32seeddouble;
    g->stream32 = qvnrfry2x32stream32;
    g->stream64 = qvnrfry2x32stream64;
    g->streamdouble = qvnrfry2x32streamdouble;
    g->substream32 = qvnrfry2x32substream32;
    g->substream64 = qvnrfry2x32substream64;
    g->seek32 = qvnrfry2x32seek32;
    g->next32 = qvnrfry2x32next32;
    g->next64 = qvnrfry2x32next64;
    qvnrfam::setUniforms32<step2x32>(g);
}

// ---- FRY4X64 ----

uint64_t qvnrfry4x64statesize(void) { return qvnrstatesizenote("FRY4X64", 104); }
void qvnrfry4x64dump32(void *state, int32_t n) { qvnrdumpwords32(state, 26, n); }
void qvnrfry4x64dump64(void *state, int32_t n) { qvnrdumpwords64(state, 13, n); }
uint32_t qvnrfry4x64setstate(void *state, const uint8_t *bytes, int32_t length, uint64_t mode) {
    return qvnrsetstatekey(state, 32, bytes, length, mode);
}
uint32_t qvnrfry4x64seed64(void *state, uint64_t s) {
    return seedWide<qvnrfry4x64state, 4>(state, s);
}
uint32_t qvnrfry4x64seed32(void *state, uint32_t s) {
    return seedWide<qvnrfry4x64state, 4>(state, s);
}
uint32_t qvnrfry4x64seeddouble(void *state, double d) {
    return seedWide<qvnrfry4x64state, 4>(state, qvnrfam::seedOfDouble(d, UINT64_MAX));
}
uint32_t qvnrfry4x64stream64(void *state, uint64_t k) {
    if (k == 0) return 0;
    static_cast<qvnrfry4x64state *>(state)->key[1] ^= fmix64(k);
    return 1;
}
uint32_t qvnrfry4x64stream32(void *state, uint32_t k) { return qvnrfry4x64stream64(state, k); }
uint32_t qvnrfry4x64streamdouble(void *state, double d) {
    return qvnrfry4x64stream64(state, qvnrfam::streamOfDouble64(d));
}
uint32_t qvnrfry4x64substream64(void *state, uint64_t k) {
    if (k == 0) return 0;
    static_cast<qvnrfry4x64state *>(state)->key[2] ^= fmix64(k);
    return 1;
}
uint32_t qvnrfry4x64substream32(void *state, uint32_t k) {
    return qvnrfry4x64substream64(state, k);
}
uint32_t qvnrfry4x64seek64(void *state, uint64_t p) {
    qvnrfry4x64state *st = static_cast<qvnrfry4x64state *>(state);
    st->counter[0] = p / 4;
    st->index = p % 4;
    if (st->index != 0) fill4x64(st);
    return 1;
}
uint32_t qvnrfry4x64next32(void *state) { return static_cast<uint32_t>(step4x64(state) >> 32); }

void qvnrfry4x64init(qvnrgen *g, uint64_t) {
    qvnrinitbegin(g, 0x1557u, "FRY4X64", "64-bit Random123 4x64-bit Threefry");
    qvnrfam::setLimits(g, 32, 64, UINT64_MAX, UINT64_MAX);
    g->statesize = qvnrfry4x64statesize;
    g->dump32 = qvnrfry4x64dump32;
    g->dump64 = qvnrfry4x64dump64;
    g->setstate = qvnrfry4x64setstate;
    g->seed32 = qvnrfry4x64seed32;
    g->seed64 = qvnrfry4x64seed64;
    g->seeddouble = qvnrfry4x64seeddouble;
    g->stream32 = qvnrfry4x64stream32;
    g->stream64 = qvnrfry4x64stream64;
    g->streamdouble = qvnrfry4x64streamdouble;
    g->substream32 = qvnrfry4x64substream32;
    g->substream64 = qvnrfry4x64substream64;
    g->seek64 = qvnrfry4x64seek64;
    g->next32 = qvnrfry4x64next32;
    g->next64 = qvnrfry4x64next64;
    qvnrfam::setUniforms64<step4x64>(g);
}
