// Journals of the reference host: catalogue messages formatted and issued, lines printed,
// records moved between journals, the pending query, accounting and injected failures.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "host/qvrefhost.h"
#include "host/qvrefjournal.h"

namespace test_journal {

using qvhost::JournalRecord;
using qvhost::JournalRecordKind;
using qvhost::qvJournalRecords;

namespace {

// The engine's wrappers: variable arguments packed into one list for the slot.
QVStatus messageFormat(QVJournal *j, int64_t number, char16_t *buf, int64_t cap, int64_t *len,
                       ...) {
    // The 32-bit catalogue ids used by the tests are sign-extended on the way into the 64-bit
    // number, so 0x86FFC810 reaches the slot as 0xFFFFFFFF86FFC810. The status is kept in a local
    // because va_end has to run before the return.
    va_list args;
    va_start(args, len);
    QVStatus s = j->qvMessageFormat(j, number, buf, cap, len, args);
    va_end(args);
    return s;
}

// The arguments after the number must match the conversions of the catalogue text in type and
// order, since the compiler can't check them here. A counted text goes in as its length followed
// by a pointer, such as 5 and "x1 x2".
QVStatus messageIssue(QVJournal *j, int32_t severity, int32_t number, ...) {
    va_list args;
    va_start(args, number);
    // Widened as the engine widens its 32-bit values.
    QVStatus s = j->qvMessageIssue(j, severity, number, args);
    va_end(args);
    return s;
}

// A length of 0 means that the format ends at its terminator; a positive length counts the
// characters to use and leaves out what follows them.
QVStatus journalPrint(QVJournal *j, int32_t level, const char16_t *format, int64_t length, ...) {
    va_list args;
    va_start(args, length);
    QVStatus s = j->qvJournalPrint(j, level, format, length, args);
    va_end(args);
    return s;
}

// The slot's return value is dropped, so a caller judges the outcome from the buffer and from len.
void journalFormat(QVJournal *j, const char16_t *format, char16_t *buf, int64_t cap, int64_t *len,
                   ...) {
    va_list args;
    va_start(args, len);
    j->qvJournalFormat(j, format, 0, buf, cap, len, args);
    va_end(args);
}

// Bit 31 is set, so the value is negative as an int32_t. Records hold the number unsigned, which
// is why the tests compare them with 0x86FFC810u and not with this constant.
constexpr int32_t kTooFewColumns = static_cast<int32_t>(0x86FFC810u); // (k, label length, label)

// Each test gets a host of its own, so records, counters and armed failures don't carry over.
// Tests destroy the journals they made before TearDown destroys the host; an ASSERT that fails
// midway leaves the test early and skips those calls.
class Journals : public ::testing::Test {
protected:
    void SetUp() override {
        host = qvHostCreate();
        ASSERT_NE(host, nullptr);
    }
    void TearDown() override { EXPECT_EQ(qvHostDestroy(host), 0); }

    // Hands back a null pointer unchanged when creation fails, because CountedAndFailAtNthCall
    // provokes that and checks for it. The descriptor is value-initialised, so fields not set here
    // are zero.
    QVJournal *make(const char *name, uint64_t flags = 1) {
        QVJournalDesc desc{};
        desc.capacity = 0xFA000;
        desc.flags = flags;
        return host->qvJournalCreate(host, &desc, nullptr, name);
    }

    QVHost *host = nullptr;
};

// The catalogue text with the arguments 3, 5 and "x1 x2" filled in: the 5 is only the length of
// the label and doesn't show. The result has 94 characters, the figure behind the buffer sizes
// tried below.
const std::u16string kTooFewText = u"The basis dimension 3 of the spline term x1 x2 is too small "
                                   u"for the null space of its penalty.";

} // namespace

TEST_F(Journals, MessageFormatNullBufferMeasures) {
    QVJournal *j = make("qvaddJnl");
    ASSERT_NE(j, nullptr);
    // Starting from -1 tells a length that was written from one that was left alone.
    int64_t len = -1;
    EXPECT_EQ(messageFormat(j, kTooFewColumns, nullptr, 0, &len, 3, 5, "x1 x2"), QV_OK);
    EXPECT_EQ(len, static_cast<int64_t>(kTooFewText.size()));
    // Measuring writes no record.
    EXPECT_TRUE(qvJournalRecords(j).empty());
    j->qvJournalDestroy(j);
}

TEST_F(Journals, MessageFormatSmallBufferCutsAndReportsFullLength) {
    QVJournal *j = make("qvaddJnl");
    const int64_t n = static_cast<int64_t>(kTooFewText.size());
    // With 94 characters, the capacities 1, 10, 94 and 95 cover room for the terminator alone, a
    // cut in the middle, a cut of just the final full stop, and an exact fit.
    for (int64_t cap : {int64_t{1}, int64_t{10}, n, n + 1}) {
        // Four extra characters lie beyond the stated capacity. They are filled with '#' so that a
        // write past cap shows up in the loop at the end.
        std::vector<char16_t> buf(static_cast<size_t>(cap) + 4, u'#');
        int64_t len = -1;
        EXPECT_EQ(messageFormat(j, kTooFewColumns, buf.data(), cap, &len, 3, 5, "x1 x2"), QV_OK)
            << cap;
        EXPECT_EQ(len, static_cast<int64_t>(kTooFewText.size())) << cap;
        // The terminator counts towards the capacity: cap 10 keeps 9 characters, and cap 1 keeps
        // none and yields an empty string.
        size_t kept = static_cast<size_t>(cap - 1);
        EXPECT_EQ(std::u16string(buf.data()), kTooFewText.substr(0, kept)) << cap;
        for (size_t k = static_cast<size_t>(cap); k < buf.size(); ++k)
            EXPECT_EQ(buf[k], u'#') << cap;
    }
    j->qvJournalDestroy(j);
}

TEST_F(Journals, MessageFormatOfUnknownNumberFails) {
    QVJournal *j = make("qvaddJnl");
    // The first character is set to '#', so finding a terminator there later proves that the
    // failed call wrote an empty string.
    char16_t buf[16] = {u'#'};
    int64_t len = -1;
    EXPECT_EQ(messageFormat(j, 0, buf, 16, &len), QV_ERR_UNKNOWN_MESSAGE);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(buf[0], u'\0');
    // Measuring with a null buffer reports an unknown number in the same way; it isn't taken for a
    // message of length 0.
    EXPECT_EQ(messageFormat(j, static_cast<int32_t>(0x86FFC8FFu), nullptr, 0, &len),
              QV_ERR_UNKNOWN_MESSAGE);
    j->qvJournalDestroy(j);
}

TEST_F(Journals, MessageIssueRecordsSeverityNumberAndText) {
    QVJournal *j = make("qvaddJnl");
    // Three records with different severities and argument counts, the last with no arguments, so
    // that the order and the pairing of fields can be checked below.
    EXPECT_EQ(messageIssue(j, QV_SEV_ERROR, kTooFewColumns, 3, 5, "x1 x2"), QV_OK);
    EXPECT_EQ(messageIssue(j, QV_SEV_NOTE, static_cast<int32_t>(0x86FFC821u), 17), QV_OK);
    EXPECT_EQ(messageIssue(j, QV_SEV_WARNING, static_cast<int32_t>(0x86FFC802u)), QV_OK);
    auto r = qvJournalRecords(j);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].kind, JournalRecordKind::Message);
    EXPECT_EQ(r[0].severity, QV_SEV_ERROR);
    EXPECT_EQ(r[0].number, 0x86FFC810u); // the sign-extended 64-bit number's low 32 bits
    EXPECT_EQ(r[0].text, kTooFewText);
    EXPECT_TRUE(r[0].known);
    EXPECT_EQ(r[1].severity, QV_SEV_NOTE);
    EXPECT_EQ(r[1].number, 0x86FFC821u);
    EXPECT_EQ(r[1].text, u"The performance iteration stopped at iteration 17.");
    EXPECT_EQ(r[2].severity, QV_SEV_WARNING);
    EXPECT_EQ(r[2].text, u"Out of memory.");
    EXPECT_TRUE(j->qvJournalPending(j));
    j->qvJournalDestroy(j);
}

// An unknown number gives an error status, yet the message isn't lost: a record stays behind with
// known set to false, the severity as given, and a text that contains the number in hexadecimal.
TEST_F(Journals, MessageIssueOfUnknownNumberIsKeptAndFails) {
    QVJournal *j = make("qvaddJnl");
    EXPECT_EQ(messageIssue(j, QV_SEV_ERROR, 0x12345678), QV_ERR_UNKNOWN_MESSAGE);
    auto r = qvJournalRecords(j);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].known);
    EXPECT_EQ(r[0].number, 0x12345678u);
    EXPECT_EQ(r[0].severity, QV_SEV_ERROR);
    EXPECT_NE(r[0].text.find(u"0x12345678"), std::u16string::npos);
    j->qvJournalDestroy(j);
}

TEST_F(Journals, PrintRecordsLevelTextAndPrefixSeverity) {
    QVJournal *j = make("qvaddJnl");
    // 1 << 40 has only zeros in its low 32 bits, so reading the argument as a 32-bit value would
    // print 0 in place of 1099511627776.
    EXPECT_EQ(journalPrint(j, 1, u"trace %lli", 0, static_cast<long long>(1) << 40), QV_OK);
    // A prefixed line as the engine writes it: the format is the message itself, with a length.
    const char16_t line[] = u"%1zAn error text|ignored";
    // The 16 characters are the three of "%1z" and the 13 of "An error text", so the copy stops
    // just before the bar.
    EXPECT_EQ(journalPrint(j, 0, line, 16), QV_OK);
    EXPECT_EQ(journalPrint(j, 0, u"%3zA note", 0), QV_OK);
    auto r = qvJournalRecords(j);
    ASSERT_EQ(r.size(), 3u);
    // A line without a prefix keeps severity 0. The prefix %1z gives an error and %3z a note,
    // whatever the level; the stored format keeps the prefix, while the text shows it as "ERROR: "
    // or "NOTE: ".
    EXPECT_EQ(r[0].kind, JournalRecordKind::Line);
    EXPECT_EQ(r[0].level, 1);
    EXPECT_EQ(r[0].severity, 0);
    EXPECT_EQ(r[0].text, u"trace 1099511627776");
    EXPECT_EQ(r[1].severity, QV_SEV_ERROR);
    EXPECT_EQ(r[1].format, u"%1zAn error text");
    EXPECT_EQ(r[1].text, u"ERROR: An error text");
    EXPECT_EQ(r[2].severity, QV_SEV_NOTE);
    EXPECT_EQ(r[2].text, u"NOTE: A note");
    // Lines are not messages.
    EXPECT_FALSE(j->qvJournalPending(j));
    j->qvJournalDestroy(j);
}

TEST_F(Journals, JournalFormatWritesNoRecord) {
    QVJournal *j = make("threadJnl");
    char16_t buf[24];
    int64_t len = 0;
    // The value is -2^53: sixteen digits and a sign give the length 17, which doesn't count the
    // terminator.
    journalFormat(j, u"%lli", buf, 24, &len, static_cast<long long>(-9007199254740992ll));
    EXPECT_EQ(std::u16string(buf), u"-9007199254740992");
    EXPECT_EQ(len, 17);
    EXPECT_TRUE(qvJournalRecords(j).empty());
    j->qvJournalDestroy(j);
}

TEST_F(Journals, AppendMovesOrCopiesRecords) {
    QVJournal *main = make("qvaddJnl");
    QVJournal *worker = make("threadJnl");
    messageIssue(main, QV_SEV_NOTE, static_cast<int32_t>(0x86FFC829u));
    messageIssue(worker, QV_SEV_ERROR, static_cast<int32_t>(0x86FFC802u));
    journalPrint(worker, 0, u"line", 0);
    EXPECT_TRUE(worker->qvJournalPending(worker));

    // Copy first: both keep them.
    EXPECT_EQ(main->qvJournalAppend(main, worker, 0), QV_OK);
    EXPECT_EQ(qvJournalRecords(main).size(), 3u);
    EXPECT_EQ(qvJournalRecords(worker).size(), 2u);
    // Clearing main and issuing its note again brings it back to one record. Without this the
    // copies would still be there, and the move would end with five records and not three.
    qvhost::qvJournalClear(main);
    messageIssue(main, QV_SEV_NOTE, static_cast<int32_t>(0x86FFC829u));

    // Move: the worker's records go behind the main journal's, in order.
    EXPECT_EQ(main->qvJournalAppend(main, worker, 1), QV_OK);
    auto r = qvJournalRecords(main);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].number, 0x86FFC829u);
    EXPECT_EQ(r[1].number, 0x86FFC802u);
    EXPECT_EQ(r[1].severity, QV_SEV_ERROR);
    EXPECT_EQ(r[2].kind, JournalRecordKind::Line);
    EXPECT_TRUE(qvJournalRecords(worker).empty());
    EXPECT_FALSE(worker->qvJournalPending(worker));
    // Appending a journal to itself changes nothing.
    EXPECT_EQ(main->qvJournalAppend(main, main, 1), QV_OK);
    EXPECT_EQ(qvJournalRecords(main).size(), 3u);
    worker->qvJournalDestroy(worker);
    main->qvJournalDestroy(main);
}

// The pending query follows message records and not printed lines, even at level 4. Clearing the
// journal resets it.
TEST_F(Journals, PendingOnlyForMessages) {
    QVJournal *j = make("threadJnl", 0x100001);
    EXPECT_FALSE(j->qvJournalPending(j));
    journalPrint(j, 4, u"a failure line", 0);
    EXPECT_FALSE(j->qvJournalPending(j));
    messageIssue(j, QV_SEV_WARNING, static_cast<int32_t>(0x86FFC828u));
    EXPECT_TRUE(j->qvJournalPending(j));
    qvhost::qvJournalClear(j);
    EXPECT_FALSE(j->qvJournalPending(j));
    j->qvJournalDestroy(j);
}

TEST_F(Journals, CountedAndFailAtNthCall) {
    // Counts are compared with this starting value, so the test doesn't depend on whether the host
    // already has live journals of its own.
    const int64_t before = qvHostLive(host, QVHostResource::Journal);
    QVJournal *a = make("a");
    QVJournal *b = make("b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(qvhost::qvJournalName(a), "a");
    EXPECT_EQ(qvHostLive(host, QVHostResource::Journal), before + 2);
    // The count starts at the moment of arming: "c" is the first creation and succeeds, "d" is the
    // second and gives null. The failed one adds nothing to the live count, which ends at before +
    // 3.
    qvHostFailAt(host, QVHostResource::Journal, 2);
    QVJournal *c = make("c");
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(make("d"), nullptr);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Journal), before + 3);
    for (QVJournal *j : {a, b, c}) EXPECT_EQ(j->qvJournalDestroy(j), QV_OK);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Journal), before);
    EXPECT_FALSE(qvhost::qvIsJournal(a));
}

// The default journal comes with the host, so this test doesn't destroy it. The limit's name is
// passed as a length of 24 and a UTF-16 text, unlike the narrow label used with kTooFewColumns.
TEST_F(Journals, DefaultJournalTakesMessages) {
    QVJournal *d = host->defaultJournal;
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(qvhost::qvIsJournal(d));
    messageIssue(d, QV_SEV_NOTE, static_cast<int32_t>(0x8C7FE8CAu), 24,
                 u"OSENV.VEK_RNG_NOTE_LIMIT");
    auto r = qvJournalRecords(d);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, u"The message limit OSENV.VEK_RNG_NOTE_LIMIT is reached; further messages "
                         u"of this kind are not shown.");
}

// Each worker writes messages to its own journal and lines straight to main, while this thread
// keeps moving the workers' records into main. Every journal is thus used by more than one thread
// at a time. The closing counts would show a record that was lost or moved twice.
TEST_F(Journals, WorkersWriteWhileTheDriverAppends) {
    constexpr int kWorkers = 4;
    constexpr int kEach = 500;
    QVJournal *main = make("qvaddJnl");
    std::vector<QVJournal *> workers;
    for (int w = 0; w < kWorkers; ++w) workers.push_back(make("threadJnl"));
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
        // The index w is captured by value because the loop changes it while threads are running.
        // The other captures are references to locals that outlive the threads, as these are
        // joined below.
        threads.emplace_back([&, w] {
            for (int k = 0; k < kEach; ++k) {
                messageIssue(workers[w], QV_SEV_ERROR, static_cast<int32_t>(0x86FFC815u), k);
                journalPrint(main, 1, u"worker %i line %i", 0, w, k);
            }
        });
    }
    size_t moved = 0;
    for (int round = 0; round < 50; ++round)
        for (QVJournal *w : workers) main->qvJournalAppend(main, w, 1);
    // The last round of appends has to follow the joins; a message issued after its worker's final
    // append would otherwise stay in the worker's journal and be missing from the count.
    for (auto &t : threads) t.join();
    for (QVJournal *w : workers) main->qvJournalAppend(main, w, 1);
    for (const JournalRecord &r : qvJournalRecords(main))
        moved += r.kind == JournalRecordKind::Message;
    // Four workers with 500 steps each give 2000 messages. Each step also prints one line, so main
    // ends with 4000 records. Their interleaving isn't fixed, so only totals are checked.
    EXPECT_EQ(moved, static_cast<size_t>(kWorkers * kEach));
    EXPECT_EQ(qvJournalRecords(main).size(), static_cast<size_t>(2 * kWorkers * kEach));
    for (QVJournal *w : workers) {
        EXPECT_FALSE(w->qvJournalPending(w));
        w->qvJournalDestroy(w);
    }
    main->qvJournalDestroy(main);
}

} // namespace test_journal
