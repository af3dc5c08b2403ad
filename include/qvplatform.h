/* Operating-system stand-in shared by the engine and the reference host.
 *
 * qvPlatformRaise plays the part of a continuable structured exception: it hands the
 * code to the installed handler (by default a per-thread counter) and returns, so the
 * caller resumes with the value it defines for that case. */
#ifndef QVPLATFORM_H
#define QVPLATFORM_H

#include <stdint.h>

#if defined(__GNUC__)
#define QVPLATFORM_API __attribute__((visibility("default")))
#else
#define QVPLATFORM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Exception codes raised through qvPlatformRaise. */
#define QV_EXC_FLT_OVERFLOW       0xC0000091u
#define QV_EXC_FLT_DIVIDE_BY_ZERO 0xC000008Eu
#define QV_EXC_FLT_INVALID        0xC0000090u
#define QV_EXC_POW_DOMAIN         0xE0000001u

typedef void (*QVPlatformRaiseHandler)(uint32_t code, uint32_t flags, void *user);

/* Raises a continuable exception: calls the installed handler, or counts the code on
 * the calling thread when none is installed, and returns. */
QVPLATFORM_API void qvPlatformRaise(uint32_t code, uint32_t flags);

/* Installs a process-wide handler (null restores the counting default) and returns the
 * previous one; *oldUser receives its user pointer when oldUser is not null. */
QVPLATFORM_API QVPlatformRaiseHandler qvPlatformSetRaiseHandler(QVPlatformRaiseHandler handler,
                                                                void *user, void **oldUser);

/* Default handler's per-thread counters: raises of one code on the calling thread since
 * the last reset, and all raises on it. */
QVPLATFORM_API uint64_t qvPlatformRaiseCount(uint32_t code);
QVPLATFORM_API uint64_t qvPlatformRaiseTotal(void);
QVPLATFORM_API void qvPlatformRaiseReset(void);

#ifdef __cplusplus
}
#endif

#endif
