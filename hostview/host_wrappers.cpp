// The module-wide host table, and thin wrappers over the host's operations: each packs its
// trailing values into one argument list and passes it as the host operation's last argument.
#include "qvadd_host.h"

namespace {

// The one module-wide variable of the engine.
QVHost *g_moduleHost = nullptr;

} // namespace

QVHost *qvaddHost() { return g_moduleHost; }

// A plain pointer without a lock: set it before other threads start to read it. The host is not
// owned here.
void qvaddSetHost(QVHost *host) { g_moduleHost = host; }

void qvaddJournalFormat(QVJournal *journal, const char16_t *format, int64_t formatLength,
                        char16_t *buffer, int64_t capacity, int64_t *outLength, ...) {
    // Without a journal or its operation the length becomes 0 and the buffer is left untouched, so
    // callers must go by outLength and not by the text.
    if (!journal || !journal->qvJournalFormat) {
        if (outLength) *outLength = 0;
        return;
    }
    va_list args;
    va_start(args, outLength);
    journal->qvJournalFormat(journal, format, formatLength, buffer, capacity, outLength, args);
    va_end(args);
}

QVStatus qvaddJournalPrint(QVJournal *journal, int32_t level, const char16_t *format,
                           int64_t formatLength, ...) {
    if (!journal || !journal->qvJournalPrint) return QVADD_STATUS_RESOURCE;
    va_list args;
    va_start(args, formatLength);
    QVStatus st =
        journal->qvJournalPrint(journal, static_cast<int64_t>(level), format, formatLength, args);
    va_end(args);
    return st;
}

void qvaddMessageFormat(QVJournal *journal, uint32_t number, char16_t *buffer, int64_t capacity,
                        int64_t *outLength, ...) {
    if (!journal || !journal->qvMessageFormat) {
        if (outLength) *outLength = 0;
        return;
    }
    va_list args;
    va_start(args, outLength);
    journal->qvMessageFormat(journal, static_cast<int64_t>(number), buffer, capacity, outLength,
                             args);
    va_end(args);
}

// The list is handed on without a copy, so the caller must not read further arguments from args
// afterwards; it still has to call va_end, as qvaddMessageSend does.
QVStatus qvaddMessageSendV(QVJournal *journal, int32_t severity, uint32_t number, va_list args) {
    if (!journal || !journal->qvMessageIssue) return QVADD_STATUS_RESOURCE;
    return journal->qvMessageIssue(journal, static_cast<int64_t>(severity),
                                   static_cast<int64_t>(number), args);
}

QVStatus qvaddMessageSend(QVJournal *journal, int32_t severity, uint32_t number, ...) {
    va_list args;
    va_start(args, number);
    QVStatus st = qvaddMessageSendV(journal, severity, number, args);
    va_end(args);
    return st;
}

QVStatus qvaddTrace(QVLogger *logger, const char16_t *format, int64_t formatLength, ...) {
    if (!logger || !logger->qvLoggerTrace) return QVADD_STATUS_RESOURCE;
    va_list args;
    va_start(args, formatLength);
    QVStatus st = logger->qvLoggerTrace(logger, 0, format, formatLength, args);
    va_end(args);
    return st;
}

// Picks the thread that waits: the one given, else the host's object for the calling thread, else
// the host's fallbackWait. The last serves hosts whose qvThreadCurrent is absent or returns null,
// as threadCurrent does under noCurrentThread.
QVStatus qvaddThreadWait(QVThread *thread, int32_t count, QVEvent **events, int32_t *index,
                         uint8_t waitAll, int32_t timeout) {
    QVHost *host = qvaddHost();
    QVThread *waiter = thread;
    // A caller may pass the host pointer in the thread's place; it counts as no thread, since
    // calling qvThreadWait through it would read the wrong structure.
    if (!waiter || static_cast<void *>(waiter) == static_cast<void *>(host)) {
        waiter = nullptr;
        if (host && host->qvThreadCurrent) waiter = host->qvThreadCurrent(host);
        if (!waiter && host) waiter = host->fallbackWait;
        if (!waiter) return QV_ERR_NO_WAIT;
    }
    if (!waiter->qvThreadWait) return QV_ERR_NO_WAIT;
    return waiter->qvThreadWait(waiter, count, events, index, waitAll, timeout);
}

// The record must have room for a whole QVSystemRecord, because systemQuery clears all of it
// before filling it in.
QVStatus qvaddSystemQuery8(void *record) {
    QVHost *host = qvaddHost();
    if (!host || !host->qvSystemQuery) return QVADD_STATUS_RESOURCE;
    return host->qvSystemQuery(QV_SYSQ_SYSTEM, record, QV_SYSQ_SEL_SYSTEM);
}

uint32_t qvaddAbortStatus() {
    QVHost *host = qvaddHost();
    // Must start at 0, as the query writes nothing when no jump is waiting to be reported. After a
    // jump with code 5 the first call returns 5 and the next returns 0; a jump with code 0 looks
    // the same as none.
    uint32_t status = 0;
    if (host && host->qvSystemQuery)
        host->qvSystemQuery(QV_SYSQ_ABORT_STATUS, &status, QV_SYSQ_SEL_SYSTEM);
    return status;
}

// A given context decides the host alone: if its record is null, the result is empty text and not
// a fallback to the module's host. Only a null context uses the module's host.
void qvaddFormatTextV(void *context, const char16_t *format, int64_t formatLength, char16_t *buffer,
                      int64_t capacity, int64_t *outLength, va_list args) {
    QVHost *host = nullptr;
    if (context) {
        const QVADDContextRecord *record = static_cast<const QVADDContextView *>(context)->record;
        if (record) host = record->host;
    } else {
        host = qvaddHost();
    }
    if (!host || !host->qvFormat) {
        if (outLength) *outLength = 0;
        return;
    }
    const QVFormatContext ctx = {context, 0};
    va_list copy;
    // The host consumes the copy, so the caller's args stay where they were and can be used again.
    va_copy(copy, args);
    host->qvFormat(host, &ctx, format, formatLength, buffer, capacity, outLength, 0, copy);
    va_end(copy);
}

void qvaddFormatText(void *context, const char16_t *format, int64_t formatLength, char16_t *buffer,
                     int64_t capacity, int64_t *outLength, ...) {
    va_list args;
    va_start(args, outLength);
    qvaddFormatTextV(context, format, formatLength, buffer, capacity, outLength, args);
    va_end(args);
}

double qvaddClockSeconds(QVClockExtension *clock) {
    // A missing value, unlike 0, cannot be mistaken for a reading.
    if (!clock || !clock->qvClockNow) return qvMissing();
    // Zeroed first, so a clock that writes nothing yields 0.0 and not stack contents. A reading of
    // 10 seconds and 250000 microseconds gives 10.25.
    QVClockReading reading = {0, 0};
    clock->qvClockNow(clock, &reading);
    // Both parts unsigned; the sum in extended precision, one rounding to double at the end.
    const long double seconds = static_cast<long double>(reading.seconds) +
                                static_cast<long double>(reading.microseconds) * 1e-6L;
    return static_cast<double>(seconds);
}
