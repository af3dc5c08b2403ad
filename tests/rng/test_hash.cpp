// MurmurHash3 x86_32 and the 64-bit word hash against published known answers and an
// independent Python transcription (tools/oracles/rng_mt.py).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "data.h"
#include "qvnr.h"

namespace test_hash {

namespace {

// The length is kept apart from the text because one input is four zero bytes, which strlen would
// measure as empty.
struct Known32 {
    const char *text;
    size_t length;
    uint32_t seed;
    uint32_t hash;
};

TEST(Murmur32, PublishedKnownAnswers) {
    const Known32 cases[] = {
        {"", 0, 0, 0},
        {"", 0, 1, 0x514E28B7u},
        {"", 0, 0xFFFFFFFFu, 0x81F16F39u},
        {"\0\0\0\0", 4, 0, 0x2362F9DEu},
        {"aaaa", 4, 0x9747B28Cu, 0x5A97808Au},
        {"Hello, world!", 13, 0x9747B28Cu, 0x24884CBAu},
        {"The quick brown fox jumps over the lazy dog", 43, 0x9747B28Cu, 0x2FA826CDu},
    };
    for (const Known32 &c : cases)
        EXPECT_EQ(qvnrmurmur32(c.text, static_cast<int32_t>(c.length), c.seed), c.hash) << c.text;
}

TEST(Murmur32, NegativeLengthHashesNothing) {
    // A negative length is treated as 0, so the text is not read and only the seed matters.
    EXPECT_EQ(qvnrmurmur32("abc", -5, 1), qvnrmurmur32("", 0, 1));
}

// Turns pairs of hex digits into bytes. A lone "-" stands for empty input, and an odd last digit
// is ignored.
std::vector<uint8_t> hexBytes(const std::string &h) {
    std::vector<uint8_t> out;
    if (h == "-") return out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(Murmur, AgainstPythonTranscription) {
    auto rows = rngtest::readData("rng_murmur.txt");
    // Guards against a missing or shortened data file, with which the loop would check little or
    // nothing.
    ASSERT_GE(rows.size(), 20u);
    int n32 = 0, n64 = 0;
    for (const auto &r : rows) {
        // Fields of an m32 row: seed, input bytes and expected hash, with all numbers in hex.
        if (r[0] == "m32") {
            auto bytes = hexBytes(r[2]);
            uint32_t seed = static_cast<uint32_t>(std::stoul(r[1], nullptr, 16));
            uint32_t want = static_cast<uint32_t>(std::stoul(r[3], nullptr, 16));
            EXPECT_EQ(qvnrmurmur32(bytes.data(), static_cast<int32_t>(bytes.size()), seed), want)
                << r[2];
            ++n32;
        } else if (r[0] == "m64") {
            // An m64 row holds seed, decimal word count, the words and then the hash, so the
            // hash's place depends on the count: with 2 words they are fields 3 and 4 and the hash
            // is field 5.
            uint64_t seed = std::stoull(r[1], nullptr, 16);
            int count = std::stoi(r[2]);
            std::vector<uint64_t> words;
            for (int i = 0; i < count; ++i) words.push_back(std::stoull(r[3 + i], nullptr, 16));
            uint64_t want = std::stoull(r[3 + count], nullptr, 16);
            EXPECT_EQ(qvnrmurmur64(words.data(), count, seed), want) << "count " << count;
            ++n64;
        }
    }
    // Rows with another tag are skipped silently, so the exact counts show that each kind was
    // really run.
    EXPECT_EQ(n32, 12);
    EXPECT_EQ(n64, 8);
}

// Repeats the closing steps by hand. Without words both halves start as the seed, and the two
// additions make them 154 and 231 before mixing. The null pointer shows that no word is read for a
// count of zero or less.
TEST(Murmur64, CountZeroIsTheFinalisedSeedPair) {
    const uint64_t seed = 77;
    uint64_t h1 = seed, h2 = seed;
    h1 += h2;
    h2 += h1;
    h1 = fmix64(h1);
    h2 = fmix64(h2);
    h1 += h2;
    h2 += h1;
    EXPECT_EQ(qvnrmurmur64(nullptr, 0, seed), h1 ^ h2);
    EXPECT_EQ(qvnrmurmur64(nullptr, -3, seed), h1 ^ h2);
}

TEST(Fmix, Finalisers) {
    // Zero stays zero, which is why the empty input with seed 0 hashes to 0 in the known answers.
    EXPECT_EQ(fmix32(0), 0u);
    EXPECT_EQ(fmix64(0), 0u);
    // fmix32 is the last step of the 32-bit hash: the empty input with seed s hashes to fmix32(s).
    EXPECT_EQ(fmix32(1), qvnrmurmur32("", 0, 1));
}

} // namespace

} // namespace test_hash
