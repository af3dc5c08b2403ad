// Internal helpers of the random-number library (never seen outside rng/).
#ifndef QVNR_INTERNAL_H
#define QVNR_INTERNAL_H

#include <cstdint>
#include <cstring>

#include "qvadd_host.h"
#include "qvmissing.h"
#include "qvnr.h"

namespace qvnr {

// The module's host table (null before the host handed it over).
inline QVHost *host() { return qvaddHost(); }

// The host's default journal, or null.
inline QVJournal *defaultJournal() {
    QVHost *h = host();
    return h ? h->defaultJournal : nullptr;
}

// Length of a NUL-terminated UTF-16 text.
inline int64_t wlen(const char16_t *s) {
    int64_t n = 0;
    if (s)
        while (s[n]) ++n;
    return n;
}

inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Exact conversion of a double in [0, 2^64) to an unsigned integer (truncating).
inline uint64_t toU64(double d) {
    if (!(d > 0.0)) return 0;
    if (d >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(d);
}

// The failure line of the settings helpers and the issue of the host's status.
void reportHostFailure(const char16_t *operation, const char16_t *name, int64_t namelen,
                       const char *helper, QVStatus status);

// True when the host's store holds "OSENV.VEK_QVNR_DEBUG".
bool tracing();

// Trace or state line at `level` on the default journal (nothing without one).
QVStatus journalLine(int32_t level, const char16_t *format, ...);

// Re-issue of a host status as a message of severity 4 on the default journal.
void issueStatus(QVStatus status);

// A stream whose generator gave no usable uniform (a stuck state): status QVNR_GEN_STUCK
// unless a problem is already kept, with its error message the first time.
void reportStuck(qvnrstream *s);

} // namespace qvnr

#endif
