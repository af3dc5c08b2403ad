// Missing values from characters and in arrays; 8-bit and UTF-16 text helpers.
#include <cstring>

#include "qvadd_host.h"

double qvaddMissingFromChar(char16_t c) {
    if (c == u'_' || c == u'-') return qvDoubleOf(QV_MISSING_UNDERSCORE_BITS);
    if (c >= u'A' && c <= u'Z') return qvMissingLetter(c - u'A');
    if (c >= u'a' && c <= u'z') return qvMissingLetter(c - u'a');
    return qvMissing(); // '.' and every other character
}

namespace {

// Missing values among n >= 16 values, sixteen at a time in AVX registers.
__attribute__((noinline, target("avx2"))) bool anyMissingAvx2(const double *values, int64_t n) {
    typedef uint64_t U4 __attribute__((vector_size(32)));
    const U4 mask = {QV_MISSING_MASK, QV_MISSING_MASK, QV_MISSING_MASK, QV_MISSING_MASK};
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        U4 a, b, c, d;
        std::memcpy(&a, values + i, sizeof a);
        std::memcpy(&b, values + i + 4, sizeof b);
        std::memcpy(&c, values + i + 8, sizeof c);
        std::memcpy(&d, values + i + 12, sizeof d);
        const U4 hit = ((a & mask) == mask) | ((b & mask) == mask) | ((c & mask) == mask) |
                       ((d & mask) == mask);
        if ((hit[0] | hit[1] | hit[2] | hit[3]) != 0) return true;
    }
    for (; i < n; ++i)
        if (qvIsMissing(values[i])) return true;
    return false;
}

} // namespace

bool qvaddAnyMissing(const double *values, int64_t n) {
    if (!values) return false;
    // A run-time test of the processor (this layer holds no vector helpers of its own).
    static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    if (n >= 16 && avx2) return anyMissingAvx2(values, n);
    // Sixteen values per branch: the passes ask this of every row, and a row is seldom
    // missing anything.
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        uint64_t hit = 0;
        for (int64_t k = 0; k < 16; ++k) {
            uint64_t u;
            std::memcpy(&u, values + i + k, sizeof u);
            hit |= static_cast<uint64_t>((u & QV_MISSING_MASK) == QV_MISSING_MASK);
        }
        if (hit) return true;
    }
    for (; i < n; ++i)
        if (qvIsMissing(values[i])) return true;
    return false;
}

int64_t qvaddStrLen(const char *text) { return text ? static_cast<int64_t>(std::strlen(text)) : 0; }

int64_t qvaddWStrLen(const char16_t *text) {
    if (!text) return 0;
    int64_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

bool qvaddBytesAllEqual(uint8_t b, const void *bytes, int64_t n) {
    const auto *p = static_cast<const uint8_t *>(bytes);
    for (int64_t i = 0; i < n; ++i)
        if (p[i] != b) return false;
    return true;
}

void qvaddWFill(char16_t *units, char16_t value, int64_t n) {
    for (int64_t i = 0; i < n; ++i) units[i] = value;
}

void qvaddWTrimJustify(char16_t *text, int32_t n, char16_t justify, int32_t *outLength,
                       int32_t *outStart) {
    constexpr char16_t kBlank = u' ';
    int32_t k = 0;
    if (text)
        while (k < n && text[k] == kBlank) ++k;
    if (!text || n < 1 || k == n) {
        if (outLength) *outLength = 0;
        if (outStart) *outStart = 0;
        return;
    }
    const int32_t m = n - k;
    int32_t trailing = 0;
    while (trailing < m && text[n - 1 - trailing] == kBlank) ++trailing;
    const int32_t t = m - trailing;

    int32_t s = 0;
    switch (justify) {
    case u'L':
    case u'l': s = -k; break;
    case u'R':
    case u'r': s = m - t; break;
    case u'C':
    case u'c': s = m - (n + t + 1) / 2; break;
    default: s = 0; break;
    }
    if (s != 0) {
        std::memmove(text + k + s, text + k, static_cast<size_t>(t) * sizeof(char16_t));
        if (s > 0)
            qvaddWFill(text + k, kBlank, s); // the start of the old position
        else
            qvaddWFill(text + k + s + t, kBlank, -s); // after the new end
    }
    if (outLength) *outLength = t;
    if (outStart) *outStart = k + s;
}
