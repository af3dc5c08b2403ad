// The engine context: a zero-filled block of a host pool with its embedded random stream;
// the options copy lies field for field over the options record, so that creation can copy
// the record whole.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "qvmissing.h"
#include "tests/engine_context/engine_fixture.h"

namespace {

using ctxtest::EngineFixture;

static_assert(std::is_trivially_copyable_v<QVADDEngine>,
              "the engine is cleared and copied as bytes");
static_assert(std::is_standard_layout_v<QVADDEngine>, "offsets of the engine are well defined");
static_assert(sizeof(QVADDOptions) == QVADD_ENGINE_OPTIONS_BYTES,
              "options copy and record agree in size");

// Each options field and its engine-named copy sit at the same offset from the start.
#define SAME_OFFSET(opt, eng)                                                                      \
    static_assert(offsetof(QVADDOptions, opt) ==                                                   \
                      offsetof(QVADDEngine, eng) - offsetof(QVADDEngine, flags),                   \
                  #opt)
SAME_OFFSET(flags, flags);
SAME_OFFSET(threads, threads);
SAME_OFFSET(termCount, termCountOpt);
SAME_OFFSET(channel, channel);
SAME_OFFSET(prefixMessages, prefixMessages);
SAME_OFFSET(noTables, noTables);
SAME_OFFSET(design, design);
SAME_OFFSET(mode, mode);
SAME_OFFSET(alpha, alpha);
SAME_OFFSET(scaleStart, scaleStart);
SAME_OFFSET(scaleLower, scaleLower);
SAME_OFFSET(scaleUpper, scaleUpper);
SAME_OFFSET(scaleFixed, scaleFixed);
SAME_OFFSET(gamma, gamma);
SAME_OFFSET(fitRoute, fitRoute);
SAME_OFFSET(scaleMethod, scaleMethod);
SAME_OFFSET(criterion, criterion);
SAME_OFFSET(eigenMethod, eigenMethod);
SAME_OFFSET(seed, seed);
SAME_OFFSET(linkCode, linkCode);
SAME_OFFSET(distCode, distCode);
SAME_OFFSET(infoVariant, infoVariantOpt);
SAME_OFFSET(testMethod, testMethod);
SAME_OFFSET(fitFlag, fitFlagOpt);
SAME_OFFSET(tweediePower, tweediePower);
SAME_OFFSET(saddleShift, saddleShift);
SAME_OFFSET(logFloor, logFloor);
SAME_OFFSET(sweepTol, sweepTol);
SAME_OFFSET(optimizer.technique, technique);
SAME_OFFSET(optimizer.smoothTechnique, smoothTechnique);
SAME_OFFSET(terms, terms);
SAME_OFFSET(infoText, infoText);
SAME_OFFSET(infoTextLen, infoTextLen);
SAME_OFFSET(hostContext, hostContext);
SAME_OFFSET(reportSetting, reportSetting);
SAME_OFFSET(transcoder, transcoder);
SAME_OFFSET(scoreOutput, scoreOutput);
#undef SAME_OFFSET

bool allZero(const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

TEST_F(EngineFixture, AllocatedZeroFilledWithItsStream) {
    // The fixture set pool and instance; everything else, the stream included, is zero.
    QVADDEngine copy;
    std::memcpy(&copy, engine, sizeof copy);
    copy.pool = nullptr;
    copy.instance = nullptr;
    EXPECT_TRUE(allZero(&copy, sizeof copy));
    EXPECT_TRUE(allZero(&engine->stream, sizeof engine->stream));
    EXPECT_EQ(engine->status, 0);
    EXPECT_EQ(engine->msgBuf, nullptr);
    EXPECT_EQ(engine->msgBufCap, 0);
    // The stream lies inside the engine's block.
    const auto *base = reinterpret_cast<const unsigned char *>(engine);
    const auto *s = reinterpret_cast<const unsigned char *>(&engine->stream);
    EXPECT_GE(s, base);
    EXPECT_LE(s + sizeof(qvnrstream), base + sizeof(QVADDEngine));
}

TEST_F(EngineFixture, EmbeddedStreamOpensWithTheOptionsSeed) {
    // What creation does in modes 0 and 1: a positive seed becomes the stream's requested seed,
    // and the low 32 bits of the seed in use become seedUsed.
    engine->seed = 12345;
    engine->stream.dseed = static_cast<double>(engine->seed);
    ASSERT_EQ(qvnrstreamopen(&engine->stream), 0);
    EXPECT_EQ(engine->stream.seed, 12345u);
    engine->seedUsed = static_cast<uint32_t>(engine->stream.seed & 0xFFFFFFFFu);
    EXPECT_EQ(engine->seedUsed, 12345u);
    ASSERT_NE(engine->stream.variates.uniform, nullptr);
    const double u = engine->stream.variates.uniform(&engine->stream);
    EXPECT_GT(u, 0.0);
    EXPECT_LT(u, 1.0);
}

TEST(EngineContext, OptionsRecordCopiesWhole) {
    QVADDOptions o;
    std::memset(&o, 0, sizeof o);
    o.flags = 0x2810u;
    o.threads = 3;
    o.termCount = 2;
    o.prefixMessages = 1;
    o.mode = 1;
    o.scaleLower = qvMissing();
    o.gamma = 1.4;
    o.fitRoute = 1;
    o.distCode = 7;
    o.linkCode = 4;
    o.infoVariant = 2;
    o.fitFlag = 1;
    o.tweediePower = 1.5;
    o.logFloor = 1e-10;
    o.optimizer.technique = 5;
    o.optimizer.smoothTechnique = 6;
    o.infoTextLen = 9;
    o.reportSetting = 77;
    void *marker = &o;
    o.scoreOutput[1] = marker;

    QVADDEngine e;
    std::memset(&e, 0, sizeof e);
    std::memcpy(qvaddEngineOptions(&e), &o, sizeof o);
    EXPECT_EQ(e.flags, 0x2810u);
    EXPECT_EQ(e.threads, 3);
    EXPECT_EQ(e.termCountOpt, 2);
    EXPECT_EQ(e.prefixMessages, 1);
    EXPECT_EQ(e.mode, 1u);
    EXPECT_EQ(qvBitsOf(e.scaleLower), QV_MISSING_BITS);
    EXPECT_EQ(e.gamma, 1.4);
    EXPECT_EQ(e.fitRoute, 1u);
    EXPECT_EQ(e.distCode, 7u);
    EXPECT_EQ(e.linkCode, 4u);
    EXPECT_EQ(e.infoVariantOpt, 2);
    EXPECT_EQ(e.fitFlagOpt, 1);
    EXPECT_EQ(e.tweediePower, 1.5);
    EXPECT_EQ(e.logFloor, 1e-10);
    EXPECT_EQ(e.technique, 5u);
    EXPECT_EQ(e.smoothTechnique, 6u);
    EXPECT_EQ(e.infoTextLen, 9);
    EXPECT_EQ(e.reportSetting, 77u);
    EXPECT_EQ(e.scoreOutput[1], marker);
    // Nothing after the copy is touched.
    EXPECT_EQ(e.msgPrefix, 0);
    EXPECT_EQ(e.status, 0);
}

TEST(EngineContext, CountsRecordSpan) {
    unsigned char counts[QVADD_ENGINE_COUNTS_BYTES];
    for (size_t i = 0; i < sizeof counts; ++i) counts[i] = static_cast<unsigned char>(i + 1);
    QVADDEngine e;
    std::memset(&e, 0, sizeof e);
    std::memcpy(qvaddEngineCounts(&e), counts, sizeof counts);
    uint64_t first;
    std::memcpy(&first, counts, 8);
    EXPECT_EQ(e.inputRows, first);
    EXPECT_EQ(e.nCols, 0); // the field after the span stays as it was
    EXPECT_EQ(e.reservedCounts[63], 88);
}

} // namespace
