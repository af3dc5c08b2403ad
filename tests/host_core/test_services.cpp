// Settings, system query, transcoder, locale, the clock sibling, the extension registry and the
// host context record.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "qvrefhost.h"

namespace test_services {

namespace {

// Exercises a host through its function table: named settings, system queries, transcoding,
// upper-casing, the clock extension and the extension registry, then the table's own slots and
// context record. The fixture gives each TEST_F a new host, so a setting stored in one test does
// not reach the next, and teardown expects qvHostDestroy to return 0. Tests that need a
// QVHostConfig make and destroy a host of their own. The processor mode and
// qvHostRegisterExtension take no host, so the tests that use them put that state back before they
// end.
struct Services : ::testing::Test {
    QVHost *host = nullptr;
    void SetUp() override { host = qvHostCreate(); }
    void TearDown() override { EXPECT_EQ(qvHostDestroy(host), 0); }

    // The name length counts UTF-16 units while bytes counts bytes, so a text of n units must be
    // passed here with 2n.
    QVStatus set(const std::u16string &name, int32_t type, const void *v, int64_t bytes) {
        return host->qvNameValueSet(host, name.data(), int64_t(name.size()), 1, type, v, bytes, 0,
                                    0);
    }
    // bytes works both ways: on entry it holds the room in buf, on return the count the host
    // reports. Callers must load it again before each call.
    QVStatus get(const std::u16string &name, int32_t type, void *buf, int64_t *bytes) {
        return host->qvNameValueGet(host, name.data(), int64_t(name.size()), type, buf, bytes);
    }
    bool exists(const std::u16string &name) {
        return host->qvNameValueExists(host, name.data(), int64_t(name.size())) != 0;
    }
};

// ---- settings ----

TEST_F(Services, SettingsOfEachTypeRoundTrip) {
    // Needs more than 32 bits, so a host that narrowed the value to an int would fail the
    // comparison below.
    int64_t i = -1234567890123ll;
    // 0.1 has no exact binary form, so a detour through shortened decimal text could change its
    // last bits. The memcmp below would notice that.
    double d = 0.1;
    std::u16string t = u"MTHYBRID";
    ASSERT_EQ(set(u"a.int", QV_NV_INT64, &i, 8), 0u);
    ASSERT_EQ(set(u"a.dbl", QV_NV_DOUBLE, &d, 8), 0u);
    ASSERT_EQ(set(u"OSENV.VEK_RNG_METHOD", QV_NV_TEXT, t.data(), int64_t(t.size() * 2)), 0u);
    EXPECT_TRUE(exists(u"a.int"));
    EXPECT_TRUE(exists(u"A.INT")) << "names match without regard to ASCII case";
    // a.in is the start of a.int, so this fails if the lookup compares no further than the shorter
    // name.
    EXPECT_FALSE(exists(u"a.in"));

    int64_t gi = 0, bytes = 8;
    EXPECT_EQ(get(u"a.int", QV_NV_INT64, &gi, &bytes), 0u);
    EXPECT_EQ(gi, i);
    EXPECT_EQ(bytes, 8);
    double gd = 0;
    bytes = 8;
    EXPECT_EQ(get(u"a.dbl", QV_NV_DOUBLE, &gd, &bytes), 0u);
    EXPECT_EQ(std::memcmp(&gd, &d, 8), 0);
    // The zero fill supplies the zero that the last check reads. An added terminator would show in
    // SettingsGetRules instead, where the buffer is filled with '#'.
    char16_t buf[32] = {};
    bytes = sizeof buf;
    EXPECT_EQ(get(u"osenv.vek_rng_method", QV_NV_TEXT, buf, &bytes), 0u);
    EXPECT_EQ(bytes, int64_t(t.size() * 2));
    EXPECT_EQ(std::u16string(buf, size_t(bytes / 2)), t);
    EXPECT_EQ(buf[t.size()], 0) << "text is not terminated by the host";
}

// One read and what must come of it. The text field is compared for text reads that succeed or are
// cut short; the other rows check the status and the byte count.
struct GetCase {
    const char *name;
    int32_t type;
    int64_t room;
    QVStatus status;
    // What the count must hold after the call. A refused type keeps the 8 that went in, an integer
    // read with 4 bytes of room gets the 8 it needs, and an unset name gives 0.
    int64_t bytesAfter;
    std::u16string text; // expected text for type 4
};

TEST_F(Services, SettingsGetRules) {
    int64_t n = 42;
    double d = 2.5;
    std::u16string t = u"abcdef";
    set(u"n", QV_NV_INT64, &n, 8);
    set(u"d", QV_NV_DOUBLE, &d, 8);
    set(u"t", QV_NV_TEXT, t.data(), 12);
    struct Row {
        std::u16string setting;
        GetCase c;
    };
    // The text t is six units, or 12 bytes. Room for 7 bytes holds three whole units, so 6 come
    // back and the odd byte stays unused. Conversion runs one way: numbers can be read as text (42
    // gives two units, 4 bytes), but text cannot be read as a number, nor an integer as a double.
    const Row rows[] = {
        {u"t", {"text fits exactly", QV_NV_TEXT, 12, 0, 12, u"abcdef"}},
        {u"t", {"text cut: accepted", QV_NV_TEXT, 8, QV_STATUS_ACCEPTED, 8, u"abcd"}},
        {u"t", {"text cut to whole units", QV_NV_TEXT, 7, QV_STATUS_ACCEPTED, 6, u"abc"}},
        {u"t", {"no room: accepted, nothing", QV_NV_TEXT, 0, QV_STATUS_ACCEPTED, 0, u""}},
        {u"t", {"text as number refused", QV_NV_INT64, 8, QV_ERR_BAD_ATTRIBUTE, 8, u""}},
        {u"n", {"int as text", QV_NV_TEXT, 64, 0, 4, u"42"}},
        {u"d", {"double as text", QV_NV_TEXT, 64, 0, 6, u"2.5"}},
        {u"n", {"int as double refused", QV_NV_DOUBLE, 8, QV_ERR_BAD_ATTRIBUTE, 8, u""}},
        {u"d", {"double as int refused", QV_NV_INT64, 8, QV_ERR_BAD_ATTRIBUTE, 8, u""}},
        {u"n", {"int with 4 bytes of room", QV_NV_INT64, 4, QV_ERR_BUFFER_SMALL, 8, u""}},
        {u"missing", {"not set: success, no bytes", QV_NV_INT64, 8, 0, 0, u""}},
        {u"n", {"unknown type", 9, 8, QV_ERR_BAD_ATTRIBUTE, 8, u""}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.c.name);
        char16_t buf[32];
        // Filled again for each row, so a '#' still in place means the host did not write that
        // unit. The 32 units make 64 bytes, the largest room offered in the table.
        for (char16_t &u : buf) u = u'#';
        int64_t bytes = r.c.room;
        EXPECT_EQ(get(r.setting, r.c.type, buf, &bytes), r.c.status);
        EXPECT_EQ(bytes, r.c.bytesAfter);
        if (r.c.type == QV_NV_TEXT && (r.c.status == 0 || r.c.status == QV_STATUS_ACCEPTED)) {
            EXPECT_EQ(std::u16string(buf, size_t(bytes / 2)), r.c.text);
            // With 8 bytes reported, buf[4] must still be '#', so a terminator after the text
            // would fail here too. With no room at all, the unit checked is buf[0].
            EXPECT_EQ(buf[bytes / 2], u'#') << "nothing written past the bytes reported";
        }
        if (r.c.status != 0 && r.c.status != QV_STATUS_ACCEPTED) {
            // A refused read must leave the buffer alone; a number stored by mistake would
            // overwrite this first unit.
            EXPECT_EQ(buf[0], u'#');
        }
    }
    // A null buffer measures.
    int64_t bytes = 0;
    // The room is 0, as in the no-room row above, yet the full size comes back with status 0. It
    // is the null pointer, not the zero, that asks for a measurement.
    EXPECT_EQ(get(u"t", QV_NV_TEXT, nullptr, &bytes), 0u);
    EXPECT_EQ(bytes, 12);
}

// The refused calls come first and mostly share the name x, so one exists check after them shows
// that nothing was stored. After that x is followed from number to text to cleared.
TEST_F(Services, SettingsSetRules) {
    int64_t v = 7;
    double d = 1;
    // A number must come with exactly 8 bytes: 4 is refused here, and 16 for the double below.
    EXPECT_EQ(set(u"x", QV_NV_INT64, &v, 4), QV_ERR_BAD_ATTRIBUTE);
    EXPECT_EQ(set(u"x", QV_NV_DOUBLE, &d, 16), QV_ERR_BAD_ATTRIBUTE);
    EXPECT_EQ(set(u"x", 7, &v, 8), QV_ERR_BAD_ATTRIBUTE);
    EXPECT_EQ(set(u"x", QV_NV_TEXT, "abc", 3), QV_ERR_BAD_ATTRIBUTE) << "odd byte count";
    EXPECT_EQ(set(u"", QV_NV_INT64, &v, 8), QV_ERR_BAD_ATTRIBUTE);
    EXPECT_FALSE(exists(u"x"));
    // A later set replaces the value and the type; an empty text clears.
    EXPECT_EQ(set(u"x", QV_NV_INT64, &v, 8), 0u);
    std::u16string t = u"on";
    // X replaces the entry stored as x, since names ignore case. The text has two units, hence 4
    // bytes.
    EXPECT_EQ(set(u"X", QV_NV_TEXT, t.data(), 4), 0u);
    int64_t bytes = 8;
    // The integer read that would have worked before is now refused, which shows that the type
    // changed along with the value.
    EXPECT_EQ(get(u"x", QV_NV_INT64, &v, &bytes), QV_ERR_BAD_ATTRIBUTE);
    EXPECT_EQ(set(u"x", QV_NV_TEXT, u"", 0), 0u);
    EXPECT_FALSE(exists(u"x"));
    EXPECT_EQ(set(u"never", QV_NV_TEXT, nullptr, 0), 0u) << "clearing an unset name is fine";
    // A negative length means a terminated name.
    EXPECT_EQ(host->qvNameValueSet(host, u"term.name", -1, 1, QV_NV_INT64, &v, 8, 0, 0), 0u);
    EXPECT_TRUE(exists(u"term.name"));
}

// Uses three hosts in turn: one with a preset text and 6 CPUs, one with a CPU count of 0, and one
// made without a config. Each is destroyed before the variable takes the next, since nothing else
// here holds the pointer.
TEST(Settings, PresetAndCpuCount) {
    QVHostConfig cfg;
    cfg.cpuCount = 6;
    QVHostSetting s;
    s.name = u"OSENV.VEK_RNG_SEVERITY";
    s.type = QV_NV_TEXT;
    s.text = u"NOTE";
    cfg.settings.push_back(s);
    QVHost *host = qvHostCreate(&cfg);
    int64_t n = 1, bytes = 8;
    // The CPU count is read like any other setting, by name and as an integer. 13 is the length of
    // the name in units.
    EXPECT_EQ(host->qvNameValueGet(host, u"host.cpucount", 13, QV_NV_INT64, &n, &bytes), 0u);
    EXPECT_EQ(n, 6);
    char16_t buf[8];
    bytes = sizeof buf;
    EXPECT_EQ(host->qvNameValueGet(host, u"OSENV.VEK_RNG_SEVERITY", 22, QV_NV_TEXT, buf, &bytes),
              0u);
    EXPECT_EQ(std::u16string(buf, size_t(bytes / 2)), u"NOTE");
    // The helpers that take a char name work on the same settings as the UTF-16 calls, so a value
    // set here is found below under another spelling of the case.
    EXPECT_EQ(qvHostSetInt(host, "qvbug.RNGSEED", 99), 0u);
    bytes = 8;
    EXPECT_EQ(host->qvNameValueGet(host, u"qvbug.rngseed", 13, QV_NV_INT64, &n, &bytes), 0u);
    EXPECT_EQ(n, 99);
    qvHostClearSetting(host, "qvbug.rngseed");
    EXPECT_EQ(host->qvNameValueExists(host, u"qvbug.RNGSEED", 13), 0);
    EXPECT_EQ(qvHostDestroy(host), 0);

    cfg = QVHostConfig{};
    // Zero leaves host.cpucount unset, so a reader sees a missing name and not a count of 0.
    cfg.cpuCount = 0;
    host = qvHostCreate(&cfg);
    EXPECT_EQ(host->qvNameValueExists(host, u"host.cpucount", 13), 0);
    EXPECT_EQ(qvHostDestroy(host), 0);

    host = qvHostCreate();
    // n still holds 99 from the first host, so it is cleared to keep an old value from passing for
    // a new one.
    n = 0;
    bytes = 8;
    EXPECT_EQ(host->qvNameValueGet(host, u"host.cpucount", 13, QV_NV_INT64, &n, &bytes), 0u);
    // hardware_concurrency may return 0 when the number is not known. The max turns that into 1,
    // and the host must arrive at the same value.
    EXPECT_EQ(n, int64_t(std::max(1u, std::thread::hardware_concurrency())));
    EXPECT_EQ(qvHostDestroy(host), 0);
}

// ---- system query ----

TEST_F(Services, SystemQueryRecords) {
    QVSystemRecord a{}, b{};
    EXPECT_EQ(host->qvSystemQuery(QV_SYSQ_SYSTEM, &a, QV_SYSQ_SEL_SYSTEM), 0u);
    EXPECT_EQ(host->qvSystemQuery(QV_SYSQ_SYSTEM, &b, QV_SYSQ_SEL_SYSTEM), 0u);
    EXPECT_NE(a.entropy, b.entropy) << "the entropy word changes between calls";
    // The record started as zeros, so a nonzero word shows that the first call filled it in.
    EXPECT_NE(a.entropy, 0u);

    QVClockPair c{};
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    EXPECT_EQ(host->qvSystemQuery(QV_SYSQ_CLOCK_CPU, &c, QV_SYSQ_SEL_CLOCK), 0u);
    double now = double(tv.tv_sec) + double(tv.tv_usec) * 1e-6;
    // The time comes as a pair, and it is first minus second that must match the wall clock. One
    // second of tolerance covers the gap between the two readings.
    EXPECT_NEAR(c.first - c.second, now, 1.0);

    // What a processor mode must yield: whether a record is handed out, its invalid word, and
    // whether the RDRAND bit is set. When record is false the last two are not looked at.
    struct ModeCase {
        QVHostProcessorMode mode;
        bool record;
        uint32_t invalid;
        bool rdrand;
    };
    for (ModeCase m : {ModeCase{QVHostProcessorMode::Rdrand, true, 0, true},
                       ModeCase{QVHostProcessorMode::NoRdrand, true, 0, false},
                       ModeCase{QVHostProcessorMode::Invalid, true, 1, false},
                       ModeCase{QVHostProcessorMode::None, false, 0, false}}) {
        SCOPED_TRACE(int(m.mode));
        qvHostSetProcessorMode(m.mode);
        QVProcessorQuery q;
        // The 0x77 fill makes mode None store a null pointer itself. With a zeroed q, a call that
        // wrote nothing would pass.
        std::memset(&q, 0x77, sizeof q);
        EXPECT_EQ(host->qvSystemQuery(QV_SYSQ_CLOCK_CPU, &q, QV_SYSQ_SEL_PROCESSOR), 0u);
        ASSERT_EQ(q.processor != nullptr, m.record);
        if (q.processor) {
            EXPECT_EQ(q.processor->invalid, m.invalid);
            EXPECT_EQ((q.processor->features & QV_CPU_RDRAND_BIT) != 0, m.rdrand);
        }
    }
    // The mode belongs to no single host, so it has to be put back for the tests that follow.
    qvHostSetProcessorMode(QVHostProcessorMode::Real);
    QVProcessorQuery q{};
    EXPECT_EQ(host->qvSystemQuery(QV_SYSQ_CLOCK_CPU, &q, QV_SYSQ_SEL_PROCESSOR), 0u);
    // In the real mode the RDRAND bit depends on the machine, so the test asks for a valid record
    // and leaves the bit alone.
    ASSERT_NE(q.processor, nullptr);
    EXPECT_EQ(q.processor->invalid, 0u);

    // Unknown codes and selectors write nothing.
    uint64_t word = 5;
    // Each of the three calls breaks one thing: a selector from the clock query, then a code of
    // 99, then a null record.
    EXPECT_EQ(host->qvSystemQuery(QV_SYSQ_SYSTEM, &word, QV_SYSQ_SEL_CLOCK), QV_ERR_BAD_ATTRIBUTE);
    EXPECT_EQ(host->qvSystemQuery(99, &word, QV_SYSQ_SEL_SYSTEM), QV_ERR_BAD_ATTRIBUTE);
    EXPECT_EQ(host->qvSystemQuery(QV_SYSQ_SYSTEM, nullptr, QV_SYSQ_SEL_SYSTEM),
              QV_ERR_BAD_ATTRIBUTE);
    EXPECT_EQ(word, 5u);
}

// ---- transcoder ----

struct TranscodeCase {
    const char *name;
    // Kept as a std::string so that its size gives the length. The case with an embedded NUL would
    // end after one byte if it were measured as a C string.
    std::string source;
    std::u16string expected;
};

// Each source is run twice, once into a buffer and once without one, and both runs must report the
// same byte count. The sources that are not valid UTF-8 still return 0, with each byte becoming
// the unit of the same value.
TEST_F(Services, TranscoderReadsUtf8AndFallsBackToLatin1) {
    QVTranscoder *tc = host->transcoder;
    ASSERT_NE(tc, nullptr);
    // C0 AF spells '/' in two bytes where one is enough, and ED A0 80 spells the surrogate U+D800.
    // UTF-8 allows neither, so both are read as Latin-1. E2 82 lacks its third byte and likewise
    // becomes U+00E2 U+0082.
    const TranscodeCase cases[] = {
        {"ASCII", "host.cpucount", u"host.cpucount"},
        {"empty", "", u""},
        {"two-byte UTF-8", "caf\xC3\xA9", u"caf\u00E9"},
        {"three-byte UTF-8",
         "\xE2\x82\xAC"
         "5",
         u"\u20AC5"},
        {"four-byte UTF-8 to a pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"Latin-1 byte", "caf\xE9", u"caf\u00E9"},
        {"stray continuation byte", "a\x80z", u"a\u0080z"},
        {"overlong form", "\xC0\xAF", u"\u00C0\u00AF"},
        {"encoded surrogate", "\xED\xA0\x80", u"\u00ED\u00A0\u0080"},
        {"cut sequence at the end", "x\xE2\x82", u"x\u00E2\u0082"},
        {"embedded NUL kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const TranscodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        char16_t out[32];
        // Starts at -1 because the empty case expects 0, and a call that stored no count must not
        // pass for it.
        int64_t written = -1;
        EXPECT_EQ(tc->qvTranscode(tc, c.source.data(), int64_t(c.source.size()), out, sizeof out,
                                  &written, 0),
                  0u);
        EXPECT_EQ(written, int64_t(c.expected.size() * 2));
        EXPECT_EQ(std::u16string(out, size_t(written / 2)), c.expected);
        int64_t measured = -1;
        EXPECT_EQ(tc->qvTranscode(tc, c.source.data(), int64_t(c.source.size()), nullptr, 0,
                                  &measured, 0),
                  0u);
        EXPECT_EQ(measured, written);
    }
    // Too little room: whole characters only, and the status says so.
    char16_t out[4] = {u'#', u'#', u'#', u'#'};
    int64_t written = 0;
    // The six source bytes would make four units, or 8 bytes: a, b and a surrogate pair. With room
    // for 6 bytes, output stops after 4, because half a pair would not be a character.
    EXPECT_EQ(tc->qvTranscode(tc, "ab\xF0\x9F\x98\x80", 6, out, 6, &written, 0),
              QV_ERR_BUFFER_SMALL);
    EXPECT_EQ(written, 4) << "the pair does not fit in the third unit";
    EXPECT_EQ(out[2], u'#');
    // A negative length reads to the NUL.
    EXPECT_EQ(tc->qvTranscode(tc, "abc", -1, out, sizeof out, &written, 0), 0u);
    EXPECT_EQ(written, 6);
}

// ---- locale ----

TEST_F(Services, LocaleUpperCasesOneUnit) {
    // The call takes one unit and returns one, so a character whose upper case needs more than one
    // unit has to come back as it is.
    QVLocale *loc = host->locale;
    ASSERT_NE(loc, nullptr);
    // The rows cover several distances between the cases, so one fixed offset cannot pass: a to A
    // is 0x20 down, U+0101 to U+0100 is 1 down, and U+00FF goes up to U+0178. Units that are
    // already upper case, or have no case, must stay the same.
    const struct {
        char16_t in, out;
    } cases[] = {
        {u'a', u'A'},     {u'z', u'Z'},     {u'A', u'A'},
        {u'0', u'0'},     {u'_', u'_'},     {0x00E9, 0x00C9}, // é
        {0x00F7, 0x00F7},                                     // ÷ stays
        {0x00FF, 0x0178},                                     // ÿ
        {0x00DF, 0x00DF},                                     // ß has no one-unit upper case
        {0x00B5, 0x039C},                                     // micro sign
        {0x0101, 0x0100},                                     // ā
        {0x0100, 0x0100}, {0x013A, 0x0139},                   // ĺ
        {0x0131, u'I'},                                       // dotless i
        {0x0178, 0x0178},                                     // Ÿ stays
        {0x017E, 0x017D},                                     // ž
        {0x03B1, 0x0391},                                     // α
        {0x03C2, 0x03A3},                                     // final sigma
        {0x03AC, 0x0386},                                     // ά
        {0x0436, 0x0416},                                     // ж
        {0x0451, 0x0401},                                     // ё
        {0xFF41, 0xFF21},                                     // fullwidth a
        {0xD800, 0xD800},                                     // a surrogate is left alone
        {0x4E2D, 0x4E2D},
    };
    // The cast to int makes a failure print the input as a hex number, which can be found in the
    // table.
    for (const auto &c : cases)
        EXPECT_EQ(loc->qvLocaleUpper(loc, c.in, 1), c.out) << std::hex << int(c.in);

    QVHostConfig cfg;
    // A host can be made without a locale, so code that uses host->locale has to allow for null.
    cfg.noLocale = true;
    QVHost *bare = qvHostCreate(&cfg);
    EXPECT_EQ(bare->locale, nullptr);
    EXPECT_EQ(qvHostDestroy(bare), 0);
}

// ---- the clock sibling and the registry ----

TEST_F(Services, ClockSiblingRealAndFake) {
    // The cast relies on the QVExtension part sitting at the start of the clock's record.
    // Unloading goes back through base with that same address.
    auto *clock =
        reinterpret_cast<QVClockExtension *>(host->qvExtensionLoad(host, u"qvclock", 7, nullptr));
    ASSERT_NE(clock, nullptr);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Extension), 1);
    QVClockReading r{};
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    EXPECT_EQ(clock->qvClockNow(clock, &r), 0u);
    // The reading is split into whole seconds and a remainder, so the microseconds must stay below
    // one million.
    EXPECT_LT(r.microseconds, 1000000u);
    double now = double(tv.tv_sec) + double(tv.tv_usec) * 1e-6;
    EXPECT_NEAR(double(r.seconds) + double(r.microseconds) * 1e-6, now, 1.0);

    // Starts at 1000 s and 999999 µs and moves on by 2 µs per reading. The first reading gives the
    // start itself; the second would be 1000001 µs, which becomes 1001 s and 1 µs.
    qvHostSetFakeClock(host, 1000, 999999, 2);
    EXPECT_EQ(clock->qvClockNow(clock, &r), 0u);
    EXPECT_EQ(r.seconds, 1000u);
    EXPECT_EQ(r.microseconds, 999999u);
    EXPECT_EQ(clock->qvClockNow(clock, &r), 0u);
    EXPECT_EQ(r.seconds, 1001u) << "the step carries into the seconds";
    EXPECT_EQ(r.microseconds, 1u);
    qvHostClearFakeClock(host);
    EXPECT_EQ(clock->qvClockNow(clock, &r), 0u);
    // The extension loaded earlier must return to real time without a reload. The bound lies far
    // above the fake 1001 s, so a clock still using the fake would fail.
    EXPECT_GT(r.seconds, 1700000000u);
    EXPECT_EQ(clock->base.qvExtensionUnload(&clock->base), 0u);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Extension), 0);
}

// ops must stay the first member: dummyLoad hands out its address, and dummyUnload casts that
// address back to Dummy to delete the whole object.
struct Dummy {
    QVExtension ops;
    QVHost *host;
};
// Shows which loader answered a request. It is set to 0 before each new count, since it would
// otherwise carry over from earlier loads.
int g_dummyLoads = 0;
QVStatus dummyUnload(QVExtension *x) {
    delete reinterpret_cast<Dummy *>(x);
    return 0;
}
QVExtension *dummyLoad(QVHost *host, QVJournal *) {
    ++g_dummyLoads;
    Dummy *d = new Dummy{};
    d->ops.qvExtensionUnload = dummyUnload;
    d->host = host;
    return &d->ops;
}

// Takes a name from unknown to registered to withdrawn, then replaces a built-in on one host while
// a second host is used to check that it is not affected.
TEST_F(Services, RegistryFindsLoadersByName) {
    EXPECT_EQ(host->qvExtensionLoad(host, u"qvnothing", 9, nullptr), nullptr);
    qvHostRegisterExtension("qvTest", dummyLoad);
    g_dummyLoads = 0;
    // Registered as qvTest and requested as QVTEST, so this also checks that the lookup ignores
    // case.
    QVExtension *x = host->qvExtensionLoad(host, u"QVTEST", 6, nullptr);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(g_dummyLoads, 1);
    x->qvExtensionUnload(x);
    // Only the given length counts: a prefix is another name, and what follows is not read.
    EXPECT_EQ(host->qvExtensionLoad(host, u"qvtest", 5, nullptr), nullptr);
    x = host->qvExtensionLoad(host, u"qvtestX", 6, nullptr);
    ASSERT_NE(x, nullptr);
    x->qvExtensionUnload(x);
    // A negative length reads to the NUL.
    x = host->qvExtensionLoad(host, u"qvtest", -1, nullptr);
    ASSERT_NE(x, nullptr);
    x->qvExtensionUnload(x);
    // A null loader withdraws the name. The registration is not tied to this host, so leaving it
    // in place could affect later tests.
    qvHostRegisterExtension("qvtest", nullptr);
    EXPECT_EQ(host->qvExtensionLoad(host, u"qvtest", 6, nullptr), nullptr);
    // A loader for one host only, which may also stand in for a built-in.
    qvHostSetExtension(host, "qvclock", dummyLoad);
    g_dummyLoads = 0;
    x = host->qvExtensionLoad(host, u"qvclock", 7, nullptr);
    EXPECT_EQ(g_dummyLoads, 1);
    // Each extension brings its own unload function, so this runs dummyUnload although the name
    // requested was that of the clock.
    x->qvExtensionUnload(x);
    QVHost *other = qvHostCreate();
    x = other->qvExtensionLoad(other, u"qvclock", 7, nullptr);
    EXPECT_EQ(g_dummyLoads, 1) << "other hosts keep the built-in";
    x->qvExtensionUnload(x);
    EXPECT_EQ(qvHostDestroy(other), 0);
    qvHostSetExtension(host, "qvclock", nullptr);
}

// Names listed as missing are refused even when they are built in, as qvclock is. The match
// ignores case: qvKeyed in the config blocks a request for qvkeyed.
TEST(Registry, MissingExtensionsAreRefused) {
    QVHostConfig cfg;
    cfg.missingExtensions = {"qvclock", "qvKeyed"};
    QVHost *host = qvHostCreate(&cfg);
    EXPECT_EQ(host->qvExtensionLoad(host, u"qvclock", 7, nullptr), nullptr);
    EXPECT_EQ(host->qvExtensionLoad(host, u"qvkeyed", 7, nullptr), nullptr);
    // A refused load must not leave anything counted as live.
    EXPECT_EQ(qvHostLiveTotal(host), 0);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

// Checks for the most part that the pointers are set, without calling them. A new slot in the
// table needs a line of its own here to be covered.
TEST(HostTable, EverySlotTheEngineCallsIsFilled) {
    QVHost *host = qvHostCreate();
    EXPECT_NE(host->qvEventCreate, nullptr);
    EXPECT_NE(host->qvNotifierCreate, nullptr);
    EXPECT_NE(host->qvJournalCreate, nullptr);
    EXPECT_NE(host->qvPoolCreate, nullptr);
    EXPECT_NE(host->qvExtensionLoad, nullptr);
    EXPECT_NE(host->qvThreadCreate, nullptr);
    EXPECT_NE(host->qvThreadCurrent, nullptr);
    EXPECT_NE(host->qvThreadPoll, nullptr);
    EXPECT_NE(host->qvNameValueExists, nullptr);
    EXPECT_NE(host->qvNameValueGet, nullptr);
    EXPECT_NE(host->qvNameValueSet, nullptr);
    EXPECT_NE(host->qvSystemQuery, nullptr);
    EXPECT_NE(host->transcoder, nullptr);
    EXPECT_NE(host->locale, nullptr);
    EXPECT_NE(host->fallbackWait, nullptr);
    EXPECT_NE(host->qvFormat, nullptr);
    // The context record leads back to the host: word 3, then word 5.
    void **ctx = static_cast<void **>(qvHostContext(host));
    ASSERT_NE(ctx, nullptr);
    // Both steps read memory as an array of pointers, so the positions 3 and 5 are a fixed layout.
    // Moving a member in either record would break this path although everything still compiles.
    void **record = static_cast<void **>(ctx[3]);
    EXPECT_EQ(record[5], host);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

} // namespace

namespace {

// Turns an ordinary variadic call into the va_list that qvFormat takes. outLength must stay the
// last named parameter, as va_start names it, and the status is held in s so that va_end runs
// before the return.
QVStatus callFormat(QVHost *host, const char16_t *format, char16_t *buffer, int64_t capacity,
                    int64_t *outLength, ...) {
    va_list args;
    va_start(args, outLength);
    QVFormatContext ctx{nullptr, 0};
    QVStatus s = host->qvFormat(host, &ctx, format, 0, buffer, capacity, outLength, 0, args);
    va_end(args);
    return s;
}

TEST(HostTable, JournalsLogServiceAndFormatterAreWired) {
    QVHost *host = qvHostCreate();
    EXPECT_NE(host->defaultJournal, nullptr);
    EXPECT_NE(host->logService, nullptr);
    EXPECT_EQ(qvHostLiveTotal(host), 0) << "the host's own journal is not counted as a user's";
    QVJournalDesc d{};
    d.capacity = 0xFA000;
    d.flags = 1;
    d.parent = qvHostContext(host);
    QVJournal *j = host->qvJournalCreate(host, &d, nullptr, "threadJnl");
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Journal), 1);
    j->qvJournalDestroy(j);
    EXPECT_EQ(qvHostLive(host, QVHostResource::Journal), 0);
    // One journal has been created already, so the 1 counts from this call on: the very next
    // create fails, with a descriptor that worked a moment ago.
    qvHostFailAt(host, QVHostResource::Journal, 1);
    EXPECT_EQ(host->qvJournalCreate(host, &d, nullptr, "threadJnl"), nullptr);

    char16_t buf[32] = {};
    int64_t len = -1;
    // Capacity and length count units here, not bytes: n=5 reports 3, where the transcoder would
    // report 6 for the same text.
    EXPECT_EQ(callFormat(host, u"n=%i", buf, 32, &len, 5), 0u);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(std::u16string(buf, 3), u"n=5");
    EXPECT_EQ(qvHostDestroy(host), 0);

    QVHostConfig cfg;
    cfg.noDefaultJournal = true;
    host = qvHostCreate(&cfg);
    EXPECT_EQ(host->defaultJournal, nullptr);
    EXPECT_EQ(qvHostDestroy(host), 0);
}

} // namespace

} // namespace test_services
