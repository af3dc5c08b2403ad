// The host's format dialect: numbers against the C library's snprintf, texts, severity
// prefixes, measuring and cutting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "host/host_internal.h"
#include "host/qvrefhost.h"
#include "host/qvrefjournal.h"

namespace test_format {

using qvhost::FormatArg;
using qvhost::fromUtf8;
using qvhost::qvFormatString;
using qvhost::toUtf8;

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Gives the reference side of the number tests. The format is not a literal, so with the warning
// off the compiler no longer checks that T fits it, and each table row must pair them correctly.
// It passes exactly one value, which is why formats with a star call snprintf directly. The
// longest row, %f of 1e300, needs 308 characters and fits in 512.
template <typename T> std::string cFormat(const char *format, T value) {
    char buf[512];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}
#pragma GCC diagnostic pop

// Formats through formatV into a caller's buffer.
QVStatus formatInto(char16_t *buffer, int64_t capacity, int64_t *length, const char16_t *format,
                    ...) {
    // The format length is passed as 0, so the format is read up to its terminator. The status is
    // held in s because va_end must run before the return.
    va_list args;
    va_start(args, format);
    QVStatus s = qvhost::formatV(nullptr, nullptr, format, 0, buffer, capacity, length, args);
    va_end(args);
    return s;
}

// The two spellings are kept apart because they can differ for the same result: the dialect's %ld
// takes 32 bits and is compared with C's %d.
struct IntCase {
    const char16_t *dialect;
    const char *c;
    int32_t value;
};

struct Int64Case {
    const char16_t *dialect;
    const char *c;
    int64_t value;
};

struct DoubleCase {
    const char16_t *dialect;
    const char *c;
    double value;
};

} // namespace

TEST(Format, ThirtyTwoBitIntegersMatchC) {
    // Rows with h and hh pass values too large for the narrower type, to check that they are
    // reduced as in C: 70000 as %hd gives 4464, 300 as %hhd gives 44 and 0x1FF as %hhx gives ff.
    const IntCase cases[] = {
        {u"%i", "%i", 0},
        {u"%i", "%i", -1},
        {u"%i", "%i", std::numeric_limits<int32_t>::min()},
        {u"%d", "%d", std::numeric_limits<int32_t>::max()},
        {u"%5d|", "%5d|", 42},
        {u"%-5d|", "%-5d|", 42},
        {u"%05d", "%05d", -42},
        {u"%+d", "%+d", 7},
        {u"% d", "% d", 7},
        {u"%.4i", "%.4i", 12},
        {u"%3i", "%3i", 7},
        {u"%u", "%u", -1},
        {u"%x", "%x", 255},
        {u"%X", "%X", -2},
        {u"%#x", "%#x", 255},
        {u"%8x", "%8x", 0xBEEF},
        {u"%o", "%o", 8},
        {u"%#o", "%#o", 8},
        {u"%hd", "%hd", 70000},
        {u"%hu", "%hu", -1},
        {u"%hhd", "%hhd", 300},
        {u"%hhx", "%hhx", 0x1FF},
        // l is 32-bit (the host's LLP64 long); I32 likewise.
        {u"%ld", "%d", -5},
        {u"%lx", "%x", -1},
        {u"%I32d", "%d", 123},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(toUtf8(qvFormatString(c.dialect, c.value)), cFormat(c.c, c.value)) << c.c;
    }
}

TEST(Format, SixtyFourBitIntegersMatchC) {
    const Int64Case cases[] = {
        {u"%lli", "%lli", std::numeric_limits<int64_t>::min()},
        {u"%lli", "%lli", std::numeric_limits<int64_t>::max()},
        {u"%lld", "%lld", -1234567890123ll},
        {u"%llu", "%llu", -1},
        {u"%16llx", "%16llx", 0x123456789ABCDEFll},
        {u"%llX", "%llX", -1},
        {u"%I64d", "%lld", 5000000000ll},
        {u"%I64u", "%llu", -2},
        {u"%qd", "%lld", 1ll << 40},
        {u"%jd", "%lld", -(1ll << 50)},
        {u"%020lli", "%020lli", -77},
        {u"%-12lli|", "%-12lli|", 99},
    };
    for (const auto &c : cases) {
        // The cast is for snprintf, whose ll formats take long long; int64_t may be plain long on
        // the platform.
        EXPECT_EQ(toUtf8(qvFormatString(c.dialect, c.value)),
                  cFormat(c.c, static_cast<long long>(c.value)))
            << c.c;
    }
}

TEST(Format, DoublesMatchC) {
    const double pi = 3.14159265358979323846;
    // Some rows depend on exact rounding. -1.0e-17 with 16 decimals rounds to zero but keeps its
    // minus sign, and 2.675 is stored slightly below that value, so %+.2f gives +2.67.
    const DoubleCase cases[] = {
        {u"%20.16f", "%20.16f", pi},
        {u"%20.16f", "%20.16f", -1.0e-17},
        {u"%20.16f", "%20.16f", 123456.789},
        {u"%g", "%g", 0.1},
        {u"%g", "%g", 1e-300},
        {u"%g", "%g", 1e300},
        {u"%g", "%g", 123456789.0},
        {u"%g", "%g", -0.0},
        {u"%20g", "%20g", 2.107342425544702e-08},
        {u"%G", "%G", 1e-10},
        {u"%#g", "%#g", 1.0},
        {u"%.17g", "%.17g", 0.1},
        {u"%e", "%e", pi},
        {u"%.3E", "%.3E", 6.02214076e23},
        {u"%-14.4e|", "%-14.4e|", -pi},
        {u"%+.2f", "%+.2f", 2.675},
        {u"%010.3f", "%010.3f", -pi},
        {u"% f", "% f", 1.5},
        {u"%f", "%f", 1e300},
        {u"%a", "%a", 1.0},
        {u"%g", "%g", std::numeric_limits<double>::infinity()},
        {u"%f", "%f", -std::numeric_limits<double>::infinity()},
        {u"%g", "%g", std::numeric_limits<double>::denorm_min()},
        {u"%Lg", "%g", 0.25},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(toUtf8(qvFormatString(c.dialect, c.value)), cFormat(c.c, c.value)) << c.c;
    }
    // A known answer that does not lean on the C library.
    EXPECT_EQ(toUtf8(qvFormatString(u"%20.16f", pi)), "  3.1415926535897931");
}

TEST(Format, StarWidthAndPrecisionTakeIntArguments) {
    const double pi = 3.14159265358979323846;
    char expect[64];
    // Each star takes an int ahead of the value it applies to. The last group takes -10, 2 and pi:
    // a negative width means left-justified in 10 columns, so it gives 3.14 and six blanks.
    std::snprintf(expect, sizeof expect, "%*d|%-*d|%.*f|%*.*f|", 8, 42, 6, 7, 3, pi, -10, 2, pi);
    EXPECT_EQ(toUtf8(qvFormatString(u"%*d|%-*d|%.*f|%*.*f|", 8, 42, 6, 7, 3, pi, -10, 2, pi)),
              expect);
    // A negative precision counts as none.
    std::snprintf(expect, sizeof expect, "%.*f", -1, pi);
    // With the precision dropped, %f falls back to six decimals: 3.141593.
    EXPECT_EQ(toUtf8(qvFormatString(u"%.*f", -1, pi)), expect);
}

TEST(Format, CountedEightBitText) {
    const char label[] = {'x', '1', ' ', 'x', '2', '#', '#'}; // not terminated
    // The count 5 must stop the reading before the # characters, since no terminator follows them.
    // The 3 must still reach %i, which shows that count and text were each taken once.
    EXPECT_EQ(qvFormatString(u"Spline(%.*hs)_%i", 5, label, 3), u"Spline(x1 x2)_3");
    // A count of 0 gives an empty text even for a null pointer, whereas an uncounted null text
    // prints as (null).
    EXPECT_EQ(qvFormatString(u"[%.*hs]", 0, static_cast<const char *>(nullptr)), u"[]");
    // The count stops at a terminator inside it.
    EXPECT_EQ(qvFormatString(u"[%.*hs]", 10, "ab"), u"[ab]");
    // The precision cuts first and the width pads what is left: two characters kept, six blanks
    // added.
    EXPECT_EQ(qvFormatString(u"[%8.*hs]", 2, "abc"), u"[      ab]");
    EXPECT_EQ(qvFormatString(u"[%-8.*hs]", 2, "abc"), u"[ab      ]");
}

TEST(Format, TextsOfBothWidths) {
    // The cases hold finished results instead of a format and a value, because their argument
    // types and counts differ. Plain s and S both take UTF-16, and only h makes the text 8-bit.
    struct Case {
        std::u16string got;
        std::u16string want;
    } cases[] = {
        {qvFormatString(u"%s", u"wide"), u"wide"},
        {qvFormatString(u"%ls", u"wide"), u"wide"},
        {qvFormatString(u"%ws", u"wide"), u"wide"},
        {qvFormatString(u"%S", u"wide"), u"wide"},
        {qvFormatString(u"%.*S", 3, u"wide"), u"wid"},
        {qvFormatString(u"%hs", "narrow"), u"narrow"},
        {qvFormatString(u"%hS", "narrow"), u"narrow"},
        {qvFormatString(u"%6s|%-6s|", u"ab", u"cd"), u"    ab|cd    |"},
        {qvFormatString(u"%.2s", u"abcdef"), u"ab"},
        {qvFormatString(u"%s", static_cast<const char16_t *>(nullptr)), u"(null)"},
        {qvFormatString(u"%hs", static_cast<const char *>(nullptr)), u"(null)"},
        {qvFormatString(u"%hs(%.*S)='%s'", "qvnrtget", 4, u"NAME----", u"v"),
         u"qvnrtget(NAME)='v'"},
        {qvFormatString(u"%c%c%hc", u'a', 0x263A, 'z'), u"a\u263Az"},
        {qvFormatString(u"[%3c]", u'q'), u"[  q]"},
        // 8-bit text is read as UTF-8; a byte that starts no valid sequence is Latin-1.
        {qvFormatString(u"%hs", "caf\xC3\xA9"), u"caf\u00E9"},
        {qvFormatString(u"%hs", "caf\xE9!"), u"caf\u00E9!"},
        {qvFormatString(u"%hs", "\xF0\x9F\x98\x80"), u"\U0001F600"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.want) << toUtf8(c.want);
}

TEST(Format, SeverityPrefixesAndPercent) {
    // A severity prefix takes no argument, so in the %3z case the 5 goes to %i. Severity 4 and a
    // bare %z write nothing.
    EXPECT_EQ(qvFormatString(u"%1zBad thing"), u"ERROR: Bad thing");
    EXPECT_EQ(qvFormatString(u"%2zOdd thing"), u"WARNING: Odd thing");
    EXPECT_EQ(qvFormatString(u"%3zdata %i", 5), u"NOTE: data 5");
    EXPECT_EQ(qvFormatString(u"%4zx%zy"), u"xy");
    EXPECT_EQ(qvFormatString(u"100%% done"), u"100% done");
}

TEST(Format, PercentInsideArgumentIsText) {
    // Only one argument is passed, so scanning the inserted text again for conversions would read
    // arguments that do not exist.
    EXPECT_EQ(qvFormatString(u"<%s>", u"50% off %d %s %1z"), u"<50% off %d %s %1z>");
    EXPECT_EQ(qvFormatString(u"<%hs> %i", "%i%%", 9), u"<%i%%> 9");
    EXPECT_EQ(qvFormatString(u"<%.*hs>", 3, "%s%"), u"<%s%>");
}

TEST(Format, UnknownConversionStandsAsWritten) {
    // The unknown %y is copied and takes no argument, which leaves the 5 for %i.
    EXPECT_EQ(qvFormatString(u"%y %i", 5), u"%y 5");
    EXPECT_EQ(qvFormatString(u"tail %"), u"tail %");
    EXPECT_EQ(qvFormatString(u"tail %-5"), u"tail %-5");
}

TEST(Format, NullBufferMeasuresAndSmallBufferCuts) {
    const std::u16string full = u"value 12345 and text";
    int64_t len = -1;
    // Measuring succeeds without a buffer and reports the full length, 20, not counting the
    // terminator.
    EXPECT_EQ(formatInto(nullptr, 0, &len, u"value %i and %s", 12345, u"text"), QV_OK);
    EXPECT_EQ(len, static_cast<int64_t>(full.size()));

    // The capacities sit around the edges: 1 has room only for the terminator, 20 loses the last
    // character, and 21 is the first that holds the whole text.
    for (int64_t cap : {1, 2, 7, 20, 21, 40}) {
        char16_t buf[48];
        // The filler makes any write past the capacity visible in the last loop.
        for (auto &u : buf) u = u'#';
        len = -1;
        EXPECT_EQ(formatInto(buf, cap, &len, u"value %i and %s", 12345, u"text"), QV_OK) << cap;
        EXPECT_EQ(len, static_cast<int64_t>(full.size())) << cap;
        // One unit is reserved for the terminator: capacity 7 keeps 6 units, and capacity 40 keeps
        // all 20.
        size_t kept = std::min<size_t>(full.size(), static_cast<size_t>(cap - 1));
        EXPECT_EQ(std::u16string(buf, kept), full.substr(0, kept)) << cap;
        EXPECT_EQ(buf[kept], u'\0') << cap;
        // Checking starts at cap, not right after the terminator, so nothing is required of the
        // units between them.
        for (int64_t k = cap; k < 48; ++k)
            EXPECT_EQ(buf[k], u'#') << "written past capacity " << cap;
    }
    // Capacity 0 with a buffer writes nothing.
    char16_t one[1] = {u'#'};
    EXPECT_EQ(formatInto(one, 0, &len, u"abc"), QV_OK);
    EXPECT_EQ(one[0], u'#');
    EXPECT_EQ(len, 3);
}

TEST(Format, CutNeverSplitsSurrogatePair) {
    char16_t buf[8];
    int64_t len = 0;
    // Capacity 3 leaves two units besides the terminator, enough for the a and the high surrogate.
    // The half pair is dropped as well, while the length still counts all three units.
    formatInto(buf, 3, &len, u"a%s", u"\U0001F600"); // a, high, low
    EXPECT_EQ(len, 3);
    EXPECT_EQ(std::u16string(buf), u"a");
}

TEST(Format, FormatLengthBoundsTheFormat) {
    const char16_t format[] = u"%i|junk";
    char16_t buf[16];
    int64_t len = 0;
    // The format length is a parameter here, unlike in formatInto, which fixes it at 0.
    auto call = [&](int64_t flen, ...) {
        va_list args;
        va_start(args, flen);
        qvhost::formatV(nullptr, nullptr, format, flen, buf, 16, &len, args);
        va_end(args);
    };
    // Three units cover %i and the bar, so junk is not reached; a length of 0 reads to the
    // terminator.
    call(3, 77);
    EXPECT_EQ(std::u16string(buf), u"77|");
    call(0, 77);
    EXPECT_EQ(std::u16string(buf), u"77|junk");
}

// The listing follows the order in which arguments are consumed: each star adds an Int32 before
// its value. %c lists as Int32 because a character passed through varargs is promoted to int.
TEST(Format, ArgumentListing) {
    struct Case {
        const char16_t *format;
        std::vector<FormatArg> args;
        bool ok;
    } cases[] = {
        {u"plain", {}, true},
        {u"%% %1z %3z", {}, true},
        {u"%.*hs", {FormatArg::Int32, FormatArg::Text8}, true},
        {u"%i %lli %llu %I64d %ld",
         {FormatArg::Int32, FormatArg::Int64, FormatArg::Int64, FormatArg::Int64, FormatArg::Int32},
         true},
        {u"%*.*f %g %20.16f",
         {FormatArg::Int32, FormatArg::Int32, FormatArg::Double, FormatArg::Double,
          FormatArg::Double},
         true},
        {u"%s %S %ls %hs %c %p",
         {FormatArg::Text16, FormatArg::Text16, FormatArg::Text16, FormatArg::Text8,
          FormatArg::Int32, FormatArg::Pointer},
         true},
        {u"%y", {}, false},
        {u"%", {}, false},
    };
    for (const auto &c : cases) {
        // Starts as the opposite of the expected result, so a call that never sets ok fails the
        // test.
        bool ok = !c.ok;
        EXPECT_EQ(qvhost::qvFormatArguments(c.format, &ok), c.args) << toUtf8(c.format);
        EXPECT_EQ(ok, c.ok) << toUtf8(c.format);
    }
}

namespace {
// Goes through the function pointer in the host structure, unlike formatInto, which calls formatV
// directly.
QVStatus hostFormat(QVHost *host, char16_t *buf, int64_t cap, int64_t *len, const char16_t *format,
                    ...) {
    va_list args;
    va_start(args, format);
    QVFormatContext ctx{nullptr, 0};
    QVStatus s = host->qvFormat(host, &ctx, format, 0, buf, cap, len, 0, args);
    va_end(args);
    return s;
}
} // namespace

TEST(Format, HostSlot231UsesTheDialect) {
    QVHost *host = qvHostCreate();
    // Stops the test here, since the following lines dereference the host and call through the
    // pointer.
    ASSERT_NE(host, nullptr);
    ASSERT_NE(host->qvFormat, nullptr);
    char16_t buf[64];
    int64_t len = 0;
    EXPECT_EQ(
        hostFormat(host, buf, 64, &len, u"_Col%lli %.*hs", static_cast<long long>(12), 2, "ab"),
        QV_OK);
    EXPECT_EQ(std::u16string(buf), u"_Col12 ab");
    EXPECT_EQ(len, 9);
    // Measuring with a null buffer must work through the slot too: six digits, length 6.
    EXPECT_EQ(hostFormat(host, nullptr, 0, &len, u"%i", 123456), QV_OK);
    EXPECT_EQ(len, 6);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

} // namespace test_format
