// The shared uniform conversions, driven by a scripted raw source, and the shared
// set-state of a key area.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "qvnr.h"
#include "rng/qvnruniform.h"

namespace test_uniform {

namespace {

// A raw source that replays a script and counts its draws (the state argument is unused).
struct Script {
    std::vector<uint64_t> values;
    size_t at = 0;
};
Script gScript;

uint64_t next64(void *) {
    uint64_t v = gScript.at < gScript.values.size() ? gScript.values[gScript.at] : 0;
    ++gScript.at;
    return v;
}
uint32_t next32(void *) { return static_cast<uint32_t>(next64(nullptr)); }

void script(std::vector<uint64_t> v) {
    gScript.values = std::move(v);
    gScript.at = 0;
}

using Fn = double (*)(void *);

struct Case {
    const char *name;
    Fn fn;
    std::vector<uint64_t> raw;
    double want;
    size_t draws;
};

TEST(Uniform, ConversionsAtTheirEdges) {
    const uint64_t top = ~0ull;
    const Case cases[] = {
        {"53co 0", qvnr::u53co<next64>, {0}, 0.0, 1},
        {"53co max", qvnr::u53co<next64>, {top}, 1.0 - 0x1p-53, 1},
        {"53cc max", qvnr::u53cc<next64>, {top}, 1.0, 1},
        {"53cc odd", qvnr::u53cc<next64>, {3ull << 11}, 4 * 0x1p-53, 1},
        {"53oc 0", qvnr::u53oc<next64>, {0}, 0x1p-53, 1},
        {"53odd 0", qvnr::u53odd<next64>, {0}, 0x1p-53, 1},
        {"53open skips zeros", qvnr::u53open<next64>, {0, 1ull << 11}, 0x1p-53, 2},
        {"64co max", qvnr::u64co<next64>, {top}, 1023.0 / 1024.0, 1},
        {"64co below", qvnr::u64co<next64>, {top - 1024}, 1.0 - 0x1p-53, 1},
        {"64cc max", qvnr::u64cc<next64>, {top}, 1.0, 1},
        {"64oc max", qvnr::u64oc<next64>, {top}, 1.0, 1},
        {"64odd 0", qvnr::u64odd<next64>, {0}, 0x1p-64, 1},
        {"64open skips 0 and 1", qvnr::u64open<next64>, {0, top, 1ull << 63}, 0.5, 3},
        {"full top bit", qvnr::ufull<next64>, {1ull << 63}, 0.5, 1},
        {"full shifts in",
         qvnr::ufull<next64>,
         {1, 1ull << 63},
         std::ldexp(static_cast<double>(3ull << 62), -127),
         2},
        {"32odd 0", qvnr::u32odd<next32>, {0}, 0x1p-33, 1},
        {"32odd max", qvnr::u32odd<next32>, {0xFFFFFFFFu}, 1.0 - 0x1p-33, 1},
        {"32cc max", qvnr::u32cc<next32>, {0xFFFFFFFFu}, 1.0, 1},
        {"32co 0", qvnr::u32co<next32>, {0}, 0.0, 1},
    };
    for (const Case &c : cases) {
        script(c.raw);
        EXPECT_EQ(c.fn(nullptr), c.want) << c.name;
        EXPECT_EQ(gScript.at, c.draws) << c.name;
    }
}

// A source stuck on unusable outputs: the open forms give the missing value (never 0.0)
// after 4096 draws; a run of 2^11 unusable outputs (the longest a usable state gives) and
// then a usable one still gives that one.
TEST(Uniform, OpenFormsGiveUpWithTheMissingValue) {
    for (Fn fn : {qvnr::u53open<next64>, qvnr::u64open<next64>, qvnr::u32open<next32>}) {
        script(std::vector<uint64_t>(5000, 0));
        EXPECT_EQ(qvBitsOf(fn(nullptr)), QV_MISSING_BITS);
        EXPECT_EQ(gScript.at, 4096u);
    }
    std::vector<uint64_t> run(2048, 0);
    run.push_back(1ull << 63);
    for (Fn fn : {qvnr::u53open<next64>, qvnr::u64open<next64>}) {
        script(run);
        EXPECT_EQ(fn(nullptr), 0.5);
        EXPECT_EQ(gScript.at, 2049u);
    }
    // Outputs at the top of the 64-bit range round to 1 and are drawn again.
    script(std::vector<uint64_t>(1500, ~0ull));
    EXPECT_EQ(qvBitsOf(qvnr::u64open<next64>(nullptr)), QV_MISSING_BITS);
}

TEST(Uniform, FullPrecisionEndsAfterSixteenZeros) {
    // A uniform on (0, 1] never gives 0.0: sixteen zeros end with the missing value.
    script(std::vector<uint64_t>(40, 0));
    EXPECT_EQ(qvBitsOf(qvnr::ufull<next64>(nullptr)), QV_MISSING_BITS);
    EXPECT_EQ(gScript.at, 16u);
    // Fifteen zeros and then a word: the subnormal range through ldexp.
    std::vector<uint64_t> v(15, 0);
    v.push_back(1ull << 63);
    script(v);
    EXPECT_EQ(qvnr::ufull<next64>(nullptr), std::ldexp(1.0, -961));
}

TEST(SetStateKey, ModesOnAnEightByteKey) {
    uint8_t key[8];
    const uint8_t three[3] = {1, 2, 3};
    std::memset(key, 0xAA, 8);
    EXPECT_EQ(qvnrsetstatekey(key, 8, three, 3, 0), 4u);
    EXPECT_EQ(std::vector<uint8_t>(key, key + 8), (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 0, 0}));
    std::memset(key, 0xAA, 8);
    EXPECT_EQ(qvnrsetstatekey(key, 8, three, 3, 2), 3u);
    EXPECT_EQ(std::vector<uint8_t>(key, key + 8), (std::vector<uint8_t>{1, 2, 3, 1, 2, 3, 1, 2}));
    std::memset(key, 0xAA, 8);
    EXPECT_EQ(qvnrsetstatekey(key, 8, three, 3, 1), 1u);
    EXPECT_EQ(std::vector<uint8_t>(key, key + 8),
              (std::vector<uint8_t>{1, 2, 3, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
    uint8_t twenty[20];
    for (int i = 0; i < 20; ++i) twenty[i] = static_cast<uint8_t>(100 + i);
    EXPECT_EQ(qvnrsetstatekey(key, 8, twenty, 20, 0), 2u);
    EXPECT_EQ(key[7], 107);
    EXPECT_EQ(qvnrsetstatekey(key, 8, twenty, 0, 0), 0u);
    EXPECT_EQ(qvnrsetstatekey(key, 8, twenty, -4, 0), 0u);
    EXPECT_EQ(key[7], 107);
}

TEST(SetStateKey, HashFillFromWholeWords) {
    // 24-byte key, 12 bytes given: word 0 kept, then word[1 + j] = fmix64(word[j]).
    uint64_t key[3] = {0, 0, 0};
    uint8_t given[12];
    for (int i = 0; i < 12; ++i) given[i] = static_cast<uint8_t>(i * 7 + 1);
    EXPECT_EQ(qvnrsetstatekey(key, 24, given, 12, 0), 4u);
    uint64_t w0;
    std::memcpy(&w0, given, 8);
    EXPECT_EQ(key[0], w0);
    EXPECT_EQ(key[1], fmix64(w0)); // the four bytes beyond word 0 are overwritten
    EXPECT_EQ(key[2], fmix64(fmix64(w0)));
}

} // namespace

} // namespace test_uniform
