/*
 * Stands in for the host that the library talks to, so that tests can set its inputs and read back
 * what the library did. The constructor fills the callback tables with the functions of FakeOps
 * and installs them through qvextent; from then on calls from the library land in the one live
 * FakeHost. Settings go into and out of a store of typed byte strings, while printed lines and
 * issued messages are turned into plain text and appended to records. Fields such as failGet,
 * printStatus or clock steer the answers.
 */
#include "fake_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qvadd.h"

namespace rngtest {

// The host that the callbacks work on: the one constructed last, or null once that one is
// destroyed.
FakeHost *FakeHost::current = nullptr;

// Gives one char per UTF-16 unit, so a surrogate pair becomes two question marks and the length is
// kept.
std::string narrow(const std::u16string &s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 128 ? static_cast<char>(c) : '?');
    return out;
}

namespace {

// Needs no terminator, as the count alone bounds the read; a null pointer or a count of 0 or less
// gives empty text.
std::u16string counted(const char16_t *p, int n) {
    if (!p || n <= 0) return u"";
    return std::u16string(p, p + n);
}

std::u16string terminated(const char16_t *p) {
    std::u16string s;
    if (p)
        while (*p) s.push_back(*p++);
    return s;
}

// The host dialect's conversions used by the library: %s and %S UTF-16 text, %hs 8-bit
// text, '*' precision for counted text, %i/%d, %x, ll for 64-bit values, %g.
std::string formatLine(const char16_t *format, va_list ap) {
    std::string out;
    for (const char16_t *p = format; *p; ++p) {
        if (*p != u'%') {
            out.push_back(*p < 128 ? static_cast<char>(*p) : '?');
            continue;
        }
        ++p;
        if (*p == u'%') {
            out.push_back('%');
            continue;
        }
        // Flags and width are copied into conv, but the l's are only counted and put back later,
        // so that the type read from the list matches the one printed: %08llx becomes "%08" with l
        // = 2, then "%08llx".
        std::string conv = "%";
        while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'0' || *p == u'#')
            conv.push_back(static_cast<char>(*p++));
        while (*p >= u'0' && *p <= u'9') conv.push_back(static_cast<char>(*p++));
        int precision = -1;
        bool star = false;
        if (*p == u'.') {
            ++p;
            if (*p == u'*') {
                star = true;
                precision = va_arg(ap, int);
                ++p;
            } else {
                precision = 0;
                while (*p >= u'0' && *p <= u'9') precision = precision * 10 + (*p++ - u'0');
            }
        }
        int h = 0, l = 0;
        while (*p == u'h' || *p == u'l') {
            if (*p == u'h')
                ++h;
            else
                ++l;
            ++p;
        }
        char buf[128];
        switch (*p) {
        case u's':
        case u'S':
            // The 8-bit text is read up to its terminator before a precision shortens it, so it
            // must be terminated even when a precision is given.
            if (h) {
                const char *t = va_arg(ap, const char *);
                std::string v = t ? t : "";
                if (precision >= 0 && static_cast<size_t>(precision) < v.size())
                    v.resize(precision);
                out += v;
            } else {
                const char16_t *t = va_arg(ap, const char16_t *);
                // With a precision exactly that many units are read and no terminator is looked
                // for: precision 3 on abcdef gives abc. The precision must therefore not exceed
                // the text's length.
                out += narrow(star || precision >= 0 ? counted(t, precision) : terminated(t));
            }
            break;
        case u'i':
        case u'd':
            if (l >= 2)
                std::snprintf(buf, sizeof buf, (conv + "lld").c_str(), va_arg(ap, long long));
            else
                std::snprintf(buf, sizeof buf, (conv + "d").c_str(), va_arg(ap, int));
            out += buf;
            break;
        case u'x':
            if (l >= 2)
                std::snprintf(buf, sizeof buf, (conv + "llx").c_str(),
                              va_arg(ap, unsigned long long));
            else
                std::snprintf(buf, sizeof buf, (conv + "x").c_str(), va_arg(ap, unsigned int));
            out += buf;
            break;
        case u'g':
            std::snprintf(buf, sizeof buf, (conv + "g").c_str(), va_arg(ap, double));
            out += buf;
            break;
        default: out += "<?>"; break;
        }
    }
    return out;
}

// Argument signatures of the library's messages: d double, u 64-bit unsigned, h 8-bit text,
// S UTF-16 text, C counted UTF-16 text (int count, then the text).
const char *signatureOf(uint32_t code) {
    switch (code) {
    case 0x8C7FE817u: return "dS";
    case 0x8C7FE818u: return "duSuu";
    case 0x8C7FE819u: return "dud";
    case 0x8C7FE81Au: return "dS";
    case 0x8C7FE81Bu: return "duS";
    case 0x8C7FE81Cu: return "uuS";
    case 0x8C7FE81Du: return "S";
    case 0x8C7FE828u: return "hu";
    case 0x8C7FE829u: return "huu";
    case 0x8C7FE82Au: return "huuuu";
    case 0x8C7FE851u: return "h";
    case 0x8C7FE852u: return "hu";
    case 0x8C7FE8C8u: return "CCuu";
    case 0x8C7FE8C9u: return "CC";
    case 0x8C7FE8CAu: return "C";
    // For an unlisted code no argument is read and the record's text stays empty. A new message
    // needs its signature here, in the exact order and types of its arguments.
    default: return "";
    }
}

std::string decodeArgs(uint32_t code, va_list ap) {
    std::string out;
    char buf[64];
    for (const char *s = signatureOf(code); *s; ++s) {
        if (!out.empty()) out.push_back('|');
        switch (*s) {
        case 'd':
            std::snprintf(buf, sizeof buf, "%.17g", va_arg(ap, double));
            out += buf;
            break;
        case 'u':
            std::snprintf(buf, sizeof buf, "%llu", va_arg(ap, unsigned long long));
            out += buf;
            break;
        case 'h': {
            const char *t = va_arg(ap, const char *);
            out += t ? t : "(null)";
            break;
        }
        case 'S': out += narrow(terminated(va_arg(ap, const char16_t *))); break;
        case 'C': {
            // The count is read in a statement of its own because C++ does not fix the order in
            // which the arguments of one call are evaluated.
            int n = va_arg(ap, int);
            out += narrow(counted(va_arg(ap, const char16_t *), n));
            break;
        }
        }
    }
    return out;
}

} // namespace

// These functions ignore the handle they are given and use FakeHost::current, so a FakeHost must
// be alive while the library calls them; only systemQuery checks for that.
struct FakeOps {
    static FakeHost *of(QVHost *) { return FakeHost::current; }

    static uint8_t exists(QVHost *h, const char16_t *name, int64_t len) {
        return of(h)->store_.count(std::u16string(name, name + len)) ? 1 : 0;
    }

    // On entry *bytes is the buffer's capacity, on return the number of bytes copied. A longer
    // value is cut without an error: 8 stored bytes read into 4 copy 4 and report 4. A failure
    // planted in failGet comes first, even for a name that is not stored.
    static QVStatus get(QVHost *h, const char16_t *name, int64_t len, int32_t type, void *buffer,
                        int64_t *bytes) {
        FakeHost *f = of(h);
        ++f->getCalls;
        std::u16string key(name, name + len);
        auto fail = f->failGet.find(key);
        if (fail != f->failGet.end()) return fail->second;
        auto it = f->store_.find(key);
        if (it == f->store_.end()) {
            *bytes = 0; // an absent name reads as success with nothing written
            return 0;
        }
        // The stored type must match exactly; nothing is converted.
        if (it->second.type != type) return QV_ERR_BAD_ATTRIBUTE;
        int64_t n = static_cast<int64_t>(it->second.bytes.size());
        if (n > *bytes) n = *bytes;
        if (n > 0) std::memcpy(buffer, it->second.bytes.data(), static_cast<size_t>(n));
        *bytes = n;
        return 0;
    }

    static QVStatus set(QVHost *h, const char16_t *name, int64_t len, int32_t, int32_t type,
                        const void *value, int64_t bytes, int64_t, int64_t) {
        FakeHost *f = of(h);
        std::u16string key(name, name + len);
        auto fail = f->failSet.find(key);
        if (fail != f->failSet.end()) return fail->second;
        // Lets a test refuse 64-bit integers while other types are still stored.
        if (type == QV_NV_INT64 && f->refuseLongWrites) return QV_ERR_BAD_ATTRIBUTE;
        // Writing empty text deletes the name, so exists then answers 0.
        if (type == QV_NV_TEXT && bytes == 0) {
            f->store_.erase(key);
            return 0;
        }
        Setting s{type, std::vector<uint8_t>(static_cast<const uint8_t *>(value),
                                             static_cast<const uint8_t *>(value) + bytes)};
        f->store_[key] = s;
        return 0;
    }

    static QVThread *threadCurrent(QVHost *h) { return &of(h)->thread_; }

    // Has no host handle among its parameters. Status 1 means that no FakeHost is alive or that
    // the pair of code and selector is not served.
    static QVStatus systemQuery(int32_t code, void *record, uint32_t selector) {
        FakeHost *f = FakeHost::current;
        if (!f) return 1;
        if (code == QV_SYSQ_SYSTEM && selector == QV_SYSQ_SEL_SYSTEM) {
            auto *r = static_cast<QVSystemRecord *>(record);
            r->entropy = f->entropy;
            return 0;
        }
        if (code == QV_SYSQ_CLOCK_CPU && selector == QV_SYSQ_SEL_CLOCK) {
            auto *r = static_cast<QVClockPair *>(record);
            ++f->clockReads;
            double t;
            if (f->clock) {
                t = f->clock();
            } else {
                // Without a clock function each read moves the time on by 0.001, so successive
                // readings differ.
                f->clockValue_ += 0.001;
                t = f->clockValue_;
            }
            // The time is the difference of the two fields: t = 0.25 gives 5.25 and 5.0.
            r->first = t + 5.0;
            r->second = 5.0;
            return 0;
        }
        if (code == QV_SYSQ_CLOCK_CPU && selector == QV_SYSQ_SEL_PROCESSOR) {
            auto *r = static_cast<QVProcessorQuery *>(record);
            // The record is rebuilt from the test's flags at each query and stays owned by the
            // FakeHost, so a pointer handed out earlier sees the newer values. With cpuRecord off
            // the query still succeeds but yields a null pointer.
            f->processor_.invalid = f->cpuInvalid;
            f->processor_.features = f->cpuRdrand ? QV_CPU_RDRAND_BIT : 0;
            r->processor = f->cpuRecord ? &f->processor_ : nullptr;
            return 0;
        }
        return 1;
    }

    static FakeHost *ofJournal(QVJournal *) { return FakeHost::current; }

    static void journalFormat(QVJournal *j, const char16_t *format, int64_t, char16_t *buffer,
                              int64_t capacity, int64_t *outLength, va_list args) {
        (void)j;
        std::string s = formatLine(format, args);
        int64_t n = static_cast<int64_t>(s.size());
        // Text beyond the capacity is dropped, and no terminator is written; the caller has only
        // the length to go by.
        if (n > capacity) n = capacity;
        for (int64_t i = 0; i < n; ++i) buffer[i] = static_cast<char16_t>(s[i]);
        *outLength = n;
    }

    static QVStatus journalPrint(QVJournal *j, int64_t level, const char16_t *format, int64_t,
                                 va_list args) {
        FakeHost *f = ofJournal(j);
        // The line is recorded before the status is returned, so a test that makes printing fail
        // still sees it.
        f->records.push_back(Record{false, level, 0, formatLine(format, args)});
        return f->printStatus;
    }

    static QVStatus messageIssue(QVJournal *j, int64_t severity, int64_t number, va_list args) {
        FakeHost *f = ofJournal(j);
        // Keeps the low 32 bits, so a code that was sign-extended on its way, such as
        // 0xFFFFFFFF8C7FE817, still matches 0x8C7FE817 in signatureOf.
        uint32_t code = static_cast<uint32_t>(number);
        f->records.push_back(Record{true, severity, code, decodeArgs(code, args)});
        return f->issueStatus;
    }

    static QVStatus transcode(QVTranscoder *, const char *source, int64_t sourceBytes,
                              char16_t *dest, int64_t destBytes, int64_t *written, int64_t) {
        FakeHost *f = FakeHost::current;
        int64_t n = sourceBytes;
        // Both sizes of the destination are in bytes, two per unit: 5 bytes hold 2 units, and 4 is
        // reported as written.
        if (2 * n > destBytes) n = destBytes / 2;
        // Each byte becomes one unit of the same value. Without the unsigned cast a byte such as
        // 0xE9 could be sign-extended to 0xFFE9.
        for (int64_t i = 0; i < n; ++i) dest[i] = static_cast<unsigned char>(source[i]);
        *written = 2 * n;
        return f->transcodeStatus;
    }

    static char16_t upper(QVLocale *, char16_t unit, int64_t) {
        FakeHost *f = FakeHost::current;
        ++f->localeCalls;
        // The long s maps to a plain S, a capital inside ASCII for a letter outside it.
        if (unit == 0x017F) return u'S';
        // Latin-1 small letters lie 0x20 above their capitals, so 0xE9 gives 0xC9; 0xF7 is the
        // division sign and has none. ASCII letters come back unchanged.
        if (unit >= 0xE0 && unit <= 0xFE && unit != 0xF7) return static_cast<char16_t>(unit - 0x20);
        return unit;
    }
};

FakeHost::FakeHost() {
    current = this;
    host_.qvNameValueExists = FakeOps::exists;
    host_.qvNameValueGet = FakeOps::get;
    host_.qvNameValueSet = FakeOps::set;
    host_.qvThreadCurrent = FakeOps::threadCurrent;
    host_.qvSystemQuery = FakeOps::systemQuery;
    journal_.qvJournalFormat = FakeOps::journalFormat;
    journal_.qvJournalPrint = FakeOps::journalPrint;
    journal_.qvMessageIssue = FakeOps::messageIssue;
    transcoder_.qvTranscode = FakeOps::transcode;
    locale_.qvLocaleUpper = FakeOps::upper;
    refreshPointers();
    install();
}

FakeHost::~FakeHost() {
    // If a newer FakeHost has taken over, it stays installed when this one goes.
    if (current == this) {
        current = nullptr;
        qvextent(nullptr);
    }
}

// The journal, transcoder, locale and thread number settings reach the tables only here, so a test
// that changes one must call this or install afterwards. Fields that the callbacks read directly,
// such as entropy, act at the next call.
void FakeHost::refreshPointers() {
    host_.defaultJournal = noJournal ? nullptr : &journal_;
    host_.transcoder = noTranscoder ? nullptr : &transcoder_;
    host_.locale = withLocale ? &locale_ : nullptr;
    thread_.threadNumber = threadNumber;
}

void FakeHost::install() {
    refreshPointers();
    qvextent(&host_);
}

// Unlike a write through the callback, an empty value here leaves a text entry of zero bytes,
// which exists reports as present.
void FakeHost::setText(const std::u16string &name, const std::u16string &value) {
    Setting s{QV_NV_TEXT, std::vector<uint8_t>(value.size() * 2)};
    if (!value.empty()) std::memcpy(s.bytes.data(), value.data(), value.size() * 2);
    store_[name] = s;
}

void FakeHost::setLong(const std::u16string &name, int64_t value) {
    Setting s{QV_NV_INT64, std::vector<uint8_t>(8)};
    std::memcpy(s.bytes.data(), &value, 8);
    store_[name] = s;
}

void FakeHost::setDouble(const std::u16string &name, double value) {
    Setting s{QV_NV_DOUBLE, std::vector<uint8_t>(8)};
    std::memcpy(s.bytes.data(), &value, 8);
    store_[name] = s;
}

// The pointer leads into the store: a later write to the name changes what it shows, and erasing
// the name invalidates it.
const Setting *FakeHost::get(const std::u16string &name) const {
    auto it = store_.find(name);
    return it == store_.end() ? nullptr : &it->second;
}

// Gives empty text for an absent name and for another type too; get tells these cases apart.
std::u16string FakeHost::textOf(const std::u16string &name) const {
    const Setting *s = get(name);
    if (!s || s->type != QV_NV_TEXT) return u"";
    std::u16string out(s->bytes.size() / 2, u'\0');
    std::memcpy(out.data(), s->bytes.data(), out.size() * 2);
    return out;
}

int64_t FakeHost::longOf(const std::u16string &name) const {
    const Setting *s = get(name);
    // This value comes back when the name is absent or does not hold a 64-bit integer.
    int64_t v = -999999;
    if (s && s->type == QV_NV_INT64) std::memcpy(&v, s->bytes.data(), 8);
    return v;
}

// Returns copies in the order of issue, without the printed lines between them; records itself
// keeps the order across both kinds.
std::vector<Record> FakeHost::messages() const {
    std::vector<Record> out;
    for (const Record &r : records)
        if (r.message) out.push_back(r);
    return out;
}

std::vector<Record> FakeHost::lines() const {
    std::vector<Record> out;
    for (const Record &r : records)
        if (!r.message) out.push_back(r);
    return out;
}

} // namespace rngtest
