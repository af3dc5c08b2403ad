// Set-state and seed operations that several generator families share: the key-area
// set-states of 4, 8 and 16 bytes, the refusing set-state of the families without key
// material, and the seed operations of XOR64 (also MH3) and SUBKEY32 (also LEHMER).
#include "qvnrfam_uniforms.h"

uint32_t qvnrpcg32isetstate(void *state, const uint8_t *bytes, int32_t length, uint64_t mode) {
    return qvnrsetstatekey(state, 4, bytes, length, mode);
}

uint32_t qvnrsubkey64setstate(void *state, const uint8_t *bytes, int32_t length, uint64_t mode) {
    return qvnrsetstatekey(state, 8, bytes, length, mode);
}

uint32_t qvnrxor128setstate(void *state, const uint8_t *bytes, int32_t length, uint64_t mode) {
    return qvnrsetstatekey(state, 16, bytes, length, mode);
}

uint32_t qvnrsetstatenonzero(void *state, uint64_t keybytes, const uint8_t *bytes, int32_t length,
                             uint64_t mode) {
    uint8_t copy[512];
    if (!state || keybytes < 1 || keybytes > sizeof copy) return 0;
    std::memcpy(copy, state, keybytes);
    const uint32_t r = qvnrsetstatekey(copy, keybytes, bytes, length, mode);
    bool zero = true;
    for (uint64_t i = 0; i < keybytes && zero; ++i) zero = copy[i] == 0;
    if (zero) return 0;
    std::memcpy(state, copy, keybytes);
    return r;
}

uint32_t qvnrlehmersetstate(void *, const uint8_t *, int32_t length, uint64_t) {
    return length < 1 ? 0 : 0xFFFFFFFFu;
}

uint32_t qvnrxor64seed32(void *state, uint32_t s) {
    uint64_t x = qvnrfam::seed64Or(s);
    std::memcpy(state, &x, 8);
    return 1;
}

uint32_t qvnrxor64seed64(void *state, uint64_t s) {
    uint64_t x = qvnrfam::seed64Or(s);
    std::memcpy(state, &x, 8);
    return 2;
}

uint32_t qvnrsubkey32seed32(void *state, uint32_t s) {
    uint32_t x = qvnrfam::seed32Or(s);
    std::memcpy(state, &x, 4);
    return 1;
}

uint32_t qvnrsubkey32seed64(void *state, uint64_t s) {
    uint32_t x = qvnrfam::fold32Or(s);
    std::memcpy(state, &x, 4);
    return 1;
}

uint32_t qvnrsubkey32seeddouble(void *state, double d) {
    return qvnrsubkey32seed32(state, static_cast<uint32_t>(qvnrfam::seedOfDouble(d, 0xFFFFFFFFu)));
}
