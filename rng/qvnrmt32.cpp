// The 32-bit Mersenne Twister families MT1998, MT2002 and MTHYBRID: the MT19937 recurrence
// and tempering with three ways of filling the word array from an integer seed.
//
// Source: Matsumoto and Nishimura (1998), "Mersenne twister: a 623-dimensionally
// equidistributed uniform pseudo-random number generator", ACM Trans. Model. Comput. Simul.
// 8(1), 3-30.
#include <cmath>

#include "qvnr_internal.h"
#include "qvnruniform.h"

namespace {

constexpr int kN = 624;
constexpr int kM = 397;
constexpr uint32_t kMatrix = 0x9908B0DFu;
constexpr uint32_t kUpper = 0x80000000u;
constexpr uint32_t kLower = 0x7FFFFFFFu;
constexpr uint32_t kStreamTag = 15;
constexpr uint32_t kSubstreamTag = 255;
constexpr uint64_t kStateBytes = sizeof(qvnrmt32state);
constexpr uint64_t kKeyBytes = 4 * kN;
// Zero words in a row after which the array is taken as degenerate (two whole refills).
constexpr int kZeroRun = 2 * kN;

void fill2002(qvnrmt32state *st, uint32_t s) {
    st->mt[0] = s;
    for (int i = 1; i < kN; ++i)
        st->mt[i] =
            1812433253u * (st->mt[i - 1] ^ (st->mt[i - 1] >> 30)) + static_cast<uint32_t>(i);
    st->mti = kN;
}

void fill1998(qvnrmt32state *st, uint32_t s) {
    // The 1998 rule keeps an all-zero array for s = 0 (seed64 of equal halves folds to 0):
    // such a seed is replaced by an automatic one, which is never 0.
    if (s == 0) s = static_cast<uint32_t>(qvnrseed32());
    st->mt[0] = s;
    for (int i = 1; i < kN; ++i) st->mt[i] = 69069u * st->mt[i - 1];
    st->mti = kN;
}

void fillHybrid(qvnrmt32state *st, uint32_t s) {
    if ((s & 0x1FFFu) == 0)
        fill2002(st, s);
    else
        fill1998(st, s);
}

void refill(qvnrmt32state *st) {
    uint32_t *mt = st->mt;
    int i = 0;
    for (; i < kN - kM; ++i) {
        uint32_t y = (mt[i] & kUpper) | (mt[i + 1] & kLower);
        mt[i] = mt[i + kM] ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
    }
    for (; i < kN - 1; ++i) {
        uint32_t y = (mt[i] & kUpper) | (mt[i + 1] & kLower);
        mt[i] = mt[i + (kM - kN)] ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
    }
    uint32_t y = (mt[kN - 1] & kUpper) | (mt[0] & kLower);
    mt[kN - 1] = mt[kM - 1] ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
    st->mti = 0;
}

inline uint32_t temper(uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

// A state whose effective bits (top bit of mt[0], all other words) are not all zero gives
// a non-zero word in every refill, so fewer than kZeroRun zero words in a row; a run that
// long means a degenerate array, which is reseeded by the 2002 rule from an automatic seed.
[[gnu::noinline]] void reseedDegenerate(qvnrmt32state *st) {
    fill2002(st, static_cast<uint32_t>(qvnrseed32()));
}

// One output: the next tempered word that is not 0.
inline uint32_t step(void *state) {
    qvnrmt32state *st = static_cast<qvnrmt32state *>(state);
    for (int zeros = 0;; ++zeros) {
        if (st->mti >= kN || st->mti < 0) refill(st);
        uint32_t y = temper(st->mt[st->mti++]);
        if (y != 0) [[likely]]
            return y;
        if (zeros >= kZeroRun) {
            reseedDegenerate(st);
            zeros = 0;
        }
    }
}

void rehash(void *state, uint32_t tag, uint32_t t) {
    qvnrmt32state *st = static_cast<qvnrmt32state *>(state);
    for (uint32_t i = 0; i < static_cast<uint32_t>(kN); ++i) {
        uint8_t key[12];
        const uint32_t w[3] = {i, tag, t};
        for (int k = 0; k < 3; ++k)
            for (int b = 0; b < 4; ++b) key[4 * k + b] = static_cast<uint8_t>(w[k] >> (8 * b));
        st->mt[i] = qvnrmurmur32(key, 12, st->mt[i]);
    }
}

// Seed operations of one family, by its fill.
template <void (*Fill)(qvnrmt32state *, uint32_t)> uint32_t seed32Of(void *state, uint32_t x) {
    Fill(static_cast<qvnrmt32state *>(state), x != 0 ? x : static_cast<uint32_t>(qvnrseed32()));
    return 1;
}

template <void (*Fill)(qvnrmt32state *, uint32_t)> uint32_t seed64Of(void *state, uint64_t x) {
    uint32_t s = x == 0 ? static_cast<uint32_t>(qvnrseed32())
                        : static_cast<uint32_t>(x) ^ static_cast<uint32_t>(x >> 32);
    Fill(static_cast<qvnrmt32state *>(state), s);
    return 1;
}

template <void (*Fill)(qvnrmt32state *, uint32_t)> uint32_t seeddoubleOf(void *state, double d) {
    if (qvIsMissing(d) || !(d > 0.0)) return seed32Of<Fill>(state, 0);
    uint32_t s = static_cast<uint32_t>(qvnr::toU64(qvnrdseed(d, 0xFFFFFFFFu)));
    Fill(static_cast<qvnrmt32state *>(state), s != 0 ? s : static_cast<uint32_t>(qvnrseed32()));
    return 1;
}

uint32_t streamdoubleOf(void *state, double d) {
    if (qvIsMissing(d) || d == 0.0) return 0;
    double m = std::fmod(d, 4294967296.0);
    if (!std::isfinite(m)) return 0;
    uint32_t t = static_cast<uint32_t>(static_cast<int64_t>(m));
    if (t == 0) return 0;
    rehash(state, kStreamTag, t);
    return 1;
}

double nativeOf(void *state) { return static_cast<double>(step(state)) * 0x1.fffffffffffffp-33; }

} // namespace

uint32_t qvnrmthybridsetstate(void *state, const uint8_t *bytes, int32_t length, uint64_t mode) {
    if (!state) return 0;
    // The result is formed in a copy. The recurrence reads only the top bit of mt[0] and all
    // of the other words; an array that is zero there yields nothing but zero words after
    // its first refill, so it is refused and the state left as it was.
    qvnrmt32state copy;
    std::memcpy(&copy, state, sizeof copy);
    uint32_t r = qvnrsetstatekey(&copy, kKeyBytes, bytes, length, mode);
    if (r == 0) return 0;
    bool degenerate = (copy.mt[0] & kUpper) == 0;
    for (int i = 1; i < kN && degenerate; ++i) degenerate = copy.mt[i] == 0;
    if (degenerate) return 0;
    std::memcpy(state, &copy, kKeyBytes); // the position is never changed
    return r;
}

uint32_t qvnrmt2002stream32(void *state, uint32_t t) {
    if (t == 0) return 0;
    rehash(state, kStreamTag, t);
    return 1;
}

uint32_t qvnrmt1998stream64(void *state, uint64_t x) {
    return qvnrmt2002stream32(state, static_cast<uint32_t>(x));
}

uint32_t qvnrmt1998substream32(void *state, uint32_t t) {
    if (t == 0) return 0;
    rehash(state, kSubstreamTag, t);
    return 1;
}

uint32_t qvnrmt2002substream64(void *state, uint64_t x) {
    return qvnrmt1998substream32(state, static_cast<uint32_t>(x));
}

uint32_t qvnrmt2002next32(void *state) { return step(state); }

uint64_t qvnrmt1998next64(void *state) {
    uint64_t hi = step(state);
    return (hi << 32) | step(state);
}

#define QVNR_MT_FAMILY(f, NAME, DESC, FILL)                                                        \
    uint64_t qvnr##f##statesize(void) { return qvnrstatesizenote(NAME, kStateBytes); }             \
    void qvnr##f##dump32(void *state, int32_t n) { qvnrdumpwords32(state, kStateBytes / 4, n); }   \
    void qvnr##f##dump64(void *state, int32_t n) { qvnrdumpwords64(state, kStateBytes / 8, n); }   \
    uint32_t qvnr##f##seed32(void *state, uint32_t x) { return seed32Of<FILL>(state, x); }         \
    uint32_t qvnr##f##seed64(void *state, uint64_t x) { return seed64Of<FILL>(state, x); }         \
    uint32_t qvnr##f##seeddouble(void *state, double d) { return seeddoubleOf<FILL>(state, d); }   \
    uint32_t qvnr##f##streamdouble(void *state, double d) { return streamdoubleOf(state, d); }     \
    double qvnr##f##uniformnative(void *state) { return nativeOf(state); }                         \
    double qvnr##f##uniform32open(void *state) { return qvnr::u32open<step>(state); }              \
    double qvnr##f##uniform32odd(void *state) { return qvnr::u32odd<step>(state); }                \
    double qvnr##f##uniform32oc(void *state) { return qvnr::u32oc<step>(state); }                  \
    double qvnr##f##uniform32co(void *state) { return qvnr::u32co<step>(state); }                  \
    double qvnr##f##uniform32cc(void *state) { return qvnr::u32cc<step>(state); }                  \
    void qvnr##f##init(qvnrgen *gen, uint64_t) {                                                   \
        qvnrinitbegin(gen, 0x28AFu, NAME, DESC);                                                   \
        gen->keybytes = kKeyBytes;                                                                 \
        gen->keybits = 8 * kKeyBytes;                                                              \
        gen->outbits = 32;                                                                         \
        gen->maxseed = 0xFFFFFFFFu;                                                                \
        gen->maxstream = 0xFFFFFFFFu;                                                              \
        gen->statesize = qvnr##f##statesize;                                                       \
        gen->dump32 = qvnr##f##dump32;                                                             \
        gen->dump64 = qvnr##f##dump64;                                                             \
        gen->setstate = qvnrmthybridsetstate;                                                      \
        gen->seed32 = qvnr##f##seed32;                                                             \
        gen->seed64 = qvnr##f##seed64;                                                             \
        gen->seeddouble = qvnr##f##seeddouble;                                                     \
        gen->stream32 = qvnrmt2002stream32;                                                        \
        gen->stream64 = qvnrmt1998stream64;                                                        \
        gen->streamdouble = qvnr##f##streamdouble;                                                 \
        gen->substream32 = qvnrmt1998substream32;                                                  \
        gen->substream64 = qvnrmt2002substream64;                                                  \
        gen->next32 = qvnrmt2002next32;                                                            \
        gen->next64 = qvnrmt1998next64;                                                            \
        gen->uniform = qvnr##f##uniform32open;                                                     \
        gen->uniformnative = qvnr##f##uniformnative;                                               \
        gen->uniformplain = qvnr##f##uniform32co;                                                  \
        gen->uniform32open = qvnr##f##uniform32open;                                               \
        gen->uniform32odd = qvnr##f##uniform32odd;                                                 \
        gen->uniform32oc = qvnr##f##uniform32oc;                                                   \
        gen->uniform32co = qvnr##f##uniform32co;                                                   \
        gen->uniform32cc = qvnr##f##uniform32cc;                                                   \
    }

QVNR_MT_FAMILY(mt1998, "MT1998", "1998 32-bit Mersenne Twister", fill1998)
QVNR_MT_FAMILY(mt2002, "MT32", "2002 32-bit Mersenne Twister", fill2002)
QVNR_MT_FAMILY(mthybrid, "MTHYBRID", "Hybrid 1998/2002 32-bit Mersenne Twister", fillHybrid)
