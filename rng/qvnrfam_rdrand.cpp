// The RDRAND family: raw values from the processor's RDRAND instruction; no state, no
// seeds, no streams. Whether the processor (as the host's processor record and CPUID
// report it) has the instruction is asked once, at the init, and kept: a draw reads the
// instruction through the library's bounded, replaceable reader, or gives 0 without it.
#include <atomic>

#include "qvnrfam_uniforms.h"

namespace {

std::atomic<int32_t> g_present{-1}; // -1: not asked yet

inline bool present() {
    int32_t p = g_present.load(std::memory_order_relaxed);
    if (p < 0) {
        p = qvnrhasrdrand() ? 1 : 0;
        g_present.store(p, std::memory_order_relaxed);
    }
    return p == 1;
}

inline uint64_t step64(void *) { return present() ? qvnrrdrandread64() : 0; }
inline uint32_t step32(void *) { return present() ? qvnrrdrandread32() : 0; }

void passThrough(void *, int32_t) {}

uint32_t nop3(void *, const uint8_t *, int32_t, uint64_t) { return 0; }

} // namespace

void qvnrrdrandrefresh(void) {
    g_present.store(qvnrhasrdrand() ? 1 : 0, std::memory_order_relaxed);
}

uint64_t qvnrrdrandnext64(void *state) { return step64(state); }
uint32_t qvnrrdrandnext32(void *state) { return step32(state); }
uint64_t qvnrrdrandstatesize(void) { return qvnrstatesizenote("RDRAND", 0); }
uint32_t qvnrrdrandseeddouble(void *, double) { return 0; }

void qvnrrdrandinit(qvnrgen *g, uint64_t) {
    qvnrinitbegin(g, 0x3801u, "RDRAND", "Intel RDRAND");
    qvnrfam::setLimits(g, 0, 0, 0, 0);
    qvnrrdrandrefresh();
    g->statesize = qvnrrdrandstatesize;
    g->dump32 = passThrough;
    g->dump64 = passThrough;
    g->setstate = nop3;
    g->seed32 = qvnrnop;
    g->seed64 = qvnrnop;
    g->seeddouble = qvnrrdrandseeddouble;
    g->stream32 = qvnrnop;
    g->stream64 = qvnrnop;
    g->streamdouble = qvnrnopdouble;
    g->substream32 = qvnrnop;
    g->substream64 = qvnrnop;
    g->next32 = qvnrrdrandnext32;
    g->next64 = qvnrrdrandnext64;
    qvnrfam::setUniforms64<step64>(g);
    g->uniform32open = qvnr::u32open<step32>;
    g->uniform32odd = qvnr::u32odd<step32>;
    g->uniform32oc = qvnr::u32oc<step32>;
    g->uniform32co = qvnr::u32co<step32>;
    g->uniform32cc = qvnr::u32cc<step32>;
}
