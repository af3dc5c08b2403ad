// qvFormatNumber of the host context record, as the convergence messages call it
// (width 12, best digits, right-justified).
#include <gtest/gtest.h>

#include <string>

#include "qvadd_hostdata.h"
#include "qvmissing.h"
#include "qvrefhost.h"

namespace test_format {

namespace {

std::string callFormat(QVHost *host, double v, int32_t width, int32_t decimals, uint32_t flags,
                       int64_t capacity = 15, QVStatus *status = nullptr) {
    auto *ctx = static_cast<QVHostContext *>(qvHostContext(host));
    char16_t buf[64];
    int64_t len = -1;
    QVStatus s = ctx->qvFormatNumber(ctx, v, width, decimals, flags, buf, capacity, &len);
    if (status) *status = s;
    std::string out;
    for (int64_t i = 0; i < len; ++i) out.push_back(char(buf[i]));
    EXPECT_EQ(buf[len], 0) << "terminated";
    return out;
}

TEST(FormatNumber, BestDigitsInTheWidth) {
    QVHost *host = qvHostCreate();
    struct Case {
        double v;
        int32_t width, decimals;
        uint32_t flags;
        const char *text;
    };
    const Case cases[] = {
        {2.107342425544702e-08, 12, 0, QVFMT_RIGHT, "2.107342e-08"}, // fills the width
        {1e-7, 12, 0, QVFMT_RIGHT, "       1e-07"},
        {0.001, 12, 0, 0, "0.001"},
        {1.0 / 3.0, 12, 0, 0, "0.3333333333"},
        {-2.5, 12, 0, QVFMT_RIGHT, "        -2.5"},
        {123456789012345.0, 12, 0, 0, "1.234568e+14"},
        {0.0, 12, 0, 0, "0"},
        {-0.0, 12, 0, 0, "0"},
        {3.14159, 8, 2, 0, "3.14"},
        {1e30, 8, 2, 0, "1e+30"}, // decimals do not fit: best digits instead
        {qvMissing(), 12, 0, QVFMT_RIGHT, "           ."},
        {qvMissingLetter(2), 12, 0, 0, "C"},
        {qvDoubleOf(QV_MISSING_UNDERSCORE_BITS), 12, 0, 0, "_"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string got = callFormat(host, c.v, c.width, c.decimals, c.flags);
        EXPECT_EQ(got, c.text);
        EXPECT_LE(got.size(), size_t(c.width));
    }
    EXPECT_EQ(qvHostDestroy(host), 0);
}

TEST(FormatNumber, ShortBufferCutsAndSaysSo) {
    QVHost *host = qvHostCreate();
    QVStatus s = 0;
    EXPECT_EQ(callFormat(host, -2.5, 12, 0, QVFMT_RIGHT, 5, &s), "    ");
    EXPECT_EQ(s, QV_ERR_BUFFER_SMALL);
    EXPECT_EQ(callFormat(host, -2.5, 12, 0, 0, 5, &s), "-2.5");
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

} // namespace

} // namespace test_format
