// The library over the reference host: its settings store, default journal, message
// catalogue and format dialect, processor record and threads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "host/qvrefhost.h"
#include "host/qvrefjournal.h"
#include "qvadd.h"
#include "qvnr.h"

namespace test_refhost {

using qvhost::FormatArg;
using qvhost::JournalRecord;
using qvhost::JournalRecordKind;

namespace {

// Runs the random-number library over the reference host and checks what reaches the journal, down
// to the exact message texts. RefHost creates a host from a list of settings, makes it the
// library's current host and takes it away again at the end of the test. The tests call the
// library without naming a host, then read the outcome back as messages by code or as plain lines.
// Settings may be changed between calls, and clear empties the journal so that the next count
// starts from zero.
class RefHost {
public:
    explicit RefHost(std::vector<QVHostSetting> settings = {}) {
        QVHostConfig cfg;
        cfg.settings = std::move(settings);
        host_ = qvHostCreate(&cfg);
        qvextent(host_);
    }
    // The library lets go of the host before it is destroyed, so that no later call can reach a
    // freed one. A failed destroy is reported against the test that is still running.
    ~RefHost() {
        qvextent(nullptr);
        EXPECT_EQ(qvHostDestroy(host_), 0);
    }
    QVHost *host() { return host_; }
    std::vector<JournalRecord> records() { return qvhost::qvJournalRecords(host_->defaultJournal); }
    // The records are copied out, so a result stays valid after clear. Plain lines are left out
    // even if their number should match.
    std::vector<JournalRecord> messages(uint32_t code) {
        std::vector<JournalRecord> out;
        for (auto &r : records())
            if (r.kind == JournalRecordKind::Message && r.number == code) out.push_back(r);
        return out;
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (auto &r : records())
            if (r.kind == JournalRecordKind::Line) out.push_back(qvhost::toUtf8(r.text));
        return out;
    }
    void clear() { qvhost::qvJournalClear(host_->defaultJournal); }
    // Whether an absent name reads as success with nothing written.
    bool absentReadsQuietly() {
        char16_t buf[4];
        // The size goes in as the buffer's capacity in bytes and comes back as the length found,
        // so an absent name has to turn 8 into 0.
        int64_t bytes = sizeof buf;
        return host_->qvNameValueGet(host_, u"qvnr.test.absent", 16, QV_NV_TEXT, buf, &bytes) ==
                   0 &&
               bytes == 0;
    }

private:
    QVHost *host_;
};

QVHostSetting text(const char16_t *name, const char16_t *value) {
    QVHostSetting s;
    s.name = name;
    s.type = QV_NV_TEXT;
    s.text = value;
    return s;
}

// Gate settings present from the start, so that no message reads an absent setting.
std::vector<QVHostSetting> gateSettings() {
    return {text(u"OSENV.VEK_RNG_MESSAGES", u"ERROR"), text(u"OSENV.VEK_RNG_SEVERITY", u"INFO")};
}

// The stream lives on the heap and has every byte cleared, padding included, as a C caller would
// hand it over before filling in a few fields.
std::unique_ptr<qvnrstream> zeroStream() {
    auto s = std::make_unique<qvnrstream>();
    std::memset(s.get(), 0, sizeof *s);
    return s;
}

TEST(RefHost, CatalogueHoldsEveryMessageWithTheArgumentsPassed) {
    const struct {
        uint32_t code;
        // The argument types in the order in which the caller passes them. Messages take variable
        // arguments, so a text that expects another type at some place would misread that value
        // and those after it.
        std::vector<FormatArg> args;
    } rows[] = {
        {0x8C7FE817u, {FormatArg::Double, FormatArg::Text16}},
        {0x8C7FE818u,
         {FormatArg::Double, FormatArg::Int64, FormatArg::Text16, FormatArg::Int64,
          FormatArg::Int64}},
        {0x8C7FE819u, {FormatArg::Double, FormatArg::Int64, FormatArg::Double}},
        {0x8C7FE81Au, {FormatArg::Double, FormatArg::Text16}},
        {0x8C7FE81Bu, {FormatArg::Double, FormatArg::Int64, FormatArg::Text16}},
        {0x8C7FE81Cu, {FormatArg::Int64, FormatArg::Int64, FormatArg::Text16}},
        {0x8C7FE81Du, {FormatArg::Text16}},
        {0x8C7FE828u, {FormatArg::Text8, FormatArg::Int64}},
        {0x8C7FE829u, {FormatArg::Text8, FormatArg::Int64, FormatArg::Int64}},
        {0x8C7FE82Au,
         {FormatArg::Text8, FormatArg::Int64, FormatArg::Int64, FormatArg::Int64,
          FormatArg::Int64}},
        {0x8C7FE851u, {FormatArg::Text8}},
        {0x8C7FE852u, {FormatArg::Text8, FormatArg::Int64}},
        {0x8C7FE8C8u,
         {FormatArg::Int32, FormatArg::Text16, FormatArg::Int32, FormatArg::Text16,
          FormatArg::Int64, FormatArg::Int64}},
        {0x8C7FE8C9u, {FormatArg::Int32, FormatArg::Text16, FormatArg::Int32, FormatArg::Text16}},
        {0x8C7FE8CAu, {FormatArg::Int32, FormatArg::Text16}},
    };
    for (const auto &r : rows) {
        const std::u16string *t = qvhost::qvCatalogueText(r.code);
        // The test stops here on a missing text, because the pointer is dereferenced two lines
        // further down.
        ASSERT_NE(t, nullptr) << std::hex << r.code;
        // Starts as false, so the parser has to report success itself.
        bool ok = false;
        EXPECT_EQ(qvhost::qvFormatArguments(*t, &ok), r.args) << std::hex << r.code;
        EXPECT_TRUE(ok);
    }
    // Status codes the set-up keeps (the engine may issue them).
    for (uint32_t code : {0x8C7FE80Bu, 0x8C7FE80Cu, 0x8C7FE80Du, 0x8C7FE80Fu, 0x8C7FE810u})
        EXPECT_NE(qvhost::qvCatalogueText(code), nullptr) << std::hex << code;
}

TEST(RefHost, ZeroFilledStreamWithoutSettingsIsQuiet) {
    RefHost h;
    // Opening a stream reads several settings that are absent here. If the host journals such
    // reads, the empty journal expected below cannot be had, and the test is skipped.
    if (!h.absentReadsQuietly())
        GTEST_SKIP() << "the reference host reports an absent setting as a failure";
    auto s = zeroStream();
    EXPECT_EQ(qvnrstreamopen(s.get()), 0);
    EXPECT_STREQ(s->gen->name, "MTHYBRID");
    EXPECT_NE(s->seed, 0u);
    EXPECT_TRUE(h.records().empty());
}

TEST(RefHost, MethodNoteAndSeedWarningTexts) {
    // The keyword is given in lower case on purpose; it has to work like NOTE.
    RefHost h({text(u"OSENV.VEK_RNG_MESSAGES", u"note"), text(u"OSENV.VEK_RNG_SEVERITY", u"INFO")});
    auto s = zeroStream();
    s->method = "MT1998";
    s->dseed = 5.0;
    ASSERT_EQ(qvnrstreamopen(s.get()), 0);
    auto notes = h.messages(QVNR_MSG_NOTE_SEED);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].severity, 2);
    EXPECT_TRUE(notes[0].known);
    // The seed is printed twice, in decimal and in hexadecimal, which is why the message takes it
    // as two arguments.
    EXPECT_EQ(qvhost::toUtf8(notes[0].text),
              "The random-number generator is 1998 32-bit Mersenne Twister with seed 5 (0x5).");
    // The note must be the only record: neither selecting the method nor seeding may add one.
    EXPECT_EQ(h.records().size(), 1u) << qvhost::toUtf8(h.records().back().text);
    h.clear();
    auto t = zeroStream();
    t->method = "MTHYBRID";
    // 2.5 is 1.25 * 2, and the fraction 0.25 scaled by 2^32 gives 2^30 = 1073741824. The text has
    // to name both the seed asked for and the one used.
    t->dseed = 2.5;
    qvnrstreamopen(t.get());
    auto w = h.messages(QVNR_MSG_SEED_MAPPED);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].severity, 3);
    EXPECT_EQ(qvhost::toUtf8(w[0].text), "The seed 2.5 is not a whole number between 1 and "
                                         "4294967295; the generator MTHYBRID uses seed "
                                         "1073741824 (0x40000000).");
}

TEST(RefHost, StreamErrorText) {
    // No message setting is present, so this also shows that an error passes the default
    // threshold.
    RefHost h;
    auto s = zeroStream();
    s->method = "MT32";
    s->dseed = 1;
    s->dstream = 0.5;
    qvnrstreamopen(s.get());
    EXPECT_EQ(s->status, QVNR_STREAM_RANGE);
    auto e = h.messages(QVNR_MSG_DSTREAM_RANGE);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].severity, 4);
    EXPECT_EQ(qvhost::toUtf8(e[0].text), "The stream number 0.5 is not a whole number between 0 "
                                         "and 4294967295 for the generator MT32.");
}

TEST(RefHost, LimitCountersInTheTypedStore) {
    RefHost h;
    const std::u16string name = u"OSENV.VEK_RNG_NOTE_LIMIT";
    // One call reads the counter, takes one off, stores the rest and returns it. The 100 is the
    // start value for a setting that cannot be used.
    auto limit = [&] { return qvnrlimit(name.c_str(), static_cast<int64_t>(name.size()), 100); };
    auto stored = [&] {
        int64_t v = 0, bytes = 8;
        // The setting was written as text and is read as an integer, so the library must have
        // stored its new count in a form that the host can convert. The length -1 means a
        // terminated name.
        EXPECT_EQ(h.host()->qvNameValueGet(h.host(), name.c_str(), -1, QV_NV_INT64, &v, &bytes),
                  0u);
        return v;
    };
    qvHostSetText(h.host(), "OSENV.VEK_RNG_NOTE_LIMIT", u"5");
    EXPECT_EQ(limit(), 4);
    EXPECT_EQ(stored(), 4);
    // Decimal text is accepted as long as its value is whole: 5.00 counts as 5.
    qvHostSetText(h.host(), "OSENV.VEK_RNG_NOTE_LIMIT", u"5.00");
    EXPECT_EQ(limit(), 4);
    qvHostSetDouble(h.host(), "OSENV.VEK_RNG_NOTE_LIMIT", 7.0); // read back as its decimal text
    EXPECT_EQ(limit(), 6);
    qvHostSetInt(h.host(), "OSENV.VEK_RNG_NOTE_LIMIT", 4294967296ll);
    EXPECT_EQ(limit(), -1);
    // Nothing so far may have been journalled, neither a complaint about the forms of the number
    // nor a notice that the limit is reached.
    EXPECT_TRUE(h.records().empty());
    qvHostSetText(h.host(), "OSENV.VEK_RNG_NOTE_LIMIT", u"5.5");
    // 5.5 is refused, so counting begins at the default: 100 - 1 = 99.
    EXPECT_EQ(limit(), 99);
    auto e = h.messages(QVNR_MSG_BAD_LIMIT);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(
        qvhost::toUtf8(e[0].text),
        "The value \"5.5\" of the setting OSENV.VEK_RNG_NOTE_LIMIT is not a whole number between "
        "-9007199254740992 and 9007199254740992.");
    qvHostSetInt(h.host(), "OSENV.VEK_RNG_NOTE_LIMIT", 1);
    // Going from 1 to 0 is the step that issues the notice, and the size check below makes sure it
    // comes once.
    EXPECT_EQ(limit(), 0);
    ASSERT_EQ(h.messages(QVNR_MSG_LIMIT_REACHED).size(), 1u);
    EXPECT_EQ(qvhost::toUtf8(h.messages(QVNR_MSG_LIMIT_REACHED)[0].text),
              "The message limit OSENV.VEK_RNG_NOTE_LIMIT is reached; further messages of this "
              "kind are not shown.");
}

TEST(RefHost, UnknownKeywordClearsTheSetting) {
    RefHost h({text(u"OSENV.VEK_RNG_MESSAGES", u"chatty")});
    // The variable arguments must match the catalogue text: a double, a 64-bit integer and a
    // double. A plain 1 in place of 1ull would be passed as an int.
    EXPECT_EQ(qvnrmsg(4, QVNR_MSG_DSEED_RANGE, 2.5, 1ull, 3.0), 0u);
    auto e = h.messages(QVNR_MSG_BAD_KEYWORD);
    ASSERT_EQ(e.size(), 1u);
    // The keyword appears in capitals although it was set in lower case, so it is folded before it
    // is looked up and reported.
    EXPECT_EQ(qvhost::toUtf8(e[0].text),
              "The value \"CHATTY\" of the setting OSENV.VEK_RNG_MESSAGES is not one of its "
              "keywords; the setting is "
              "cleared.");
    EXPECT_EQ(h.host()->qvNameValueExists(h.host(), u"OSENV.VEK_RNG_MESSAGES", 22), 0);
    // The bad keyword must not swallow the message that caused the lookup. With the setting gone,
    // the default threshold lets the error through.
    auto shown = h.messages(QVNR_MSG_DSEED_RANGE);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(qvhost::toUtf8(shown[0].text),
              "The seed 2.5 cannot be mapped into 1 to 1 (result 3).");
}

TEST(RefHost, ProcessorRecordDecidesRdrand) {
    RefHost h(gateSettings());
    qvnrgen g;
    // The mode is set without naming a host, so it outlasts this test's host. That is why the real
    // mode is put back at the end.
    qvHostSetProcessorMode(QVHostProcessorMode::NoRdrand);
    EXPECT_EQ(qvnrhasrdrand(), 0);
    // A missing instruction does not leave the caller without a generator: the code says what went
    // wrong, and the descriptor is filled with MTHYBRID.
    EXPECT_EQ(qvnrmethod("RDRAND", -1, &g, 0), QVNR_RDRAND_MISSING);
    EXPECT_STREQ(g.name, "MTHYBRID");
    qvHostSetProcessorMode(QVHostProcessorMode::None);
    EXPECT_EQ(qvnrhasrdrand(), 0);
    qvHostSetProcessorMode(QVHostProcessorMode::Invalid);
    EXPECT_EQ(qvnrhasrdrand(), 0);
    // A host that claims RDRAND on a processor without it is not believed.
    qvHostSetProcessorMode(QVHostProcessorMode::Rdrand);
    // The presence function answers no, so the read function is never needed and may be null.
    qvnrrdrandhooks absent{[]() -> int32_t { return 0; }, nullptr};
    qvnrsetrdrandhooks(&absent);
    EXPECT_EQ(qvnrhasrdrand(), 0);
    // Null ends the replacement. Without this call, later tests would keep seeing a processor that
    // lacks the instruction.
    qvnrsetrdrandhooks(nullptr);
    qvHostSetProcessorMode(QVHostProcessorMode::Real);
    EXPECT_TRUE(h.records().empty());
}

TEST(RefHost, DumpAndTraceLinesThroughTheFormatter) {
    RefHost h(gateSettings());
    qvnrgen g;
    qvnrmthybridinit(&g, 0);
    qvnrmt32state st;
    g.seed32(&st, 8192);
    // Five words make a full line of four, a line with one, and the closing line that says the
    // rest was left out.
    g.dump32(&st, 5);
    auto lines = h.lines();
    ASSERT_EQ(lines.size(), 3u);
    char want[128];
    std::snprintf(want, sizeof want, "     0: %8x    1: %8x    2: %8x    3: %8x", st.mt[0],
                  st.mt[1], st.mt[2], st.mt[3]);
    EXPECT_EQ(lines[0], want);
    std::snprintf(want, sizeof want, "     4: %8x", st.mt[4]);
    EXPECT_EQ(lines[1], want);
    EXPECT_EQ(lines[2], "        Further elements omitted.");
    h.clear();
    g.dump64(&st, 3);
    lines = h.lines();
    ASSERT_EQ(lines.size(), 2u);
    uint64_t w[3];
    // The 64-bit view joins neighbouring words in the machine's own byte order, and copying avoids
    // reading the array through a pointer of another type.
    std::memcpy(w, st.mt, sizeof w);
    std::snprintf(want, sizeof want, "     0: %16llx    1: %16llx    2: %16llx",
                  static_cast<unsigned long long>(w[0]), static_cast<unsigned long long>(w[1]),
                  static_cast<unsigned long long>(w[2]));
    EXPECT_EQ(lines[0], want);
    h.clear();
    qvHostSetText(h.host(), "OSENV.VEK_QVNR_DEBUG", u"1");
    // 0.125 is exact in binary, so the equality below does not depend on rounding.
    qvHostSetDouble(h.host(), "qvbug.RNGSEED", 0.125);
    EXPECT_EQ(qvnrdget(u"qvbug.RNGSEED", 13, 0.0), 0.125);
    std::snprintf(want, sizeof want, "qvnrdget(qvbug.RNGSEED)=%20g", 0.125);
    EXPECT_EQ(h.lines(), std::vector<std::string>{want});
    h.clear();
    qvHostSetInt(h.host(), "OSENV.VEK_RNG_ERROR_LIMIT", 5);
    EXPECT_EQ(qvnrlimit(u"OSENV.VEK_RNG_ERROR_LIMIT", 0, 100), 4);
    // The order of the lines is the order of the work: the count is read, the lower count is
    // stored, then the result is returned.
    EXPECT_EQ(h.lines(), (std::vector<std::string>{"qvnrlget(OSENV.VEK_RNG_ERROR_LIMIT)=5",
                                                   "qvnrlset(OSENV.VEK_RNG_ERROR_LIMIT)=4",
                                                   "qvnrlimit(OSENV.VEK_RNG_ERROR_LIMIT)=4"}));
    for (const auto &r : h.records()) EXPECT_EQ(r.level, 1);
    h.clear();
    qvHostSetText(h.host(), "qvbug.RNGSEED", u"abc");
    // Text that is no number gives the caller's default. The failure is recorded twice, as a line
    // naming the setting and the reader, and as a message with the host's error code.
    EXPECT_EQ(qvnrdget(u"qvbug.RNGSEED", 13, 0.0), 0.0);
    auto l = h.lines();
    ASSERT_GE(l.size(), 1u);
    EXPECT_EQ(l[0], "qvNameValueGet failed for qvbug.RNGSEED in qvnrdget");
    EXPECT_EQ(h.messages(QV_ERR_BAD_ATTRIBUTE).size(), 1u);
}

TEST(RefHost, ThreadNumberOfTheCallingThread) {
    RefHost h;
    QVThread *t = h.host()->qvThreadCurrent(h.host());
    ASSERT_NE(t, nullptr);
    // A fixed debug seed makes the stream's automatic seed deterministic through the host.
    qvHostSetDouble(h.host(), "qvbug.RNGSEED", 424242.0);
    auto s = zeroStream();
    s->method = "MTHYBRID";
    qvnrstreamopen(s.get());
    EXPECT_EQ(s->seed, 424242u);
}

} // namespace

} // namespace test_refhost
