// The module's entry points and extension object, against the reference host.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "qvadd.h"
#include "host_internal.h"
#include "qvadd_host.h"
#include "qvadd_instance.h"
#include "qvrefhost.h"
#include "tests/engine_instance/test_support.h"
#include "qvrefjournal.h"

namespace test_entry {

namespace {

// Each comparison yields 0 or 1, so the sum counts Message records and skips records of other
// kinds. Tests that reuse a journal call qvJournalClear first, so that the count covers just the
// step under test.
int messageCount(QVJournal *journal) {
    int n = 0;
    for (const auto &r : qvhost::qvJournalRecords(journal))
        n += r.kind == qvhost::JournalRecordKind::Message;
    return n;
}

// Assignment binds more loosely than && and ==, so the whole condition is added as 0 or 1.
int messageCount(QVJournal *journal, uint32_t number) {
    int n = 0;
    for (const auto &r : qvhost::qvJournalRecords(journal))
        n += r.kind == qvhost::JournalRecordKind::Message && r.number == number;
    return n;
}

// gtest builds a new fixture for each test, so every test gets its own host. A test must destroy
// the extensions, events and extra hosts it makes, since the teardown expects qvHostDestroy to
// return 0. The host stored in the module is not reset here; a test that depends on it has to call
// qvextent or qvextver itself.
struct HostFixture : ::testing::Test {
    QVHost *host = nullptr;
    void SetUp() override { host = qvHostCreate(); }
    void TearDown() override { EXPECT_EQ(qvHostDestroy(host), 0) << "host objects left alive"; }
};

using EntryPoints = HostFixture;

TEST_F(EntryPoints, QvextverWritesSevenAndOneAndStoresTheHost) {
    // The start value -1 differs from both expected numbers, so an output that is never written
    // fails.
    int64_t major = -1, minor = -1;
    EXPECT_EQ(qvextver(host, &major, &minor), 0u);
    EXPECT_EQ(major, 7);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(qvaddHost(), host);
}

TEST_F(EntryPoints, QvextentStoresTheHost) {
    // A second host is needed because the module may already hold `host`. Switching to `other` and
    // back shows that each call replaces the stored pointer.
    QVHost *other = qvHostCreate();
    EXPECT_EQ(qvextent(other), 0u);
    EXPECT_EQ(qvaddHost(), other);
    EXPECT_EQ(qvextent(host), 0u);
    EXPECT_EQ(qvaddHost(), host);
    // By now the module points at `host` again, so it is not left holding the host destroyed here.
    EXPECT_EQ(qvHostDestroy(other), 0);
}

TEST_F(EntryPoints, ExtensionObjectAndItsVersionQueries) {
    QVADDExtension *ext = qvadd(host, host->defaultJournal);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Pool), 1);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Block), 1);
    EXPECT_EQ(messageCount(host->defaultJournal), 0);

    // Words other than 3, 4, 6, 9 and 10 stay zero.
    const auto *words = reinterpret_cast<const uint64_t *>(ext);
    // Reads the object as eleven 64-bit words, 0 to 10, and requires each to be nonzero exactly
    // when it is in the list. This pins the layout: a member that is added, moved or newly filled
    // in must be matched here.
    for (int w = 0; w < 11; ++w) {
        const bool set = w == 3 || w == 4 || w == 6 || w == 9 || w == 10;
        EXPECT_EQ(words[w] != 0, set) << "word " << w;
    }

    // Both queries share one signature, so a table of function pointers can run them through the
    // same checks.
    struct Query {
        const char *name;
        QVStatus (*op)(QVADDExtension *, int64_t *, int64_t *, int64_t *);
        int64_t expected[3];
    };
    const Query queries[] = {
        {"interface", ext->qvaddInterfaceVersion, {7, 1, 1}},
        {"extension", ext->qvaddExtensionVersion, {1, 0, 0}},
    };
    for (const auto &q : queries) {
        // -9 is not among the expected values, so an output the query leaves unwritten is noticed.
        int64_t v[3] = {-9, -9, -9};
        EXPECT_EQ(q.op(ext, &v[0], &v[1], &v[2]), 0u) << q.name;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(v[i], q.expected[i]) << q.name << " value " << i;
    }

    // One destroy call must give back both the block and the pool counted above.
    EXPECT_EQ(ext->qvaddExtensionDestroy(ext), 0u);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Pool), 0);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Block), 0);
}

// qvadd works through the table passed to it alone: the module's table is neither read nor set.
TEST_F(EntryPoints, QvaddUsesOnlyTheTablePassedToIt) {
    // A different host is stored in the module, so a call that wrongly went through the module's
    // table would raise this host's call total.
    QVHost *moduleHost = qvHostCreate();
    qvextent(moduleHost);
    // Read after qvextent, so that the comparison below covers the qvadd call alone.
    const int64_t moduleCalls = qvHostCallsTotal(moduleHost);
    QVADDExtension *ext = qvadd(host, nullptr);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(qvaddHost(), moduleHost);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Pool), 1);
    EXPECT_EQ(qvHostCallsTotal(moduleHost), moduleCalls);
    ext->qvaddExtensionDestroy(ext);
    // The module is pointed back at `host` before moduleHost goes away.
    qvextent(host);
    EXPECT_EQ(qvHostDestroy(moduleHost), 0);
}

// Every resource-making call of qvadd fails in turn (the pool, then the object's block),
// with and without a message target: null, nothing left, one message 0x86FFC802 with
// severity 4 to the target or none at all.
TEST_F(EntryPoints, QvaddFailuresIssueOneMessageOrNone) {
    QVJournal *journal = host->defaultJournal;
    ASSERT_NE(journal, nullptr);
    for (bool withTarget : {true, false}) {
        int failures = 0;
        // n selects which resource call fails. With n = 1 the pool fails, with n = 2 the block
        // fails, and with n = 3 qvadd gets past both, returns an object and ends the loop with
        // failures at 2. The bound of 10 merely stops the loop if qvadd never succeeds; failures
        // would then be 9 and the check after the loop would report it.
        for (int64_t n = 1; n < 10; ++n) {
            qvhost::qvJournalClear(journal);
            qvHostFailAtAny(host, n);
            // The failure count is compared with this baseline, so failures from earlier rounds do
            // not matter.
            const int64_t fired = qvHostFailures(host);
            QVADDExtension *ext = qvadd(host, withTarget ? journal : nullptr);
            if (ext) { // past the last resource call: nothing failed
                EXPECT_EQ(qvHostFailures(host), fired);
                EXPECT_EQ(messageCount(journal), 0);
                ext->qvaddExtensionDestroy(ext);
                // The failure armed for call n has not fired yet. It is replaced by 0, which
                // matches no call of the loop, so that it cannot hit a later one.
                qvHostFailAtAny(host, 0);
                break;
            }
            ++failures;
            EXPECT_EQ(qvHostFailures(host), fired + 1);
            // For n = 2 this proves that the pool made before the failing block was released
            // again.
            EXPECT_EQ(qvHostLiveTotal(host), 0) << "call " << n;
            const auto records = qvhost::qvJournalRecords(journal);
            if (withTarget) {
                ASSERT_EQ(records.size(), 1u) << "call " << n;
                EXPECT_EQ(records[0].kind, qvhost::JournalRecordKind::Message);
                EXPECT_EQ(records[0].number, QVADD_MSG_OUT_OF_MEMORY);
                EXPECT_EQ(records[0].severity, QV_SEV_ERROR);
            } else {
                EXPECT_TRUE(records.empty()) << "call " << n;
            }
        }
        EXPECT_EQ(failures, 2) << "qvadd makes a pool and one block";
    }
    qvhost::qvJournalClear(journal);
}

TEST_F(EntryPoints, PoolCreationFailureNamedByKind) {
    // The same two failures, chosen by kind of resource instead of by position, so this test does
    // not depend on the order in which qvadd makes its calls.
    struct Case {
        QVHostResource kind;
        bool withTarget;
        int messages;
    };
    const Case cases[] = {
        {QVHostResource::Pool, true, 1},
        {QVHostResource::Pool, false, 0},
        {QVHostResource::Block, true, 1},
        {QVHostResource::Block, false, 0},
    };
    QVJournal *journal = host->defaultJournal;
    for (const auto &c : cases) {
        qvhost::qvJournalClear(journal);
        // The 1 makes the first call of this kind fail.
        qvHostFailAt(host, c.kind, 1);
        EXPECT_EQ(qvadd(host, c.withTarget ? journal : nullptr), nullptr);
        EXPECT_EQ(messageCount(journal), c.messages);
        EXPECT_EQ(qvHostLiveTotal(host), 0);
    }
    qvhost::qvJournalClear(journal);
}

// Without a host table there is nothing to allocate from, so null must come back without a read
// through the pointer. No fixture is used because no host is involved.
TEST(EntryPointsNoHost, QvaddWithoutHostTable) { EXPECT_EQ(qvadd(nullptr, nullptr), nullptr); }

// ---- the version record ----

TEST(VersionRecord, WritesAllTwentySixWords) {
    // 26 words of record and one guard word behind them.
    uint64_t words[27];
    // The fill pattern is nonzero, so words 17 to 25 pass as zero just when they were really
    // written, and words 0 to 16 must differ from both the pattern and zero.
    for (auto &w : words) w = 0xA5A5A5A5A5A5A5A5ull;
    qvvercn1(words);
    EXPECT_EQ(words[26], 0xA5A5A5A5A5A5A5A5ull) << "wrote past the record";
    for (int w = 17; w < 26; ++w) EXPECT_EQ(words[w], 0u) << "word " << w;
    for (int w = 0; w < 17; ++w) {
        EXPECT_NE(words[w], 0xA5A5A5A5A5A5A5A5ull) << "word " << w;
        EXPECT_NE(words[w], 0u) << "word " << w;
    }

    QVADDVersionRecord rec;
    // Copying the words into the struct gives access by member name without reading the array
    // through another type.
    std::memcpy(&rec, words, sizeof rec);
    struct Text {
        int word;
        const char *value;
        const char *expected;
    };
    const Text texts[] = {
        {2, rec.empty2, ""},   {4, rec.component, "qvstat"},    {6, rec.component2, "qvstat"},
        {8, rec.empty8, ""},   {9, rec.versionWord, "version"}, {10, rec.separator, "::"},
        {11, rec.empty11, ""}, {13, rec.empty13, ""},           {1, rec.buildPath, QVADD_BUILD_DIR},
    };
    for (const auto &t : texts) EXPECT_STREQ(t.value, t.expected) << "word " << t.word;
    for (const char *s : {rec.productVersion, rec.buildId1, rec.buildId2, rec.buildSite})
        EXPECT_GT(std::strlen(s), 0u);

    // The two padded entries: prefix, then blanks to 65 characters.
    struct Padded {
        const char *value;
        const char *prefix;
    };
    for (const auto &p : {Padded{rec.hotfix, "VEK_VERSION_HOTFIX_NUMBER="},
                          Padded{rec.imageDescription, "VERCON_IMAGE_DESCRIPTION="}}) {
        const std::string s = p.value;
        // The first prefix has 26 characters and is followed by 39 blanks, the second has 25 and
        // is followed by 40. Finding no other character after the prefix means that the blanks run
        // to the end.
        EXPECT_EQ(s.size(), 65u);
        EXPECT_EQ(s.substr(0, std::strlen(p.prefix)), p.prefix);
        EXPECT_EQ(s.find_first_not_of(' ', std::strlen(p.prefix)), std::string::npos)
            << '"' << s << '"';
    }

    // The time stamp and the date text name the same instant.
    EXPECT_GT(rec.buildTime, 1600000000);
    // The stamp is in the same unit as time(), seconds since the epoch, and must not lie in the
    // future.
    EXPECT_LE(rec.buildTime, static_cast<int64_t>(std::time(nullptr)));
    // Zeroed first because strptime sets just the fields its format names.
    struct tm tm {};
    const char *end = strptime(rec.buildDate, "%a %b %d %H:%M:%S UTC %Y", &tm);
    ASSERT_NE(end, nullptr) << rec.buildDate;
    // Parsing must stop at the terminator, so trailing text is refused.
    EXPECT_EQ(*end, '\0') << rec.buildDate;
    // timegm reads the fields as UTC; mktime would shift the result by the local time zone. It
    // also recomputes the weekday from the date, so the strftime call below yields the true day
    // name and a wrong one in the text is caught.
    EXPECT_EQ(static_cast<int64_t>(timegm(&tm)), rec.buildTime) << rec.buildDate;
    char weekday[8];
    std::strftime(weekday, sizeof weekday, "%a", &tm);
    EXPECT_EQ(std::string(rec.buildDate).substr(0, 3), weekday);

    // Fixed: a second copy is the same record.
    uint64_t again[26];
    qvvercn1(again);
    // Equal bytes show that nothing in the record depends on the moment of the call.
    EXPECT_EQ(std::memcmp(again, words, sizeof again), 0);
    qvvercn1(nullptr); // no buffer: nothing written, no crash
}

// ---- instance creation (statically linked: the module table may be set by earlier tests) ----

// A loader that finds nothing: the sibling is missing on this host.
QVExtension *refusingLoad(QVHost *, QVJournal *) { return nullptr; }

// Through the extension object: an instance is made when every sibling can be loaded, and
// its destroy releases everything; without the row-store sibling creation fails, says so
// twice and leaves nothing.
TEST_F(EntryPoints, InstanceCreateThroughTheExtensionObject) {
    qvextent(host);
    QVADDExtension *ext = qvadd(host, nullptr);
    ASSERT_NE(ext, nullptr);
    alignas(16) static const uint8_t options[4096] = {};
    const auto *opts = reinterpret_cast<const QVADDOptions *>(options);
    QVJournal *journal = host->defaultJournal;
    // The baseline is taken after qvadd, so it includes the extension's own pool and block. The
    // failed creation and the later destroy must both come back to it.
    const int64_t live = qvHostLiveTotal(host);

    qvhost::qvJournalClear(journal);
    qvHostSetExtension(host, "qvreader", refusingLoad);
    // A nonzero start value shows that the status is written as 0 even though creation returns
    // null.
    QVStatus status = 0xDEADBEEF;
    EXPECT_EQ(ext->qvaddInstanceCreate(ext, opts, journal, &status), nullptr)
        << "no qvreader on this host";
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(messageCount(journal, QVADD_MSG_CREATE_FAILED), 2);
    EXPECT_EQ(qvHostLiveTotal(host), live);

    qvHostSetExtension(host, "qvreader", enginetest::standInLoad);
    qvHostSetExtension(host, "qvkeyed", enginetest::standInLoad);
    qvhost::qvJournalClear(journal);
    status = 0xDEADBEEF;
    QVADDInstance *inst = ext->qvaddInstanceCreate(ext, opts, journal, &status);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(messageCount(journal, QVADD_MSG_CREATE_FAILED), 0);
    EXPECT_GT(qvHostLiveTotal(host), live);
    ASSERT_NE(inst->table, nullptr);
    // The destroy takes the address of the pointer and sets it to null, so the instance cannot be
    // reached through `inst` afterwards.
    EXPECT_EQ(inst->table->qvaddInstanceDestroy(&inst), 0u);
    EXPECT_EQ(inst, nullptr);
    EXPECT_EQ(qvHostLiveTotal(host), live);
    qvHostSetExtension(host, "qvreader", nullptr);
    qvHostSetExtension(host, "qvkeyed", nullptr);
    ext->qvaddExtensionDestroy(ext);
    qvhost::qvJournalClear(journal);
}

} // namespace

} // namespace test_entry
