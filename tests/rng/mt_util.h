// Helpers of the Mersenne Twister tests: a descriptor per family, output runs, the inverse
// of the MT19937 tempering (to place a chosen output next), and FNV-1a over outputs.
#ifndef RNG_MT_UTIL_H
#define RNG_MT_UTIL_H

#include <cstring>
#include <vector>

#include "qvnr.h"

namespace rngtest {

inline qvnrgen descriptor(qvnrinitfn init) {
    qvnrgen g;
    init(&g, 0);
    return g;
}

inline uint32_t untemper(uint32_t y) {
    auto undoRight = [](uint32_t x, int s) {
        uint32_t v = x;
        for (int i = 0; i < 32 / s + 1; ++i) v = x ^ (v >> s);
        return v;
    };
    auto undoLeft = [](uint32_t x, int s, uint32_t mask) {
        uint32_t v = x;
        for (int i = 0; i < 32 / s + 1; ++i) v = x ^ ((v << s) & mask);
        return v;
    };
    y = undoRight(y, 18);
    y = undoLeft(y, 15, 0xEFC60000u);
    y = undoLeft(y, 7, 0x9D2C5680u);
    y = undoRight(y, 11);
    return y;
}

// A state whose next raw outputs are `ks` (without a refill in between).
inline qvnrmt32state scripted(const std::vector<uint32_t> &ks) {
    qvnrmt32state st;
    std::memset(&st, 0, sizeof st);
    for (size_t i = 0; i < ks.size(); ++i) st.mt[i] = untemper(ks[i]);
    for (size_t i = ks.size(); i < 624; ++i)
        st.mt[i] = untemper(0x12345u + static_cast<uint32_t>(i));
    st.mti = 0;
    return st;
}

inline uint64_t fnv(const std::vector<uint32_t> &w) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint32_t x : w)
        for (int b = 0; b < 4; ++b) {
            h ^= (x >> (8 * b)) & 0xFFu;
            h *= 0x100000001B3ull;
        }
    return h;
}

inline std::vector<uint32_t> run(const qvnrgen &g, void *state, size_t n) {
    std::vector<uint32_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = g.next32(state);
    return out;
}

} // namespace rngtest

#endif
