// qvFormatNumber of the host context record: a number in a field of a given width, with as
// many significant digits as fit (or a fixed number of decimals), missing values as their
// missing character.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "host_internal.h"
#include "qvadd_hostdata.h"
#include "qvmissing.h"

namespace qvhost {

namespace {

// '.', '_' or the letter of a missing value.
char missingChar(double x) {
    const uint64_t bits = qvBitsOf(x);
    if (bits == QV_MISSING_UNDERSCORE_BITS) return '_';
    for (int i = 0; i < 26; ++i)
        if (bits == QV_MISSING_A_BITS - uint64_t(i) * QV_MISSING_LETTER_STEP) return char('A' + i);
    return '.';
}

// The shortest %g text with the most significant digits that fits in width, or empty.
std::string bestText(double x, int width) {
    char buf[64];
    for (int p = width < 17 ? width : 17; p >= 1; --p) {
        int n = std::snprintf(buf, sizeof buf, "%.*g", p, x);
        if (n > 0 && n <= width) return std::string(buf, size_t(n));
    }
    return std::string();
}

} // namespace

std::string formatNumberText(double value, int32_t width, int32_t decimals) {
    if (width <= 0) width = 12;
    if (width > 32) width = 32;
    if (qvIsMissing(value)) return std::string(1, missingChar(value));
    if (!std::isfinite(value)) return std::string(size_t(width), '*');
    std::string s;
    if (decimals > 0) {
        char buf[400];
        int n = std::snprintf(buf, sizeof buf, "%.*f", decimals > 30 ? 30 : decimals, value);
        if (n > 0 && n <= width) s.assign(buf, size_t(n));
    }
    if (s.empty()) s = bestText(value, width);
    if (s == "-0") s = "0";
    if (s.empty()) s.assign(size_t(width), '*');
    return s;
}

QVStatus formatNumber(void *, double value, int32_t width, int32_t decimals, uint32_t flags,
                      char16_t *buffer, int64_t capacity, int64_t *length) {
    if (!buffer || capacity < 1) return QV_ERR_BUFFER_SMALL;
    std::string s = formatNumberText(value, width, decimals);
    const int32_t w = width <= 0 ? 12 : (width > 32 ? 32 : width);
    if ((flags & QVFMT_RIGHT) && int32_t(s.size()) < w) s.insert(0, size_t(w) - s.size(), ' ');
    int64_t n = int64_t(s.size());
    if (n > capacity - 1) n = capacity - 1;
    for (int64_t i = 0; i < n; ++i) buffer[i] = char16_t(static_cast<unsigned char>(s[size_t(i)]));
    buffer[n] = 0;
    if (length) *length = n;
    return n == int64_t(s.size()) ? QV_OK : QV_ERR_BUFFER_SMALL;
}

} // namespace qvhost
