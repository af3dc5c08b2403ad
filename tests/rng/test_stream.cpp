// Method selection, automatic seeds and the random stream over a scripted host.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>
#include <chrono>
#include <atomic>
#include <cctype>
#include <iterator>
#include <memory>
#include <thread>

#include "fake_host.h"
#include "mt_util.h"
#include "qvmissing.h"
#include "qvnr.h"

namespace test_stream {

using rngtest::FakeHost;
using rngtest::Record;

namespace {

// Drives method selection, automatic seeds, the random stream and state dumps over a scripted host
// whose settings, clock, processor record and failures each test sets. A request takes its method
// from the caller or from a setting, its seed from the caller, a debug setting, RDRAND or the
// clock in that order, and is then narrowed to a stream. The tests follow this path and compare
// states and draws with a generator seeded directly. Messages are matched by code and by their
// arguments, which the scripted host joins with bars. The RDRAND replacements rest on global
// counters, so only one Rdrand guard may be alive at a time.
std::vector<Record> ofCode(const FakeHost &h, uint32_t code) {
    std::vector<Record> out;
    for (const Record &r : h.messages())
        if (r.code == code) out.push_back(r);
    return out;
}

// ---- RDRAND hooks ----

int gReads = 0;
// The value a scripted read delivers once it succeeds.
uint64_t gValue = 0;
int gFailures = 0; // reads that fail before one succeeds (-1: all fail)
int32_t presentYes() { return 1; }
int32_t presentNo() { return 0; }
// The read is counted before the comparison, so with gFailures = 3 reads 1 to 3 fail and the
// fourth delivers. A failed read leaves the output untouched.
int32_t scriptedRead(uint64_t *v, int32_t) {
    ++gReads;
    if (gFailures < 0 || gReads <= gFailures) return 0;
    *v = gValue;
    return 1;
}

// Replaces the RDRAND functions for one scope. The counters are reset when the guard is made, so
// the reads counted belong to this guard alone.
struct Rdrand {
    qvnrrdrandhooks old;
    Rdrand(bool present, uint64_t value, int failures) {
        gReads = 0;
        gValue = value;
        gFailures = failures;
        qvnrrdrandhooks h{present ? presentYes : presentNo, scriptedRead};
        old = qvnrsetrdrandhooks(&h);
    }
    // Null brings back the real processor check. Tests that run later depend on it.
    ~Rdrand() { qvnrsetrdrandhooks(nullptr); }
};

// ---- method selection ----

struct NameCase {
    // Only points at the text, which must outlive the table; this matters for the variants built
    // at run time.
    const char *name;
    const char *selected;
    // What qvnrmethod has to return. With a non-zero code a generator is still selected.
    uint32_t code;
};

TEST(Method, AllAcceptedNames) {
    FakeHost h;
    std::vector<NameCase> cases = {{"MT1998", "MT1998", 0},
                                   {"MT2002", "MT32", 0},
                                   {"MT32", "MT32", 0},
                                   {"MTHYBRID", "MTHYBRID", 0},
                                   {"mthybrid", "MTHYBRID", 0},
                                   {"MtHyBrId", "MTHYBRID", 0},
                                   {"  mt1998 ", "MT1998", 0},
                                   {"XOR", "MTHYBRID", QVNR_UNKNOWN_METHOD},
                                   {"XOR6", "MTHYBRID", QVNR_UNKNOWN_METHOD},
                                   {"ABCDEFGHIJKLMNOP", "MTHYBRID", QVNR_UNKNOWN_METHOD},
                                   {"MT 1998", "MTHYBRID", QVNR_UNKNOWN_METHOD},
                                   {"Z", "MTHYBRID", QVNR_UNKNOWN_METHOD},
                                   {"HARD", "MTHYBRID", QVNR_RDRAND_MISSING},
                                   {"hardware", "MTHYBRID", QVNR_RDRAND_MISSING},
                                   {"RDRAND", "MTHYBRID", QVNR_RDRAND_MISSING},
                                   {"trng", "MTHYBRID", QVNR_RDRAND_MISSING},
                                   {"", "MTHYBRID", 0},
                                   {"    ", "MTHYBRID", 0}};
    // The other families, each by its own name and by its aliases.
    const NameCase families[] = {{"FRY2X32", "FRY2X32", 0},
                                 {"FRY2X64", "FRY2X64", 0},
                                 {"FRY4X64", "FRY4X64", 0},
                                 {"LEHMER", "LEHMER", 0},
                                 {"MH3", "MH3", 0},
                                 {"MT", "MT64", 0},
                                 {"MT64", "MT64", 0},
                                 {"PCG", "PCG64I", 0},
                                 {"PCG32I", "PCG32I", 0},
                                 {"PCG64I", "PCG64I", 0},
                                 {"SUBKEY32", "SUBKEY32", 0},
                                 {"SUBKEY64", "SUBKEY64", 0},
                                 {"TF", "FRY4X64", 0},
                                 {"TF2", "FRY2X64", 0},
                                 {"TF4", "FRY4X64", 0},
                                 {"THREEFRY", "FRY4X64", 0},
                                 {"THREEFRY2X32", "FRY2X32", 0},
                                 {"THREEFRY2X64", "FRY2X64", 0},
                                 {"THREEFRY4X64", "FRY4X64", 0},
                                 {"XOR64", "XOR64", 0},
                                 {"XOR128", "XOR128", 0},
                                 {"XOR1024", "XOR1024", 0},
                                 {"XOR4096", "XOR4096", 0},
                                 {"XORGENS", "XORGENS", 0}};
    for (const NameCase &f : families) cases.push_back(f);
    // Guards the table itself: a line lost in an edit would otherwise go unnoticed.
    ASSERT_EQ(cases.size(), 18u + 24u);
    // Every accepted name also in lower case with blanks around it.
    std::vector<std::string> variants; // owns the texts of the added cases
    // The room is reserved in advance because the added cases keep pointers into these strings. If
    // the vector grew, the strings would move and the pointers to short texts would dangle.
    variants.reserve(cases.size());
    // The loop walks a copy, since adding to cases while iterating over it would invalidate the
    // iterator.
    const std::vector<NameCase> plain = cases;
    for (const NameCase &c : plain) {
        // An empty name stays as it is. The other 41 names each gain a variant, which makes 83
        // cases, tried narrow and wide.
        if (*c.name == 0) continue;
        std::string v = c.name;
        // The cast keeps the argument of tolower within its range where char is signed.
        for (char &ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        variants.push_back("  " + v + " ");
        cases.push_back({variants.back().c_str(), c.selected, c.code});
    }
    for (const NameCase &c : cases) {
        for (bool wide : {false, true}) {
            qvnrgen g;
            // Filled with a non-zero pattern, so that a field the selection forgot to set does not
            // pass for a null one.
            std::memset(&g, 0xCD, sizeof g);
            std::u16string w(c.name, c.name + std::strlen(c.name));
            uint32_t r =
                wide ? qvnrmethod(w.c_str(), -1, &g, QVNR_OPT_WIDE) : qvnrmethod(c.name, -1, &g, 0);
            EXPECT_EQ(r, c.code) << c.name << (wide ? " wide" : "");
            EXPECT_STREQ(g.name, c.selected) << c.name;
            EXPECT_EQ(rngtest::narrow(g.wname), c.selected) << c.name;
            EXPECT_NE(g.uniform, nullptr);
        }
    }
    // An explicit length counts characters.
    qvnrgen g;
    // The length 6 cuts the text to MT1998. Read up to its end, the name would be unknown.
    EXPECT_EQ(qvnrmethod("MT1998XYZ", 6, &g, 0), 0u);
    EXPECT_STREQ(g.name, "MT1998");
    // A null descriptor is accepted here: the call returns without having anything to fill.
    EXPECT_EQ(qvnrmethod("MT1998", 0, nullptr, 0), 0u);
    // Unknown names and the missing RDRAND are reported by the return code alone, so selection
    // adds no message of its own here.
    EXPECT_TRUE(h.messages().empty());
}

TEST(Method, SettingFallbackIsNotTrimmed) {
    FakeHost h;
    const std::u16string name = u"OSENV.VEK_RNG_METHOD";
    struct {
        // Null stands for an absent setting, which is erased and not stored as an empty text.
        const char16_t *setting;
        const char *selected;
        uint32_t code;
    } cases[] = {{u"mt1998", "MT1998", 0},
                 {u" MT1998", "MTHYBRID", QVNR_UNKNOWN_METHOD},
                 {u"MT1998 ", "MTHYBRID", QVNR_UNKNOWN_METHOD},
                 {u"xor64", "XOR64", 0},
                 {u"MT2002", "MT32", 0},
                 {nullptr, "MTHYBRID", 0}};
    for (const auto &c : cases) {
        if (c.setting)
            h.setText(name, c.setting);
        else
            h.erase(name);
        qvnrgen g;
        // No name is given, so the setting decides. Blanks make its value unknown, whereas the
        // same blanks in a caller's name are removed.
        EXPECT_EQ(qvnrmethod(nullptr, 0, &g, 0), c.code);
        EXPECT_STREQ(g.name, c.selected);
        // A name given by the caller wins over the setting.
        EXPECT_EQ(qvnrmethod("MT32", -1, &g, 0), 0u);
        EXPECT_STREQ(g.name, "MT32");
    }
}

TEST(Method, UnreadableSettingMeansTheDefault) {
    FakeHost h;
    // The scripted host answers every read of this name with the error, as opposed to reporting
    // the setting as absent.
    h.failGet[u"OSENV.VEK_RNG_METHOD"] = QV_ERR_MEMORY;
    qvnrgen g;
    // The failure does not reach the caller's return code. It shows only in the journal, as a line
    // and as a message.
    EXPECT_EQ(qvnrmethod(nullptr, -1, &g, 0), 0u);
    EXPECT_STREQ(g.name, "MTHYBRID");
    ASSERT_EQ(h.lines().size(), 1u);
    EXPECT_EQ(h.lines()[0].text, "qvNameValueGet failed for OSENV.VEK_RNG_METHOD in qvnrtget");
    EXPECT_EQ(ofCode(h, QV_ERR_MEMORY).size(), 1u);
}

TEST(Method, RdrandNeedsTheHostsProcessorBitAndTheInstruction) {
    FakeHost h;
    qvnrgen g;
    {
        // The inner blocks end one guard before the next is made; overlapping guards would undo
        // each other's functions.
        Rdrand r(true, 5, 0);
        h.cpuRdrand = false;
        EXPECT_EQ(qvnrhasrdrand(), 0);
        EXPECT_EQ(qvnrmethod("RDRAND", -1, &g, 0), QVNR_RDRAND_MISSING);
        h.cpuRdrand = true;
        EXPECT_EQ(qvnrhasrdrand(), 1);
        EXPECT_EQ(qvnrmethod("RDRAND", -1, &g, 0), 0u);
        EXPECT_STREQ(g.name, "RDRAND");
        // The record counts only if it is present, valid and has the bit set. Each condition is
        // broken in turn with the others left in order.
        h.cpuInvalid = 1;
        EXPECT_EQ(qvnrhasrdrand(), 0);
        h.cpuInvalid = 0;
        h.cpuRecord = false;
        EXPECT_EQ(qvnrhasrdrand(), 0);
        // Asking for presence must not use up a random value.
        EXPECT_EQ(gReads, 0);
    }
    {
        Rdrand r(false, 5, 0); // the processor lacks it, whatever the host says
        h.cpuRecord = true;
        h.cpuRdrand = true;
        EXPECT_EQ(qvnrhasrdrand(), 0);
        EXPECT_EQ(qvnrmethod("HARD", -1, &g, 0), QVNR_RDRAND_MISSING);
    }
}

TEST(Method, InitNoteWhenInformationIsShown) {
    FakeHost h;
    // The default threshold hides this note, so it is lowered first.
    h.setText(u"OSENV.VEK_RNG_MESSAGES", u"INFO");
    qvnrgen g;
    qvnrmethod("MT1998", -1, &g, 0);
    auto notes = ofCode(h, QVNR_MSG_INIT);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].level, 2);
    EXPECT_EQ(notes[0].text, "1998 32-bit Mersenne Twister");
    // The size message comes from this call and not from the selection, so it has to be looked for
    // afterwards.
    EXPECT_EQ(g.statesize(), 2500u);
    auto size = ofCode(h, QVNR_MSG_STATESIZE);
    ASSERT_EQ(size.size(), 1u);
    EXPECT_EQ(size[0].text, "MT1998|2500");
}

// ---- seeds ----

TEST(Seeds, DebugSettingFixesAutomaticSeeds) {
    FakeHost h;
    Rdrand r(true, 1234567, 0);
    h.cpuRdrand = true;
    h.setDouble(u"qvbug.RNGSEED", 7.0);
    EXPECT_EQ(qvnrseed64(), 7u);
    EXPECT_EQ(qvnrseed32(), 7);
    // With the debug setting in place, neither the clock nor RDRAND may be touched, or runs would
    // not be repeatable.
    EXPECT_EQ(h.clockReads, 0);
    EXPECT_EQ(gReads, 0);
    // 2^32 is a good 64-bit seed, but its low half is 0, and 0 is not a usable 32-bit seed.
    h.setDouble(u"qvbug.RNGSEED", 4294967296.0);
    EXPECT_EQ(qvnrseed64(), 4294967296u);
    EXPECT_EQ(qvnrseed32(), 1234567); // low half zero: on to RDRAND
    h.setDouble(u"qvbug.RNGSEED", 3000000000.0);
    // 3000000000 is above 2^31 and comes back as a negative int32_t, so the bits are compared as
    // unsigned.
    EXPECT_EQ(static_cast<uint32_t>(qvnrseed32()), 0xB2D05E00u);
    h.setDouble(u"qvbug.RNGSEED", -1.0);
    EXPECT_EQ(qvnrseed64(), ~0ull);
}

TEST(Seeds, ZeroMissingAndNegativeSeedsAreAutomatic) {
    FakeHost h;
    // The debug setting makes the automatic seed known. A seed that counts as not given must then
    // lead to the same state as an explicit 8193.
    h.setDouble(u"qvbug.RNGSEED", 8193.0);
    for (qvnrinitfn init : {qvnrmt1998init, qvnrmt2002init, qvnrmthybridinit}) {
        qvnrgen g = rngtest::descriptor(init);
        qvnrmt32state want, got;
        g.seed32(&want, 8193);
        g.seed32(&got, 0);
        EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << g.name;
        g.seed64(&got, 0);
        EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << g.name;
        for (double d : {qvMissing(), 0.0, -5.0}) {
            g.seeddouble(&got, d);
            EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << g.name << " " << d;
        }
    }
}

TEST(Seeds, RdrandValues) {
    FakeHost h;
    h.cpuRdrand = true;
    // Values above 2048 lose their low 11 bits: 2049 >> 11 = 1 and 2^40 >> 11 = 2^29. 2048 itself
    // and 1 are kept, so a small value does not turn into 0.
    struct {
        uint64_t value;
        uint64_t seed64;
    } cases[] = {{2048, 2048}, {2049, 1}, {1ull << 40, 1ull << 29}, {1, 1}};
    for (const auto &c : cases) {
        Rdrand r(true, c.value, 0);
        EXPECT_EQ(qvnrseed64(), c.seed64);
        EXPECT_EQ(h.clockReads, 0);
    }
    {
        Rdrand r(true, 0x80000000u, 0); // low 31 bits zero: never a seed of 0
        EXPECT_NE(qvnrseed32(), 0);
        // RDRAND did answer, but its value was no use as a seed, and the clock had to step in.
        EXPECT_GT(h.clockReads, 0);
    }
    {
        Rdrand r(true, 0xFFFFFFFFu, 0);
        EXPECT_EQ(qvnrseed32(), 1);
    }
    {
        Rdrand r(true, 0x12345678u, 3); // three failures, then success
        EXPECT_EQ(qvnrseed32(), 0x12345678);
        EXPECT_EQ(gReads, 4);
    }
    {
        Rdrand r(true, 5, -1); // never succeeds: bounded, then the clock
        // Earlier blocks have already read the clock, so the count starts afresh for the check
        // below.
        h.clockReads = 0;
        EXPECT_NE(qvnrseed64(), 0u);
        // The number of tries is bounded, so a processor whose instruction always fails cannot
        // hang the seeding.
        EXPECT_EQ(gReads, QVNR_RDRAND_TRIES);
        EXPECT_GT(h.clockReads, 0);
    }
}

TEST(Seeds, ClockSeeds) {
    FakeHost h;
    // Without RDRAND and without a debug setting the clock is the only source left.
    Rdrand r(false, 0, 0);
    std::vector<double> ticks = {1.0, 1.5};
    size_t at = 0;
    // The index stops at the last entry, so the clock stands still at 1.5 once the script is used
    // up. The counter is captured by reference, which lets the test rewind it.
    h.clock = [&] { return ticks[std::min(at++, ticks.size() - 1)]; };
    // dt = 0.5, x = (1 + 2^-50) * 1.5 / 0.5, whose whole part is 3.
    EXPECT_EQ(qvnrseed32(), 3);
    at = 0;
    // The clock in nanoseconds, the host's entropy and the thread number are added up, so threads
    // seeding at the same moment differ. The thread number is doubled and one added, which makes
    // its share odd.
    const uint64_t x = static_cast<uint64_t>(1.5 * 1e9) + h.entropy + 2 * h.threadNumber + 1;
    EXPECT_EQ(qvnrseed64(), fmix64(x) >> 11);
    // A clock that never changes ends the poll after ten million re-reads.
    h.clock = [] { return 12345.0; };
    h.clockReads = 0;
    EXPECT_EQ(qvnrseed32(), 12345);
    // One first reading and then the bounded poll. The seed falls back to the reading itself, here
    // 12345.
    EXPECT_EQ(h.clockReads, 1 + 10000000);
    h.clock = [] { return 0.0; };
    EXPECT_EQ(qvnrseed32(), 1); // never 0
}

TEST(Seeds, DoubleSeeds) {
    FakeHost h;
    const uint64_t max64 = ~0ull;
    // Whole seeds up to and including maxseed are kept. Others are rebuilt from the fraction of
    // their mantissa: 2.5 = 1.25 * 2 gives 0.25 * 2^53 = 2^51, or 0.25 * 2^32 = 2^30 for the
    // smaller range, and 5 = 1.25 * 4 with a largest seed of 3 gives 0.25 * 4 = 1. A fraction of
    // 0, as in 0.5 or 2^64, ends as 1. A result of 0 asks for an automatic seed.
    struct {
        double d;
        uint64_t maxseed;
        double want;
    } cases[] = {{42.0, 42, 42.0},
                 {42.0, max64, 42.0},
                 {2.5, max64, 0x1p51},
                 {2.5, 0xFFFFFFFFu, 0x1p30},
                 {5.0, 3, 1.0},
                 {0.5, 0xFFFFFFFFu, 1.0},
                 {-1.0, max64, 0.0},
                 {0.0, max64, 0.0},
                 {0x1p64, max64, 1.0},
                 {qvMissing(), max64, 0.0},
                 {std::nan(""), max64, 0.0}};
    for (const auto &c : cases)
        EXPECT_EQ(qvnrdseed(c.d, c.maxseed), c.want) << c.d << " " << c.maxseed;
    EXPECT_TRUE(h.messages().empty());
    // A largest seed below 2 cannot hold the mapping: error 0x8C7FE819.
    double v = qvnrdseed(2.5, 1);
    auto errs = ofCode(h, QVNR_MSG_DSEED_RANGE);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].level, 4);
    // Only the seed and the limit are compared; the third argument, the mapped result, is left
    // open.
    EXPECT_EQ(errs[0].text.substr(0, 6), "2.5|1|");
    EXPECT_GT(v, 1.0);
}

// ---- the stream ----

std::unique_ptr<qvnrstream> zeroStream() {
    auto s = std::make_unique<qvnrstream>();
    std::memset(s.get(), 0, sizeof *s);
    return s;
}

TEST(Stream, ZeroFilledStreamTakesMthybridAndAnAutomaticSeed) {
    FakeHost h;
    auto s = zeroStream();
    EXPECT_EQ(qvnrstreamopen(s.get()), 0);
    EXPECT_EQ(s->status, 0u);
    EXPECT_STREQ(s->gen->name, "MTHYBRID");
    // The stream points into itself, at its own descriptor and state area. A bytewise copy would
    // therefore go on using the first stream's generator.
    EXPECT_EQ(s->gen, &s->embedded);
    EXPECT_EQ(s->state, s->statearea);
    EXPECT_NE(s->seed, 0u);
    EXPECT_EQ(s->magic1, 123456789u);
    EXPECT_EQ(s->magic2, 987654321u);
    EXPECT_EQ(s->ready, 1);
    EXPECT_EQ(s->statesize, 2500u);
    // After the set-up the method points at the descriptor's own name, no longer at the caller's
    // text.
    EXPECT_EQ(s->method, static_cast<const void *>(s->embedded.name));
    EXPECT_EQ(s->msgobj, h.host()->defaultJournal);
    EXPECT_EQ(rngtest::narrow(s->wname), "MTHYBRID");
    EXPECT_EQ(s->seedcopy, s->seed);
    // A 32-bit generator hashes the seed with the 32-bit mixer. The 64-bit case is checked with
    // the packed stream numbers.
    EXPECT_EQ(s->seedhash, fmix32(static_cast<uint32_t>(s->seed)));
    EXPECT_TRUE(h.records.empty());
    // The two levels answer a null stream differently: open returns 1, the others an error code.
    EXPECT_EQ(qvnrstreamopen(nullptr), 1);
    EXPECT_EQ(qvnrstreaminit(nullptr), QV_ERR_MEMORY);
    EXPECT_EQ(qvnrstreamseed(nullptr), QV_ERR_MEMORY);
}

TEST(Stream, GivenSeedDrawsMt1998ThroughSlot18) {
    FakeHost h;
    auto s = zeroStream();
    // 12345 leaves the remainder 4153 modulo 8192, so MTHYBRID fills its array the 1998 way and
    // MT1998 can serve as the reference.
    s->dseed = 12345.0;
    ASSERT_EQ(qvnrstreamopen(s.get()), 0);
    EXPECT_EQ(s->seed, 12345u);
    qvnrgen ref = rngtest::descriptor(qvnrmt1998init);
    qvnrmt32state st;
    ref.seed32(&st, 12345);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(s->variates.uniform(s.get()), ref.next32(&st) * 0x1p-32) << i;
    std::vector<double> v(500);
    // The stream writes into the caller's buffer, which must hold at least n doubles for the whole
    // call.
    s->out = v.data();
    s->n = 500;
    ASSERT_EQ(s->variates.uniformvec(s.get()), 0);
    // The reference is not re-seeded here: the vector has to go on exactly where the 2000 single
    // draws stopped.
    for (double x : v) ASSERT_EQ(x, ref.next32(&st) * 0x1p-32);
    // A second set-up re-seeds and restarts the sequence.
    ASSERT_EQ(qvnrstreaminit(s.get()), 0u);
    ref.seed32(&st, 12345);
    EXPECT_EQ(s->variates.uniform(s.get()), ref.next32(&st) * 0x1p-32);
    EXPECT_TRUE(h.records.empty());
}

TEST(Stream, DebugSeedMakesAutomaticSeedsDeterministic) {
    FakeHost h;
    h.setDouble(u"qvbug.RNGSEED", 8193.0);
    auto a = zeroStream(), b = zeroStream();
    qvnrstreamopen(a.get());
    // Two streams opened one after the other would normally get different automatic seeds.
    qvnrstreamopen(b.get());
    EXPECT_EQ(a->seed, 8193u);
    EXPECT_EQ(std::memcmp(a->statearea, b->statearea, 2500), 0);
}

TEST(Stream, SeedMappingWarningAndNegativeSeed) {
    FakeHost h;
    h.setText(u"OSENV.VEK_RNG_MESSAGES", u"WARN");
    auto s = zeroStream();
    s->dseed = 2.5;
    qvnrstreamopen(s.get());
    EXPECT_EQ(s->seed, 1073741824u);
    // The mapped seed is a warning and no failure, so the status stays 0.
    EXPECT_EQ(s->status, 0u);
    auto w = ofCode(h, QVNR_MSG_SEED_MAPPED);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].level, 3);
    EXPECT_EQ(w[0].text, "2.5|4294967295|MTHYBRID|1073741824|1073741824");
    h.clear();
    auto t = zeroStream();
    t->dseed = -3.0;
    h.setDouble(u"qvbug.RNGSEED", 99.0);
    qvnrstreamopen(t.get());
    EXPECT_EQ(t->seed, 99u);
    // A negative seed asks for an automatic one, so there is nothing to warn about.
    EXPECT_TRUE(h.messages().empty());
    auto m = zeroStream();
    m->dseed = qvMissing();
    qvnrstreamopen(m.get());
    EXPECT_EQ(m->seed, 99u);
    // The missing value is replaced by 0 in the stream itself, which also means automatic.
    EXPECT_EQ(m->dseed, 0.0);
}

TEST(Stream, NamedMethodNoteOnceAndReseedWithoutReselection) {
    FakeHost h;
    h.setText(u"OSENV.VEK_RNG_MESSAGES", u"NOTE");
    auto s = zeroStream();
    s->method = "mt1998";
    s->dseed = 5.0;
    ASSERT_EQ(qvnrstreamopen(s.get()), 0);
    EXPECT_STREQ(s->gen->name, "MT1998");
    EXPECT_EQ(s->options & 0x6u, 0x6u);
    auto notes = ofCode(h, QVNR_MSG_NOTE_SEED);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].level, 2);
    EXPECT_EQ(notes[0].text, "1998 32-bit Mersenne Twister|5|5");
    h.clear();
    // The method is left alone and only the seed changes. The set-up then re-seeds the selected
    // generator, and the note about it is not repeated.
    s->dseed = 777.0;
    ASSERT_EQ(qvnrstreaminit(s.get()), 0u);
    EXPECT_EQ(s->seed, 777u);
    EXPECT_STREQ(s->gen->name, "MT1998");
    EXPECT_TRUE(h.messages().empty());
    // A new method by the caller, as QVChar text: selected, noted again.
    s->method = u"MT32";
    // The method is an untyped pointer, so this option is the only sign that the text is made of
    // 16-bit characters.
    s->options |= QVNR_OPT_WIDE;
    s->stream = 9;
    ASSERT_EQ(qvnrstreaminit(s.get()), 0u);
    EXPECT_STREQ(s->gen->name, "MT32");
    notes = ofCode(h, QVNR_MSG_NOTE_STREAM);
    ASSERT_EQ(notes.size(), 1u);
    // The seed is still 777, since dseed was not changed, and the seed and the stream number each
    // appear twice as arguments.
    EXPECT_EQ(notes[0].text, "2002 32-bit Mersenne Twister|777|777|9|9");
}

TEST(Stream, UnknownMethodKeepsTheFirstProblem) {
    FakeHost h;
    auto s = zeroStream();
    s->method = "XOR6";
    s->dstream = -1.0;
    EXPECT_EQ(qvnrstreamopen(s.get()), 0); // ready despite the problems
    // The status keeps the unknown method although the bad stream number came later. The second
    // problem still gets its own message.
    EXPECT_EQ(s->status, QVNR_UNKNOWN_METHOD);
    EXPECT_STREQ(s->gen->name, "MTHYBRID");
    auto e = ofCode(h, QVNR_MSG_DSTREAM_RANGE);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].level, 4);
    EXPECT_EQ(e[0].text, "-1|4294967295|MTHYBRID");
}

struct StreamCase {
    // The stream number can be given as a double or as an integer; the two fields are checked
    // separately and have their own messages.
    double dstream;
    uint64_t stream;
    uint32_t status;
    // Zero means that no message is expected at all.
    uint32_t message;
};

TEST(Stream, StreamNumbersChecked) {
    // The largest number is 2^32 - 1. A missing dstream counts as not given, so the integer 7
    // applies, while an ordinary NaN is refused as out of range.
    const StreamCase cases[] = {
        {0.0, 0, 0, 0},
        {4294967295.0, 0, 0, 0},
        {-1.0, 0, QVNR_STREAM_RANGE, QVNR_MSG_DSTREAM_RANGE},
        {2.5, 0, QVNR_STREAM_RANGE, QVNR_MSG_DSTREAM_RANGE},
        {4294967296.0, 0, QVNR_STREAM_RANGE, QVNR_MSG_DSTREAM_RANGE},
        {std::nan(""), 0, QVNR_STREAM_RANGE, QVNR_MSG_DSTREAM_RANGE},
        {0.0, 4294967296ull, QVNR_STREAM_RANGE, QVNR_MSG_STREAM_RANGE},
        {qvMissing(), 7, 0, 0},
    };
    for (const StreamCase &c : cases) {
        // A fresh host for each case, so that the message count starts at zero.
        FakeHost h;
        auto s = zeroStream();
        s->dseed = 3;
        s->dstream = c.dstream;
        s->stream = c.stream;
        EXPECT_EQ(qvnrstreamopen(s.get()), 0);
        EXPECT_EQ(s->status, c.status) << c.dstream << " " << c.stream;
        EXPECT_EQ(h.messages().size(), c.message ? 1u : 0u);
        if (c.message) {
            EXPECT_EQ(h.messages()[0].code, c.message);
        }
    }
}

// A generator that repeats one output gives no random numbers: the stream reports it at its
// set-up, and when a draw finds no usable output (a state set to 0 after the set-up). SUBKEY
// with the key 0 of a zeroed area and no stream number takes a fixed key instead.
TEST(Stream, StuckGeneratorIsReported) {
    struct Case {
        const char *method;
        double dseed;
        uint64_t stream;
        uint32_t status;
    };
    const Case cases[] = {
        {"SUBKEY32", 1.0, 0, 0},  {"SUBKEY64", 1.0, 0, 0}, {"SUBKEY32", 1.0, 3, 0},
        {"SUBKEY64", 77.0, 5, 0}, {"MH3", 1.0, 0, 0},      {"XOR64", 9.0, 0, 0},
        {"MTHYBRID", 1.0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        FakeHost h;
        auto s = zeroStream();
        s->method = c.method;
        s->dseed = c.dseed;
        s->stream = c.stream;
        EXPECT_EQ(qvnrstreamopen(s.get()), 0);
        EXPECT_EQ(s->status, c.status);
        const auto e = ofCode(h, QVNR_MSG_GEN_STUCK);
        ASSERT_EQ(e.size(), c.status ? 1u : 0u);
        if (c.status) {
            EXPECT_EQ(e[0].level, 4);
            EXPECT_EQ(e[0].text, c.method);
        }
    }
    // SUBKEY64 with key 1 set up fine; its state then set to 0 with the key 0: the draw gives
    // the missing value and the stream reports it, once.
    FakeHost h;
    auto s = zeroStream();
    s->method = "SUBKEY64";
    s->dseed = 5.0;
    s->stream = 1;
    // The set-up has to succeed first, so that the report further down can only come from the
    // draw.
    ASSERT_EQ(qvnrstreamopen(s.get()), 0);
    ASSERT_EQ(s->status, 0u);
    std::memset(s->statearea, 0, 16);
    // The bits are compared because a NaN would be unequal even to itself.
    EXPECT_EQ(qvBitsOf(s->variates.uniform(s.get())), QV_MISSING_BITS);
    EXPECT_EQ(s->status, QVNR_GEN_STUCK);
    s->variates.gamma(s.get(), 2.0); // further stuck draws keep the report, without a repeat
    EXPECT_EQ(s->status, QVNR_GEN_STUCK);
    EXPECT_EQ(ofCode(h, QVNR_MSG_GEN_STUCK).size(), 1u);
}

// SUBKEY streams opened without a stream number, whole and fractional seeds (0.5 maps to 1):
// varying uniforms in (0, 1) and finite normal, Cauchy and lognormal variates (they once were
// the missing value of a constant output), a vector of them in well under a second.
TEST(Stream, SubkeyWithoutStreamDraws) {
    for (const char *method : {"SUBKEY32", "SUBKEY64"}) {
        for (double seed : {0.5, 0.25, 1.5, 3.0, 12345.0}) {
            SCOPED_TRACE(testing::Message() << method << " seed " << seed);
            FakeHost h;
            auto s = zeroStream();
            s->method = method;
            s->dseed = seed;
            ASSERT_EQ(qvnrstreamopen(s.get()), 0);
            EXPECT_EQ(s->status, 0u);
            // Lies outside (0, 1), so the first uniform cannot be equal to it by chance.
            double last = -1.0;
            for (int i = 0; i < 100; ++i) {
                const double u = s->variates.uniform(s.get());
                EXPECT_TRUE(u > 0.0 && u < 1.0) << u;
                EXPECT_NE(u, last);
                last = u;
                EXPECT_TRUE(std::isfinite(s->variates.normal(s.get())));
                EXPECT_TRUE(std::isfinite(s->variates.cauchy(s.get())));
                EXPECT_TRUE(std::isfinite(s->variates.lognormal(s.get())));
            }
            // The time limit on this vector is there to notice draws that keep being rejected,
            // which single finite values would not show.
            std::vector<double> out(100000);
            s->n = static_cast<int64_t>(out.size());
            s->out = out.data();
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(s->variates.normalvec(s.get()), 0);
            EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                      1.0);
            for (double v : out) ASSERT_TRUE(std::isfinite(v));
        }
    }
}

// A constant output (a state and key set to 0 after the set-up): the polar draws see their
// first rejected pair again and give the missing value at once, with the stream reporting it.
TEST(Stream, PolarDrawsOnAConstantOutputStop) {
    FakeHost h;
    auto s = zeroStream();
    s->method = "SUBKEY64";
    s->dseed = 5.0;
    ASSERT_EQ(qvnrstreamopen(s.get()), 0);
    const uint64_t top = 1ull << 63; // uniform 0.5: x1 = x2 = 0, a rejected pair
    std::memset(s->statearea, 0, 16);
    // The first 8 bytes hold the state and the next 8 the key, which stays 0. Every output is then
    // the same word.
    std::memcpy(s->statearea, &top, 8);
    const auto t0 = std::chrono::steady_clock::now();
    // The polar method divides by x1^2 + x2^2, which is 0 for this pair, so it must reject it.
    // Without a stop it would ask for another pair forever.
    EXPECT_EQ(qvBitsOf(s->variates.normal(s.get())), QV_MISSING_BITS);
    EXPECT_EQ(qvBitsOf(s->variates.cauchy(s.get())), QV_MISSING_BITS);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.1);
    EXPECT_EQ(s->status, QVNR_GEN_STUCK);
}

TEST(Stream, StreamAndSubstreamReachTheGenerator) {
    FakeHost h;
    auto s = zeroStream();
    s->dseed = 1000;
    s->stream = 3;
    s->substream = 4;
    ASSERT_EQ(qvnrstreamopen(s.get()), 0);
    qvnrgen g = rngtest::descriptor(qvnrmthybridinit);
    qvnrmt32state st;
    g.seed32(&st, 1000);
    // The stream applies the substream first and the stream number second. The order is part of
    // the result, because each step rehashes the words left by the one before.
    g.substream32(&st, 4);
    g.stream32(&st, 3);
    EXPECT_EQ(std::memcmp(&st, s->statearea, sizeof st), 0);
    // A substream beyond 32 bits would alias: refused with the range error.
    s->substream = 1ull << 32;
    EXPECT_EQ(qvnrstreaminit(s.get()), QVNR_STREAM_RANGE);
}

// A stand-in generator shape: the embedded descriptor with capabilities switched off, to
// drive the set-up paths of families without seeds or streams.
uint64_t gPacked = 0;
int gStreamCalls = 0;
// Records the number and changes no state, so a test can see exactly what the set-up passes on.
// The value is widened so that both widths share one variable.
uint32_t recordStream32(void *, uint32_t t) {
    gPacked = t;
    ++gStreamCalls;
    return 0;
}
uint32_t recordStream64(void *, uint64_t t) {
    gPacked = t;
    ++gStreamCalls;
    return 0;
}

TEST(Stream, PackedStreamNumbersOfGeneratorsWithoutSubstreams) {
    FakeHost h;
    struct {
        int outbits;
        uint64_t stream, substream;
        // The stream number sits above the substream, at bit 21 for 32-bit generators and at bit
        // 43 for 64-bit ones: 1024 << 21 is 0x80000000, and with 5 it gives 0x80000005. The third
        // row shows why the range matters: stream 1 with substream 2^21 packs to 2^21, the same as
        // stream 1 alone.
        uint64_t packed;
        uint32_t status;
        const char *args;
    } cases[] = {
        {32, 1023, 5, (1023ull << 21) | 5, 0, nullptr},
        {32, 1024, 5, 0x80000005u, QVNR_STREAM_RANGE, "1024|1023|MTHYBRID"},
        {32, 1, 1u << 21, 1u << 21, QVNR_STREAM_RANGE, "2097152|2097151|MTHYBRID"},
        {64, 0xFFFFF, 7, (0xFFFFFull << 43) | 7, 0, nullptr},
        {64, 0x100000, 7, (1ull << 63) | 7, QVNR_STREAM_RANGE, "1048576|1048575|MTHYBRID"},
    };
    for (const auto &c : cases) {
        auto s = zeroStream();
        s->dseed = 3;
        // The stream is opened normally first. Since the method stays the same, the next set-up
        // keeps the descriptor as altered below and does not select it afresh.
        ASSERT_EQ(qvnrstreamopen(s.get()), 0);
        h.clear();
        s->embedded.flags &= ~static_cast<uint32_t>(QVNR_HAS_SUBSTREAMS);
        s->embedded.outbits = c.outbits;
        s->embedded.stream32 = recordStream32;
        s->embedded.stream64 = recordStream64;
        // The limit is lifted, so that only the packing itself can refuse a number.
        s->embedded.maxstream = ~0ull;
        s->stream = c.stream;
        s->substream = c.substream;
        gStreamCalls = 0;
        EXPECT_EQ(qvnrstreaminit(s.get()), c.status);
        // The number is passed on once even when it is out of range; the status tells the caller
        // about it.
        EXPECT_EQ(gStreamCalls, 1);
        EXPECT_EQ(gPacked, c.packed);
        auto e = ofCode(h, QVNR_MSG_STREAM_RANGE);
        ASSERT_EQ(e.size(), c.args ? 1u : 0u);
        if (c.args) {
            EXPECT_EQ(e[0].text, c.args);
        }
        if (c.outbits == 64) {
            EXPECT_EQ(s->seedhash, static_cast<uint32_t>(fmix64(s->seed)));
        }
    }
}

TEST(Stream, GeneratorsWithoutSeedsOrStreamsRefuseThem) {
    FakeHost h;
    h.setText(u"OSENV.VEK_RNG_MESSAGES", u"WARN");
    auto s = zeroStream();
    s->dseed = 3;
    ASSERT_EQ(qvnrstreamopen(s.get()), 0);
    h.clear();
    // Both flags go, since with either left the stream number could still be taken in some form.
    s->embedded.flags &= ~static_cast<uint32_t>(QVNR_HAS_STREAMS | QVNR_HAS_SUBSTREAMS);
    s->stream = 5;
    EXPECT_EQ(qvnrstreaminit(s.get()), QVNR_STREAM_REFUSED);
    auto w = ofCode(h, QVNR_MSG_STREAM_IGNORED);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].text, "5|MTHYBRID");
    h.clear();
    // Withdrawn so that the refusal below can only be about the seed.
    s->stream = 0;
    s->embedded.flags &= ~static_cast<uint32_t>(QVNR_CAN_SEED);
    s->dseed = 11;
    EXPECT_EQ(qvnrstreaminit(s.get()), QVNR_SEED_REFUSED);
    w = ofCode(h, QVNR_MSG_SEED_IGNORED);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].text, "11|MTHYBRID");
}

TEST(Dump, StateDumpLines) {
    FakeHost h;
    qvnrgen g = rngtest::descriptor(qvnrmthybridinit);
    qvnrmt32state st;
    g.seed32(&st, 8192);
    // One more than the 624 words: the last item is the position, and 624 is 270 in hexadecimal.
    // 625 items at four a line take 157 lines, with nothing left to omit.
    g.dump32(&st, 625);
    auto lines = h.lines();
    ASSERT_EQ(lines.size(), 157u);
    char want[128];
    std::snprintf(want, sizeof want, "     0: %8x    1: %8x    2: %8x    3: %8x", st.mt[0],
                  st.mt[1], st.mt[2], st.mt[3]);
    EXPECT_EQ(lines[0].text, want);
    EXPECT_EQ(lines[0].level, 0);
    EXPECT_EQ(lines[156].text, "   624:      270");
    h.clear();
    g.dump64(&st, 0);
    ASSERT_EQ(h.lines().size(), 1u);
    EXPECT_EQ(h.lines()[0].text, "        Further elements omitted.");
    h.clear();
    g.dump64(&st, 5);
    lines = h.lines();
    ASSERT_EQ(lines.size(), 3u);
    uint64_t w4;
    // The fifth 64-bit word starts at the ninth 32-bit one, 32 bytes into the array.
    std::memcpy(&w4, &st.mt[8], 8);
    std::snprintf(want, sizeof want, "     4: %16llx", static_cast<unsigned long long>(w4));
    EXPECT_EQ(lines[1].text, want);
    EXPECT_EQ(lines[2].text, "        Further elements omitted.");
    h.clear();
    // A count beyond the array is cut to its 312 words, so 312 / 4 = 78 lines.
    g.dump64(&st, 1000);
    EXPECT_EQ(h.lines().size(), 78u); // 312 words, four a line, no omission line
}

} // namespace

namespace {

// Asks the processor directly and not through the library, so the library's own check has
// something independent to be compared with. On other architectures the answer is no.
bool cpuidRdrand() {
#if defined(__x86_64__)
    unsigned a, b, c, d;
    // Leaf 1 reports RDRAND in bit 30 of ecx. All four registers are named as outputs because
    // cpuid overwrites them all.
    __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
    return (c >> 30) & 1u;
#else
    return false;
#endif
}

TEST(Rdrand, RealInstructionWhereTheProcessorHasIt) {
    if (!cpuidRdrand()) GTEST_SKIP() << "no RDRAND on this processor";
    FakeHost h;
    // The instruction alone is not enough; the host's record has to report it too.
    h.cpuRdrand = true;
    EXPECT_EQ(qvnrhasrdrand(), 1);
    uint64_t orAll = 0;
    // A single value may be 0, through a failed read or by chance. Eight zeros in a row would mean
    // that the instruction gives nothing.
    for (int i = 0; i < 8; ++i) orAll |= qvnrrdrandread64();
    EXPECT_NE(orAll, 0u);
    EXPECT_NE(qvnrseed32(), 0);
    EXPECT_EQ(h.clockReads, 0); // RDRAND answered, the clock was not needed
}

TEST(Rdrand, ProcessorCheckIsSafeFromManyThreads) {
    // No host: presence comes from the processor check alone, made once.
    std::vector<std::thread> threads;
    // The threads hold a reference to this counter and are joined before it goes out of scope. The
    // join also orders the final load, so relaxed additions are enough.
    std::atomic<int> present{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                uint64_t v = qvnrrdrandread64();
                if (v != 0) present.fetch_add(1, std::memory_order_relaxed);
            }
        });
    for (auto &t : threads) t.join();
    if (!cpuidRdrand()) {
        EXPECT_EQ(present.load(), 0);
    } else {
        // Not compared with 4 * 100, since a single read may fail and return 0 even where the
        // instruction exists.
        EXPECT_GT(present.load(), 0);
    }
}

} // namespace

} // namespace test_stream
