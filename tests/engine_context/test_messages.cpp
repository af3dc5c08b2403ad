// Engine messages: the shared text buffer, the highest-severity rule, the prefixed journal
// lines and their growing line buffer, against the reference host's journal and catalogue.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qvadd_messages.h"
#include "qvadd_tables.h"
#include "tests/engine_context/engine_fixture.h"

namespace test_messages {

namespace {

using ctxtest::EngineFixture;
using ctxtest::utf8;
using qvhost::JournalRecordKind;

constexpr uint32_t kCreateFailed =
    QVADD_MSG_CREATE_FAILED; // "The engine instance could not be created."
constexpr uint32_t kDetails = QVADD_MSG_TITLE_SPLINE_DETAILS; // "Spline Details for %.*hs"
constexpr uint32_t kUnknown = 0x86FFC8FFu;                    // not in the catalogue

const std::string kCreateFailedText = "The engine instance could not be created.";
const std::string kDetailsText = "Spline Details for ";

// Works in two modes. A test that calls makeJournal alone gets plain messages, one that calls
// prefixed() gets lines built in msgBuf. Until either is called the instance has no journal.
class Messages : public EngineFixture {
protected:
    void prefixed() {
        engine->msgPrefix = 1;
        makeJournal();
    }
    // Issues the one message here that takes an argument. The format reads a count and then a
    // pointer, so the size is cast to int32_t to match what is read from the variable arguments.
    QVStatus details(int32_t severity, const std::string &name) {
        return qvaddMessageIssue(engine, severity, kDetails, static_cast<int32_t>(name.size()),
                                 name.c_str());
    }
    std::string line() const { return utf8(engine->msgBuf, lineLength()); }
    // Length up to the terminator, bounded by the capacity so that an unterminated buffer is not
    // read past its end. With capacity 0 the null buffer is not touched.
    int64_t lineLength() const {
        int64_t n = 0;
        while (n < engine->msgBufCap && engine->msgBuf[n]) ++n;
        return n;
    }
};

// ---- status ----

TEST_F(Messages, HighestSeverityIsKept) {
    makeJournal();
    struct Step {
        int32_t severity;
        int32_t statusAfter;
    };
    // The status is the running maximum, starting from 0: 3 sets it, 2 leaves it, 4 raises it,
    // then 2, 3 and 1 leave it at 4, and 5 raises it for the last two steps.
    const Step steps[] = {{3, 3}, {2, 3}, {4, 4}, {2, 4}, {3, 4}, {1, 4}, {5, 5}, {4, 5}};
    for (const Step &s : steps) {
        EXPECT_EQ(qvaddMessageIssue(engine, s.severity, kCreateFailed), 0u) << s.severity;
        EXPECT_EQ(engine->status, s.statusAfter) << "after severity " << s.severity;
    }
    // The plain form goes through the host's issue operation, severity as given.
    const auto r = records();
    // An ASSERT, because the loop below indexes steps by the position of the record.
    ASSERT_EQ(r.size(), std::size(steps));
    for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].kind, JournalRecordKind::Message);
        // The record keeps the severity of its own call, not the accumulated status: the second
        // one shows 2 although the status was 3 by then.
        EXPECT_EQ(r[i].severity, steps[i].severity);
        EXPECT_EQ(r[i].number, kCreateFailed);
        EXPECT_EQ(qvhost::toUtf8(r[i].text), kCreateFailedText);
    }
}

TEST_F(Messages, NoteAfterErrorLeavesFour) {
    makeJournal();
    qvaddMessageIssue(engine, 4, kCreateFailed);
    qvaddMessageIssue(engine, 2, kCreateFailed);
    EXPECT_EQ(engine->status, 4);
}

TEST_F(Messages, HostFailureStillRaisesStatus) {
    makeJournal();
    // The host's error is passed back to the caller, yet the severity still counts. With prefixes
    // on, the same unknown number behaves differently: it gives 0 and leaves the status alone.
    EXPECT_EQ(qvaddMessageIssue(engine, 3, kUnknown), QV_ERR_UNKNOWN_MESSAGE);
    EXPECT_EQ(engine->status, 3);
}

TEST_F(Messages, WithoutJournalNothingHappens) {
    // No instance journal: nothing issued, status unchanged, result 0.
    EXPECT_EQ(qvaddMessageIssue(engine, 4, kCreateFailed), 0u);
    EXPECT_EQ(engine->status, 0);
    // The prefixed path has to notice the absent journal as well, before it allocates a line
    // buffer.
    engine->msgPrefix = 1;
    EXPECT_EQ(qvaddMessageIssue(engine, 4, kCreateFailed), 0u);
    EXPECT_EQ(engine->status, 0);
    EXPECT_EQ(engine->msgBuf, nullptr);
    EXPECT_EQ(qvaddMessageIssue(nullptr, 4, kCreateFailed), QVADD_STATUS_NO_ENGINE);
}

// ---- prefixed lines ----

TEST_F(Messages, PrefixedLinePerSeverity) {
    prefixed();
    struct Case {
        int32_t severity;
        const char *prefix;
        const char *shown;
    };
    // The digit in the prefix is 5 minus the severity: 4 gives %1z, 3 gives %2z and 2 gives %3z.
    // The host turns the code into the word shown.
    const Case cases[] = {{4, "%1z", "ERROR: "}, {3, "%2z", "WARNING: "}, {2, "%3z", "NOTE: "}};
    for (const Case &c : cases) {
        qvhost::qvJournalClear(journal);
        ASSERT_EQ(qvaddMessageIssue(engine, c.severity, kCreateFailed), 0u);
        // The line buffer holds the prefix and the text exactly.
        EXPECT_EQ(line(), std::string(c.prefix) + kCreateFailedText);
        const auto r = records();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].kind, JournalRecordKind::Line);
        EXPECT_EQ(r[0].severity, c.severity);
        EXPECT_EQ(r[0].level, 0);
        EXPECT_EQ(qvhost::toUtf8(r[0].text), std::string(c.shown) + kCreateFailedText);
        // The prefix travels in the format string itself, which is what lets the host recognise
        // it.
        EXPECT_EQ(qvhost::toUtf8(r[0].format).substr(0, 3), c.prefix);
    }
    // The cases run from 4 down to 2, so the later and milder ones must not have lowered the
    // status.
    EXPECT_EQ(engine->status, 4);
}

// Only severities 2 to 4 have a prefix. Others are issued as ordinary messages even with msgPrefix
// set, so no line buffer is allocated.
TEST_F(Messages, SeverityOutsidePrefixesTakesPlainPath) {
    prefixed();
    ASSERT_EQ(qvaddMessageIssue(engine, 5, kCreateFailed), 0u);
    ASSERT_EQ(qvaddMessageIssue(engine, 1, kCreateFailed), 0u);
    const auto r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].kind, JournalRecordKind::Message);
    EXPECT_EQ(r[0].severity, 5);
    EXPECT_EQ(r[1].kind, JournalRecordKind::Message);
    EXPECT_EQ(r[1].severity, 1);
    EXPECT_EQ(engine->status, 5);
    EXPECT_EQ(engine->msgBuf, nullptr);
}

TEST_F(Messages, EmptyTextWritesNothing) {
    prefixed();
    // Starts from 2 so that both mistakes would show: a rise to 4 and a reset to 0.
    engine->status = 2;
    EXPECT_EQ(qvaddMessageIssue(engine, 4, kUnknown), 0u);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(engine->status, 2);
    EXPECT_EQ(engine->msgBuf, nullptr);
}

TEST_F(Messages, PercentInAnArgumentPrintsLiterally) {
    prefixed();
    // Holds conversion specifiers on purpose. If the finished text were used as a format, %s and
    // %d would read arguments that were not passed and %n would write through one.
    const std::string name = "pct%s%d%n%%";
    ASSERT_EQ(details(4, name), 0u);
    EXPECT_EQ(line(), "%1z" + kDetailsText + name);
    const auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(qvhost::toUtf8(r[0].text), "ERROR: " + kDetailsText + name);
}

TEST_F(Messages, LineBufferGrowsToLengthPlusFourAndIsReused) {
    prefixed();
    const int64_t base = static_cast<int64_t>(kDetailsText.size());
    // First line: a buffer of exactly len + 4 units (prefix 3, terminator 1).
    ASSERT_EQ(details(3, std::string(10, 'a')), 0u);
    // The fixed part has 19 units, so the capacity is 19 + 10 + 4 = 33.
    EXPECT_EQ(engine->msgBufCap, base + 10 + 4);
    char16_t *first = engine->msgBuf;
    // A shorter line and one of the same length reuse it.
    ASSERT_EQ(details(3, std::string(4, 'b')), 0u);
    // The limiting case: this line fills the 33 units completely and still must not cause a new
    // allocation.
    ASSERT_EQ(details(3, std::string(10, 'c')), 0u);
    EXPECT_EQ(engine->msgBuf, first);
    EXPECT_EQ(engine->msgBufCap, base + 10 + 4);
    EXPECT_EQ(line(), "%2z" + kDetailsText + std::string(10, 'c'));
    // One unit longer: prefix, text and terminator no longer fit, so it grows.
    ASSERT_EQ(details(3, std::string(11, 'd')), 0u);
    // One more character needs 34 units. Growth goes to the exact need, with no reserve for later
    // lines.
    EXPECT_EQ(engine->msgBufCap, base + 11 + 4);
    EXPECT_EQ(line(), "%2z" + kDetailsText + std::string(11, 'd'));
    // Much longer, then shorter again.
    ASSERT_EQ(details(3, std::string(300, 'e')), 0u);
    EXPECT_EQ(engine->msgBufCap, base + 300 + 4);
    char16_t *big = engine->msgBuf;
    ASSERT_EQ(details(3, std::string(5, 'f')), 0u);
    // The buffer does not shrink: five characters are written into the 323 units left by the long
    // line.
    EXPECT_EQ(engine->msgBuf, big);
    EXPECT_EQ(line(), "%2z" + kDetailsText + "fffff");
    const auto r = records();
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(qvhost::toUtf8(r.back().text), "WARNING: " + kDetailsText + "fffff");
}

TEST_F(Messages, FailedGrowthGivesMemoryStatus) {
    prefixed();
    // Leaves a buffer of 24 units and status 3, the state that the failing call has to deal with.
    ASSERT_EQ(details(3, "x"), 0u);
    EXPECT_EQ(engine->status, 3);
    // Arranges for the next block request to fail; the following line needs 19 + 50 + 4 = 73 units
    // and so has to make one.
    qvHostFailAt(host, QVHostResource::Block, 1);
    EXPECT_EQ(details(4, std::string(50, 'y')), QV_ERR_MEMORY);
    // A message that could not be built does not count: its severity 4 leaves the status at 3.
    EXPECT_EQ(engine->status, 3);
    // Pointer and capacity are reset together. A capacity kept without its buffer would make the
    // next short line write through a null pointer.
    EXPECT_EQ(engine->msgBuf, nullptr);
    EXPECT_EQ(engine->msgBufCap, 0);
    EXPECT_EQ(records().size(), 1u);
    // The next prefixed message allocates afresh.
    ASSERT_EQ(details(4, "z"), 0u);
    EXPECT_EQ(engine->msgBufCap, static_cast<int64_t>(kDetailsText.size()) + 1 + 4);
    EXPECT_EQ(engine->status, 4);
    EXPECT_EQ(records().size(), 2u);
}

TEST_F(Messages, LongCatalogueTextIsIssuedWhole) {
    prefixed();
    // 2019 units with the fixed part, more than the shared text buffer holds, so the line must not
    // be routed through that buffer.
    const std::string name(2000, 'q');
    ASSERT_EQ(details(2, name), 0u);
    EXPECT_EQ(line(), "%3z" + kDetailsText + name);
    const auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(qvhost::toUtf8(r[0].text), "NOTE: " + kDetailsText + name);
}

// ---- text ----

class MessageText : public EngineFixture {};

TEST_F(MessageText, FormatsIntoTheSharedBuffer) {
    makeJournal();
    // Preset to a value no text can have, so that the test sees the length being written.
    int64_t len = -1;
    char16_t *t = qvaddMessageText(engine, kCreateFailed, &len);
    // The result points into the engine and is not a copy; the caller neither frees it nor may
    // rely on it after the next text is made.
    ASSERT_EQ(t, engine->textBuf);
    EXPECT_EQ(len, static_cast<int64_t>(kCreateFailedText.size()));
    EXPECT_EQ(utf8(t, len), kCreateFailedText);
    // The length leaves out the terminator, which stands right behind the text.
    EXPECT_EQ(t[len], 0);
    // A second text overwrites the first.
    const std::string name = "x1";
    char16_t *u = qvaddMessageText(engine, kDetails, &len, 2, name.c_str());
    ASSERT_EQ(u, t);
    EXPECT_EQ(utf8(u, len), kDetailsText + name);
    EXPECT_EQ(u[len], 0);
}

TEST_F(MessageText, FallsBackToTheDefaultJournal) {
    // The instance has no journal: the host's default journal formats.
    int64_t len = 0;
    char16_t *t = qvaddMessageText(engine, kCreateFailed, &len);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(utf8(t, len), kCreateFailedText);
}

TEST_F(MessageText, UnformattableTextGivesNull) {
    makeJournal();
    // Not 0, so the check below shows that the length was overwritten although no text was
    // returned.
    int64_t len = 99;
    EXPECT_EQ(qvaddMessageText(engine, kUnknown, &len), nullptr);
    EXPECT_EQ(len, 0); // as the host left it
    EXPECT_EQ(qvaddMessageText(nullptr, kCreateFailed, &len), nullptr);
}

TEST_F(MessageText, LongTextStaysInsideTheBuffer) {
    makeJournal();
    // The field after the text buffer must survive a 2000-unit text.
    char16_t *const canary =
        reinterpret_cast<char16_t *>(static_cast<uintptr_t>(0x5A5A5A5A5A5A5A50ull));
    // The address is not meant to be followed. It only has to keep its value; a write past the
    // text buffer would change it.
    engine->msgBuf = canary;
    const std::string name(2000 - kDetailsText.size(), 'w');
    int64_t len = 0;
    char16_t *t =
        qvaddMessageText(engine, kDetails, &len, static_cast<int32_t>(name.size()), name.c_str());
    ASSERT_EQ(t, engine->textBuf);
    EXPECT_EQ(len, QVADD_TEXT_BUF_UNITS - 1);
    EXPECT_EQ(t[QVADD_TEXT_BUF_UNITS - 1], 0);
    // The text is cut at the end and otherwise unchanged, with the last unit kept for the
    // terminator.
    EXPECT_EQ(utf8(t, len), (kDetailsText + name).substr(0, QVADD_TEXT_BUF_UNITS - 1));
    EXPECT_EQ(engine->msgBuf, canary);
    // Set back to null before the fixture is torn down, so that nothing takes the made-up address
    // for an allocated buffer.
    engine->msgBuf = nullptr;
}

// ---- a journal that reports what the tests choose ----

struct ScriptedJournal {
    // A journal whose measuring and formatting calls can disagree, which lets the tests reach
    // length and failure handling that a consistent host would not trigger. It counts the calls
    // and keeps what was printed.
    QVJournal ops;             // the engine sees only the table
    int64_t measured = 0;      // length the measuring call reports
    int64_t reported = 0;      // length the formatting call reports
    QVStatus formatStatus = 0; // status of the formatting call
    int formats = 0;
    int prints = 0;
    std::u16string printedFormat;
    // Stays at -1 when nothing was printed, so a printed count of 0 can be told apart.
    int32_t printedCount = -1;
};

// The callbacks receive just a QVJournal pointer, so the test state is reached through this
// global. It serves one test at a time and is set and cleared by the fixture.
ScriptedJournal *g_scripted = nullptr;
ScriptedJournal *scripted(QVJournal *) { return g_scripted; }

// Follows the two-step use of the format operation: a null buffer asks for the length, a real one
// for the text. The message number and arguments are ignored, and formatStatus applies to the
// second kind of call alone.
QVStatus scriptedFormat(QVJournal *j, int64_t, char16_t *buffer, int64_t capacity,
                        int64_t *outLength, va_list) {
    ScriptedJournal *s = scripted(j);
    ++s->formats;
    if (!buffer) {
        *outLength = s->measured;
        return 0;
    }
    // Writes what fits, like the host: capacity - 1 units and a terminator.
    for (int64_t i = 0; i + 1 < capacity; ++i) buffer[i] = u'm';
    // With capacity 10 the loop writes nine units and this puts the terminator at index 9; with
    // capacity 0 nothing is written at all.
    if (capacity > 0) buffer[capacity - 1] = 0;
    *outLength = s->reported;
    return s->formatStatus;
}

QVStatus scriptedPrint(QVJournal *j, int64_t, const char16_t *format, int64_t formatLength,
                       va_list args) {
    ScriptedJournal *s = scripted(j);
    ++s->prints;
    // Copied with the length given, because the pointer need not outlive the call.
    s->printedFormat.assign(format, static_cast<size_t>(formatLength));
    va_list copy;
    // Reads from a copy so that the caller's argument list is not advanced. The first argument is
    // the count that belongs to the .* in the format.
    va_copy(copy, args);
    s->printedCount = va_arg(copy, int32_t);
    va_end(copy);
    return 0;
}

class ScriptedMessages : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // Operations other than the two below stay null, so an unexpected call to one fails at
        // once instead of passing unnoticed.
        std::memset(&sj.ops, 0, sizeof sj.ops);
        sj.ops.qvMessageFormat = scriptedFormat;
        sj.ops.qvJournalPrint = scriptedPrint;
        instance->journal = &sj.ops;
        engine->msgPrefix = 1;
        g_scripted = &sj;
    }
    void TearDown() override {
        // The global points at a member of this fixture and must not outlive it.
        g_scripted = nullptr;
        EngineFixture::TearDown();
    }
    ScriptedJournal sj;
};

TEST_F(ScriptedMessages, EmptyTextWritesNothing) {
    sj.measured = 0;
    EXPECT_EQ(qvaddMessageIssue(engine, 4, kCreateFailed), 0u);
    EXPECT_EQ(sj.prints, 0);
    // One call means that the text was measured and the formatting step skipped.
    EXPECT_EQ(sj.formats, 1);
    EXPECT_EQ(engine->status, 0);
}

TEST_F(ScriptedMessages, FailedFormatPrintsNothingButRaisesStatus) {
    sj.measured = 5;
    sj.reported = 5;
    sj.formatStatus = 0x803FC777u;
    // The failure code comes back unchanged and the severity still counts, unlike a failed growth,
    // which leaves the status as it was.
    EXPECT_EQ(qvaddMessageIssue(engine, 3, kCreateFailed), 0x803FC777u);
    EXPECT_EQ(sj.prints, 0);
    EXPECT_EQ(engine->status, 3);
}

TEST_F(ScriptedMessages, PrintsWithAFixedFormat) {
    sj.measured = 6;
    sj.reported = 6;
    ASSERT_EQ(qvaddMessageIssue(engine, 4, kCreateFailed), 0u);
    // The text is passed as an argument with a count, so percent signs in it are not interpreted.
    // The count of 6 covers the text without the three prefix units.
    EXPECT_EQ(sj.printedFormat, u"%1z%.*s");
    EXPECT_EQ(sj.printedCount, 6);
    EXPECT_EQ(engine->msgBufCap, 6 + 4);
}

TEST_F(ScriptedMessages, LengthBeyondTheBufferIsNotUsed) {
    // The formatting call reports more than the measured length: only what the buffer holds
    // is printed and the terminator stays inside it.
    sj.measured = 6;
    sj.reported = 5000;
    ASSERT_EQ(qvaddMessageIssue(engine, 2, kCreateFailed), 0u);
    // A buffer of 10 less the prefix of 3 and the terminator leaves 6 units, so the reported 5000
    // is cut to 6.
    EXPECT_EQ(sj.printedCount, 6);
    EXPECT_EQ(engine->msgBufCap, 10);
    EXPECT_EQ(engine->msgBuf[9], 0);
}

TEST_F(ScriptedMessages, AbsurdLengthIsAFailedGrowth) {
    // Adding the four extra units to this length would exceed the int64_t range, so it has to be
    // refused before a size is computed from it.
    sj.measured = INT64_MAX - 1;
    EXPECT_EQ(qvaddMessageIssue(engine, 4, kCreateFailed), QV_ERR_MEMORY);
    EXPECT_EQ(engine->msgBuf, nullptr);
    EXPECT_EQ(engine->msgBufCap, 0);
    EXPECT_EQ(engine->status, 0);
}

TEST_F(ScriptedMessages, TextLengthClampedToTheBuffer) {
    // measured stays 0 and a text is still expected: this function writes straight into the fixed
    // buffer without measuring first.
    sj.reported = 1024;
    int64_t len = 0;
    char16_t *t = qvaddMessageText(engine, kCreateFailed, &len);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(len, QVADD_TEXT_BUF_UNITS - 1);
    // Reading t[len] is within the buffer only because the length was clamped to its last index.
    EXPECT_EQ(t[len], 0);
}

} // namespace

} // namespace test_messages
