// Streams for the variate tests: a scripted uniform source and seeded generators.
#ifndef RNG2_VAR_UTIL_H
#define RNG2_VAR_UTIL_H

#include <cstring>
#include <memory>
#include <vector>

#include "qvmissing.h"
#include "qvnr_families.h"

namespace rng2 {

struct Script {
    std::vector<double> values;
    size_t at = 0;
};
inline Script &script() {
    static Script s;
    return s;
}
inline double scriptedUniform(void *) {
    Script &s = script();
    double v = s.at < s.values.size() ? s.values[s.at] : 0.5;
    ++s.at;
    return v;
}

// A zero-filled stream with empty caches whose uniforms come from the script.
inline std::unique_ptr<qvnrstream> scripted(std::vector<double> u) {
    auto s = std::make_unique<qvnrstream>();
    std::memset(s.get(), 0, sizeof *s);
    s->uniformfn = scriptedUniform;
    s->state = s->statearea;
    s->caches.gamshape = s->caches.binp = s->caches.poimean = -3.141592653589793;
    s->caches.binn = -2147483647;
    script().values = std::move(u);
    script().at = 0;
    return s;
}
inline size_t drawn() { return script().at; }

// A stream bound to a family's descriptor, seeded with `seed`, with empty caches.
inline std::unique_ptr<qvnrstream> seeded(qvnrinitfn init, uint64_t seed) {
    auto s = std::make_unique<qvnrstream>();
    std::memset(s.get(), 0, sizeof *s);
    init(&s->embedded, 0);
    s->gen = &s->embedded;
    s->state = s->statearea;
    s->uniformfn = s->embedded.uniform;
    if (s->embedded.outbits <= 32)
        s->embedded.seed32(s->state, static_cast<uint32_t>(seed));
    else
        s->embedded.seed64(s->state, seed);
    s->caches.gamshape = s->caches.binp = s->caches.poimean = -3.141592653589793;
    s->caches.binn = -2147483647;
    return s;
}

inline bool isStdMissing(double x) { return qvBitsOf(x) == QV_MISSING_BITS; }

} // namespace rng2

#endif
