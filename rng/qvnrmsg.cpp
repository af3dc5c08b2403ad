// The message gate of the random-number library and its settings helpers: text, double,
// limit counters kept in the host's name/value store, and keyword look-up.
#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "qvnr_internal.h"

namespace {

// Decides whether a library message reaches the journal, steered by named settings in the host's
// store. qvnrmsg may replace a low severity through lookList, compares it with a threshold found
// the same way, then spends one unit of a countdown through qvnrlimit before issuing. The counters
// live in the host's store, so qvnrlimit reads and writes back the value on each counted message.
// Failures met by these helpers go to the journal directly and not through qvnrmsg, which would
// run the same look-ups again.
constexpr char16_t kSeverityName[] = u"OSENV.VEK_RNG_SEVERITY";
constexpr char16_t kMessagesName[] = u"OSENV.VEK_RNG_MESSAGES";
constexpr char16_t kNoteLimitName[] = u"OSENV.VEK_RNG_NOTE_LIMIT";
constexpr char16_t kErrorLimitName[] = u"OSENV.VEK_RNG_ERROR_LIMIT";
constexpr char16_t kDebugName[] = u"OSENV.VEK_QVNR_DEBUG";

// The array size counts the terminator, which must not become part of the setting's name.
template <size_t N> constexpr int64_t lenOf(const char16_t (&)[N]) {
    return static_cast<int64_t>(N - 1);
}

// The setting is passed through qvnrupcase before comparison but this text is not, so keywords
// must be written in upper case.
struct Keyword {
    const char16_t *text;
    int32_t value;
};

// NO and NONE are missing here, so as a severity they are treated as unknown words.
constexpr Keyword kSeverityKeywords[] = {
    {u"ERROR", 4}, {u"ERRORS", 4}, {u"WARN", 3}, {u"WARNING", 3}, {u"WARNINGS", 3},
    {u"NOTE", 2},  {u"NOTES", 2},  {u"YES", 2},  {u"INFO", 1},    {u"ALL", 0}};
// NO and NONE give 9, which lies above the other values in both lists, so even an error of
// severity 4 is held back.
constexpr Keyword kThresholdKeywords[] = {
    {u"NO", 9},       {u"NONE", 9}, {u"ERROR", 4}, {u"ERRORS", 4}, {u"WARN", 3}, {u"WARNING", 3},
    {u"WARNINGS", 3}, {u"NOTE", 2}, {u"NOTES", 2}, {u"YES", 2},    {u"INFO", 1}, {u"ALL", 0}};

constexpr int64_t kLookCapacity = 100; // 99 characters and the terminator
// Marks a counter whose value could not be read. The countdown itself stores nothing below -1, so
// it cannot produce this mark.
constexpr int64_t kInvalidCounter = -666;
// Up to 2^53 a double holds whole numbers exactly, so a counter summed digit by digit in a double
// loses nothing below this bound.
constexpr double kTwo53 = 9007199254740992.0;

// A length below 1 means that the name is terminated and has to be measured.
int64_t nameLength(const char16_t *name, int64_t namelen) {
    return namelen < 1 ? qvnr::wlen(name) : namelen;
}

bool accepted(QVStatus st) { return st == 0 || st == QV_STATUS_ACCEPTED; }
// Either status is taken to mean that the setting holds another type, and qvnrlimit then tries
// again with text.
bool otherType(QVStatus st) { return st == QV_ERR_NO_WAIT || st == QV_ERR_BAD_ATTRIBUTE; }

// Writes a text setting; an empty text clears it.
QVStatus setText(const char16_t *name, int64_t namelen, const char16_t *text, int64_t units) {
    QVHost *h = qvnr::host();
    if (!h || !h->qvNameValueSet) return QV_ERR_MEMORY;
    // The store counts bytes and the caller 16-bit units, so 5 characters are passed as 10.
    return h->qvNameValueSet(h, name, namelen, 1, QV_NV_TEXT, text, 2 * units, 0, 0);
}

// A failing write: the failure line and the status issued, then issued once more.
void reportWriteFailure(const char16_t *name, int64_t namelen, const char *helper, QVStatus st) {
    qvnr::reportHostFailure(u"qvNameValueSet", name, namelen, helper, st);
    qvnr::issueStatus(st);
}

// Returns the value of the first entry equal to the trimmed setting. An empty setting gives the
// default silently. An unknown word is reported and then cleared, so later calls take the silent
// path.
int32_t lookList(const char16_t *name, int64_t namelen, int32_t defaultValue, const Keyword *list,
                 size_t count) {
    if (!name) return defaultValue;
    namelen = nameLength(name, namelen);
    char16_t text[kLookCapacity];
    qvnrtget(name, namelen, text, kLookCapacity);
    int64_t n = qvnrlentrim(text, qvnr::wlen(text));
    if (n == 0) return defaultValue;
    qvnrupcase(text, n);
    const bool trace = qvnr::tracing();
    for (size_t k = 0; k < count; ++k) {
        int64_t klen = qvnr::wlen(list[k].text);
        // Comparing lengths first keeps NOTE from matching NOTES and keeps the memory comparison
        // inside both texts.
        bool match = klen == n && std::memcmp(list[k].text, text, static_cast<size_t>(n) * 2) == 0;
        if (trace)
            qvnr::journalLine(
                1, match ? u"%hs(%.*S) '%.*S' == '%.*S' %i" : u"%hs(%.*S) '%.*S' != '%.*S' %i",
                "qvnrlook", static_cast<int>(namelen), name, static_cast<int>(n), text,
                static_cast<int>(klen), list[k].text, list[k].value);
        if (match) {
            if (trace)
                qvnr::journalLine(1, u"%hs(%.*S)=%i '%.*S'", "qvnrlook", static_cast<int>(namelen),
                                  name, list[k].value, static_cast<int>(n), text);
            return list[k].value;
        }
    }
    QVJournal *j = qvnr::defaultJournal();
    // Without a journal the word cannot be reported, so it is left in the store.
    if (!j) return defaultValue;
    qvaddMessageSend(j, 4, QVNR_MSG_BAD_KEYWORD, static_cast<int>(n), text,
                     static_cast<int>(namelen), name);
    // If the word stayed, every later look-up of this setting would report it again.
    QVStatus st = setText(name, namelen, u"", 0);
    if (!accepted(st)) reportWriteFailure(name, namelen, "qvnrtset", st);
    if (trace)
        qvnr::journalLine(1, u"%hs(%.*S)=%i '%.*S'", "qvnrlook", static_cast<int>(namelen), name,
                          defaultValue, static_cast<int>(n), text);
    return defaultValue;
}

// Parses a limit counter stored as text: blanks, an optional sign, digits, optionally "."
// and zeros, blanks. Returns false for any other text.
bool parseCounter(const char16_t *t, int64_t n, int64_t *out) {
    // For example, " -12.00 " gives -12, while "1.5" fails because only zeros may follow the
    // point.
    int64_t i = 0;
    while (i < n && t[i] == u' ') ++i;
    bool negative = false;
    if (i < n && (t[i] == u'+' || t[i] == u'-')) negative = t[i++] == u'-';
    double v = 0.0;
    int64_t digits = 0;
    while (i < n && t[i] >= u'0' && t[i] <= u'9') {
        v = v * 10.0 + static_cast<double>(t[i] - u'0');
        ++digits;
        ++i;
        if (v > kTwo53) {
            // A positive number that is too large becomes the limit 2^53, while a negative one is
            // refused as unreadable.
            if (!negative) {
                *out = static_cast<int64_t>(kTwo53);
                return true; // the rest of the text is not examined
            }
            return false;
        }
    }
    // Rejects blank text and a sign standing alone.
    if (digits == 0) return false;
    if (i < n && t[i] == u'.') {
        ++i;
        while (i < n && t[i] == u'0') ++i;
    }
    while (i < n && t[i] == u' ') ++i;
    if (i != n) return false;
    *out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
}

} // namespace

namespace qvnr {

// Only the presence of the setting counts; its value is not read.
bool tracing() {
    QVHost *h = host();
    if (!h || !h->qvNameValueExists) return false;
    return h->qvNameValueExists(h, kDebugName, lenOf(kDebugName)) != 0;
}

QVStatus journalLine(int32_t level, const char16_t *format, ...) {
    QVJournal *j = defaultJournal();
    if (!j || !j->qvJournalPrint) return 0;
    va_list ap;
    va_start(ap, format);
    QVStatus st = j->qvJournalPrint(j, level, format, 0, ap);
    va_end(ap);
    return st;
}

void issueStatus(QVStatus status) {
    QVJournal *j = defaultJournal();
    if (j && status != 0) qvaddMessageSend(j, 4, status);
}

// Prints the failed operation, then the status as a message of its own. If the print fails, its
// status is also sent.
void reportHostFailure(const char16_t *operation, const char16_t *name, int64_t namelen,
                       const char *helper, QVStatus status) {
    QVJournal *j = defaultJournal();
    if (!j) return;
    QVStatus st = qvaddJournalPrint(j, 4, u"%s failed for %.*S in %hs", 0, operation,
                                    static_cast<int>(namelen), name, helper);
    if (st != 0) qvaddMessageSend(j, 4, st);
    if (status != 0) qvaddMessageSend(j, 4, status);
}

} // namespace qvnr

// A result of 0 covers both an issued message and a suppressed one, so callers cannot tell them
// apart by it.
uint32_t qvnrmsg(int32_t severity, uint32_t code, ...) {
    QVJournal *j = qvnr::defaultJournal();
    if (!j) return 0;
    // Only severities below 2 can be remapped, and without a setting they stay as given. With no
    // settings at all the threshold is 4, so a warning of 3 is dropped.
    if (severity < 2)
        severity = lookList(kSeverityName, lenOf(kSeverityName), severity, kSeverityKeywords,
                            std::size(kSeverityKeywords));
    int32_t threshold = lookList(kMessagesName, lenOf(kMessagesName), 4, kThresholdKeywords,
                                 std::size(kThresholdKeywords));
    // This test comes before the counters, so messages held back by the threshold do not use up a
    // limit.
    if (severity < threshold) return 0;
    if (severity <= 2) {
        // From a new counter the results run 100, 99, down to 0 and then -1, so 101 notes pass
        // before the rest are dropped. Warnings and errors share the other counter.
        if (qvnrlimit(kNoteLimitName, lenOf(kNoteLimitName), 100) < 0) return 0;
        // A severity of 0 or 1 that got past the threshold is issued as a note.
        severity = 2;
    } else if (qvnrlimit(kErrorLimitName, lenOf(kErrorLimitName), 100) < 0) {
        return 0;
    }
    va_list ap;
    va_start(ap, code);
    QVStatus st = j->qvMessageIssue(j, severity, code, ap);
    va_end(ap);
    if (st != 0) qvaddMessageSend(j, 4, st);
    return st;
}

int64_t qvnrtget(const char16_t *name, int64_t namelen, char16_t *buffer, int64_t size) {
    // Set first so that the early returns below leave an empty text and not old contents.
    if (buffer && size >= 1) buffer[0] = 0;
    if (!name || !buffer || size < 2) return 0;
    namelen = nameLength(name, namelen);
    QVHost *h = qvnr::host();
    if (!h || !h->qvNameValueGet) return 0;
    // Size counts characters with the terminator, so a buffer of 100 offers the host 198 bytes and
    // keeps the last place free.
    int64_t bytes = 2 * (size - 1);
    QVStatus st = h->qvNameValueGet(h, name, namelen, QV_NV_TEXT, buffer, &bytes);
    if (!accepted(st)) {
        // A failed read may have left part of a text behind.
        buffer[0] = 0;
        qvnr::reportHostFailure(u"qvNameValueGet", name, namelen, "qvnrtget", st);
        return 0;
    }
    int64_t units = bytes / 2;
    if (units < 0) units = 0;
    // The host's count is bounded before it is used as an index for the terminator.
    if (units > size - 1) units = size - 1;
    buffer[units] = 0;
    if (qvnr::tracing())
        qvnr::journalLine(1, u"%hs(%.*S)='%s'", "qvnrtget", static_cast<int>(namelen), name,
                          buffer);
    return units;
}

double qvnrdget(const char16_t *name, int64_t namelen, double defaultValue) {
    if (!name) return defaultValue;
    namelen = nameLength(name, namelen);
    QVHost *h = qvnr::host();
    if (!h || !h->qvNameValueGet) return defaultValue;
    // Starts as the default, so a failed read that leaves it untouched still returns the default.
    double value = defaultValue;
    int64_t bytes = sizeof value;
    QVStatus st = h->qvNameValueGet(h, name, namelen, QV_NV_DOUBLE, &value, &bytes);
    if (!accepted(st)) {
        qvnr::reportHostFailure(u"qvNameValueGet", name, namelen, "qvnrdget", st);
        return value;
    }
    if (qvnr::tracing())
        qvnr::journalLine(1, u"%hs(%.*S)=%20g", "qvnrdget", static_cast<int>(namelen), name, value);
    return value;
}

// Creates the counter with the default or counts it down by one, stores it and returns the new
// value. A stored 5 becomes 4; a negative result means the limit is used up.
int32_t qvnrlimit(const char16_t *name, int64_t namelen, int64_t defaultValue) {
    if (!name)
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(defaultValue)));
    namelen = nameLength(name, namelen);
    QVHost *h = qvnr::host();
    if (!h || !h->qvNameValueGet || !h->qvNameValueSet || !h->qvNameValueExists)
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(defaultValue)));
    QVJournal *j = qvnr::defaultJournal();
    const bool trace = qvnr::tracing();
    int64_t r;
    if (!h->qvNameValueExists(h, name, namelen)) {
        r = defaultValue; // the first call creates the counter with the default
    } else {
        int64_t v = kInvalidCounter;
        int64_t bytes = sizeof v;
        QVStatus st = h->qvNameValueGet(h, name, namelen, QV_NV_INT64, &v, &bytes);
        if (accepted(st)) {
            if (trace)
                qvnr::journalLine(1, u"%hs(%.*S)=%lli", "qvnrlget", static_cast<int>(namelen), name,
                                  v);
        } else if (otherType(st)) {
            // The failed integer read may have changed v, so the mark is set again before trying
            // text.
            v = kInvalidCounter;
            char16_t text[kLookCapacity] = {};
            int64_t tbytes = 2 * (kLookCapacity - 1);
            QVStatus ts = h->qvNameValueGet(h, name, namelen, QV_NV_TEXT, text, &tbytes);
            int64_t units = accepted(ts) ? tbytes / 2 : 0;
            if (units < 0) units = 0;
            if (units > kLookCapacity - 1) units = kLookCapacity - 1;
            text[units] = 0;
            if (!accepted(ts) || units == 0) {
                // When the text read succeeded but was empty its status says nothing useful, so
                // the status of the integer read is reported.
                qvnr::reportHostFailure(u"qvNameValueGet", name, namelen, "qvnrlget",
                                        accepted(ts) ? st : ts);
            } else {
                int64_t parsed = 0;
                if (parseCounter(text, units, &parsed)) {
                    v = parsed;
                } else if (j) {
                    qvaddMessageSend(j, 4, QVNR_MSG_BAD_LIMIT, static_cast<int>(units), text,
                                     static_cast<int>(namelen), name,
                                     static_cast<long long>(-(1ll << 53)),
                                     static_cast<long long>(1ll << 53));
                }
                if (trace)
                    qvnr::journalLine(1, u"%hs(%.*S)=%lli", "qvnrlget", static_cast<int>(namelen),
                                      name, v);
            }
        } else {
            qvnr::reportHostFailure(u"qvNameValueGet", name, namelen, "qvnrlget", st);
        }
        if (v == kInvalidCounter) {
            // An unreadable counter restarts from 100 whatever the caller's default, so 99 is
            // stored below.
            v = 100;
            if (trace)
                qvnr::journalLine(
                    4,
                    u"qvNameValueGet failed for %.*S in %hs. The existing value may not be a "
                    u"QVChar string or VEKLONG.",
                    static_cast<int>(namelen), name, "qvnrlimit");
        }
        // Subtracting from the smallest integer would overflow; the floor below turns it into -1
        // anyway.
        r = v == INT64_MIN ? v : v - 1;
        // The notice goes out as the counter falls from 1 to 0, and the message being counted
        // still passes.
        if (v == 1 && j)
            qvaddMessageSend(j, 2, QVNR_MSG_LIMIT_REACHED, static_cast<int>(namelen), name);
        // Holding at -1 keeps a used-up counter from sinking further with each call.
        if (r < -1) r = -1;
    }
    QVStatus st = h->qvNameValueSet(h, name, namelen, 1, QV_NV_INT64, &r, sizeof r, 0, 0);
    // A setting that refuses an integer gets the same number as text, which parseCounter can read
    // on the next call.
    if (otherType(st)) {
        // The longest 64-bit value has 20 characters with its sign, so 24 leaves room for the
        // terminator.
        char16_t text[24] = {};
        int64_t units = 0;
        if (j) {
            qvaddJournalFormat(j, u"%lli", 0, text, 24, &units, static_cast<long long>(r));
        } else {
            char narrow[24];
            int k = std::snprintf(narrow, sizeof narrow, "%lld", static_cast<long long>(r));
            // The digits and sign are plain ASCII, so each can be widened unchanged.
            for (int i = 0; i < k; ++i) text[i] = static_cast<char16_t>(narrow[i]);
            units = k;
        }
        if (units < 0) units = 0;
        if (units > 23) units = 23;
        st = setText(name, namelen, text, units);
        if (trace)
            qvnr::journalLine(1, u"%hs(%.*S)='%.*S'", "qvnrlset", static_cast<int>(namelen), name,
                              static_cast<int>(units), text);
    } else if (trace) {
        qvnr::journalLine(1, u"%hs(%.*S)=%lli", "qvnrlset", static_cast<int>(namelen), name,
                          static_cast<long long>(r));
    }
    // A failed write is reported, but the computed count is still returned.
    if (!accepted(st)) reportWriteFailure(name, namelen, "qvnrlset", st);
    int32_t result = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(r)));
    if (trace)
        qvnr::journalLine(1, u"%hs(%.*S)=%lli", "qvnrlimit", static_cast<int>(namelen), name,
                          static_cast<long long>(result));
    return result;
}

int32_t qvnrlook(const char16_t *name, int64_t namelen, int32_t defaultValue, ...) {
    // The keyword list: (text, value) pairs ended by a null text; at most 64 pairs.
    Keyword list[64];
    size_t count = 0;
    va_list ap;
    va_start(ap, defaultValue);
    while (count < std::size(list)) {
        const char16_t *kw = va_arg(ap, const char16_t *);
        // The null is tested before a value is fetched, so the closing null needs no value after
        // it.
        if (!kw) break;
        int32_t value = va_arg(ap, int32_t);
        // Only the pointer is kept, so the caller's texts must last until the look-up returns.
        list[count++] = Keyword{kw, value};
    }
    va_end(ap);
    return lookList(name, namelen, defaultValue, list, count);
}
