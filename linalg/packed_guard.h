// Floating-point guard of the in-place vector updates.
//
// guardEnter saves the caller's MXCSR and loads 0x1F80 (all exceptions masked, flags clear,
// round to nearest, no flush-to-zero); guardLeave reads the flags the guarded arithmetic set,
// restores the caller's control word with its sticky flags plus the new ones, and raises at
// most one code through qvPlatformRaise: overflow before division by zero before invalid.
// Denormal, underflow and precision flags raise nothing. The guarded arithmetic must sit in
// a call between the two (an opaque function or a BLAS call), so that the compiler cannot
// move it across the MXCSR accesses.
#ifndef QVADD_LINALG_PACKED_GUARD_H
#define QVADD_LINALG_PACKED_GUARD_H

#include <cstdint>

namespace qvpacked {

inline constexpr uint32_t kGuardMxcsr = 0x1F80u;
inline constexpr uint32_t kFlagInvalid = 0x1u;
inline constexpr uint32_t kFlagDivideByZero = 0x4u;
inline constexpr uint32_t kFlagOverflow = 0x8u;
inline constexpr uint32_t kFlagMask = 0x3Fu;

uint32_t guardEnter();
void guardLeave(uint32_t saved);

// The code guardLeave raises for a set of MXCSR flags, or 0 for none.
uint32_t guardCodeForFlags(uint32_t flags);

} // namespace qvpacked

#endif
