// The LEHMER family: x := 397204094 x modulo 2^31 - 1, the new x the 31-bit raw output.
// No streams and no key material.
//
// x = 0, 2^31 - 1 and 2^32 - 2 lead to the fixed point 0 (every raw output 0): the seeding
// never leaves such a state, it takes 1 instead. A state written there directly gives the
// missing value from the open form after its bounded redraws and the other forms their value
// for 0.
//
// Sources: Lehmer (1951), "Mathematical methods in large-scale computing units", Proc. 2nd
// Symp. on Large-Scale Digital Calculating Machinery, 141-146; Park and Miller (1988), "Random
// number generators: good ones are hard to find", Comm. ACM 31(10), 1192-1201.
#include "qvnrfam_uniforms.h"

namespace {

constexpr double kTwoM31 = 0x1p-31;

inline uint32_t step(void *state) {
    uint32_t x = qvnrfam::load<uint32_t>(state);
    const uint64_t p = static_cast<uint64_t>(x) * 397204094u;
    uint32_t t = static_cast<uint32_t>(p >> 31) + static_cast<uint32_t>(p & 0x7FFFFFFFu);
    if (t >= 0x7FFFFFFFu) t -= 0x7FFFFFFFu;
    std::memcpy(state, &t, 4);
    return t;
}

double open31(void *s) {
    uint32_t k = step(s);
    for (int i = 1; k == 0 && i < qvnr::kOpenDraws; ++i) k = step(s);
    return k != 0 ? static_cast<double>(k) * kTwoM31 : qvMissing();
}
double odd31(void *s) { return (static_cast<double>(step(s)) + 0.5) * kTwoM31; }
double oc31(void *s) { return (static_cast<double>(step(s)) + 1.0) * kTwoM31; }
double co31(void *s) { return static_cast<double>(step(s)) * kTwoM31; }
double cc31(void *s) {
    uint32_t k = step(s);
    return (static_cast<double>(k) + static_cast<double>(k & 1u)) * kTwoM31;
}

// The seeding of the 32-bit subtract-key family, then a state that is a multiple of the
// modulus (the fixed point) replaced by 1.
uint32_t leaveFixedPoint(void *state, uint32_t code) {
    if (qvnrfam::load<uint32_t>(state) % 0x7FFFFFFFu == 0) {
        const uint32_t one = 1;
        std::memcpy(state, &one, 4);
    }
    return code;
}
uint32_t seed32(void *state, uint32_t s) {
    return leaveFixedPoint(state, qvnrsubkey32seed32(state, s));
}
uint32_t seed64(void *state, uint64_t s) {
    return leaveFixedPoint(state, qvnrsubkey32seed64(state, s));
}
uint32_t seeddouble(void *state, double d) {
    return leaveFixedPoint(state, qvnrsubkey32seeddouble(state, d));
}

} // namespace

double qvnrlehmerstep(void *state) { return static_cast<double>(step(state)) / 2147483647.0; }
uint32_t qvnrlehmernext32(void *state) { return step(state); }
uint64_t qvnrlehmernext64(void *state) {
    uint64_t hi = step(state);
    return (hi << 32) | step(state);
}

uint64_t qvnrlehmerstatesize(void) { return qvnrstatesizenote("LEHMER", 4); }
void qvnrlehmerdump32(void *state, int32_t n) { qvnrdumpwords32(state, 1, n); }
// The state is smaller than one 64-bit word: only the omission line, for a count below 0.
void qvnrlehmerdump64(void *, int32_t n) {
    QVJournal *j = qvnr::defaultJournal();
    if (j && n < 0) qvaddJournalPrint(j, 0, u"        Further elements omitted.", 0);
}

void qvnrlehmerinit(qvnrgen *g, uint64_t) {
    qvnrinitbegin(g, 0x080Au, "LEHMER", nullptr);
    qvnrfam::setLimits(g, 0, 31, 0xFFFFFFFFu, 0);
    g->statesize = qvnrlehmerstatesize;
    g->dump32 = qvnrlehmerdump32;
    g->dump64 = qvnrlehmerdump64;
    g->setstate = qvnrlehmersetstate;
    g->seed32 = seed32;
    g->seed64 = seed64;
    g->seeddouble = seeddouble;
    g->stream32 = qvnrnop;
    g->stream64 = qvnrnop;
    g->streamdouble = qvnrnopdouble;
    g->substream32 = qvnrnop;
    g->substream64 = qvnrnop;
    g->next32 = qvnrlehmernext32;
    g->next64 = qvnrlehmernext64;
    g->uniform = open31;
    g->uniformnative = qvnrlehmerstep;
    g->uniformplain = co31;
    g->uniform32open = open31;
    g->uniform32odd = odd31;
    g->uniform32oc = oc31;
    g->uniform32co = co31;
    g->uniform32cc = cc31;
}
