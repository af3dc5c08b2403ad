// Floating-point guard of the in-place vector updates: see packed_guard.h.
#include "linalg/packed_guard.h"

#include <xmmintrin.h>

#include "qvplatform.h"

namespace qvpacked {

__attribute__((noinline)) uint32_t guardEnter() {
    const uint32_t saved = _mm_getcsr();
    _mm_setcsr(kGuardMxcsr);
    return saved;
}

uint32_t guardCodeForFlags(uint32_t flags) {
    if (flags & kFlagOverflow) return QV_EXC_FLT_OVERFLOW;
    if (flags & kFlagDivideByZero) return QV_EXC_FLT_DIVIDE_BY_ZERO;
    if (flags & kFlagInvalid) return QV_EXC_FLT_INVALID;
    return 0;
}

__attribute__((noinline)) void guardLeave(uint32_t saved) {
    const uint32_t raised = _mm_getcsr() & kFlagMask;
    // The caller's control word comes back whole; the flags stay sticky.
    _mm_setcsr(saved | raised);
    const uint32_t code = guardCodeForFlags(raised);
    if (code != 0) qvPlatformRaise(code, 0);
}

} // namespace qvpacked
