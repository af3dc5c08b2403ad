// Helpers of the generator-family tests: a family's descriptor and state, and the
// reference files.
#ifndef RNG2_FAM_UTIL_H
#define RNG2_FAM_UTIL_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "data.h"
#include "qvnr_families.h"

namespace rng2 {

struct Family {
    const char *name;
    qvnrinitfn init;
};

// Every family of this unit with its init.
inline const std::vector<Family> &families() {
    static const std::vector<Family> f = {
        {"XOR64", qvnrxor64init},       {"XOR128", qvnrxor128init},
        {"XOR1024", qvnrxor1024init},   {"XOR4096", qvnrxor4096init},
        {"XORGENS", qvnrxorgensinit},   {"FRY2X64", qvnrfry2x64init},
        {"FRY2X32", qvnrfry2x32init},   {"FRY4X64", qvnrfry4x64init},
        {"SUBKEY32", qvnrsubkey32init}, {"SUBKEY64", qvnrsubkey64init},
        {"LEHMER", qvnrlehmerinit},     {"PCG64I", qvnrpcg64iinit},
        {"PCG32I", qvnrpcg32iinit},     {"MH3", qvnrmh3init},
        {"MT64", qvnrmt64init},
    };
    return f;
}

// A descriptor and a zeroed state area of the stream's size.
struct Gen {
    qvnrgen g{};
    alignas(8) uint8_t state[QVNR_STATE_AREA]{};
    explicit Gen(qvnrinitfn init) { init(&g, 0); }
    void *st() { return state; }
    template <typename T> T word(size_t i) const {
        T v;
        std::memcpy(&v, state + sizeof(T) * i, sizeof v);
        return v;
    }
    template <typename T> void setWord(size_t i, T v) {
        std::memcpy(state + sizeof(T) * i, &v, sizeof v);
    }
};

inline uint64_t splitmix(uint64_t &s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace rng2

#endif
