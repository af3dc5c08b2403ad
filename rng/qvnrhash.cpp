// MurmurHash3: the x86 32-bit hash of bytes and a 64-bit hash of 64-bit words built on
// the x64 128-bit hash.
#include "qvnr_internal.h"

uint32_t qvnrmurmur32(const void *data, int32_t length, uint32_t seed) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (length < 0 || !p) length = 0;
    const uint32_t c1 = 0xCC9E2D51u, c2 = 0x1B873593u;
    uint32_t h = seed;
    int32_t blocks = length / 4;
    for (int32_t i = 0; i < blocks; ++i) {
        uint32_t k = static_cast<uint32_t>(p[4 * i]) | static_cast<uint32_t>(p[4 * i + 1]) << 8 |
                     static_cast<uint32_t>(p[4 * i + 2]) << 16 |
                     static_cast<uint32_t>(p[4 * i + 3]) << 24;
        k *= c1;
        k = qvnr::rotl32(k, 15);
        k *= c2;
        h ^= k;
        h = qvnr::rotl32(h, 13);
        h = h * 5 + 0xE6546B64u;
    }
    const uint8_t *tail = p + 4 * blocks;
    uint32_t k = 0;
    switch (length & 3) {
    case 3: k ^= static_cast<uint32_t>(tail[2]) << 16; [[fallthrough]];
    case 2: k ^= static_cast<uint32_t>(tail[1]) << 8; [[fallthrough]];
    case 1:
        k ^= tail[0];
        k *= c1;
        k = qvnr::rotl32(k, 15);
        k *= c2;
        h ^= k;
    }
    h ^= static_cast<uint32_t>(length);
    return fmix32(h);
}

uint64_t qvnrmurmur64(const uint64_t *words, int32_t count, uint64_t seed) {
    const uint64_t c1 = 0x87C37B91114253D5ull, c2 = 0x4CF5AD432745937Full;
    uint64_t h1 = seed, h2 = seed;
    if (!words) count = 0;
    for (int32_t i = 0; i < count; i += 2) {
        uint64_t k1 = words[i];
        uint64_t k2 = (i + 1 < count) ? words[i + 1] : fmix64(seed);
        k1 *= c1;
        k1 = qvnr::rotl64(k1, 31);
        k1 *= c2;
        h1 ^= k1;
        h1 = qvnr::rotl64(h1, 27);
        h1 += h2;
        h1 = h1 * 5 + 0x52DCE729u;
        k2 *= c2;
        k2 = qvnr::rotl64(k2, 33);
        k2 *= c1;
        h2 ^= k2;
        h2 = qvnr::rotl64(h2, 31);
        h2 += h1;
        h2 = h2 * 5 + 0x38495AB5u;
    }
    uint64_t len = count > 0 ? 8ull * (static_cast<uint64_t>(count) + (count & 1)) : 0;
    h1 ^= len;
    h2 ^= len;
    h1 += h2;
    h2 += h1;
    h1 = fmix64(h1);
    h2 = fmix64(h2);
    h1 += h2;
    h2 += h1;
    return h1 ^ h2;
}
