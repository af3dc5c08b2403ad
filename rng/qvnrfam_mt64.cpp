// The MT64 family: the 64-bit Mersenne Twister MT19937-64 with its published seeding,
// generation step and tempering. Streams and substreams rehash every word of the array
// with MurmurHash3 x64; a byte key goes through the Mersenne families' set-state.
//
// Source: Nishimura (2000), "Tables of 64-bit Mersenne twisters", ACM Trans. Model. Comput.
// Simul. 10(4), 348-357.
#include "qvnrfam_uniforms.h"

namespace {

constexpr int kNN = 312;
constexpr int kMM = 156;
constexpr uint64_t kMatrix = 0xB5026F5AA96619E9ull;
constexpr uint64_t kUpper = 0xFFFFFFFF80000000ull;
constexpr uint64_t kLower = 0x7FFFFFFFull;
constexpr uint64_t kBytes = sizeof(qvnrmt64state);
constexpr uint64_t kStreamTag = 15;
constexpr uint64_t kSubstreamTag = 255;

[[gnu::noinline]] void refill(qvnrmt64state *st) {
    uint64_t *mt = st->mt;
    int i = 0;
    for (; i < kNN - kMM; ++i) {
        uint64_t x = (mt[i] & kUpper) | (mt[i + 1] & kLower);
        mt[i] = mt[i + kMM] ^ (x >> 1) ^ ((x & 1u) ? kMatrix : 0u);
    }
    for (; i < kNN - 1; ++i) {
        uint64_t x = (mt[i] & kUpper) | (mt[i + 1] & kLower);
        mt[i] = mt[i + (kMM - kNN)] ^ (x >> 1) ^ ((x & 1u) ? kMatrix : 0u);
    }
    uint64_t x = (mt[kNN - 1] & kUpper) | (mt[0] & kLower);
    mt[kNN - 1] = mt[kMM - 1] ^ (x >> 1) ^ ((x & 1u) ? kMatrix : 0u);
    st->mti = 0;
}

inline uint64_t step(void *state) {
    qvnrmt64state *st = static_cast<qvnrmt64state *>(state);
    if (st->mti >= kNN || st->mti < 0) [[unlikely]]
        refill(st);
    uint64_t x = st->mt[st->mti++];
    x ^= (x >> 29) & 0x5555555555555555ull;
    x ^= (x << 17) & 0x71D67FFFEDA60000ull;
    x ^= (x << 37) & 0xFFF7EEE000000000ull;
    x ^= x >> 43;
    return x;
}

void rehash(void *state, uint64_t tag, uint64_t t) {
    qvnrmt64state *st = static_cast<qvnrmt64state *>(state);
    for (int i = 0; i < kNN; ++i) {
        const uint64_t w[3] = {static_cast<uint64_t>(i), tag, t};
        st->mt[i] = qvnrmurmur64(w, 3, st->mt[i]);
    }
}

} // namespace

uint64_t qvnrmt64next64(void *state) { return step(state); }
uint32_t qvnrmt64next32(void *state) { return static_cast<uint32_t>(step(state) >> 32); }
uint64_t qvnrmt64statesize(void) { return qvnrstatesizenote("MT64", kBytes); }
void qvnrmt64dump32(void *state, int32_t n) { qvnrdumpwords32(state, kBytes / 4, n); }
void qvnrmt64dump64(void *state, int32_t n) { qvnrdumpwords64(state, kBytes / 8, n); }

uint32_t qvnrmt64seed64(void *state, uint64_t x) {
    qvnrmt64state *st = static_cast<qvnrmt64state *>(state);
    st->mt[0] = qvnrfam::seed64Or(x);
    for (int i = 1; i < kNN; ++i)
        st->mt[i] = 6364136223846793005ull * (st->mt[i - 1] ^ (st->mt[i - 1] >> 62)) +
                    static_cast<uint64_t>(i);
    st->mti = kNN;
    return 1;
}
uint32_t qvnrmt64seed32(void *state, uint32_t x) { return qvnrmt64seed64(state, x); }
uint32_t qvnrmt64seeddouble(void *state, double d) {
    return qvnrmt64seed64(state, qvnrfam::seedOfDouble(d, UINT64_MAX));
}
uint32_t qvnrmt64stream64(void *state, uint64_t t) {
    if (t == 0) return 0;
    rehash(state, kStreamTag, t);
    return 1;
}
uint32_t qvnrmt64stream32(void *state, uint32_t t) { return qvnrmt64stream64(state, t); }
uint32_t qvnrmt64streamdouble(void *state, double d) {
    return qvnrmt64stream64(state, qvnrfam::streamOfDouble64(d));
}
uint32_t qvnrmt64substream64(void *state, uint64_t t) {
    if (t == 0) return 0;
    rehash(state, kSubstreamTag, t);
    return 1;
}
uint32_t qvnrmt64substream32(void *state, uint32_t t) { return qvnrmt64substream64(state, t); }

void qvnrmt64init(qvnrgen *g, uint64_t) {
    qvnrinitbegin(g, 0x1157u, "MT64", "64-bit Mersenne Twister");
    qvnrfam::setLimits(g, 8 * kNN, 64, UINT64_MAX, UINT64_MAX);
    g->statesize = qvnrmt64statesize;
    g->dump32 = qvnrmt64dump32;
    g->dump64 = qvnrmt64dump64;
    g->setstate = qvnrmthybridsetstate;
    g->seed32 = qvnrmt64seed32;
    g->seed64 = qvnrmt64seed64;
    g->seeddouble = qvnrmt64seeddouble;
    g->stream32 = qvnrmt64stream32;
    g->stream64 = qvnrmt64stream64;
    g->streamdouble = qvnrmt64streamdouble;
    g->substream32 = qvnrmt64substream32;
    g->substream64 = qvnrmt64substream64;
    g->next32 = qvnrmt64next32;
    g->next64 = qvnrmt64next64;
    qvnrfam::setUniforms64<step>(g);
}
