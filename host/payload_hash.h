// What the exchange logs of the in-process cluster and the MPI layer share: the names of the
// exchanges (0 task, then the node callbacks 1 transfer, 2 broadcast, 3 sum to the
// coordinator, 4 sum to all) and of the element types, and a payload's fingerprint.
#ifndef QVHOST_PAYLOAD_HASH_H
#define QVHOST_PAYLOAD_HASH_H

#include <cstdint>
#include <cstring>

#include "qvadd_instance.h"

inline const char *qvExchangeName(int32_t op) {
    switch (op) {
    case 0: return "task";
    case 1: return "xfer";
    case 2: return "bcast";
    case 3: return "sumRoot";
    case 4: return "sumAll";
    default: return "?";
    }
}

inline const char *qvNodeTypeName(int32_t type) {
    switch (type) {
    case QVADD_NODE_INT32: return "i32";
    case QVADD_NODE_BYTES: return "u8";
    case QVADD_NODE_DOUBLE: return "f64";
    default: return "t?";
    }
}

// FNV-1a over 64-bit words in four interleaved lanes (then the tail bytes), cheap enough
// beside the exchanges themselves.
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
