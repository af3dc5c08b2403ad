// Host service wrappers, missing values and text helpers.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#include "qvadd_host.h"
#include "qvrefhost.h"
#include "qvrefjournal.h"
#include "tests/common/ref_table.h"

namespace test_helpers {

namespace {

// ---- missing values ----

TEST(MissingValues, FromCharacters) {
    struct Case {
        char16_t c;
        uint64_t bits;
    };
    // Letters ignore case and count down in the third byte from 0xBE for A to 0xA5 for Z; 'm' is
    // twelve steps on, at 0xB2. '_' and '-' share one value, and the other characters listed give
    // the same value as '.'. '@', '[', '`' and '{' lie directly beside the letter ranges and catch
    // bounds that are off by one. The last two, an accented and a full-width letter, must not
    // count as letters.
    const Case cases[] = {
        {u'.', 0xFFFFD10000000000ull},      {u'_', 0xFFFFD20000000000ull},
        {u'-', 0xFFFFD20000000000ull},      {u'A', 0xFFFFBE0000000000ull},
        {u'a', 0xFFFFBE0000000000ull},      {u'B', 0xFFFFBD0000000000ull},
        {u'm', 0xFFFFB20000000000ull},      {u'Z', 0xFFFFA50000000000ull},
        {u'z', 0xFFFFA50000000000ull},      {u'?', 0xFFFFD10000000000ull},
        {u' ', 0xFFFFD10000000000ull},      {u'@', 0xFFFFD10000000000ull},
        {u'[', 0xFFFFD10000000000ull},      {u'`', 0xFFFFD10000000000ull},
        {u'{', 0xFFFFD10000000000ull},      {u'0', 0xFFFFD10000000000ull},
        {u'\u00C4', 0xFFFFD10000000000ull}, {u'\uFF21', 0xFFFFD10000000000ull},
    };
    for (const auto &c : cases) {
        const double v = qvaddMissingFromChar(c.c);
        // Compared as bits because these values are NaNs, which are unequal even to themselves.
        EXPECT_EQ(qvBitsOf(v), c.bits) << "character U+" << std::hex << int(c.c);
        EXPECT_TRUE(qvIsMissing(v));
    }
}

TEST(MissingValues, TwentyEightNamedValuesAreDistinct) {
    // The order matters: the standard value and the underscore come first, so the letter with
    // index i is found at 2 + i below.
    const uint64_t named[28] = {
        QV_MISSING_STANDARD_BITS, QV_MISSING_UNDERSCORE_BITS, QV_MISSING_A_BITS, QV_MISSING_B_BITS,
        QV_MISSING_C_BITS,        QV_MISSING_D_BITS,          QV_MISSING_E_BITS, QV_MISSING_F_BITS,
        QV_MISSING_G_BITS,        QV_MISSING_H_BITS,          QV_MISSING_I_BITS, QV_MISSING_J_BITS,
        QV_MISSING_K_BITS,        QV_MISSING_L_BITS,          QV_MISSING_M_BITS, QV_MISSING_N_BITS,
        QV_MISSING_O_BITS,        QV_MISSING_P_BITS,          QV_MISSING_Q_BITS, QV_MISSING_R_BITS,
        QV_MISSING_S_BITS,        QV_MISSING_T_BITS,          QV_MISSING_U_BITS, QV_MISSING_V_BITS,
        QV_MISSING_W_BITS,        QV_MISSING_X_BITS,          QV_MISSING_Y_BITS, QV_MISSING_Z_BITS,
    };
    for (int i = 0; i < 26; ++i) {
        // Each letter lies 2^40 below the one before it, which is one step in the third byte: i =
        // 1 gives 0xFFFFBD0000000000 for B.
        EXPECT_EQ(named[2 + i], 0xFFFFBE0000000000ull - uint64_t(i) * 0x10000000000ull)
            << char('A' + i);
        EXPECT_EQ(qvBitsOf(qvaddMissingFromChar(char16_t(u'A' + i))), named[2 + i]);
        EXPECT_EQ(qvBitsOf(qvaddMissingFromChar(char16_t(u'a' + i))), named[2 + i]);
    }
    // j starts after i, so each pair is compared once and no value with itself.
    for (int i = 0; i < 28; ++i)
        for (int j = i + 1; j < 28; ++j) EXPECT_NE(named[i], named[j]) << i << " " << j;
}

TEST(MissingValues, AnyMissingByBitPattern) {
    struct Case {
        const char *what;
        std::vector<uint64_t> bits;
        int64_t n;
        bool expected;
    };
    // The bits of 1.0, an ordinary number.
    const uint64_t one = 0x3FF0000000000000ull;
    // The rule under test is that a value is missing when its top 16 bits are all ones. An isnan
    // test would be wrong: 0xFFF8000000000000 is a NaN with the sign set, yet it is not missing.
    // Values at or beyond n must not affect the result.
    const Case cases[] = {
        {"top 16 bits only", {one, 0xFFFF000000000000ull}, 2, true},
        {"NaN, sign clear, all ones", {0x7FFFFFFFFFFFFFFFull}, 1, false},
        {"quiet NaN, sign clear", {0x7FF8000000000000ull, one}, 2, false},
        {"negative quiet NaN, top bits 0xFFF8", {0xFFF8000000000000ull}, 1, false},
        {"infinities", {0x7FF0000000000000ull, 0xFFF0000000000000ull}, 2, false},
        {"standard missing last", {one, one, one, 0xFFFFD10000000000ull}, 4, true},
        {"missing past n", {one, 0xFFFFD10000000000ull}, 1, false},
        {"n = 0", {0xFFFFD10000000000ull}, 0, false},
        {"all ones", {0xFFFFFFFFFFFFFFFFull}, 1, true},
    };
    for (const auto &c : cases) {
        std::vector<double> v;
        for (uint64_t b : c.bits) v.push_back(qvDoubleOf(b));
        EXPECT_EQ(qvaddAnyMissing(v.data(), c.n), c.expected) << c.what;
    }
    EXPECT_FALSE(qvaddAnyMissing(nullptr, 0));
    // Longer rows are tested sixteen values at a time: a missing value at every position of
    // rows around those blocks, among NaNs and infinities that are not missing.
    for (int64_t n : {15, 16, 17, 32, 37, 48}) {
        // The lengths cover a row just short of a block (15), exact blocks (16, 32, 48), and
        // blocks with a rest: 17 is one block and one value, 37 is two blocks and five.
        std::vector<double> v(static_cast<size_t>(n));
        for (int64_t k = 0; k < n; ++k)
            v[k] = qvDoubleOf(k % 3 == 0   ? 0xFFF8000000000000ull
                              : k % 3 == 1 ? one
                                           : 0xFFF0000000000000ull);
        EXPECT_FALSE(qvaddAnyMissing(v.data(), n)) << n;
        for (int64_t at = 0; at < n; ++at) {
            const double keep = v[at];
            v[at] = qvDoubleOf(0xFFFFA50000000000ull);
            EXPECT_TRUE(qvaddAnyMissing(v.data(), n)) << n << " at " << at;
            // With `at` as the length, the missing value sits directly behind the row, so reading
            // one value too many, or a whole block, would find it.
            EXPECT_EQ(qvaddAnyMissing(v.data(), at), false) << n << " before " << at;
            // Put back so that the row holds just one missing value at a time.
            v[at] = keep;
        }
    }
}

// ---- text ----

struct TrimCase {
    // One call: the field before and after, and the reported position and length of the text. Both
    // are in char16_t units and describe the text after the move. The length leaves out outer
    // blanks but counts inner ones, so "a b" has length 3.
    const char *what;
    std::u16string field;
    char16_t letter;
    std::u16string after;
    int32_t start;
    int32_t length;
};

TEST(TextHelpers, TrimJustify) {
    // For text of length k in a field of n units, left gives start 0, right gives n - k, and
    // centre gives (n - k) / 2 rounded down: "abc" in 6 units leaves a gap of 3 and starts at 1. A
    // letter outside L, R and C moves nothing but still reports where the text is. An all-blank
    // field reports 0 and 0, even for R. The overlapping rows need a move that does not overwrite
    // units it has yet to read.
    const TrimCase cases[] = {
        {"L", u"  ab  ", u'L', u"ab    ", 0, 2},
        {"l", u"  ab  ", u'l', u"ab    ", 0, 2},
        {"R", u"  ab  ", u'R', u"    ab", 4, 2},
        {"r", u"  ab  ", u'r', u"    ab", 4, 2},
        {"C stays", u"  ab  ", u'C', u"  ab  ", 2, 2},
        {"c stays", u"  ab  ", u'c', u"  ab  ", 2, 2},
        {"X unmoved", u"  ab  ", u'X', u"  ab  ", 2, 2},
        {"all blank", u"      ", u'L', u"      ", 0, 0},
        {"all blank R", u"      ", u'R', u"      ", 0, 0},
        {"C from the start", u"ab    ", u'C', u"  ab  ", 2, 2},
        {"C odd gap", u"abc   ", u'C', u" abc  ", 1, 3},
        {"C from the end", u"    ab", u'c', u"  ab  ", 2, 2},
        {"C odd length, odd field", u"a    ", u'C', u"  a  ", 2, 1},
        {"L overlapping", u"   abcd", u'L', u"abcd   ", 0, 4},
        {"R overlapping", u"abcd   ", u'R', u"   abcd", 3, 4},
        {"R shift longer than text", u"a     ", u'R', u"     a", 5, 1},
        {"inner blanks kept", u" a b  ", u'R', u"   a b", 3, 3},
        {"full field", u"abc", u'C', u"abc", 0, 3},
        {"one unit", u"x", u'R', u"x", 0, 1},
        {"n = 0", u"", u'L', u"", 0, 0},
    };
    for (const auto &c : cases) {
        // The field sits between guard units that must never change.
        std::u16string buf = u"#" + c.field + u"#";
        int32_t start = -1, length = -1;
        // The pointer skips the front guard and the width leaves out the rear one. The length
        // output comes before the start output, the reverse of the table's columns.
        qvaddWTrimJustify(buf.data() + 1, int32_t(c.field.size()), c.letter, &length, &start);
        EXPECT_EQ(buf, u"#" + c.after + u"#") << c.what;
        EXPECT_EQ(start, c.start) << c.what;
        EXPECT_EQ(length, c.length) << c.what;
    }
}

TEST(TextHelpers, TrimJustifyZeroWidthLeavesTextAlone) {
    std::u16string buf = u"  ab";
    // -1 marks outputs not yet written; a width of zero must still set both to 0.
    int32_t start = -1, length = -1;
    qvaddWTrimJustify(buf.data(), 0, u'L', &length, &start);
    EXPECT_EQ(buf, u"  ab");
    EXPECT_EQ(start, 0);
    EXPECT_EQ(length, 0);
    // A negative width is treated like an empty field and must not be used as a count.
    qvaddWTrimJustify(buf.data(), -3, u'R', &length, &start);
    EXPECT_EQ(buf, u"  ab");
    EXPECT_EQ(length, 0);
}

TEST(TextHelpers, LengthsFillAndCompare) {
    // Null counts as an empty string in both length functions.
    EXPECT_EQ(qvaddStrLen(nullptr), 0);
    EXPECT_EQ(qvaddStrLen(""), 0);
    EXPECT_EQ(qvaddStrLen("abc"), 3);
    EXPECT_EQ(qvaddWStrLen(nullptr), 0);
    EXPECT_EQ(qvaddWStrLen(u""), 0);
    // The accented letter is a single char16_t unit, so the length is 4.
    EXPECT_EQ(qvaddWStrLen(u"ab\u00C4d"), 4);

    const uint8_t bytes[] = {7, 7, 7, 8};
    // The first three bytes are 7 and the fourth is 8, so raising the count from 3 to 4 turns the
    // answer. With a count of 0 the answer is true for a value that does not occur at all.
    EXPECT_TRUE(qvaddBytesAllEqual(7, bytes, 3));
    EXPECT_FALSE(qvaddBytesAllEqual(7, bytes, 4));
    EXPECT_FALSE(qvaddBytesAllEqual(8, bytes, 1));
    EXPECT_TRUE(qvaddBytesAllEqual(9, bytes, 0));

    std::u16string u = u"abcdef";
    // Writes exactly three units, at indexes 1 to 3. The 'e' behind them survives, so no
    // terminator is added.
    qvaddWFill(u.data() + 1, u'-', 3);
    EXPECT_EQ(u, u"a---ef");
    qvaddWFill(u.data(), u'x', 0);
    EXPECT_EQ(u, u"a---ef");
}

// ---- thread wait ----

struct WaitCase {
    // The two flags take waiting means away from the host, and `expected` is the status that
    // should result. Just when both are gone does the wait return QV_ERR_NO_WAIT.
    const char *what;
    bool noCurrent;
    bool noFallback;
    bool passHostTable; // pass the host table itself as the thread
    QVStatus expected;
};

TEST(ThreadWait, FallsBackToCurrentThreadThenWaitObjectThenStatus) {
    const WaitCase cases[] = {
        {"current thread", false, false, false, 0},
        {"current thread via host table", false, false, true, 0},
        {"fallback wait object", true, false, false, 0},
        {"neither", true, true, false, QV_ERR_NO_WAIT},
        {"neither, host table", true, true, true, QV_ERR_NO_WAIT},
    };
    for (const auto &c : cases) {
        QVHostConfig cfg;
        cfg.noCurrentThread = c.noCurrent;
        cfg.noFallbackWait = c.noFallback;
        QVHost *host = qvHostCreate(&cfg);
        // Rows that pass a null thread leave the wait with no host but the module's, so it has to
        // be stored first.
        qvextent(host);
        QVEventDesc desc{};
        QVEvent *ev = host->qvEventCreate(host, &desc, 0, 0);
        ASSERT_NE(ev, nullptr);
        // Posted before the wait, so the wait can finish at once instead of blocking the test.
        ASSERT_EQ(ev->qvEventPost(ev, 5), 0u);
        int32_t index = -1;
        // The host table may stand in for a thread, and the wait must then fall back in the same
        // way as for null.
        QVThread *thread = c.passHostTable ? reinterpret_cast<QVThread *>(host) : nullptr;
        EXPECT_EQ(qvaddThreadWait(thread, 1, &ev, &index, 0, 0), c.expected) << c.what;
        // A completed wait reports which event fired, here slot 0 of a list of one. The index is
        // not checked when no wait took place.
        if (c.expected == 0) {
            EXPECT_EQ(index, 0) << c.what;
        }
        // The event belongs to this host and has to go first, or qvHostDestroy would report it as
        // left alive.
        ev->qvEventDestroy(ev);
        EXPECT_EQ(qvHostDestroy(host), 0);
    }
}

TEST(ThreadWait, TimesOutThroughTheHost) {
    QVHost *host = qvHostCreate();
    qvextent(host);
    QVEventDesc desc{};
    QVEvent *ev = host->qvEventCreate(host, &desc, 0, 0);
    int32_t index = -1;
    // Nothing posts the event, so the wait with a limit of 10 can end just by running out.
    EXPECT_EQ(qvaddThreadWait(nullptr, 1, &ev, &index, 0, 10), QV_WAIT_TIMEOUT);
    ev->qvEventDestroy(ev);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

// ---- clock ----

struct FakeClock {
    // `ext` must stay the first member, because fakeNow turns the QVClockExtension pointer back
    // into a FakeClock pointer.
    QVClockExtension ext;
    QVClockReading next;
    int calls;
};

QVStatus fakeNow(QVClockExtension *clock, QVClockReading *reading) {
    auto *f = reinterpret_cast<FakeClock *>(clock);
    *reading = f->next;
    // Counted so that the test can check how many readings were taken.
    ++f->calls;
    return 0;
}

// Reference values: seconds + microseconds * 1e-6 in extended precision, rounded once
// (tools/oracles/clock_seconds.py). They are picked so that forming the sum in double
// gives other values.
TEST(ClockSeconds, ExtendedPrecisionOnAFakeClock) {
    FakeClock clock{};
    clock.ext.qvClockNow = fakeNow;
    int cases = 0;
    // Each row holds seconds, microseconds and the expected double as hexadecimal bits.
    for (const std::vector<std::string> &row : qvtest::readTokens("clock_seconds.txt")) {
        ASSERT_EQ(row.size(), 3u);
        const uint64_t s = std::stoull(row[0]), us = std::stoull(row[1]);
        const std::string &hex = row[2];
        const uint64_t expected = std::stoull(hex, nullptr, 16);
        clock.next = {s, us};
        const double got = qvaddClockSeconds(&clock.ext);
        // Comparing bits makes a difference of one unit in the last place fail; such small
        // differences are what separates the two ways of summing.
        EXPECT_EQ(qvBitsOf(got), expected) << s << " s " << us << " us: got " << got;
        ++cases;
    }
    // An empty or shortened reference file would otherwise pass without testing much.
    EXPECT_GE(cases, 20);
    // Each conversion must read the clock exactly once.
    EXPECT_EQ(clock.calls, cases);
}

TEST(ClockSeconds, NoClockGivesMissing) {
    // The missing value is a NaN, so it is compared by its bits.
    EXPECT_EQ(qvBitsOf(qvaddClockSeconds(nullptr)), QV_MISSING_BITS);
}

TEST(ClockSeconds, HostClockSibling) {
    QVHost *host = qvHostCreate();
    // The clock starts at 1700000000 s and 250000 us and moves on 1000 us per reading, so the
    // first reading ends in .25 and the second in .251.
    qvHostSetFakeClock(host, 1700000000, 250000, 1000);
    auto *clock =
        reinterpret_cast<QVClockExtension *>(host->qvExtensionLoad(host, u"qvclock", 7, nullptr));
    ASSERT_NE(clock, nullptr);
    EXPECT_EQ(qvaddClockSeconds(clock), 1700000000.25);
    EXPECT_EQ(qvaddClockSeconds(clock), 1700000000.251);
    // The clock sibling is unloaded before its host is destroyed, which expects nothing to be
    // left.
    clock->base.qvExtensionUnload(&clock->base);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

// ---- formatting and messages through the host ----

TEST(HostWrappers, FormatTextFollowsTheContextToItsHost) {
    QVHost *host = qvHostCreate();
    QVHost *other = qvHostCreate();
    qvextent(other);
    char16_t buf[64];
    int64_t len = -1;
    // Through the context record of `host`, not through the module's host.
    qvaddFormatText(qvHostContext(host), u"%i-%.*hs", 0, buf, 64, &len, 42, 3, "abcdef");
    ASSERT_EQ(len, 6);
    EXPECT_EQ(std::u16string(buf, size_t(len)), u"42-abc");
    // Null context: the module's host.
    qvaddFormatText(nullptr, u"%lli", 0, buf, 64, &len, int64_t(-5000000000));
    ASSERT_EQ(len, 11);
    EXPECT_EQ(std::u16string(buf, size_t(len)), u"-5000000000");
    // A context whose record leads nowhere: nothing, length 0.
    void *emptyContext[4] = {nullptr, nullptr, nullptr, nullptr};
    qvaddFormatText(emptyContext, u"x", 0, buf, 64, &len);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(qvHostDestroy(host), 0);
    // Clears the module's host before `other` is destroyed. A null context now has no host to fall
    // back on, and the length must again be 0.
    qvextent(nullptr);
    qvaddFormatText(nullptr, u"x", 0, buf, 64, &len);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(qvHostDestroy(other), 0);
}

TEST(HostWrappers, MessageSendWidensSeverityAndNumber) {
    QVHost *host = qvHostCreate();
    QVJournal *j = host->defaultJournal;
    // Starting from an empty journal makes records[0] the message sent here.
    qvhost::qvJournalClear(j);
    EXPECT_EQ(qvaddMessageSend(j, QV_SEV_WARNING, QVADD_MSG_OUT_OF_MEMORY), 0u);
    const auto records = qvhost::qvJournalRecords(j);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, qvhost::JournalRecordKind::Message);
    EXPECT_EQ(records[0].severity, QV_SEV_WARNING);
    EXPECT_EQ(records[0].number, QVADD_MSG_OUT_OF_MEMORY);
    EXPECT_TRUE(records[0].known);
    qvhost::qvJournalClear(j);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

// ---- system queries ----

TEST(HostWrappers, SystemRecordAndAbortStatus) {
    QVHost *host = qvHostCreate();
    qvextent(host);
    QVSystemRecord a{}, b{};
    EXPECT_EQ(qvaddSystemQuery8(&a), 0u);
    EXPECT_EQ(qvaddSystemQuery8(&b), 0u);
    // The first word is the process id. The entropy member must differ between two queries made
    // one after the other.
    EXPECT_EQ(a.words[0], uint64_t(getpid()));
    EXPECT_NE(a.entropy, b.entropy);

    EXPECT_EQ(qvaddAbortStatus(), 0u); // no jump: nothing written, 0
    QVThread *self = host->qvThreadCurrent(host);
    ASSERT_NE(self, nullptr);
    // Just its address matters: it identifies the jump target, and the exception must carry the
    // same address back.
    int area = 0;
    try {
        // On this host the jump leaves by throwing QVJumpException, so reaching the next line is a
        // failure. The status 0x1234 is not checked on the exception; it is collected through
        // qvaddAbortStatus below.
        self->qvThreadJump(self, &area, 0x1234);
        ADD_FAILURE() << "qvThreadJump returned";
    } catch (const QVJumpException &e) {
        EXPECT_EQ(e.jumpArea, &area);
    }
    EXPECT_EQ(qvaddAbortStatus(), 0x1234u);
    EXPECT_EQ(qvaddAbortStatus(), 0u); // taken once
    EXPECT_EQ(qvHostDestroy(host), 0);
    // With no host stored, the system query reports a resource error and the abort status is 0,
    // the same answer as when no jump has happened.
    qvextent(nullptr);
    EXPECT_EQ(qvaddSystemQuery8(&a), QVADD_STATUS_RESOURCE);
    EXPECT_EQ(qvaddAbortStatus(), 0u);
}

} // namespace

} // namespace test_helpers
