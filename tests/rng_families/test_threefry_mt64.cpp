// Threefry block functions against Random123 (published zero-input answers, and blocks of
// 10000 random inputs: tests/data/rng2_threefry.txt, tools/oracles/rng2_threefry.cpp),
// the counter, key, stream, substream and seek logic of the Threefry families, and MT64
// against the standard library's mt19937_64 and the published init_by_array64 output.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "fam_util.h"

namespace test_threefry_mt64 {

using rng2::Gen;

namespace {

// Parses a field as base 16. std::stoull throws when the field has no leading digits or exceeds 64
// bits, so a damaged data row ends the test instead of reading as 0.
uint64_t hex(const std::string &s) { return std::stoull(s, nullptr, 16); }

TEST(Threefry, PublishedZeroInputAnswers) {
    // One zero array serves as both counter and key, while the output goes to a separate array.
    uint64_t z2[2] = {0, 0}, o2[2];
    qvnrfry2x64block(o2, z2, z2);
    EXPECT_EQ(o2[0], 0xc2b6e3a8c2c69865ull);
    EXPECT_EQ(o2[1], 0x6f81ed42f350084dull);
    uint64_t z4[4] = {0, 0, 0, 0}, o4[4];
    qvnrfry4x64refill(o4, z4, z4, 20);
    EXPECT_EQ(o4[0], 0x09218ebde6c85537ull);
    EXPECT_EQ(o4[1], 0x55941f5266d86105ull);
    EXPECT_EQ(o4[2], 0x4bd25e16282434dcull);
    EXPECT_EQ(o4[3], 0xee29ec846bd2e40bull);
    uint32_t z32[2] = {0, 0}, o32[2];
    qvnrfry2x32block(o32, z32, z32);
    EXPECT_EQ(o32[0], 0x6b200159u);
    EXPECT_EQ(o32[1], 0x99ba4efeu);
}

TEST(Threefry, RandomInputsMatchRandom123) {
    auto rows = rngtest::readData("rng2_threefry.txt");
    std::map<std::string, uint64_t> digest;
    std::map<std::string, std::vector<std::vector<uint64_t>>> first;
    // D rows hold a variant name and its digest. F rows hold a variant name, a field that is not
    // read here, then the output words. F rows are appended in file order, so that order has to be
    // the trial order.
    for (const auto &r : rows) {
        if (r[0] == "D") digest[r[1]] = hex(r[2]);
        if (r[0] == "F") {
            std::vector<uint64_t> w;
            for (size_t i = 3; i < r.size(); ++i) w.push_back(hex(r[i]));
            first[r[1]].push_back(w);
        }
    }
    // Checked before the loop because digest[v] on an absent variant would insert 0 and fail with
    // a misleading mismatch.
    ASSERT_EQ(digest.size(), 3u);
    for (const std::string v : {"2x64", "2x32", "4x64"}) {
        SCOPED_TRACE(v);
        const int n = v == "4x64" ? 4 : 2;
        // Both the generator state and the digest restart for each variant. The counter words are
        // drawn before the key words, and swapping the two loops would change every input and so
        // the digest.
        uint64_t sm = 0x0123456789ABCDEFull, h = 0;
        for (int i = 0; i < 10000; ++i) {
            uint64_t c[4], k[4], o[4];
            for (int j = 0; j < n; ++j) c[j] = rng2::splitmix(sm);
            for (int j = 0; j < n; ++j) k[j] = rng2::splitmix(sm);
            if (v == "2x64") {
                qvnrfry2x64block(o, c, k);
            } else if (v == "4x64") {
                qvnrfry4x64refill(o, c, k, 20);
            } else {
                // The 32-bit variant still takes four 64-bit draws per trial and keeps the low
                // half of each. Its results are widened into o so that the checks below serve all
                // three variants.
                uint32_t c32[2] = {static_cast<uint32_t>(c[0]), static_cast<uint32_t>(c[1])};
                uint32_t k32[2] = {static_cast<uint32_t>(k[0]), static_cast<uint32_t>(k[1])};
                uint32_t o32[2];
                qvnrfry2x32block(o32, c32, k32);
                o[0] = o32[0];
                o[1] = o32[1];
            }
            // The first eight trials are compared word by word, so an error shows up at a
            // particular trial and not just as a wrong digest. This needs at least eight F rows
            // per variant.
            if (i < 8) {
                for (int j = 0; j < n; ++j) ASSERT_EQ(o[j], first[v][i][j]) << i;
            }
            // Each output word is folded into the running hash, so the digest depends on the order
            // of the words as well as their values.
            for (int j = 0; j < n; ++j) h = fmix64(h ^ o[j]);
        }
        EXPECT_EQ(h, digest[v]);
    }
}

TEST(Threefry, DrawSequenceAfterSeedOne) {
    Gen g(qvnrfry2x64init);
    g.g.seed64(g.st(), 1);
    auto *st = reinterpret_cast<qvnrfry2x64state *>(g.state);
    // Seed s gives key words s and fmix64(s + 1), here 1 and fmix64(2). The counter starts at 1,
    // so the first block drawn is the one for counter {1, 0}.
    EXPECT_EQ(st->key[0], 1u);
    EXPECT_EQ(st->key[1], fmix64(2));
    EXPECT_EQ(st->counter[0], 1u);
    uint64_t key[2] = {1, fmix64(2)}, c1[2] = {1, 0}, c2[2] = {2, 0}, b1[2], b2[2];
    qvnrfry2x64block(b1, c1, key);
    qvnrfry2x64block(b2, c2, key);
    // Copied before any draw, so the 64-bit and 32-bit sequences start from the same state.
    Gen h = g;
    EXPECT_EQ(g.g.next64(g.st()), b1[0]);
    EXPECT_EQ(g.g.next64(g.st()), b1[1]);
    EXPECT_EQ(g.g.next64(g.st()), b2[0]);
    // next32 gives the high halves; two calls consume one block.
    EXPECT_EQ(h.g.next32(h.st()), static_cast<uint32_t>(b1[0] >> 32));
    EXPECT_EQ(h.g.next32(h.st()), static_cast<uint32_t>(b1[1] >> 32));
    EXPECT_EQ(h.g.next64(h.st()), b2[0]);
}

TEST(Threefry, CounterCarrySeekStreamAndSubstream) {
    Gen g(qvnrfry2x64init);
    g.g.seed64(g.st(), 7);
    auto *st = reinterpret_cast<qvnrfry2x64state *>(g.state);
    // With the low word at its maximum, using up one two-word block must wrap it to 0 and carry 1
    // into the high word.
    st->counter[0] = UINT64_MAX;
    g.g.next64(g.st());
    g.g.next64(g.st());
    EXPECT_EQ(st->counter[0], 0u);
    EXPECT_EQ(st->counter[1], 1u);

    // seek64(5): counter 2, index 1, the block computed; the next draw is its second word.
    g.g.seek64(g.st(), 5);
    // Position 5 is block 5 / 2 = 2, word 5 % 2 = 1. The high counter word is read back from the
    // state because the carry above may have left it nonzero.
    uint64_t c[2] = {2, st->counter[1]}, b[2];
    qvnrfry2x64block(b, c, st->key);
    EXPECT_EQ(st->index, 1u);
    EXPECT_EQ(g.g.next64(g.st()), b[1]);
    g.g.seek64(g.st(), 4);
    EXPECT_EQ(st->counter[0], 2u);
    EXPECT_EQ(st->index, 0u);

    // Stream and substream 0 leave the state as it was.
    Gen a = g;
    g.g.stream64(g.st(), 0);
    g.g.substream64(g.st(), 0);
    g.g.streamdouble(g.st(), 0.0);
    EXPECT_EQ(std::memcmp(a.state, g.state, 56), 0);
    // Saved first because the stream number is hashed and xored into this word. The substream hash
    // goes to counter[1] instead, so the two selections do not overlap.
    const uint64_t k1 = st->key[1];
    g.g.stream64(g.st(), 9);
    EXPECT_EQ(st->key[1], k1 ^ fmix64(9));
    g.g.substream64(g.st(), 9);
    EXPECT_EQ(st->counter[1], fmix64(9));

    // FRY4X64: stream and substream change different key words.
    Gen s(qvnrfry4x64init), t(qvnrfry4x64init);
    s.g.seed64(s.st(), 3);
    t.g.seed64(t.st(), 3);
    s.g.stream64(s.st(), 7);
    t.g.substream64(t.st(), 7);
    EXPECT_NE(s.g.next64(s.st()), t.g.next64(t.st()));
    auto *s4 = reinterpret_cast<qvnrfry4x64state *>(s.state);
    auto *t4 = reinterpret_cast<qvnrfry4x64state *>(t.state);
    // Seed 3 gives key[1] = fmix64(3 + 1) and key[2] = fmix64(3 + 2). Stream 7 alters the first
    // and substream 7 the second, which is why equal numbers still give different draws.
    EXPECT_EQ(s4->key[1], fmix64(4) ^ fmix64(7));
    EXPECT_EQ(t4->key[2], fmix64(5) ^ fmix64(7));

    // Set-state with mode 1 and 3 bytes changes only the low 3 bytes of counter[0].
    Gen m(qvnrfry2x64init);
    m.g.seed64(m.st(), 1);
    auto *ms = reinterpret_cast<qvnrfry2x64state *>(m.state);
    ms->counter[0] = 0x1122334455667788ull;
    const uint8_t three[3] = {0xAA, 0xBB, 0xCC};
    EXPECT_EQ(m.g.setstate(m.st(), three, 3, 1), 1u);
    // The bytes land in little-endian order: AA replaces 88, BB replaces 77 and CC replaces 66,
    // while 55 and everything above it stay.
    EXPECT_EQ(ms->counter[0], 0x1122334455CCBBAAull);
}

TEST(Threefry, NarrowFamilyWordsAndSeeds) {
    Gen g(qvnrfry2x32init);
    g.g.seed32(g.st(), 12);
    auto *st = reinterpret_cast<qvnrfry2x32state *>(g.state);
    EXPECT_EQ(st->key[1], fmix32(13));
    uint32_t c[2] = {1, 0}, b[2];
    qvnrfry2x32block(b, c, st->key);
    Gen h = g;
    // A 64-bit draw joins both words of a block, the first as the high half. A 32-bit draw returns
    // one whole word.
    EXPECT_EQ(g.g.next64(g.st()), (static_cast<uint64_t>(b[0]) << 32) | b[1]);
    EXPECT_EQ(h.g.next32(h.st()), b[0]);
    g.g.seed64(g.st(), 0x0000000500000007ull);
    // The 64-bit seed is folded to 32 bits: the halves 5 and 7 give 5 ^ 7 = 2, where plain
    // truncation would give 7.
    EXPECT_EQ(st->key[0], 2u);
    g.g.seek32(g.st(), 3);
    // Position 3 is block 1, word 1. Positions count from counter 0, whereas seeding starts at
    // counter 1, so seeking to 0 is not the same as reseeding.
    EXPECT_EQ(st->counter[0], 1u);
    EXPECT_EQ(st->index, 1u);
    g.g.substream64(g.st(), 1ull << 32); // low half 0: nothing
    EXPECT_EQ(st->counter[1], 0u);
}

// ---- MT64 ----

TEST(Mt64, MatchesTheStandardLibrary) {
    Gen g(qvnrmt64init);
    g.g.seed64(g.st(), 5489);
    std::mt19937_64 ref(5489);
    uint64_t first = 0, at10000 = 0;
    // 100000 draws pass through the 312-word array more than 320 times, so regeneration is covered
    // as well as the seeding.
    for (int i = 1; i <= 100000; ++i) {
        const uint64_t v = g.g.next64(g.st());
        ASSERT_EQ(v, ref()) << i;
        if (i == 1) first = v;
        if (i == 10000) at10000 = v;
    }
    EXPECT_EQ(first, 14514284786278117030ull);
    EXPECT_EQ(at10000, 9981545732273789042ull);
    Gen h(qvnrmt64init);
    h.g.seed32(h.st(), 5489);
    // A 32-bit draw returns the high half and uses up a whole 64-bit word, so the next 64-bit draw
    // must equal the second reference output.
    EXPECT_EQ(h.g.next32(h.st()), static_cast<uint32_t>(14514284786278117030ull >> 32));
    std::mt19937_64 r2(5489);
    r2();
    EXPECT_EQ(h.g.next64(h.st()), r2());
}

TEST(Mt64, SetStateWithThePublishedArrayInit) {
    // init_by_array64({0x12345, 0x23456, 0x34567, 0x45678}) of the published code, loaded
    // through set-state, then the published first output.
    uint64_t mt[312];
    mt[0] = 19650218;
    for (int i = 1; i < 312; ++i)
        mt[i] = 6364136223846793005ull * (mt[i - 1] ^ (mt[i - 1] >> 62)) + i;
    const uint64_t key[4] = {0x12345, 0x23456, 0x34567, 0x45678};
    int i = 1, j = 0;
    // 312 steps over indices 1 to 311 wrap once and leave i at 2. At the wrap mt[311] is copied to
    // mt[0], so that step i = 1 mixes in the last word through mt[i - 1].
    for (int k = 312; k; --k) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 62)) * 3935559000370003845ull)) + key[j] + j;
        ++i;
        ++j;
        if (i >= 312) {
            mt[0] = mt[311];
            i = 1;
        }
        if (j >= 4) j = 0;
    }
    // Continues from i = 2 without a reset. Its 311 steps visit each of the words 1 to 311 once,
    // ending with i = 1 after the wrap.
    for (int k = 311; k; --k) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 62)) * 2862933555777941757ull)) - i;
        ++i;
        if (i >= 312) {
            mt[0] = mt[311];
            i = 1;
        }
    }
    // The top bit guarantees a nonzero array whatever the mixing produced.
    mt[0] = 1ull << 63;
    Gen g(qvnrmt64init);
    g.g.seed64(g.st(), 1);
    // 2496 bytes are the 312 words of 8 bytes. The 2504-byte comparisons also cover the 8 bytes
    // that follow the array.
    EXPECT_EQ(g.g.setstate(g.st(), reinterpret_cast<const uint8_t *>(mt), 2496, 0), 2u);
    EXPECT_EQ(g.g.next64(g.st()), 7266447313870364031ull);
    // An all-zero array would give only zero words: refused, the state kept.
    Gen z = g;
    const uint8_t zero[16] = {};
    EXPECT_EQ(z.g.setstate(z.st(), zero, 16, 2), 0u);
    EXPECT_EQ(std::memcmp(z.state, g.state, 2504), 0);
}

TEST(Mt64, StreamsRehashTheArray) {
    Gen a(qvnrmt64init), b(qvnrmt64init);
    a.g.seed64(a.st(), 42);
    b.g.seed64(b.st(), 42);
    a.g.stream32(a.st(), 7);
    b.g.stream64(b.st(), 7);
    EXPECT_EQ(std::memcmp(a.state, b.state, 2504), 0);
    Gen c = a;
    // The low half of this number is 0, yet the array must change: here the high half counts,
    // unlike in the narrow Threefry family.
    c.g.stream64(c.st(), 1ull << 32);
    EXPECT_NE(std::memcmp(a.state, c.state, 2496), 0);
    // A double stream number is reduced modulo 2^64, leaving 4194304. The sum is exact because
    // doubles just above 2^64 are 4096 apart and 4194304 is a multiple of that.
    a.g.streamdouble(a.st(), 18446744073709551616.0 + 4096.0 * 1024);
    b.g.stream64(b.st(), 4096 * 1024);
    EXPECT_EQ(std::memcmp(a.state, b.state, 2504), 0);
    // The first word: MurmurHash3 x64 of (0, 15, t) seeded with the old word.
    Gen d(qvnrmt64init);
    d.g.seed64(d.st(), 42);
    // Read before the substream call overwrites it, since the old word seeds the hash of 0, 255
    // and the substream number 3.
    const uint64_t old = d.word<uint64_t>(0);
    d.g.substream64(d.st(), 3);
    const uint64_t w[3] = {0, 255, 3};
    EXPECT_EQ(d.word<uint64_t>(0), qvnrmurmur64(w, 3, old));
    Gen e = d;
    d.g.stream64(d.st(), 0);
    EXPECT_EQ(std::memcmp(d.state, e.state, 2504), 0);
}

} // namespace

} // namespace test_threefry_mt64
