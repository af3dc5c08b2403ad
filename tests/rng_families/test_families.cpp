// The XORSHIFT, XORGENS, PCG, subtract-key, LEHMER and MH3 families: descriptors, raw
// sequences against big-integer transcriptions of the published recurrences
// (tests/data/rng2_families.txt, tools/oracles/rng2_families.py), the uniform forms on
// each family's step, set-state, dumps and the degenerate states.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <tuple>

#include "fake_host.h"
#include "fam_util.h"
#include "qvmissing.h"

namespace test_families {

using rng2::Gen;

namespace {

// Drives each generator family through its descriptor: an init fills the function table, and the
// tests then seed, step, convert and dump through those pointers on a raw state area. Many checks
// run two Gen objects seeded alike, take a floating value from one and raw outputs from the other,
// and compare the results and the states, so a form that takes one step too many or too few shows
// up. Seeding comes before the stream choice, because PCG seeding drops the stream. Other tests
// write or read state words directly to reach layouts and edge states that normal seeding does not
// give.
struct Expect {
    const char *name;
    const char *desc; // null: none
    int32_t outbits;
    uint64_t keybytes;
    uint64_t maxseed;
    uint64_t maxstream;
    uint32_t flags;
    uint64_t statesize;
    bool seek32, seek64, native;
};

constexpr uint64_t k64 = UINT64_MAX, k32 = 0xFFFFFFFFu;
// Rows are matched to rng2::families() by position, so a new family needs a row at the same place
// in both lists. State sizes can exceed the key bytes: XOR1024 has 128 bytes of key words and an
// index behind them, 136 in all.
const Expect kExpect[] = {
    {"XOR64", "64-bit XORSHIFT64*", 64, 8, k64, 0, 0x1017, 8, false, false, false},
    {"XOR128", "64-bit XORSHIFT128+", 64, 16, k64, 0, 0x1017, 16, false, false, false},
    {"XOR1024", "64-bit XORSHIFT1024*", 64, 128, k64, 0, 0x1017, 136, false, false, false},
    {"XOR4096", "64-bit XORSHIFT4096*", 64, 512, k64, 0, 0x1017, 520, false, false, false},
    {"XORGENS", "64-bit XORGENS*", 64, 0, k64, 0, 0x1013, 528, false, false, false},
    {"FRY2X64", "64-bit Random123 2x64-bit Threefry", 64, 16, k64, k64, 0x1557, 56, false, true,
     false},
    {"FRY2X32", "32-bit Random123 2x32-bit Threefry", 32, 8, k32, k32, 0x0AAF, 28, true, false,
     false},
    {"FRY4X64", "64-bit Random123 4x64-bit Threefry", 64, 32, k64, k64, 0x1557, 104, false, true,
     false},
    {"SUBKEY32", "32-bit Subtract Key", 32, 4, k32, k32, 0x082F, 8, false, false, false},
    {"SUBKEY64", "64-bit Subtract Key", 64, 8, k64, k64, 0x1057, 16, false, false, false},
    {"LEHMER", nullptr, 31, 0, k32, 0, 0x080A, 4, false, false, true},
    {"PCG64I", "64-bit PCG64i", 64, 8, k64, 0x7FFFFFFFFFFFFFFFull, 0x1057, 16, false, false, false},
    {"PCG32I", "32-bit PCG32i", 32, 4, k32, 0x7FFFFFFFu, 0x082F, 8, false, false, false},
    {"MH3", "64-bit Murmur Hash 3", 64, 8, k64, 0, 0x1017, 8, false, false, false},
    {"MT64", "64-bit Mersenne Twister", 64, 2496, k64, k64, 0x1157, 2504, false, false, false},
};

TEST(Families, DescriptorsFollowTheFamilyTable) {
    rngtest::FakeHost host;
    // The loop indexes both lists with one counter, so unequal lengths must stop the test here.
    ASSERT_EQ(std::size(kExpect), rng2::families().size());
    for (size_t f = 0; f < std::size(kExpect); ++f) {
        const Expect &e = kExpect[f];
        SCOPED_TRACE(e.name);
        qvnrgen g;
        std::memset(&g, 0xA5, sizeof g); // the init must clear everything it does not set
        rng2::families()[f].init(&g, 0);
        EXPECT_EQ(g.namesize, 16u);
        EXPECT_EQ(g.descsize, 64u);
        EXPECT_STREQ(g.name, e.name);
        // A family without a description must still leave an empty, terminated string, not the
        // 0xA5 fill.
        EXPECT_STREQ(g.desc, e.desc ? e.desc : "");
        // The bound includes the terminator, so an unterminated wide name fails too.
        for (size_t i = 0; i <= std::strlen(e.name); ++i)
            EXPECT_EQ(g.wname[i], static_cast<char16_t>(e.name[i]));
        EXPECT_EQ(g.outbits, e.outbits);
        EXPECT_EQ(g.keybytes, e.keybytes);
        EXPECT_EQ(g.keybits, 8 * e.keybytes);
        EXPECT_EQ(g.maxseed, e.maxseed);
        EXPECT_EQ(g.maxstream, e.maxstream);
        EXPECT_EQ(g.flags, e.flags);
        // Fatal on null, since the next check calls through the pointer.
        ASSERT_NE(g.statesize, nullptr);
        EXPECT_EQ(g.statesize(), e.statesize);
        // Always present.
        for (auto p :
             {(void *)g.dump32, (void *)g.dump64, (void *)g.setstate, (void *)g.seed32,
              (void *)g.seed64, (void *)g.seeddouble, (void *)g.stream32, (void *)g.stream64,
              (void *)g.streamdouble, (void *)g.substream32, (void *)g.substream64,
              (void *)g.next32, (void *)g.next64, (void *)g.uniform, (void *)g.uniformplain})
            EXPECT_NE(p, nullptr);
        EXPECT_EQ(g.reserved, nullptr);
        // The seek pointers are optional: FRY2X32 has only the 32-bit one, the two 64-bit Threefry
        // families only the 64-bit one, and the rest have neither. Callers have to test for null.
        EXPECT_EQ(g.seek32 != nullptr, e.seek32);
        EXPECT_EQ(g.seek64 != nullptr, e.seek64);
        EXPECT_EQ(g.uniformnative != nullptr, e.native);
        // LEHMER with its 31 bits counts as narrow and so carries the 32-bit forms.
        const bool narrow = e.outbits <= 32;
        for (auto p :
             {g.uniform32open, g.uniform32odd, g.uniform32oc, g.uniform32co, g.uniform32cc})
            EXPECT_EQ(p != nullptr, narrow);
        for (auto p : {g.uniform53open, g.uniform53odd, g.uniform53oc, g.uniform53co, g.uniform53cc,
                       g.uniform64open, g.uniform64odd, g.uniform64oc, g.uniform64co, g.uniform64cc,
                       g.uniformfull})
            EXPECT_EQ(p != nullptr, !narrow);
        // The default form excludes both ends. The plain form differs by width: narrow families
        // exclude 1, while the wide 64cc form can return 1, as an output near 2^64 rounds up to
        // 2^64 before scaling.
        EXPECT_EQ(g.uniform, narrow ? g.uniform32open : g.uniform64open);
        EXPECT_EQ(g.uniformplain, narrow ? g.uniform32co : g.uniform64cc);
    }
}

// ---- reference sequences ----

TEST(Families, RawSequencesMatchTheTranscriptions) {
    // Each row holds family, seed, stream, output index and expected value. Rows with the same
    // first three fields must stand together with rising indexes, because the generator is only
    // stepped forward and is rebuilt when those fields change.
    auto rows = rngtest::readData("rng2_families.txt");
    // A truncated data file would otherwise pass with few or no comparisons.
    ASSERT_GT(rows.size(), 400u);
    std::map<std::string, qvnrinitfn> inits;
    for (const auto &f : rng2::families()) inits[f.name] = f.init;
    std::unique_ptr<Gen> gen;
    std::tuple<std::string, std::string, std::string> current;
    uint64_t at = 0;
    size_t checked = 0;
    for (const auto &r : rows) {
        ASSERT_EQ(r.size(), 5u);
        auto key = std::make_tuple(r[0], r[1], r[2]);
        if (!gen || key != current) {
            // Looking the name up with count first keeps operator[] from inserting a null init
            // that would then be called.
            ASSERT_TRUE(inits.count(r[0])) << r[0];
            gen = std::make_unique<Gen>(inits[r[0]]);
            current = key;
            at = 0;
            const uint64_t seed = std::stoull(r[1]), stream = std::stoull(r[2]);
            // The width picks the entry points; the stream is set after the seed, and the setter
            // is called for stream 0 as well.
            if (gen->g.outbits <= 32) {
                gen->g.seed32(gen->st(), static_cast<uint32_t>(seed));
                gen->g.stream32(gen->st(), static_cast<uint32_t>(stream));
            } else {
                gen->g.seed64(gen->st(), seed);
                gen->g.stream64(gen->st(), stream);
            }
        }
        const uint64_t index = std::stoull(r[3]), value = std::stoull(r[4]);
        uint64_t v = 0;
        // Skips to the wanted output, counting from 1: after a row with index 2, a row with index
        // 5 takes three steps and compares the last. An index that does not rise takes no step and
        // leaves v at 0.
        while (at < index) {
            v = gen->g.outbits <= 32 ? gen->g.next32(gen->st()) : gen->g.next64(gen->st());
            ++at;
        }
        ASSERT_EQ(v, value) << r[0] << " seed " << r[1] << " stream " << r[2] << " output "
                            << index;
        ++checked;
    }
    EXPECT_EQ(checked, rows.size());
}

// ---- uniform forms on the family's step ----

// The value each form must give for the raw output that the step yields next.
double expected64(int form, uint64_t x) {
    // The top 53 bits convert to double exactly, so the 53-bit forms below involve no rounding.
    const uint64_t k = x >> 11;
    uint64_t v;
    switch (form) {
    case 0: return static_cast<double>(k) * 0x1p-53;           // 53co
    // Forcing the low bit makes k odd, which excludes both 0 and 1: the smallest result is 2^-53
    // and the largest 1 - 2^-53.
    case 1: return static_cast<double>(k | 1) * 0x1p-53;       // 53odd
    // Shifts the range up by one step: k = 0 gives 2^-53 and k = 2^53 - 1 gives exactly 1.
    case 2: return static_cast<double>(k + 1) * 0x1p-53;       // 53oc
    // Moves odd k up to the next even number, so both ends can occur: 0 stays 0 and 2^53 - 1
    // becomes 2^53, which is 1.
    case 3: return static_cast<double>(k + (k & 1)) * 0x1p-53; // 53cc
    case 4: return static_cast<double>(x) * 0x1p-64;           // 64cc
    // The 1.0 is added after the conversion, so it matters for small x: x = 0 gives 2^-64 instead
    // of 0. For large x it is lost in rounding.
    case 5: return (static_cast<double>(x) + 1.0) * 0x1p-64;   // 64oc
    case 6:
        // From this threshold up, x would round to 2^64 and give 1. The shift moves the low ten
        // bits to the top instead: ...FC01 becomes 2^54 and gives 2^-10, and all ones gives
        // 1023/1024.
        v = x >= 0xFFFFFFFFFFFFFC00ull ? x << 54 : x;
        return static_cast<double>(v) * 0x1p-64; // 64co
    default:
        // Setting the low bit first excludes 0, and it also keeps the shifted value non-zero:
        // ...FC00 becomes ...FC01 and then 2^54.
        v = x | 1;
        if (v >= 0xFFFFFFFFFFFFFC00ull) v <<= 54;
        return static_cast<double>(v) * 0x1p-64; // odd
    }
}

// Generator a supplies the floating forms and b the raw outputs, so each draw from a must be
// paired with the same number of steps of b. One missing pair would shift all later comparisons.
TEST(Families, EveryUniformFormRepeatsTheFamilysStep) {
    for (const auto &f : rng2::families()) {
        SCOPED_TRACE(f.name);
        Gen a(f.init), b(f.init);
        a.g.seed64(a.st(), 987654321);
        b.g.seed64(b.st(), 987654321);
        a.g.stream64(a.st(), 5);
        b.g.stream64(b.st(), 5);
        const qvnrgen &g = a.g;
        for (int round = 0; round < 40; ++round) {
            if (g.outbits <= 32) {
                // A 31-bit output is scaled by 2^-31, so that LEHMER values also spread over the
                // whole unit interval.
                const double scale = g.outbits == 31 ? 0x1p-31 : 0x1p-32;
                // The order here has to match the chain of k cases that computes e.
                qvnruniformfn forms[4] = {g.uniform32co, g.uniform32odd, g.uniform32oc,
                                          g.uniform32cc};
                for (int k = 0; k < 4; ++k) {
                    const double u = forms[k](a.st());
                    const uint32_t x = b.g.next32(b.st());
                    const double e = k == 0   ? x * scale
                                     : k == 1 ? (x + 0.5) * scale
                                     : k == 2 ? (x + 1.0) * scale
                                              : (x + static_cast<double>(x & 1u)) * scale;
                    // Exact equality is justified: x, x + 0.5 and x + 1 all fit in 53 bits, and
                    // scaling by a power of two does not round.
                    ASSERT_EQ(u, e) << "form " << k;
                }
                const double u = g.uniform(a.st());
                const uint32_t x = b.g.next32(b.st());
                // The open form draws again on a raw 0, which would put a ahead of b. The
                // comparison below therefore holds only for a non-zero x.
                ASSERT_NE(x, 0u);
                ASSERT_EQ(u, x * scale);
            } else {
                // The order must follow the case numbers of expected64.
                qvnruniformfn forms[8] = {g.uniform53co, g.uniform53odd, g.uniform53oc,
                                          g.uniform53cc, g.uniform64cc,  g.uniform64oc,
                                          g.uniform64co, g.uniform64odd};
                for (int k = 0; k < 8; ++k)
                    ASSERT_EQ(forms[k](a.st()), expected64(k, b.g.next64(b.st()))) << k;
                // The open forms give the same value as 53co and 64cc as long as no redraw is
                // needed, so cases 0 and 4 serve as references here.
                const double u = g.uniform53open(a.st());
                ASSERT_EQ(u, expected64(0, b.g.next64(b.st())));
                const double w = g.uniform(a.st());
                ASSERT_EQ(w, expected64(4, b.g.next64(b.st())));
                // The full-precision form uses two outputs when the first has its top bit clear.
                const uint64_t x = [&] {
                    Gen c = b;
                    return c.g.next64(c.st());
                }();
                const double full = g.uniformfull(a.st());
                b.g.next64(b.st());
                // Keeps b level with a: a first output of 0x7FFFFFFFFFFFFFFF has cost a two steps,
                // one of 0x8000000000000000 a single step.
                if (!(x >> 63)) b.g.next64(b.st());
                ASSERT_GT(full, 0.0);
                ASSERT_LE(full, 1.0);
            }
            // Shows after each round that both generators are still at the same place, and checks
            // next32 for the wide families too.
            ASSERT_EQ(g.next32(a.st()), b.g.next32(b.st()));
        }
        // Compares the whole area, including bytes past the family's own state size. Those start
        // as zero in both objects, so a stray write by one side is noticed.
        ASSERT_EQ(std::memcmp(a.state, b.state, QVNR_STATE_AREA), 0);
    }
}

TEST(Families, SeedDoubleSeedsAsTheIntegerSeed) {
    for (const auto &f : rng2::families()) {
        SCOPED_TRACE(f.name);
        Gen a(f.init), b(f.init);
        // The return value 1 reports an accepted seed.
        EXPECT_EQ(a.g.seeddouble(a.st(), 42.0), 1u);
        if (a.g.outbits <= 32)
            b.g.seed32(b.st(), 42);
        else
            b.g.seed64(b.st(), 42);
        EXPECT_EQ(std::memcmp(a.state, b.state, QVNR_STATE_AREA), 0);
        // seed32 of a value and seed64 of the same value agree in every family.
        Gen c(f.init), d(f.init);
        // 77 fits in either width, so no reduction of a large seed plays a part in this
        // comparison.
        c.g.seed32(c.st(), 77);
        d.g.seed64(d.st(), 77);
        EXPECT_EQ(std::memcmp(c.state, d.state, QVNR_STATE_AREA), 0);
    }
}

// ---- XORSHIFT and XORGENS ----

TEST(Xorshift, StatesAndIndexes) {
    Gen x128(qvnrxor128init);
    x128.g.seed64(x128.st(), 9);
    // Seeding hashes the seed plus one: seed 9 puts fmix64(10) in the second word.
    EXPECT_EQ(x128.word<uint64_t>(1), fmix64(10));
    const uint64_t r = x128.g.next64(x128.st());
    EXPECT_EQ(x128.word<uint64_t>(1), r); // the stored sum is the output
    // The former second word has moved to the first place; the state is a pair that shifts by one
    // word per step.
    EXPECT_EQ(x128.word<uint64_t>(0), fmix64(10));

    Gen x1024(qvnrxor1024init);
    x1024.g.seed64(x1024.st(), 3);
    // The 32-bit word 32 starts at byte 128, directly behind the sixteen 64-bit words, and holds
    // the position among them.
    EXPECT_EQ(x1024.word<uint32_t>(32), 0u);
    x1024.g.next64(x1024.st());
    EXPECT_EQ(x1024.word<uint32_t>(32), 1u);
    // Fifteen more steps make sixteen, which brings the index round to 0.
    for (int i = 1; i < 16; ++i) x1024.g.next64(x1024.st());
    EXPECT_EQ(x1024.word<uint32_t>(32), 0u);

    Gen x4096(qvnrxor4096init);
    x4096.g.seed64(x4096.st(), 3);
    // One step moves the index off 0, so that the check at the end can tell an index that was kept
    // from one that was reset.
    x4096.g.next64(x4096.st());
    const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(x4096.g.setstate(x4096.st(), eight, 8, 0), 4u);
    // Key bytes are read in little-endian order: the first byte, 1, becomes the lowest.
    EXPECT_EQ(x4096.word<uint64_t>(0), 0x0807060504030201ull);
    // A key shorter than the state is stretched: each further word is fmix64 of the word before
    // it.
    for (int i = 1; i < 64; ++i)
        ASSERT_EQ(x4096.word<uint64_t>(i), fmix64(x4096.word<uint64_t>(i - 1)));
    EXPECT_EQ(x4096.word<uint32_t>(128), 1u); // index kept
}

// XORSHIFT states of all zeros are fixed points whose outputs are all 0: set-state refuses
// key material that would write one (every mode) and leaves the state; other material is
// taken as before.
TEST(Xorshift, SetStateNeverWritesTheZeroState) {
    // keyBytes covers only the shift words. The index of the two larger families lies behind them
    // and has no part in whether the state counts as zero.
    struct Case {
        void (*init)(qvnrgen *, uint64_t);
        int32_t keyBytes;
    } cases[] = {
        {qvnrxor64init, 8}, {qvnrxor128init, 16}, {qvnrxor1024init, 128}, {qvnrxor4096init, 512}};
    std::vector<uint8_t> zero(512, 0), ones(512, 0);
    // A single set bit is enough to be accepted; read as little-endian it makes word 0 equal to 1.
    ones[0] = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keyBytes);
        Gen x(c.init);
        x.g.seed64(x.st(), 5);
        // This points into the live state, so the comparisons in the loop read what each call left
        // there, while before is an independent copy.
        const uint8_t *bytes = static_cast<const uint8_t *>(x.st());
        const std::vector<uint8_t> before(bytes, bytes + c.keyBytes);
        for (uint64_t mode : {0u, 1u, 2u}) {
            EXPECT_EQ(x.g.setstate(x.st(), zero.data(), c.keyBytes, mode), 0u) << mode;
            // Mode 1 keeps the bytes that the key does not cover. Three zero bytes over a seeded
            // state need not give a zero state, so the refusal is expected only from the other
            // modes.
            if (mode != 1) {
                EXPECT_EQ(x.g.setstate(x.st(), zero.data(), 3, mode), 0u) << mode;
            }
            EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + c.keyBytes), before) << mode;
        }
        // After all the refused calls the seeded generator must still produce output.
        EXPECT_NE(x.g.next64(x.st()), 0u);
        EXPECT_GT(x.g.setstate(x.st(), ones.data(), c.keyBytes, 0), 0u);
        EXPECT_EQ(x.word<uint64_t>(0), 1u);
    }
}

TEST(Xorgens, SeedLeavesIndex63AndSetStateRefuses) {
    Gen g(qvnrxorgensinit);
    g.g.seed64(g.st(), 11);
    // The 32-bit word 130 lies at byte 520, inside the 528-byte state, and holds the index.
    EXPECT_EQ(g.word<uint32_t>(130), 63u);
    // The first output is taken from a copy, so the original can later show that the set-state
    // calls changed nothing.
    Gen copy = g;
    const uint64_t first = copy.g.next64(copy.st());
    // The index advances from 63 and wraps to 0 on the first draw.
    EXPECT_EQ(copy.word<uint32_t>(130), 0u);
    const uint8_t bytes[16] = {1};
    // An empty key returns 0 and a key of any real length tried here returns all ones. Neither
    // touches the state, as the last draw confirms.
    EXPECT_EQ(g.g.setstate(g.st(), bytes, 0, 0), 0u);
    EXPECT_EQ(g.g.setstate(g.st(), bytes, 16, 0), 0xFFFFFFFFu);
    EXPECT_EQ(g.g.next64(g.st()), first);
}

// ---- PCG ----

TEST(Pcg, SeedsStreamsAndHalves) {
    Gen p(qvnrpcg64iinit);
    p.g.seed64(p.st(), 5);
    // The state starts at seed plus increment: 5 + 1 = 6, with the increment 1 in the second word.
    EXPECT_EQ(p.word<uint64_t>(0), 6u);
    EXPECT_EQ(p.word<uint64_t>(1), 1u);
    Gen q = p;
    const uint64_t x = p.g.next64(p.st());
    // One step is state * multiplier + increment modulo 2^64; the unsigned product here wraps the
    // same way.
    EXPECT_EQ(p.word<uint64_t>(0), 6u * 6364136223846793005ull + 1u);
    // In a wide family next32 returns the upper half of a full output and drops the lower half, so
    // both copies end in the same state.
    EXPECT_EQ(q.g.next32(q.st()), static_cast<uint32_t>(x >> 32));
    EXPECT_EQ(std::memcmp(p.state, q.state, 16), 0);
    p.g.seed64(p.st(), UINT64_MAX);
    // The largest seed plus the increment 1 wraps to 0. This is harmless for PCG, because the
    // increment moves the state on at the next step.
    EXPECT_EQ(p.word<uint64_t>(0), 0u);
    p.g.seed64(p.st(), 100);
    p.g.stream64(p.st(), 3);
    // Stream n becomes the odd increment 2n + 1, so 3 gives 7. The state is rebased from 100 + 1
    // to 100 + 7, as if it had been seeded with the new increment.
    EXPECT_EQ(p.word<uint64_t>(1), 7u);
    EXPECT_EQ(p.word<uint64_t>(0), 107u);
    // Stream 0 and a missing stream leave the increment from the previous call in place.
    p.g.stream64(p.st(), 0);
    EXPECT_EQ(p.word<uint64_t>(1), 7u);
    EXPECT_EQ(p.g.streamdouble(p.st(), qvMissing()), 0u);
    EXPECT_EQ(p.word<uint64_t>(1), 7u);
    p.g.seed64(p.st(), 100); // seeding drops the stream
    EXPECT_EQ(p.word<uint64_t>(1), 1u);

    Gen s(qvnrpcg32iinit), t(qvnrpcg32iinit);
    s.g.seed32(s.st(), 8);
    t.g.seed32(t.st(), 8);
    // The 32-bit family reduces the stream modulo 2^32: 2^32 becomes 0 and changes nothing, and
    // 2^32 + 3 acts as stream 3.
    s.g.stream64(s.st(), 1ull << 32);
    EXPECT_EQ(std::memcmp(s.state, t.state, 8), 0);
    s.g.stream64(s.st(), (1ull << 32) + 3);
    t.g.stream32(t.st(), 3);
    EXPECT_EQ(std::memcmp(s.state, t.state, 8), 0);
    Gen u = t;
    // A narrow family builds a 64-bit output from two steps, with the first one in the upper half.
    const uint64_t two = t.g.next64(t.st());
    const uint32_t hi = u.g.next32(u.st());
    EXPECT_EQ(two >> 32, hi);
    EXPECT_EQ(static_cast<uint32_t>(two), u.g.next32(u.st()));
}

// ---- subtract-key ----

TEST(Subkey, StepsStreamsAndKeys) {
    Gen s(qvnrsubkey32init);
    s.g.seed32(s.st(), 10);
    s.g.stream32(s.st(), 3);
    Gen c = s;
    // The key is subtracted before the output: 10 - 3 = 7, then 4, then 1, and 1 - 3 wraps to
    // 0xFFFFFFFE.
    const uint32_t want[4] = {7, 4, 1, 0xFFFFFFFEu};
    for (uint32_t w : want) EXPECT_EQ(s.g.next32(s.st()), w);
    EXPECT_EQ(c.g.next64(c.st()), (7ull << 32) | 4u);
    EXPECT_EQ(c.word<uint32_t>(0), 4u);
    c.g.seed32(c.st(), 99); // seeding keeps the key
    EXPECT_EQ(c.word<uint32_t>(1), 3u);
    // Stream 0 leaves the key alone, but 2^32 is not 0 as a 64-bit number: it is accepted and its
    // low half stores the key 0. PCG32I treats the same argument as no change.
    c.g.stream64(c.st(), 0);
    EXPECT_EQ(c.word<uint32_t>(1), 3u);
    c.g.stream64(c.st(), 1ull << 32);
    EXPECT_EQ(c.word<uint32_t>(1), 0u);

    Gen w(qvnrsubkey64init);
    w.g.seed64(w.st(), 1ull << 40);
    w.g.stream64(w.st(), 1);
    // The upper half is returned here too: 2^40 - 1 shifted down by 32 gives 255.
    EXPECT_EQ(w.g.next32(w.st()), static_cast<uint32_t>(((1ull << 40) - 1) >> 32));
    w.g.streamdouble(w.st(), -1.0); // a negative remainder wraps
    EXPECT_EQ(w.word<uint64_t>(1), UINT64_MAX);
    // Seed 500 with key 1 reaches the top of the range at call 500: the open form draws
    // past the 1,025 outputs that round to 1 or are 0 and gives 1 - 2^-53.
    Gen v(qvnrsubkey64init);
    v.g.seed64(v.st(), 500);
    v.g.stream64(v.st(), 1);
    // These 499 draws bring x from 500 down to 1, and each is still above 0. The next subtraction
    // gives 0.
    for (int i = 1; i < 500; ++i) ASSERT_GT(v.g.uniform(v.st()), 0.0) << i;
    // The skipped outputs are 0 and then the 1,024 values from 2^64 - 1 down to 2^64 - 1024. The
    // next one, 2^64 - 1025, rounds to 2^64 - 2048, which scales to 1 - 2^-53.
    EXPECT_EQ(v.g.uniform(v.st()), 1.0 - 0x1p-53);
}

TEST(Subkey, DegenerateKeyZeroEndsEveryDraw) {
    // Key 0: the output repeats x. x = 0 and x at the top of the range give no usable
    // value; the open forms stop after their bounded redraws with the missing value.
    Gen s(qvnrsubkey32init);
    // No stream is set, so the key word is still 0 from the zeroed state area.
    s.g.seed32(s.st(), 5);
    EXPECT_EQ(s.g.next32(s.st()), 5u);
    EXPECT_EQ(s.g.uniform(s.st()), 5 * 0x1p-32);
    // Writes x directly, past the seeding function.
    s.setWord<uint32_t>(0, 0);
    EXPECT_EQ(qvBitsOf(s.g.uniform(s.st())), QV_MISSING_BITS);
    Gen w(qvnrsubkey64init);
    w.setWord<uint64_t>(0, UINT64_MAX - 5);
    EXPECT_EQ(qvBitsOf(w.g.uniform(w.st())), QV_MISSING_BITS);
    // The same x works for the 53-bit form: dropping the low 11 bits leaves 2^53 - 1, just below
    // 1, where the 64-bit conversion rounds to 1.
    EXPECT_EQ(w.g.uniform53open(w.st()), 1.0 - 0x1p-53);
    w.setWord<uint64_t>(0, 0);
    EXPECT_EQ(qvBitsOf(w.g.uniform(w.st())), QV_MISSING_BITS);
    EXPECT_EQ(qvBitsOf(w.g.uniformfull(w.st())), QV_MISSING_BITS);
}

// ---- LEHMER and MH3 ----

TEST(Lehmer, StepsFormsAndFixedPoint) {
    Gen l(qvnrlehmerinit);
    l.g.seed32(l.st(), 1);
    Gen c = l;
    // From state 1 a single step gives the multiplier itself, 397204094.
    EXPECT_EQ(l.g.next32(l.st()), 397204094u);
    // The native form divides by the modulus 2^31 - 1, whereas the 32-bit forms multiply by 2^-31.
    EXPECT_EQ(c.g.uniformnative(c.st()), 397204094.0 / 2147483647.0);
    c.g.seed64(c.st(), 1ull << 31); // folds to 2^31, which is 1 modulo 2^31 - 1
    EXPECT_EQ(c.g.next32(c.st()), 397204094u);
    // The largest raw value 2^31 - 2 (reached from x = 2^31 - 2 / 397204094 mod p).
    l.setWord<uint32_t>(0, 0);
    const uint8_t b[4] = {1, 2, 3, 4};
    // An empty key returns 0 and a non-empty one is refused with all ones; the state word set
    // above stays 0 in both cases.
    EXPECT_EQ(l.g.setstate(l.st(), b, 0, 0), 0u);
    EXPECT_EQ(l.g.setstate(l.st(), b, 4, 0), 0xFFFFFFFFu);
    EXPECT_EQ(l.word<uint32_t>(0), 0u);
    // Seeds that are multiples of the modulus would reach the fixed point 0: the seeding
    // takes the state 1 instead, in every seeding form.
    for (uint32_t seed : {2147483647u, 4294967294u}) {
        l.g.seed32(l.st(), seed);
        EXPECT_EQ(l.g.next32(l.st()), 397204094u) << seed;
        l.g.seed64(l.st(), seed);
        EXPECT_EQ(l.g.next32(l.st()), 397204094u) << seed;
        l.g.seeddouble(l.st(), seed);
        EXPECT_EQ(l.g.next32(l.st()), 397204094u) << seed;
    }
    // A state written to 0 directly stays there: the open form gives the missing value.
    l.setWord<uint32_t>(0, 0);
    EXPECT_EQ(qvBitsOf(l.g.uniform(l.st())), QV_MISSING_BITS);
    // The native form does not redraw, so the stuck state comes out as a plain 0.
    EXPECT_EQ(l.g.uniformnative(l.st()), 0.0);
    // Inverse of 397204094 modulo 2^31 - 1 gives the x whose step is 2^31 - 2.
    uint64_t inv = 1, base = 397204094, e = 2147483647 - 2;
    // Square-and-multiply for base^(p-2) mod p, the inverse by Fermat's little theorem since p =
    // 2^31 - 1 is prime. Both factors stay below 2^31, so the products fit in 64 bits.
    while (e) {
        if (e & 1) inv = inv * base % 2147483647;
        base = base * base % 2147483647;
        e >>= 1;
    }
    // Multiplying the inverse by p - 1 gives the state whose next raw value is p - 1 = 2147483646.
    const uint32_t top = static_cast<uint32_t>(inv * 2147483646ull % 2147483647);
    // With raw value 2^31 - 2, the oc form adds one and gives (2^31 - 1) * 2^-31; the other two
    // give (2^31 - 2) * 2^-31 = 1 - 2^-30.
    const double forms[3] = {0x1p-31 * 2147483647.0, 1.0 - 0x1p-30, 1.0 - 0x1p-30};
    qvnruniformfn fn[3] = {l.g.uniform32oc, l.g.uniform, l.g.uniformplain};
    for (int k = 0; k < 3; ++k) {
        // Each draw moves the state, so it has to be set again for every form.
        l.setWord<uint32_t>(0, top);
        EXPECT_EQ(fn[k](l.st()), forms[k]);
    }
}

TEST(Mh3, OrbitOfTheFinaliserAndZero) {
    Gen m(qvnrmh3init);
    m.g.seed64(m.st(), 1);
    // The seed is stored unchanged and each output is the new state, so the sequence is fmix64
    // applied over and over.
    EXPECT_EQ(m.g.next64(m.st()), fmix64(1));
    EXPECT_EQ(m.g.next64(m.st()), fmix64(fmix64(1)));
    // Set-state never writes the fixed point 0 (whose outputs are all 0): key material that
    // would give it is refused, in every mode, and the state stays as it was.
    const uint64_t before = m.word<uint64_t>(0);
    const uint8_t zero[8] = {};
    for (uint64_t mode : {0u, 1u, 2u}) {
        EXPECT_EQ(m.g.setstate(m.st(), zero, 8, mode), 0u) << mode;
        // In mode 1 the five upper bytes of the current word would remain, so the result is not
        // bound to be zero.
        if (mode != 1) {
            EXPECT_EQ(m.g.setstate(m.st(), zero, 3, mode), 0u) << mode;
        }
        EXPECT_EQ(m.word<uint64_t>(0), before) << mode;
    }
    const double u = m.g.uniform(m.st());
    EXPECT_GT(u, 0.0);
    EXPECT_LT(u, 1.0);
    // Three zero bytes that keep the rest of a non-zero word (mode 1) are taken.
    m.setWord<uint64_t>(0, 0xFF00000000000000ull);
    EXPECT_EQ(m.g.setstate(m.st(), zero, 3, 1), 1u);
    // The three low bytes were already zero, so the accepted write leaves the same word.
    EXPECT_EQ(m.word<uint64_t>(0), 0xFF00000000000000ull);
    // Other key material is taken as before.
    const uint8_t one[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(m.g.setstate(m.st(), one, 8, 0), 2u);
    EXPECT_EQ(m.word<uint64_t>(0), 1u);
    EXPECT_EQ(m.g.next64(m.st()), fmix64(1));
}

// ---- dumps ----

TEST(Families, DumpsPrintTheWholeStateWords) {
    rngtest::FakeHost host;
    // wide picks dump64 over dump32 and n limits the elements printed, four to a line. XOR1024 has
    // 136 / 8 = 17 elements, hence five lines; with n = 16 it prints four lines and the note. The
    // note appears when the state has more whole elements than n. LEHMER's 4 bytes hold no 64-bit
    // element, so n = 5 prints nothing, yet n = -1 still brings the note.
    struct Case {
        qvnrinitfn init;
        bool wide;
        int32_t n;
        size_t lines;
        bool omitted;
    } cases[] = {
        {qvnrxor1024init, true, 100, 5, false}, {qvnrxor1024init, true, 16, 5, true},
        {qvnrmt64init, true, 313, 79, false},   {qvnrmt64init, false, 626, 157, false},
        {qvnrlehmerinit, true, -1, 1, true},    {qvnrlehmerinit, true, 5, 0, false},
        {qvnrlehmerinit, false, 5, 1, false},   {qvnrfry2x32init, true, 9, 1, false},
        {qvnrxorgensinit, true, 0, 1, true},
    };
    for (const Case &c : cases) {
        Gen g(c.init);
        g.g.seed64(g.st(), 1);
        // Drops lines recorded so far, so the count covers this dump alone.
        host.clear();
        (c.wide ? g.g.dump64 : g.g.dump32)(g.st(), c.n);
        auto lines = host.lines();
        ASSERT_EQ(lines.size(), c.lines) << g.g.name << " " << c.n;
        if (!lines.empty()) {
            EXPECT_EQ(lines.back().text == "        Further elements omitted.", c.omitted)
                << lines.back().text;
        }
    }
    Gen x(qvnrxor1024init);
    x.g.seed64(x.st(), 1);
    x.g.next64(x.st());
    host.clear();
    x.g.dump64(x.st(), 100);
    // Element 16 is the index behind the sixteen state words. After one draw it prints as 1, which
    // also shows that the four bytes above it are zero.
    EXPECT_NE(host.lines().back().text.find(" 16:                1"), std::string::npos)
        << host.lines().back().text;
}

} // namespace

// ---- selection by name, once the method table holds the inits ----

namespace {

// Covers the path from a method name to a working stream. The names include aliases such as TF and
// MT, a lower-case spelling and one with blanks around it, and each must lead to the canonical
// family name.
TEST(Families, SelectedByNameAndDrawnThroughAStream) {
    struct Name {
        const char *method;
        qvnrfamily family;
        const char *name;
    } names[] = {
        {"FRY2X32", QVNR_FRY2X32, "FRY2X32"},
        {"fry2x64", QVNR_FRY2X64, "FRY2X64"},
        {"TF", QVNR_FRY4X64, "FRY4X64"},
        {"THREEFRY2X32", QVNR_FRY2X32, "FRY2X32"},
        {"TF2", QVNR_FRY2X64, "FRY2X64"},
        {"LEHMER", QVNR_LEHMER, "LEHMER"},
        {"MH3", QVNR_MH3, "MH3"},
        {"MT", QVNR_MT64, "MT64"},
        {"PCG", QVNR_PCG64I, "PCG64I"},
        {"PCG32I", QVNR_PCG32I, "PCG32I"},
        {"SUBKEY32", QVNR_SUBKEY32, "SUBKEY32"},
        {"SUBKEY64", QVNR_SUBKEY64, "SUBKEY64"},
        {"  xor64 ", QVNR_XOR64, "XOR64"},
        {"XOR128", QVNR_XOR128, "XOR128"},
        {"XOR1024", QVNR_XOR1024, "XOR1024"},
        {"XOR4096", QVNR_XOR4096, "XOR4096"},
        {"XORGENS", QVNR_XORGENS, "XORGENS"},
    };
    for (const Name &n : names) {
        SCOPED_TRACE(n.method);
        // A family the method table cannot start is a failure, not a reason to skip.
        const bool hasInit = static_cast<bool>(qvnrfamilyinit(n.family));
        EXPECT_TRUE(hasInit) << "the method table lacks the init of " << n.name;
        if (!hasInit) continue;
        qvnrgen g;
        EXPECT_EQ(qvnrmethod(n.method, -1, &g, 0), 0u);
        EXPECT_STREQ(g.name, n.name);
        auto s = std::make_unique<qvnrstream>();
        // Fields that are not set below must be zero when the stream is opened.
        std::memset(s.get(), 0, sizeof *s);
        s->method = n.method;
        s->dseed = 123.0;
        // Fatal on failure, because the draws below go through a table inside the opened stream.
        ASSERT_EQ(qvnrstreamopen(s.get()), 0);
        EXPECT_STREQ(s->embedded.name, n.name);
        for (int i = 0; i < 100; ++i) {
            const double u = s->variates.uniform(s.get());
            ASSERT_GT(u, 0.0);
            ASSERT_LT(u, 1.0);
        }
    }
}

} // namespace

} // namespace test_families
