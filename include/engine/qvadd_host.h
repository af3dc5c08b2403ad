// Engine-internal view of the host: the module-wide host table, thin wrappers that turn a
// variable argument list into one host call, the clock reading, and the missing-value and
// text helpers every subsystem uses.
#ifndef QVADD_HOST_H
#define QVADD_HOST_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "qvadd.h"
#include "qvhost.h"
#include "qvmissing.h"

// Engine-internal statuses.
inline constexpr QVStatus QVADD_STATUS_RESOURCE = 2;    // a resource could not be had
inline constexpr QVStatus QVADD_STATUS_INTERRUPTED = 7; // a worker was interrupted

// ---- the module-wide host table ----

// Null until qvextent or qvextver stores the host's table; never cleared afterwards.
// Every engine operation other than qvadd reaches the host through it.
QVHost *qvaddHost();
// Stores the host's table (qvextent, qvextver).
void qvaddSetHost(QVHost *host);

// The host context object as the formatter reaches its host: word 3 of the context points
// to a record whose word 5 is the QVHost.
struct QVADDContextRecord {
    QVWord reserved0[5];
    QVHost *host; // 5
};
static_assert(offsetof(QVADDContextRecord, host) == 8 * 5);
struct QVADDContextView {
    QVWord reserved0[3];
    QVADDContextRecord *record; // 3
};
static_assert(offsetof(QVADDContextView, record) == 8 * 3);

// ---- host wrappers (the values after the fixed arguments go to the host as one list) ----

void qvaddJournalFormat(QVJournal *journal, const char16_t *format, int64_t formatLength,
                        char16_t *buffer, int64_t capacity, int64_t *outLength, ...);
QVStatus qvaddJournalPrint(QVJournal *journal, int32_t level, const char16_t *format,
                           int64_t formatLength, ...);
void qvaddMessageFormat(QVJournal *journal, uint32_t number, char16_t *buffer, int64_t capacity,
                        int64_t *outLength, ...);
// `journal` must exist: callers pass a message target they have.
QVStatus qvaddMessageSend(QVJournal *journal, int32_t severity, uint32_t number, ...);
QVStatus qvaddMessageSendV(QVJournal *journal, int32_t severity, uint32_t number, va_list args);
// Trace line to a logger; the host receives (logger, 0, format, length, values).
QVStatus qvaddTrace(QVLogger *logger, const char16_t *format, int64_t formatLength, ...);

// Waits through the given thread, or, when it is null or the host table itself, through the
// calling thread, or failing that the host's fallback wait object; 0x803FC009 when there is
// none. Timeout -1 waits without limit.
QVStatus qvaddThreadWait(QVThread *thread, int32_t count, QVEvent **events, int32_t *index,
                         uint8_t waitAll, int32_t timeout);

// qvSystemQuery(8, record, 0x10000000).
QVStatus qvaddSystemQuery8(void *record);
// The status left by an abort jump (query 33), 0 when the host writes none.
uint32_t qvaddAbortStatus();

// Formats through the host that `context` leads to (the module's host when it is null).
// The caller terminates the text at *outLength; with no host *outLength is 0.
void qvaddFormatText(void *context, const char16_t *format, int64_t formatLength, char16_t *buffer,
                     int64_t capacity, int64_t *outLength, ...);
void qvaddFormatTextV(void *context, const char16_t *format, int64_t formatLength, char16_t *buffer,
                      int64_t capacity, int64_t *outLength, va_list args);

// Seconds of the qvclock sibling's current time, seconds + microseconds * 1e-6 formed in
// extended precision; the standard missing value when there is no clock.
double qvaddClockSeconds(QVClockExtension *clock);

// ---- pool blocks ----

// A zero-filled block of `bytes` from the pool, or null (no pool, no operation, no memory).
inline void *qvaddPoolZero(QVPool *pool, uint64_t bytes) {
    return pool && pool->qvPoolAlloc ? pool->qvPoolAlloc(pool, bytes, QV_ALLOC_ZERO) : nullptr;
}
// The same for n elements of T.
template <typename T> T *qvaddPoolArray(QVPool *pool, int64_t n) {
    // T may itself be a pointer (arrays of row pointers): sizeof(T) is meant.
    const uint64_t bytes =
        sizeof(T) * static_cast<uint64_t>(n); // NOLINT(bugprone-sizeof-expression)
    return static_cast<T *>(qvaddPoolZero(pool, bytes));
}
// n elements of T left as the pool gives them (for blocks whose every element the caller
// writes), or null: no pool, no operation, no memory, or a size past 64 bits.
template <typename T> T *qvaddPoolArrayUninit(QVPool *pool, uint64_t n) {
    if (n > UINT64_MAX / sizeof(T) || !pool || !pool->qvPoolAlloc) return nullptr;
    return static_cast<T *>(pool->qvPoolAlloc(pool, sizeof(T) * n, 0));
}
// Frees a block back to its pool (nothing for null) and clears the pointer.
template <typename T> void qvaddPoolRelease(QVPool *pool, T *&block) {
    if (block && pool && pool->qvPoolFree) pool->qvPoolFree(pool, block);
    block = nullptr;
}
// n zeroed elements of T from the pool, freed back to it at the end of the scope; null for
// n <= 0 or where the pool gives nothing.
template <typename T> class QVADDPoolScoped {
public:
    QVADDPoolScoped(QVPool *pool, int64_t n)
        : pool_(pool), p_(n > 0 ? qvaddPoolArray<T>(pool, n) : nullptr) {}
    QVADDPoolScoped(const QVADDPoolScoped &) = delete;
    QVADDPoolScoped &operator=(const QVADDPoolScoped &) = delete;
    ~QVADDPoolScoped() { qvaddPoolRelease(pool_, p_); }
    T *get() const { return p_; }

private:
    QVPool *pool_;
    T *p_;
};

// ---- missing values ----

// The missing value the character names: '.' standard, '_' and '-' underscore, a letter of
// either case its letter value, anything else the standard value.
double qvaddMissingFromChar(char16_t c);
// True when at least one of the n values is missing (by bit pattern); n <= 0 gives false.
bool qvaddAnyMissing(const double *values, int64_t n);

// ---- text ----

// Bytes before the terminating NUL; null gives 0.
int64_t qvaddStrLen(const char *text);
// Units before the terminating NUL; null gives 0.
int64_t qvaddWStrLen(const char16_t *text);
// True when all n bytes equal b; n <= 0 gives true.
bool qvaddBytesAllEqual(uint8_t b, const void *bytes, int64_t n);
// Writes value into n consecutive units; n <= 0 writes nothing.
void qvaddWFill(char16_t *units, char16_t value, int64_t n);
// Trims a blank-padded field of n units and justifies the text within it: 'L'/'l' to the
// start, 'R'/'r' to the end, 'C'/'c' to the middle (at floor((n - t) / 2)), any other letter
// leaves it. Writes the trimmed length and the index of its first unit; an all-blank field
// (or n < 1) gives 0 and 0 and is left unchanged.
void qvaddWTrimJustify(char16_t *text, int32_t n, char16_t justify, int32_t *outLength,
                       int32_t *outStart);

#endif
