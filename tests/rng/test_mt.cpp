// The 32-bit Mersenne Twister families against std::mt19937, numpy's legacy-seeded
// MT19937 and a transcription of the published 1998 code (tests/data/rng_mt.txt).
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "data.h"
#include "mt_util.h"
#include "qvmissing.h"

namespace test_mt {

using rngtest::descriptor;
using rngtest::run;
using rngtest::scripted;

namespace {

// Checks three 32-bit Mersenne Twister generators that share one drawing routine and one state
// layout and differ in how a seed fills the array. A test takes the descriptors from Families,
// seeds a qvnrmt32state through a function pointer and compares the outputs or the whole state
// with a reference. The references are std::mt19937, rows of a data file, and values worked out in
// the test. The state must be filled by a seed call or by scripted before the first draw, since
// the descriptors hold no state of their own.
struct Families {
    qvnrgen mt1998 = descriptor(qvnrmt1998init);
    qvnrgen mt2002 = descriptor(qvnrmt2002init);
    qvnrgen hybrid = descriptor(qvnrmthybridinit);
};

TEST(Mt32, DescriptorsAsTheFamilyTableGivesThem) {
    Families f;
    const struct {
        const qvnrgen *g;
        const char *name;
        const char *desc;
    } rows[] = {{&f.mt1998, "MT1998", "1998 32-bit Mersenne Twister"},
                {&f.mt2002, "MT32", "2002 32-bit Mersenne Twister"},
                {&f.hybrid, "MTHYBRID", "Hybrid 1998/2002 32-bit Mersenne Twister"}};
    for (const auto &r : rows) {
        const qvnrgen &g = *r.g;
        EXPECT_STREQ(g.name, r.name);
        EXPECT_STREQ(g.desc, r.desc);
        EXPECT_EQ(std::u16string(g.wname), std::u16string(r.name, r.name + std::strlen(r.name)));
        EXPECT_EQ(g.namesize, 16u);
        EXPECT_EQ(g.descsize, 64u);
        // The sizes hang together: 624 words of 4 bytes are 2496 key bytes or 19968 bits, and the
        // 4 bytes of the position mti bring the state to 2500.
        EXPECT_EQ(g.keybytes, 2496u);
        EXPECT_EQ(g.keybits, 19968u);
        EXPECT_EQ(g.outbits, 32);
        EXPECT_EQ(g.flags, 0x28AFu);
        EXPECT_EQ(g.maxseed, 0xFFFFFFFFu);
        EXPECT_EQ(g.maxstream, 0xFFFFFFFFu);
        EXPECT_EQ(g.statesize(), 2500u);
        EXPECT_EQ(g.setstate, &qvnrmthybridsetstate);
        EXPECT_EQ(g.stream32, &qvnrmt2002stream32);
        EXPECT_EQ(g.stream64, &qvnrmt1998stream64);
        EXPECT_EQ(g.substream32, &qvnrmt1998substream32);
        EXPECT_EQ(g.substream64, &qvnrmt2002substream64);
        EXPECT_EQ(g.next32, &qvnrmt2002next32);
        EXPECT_EQ(g.next64, &qvnrmt1998next64);
        // The general uniform entries must be the very same functions as the 32-bit open and
        // closed-open forms, so pointers are compared here and not results.
        EXPECT_EQ(g.uniform, g.uniform32open);
        EXPECT_EQ(g.uniformplain, g.uniform32co);
        EXPECT_EQ(g.seek32, nullptr);
        EXPECT_EQ(g.seek64, nullptr);
        EXPECT_EQ(g.reserved, nullptr);
        EXPECT_EQ(g.uniform53open, nullptr);
        EXPECT_EQ(g.uniformfull, nullptr);
        EXPECT_NE(g.uniformnative, nullptr);
    }
    // The shared functions above make the families look alike, so this line makes sure that the
    // seeding still differs.
    EXPECT_NE(f.mt1998.seed32, f.hybrid.seed32);
}

TEST(Mt32, Mt2002AndHybridMatchStdMt19937) {
    Families f;
    // Only 5489 has low 13 bits that are not zero, so the hybrid is left out for it below. The
    // others are multiples of 8192, up to 0xFFFFE000 = 2^32 - 8192, where the hybrid has to follow
    // the 2002 fill.
    const uint32_t seeds[] = {5489u, 8192u, 3u * 8192u, 0xFFFFE000u, 1u << 31};
    for (uint32_t seed : seeds) {
        std::mt19937 ref(seed);
        qvnrmt32state a, b;
        f.mt2002.seed32(&a, seed);
        f.hybrid.seed32(&b, seed);
        for (int i = 0; i < 100000; ++i) {
            uint32_t want = ref();
            // The library skips zero words and std::mt19937 does not, so this equality also relies
            // on no zero turning up among the first 100000 outputs of these seeds.
            ASSERT_EQ(f.mt2002.next32(&a), want) << "seed " << seed << " output " << i;
            if (seed % 8192 == 0) {
                ASSERT_EQ(f.hybrid.next32(&b), want) << "seed " << seed << " output " << i;
            }
        }
    }
}

TEST(Mt32, PublishedReferenceOutputs) {
    Families f;
    qvnrmt32state st;
    f.mt2002.seed32(&st, 5489);
    auto out = run(f.mt2002, &st, 10000);
    EXPECT_EQ(out[0], 3499211612u);
    EXPECT_EQ(out[9999], 4123659995u);
    f.mt1998.seed32(&st, 4357);
    // The 1998 fill stores the seed itself as word 0 and multiplies by 69069 for the next one:
    // 4357 * 69069 = 300933633, which still fits 32 bits.
    EXPECT_EQ(st.mt[0], 4357u);
    EXPECT_EQ(st.mt[1], 4357u * 69069u);
    // A position of 624 marks the array as used up, so the first draw generates a new block before
    // it returns anything.
    EXPECT_EQ(st.mti, 624);
    out = run(f.mt1998, &st, 3);
    EXPECT_EQ(out, (std::vector<uint32_t>{3510405877u, 4290933890u, 2191955339u}));
}

TEST(Mt32, AgainstNumpyAnd1998Transcription) {
    Families f;
    auto rows = rngtest::readData("rng_mt.txt");
    ASSERT_EQ(rows.size(), 10u);
    for (const auto &r : rows) {
        // A row holds the family, the seed, the count and the hash in hexadecimal, then the first
        // 16 outputs, then outputs 1000, 10000 and 100000. The count must therefore be at least
        // 100000, or the indexing further down runs past the vector.
        const uint32_t seed = static_cast<uint32_t>(std::stoul(r[1]));
        const size_t count = std::stoul(r[2]);
        const uint64_t hash = std::stoull(r[3], nullptr, 16);
        std::vector<const qvnrgen *> gens;
        qvnrmt32state st;
        if (r[0] == "mt2002") {
            gens.push_back(&f.mt2002);
            // A hybrid seed belongs to exactly one family's row: 8192 is checked against mt2002
            // and 8193 against mt1998. Seed 0 counts as a multiple and goes with mt2002.
            if (seed % 8192 == 0) gens.push_back(&f.hybrid);
        } else {
            gens.push_back(&f.mt1998);
            if (seed % 8192 != 0) gens.push_back(&f.hybrid);
        }
        for (const qvnrgen *g : gens) {
            // Seed 0 asks for an automatic seed; seed64 of equal halves folds to 0 exactly.
            if (seed == 0)
                g->seed64(&st, 0x0000000700000007ull);
            else
                g->seed32(&st, seed);
            auto out = run(*g, &st, count);
            SCOPED_TRACE(std::string(g->name) + " seed " + r[1]);
            for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], std::stoul(r[4 + i]));
            EXPECT_EQ(out[999], std::stoul(r[20]));
            EXPECT_EQ(out[9999], std::stoul(r[21]));
            EXPECT_EQ(out[99999], std::stoul(r[22]));
            // The hash covers the whole run, so a difference between the sampled positions is
            // found as well.
            EXPECT_EQ(rngtest::fnv(out), hash);
        }
    }
}

TEST(Mt32, HybridPicksTheFillByTheLow13Bits) {
    Families f;
    // 8192 and 16384 are multiples of 8192 and take the 2002 fill. 8193, 12345 (remainder 4153)
    // and 1 take the 1998 fill.
    for (uint32_t seed : {8192u, 8193u, 12345u, 16384u, 1u}) {
        qvnrmt32state h, ref;
        f.hybrid.seed32(&h, seed);
        (seed % 8192 == 0 ? f.mt2002 : f.mt1998).seed32(&ref, seed);
        // Comparing raw bytes is sound because 624 words and a 4-byte position fill the 2500 bytes
        // without padding. It covers the position too.
        EXPECT_EQ(std::memcmp(&h, &ref, sizeof h), 0) << seed;
    }
}

TEST(Mt32, Seed64FoldsHalvesAndSeedDoubleMapsLikeSeed32) {
    Families f;
    for (const qvnrgen *g : {&f.mt1998, &f.mt2002, &f.hybrid}) {
        qvnrmt32state a, b;
        g->seed64(&a, 12345);
        g->seed32(&b, 12345);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
        // The halves are combined by exclusive or: 1 ^ 2 = 3. The 12345 above has a zero upper
        // half and so stays as it is.
        g->seed64(&a, (1ull << 32) + 2);
        g->seed32(&b, 3);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
        g->seeddouble(&a, 42.0);
        g->seed32(&b, 42);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
        // 2.5 is not whole: mapped through its mantissa to 2^30 with the largest seed 2^32 - 1.
        g->seeddouble(&a, 2.5);
        g->seed32(&b, 1u << 30);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    }
}

TEST(Mt32, Mt1998EqualHalvesDoNotLeaveAZeroArray) {
    Families f;
    qvnrmt32state st;
    // 5 ^ 5 folds to a seed of 0. Multiplying 0 by 69069 again and again would give an array of
    // zeros, from which the recurrence never escapes.
    f.mt1998.seed64(&st, 0x0000000500000005ull);
    bool anyNonZero = false;
    for (uint32_t w : st.mt) anyNonZero |= w != 0;
    EXPECT_TRUE(anyNonZero);
    EXPECT_NE(f.mt1998.next32(&st), 0u);
}

TEST(Mt32, ZeroWordsAreSkippedAndADegenerateArrayEnds) {
    Families f;
    qvnrmt32state st = scripted({0u, 77u});
    st.mt[0] = 0; // tempers to 0
    EXPECT_EQ(f.mt2002.next32(&st), 77u);
    // One draw used up two words, the skipped zero and the 77.
    EXPECT_EQ(st.mti, 2);
    // An array of zeros gives nothing but zero words: the draw still ends, with a non-zero word.
    std::memset(&st, 0, sizeof st);
    // The position at the end forces a new block, which the recurrence builds from zeros alone. A
    // draw that simply looped until a non-zero word came would not return from here.
    st.mti = 624;
    EXPECT_NE(f.hybrid.next32(&st), 0u);
    EXPECT_NE(f.hybrid.uniform(&st), 0.0);
}

TEST(Mt32, Next64JoinsTwoDraws) {
    Families f;
    qvnrmt32state st = scripted({0xDEADBEEFu, 0x01234567u});
    // The first draw becomes the upper half and the second the lower half.
    EXPECT_EQ(f.mt1998.next64(&st), 0xDEADBEEF01234567ull);
}

qvnrmt32state seeded(const qvnrgen &g, uint32_t seed) {
    qvnrmt32state st;
    g.seed32(&st, seed);
    return st;
}

bool same(const qvnrmt32state &a, const qvnrmt32state &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(Mt32, StreamsAndSubstreamsRehashEveryWord) {
    Families f;
    const qvnrgen &g = f.hybrid;
    const qvnrmt32state base = seeded(g, 99);
    qvnrmt32state s = base;
    // The rehash of word i: MurmurHash3 of (i, tag, t) seeded with the word.
    g.stream32(&s, 5);
    // A step of 97 samples seven words, from 0 to 582. The word's index is part of the hashed key,
    // so equal words at different places come out different.
    for (uint32_t i = 0; i < 624; i += 97) {
        const uint32_t key[3] = {i, 15, 5};
        EXPECT_EQ(s.mt[i], qvnrmurmur32(key, 12, base.mt[i]));
    }
    // Choosing a stream changes the words but not the position at which drawing goes on.
    EXPECT_EQ(s.mti, base.mti);
    qvnrmt32state t = base;
    g.stream64(&t, 5);
    EXPECT_TRUE(same(s, t));
    t = base;
    EXPECT_EQ(g.streamdouble(&t, 5.0), 1u);
    EXPECT_TRUE(same(s, t));
    t = base;
    // Only the number modulo 2^32 counts, so 2^32 + 5 selects stream 5. By the same rule 2^32
    // itself is 0 and changes nothing below.
    g.streamdouble(&t, 4294967296.0 + 5.0);
    EXPECT_TRUE(same(s, t));
    // Numbers that do nothing.
    t = base;
    EXPECT_EQ(g.stream32(&t, 0), 0u);
    EXPECT_EQ(g.stream64(&t, 1ull << 32), 0u);
    EXPECT_EQ(g.substream32(&t, 0), 0u);
    EXPECT_EQ(g.substream64(&t, 1ull << 32), 0u);
    EXPECT_EQ(g.streamdouble(&t, 0.0), 0u);
    EXPECT_EQ(g.streamdouble(&t, qvMissing()), 0u);
    EXPECT_TRUE(same(t, base));
    // Stream and substream differ, and their order matters.
    qvnrmt32state sub = base;
    g.substream32(&sub, 5);
    EXPECT_FALSE(same(sub, s));
    qvnrmt32state ab = base, ba = base;
    // The same two numbers are applied in opposite orders. Each rehash is seeded with the current
    // word, so the second one works on the result of the first.
    g.substream32(&ab, 3);
    g.stream32(&ab, 4);
    g.stream32(&ba, 4);
    g.substream32(&ba, 3);
    EXPECT_FALSE(same(ab, ba));
}

TEST(Mt32, SetStateHashesTheRestOfTheArray) {
    Families f;
    qvnrmt32state st = seeded(f.hybrid, 1);
    // An odd position in the middle of the array would show a setstate that resets it.
    st.mti = 17;
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(f.hybrid.setstate(&st, bytes, 16, 0), 4u);
    uint64_t w[312];
    std::memcpy(w, st.mt, sizeof w);
    uint64_t w0, w1;
    std::memcpy(&w0, bytes, 8);
    std::memcpy(&w1, bytes + 8, 8);
    EXPECT_EQ(w[0], w0);
    EXPECT_EQ(w[1], w1);
    // In mode 0 each 64-bit word after the given ones is the hash of the word one key length back.
    // With 16 bytes that is two words, hence w[311] from w[309].
    EXPECT_EQ(w[2], fmix64(w0));
    EXPECT_EQ(w[3], fmix64(w1));
    EXPECT_EQ(w[311], fmix64(w[309]));
    EXPECT_EQ(st.mti, 17);
}

TEST(Mt32, SetStateRefusesAnAllZeroArray) {
    Families f;
    qvnrmt32state st = seeded(f.hybrid, 1);
    const qvnrmt32state before = st;
    const uint8_t zeros[8] = {};
    // fmix64(0) is 0, so hashing onward from zero bytes would fill the array with zeros. The
    // refusal returns 0 and must leave the old state as it was.
    EXPECT_EQ(f.hybrid.setstate(&st, zeros, 8, 0), 0u);
    EXPECT_EQ(f.hybrid.setstate(&st, zeros, 8, 2), 0u);
    EXPECT_TRUE(same(st, before));
    // Only the low bits of word 0 set: the recurrence never reads them, refused as well.
    const uint8_t low[4] = {1, 2, 3, 4};
    qvnrmt32state zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(f.hybrid.setstate(&zero, low, 4, 1), 0u);
    // Keeping the rest of the array (mode 1) leaves non-zero words: accepted.
    EXPECT_EQ(f.hybrid.setstate(&st, zeros, 8, 1), 1u);
    EXPECT_EQ(st.mt[0], 0u);
    EXPECT_EQ(st.mt[2], before.mt[2]);
}

struct UniformCase {
    uint32_t k;
    // A pointer to a descriptor member, so that one table can drive every conversion on every
    // family.
    qvnruniformfn qvnrgen::*op;
    double want;
};

TEST(Mt32, UniformFormsAtTheirEdges) {
    Families f;
    const double m32 = 0x1p-32;
    // The expected values follow from k: the odd form gives (k + 0.5) * 2^-32, oc gives (k + 1) *
    // 2^-32, and cc adds the low bit of k first, so 5 and 6 both give 6 * 2^-32. Native gives the
    // double just below k * 2^-32; under 2^-32 the spacing is 2^-85.
    const UniformCase cases[] = {
        {1u, &qvnrgen::uniform32open, m32},
        {0xFFFFFFFFu, &qvnrgen::uniform32open, 0xFFFFFFFFu * m32},
        {0xFFFFFFFFu, &qvnrgen::uniform32odd, 1.0 - 0x1p-33},
        {1u, &qvnrgen::uniform32odd, 1.5 * m32},
        {0xFFFFFFFFu, &qvnrgen::uniform32oc, 1.0},
        {0xFFFFFFFEu, &qvnrgen::uniform32oc, 0xFFFFFFFFu * m32},
        {1u, &qvnrgen::uniform32co, m32},
        {0xFFFFFFFFu, &qvnrgen::uniform32cc, 1.0},
        {5u, &qvnrgen::uniform32cc, 6.0 * m32},
        {6u, &qvnrgen::uniform32cc, 6.0 * m32},
        {1u, &qvnrgen::uniformnative, m32 - 0x1p-85},
        {0x80000000u, &qvnrgen::uniformnative, std::nextafter(0.5, 0.0)},
        {7u, &qvnrgen::uniform, 7.0 * m32},
        {7u, &qvnrgen::uniformplain, 7.0 * m32},
    };
    for (const qvnrgen *g : {&f.mt1998, &f.mt2002, &f.hybrid})
        for (const UniformCase &c : cases) {
            qvnrmt32state st = scripted({c.k});
            EXPECT_EQ((g->*c.op)(&st), c.want) << g->name << " k=" << c.k;
            EXPECT_EQ(st.mti, 1); // one raw output per conversion
        }
}

TEST(Mt32, NativeUniformIsJustBelowKTimes2ToMinus32) {
    Families f;
    qvnrmt32state st = seeded(f.mt2002, 2024);
    // The copy runs in step with the state and shows the raw word behind each uniform. This works
    // only while both use one word per draw.
    qvnrmt32state copy = st;
    for (int i = 0; i < 1000; ++i) {
        double u = f.mt2002.uniformnative(&st);
        uint32_t k = f.mt2002.next32(&copy);
        EXPECT_EQ(u, std::nextafter(k * 0x1p-32, 0.0));
    }
}

} // namespace

} // namespace test_mt
