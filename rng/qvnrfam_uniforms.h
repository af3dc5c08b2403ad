// Helpers of the generator families: installing a family's uniform forms from its raw step,
// and turning seeds and stream numbers given as doubles into integers.
#ifndef QVNRFAM_UNIFORMS_H
#define QVNRFAM_UNIFORMS_H

#include <cmath>
#include <cstdint>

#include "qvnr_families.h"
#include "qvnr_internal.h"
#include "qvnruniform.h"

namespace qvnrfam {

// The uniform forms of a 64-bit family: `uniform` is the open form, `uniformplain` the
// closed one; each form is its own instantiation holding a copy of the step.
template <uint64_t (*Next)(void *)> void setUniforms64(qvnrgen *g) {
    using namespace qvnr;
    g->uniform = u64open<Next>;
    g->uniformplain = u64cc<Next>;
    g->uniform53open = u53open<Next>;
    g->uniform53odd = u53odd<Next>;
    g->uniform53oc = u53oc<Next>;
    g->uniform53co = u53co<Next>;
    g->uniform53cc = u53cc<Next>;
    g->uniform64open = u64open<Next>;
    g->uniform64odd = u64odd<Next>;
    g->uniform64oc = u64oc<Next>;
    g->uniform64co = u64co<Next>;
    g->uniform64cc = u64cc<Next>;
    g->uniformfull = ufull<Next>;
}

// The uniform forms of a 32-bit family: `uniform` is the open form, `uniformplain` [0, 1).
template <uint32_t (*Next)(void *)> void setUniforms32(qvnrgen *g) {
    using namespace qvnr;
    g->uniform = u32open<Next>;
    g->uniformplain = u32co<Next>;
    g->uniform32open = u32open<Next>;
    g->uniform32odd = u32odd<Next>;
    g->uniform32oc = u32oc<Next>;
    g->uniform32co = u32co<Next>;
    g->uniform32cc = u32cc<Next>;
}

// The descriptor values every family sets after the init's start.
inline void setLimits(qvnrgen *g, uint64_t keybytes, int32_t outbits, uint64_t maxseed,
                      uint64_t maxstream) {
    g->keybytes = keybytes;
    g->keybits = static_cast<uint32_t>(8 * keybytes);
    g->outbits = outbits;
    g->maxseed = maxseed;
    g->maxstream = maxstream;
}

// The integer seed of a seed given as a double: 0 (automatic) for a missing value or a
// value not above 0, else the whole number that the seed mapping gives.
inline uint64_t seedOfDouble(double d, uint64_t maxseed) {
    if (qvIsMissing(d) || !(d > 0.0)) return 0;
    return qvnr::toU64(qvnrdseed(d, maxseed));
}

// A stream number given as a double, as the remainder modulo 2^64 truncated toward zero
// (a negative remainder wraps); 0 for a missing value, 0 or a value that is not finite.
inline uint64_t streamOfDouble64(double d) {
    if (qvIsMissing(d) || d == 0.0 || !std::isfinite(d)) return 0;
    double m = std::fmod(d, 18446744073709551616.0);
    if (m >= 0.0) return qvnr::toU64(m);
    return 0u - qvnr::toU64(-m);
}

// The same modulo 2^32, the low 32 bits of the truncated remainder.
inline uint32_t streamOfDouble32(double d) {
    if (qvIsMissing(d) || d == 0.0 || !std::isfinite(d)) return 0;
    double m = std::fmod(d, 4294967296.0);
    return static_cast<uint32_t>(static_cast<int64_t>(m));
}

// The 64-bit seed of a seed operation: s, or the automatic seed for 0.
inline uint64_t seed64Or(uint64_t s) { return s != 0 ? s : qvnrseed64(); }
// The 32-bit seed of a 32-bit family's seed64: the two halves folded, or the automatic
// 31-bit seed for 0.
inline uint32_t fold32Or(uint64_t s) {
    return s != 0 ? static_cast<uint32_t>(s) ^ static_cast<uint32_t>(s >> 32)
                  : static_cast<uint32_t>(qvnrseed32());
}
inline uint32_t seed32Or(uint32_t s) { return s != 0 ? s : static_cast<uint32_t>(qvnrseed32()); }

template <typename T> inline T load(const void *state) {
    T v;
    std::memcpy(&v, state, sizeof v);
    return v;
}

} // namespace qvnrfam

#endif
