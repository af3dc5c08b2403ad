// Text services of the host: the transcoder (8-bit text to UTF-16) and the locale's
// upper-casing of one UTF-16 unit.
//
// Transcoder: the 8-bit text is read as UTF-8; a byte that does not begin a well-formed UTF-8
// sequence (stray continuation bytes, overlong forms, surrogates, values above U+10FFFF, cut
// sequences) is read as one Latin-1 character, so Latin-1 text also comes through. Characters
// above U+FFFF become surrogate pairs. (transcoder, source, bytes (negative: up to the NUL),
// destination, capacity in bytes, out bytes written, 0): a null destination only measures
// (*written := bytes needed, status 0); when the room is too small the units that fit are
// written (a pair is never split), *written says how many bytes, and the status is 0x803FC268.
//
// Locale: upper case of ASCII, Latin-1 (with ÿ to Ÿ and µ to Greek capital mu), Latin
// Extended-A, Greek, Cyrillic and the fullwidth Latin letters; other units come back unchanged.
#include <cstring>

#include "host_impl.h"

namespace qvhost {

namespace {

struct TranscoderImpl {
    QVTranscoder ops;
};
struct LocaleImpl {
    QVLocale ops;
};

// Decodes one character at s[i..n); returns its code point and advances i.
uint32_t decodeOne(const unsigned char *s, int64_t n, int64_t &i) {
    unsigned char c = s[i];
    if (c < 0x80) {
        ++i;
        return c;
    }
    int len = 0;
    uint32_t cp = 0, min = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        min = 0x10000;
    }
    if (len && i + len <= n) {
        bool ok = true;
        for (int k = 1; k < len; ++k) {
            unsigned char d = s[i + k];
            if ((d & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (d & 0x3F);
        }
        if (ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
            i += len;
            return cp;
        }
    }
    ++i;
    return c; // Latin-1
}

QVStatus transcode(QVTranscoder *, const char *source, int64_t sourceBytes, char16_t *dest,
                   int64_t destBytes, int64_t *written, int64_t) {
    if (!source && sourceBytes != 0) return QV_ERR_BAD_ATTRIBUTE;
    if (sourceBytes < 0) sourceBytes = int64_t(std::strlen(source));
    const unsigned char *s = reinterpret_cast<const unsigned char *>(source);
    int64_t room = dest ? destBytes / 2 : -1; // units
    int64_t out = 0;
    int64_t i = 0;
    QVStatus status = 0;
    while (i < sourceBytes) {
        uint32_t cp = decodeOne(s, sourceBytes, i);
        int units = cp > 0xFFFF ? 2 : 1;
        if (room >= 0 && out + units > room) {
            status = QV_ERR_BUFFER_SMALL;
            break;
        }
        if (dest) {
            if (units == 1) {
                dest[out] = char16_t(cp);
            } else {
                cp -= 0x10000;
                dest[out] = char16_t(0xD800 + (cp >> 10));
                dest[out + 1] = char16_t(0xDC00 + (cp & 0x3FF));
            }
        }
        out += units;
    }
    if (written) *written = out * 2;
    return status;
}

char16_t upper(char16_t u) {
    if (u >= u'a' && u <= u'z') return char16_t(u - 0x20);
    if (u < 0x80) return u;
    if (u == 0xB5) return 0x39C;
    if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return char16_t(u - 0x20);
    if (u == 0xFF) return 0x178;
    if (u >= 0x100 && u <= 0x17F) {
        if (u == 0x131) return u'I';
        if (u == 0x17F) return u'S';
        if (u == 0x138 || u == 0x149 || u == 0x178) return u;
        bool oddLower = (u <= 0x137) || (u >= 0x14A && u <= 0x177);
        if (oddLower) return (u & 1) ? char16_t(u - 1) : u;
        return (u & 1) ? u : char16_t(u - 1); // 0x139..0x148 and 0x179..0x17E: even is lower
    }
    if (u >= 0x3B1 && u <= 0x3CB) {
        if (u == 0x3C2) return 0x3A3;
        return char16_t(u - 0x20);
    }
    if (u == 0x3AC) return 0x386;
    if (u >= 0x3AD && u <= 0x3AF) return char16_t(u - 0x25);
    if (u == 0x3CC) return 0x38C;
    if (u == 0x3CD || u == 0x3CE) return char16_t(u - 0x3F);
    if (u >= 0x430 && u <= 0x44F) return char16_t(u - 0x20);
    if (u >= 0x450 && u <= 0x45F) return char16_t(u - 0x50);
    if (u >= 0xFF41 && u <= 0xFF5A) return char16_t(u - 0x20);
    return u;
}

char16_t localeUpper(QVLocale *, char16_t unit, int64_t) { return upper(unit); }

TranscoderImpl g_transcoder = [] {
    TranscoderImpl t{};
    t.ops.qvTranscode = transcode;
    return t;
}();
LocaleImpl g_locale = [] {
    LocaleImpl l{};
    l.ops.qvLocaleUpper = localeUpper;
    return l;
}();

} // namespace

void fillTextServices(QVHost *host) {
    host->transcoder = &g_transcoder.ops;
    host->locale = impl(host)->config.noLocale ? nullptr : &g_locale.ops;
}

} // namespace qvhost
