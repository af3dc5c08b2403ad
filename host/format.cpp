// The host's printf dialect, formatting into UTF-16 (the dialect is described in
// qvrefjournal.h). Numbers go through the C library's snprintf with an equivalent 8-bit
// conversion, so they come out exactly as C prints them; texts, characters and the severity
// prefixes are handled here.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "journal_internal.h"

namespace qvhost {

namespace {

// Turns a format string and its variadic arguments into UTF-16 text, and converts between UTF-16
// and UTF-8. One parser reads each conversion for both the formatter and the function that lists
// argument types, so the two agree on what a format consumes. The formatter copies literal runs,
// resolves star widths and precisions from the arguments, then appends a number, text or prefix to
// a growing string. A separate step copies that string into a caller's fixed buffer, cutting it
// where needed and reporting the uncut length. No state outlives a call.
enum class Size { None, HH, H, L, LL, BigL, W, I32, I64 };

// One parsed conversion.
struct Directive {
    bool minus = false, plus = false, space = false, zero = false, hash = false;
    // Set when the value comes from the argument list. The parser leaves width or prec at -1 then,
    // and formatAppend fills in the real value.
    bool widthStar = false, precStar = false;
    int64_t width = -1; // -1: none
    int64_t prec = -1;  // -1: none
    Size size = Size::None;
    char16_t conv = 0;
    bool known = false; // a conversion of the dialect
    size_t end = 0;     // index just past the conversion
};

constexpr int64_t kMaxField = 1 << 16; // widths and precisions beyond this are cut to it

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Parses the conversion that starts after the '%' at `start`. `n` is the format's length.
Directive parseDirective(const char16_t *f, size_t start, size_t n) {
    Directive s;
    size_t i = start;
    // Flags may come in any order and may repeat. A leading 0 is taken here as a flag, so "%05d"
    // gives zero = true and width 5.
    for (; i < n; ++i) {
        char16_t c = f[i];
        if (c == u'-')
            s.minus = true;
        else if (c == u'+')
            s.plus = true;
        else if (c == u' ')
            s.space = true;
        else if (c == u'0')
            s.zero = true;
        else if (c == u'#')
            s.hash = true;
        else
            break;
    }
    if (i < n && f[i] == u'*') {
        s.widthStar = true;
        ++i;
    } else if (i < n && isDigit(f[i])) {
        int64_t w = 0;
        while (i < n && isDigit(f[i])) {
            // Digits stop accumulating once the limit is reached, so w stays below ten times
            // kMaxField and a long run of digits can't overflow. The remaining digits are still
            // consumed as part of the width.
            if (w < kMaxField) w = w * 10 + (f[i] - u'0');
            ++i;
        }
        s.width = w < kMaxField ? w : kMaxField;
    }
    if (i < n && f[i] == u'.') {
        ++i;
        if (i < n && f[i] == u'*') {
            s.precStar = true;
            ++i;
        } else {
            // A dot with no digits after it means precision 0, as in C, which differs from having
            // no precision (-1).
            int64_t p = 0;
            while (i < n && isDigit(f[i])) {
                if (p < kMaxField) p = p * 10 + (f[i] - u'0');
                ++i;
            }
            s.prec = p < kMaxField ? p : kMaxField;
        }
    }
    if (i < n) {
        char16_t c = f[i];
        if (c == u'h') {
            ++i;
            if (i < n && f[i] == u'h') {
                s.size = Size::HH;
                ++i;
            } else {
                s.size = Size::H;
            }
        } else if (c == u'l') {
            ++i;
            if (i < n && f[i] == u'l') {
                s.size = Size::LL;
                ++i;
            } else {
                s.size = Size::L;
            }
        } else if (c == u'q' || c == u'j' || c == u't') {
            // These prefixes all select a 64-bit integer argument. There is no z prefix: z is a
            // conversion here, so "%zu" is an empty severity prefix followed by a literal "u".
            s.size = Size::LL;
            ++i;
        } else if (c == u'L') {
            s.size = Size::BigL;
            ++i;
        } else if (c == u'w') {
            s.size = Size::W;
            ++i;
        } else if (c == u'I') {
            ++i;
            if (i + 1 < n && f[i] == u'6' && f[i + 1] == u'4') {
                s.size = Size::I64;
                i += 2;
            } else if (i + 1 < n && f[i] == u'3' && f[i + 1] == u'2') {
                s.size = Size::I32;
                i += 2;
            } else {
                s.size = Size::I64; // I alone: pointer-sized
            }
        }
    }
    if (i >= n) {
        // The format ended before a conversion character. known stays false, so a trailing "%" or
        // "%5" is printed as written.
        s.end = n;
        return s;
    }
    s.conv = f[i];
    s.end = i + 1;
    switch (s.conv) {
    case u'd':
    case u'i':
    case u'u':
    case u'o':
    case u'x':
    case u'X':
    case u'e':
    case u'E':
    case u'f':
    case u'F':
    case u'g':
    case u'G':
    case u'a':
    case u'A':
    case u'c':
    case u'C':
    case u's':
    case u'S':
    case u'p':
    case u'z': s.known = true; break;
    default: break;
    }
    return s;
}

// Tells which integer conversions read a 64-bit argument. A single l isn't among them: "%ld" reads
// a 32-bit int, whatever the size of long on the platform, so callers must pass an int there.
bool wide64(Size s) { return s == Size::LL || s == Size::I64; }

// A length of zero or less means the format ends at its first NUL. A positive length is used as
// given, and a NUL inside it is then an ordinary character. A null format counts as empty.
size_t formatLength(const char16_t *f, int64_t length) {
    if (!f) return 0;
    if (length > 0) return static_cast<size_t>(length);
    size_t n = 0;
    while (f[n]) ++n;
    return n;
}

// The 8-bit conversion that snprintf gets for a numeric directive (width and precision resolved).
std::string cDirective(const Directive &s, int64_t width, int64_t prec, const char *size,
                       char conv) {
    // Builds, for example, "%-6lld" from a left-justified directive with width 6 and size "ll". A
    // width or precision of -1 is left out.
    std::string r = "%";
    if (s.minus) r += '-';
    if (s.plus) r += '+';
    if (s.space) r += ' ';
    if (s.zero) r += '0';
    if (s.hash) r += '#';
    if (width >= 0) r += std::to_string(width);
    if (prec >= 0) {
        r += '.';
        r += std::to_string(prec);
    }
    r += size;
    r += conv;
    return r;
}

// Formats one value through snprintf and widens the resulting bytes to UTF-16 units. T must be the
// exact type that the directive names, since snprintf can't check it.
template <typename T> void appendC(std::u16string &out, const std::string &directive, T value) {
    char local[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::snprintf(local, sizeof local, directive.c_str(), value);
    if (n < 0) return;
    // n excludes the terminator, so a result of exactly 128 characters doesn't fit in local.
    // "%200d" gives n = 200 and is printed again into 201 bytes.
    if (static_cast<size_t>(n) < sizeof local) {
        // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended into a
        // unit such as 0xFFE9.
        for (int k = 0; k < n; ++k) out.push_back(static_cast<unsigned char>(local[k]));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), directive.c_str(), value);
#pragma GCC diagnostic pop
    for (int k = 0; k < n; ++k) out.push_back(static_cast<unsigned char>(big[k]));
}

// Decodes `n` bytes of 8-bit text (UTF-8; a byte that does not start a valid sequence is
// taken as Latin-1) and appends the UTF-16 units.
void appendUtf8(std::u16string &out, const unsigned char *p, size_t n) {
    size_t i = 0;
    while (i < n) {
        unsigned char b = p[i];
        uint32_t cp = b;
        size_t len = 1;
        // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms. They
        // keep len 1 and come out as Latin-1.
        if (b >= 0xC2 && b <= 0xDF)
            len = 2, cp = b & 0x1F;
        else if (b >= 0xE0 && b <= 0xEF)
            len = 3, cp = b & 0x0F;
        else if (b >= 0xF0 && b <= 0xF4)
            len = 4, cp = b & 0x07;
        bool ok = len == 1 || i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned char c = p[i + k];
            if ((c & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (c & 0x3F);
        }
        // Rejects overlong three-byte forms and encoded surrogates; the next line rejects overlong
        // four-byte forms and values past U+10FFFF.
        if (ok && len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok && len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ok = false;
        // Only the first byte is taken as Latin-1, and decoding resumes at the byte after it. So
        // C3 A9 gives U+00E9, while C3 41 gives U+00C3 and then "A".
        if (!ok) {
            cp = b;
            len = 1;
        }
        if (cp >= 0x10000) {
            // Splits the code point into a surrogate pair: U+1F600 leaves 0xF600, which gives
            // 0xD800 + 0x3D = D83D and 0xDC00 + 0x200 = DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
}

// A negative count adds nothing, which covers both text wider than its field and a missing width
// of -1.
void pad(std::u16string &out, int64_t count) {
    if (count > 0) out.append(static_cast<size_t>(count), u' ');
}

// Appends `text` justified in the field width.
void appendField(std::u16string &out, const Directive &s, int64_t width,
                 const std::u16string &text) {
    // The width counts UTF-16 units, so a surrogate pair fills two places. Text longer than the
    // field is kept whole.
    int64_t fill = width - static_cast<int64_t>(text.size());
    if (!s.minus) pad(out, fill);
    out += text;
    if (s.minus) pad(out, fill);
}

// The code is the width of a z conversion: "%1z" gives "ERROR: ". Any other number, or no width,
// gives an empty prefix.
const char16_t *severityPrefix(int64_t code) {
    switch (code) {
    case 1: return u"ERROR: ";
    case 2: return u"WARNING: ";
    case 3: return u"NOTE: ";
    default: return u"";
    }
}

} // namespace

// Appends to out without clearing it, and reads from args exactly what the conversions call for.
// qvFormatArguments must list the same arguments in the same order, so a change to what is read
// here needs the same change there.
void formatAppend(std::u16string &out, const char16_t *f, int64_t length, va_list args) {
    const size_t n = formatLength(f, length);
    size_t i = 0;
    while (i < n) {
        char16_t c = f[i];
        if (c != u'%') {
            size_t j = i;
            while (j < n && f[j] != u'%') ++j;
            out.append(f + i, j - i);
            i = j;
            continue;
        }
        if (i + 1 < n && f[i + 1] == u'%') {
            out.push_back(u'%');
            i += 2;
            continue;
        }
        Directive s = parseDirective(f, i + 1, n);
        // Nothing is read from args for an unknown conversion, not even for a star inside it.
        // "%5%d" comes out unchanged: "%5%" is the unknown directive and "d" is plain text.
        if (!s.known) {
            // Not a conversion of the dialect: the characters stand as written.
            out.append(f + i, s.end - i);
            i = s.end;
            continue;
        }
        int64_t width = s.width;
        int64_t prec = s.prec;
        // A copy, because a negative star width has to turn on left justification for this one
        // conversion.
        Directive eff = s;
        if (s.widthStar) {
            // The star width is read before the star precision, and both before the value, as in
            // C. Another order would misread every later argument.
            int w = va_arg(args, int);
            if (w < 0) {
                eff.minus = true;
                // A negative width means left-justify in its absolute value: -6 becomes the minus
                // flag with width 6. The widening to 64 bits comes before the negation, which
                // would overflow in 32 bits.
                width = w == INT32_MIN ? kMaxField : -static_cast<int64_t>(w);
            } else {
                width = w;
            }
            if (width > kMaxField) width = kMaxField;
        }
        if (s.precStar) {
            int p = va_arg(args, int);
            // A negative star precision counts as no precision at all, as in C, not as zero.
            prec = p < 0 ? -1 : (p > kMaxField ? kMaxField : p);
        }
        switch (s.conv) {
        case u'd':
        case u'i': {
            long long v;
            if (wide64(s.size))
                v = va_arg(args, long long);
            else {
                // Types narrower than int arrive promoted to int, so the value is read as int and
                // then cut to its real size: "%hd" with 70000 prints 4464.
                int x = va_arg(args, int);
                if (s.size == Size::HH)
                    v = static_cast<signed char>(x);
                else if (s.size == Size::H)
                    v = static_cast<short>(x);
                else
                    v = x;
            }
            // Every integer has been widened to long long by now, so the C directive uses "ll"
            // whatever size the format gave.
            appendC(out, cDirective(eff, width, prec, "ll", 'd'), v);
            break;
        }
        case u'u':
        case u'o':
        case u'x':
        case u'X': {
            unsigned long long v;
            if (wide64(s.size))
                v = va_arg(args, unsigned long long);
            else {
                unsigned x = va_arg(args, unsigned);
                if (s.size == Size::HH)
                    v = static_cast<unsigned char>(x);
                else if (s.size == Size::H)
                    v = static_cast<unsigned short>(x);
                else
                    v = x;
            }
            appendC(out, cDirective(eff, width, prec, "ll", static_cast<char>(s.conv)), v);
            break;
        }
        case u'e':
        case u'E':
        case u'f':
        case u'F':
        case u'g':
        case u'G':
        case u'a':
        case u'A': {
            // The size is ignored here: even with L the argument is read as a double, so a long
            // double must not be passed.
            double v = va_arg(args, double);
            appendC(out, cDirective(eff, width, prec, "", static_cast<char>(s.conv)), v);
            break;
        }
        case u'p': {
            void *v = va_arg(args, void *);
            // The precision is dropped because C defines none for p. A star precision has already
            // been read from args by then, so later arguments still line up.
            appendC(out, cDirective(eff, width, -1, "", 'p'), v);
            break;
        }
        case u'c':
        case u'C': {
            int x = va_arg(args, int);
            std::u16string t;
            // With h the argument is one 8-bit character. A single byte can't form a longer UTF-8
            // sequence, so 0x80 and above come out as Latin-1.
            if (s.size == Size::H) {
                unsigned char b = static_cast<unsigned char>(x);
                appendUtf8(t, &b, 1);
            } else {
                // The unit is appended even when it is 0, so the result can hold an embedded NUL
                // that counts in its length.
                t.push_back(static_cast<char16_t>(x));
            }
            appendField(out, eff, width, t);
            break;
        }
        case u's':
        case u'S': {
            std::u16string t;
            // Only a single h selects 8-bit text; every other size, hh and l included, reads a
            // char16_t pointer.
            if (s.size == Size::H) {
                const char *p = va_arg(args, const char *);
                if (!p) {
                    // A null pointer prints the whole word for any precision but 0: "%.3s" still
                    // gives "(null)", not a cut form.
                    if (prec != 0) t = u"(null)";
                } else {
                    size_t len = 0;
                    if (prec >= 0) {
                        // With a precision the text needs no terminator, since the search stops
                        // after prec bytes. The limit counts bytes before decoding, so "%.1hs" on
                        // C3 A9 leaves C3 alone, which becomes U+00C3.
                        const void *z = std::memchr(p, 0, static_cast<size_t>(prec));
                        len = z ? static_cast<size_t>(static_cast<const char *>(z) - p)
                                : static_cast<size_t>(prec);
                    } else {
                        len = std::strlen(p);
                    }
                    appendUtf8(t, reinterpret_cast<const unsigned char *>(p), len);
                }
            } else {
                const char16_t *p = va_arg(args, const char16_t *);
                if (!p) {
                    if (prec != 0) t = u"(null)";
                } else {
                    size_t len = 0;
                    while ((prec < 0 || static_cast<int64_t>(len) < prec) && p[len]) ++len;
                    t.assign(p, len);
                }
            }
            appendField(out, eff, width, t);
            break;
        }
        // The width is used up as the severity code and pads nothing. The only argument z can take
        // is a star width or precision.
        case u'z': out += severityPrefix(width); break;
        default: break;
        }
        i = s.end;
    }
}

// Copies text into a buffer of capacity units, terminator included, and reports the uncut length.
// A caller can pass a null buffer to learn the length, then supply that many units plus one.
void copyOut(const std::u16string &text, char16_t *buffer, int64_t capacity, int64_t *outLength) {
    const size_t full = text.size();
    if (buffer && capacity > 0) {
        // One unit is kept for the terminator, so capacity 1 writes just the NUL. With capacity 3
        // and "a" followed by a surrogate pair, n starts at 2, drops to 1 so the pair isn't split,
        // and the reported length is still 3.
        size_t n =
            full < static_cast<size_t>(capacity - 1) ? full : static_cast<size_t>(capacity - 1);
        // Never leave half a surrogate pair at the cut.
        if (n < full && n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
        if (n) std::memcpy(buffer, text.data(), n * sizeof(char16_t));
        buffer[n] = 0;
    }
    if (outLength) *outLength = static_cast<int64_t>(full);
}

// Reads the severity from the format alone, without arguments. Only a format that starts with
// exactly "%1z", "%2z" or "%3z" matches; a star width or a prefix further on gives 0. A null
// format has length 0, so f isn't read.
int64_t leadingSeverity(const char16_t *f, int64_t length) {
    size_t n = formatLength(f, length);
    if (n >= 3 && f[0] == u'%' && f[2] == u'z') {
        switch (f[1]) {
        case u'1': return QV_SEV_ERROR;
        case u'2': return QV_SEV_WARNING;
        case u'3': return QV_SEV_NOTE;
        default: break;
        }
    }
    return 0;
}

// Formats into a temporary string and then fills the caller's buffer. Cut output still returns
// QV_OK, so a caller detects it by comparing outLength with capacity.
QVStatus formatV(QVHost *, const QVFormatContext *, const char16_t *format, int64_t formatLength,
                 char16_t *buffer, int64_t capacity, int64_t *outLength, va_list args) {
    std::u16string text;
    va_list copy;
    // Works on a copy, so the caller's args isn't advanced and can be used again.
    va_copy(copy, args);
    formatAppend(text, format, formatLength, copy);
    va_end(copy);
    copyOut(text, buffer, capacity, outLength);
    return QV_OK;
}

// Lists the argument types that formatAppend would read for this format, in order: "%*.*f" gives
// Int32, Int32, Double. ok may be null; it turns false on an unknown conversion, which adds no
// argument, and the scan goes on.
std::vector<FormatArg> qvFormatArguments(std::u16string_view format, bool *ok) {
    std::vector<FormatArg> r;
    if (ok) *ok = true;
    const char16_t *f = format.data();
    const size_t n = format.size();
    size_t i = 0;
    while (i < n) {
        if (f[i] != u'%') {
            ++i;
            continue;
        }
        if (i + 1 < n && f[i + 1] == u'%') {
            i += 2;
            continue;
        }
        Directive s = parseDirective(f, i + 1, n);
        i = s.end;
        if (!s.known) {
            if (ok) *ok = false;
            continue;
        }
        if (s.widthStar) r.push_back(FormatArg::Int32);
        if (s.precStar) r.push_back(FormatArg::Int32);
        switch (s.conv) {
        case u'd':
        case u'i':
        case u'u':
        case u'o':
        case u'x':
        // Uses the same wide64 test as formatAppend, so the listed width matches the va_arg read.
        // Signed and unsigned aren't told apart.
        case u'X': r.push_back(wide64(s.size) ? FormatArg::Int64 : FormatArg::Int32); break;
        case u'e':
        case u'E':
        case u'f':
        case u'F':
        case u'g':
        case u'G':
        case u'a':
        case u'A': r.push_back(FormatArg::Double); break;
        case u'c':
        case u'C': r.push_back(FormatArg::Int32); break;
        case u's':
        case u'S': r.push_back(s.size == Size::H ? FormatArg::Text8 : FormatArg::Text16); break;
        case u'p': r.push_back(FormatArg::Pointer); break;
        default: break;
        }
    }
    return r;
}

std::u16string qvFormatString(const char16_t *format, ...) {
    std::u16string out;
    va_list args;
    va_start(args, format);
    // Length 0 makes the format end at its NUL.
    formatAppend(out, format, 0, args);
    va_end(args);
    return out;
}

// Encodes UTF-16 as UTF-8. A surrogate without its partner becomes U+FFFD, so the output is
// well-formed for any input.
std::string toUtf8(std::u16string_view text) {
    std::string r;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Reverses the split in appendUtf8: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // U+1F600, written as F0 9F 98 80. The extra ++i skips the second half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            r.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            r.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            r.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            r.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            r.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            r.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            r.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return r;
}

// Accepts any bytes, since malformed ones are read as Latin-1. Such input doesn't survive a round
// trip: a lone E9 becomes U+00E9, which toUtf8 writes as C3 A9.
std::u16string fromUtf8(std::string_view text) {
    std::u16string r;
    appendUtf8(r, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    return r;
}

} // namespace qvhost
