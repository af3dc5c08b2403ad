// The message gate, the settings helpers and the text helpers over a scripted host.
#include <gtest/gtest.h>

#include "fake_host.h"
#include "qvnr.h"

namespace test_gate {

using rngtest::FakeHost;
using rngtest::Record;

namespace {

// Names of the settings the gate reads, spelled as the host's store keys them. The two limits hold
// countdowns that the module itself creates and rewrites, so they also show whether a message got
// as far as being counted.
const std::u16string kMessages = u"OSENV.VEK_RNG_MESSAGES";
const std::u16string kSeverity = u"OSENV.VEK_RNG_SEVERITY";
const std::u16string kNoteLimit = u"OSENV.VEK_RNG_NOTE_LIMIT";
const std::u16string kErrorLimit = u"OSENV.VEK_RNG_ERROR_LIMIT";
// The expected record text is just the argument passed to qvnrmsg, because this message number
// carries a single text.
constexpr uint32_t kCode = 0x8C7FE851u; // one text argument

// Picks messages by number, since the gate also issues messages of its own, such as the limit note
// and the bad keyword error, which would upset a plain count of h.messages().
std::vector<Record> ofCode(const FakeHost &h, uint32_t code) {
    std::vector<Record> out;
    for (const Record &r : h.messages())
        if (r.code == code) out.push_back(r);
    return out;
}

// One row of the gate's decision: the two settings, the severity passed in, and the outcome. A
// severity of 1 has no fixed level; the rows show it being replaced before it is recorded.
struct GateCase {
    const char16_t *messages; // null: not set
    const char16_t *severity;
    int32_t issuedWith;
    int64_t shownAs; // 0: dropped
    // True when the message draws on the note counter, as level 2 does; levels 3 and 4 share the
    // error counter. Ignored for dropped messages, which touch neither.
    bool noteCounter;
};

TEST(Gate, SettingsDecideWhatIsShownAndAtWhichSeverity) {
    // The messages keyword sets the lowest severity shown, and with nothing set only 4 passes. For
    // severity 1 the second keyword supplies the level first: NOTE with WARN turns 1 into 3, which
    // clears the threshold of 2, while ERRORS with NOTES turns 1 into 2, which falls below 4 and
    // is dropped. ALL without a severity lets 1 through and records it as 2. Case and trailing
    // blanks make no difference.
    const GateCase cases[] = {
        {nullptr, nullptr, 1, 0, false},     {nullptr, nullptr, 2, 0, false},
        {nullptr, nullptr, 3, 0, false},     {nullptr, nullptr, 4, 4, false},
        {u"note", nullptr, 1, 0, false},     {u"note", nullptr, 2, 2, true},
        {u"Note", nullptr, 3, 3, false},     {u"NOTE", u"error", 1, 4, false},
        {u"NOTE", u"WARN", 1, 3, false},     {u"ALL", nullptr, 1, 2, true},
        {u"INFO", nullptr, 1, 2, true},      {u"NONE", nullptr, 4, 0, false},
        {u"no", nullptr, 4, 0, false},       {u"WARNINGS", nullptr, 3, 3, false},
        {u"WARNINGS", nullptr, 2, 0, false}, {u"NOTE   ", nullptr, 2, 2, true},
        {u"yes", nullptr, 2, 2, true},       {u"ERRORS", u"NOTES", 1, 0, false},
        {u"ALL", u"ALL", 1, 2, true},
    };
    for (const GateCase &c : cases) {
        // A new host for each row, so that the counters start absent. The calls under test take no
        // host argument and reach this one through the module's current host.
        FakeHost h;
        if (c.messages) h.setText(kMessages, c.messages);
        if (c.severity) h.setText(kSeverity, c.severity);
        SCOPED_TRACE(rngtest::narrow(c.messages ? c.messages : u"-") + " / " +
                     rngtest::narrow(c.severity ? c.severity : u"-") + " / " +
                     std::to_string(c.issuedWith));
        // A dropped message is not a failure: the status is 0 whether or not anything was shown.
        EXPECT_EQ(qvnrmsg(c.issuedWith, kCode, "text"), 0u);
        auto shown = ofCode(h, kCode);
        if (c.shownAs == 0) {
            EXPECT_TRUE(shown.empty());
            // Dropping happens before counting, so a hidden message must not create or use up a
            // counter.
            EXPECT_FALSE(h.has(kNoteLimit));
            EXPECT_FALSE(h.has(kErrorLimit));
        } else {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].level, c.shownAs);
            EXPECT_EQ(shown[0].text, "text");
            // The first message of a class creates its counter with the default.
            EXPECT_EQ(h.longOf(c.noteCounter ? kNoteLimit : kErrorLimit), 100);
            EXPECT_FALSE(h.has(c.noteCounter ? kErrorLimit : kNoteLimit));
        }
        // Each keyword in the table must be recognised; an unknown one would also fall back to a
        // threshold of 4 and could pass unnoticed in rows that expect that.
        EXPECT_TRUE(ofCode(h, QVNR_MSG_BAD_KEYWORD).empty());
    }
}

TEST(Gate, UnknownKeywordIsReportedAndCleared) {
    // Only trailing blanks are trimmed, so a keyword with leading blanks is as unknown as a
    // made-up one.
    for (const char16_t *bad : {u"bogus", u"  NOTE"}) {
        FakeHost h;
        h.setText(kMessages, bad);
        qvnrmsg(2, kCode, "note"); // threshold falls back to 4: the note is dropped
        qvnrmsg(4, kCode, "error");
        auto errs = ofCode(h, QVNR_MSG_BAD_KEYWORD);
        // Two calls but one report: the first call deletes the setting, so the second finds it
        // absent and uses the default quietly.
        ASSERT_EQ(errs.size(), 1u);
        EXPECT_EQ(errs[0].level, 4);
        // The report quotes the keyword after upper-casing, with its leading blanks kept, so
        // "bogus" is expected as "BOGUS". Shifting ASCII letters by 32 is enough for these inputs.
        std::u16string upper = bad;
        for (auto &c : upper)
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
        EXPECT_EQ(errs[0].text, rngtest::narrow(upper) + "|OSENV.VEK_RNG_MESSAGES");
        EXPECT_FALSE(h.has(kMessages));
        auto shown = ofCode(h, kCode);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, "error");
    }
}

// The first message creates the counter at 100 without decrementing it, and the next hundred bring
// it from 99 down to 0. All 101 are shown; message 102 gets -1 and is dropped.
TEST(Gate, NoteLimitLetsOneHundredAndOneThrough) {
    FakeHost h;
    h.setText(kMessages, u"NOTE");
    for (int i = 0; i < 150; ++i) qvnrmsg(2, kCode, "n");
    EXPECT_EQ(ofCode(h, kCode).size(), 101u);
    // The limit note appears once, when the counter reaches 0. Later calls find the counter at 0
    // or below and stay silent.
    auto last = ofCode(h, QVNR_MSG_LIMIT_REACHED);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].level, 2);
    EXPECT_EQ(last[0].text, "OSENV.VEK_RNG_NOTE_LIMIT");
    // The counter rests at -1 instead of sinking further, although 49 messages were dropped.
    EXPECT_EQ(h.longOf(kNoteLimit), -1);
}

TEST(Gate, ErrorLimitCountsWarningsAndErrorsTogether) {
    FakeHost h;
    h.setText(kMessages, u"WARN");
    // Sixty pairs make 120 messages against one shared counter. Separate counters would let all
    // 120 through, as neither class alone reaches 101.
    for (int i = 0; i < 60; ++i) {
        qvnrmsg(3, kCode, "w");
        qvnrmsg(4, kCode, "e");
    }
    EXPECT_EQ(ofCode(h, kCode).size(), 101u);
    // Checked before the counter is refilled, because running down to 0 again issues another limit
    // note.
    EXPECT_EQ(ofCode(h, QVNR_MSG_LIMIT_REACHED).size(), 1u);
    EXPECT_FALSE(h.has(kNoteLimit));
    // An existing counter is decremented before use: 2 gives 1 and 0 for the first two errors,
    // which are shown, and -1 for the third, which is dropped. That makes 101 + 2 = 103.
    h.setLong(kErrorLimit, 2); // a user-set counter lets that many more through
    qvnrmsg(4, kCode, "e");
    qvnrmsg(4, kCode, "e");
    qvnrmsg(4, kCode, "e");
    EXPECT_EQ(ofCode(h, kCode).size(), 103u);
}

// A stored counter and what one qvnrlimit call with default 100 makes of it. Text rows use the
// text field and ignore stored; long rows do the opposite.
struct LimitCase {
    int type; // 3 long, 4 text
    int64_t stored;
    const char16_t *text;
    int32_t result;
    bool badText;  // error 0x8C7FE8C8
    bool lastNote; // note 0x8C7FE8CA
};

TEST(Limit, CountersAsLongsAndAsText) {
    // A usable value is returned less one, and 0 or below gives -1. Text may have blanks around
    // it, a plus sign and a fraction of zeros, but "5.5" and "abc" are reported and replaced by
    // the default, hence 100 - 1 = 99. The long -666 also ends at 99, without a report. Large
    // longs are judged by their low 32 bits: 4294967296 leaves 0 and gives -1, while 4294967297
    // leaves 1 and gives 0.
    const LimitCase cases[] = {
        {4, 0, u"5", 4, false, false},
        {4, 0, u"5.00", 4, false, false},
        {4, 0, u"5.", 4, false, false},
        {4, 0, u" +7 ", 6, false, false},
        {4, 0, u"5.5", 99, true, false},
        {4, 0, u"abc", 99, true, false},
        {4, 0, u"-3", -1, false, false},
        {4, 0, u"1", 0, false, true},
        {4, 0, u"99999999999999999999x", -1, false, false},
        {3, 1, nullptr, 0, false, true},
        {3, 0, nullptr, -1, false, false},
        {3, -5, nullptr, -1, false, false},
        {3, 4294967296ll, nullptr, -1, false, false},
        {3, 4294967297ll, nullptr, 0, false, false},
        {3, -666, nullptr, 99, false, false},
        {3, 42, nullptr, 41, false, false},
    };
    for (const LimitCase &c : cases) {
        FakeHost h;
        if (c.type == 3)
            h.setLong(kNoteLimit, c.stored);
        else
            h.setText(kNoteLimit, c.text);
        SCOPED_TRACE(c.text ? rngtest::narrow(c.text) : std::to_string(c.stored));
        EXPECT_EQ(qvnrlimit(kNoteLimit.c_str(), static_cast<int64_t>(kNoteLimit.size()), 100),
                  c.result);
        EXPECT_EQ(ofCode(h, QVNR_MSG_BAD_LIMIT).size(), c.badText ? 1u : 0u);
        EXPECT_EQ(ofCode(h, QVNR_MSG_LIMIT_REACHED).size(), c.lastNote ? 1u : 0u);
        if (c.badText) {
            EXPECT_EQ(ofCode(h, QVNR_MSG_BAD_LIMIT)[0].text,
                      rngtest::narrow(c.text) +
                          "|OSENV.VEK_RNG_NOTE_LIMIT|18437736874454810624|9007199254740992");
        }
        // Written back as a long.
        const rngtest::Setting *s = h.get(kNoteLimit);
        // An assertion rather than an expectation, because the next line dereferences the pointer.
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->type, QV_NV_INT64);
    }
}

TEST(Limit, AbsentCounterIsCreatedWithTheDefault) {
    FakeHost h;
    // Creating the counter returns the default itself, and only the second call decrements. This
    // is where the extra message in the 101 comes from. A name length of 0 works here with a
    // terminated name.
    EXPECT_EQ(qvnrlimit(kErrorLimit.c_str(), 0, 100), 100);
    EXPECT_EQ(h.longOf(kErrorLimit), 100);
    EXPECT_EQ(qvnrlimit(kErrorLimit.c_str(), 0, 100), 99);
    // Without a name there is nothing to count, and the default comes back unchanged.
    EXPECT_EQ(qvnrlimit(nullptr, 0, 17), 17);
}

TEST(Limit, HostThatRefusesLongsGetsText) {
    FakeHost h;
    h.setText(kNoteLimit, u"12");
    // With long writes refused, the decremented value must still be kept, so it is stored as text:
    // "12" becomes "11". Otherwise the limit would never run down on such a host.
    h.refuseLongWrites = true;
    EXPECT_EQ(qvnrlimit(kNoteLimit.c_str(), 0, 100), 11);
    EXPECT_EQ(h.textOf(kNoteLimit), u"11");
}

TEST(Limit, FailingReadsAndWritesAreReported) {
    {
        FakeHost h;
        h.setLong(kNoteLimit, 9);
        h.failGet[kNoteLimit] = QV_ERR_MEMORY;
        // An unreadable counter is treated as the default and then decremented, so the stored 9
        // plays no part and the result is 99.
        EXPECT_EQ(qvnrlimit(kNoteLimit.c_str(), 0, 100), 99);
        auto lines = h.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, 4);
        EXPECT_EQ(lines[0].text, "qvNameValueGet failed for OSENV.VEK_RNG_NOTE_LIMIT in qvnrlget");
        EXPECT_EQ(ofCode(h, QV_ERR_MEMORY).size(), 1u);
    }
    {
        FakeHost h;
        h.setLong(kNoteLimit, 9);
        h.failSet[kNoteLimit] = QV_ERR_MEMORY;
        // The result comes from the value read, 9 - 1, so a failing write is reported but does not
        // change it.
        EXPECT_EQ(qvnrlimit(kNoteLimit.c_str(), 0, 100), 8);
        auto lines = h.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, "qvNameValueSet failed for OSENV.VEK_RNG_NOTE_LIMIT in qvnrlset");
        EXPECT_EQ(ofCode(h, QV_ERR_MEMORY).size(), 2u);
    }
    {
        FakeHost h; // an empty text is no counter
        h.setText(kNoteLimit, u"   ");
        h.setText(u"OSENV.VEK_QVNR_DEBUG", u"");
        h.setText(u"OSENV.VEK_QVNR_DEBUG", u"1");
        // Blank text is handled like unreadable text, not like an absent counter: it is reported
        // and gives 99, where an absent one would give 100.
        EXPECT_EQ(qvnrlimit(kNoteLimit.c_str(), 0, 100), 99);
        EXPECT_EQ(ofCode(h, QVNR_MSG_BAD_LIMIT).size(), 1u);
    }
}

// The order of the lines is the order of the work: read 5, write 4, return 4. The other tests can
// expect exact line counts because this setting is what turns the tracing on.
TEST(Limit, TraceLinesWhenDebugIsSet) {
    FakeHost h;
    h.setText(u"OSENV.VEK_QVNR_DEBUG", u"yes");
    h.setLong(kNoteLimit, 5);
    EXPECT_EQ(qvnrlimit(kNoteLimit.c_str(), 0, 100), 4);
    std::vector<std::string> texts;
    for (const Record &r : h.lines()) texts.push_back(r.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"qvnrlget(OSENV.VEK_RNG_NOTE_LIMIT)=5",
                                               "qvnrlset(OSENV.VEK_RNG_NOTE_LIMIT)=4",
                                               "qvnrlimit(OSENV.VEK_RNG_NOTE_LIMIT)=4"}));
}

TEST(Gate, NoJournalShowsNothing) {
    FakeHost h;
    h.noJournal = true;
    // Called again after noJournal changes, as the tests also do for noTranscoder and withLocale.
    // The status fields, such as issueStatus, are set without it.
    h.install();
    EXPECT_EQ(qvnrmsg(4, kCode, "x"), 0u);
    // With nowhere to show the message, even a severity of 4 must not use up the limit.
    EXPECT_FALSE(h.has(kErrorLimit));
    h.setText(kMessages, u"bogus");
    // The unknown keyword gives the default of 4. Clearing it would lose the user's setting
    // without any report, so it stays.
    EXPECT_EQ(qvnrlook(kMessages.c_str(), 0, 4, u"NOTE", 2, nullptr), 4);
    EXPECT_TRUE(h.has(kMessages)); // not cleared without a journal
}

TEST(Gate, FailingIssueIsReissuedAndReturned) {
    FakeHost h;
    // This status answers the second issue as well, so exactly two records also show that a
    // failure while reporting a failure is not reported again.
    h.issueStatus = 0x803FC010u;
    EXPECT_EQ(qvnrmsg(4, kCode, "x"), 0x803FC010u);
    auto m = h.messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1].code, 0x803FC010u);
    EXPECT_EQ(m[1].level, 4);
}

TEST(Settings, TextAndDoubleReads) {
    FakeHost h;
    h.setText(u"A.B", u"hello");
    // Room for three characters and the terminator, so "hello" is cut to "hel". With a size of 1
    // only the terminator fits and the length is 0.
    char16_t buf[4];
    EXPECT_EQ(qvnrtget(u"A.B", 3, buf, 4), 3);
    EXPECT_EQ(std::u16string(buf), u"hel");
    EXPECT_EQ(qvnrtget(u"A.B", 0, buf, 1), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(qvnrtget(u"MISSING", 0, buf, 4), 0);
    h.setDouble(u"D", 2.75);
    EXPECT_EQ(qvnrdget(u"D", 1, -1.0), 2.75);
    EXPECT_EQ(qvnrdget(u"NONE", 4, -1.0), -1.0);
    EXPECT_EQ(qvnrdget(u"A.B", 3, -1.0), -1.0); // stored as text: the default, reported
    auto lines = h.lines();
    // One line for all the reads above: truncation and absent settings are silent, and only the
    // value of the wrong type is reported.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "qvNameValueGet failed for A.B in qvnrdget");
    EXPECT_EQ(ofCode(h, QV_ERR_BAD_ATTRIBUTE).size(), 1u);
}

TEST(Settings, LookWalksTheKeywordsInOrder) {
    FakeHost h;
    h.setText(u"K", u"two  ");
    // The list is pairs of keyword and value closed by a null pointer. The first match wins, so
    // TWO gives 2 and not 3, and the setting's lower case and trailing blanks do not matter.
    EXPECT_EQ(qvnrlook(u"K", 1, -1, u"ONE", 1, u"TWO", 2, u"TWO", 3, nullptr), 2);
    EXPECT_EQ(qvnrlook(nullptr, 1, -7, u"ONE", 1, nullptr), -7);
    h.setText(u"K", u"   ");
    EXPECT_EQ(qvnrlook(u"K", 1, -1, u"ONE", 1, nullptr), -1);
    // A blank setting counts as not set, so it gives the default without a bad keyword report.
    EXPECT_TRUE(h.messages().empty());
}

TEST(Text, CaseHelpers) {
    FakeHost h;
    const std::u16string lower = u"mthybrid";
    EXPECT_EQ(qvnrequalnocase(lower.c_str(), 8, u"MTHYBRID", 8), 1);
    EXPECT_EQ(qvnrequalnocase(u"MT", 2, u"MT64", 4), 0);
    // The long s upper-cases to S, as checked below, but the comparison works through lower case,
    // where the two stay different.
    EXPECT_EQ(qvnrequalnocase(u"\u017FUBKEY32", 8, u"SUBKEY32", 8), 0);
    EXPECT_EQ(qvnrequalnocase(u"", 0, u"", 0), 1);
    EXPECT_EQ(qvnrequalnocase(u"\u00C9t\u00C9", 3, u"\u00E9T\u00E9", 3), 1);
    for (bool locale : {false, true}) {
        h.withLocale = locale;
        h.install();
        std::u16string t = u"notes";
        qvnrupcase(t.data(), 5);
        EXPECT_EQ(t, u"NOTES");
        t = u"note\u017F";
        qvnrupcase(t.data(), 5);
        EXPECT_EQ(t, u"NOTES");
        t = u"\u01DD\u00E9\u00DF\u00B5\u00FF";
        qvnrupcase(t.data(), 5);
        // Exact results are checked only for the built-in tables; with a locale these letters are
        // the locale's affair. Sharp s and the micro sign stay as they are, and U+00FF maps
        // outside Latin-1 to U+0178.
        if (!locale) {
            EXPECT_EQ(t, u"\u01DD\u00C9\u00DF\u00B5\u0178");
        }
    }
    EXPECT_GT(h.localeCalls, 0);
    EXPECT_EQ(qvnrlentrim(u"NOTE   ", 7), 4);
    EXPECT_EQ(qvnrlentrim(u"       ", 7), 0);
}

// No locale is switched on, so the module's own tables answer. The rows mix mappings of different
// distance, such as 0x20 for U+FF41 and 0x10 for U+2170, with characters that must stay unchanged,
// such as the division sign U+00F7 among the Latin-1 letters.
TEST(Text, BuiltInTablesTellingRows) {
    FakeHost h;
    struct Row {
        char16_t c, upper;
    } rows[] = {{u'a', u'A'},     {u'z', u'Z'},     {0x00E0, 0x00C0}, {0x00FE, 0x00DE},
                {0x00F7, 0x00F7}, {0x00DF, 0x00DF}, {0x00B5, 0x00B5}, {0x017F, u'S'},
                {0x0131, 0x0131}, {0x03C2, 0x03C2}, {0x0253, 0x0181}, {0x1F78, 0x1FF8},
                {0x2170, 0x2160}, {0x24D0, 0x24B6}, {0xFF41, 0xFF21}, {0x10D0, 0x10D0},
                {0x4E00, 0x4E00}};
    for (const Row &r : rows) {
        char16_t t = r.c;
        qvnrupcase(&t, 1);
        EXPECT_EQ(static_cast<int>(t), static_cast<int>(r.upper))
            << std::hex << static_cast<int>(r.c);
    }
    // Lower-casing through the comparison: nothing lower-cases into ASCII, Georgian capitals
    // lower-case with no mapping back.
    EXPECT_EQ(qvnrequalnocase(u"\u0130", 1, u"i", 1), 0);
    EXPECT_EQ(qvnrequalnocase(u"\u212A", 1, u"k", 1), 0);
    EXPECT_EQ(qvnrequalnocase(u"\u10A0", 1, u"\u10D0", 1), 1);
    EXPECT_EQ(qvnrequalnocase(u"\u0181", 1, u"\u0253", 1), 1);
}

TEST(Text, WidenThroughTheTranscoder) {
    FakeHost h;
    // Zero-filled so that the five characters are followed by a terminator when the buffer is read
    // as a string.
    char16_t out[8] = {};
    EXPECT_EQ(qvnrwiden("xor64", out, 5), 5);
    EXPECT_EQ(std::u16string(out), u"xor64");
    h.transcodeStatus = 0x803FC00Eu;
    // A transcoder failure is reported as an error but the full length is still returned.
    EXPECT_EQ(qvnrwiden("ab", out, 2), 2);
    ASSERT_EQ(h.messages().size(), 1u);
    EXPECT_EQ(h.messages()[0].code, 0x803FC00Eu);
    EXPECT_EQ(h.messages()[0].level, 4);
    h.noTranscoder = true;
    h.install();
    EXPECT_EQ(qvnrwiden("MT", out, 2), 2);
    EXPECT_EQ(out[1], u'T');
}

} // namespace

} // namespace test_gate
