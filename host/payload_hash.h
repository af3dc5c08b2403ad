// A payload's fingerprint for exchange logs: FNV-1a over 64-bit words in four interleaved
// lanes (then the tail bytes), cheap enough beside the exchanges themselves.
#ifndef QVHOST_PAYLOAD_HASH_H
#define QVHOST_PAYLOAD_HASH_H

#include <cstdint>
#include <cstring>

inline uint64_t qvPayloadHash(const void *data, uint64_t bytes) {
    constexpr uint64_t kPrime = 0x100000001b3ull;
    uint64_t h[4] = {0xcbf29ce484222325ull, 0x84222325cbf29ce4ull, 0x9ce484222325cbf2ull,
                     0x2325cbf29ce48422ull};
    const auto *p = static_cast<const unsigned char *>(data);
    uint64_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        uint64_t w[4];
        std::memcpy(w, p + i, 32);
        for (int l = 0; l < 4; ++l) h[l] = (h[l] ^ w[l]) * kPrime;
    }
    uint64_t r = h[0];
    for (int l = 1; l < 4; ++l) r = (r ^ h[l]) * kPrime;
    for (; i < bytes; ++i) r = (r ^ p[i]) * kPrime;
    return r ^ (r >> 32);
}

#endif
