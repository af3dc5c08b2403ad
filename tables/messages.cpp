// Engine messages: catalogue texts into the shared text buffer, and the issue of a message
// with a severity, either through the host's issue operation or, with the message-prefix
// flag, as a journal line that the engine writes itself.
#include "qvadd_messages.h"

#include <cstring>

#include "qvadd_host.h"
#include "qvadd_instance.h"

namespace {

// Severity prefixes that the journal's line formatting interprets, each followed by the
// message text as a counted UTF-16 argument. The text is an argument, never part of the
// format: a '%' inside it (a variable name such as "pct%") must print as it stands.
constexpr char16_t kPrefixError[] = u"%1z";
constexpr char16_t kPrefixWarning[] = u"%2z";
constexpr char16_t kPrefixNote[] = u"%3z";
constexpr char16_t kLineError[] = u"%1z%.*s";
constexpr char16_t kLineWarning[] = u"%2z%.*s";
constexpr char16_t kLineNote[] = u"%3z%.*s";

struct LineForm {
    const char16_t *prefix;
    const char16_t *format;
};

// The prefix and line format of a severity; null members outside 2..4.
LineForm lineForm(int32_t severity) {
    switch (severity) {
    case QVADD_SEV_ERROR: return {kPrefixError, kLineError};
    case QVADD_SEV_WARNING: return {kPrefixWarning, kLineWarning};
    case QVADD_SEV_NOTE: return {kPrefixNote, kLineNote};
    default: return {nullptr, nullptr};
    }
}

void raiseStatus(QVADDEngine *engine, int32_t severity) {
    if (severity > engine->status) engine->status = severity;
}

// Largest message length the line buffer is grown for: its byte size (units * 2) must stay
// representable. Longer reported lengths are treated as a failed growth.
constexpr int64_t kMaxLineUnits = (INT64_MAX / 2) - 8;

} // namespace

char16_t *qvaddLineBuffer(QVADDEngine *engine, int64_t units) {
    if (units <= engine->msgBufCap && engine->msgBuf) return engine->msgBuf;
    // The old contents are not kept: free first, then allocate exactly what is asked.
    QVPool *pool = engine->pool;
    if (engine->msgBuf && pool && pool->qvPoolFree) pool->qvPoolFree(pool, engine->msgBuf);
    engine->msgBuf = nullptr;
    engine->msgBufCap = 0;
    if (units <= 0 || units > kMaxLineUnits || !pool || !pool->qvPoolAlloc) return nullptr;
    auto *buf = static_cast<char16_t *>(
        pool->qvPoolAlloc(pool, static_cast<uint64_t>(units) * sizeof(char16_t), QV_ALLOC_ZERO));
    if (!buf) return nullptr;
    engine->msgBuf = buf;
    engine->msgBufCap = units;
    return buf;
}

QVJournal *qvaddEngineJournal(const QVADDEngine *engine) {
    if (!engine || !engine->instance) return nullptr;
    return engine->instance->journal;
}

char16_t *qvaddMessageTextV(QVADDEngine *engine, uint32_t number, int64_t *length, va_list args) {
    if (!engine) return nullptr;
    QVJournal *journal = qvaddEngineJournal(engine);
    if (!journal) {
        QVHost *host = qvaddHost();
        journal = host ? host->defaultJournal : nullptr;
    }
    if (!journal || !journal->qvMessageFormat) return nullptr;
    int64_t local = 0;
    int64_t *len = length ? length : &local;
    va_list copy;
    va_copy(copy, args);
    const QVStatus st = journal->qvMessageFormat(journal, static_cast<int64_t>(number),
                                                 engine->textBuf, QVADD_TEXT_BUF_UNITS, len, copy);
    va_end(copy);
    if (st != 0) return nullptr;
    if (*len <= 0) return nullptr;
    // The host reports the full length; a text longer than the buffer was cut to its
    // capacity less the terminator, and that is the text the caller gets.
    if (*len > QVADD_TEXT_BUF_UNITS - 1) *len = QVADD_TEXT_BUF_UNITS - 1;
    engine->textBuf[*len] = 0;
    return engine->textBuf;
}

char16_t *qvaddMessageText(QVADDEngine *engine, uint32_t number, int64_t *length, ...) {
    va_list args;
    va_start(args, length);
    char16_t *text = qvaddMessageTextV(engine, number, length, args);
    va_end(args);
    return text;
}

QVStatus qvaddMessageIssueV(QVADDEngine *engine, int32_t severity, uint32_t number, va_list args) {
    if (!engine) return QVADD_STATUS_NO_ENGINE;
    QVJournal *journal = qvaddEngineJournal(engine);
    if (!journal) return 0;

    const LineForm form = lineForm(severity);
    QVStatus result = 0;
    if (!engine->msgPrefix || !form.prefix) {
        va_list copy;
        va_copy(copy, args);
        result = qvaddMessageSendV(journal, severity, number, copy);
        va_end(copy);
        raiseStatus(engine, severity);
        return result;
    }

    if (!journal->qvMessageFormat) return QVADD_STATUS_RESOURCE;
    const int64_t p = qvaddWStrLen(form.prefix);

    // Measure the text; the status of this call is not looked at, only the length.
    int64_t len = 0;
    {
        va_list copy;
        va_copy(copy, args);
        journal->qvMessageFormat(journal, static_cast<int64_t>(number), nullptr, 0, &len, copy);
        va_end(copy);
    }
    if (len <= 0) return 0;

    // p + len units and a terminator are written: grow when they do not fit.
    const int64_t units = len > kMaxLineUnits - p ? kMaxLineUnits + 1 : len + p + 1;
    if (!qvaddLineBuffer(engine, units)) return QV_ERR_MEMORY;

    char16_t *buf = engine->msgBuf;
    std::memcpy(buf, form.prefix, static_cast<size_t>(p) * sizeof(char16_t));
    int64_t written = 0;
    QVStatus st;
    {
        va_list copy;
        va_copy(copy, args);
        st = journal->qvMessageFormat(journal, static_cast<int64_t>(number), buf + p, len + 1,
                                      &written, copy);
        va_end(copy);
    }
    if (st == 0) {
        // The host reports the full length; the buffer holds at most len units of it.
        if (written < 0) written = 0;
        if (written > len) written = len;
        if (written > INT32_MAX) written = INT32_MAX;
        buf[p + written] = 0;
        result = qvaddJournalPrint(journal, 0, form.format, qvaddWStrLen(form.format),
                                   static_cast<int32_t>(written), buf + p);
    } else {
        result = st;
    }
    raiseStatus(engine, severity);
    return result;
}

QVStatus qvaddMessageIssue(QVADDEngine *engine, int32_t severity, uint32_t number, ...) {
    va_list args;
    va_start(args, number);
    const QVStatus st = qvaddMessageIssueV(engine, severity, number, args);
    va_end(args);
    return st;
}
