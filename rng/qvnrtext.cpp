// Text helpers over the host: widening of 8-bit text, upper-casing, case-insensitive
// comparison and trailing-blank trimming of QVChar (UTF-16) text.
#include "qvnr_internal.h"
#include "qvnrcasetab.h"

namespace {

// Two-level lookup: the high bits of c pick a block of 128 units, and a negative block entry means
// nothing in that block changes. For U+0061 that is block 0, offset 97.
char16_t mapCase(char16_t c, const int8_t *delta, const qvnr::CasePair *exceptions) {
    int16_t e = qvnr::kCaseBlock[c >> 7];
    if (e < 0) return c;
    int d = delta[e + (c & 127)]; // NOLINT(bugprone-signed-char-misuse): signed deltas
    // Deltas are 8-bit, so -128 is reserved to send the unit to the exceptions list, which must
    // end with a zero source.
    if (d != -128) return static_cast<char16_t>(static_cast<uint16_t>(c + d));
    for (const qvnr::CasePair *p = exceptions; p->source != 0; ++p)
        if (p->source == c) c = p->target;
    return c;
}

char16_t upperOf(char16_t c) { return mapCase(c, qvnr::kUpperDelta, qvnr::kUpperExceptions); }
char16_t lowerOf(char16_t c) { return mapCase(c, qvnr::kLowerDelta, qvnr::kLowerExceptions); }

} // namespace

int64_t qvnrwiden(const char *text, char16_t *out, int64_t n) {
    if (!out || n <= 0 || !text) return 0;
    QVHost *h = qvnr::host();
    QVTranscoder *tc = h ? h->transcoder : nullptr;
    if (!tc || !tc->qvTranscode) {
        // Without a transcoder the bytes are taken as Latin-1, unit for byte.
        for (int64_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(text[i]);
        return n;
    }
    int64_t written = 0;
    QVStatus st = tc->qvTranscode(tc, text, n, out, 2 * n, &written, 0);
    if (st != 0) qvnr::issueStatus(st);
    if (written < 0) written = 0;
    // The count is in bytes and is clamped to the buffer before halving: with n = 5, a report of
    // 14 becomes 10, giving 5 units. A failed status is issued, yet the units written are still
    // returned.
    if (written > 2 * n) written = 2 * n;
    return written / 2;
}

void qvnrupcase(char16_t *text, int64_t n) {
    if (!text) return;
    QVHost *h = qvnr::host();
    QVLocale *loc = h ? h->locale : nullptr;
    for (int64_t i = 0; i < n; ++i) {
        char16_t c = text[i];
        // ASCII skips the host locale and goes through the built-in table.
        if (c > 127 && loc && loc->qvLocaleUpper)
            text[i] = loc->qvLocaleUpper(loc, c, 1);
        else
            text[i] = upperOf(c);
    }
}

int32_t qvnrequalnocase(const char16_t *a, int64_t alen, const char16_t *b, int64_t blen) {
    if (alen != blen) return 0;
    // Compares through the built-in table alone, whatever the host locale; two zero lengths match
    // without reading either pointer.
    for (int64_t i = 0; i < alen; ++i)
        if (lowerOf(a[i]) != lowerOf(b[i])) return 0;
    return 1;
}

int64_t qvnrlentrim(const char16_t *text, int64_t n) {
    if (!text) return 0;
    while (n > 0 && text[n - 1] == u' ') --n;
    // A negative n skips the loop and comes back as 0.
    return n < 0 ? 0 : n;
}
