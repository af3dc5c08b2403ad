// The engine context: the options copy lies field for field over the options record, so that
// creation can copy the record whole (creation's own tests check the copy, the zero-filled
// block and the stream opened with the options seed), and the counts record spans its fields.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "qvmissing.h"
#include "tests/engine_context/engine_fixture.h"

namespace test_context {

namespace {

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
SAME_OFFSET(optimizer.technique, fitSettings.technique);
SAME_OFFSET(optimizer.maxFunc, fitSettings.maxFunc);
SAME_OFFSET(optimizer.maxIter, fitSettings.maxIter);
SAME_OFFSET(optimizer.fconv, fitSettings.fconv);
SAME_OFFSET(optimizer.absFconv, fitSettings.absFconv);
SAME_OFFSET(optimizer.absconv, fitSettings.absconv);
SAME_OFFSET(optimizer.absgconv, fitSettings.absgconv);
SAME_OFFSET(optimizer.absxconv, fitSettings.absxconv);
SAME_OFFSET(optimizer.xconv, fitSettings.xconv);
SAME_OFFSET(optimizer.gconv, fitSettings.gconv);
SAME_OFFSET(optimizer.instep, fitInstep);
SAME_OFFSET(optimizer.smoothTechnique, smoothSettings.technique);
SAME_OFFSET(optimizer.smoothMaxFunc, smoothSettings.maxFunc);
SAME_OFFSET(optimizer.smoothMaxIter, smoothSettings.maxIter);
SAME_OFFSET(optimizer.smoothFconv, smoothSettings.fconv);
SAME_OFFSET(optimizer.smoothAbsFconv, smoothSettings.absFconv);
SAME_OFFSET(optimizer.smoothSet[0], smoothSettings.absconv);
SAME_OFFSET(optimizer.smoothSet[1], smoothSettings.absgconv);
SAME_OFFSET(optimizer.smoothSet[2], smoothSettings.absxconv);
SAME_OFFSET(optimizer.smoothSet[3], smoothSettings.xconv);
SAME_OFFSET(optimizer.smoothSet[4], smoothSettings.gconv);
SAME_OFFSET(optimizer.fconvRuns, fitFconvRuns);
SAME_OFFSET(optimizer.absFconvRuns, fitAbsFconvRuns);
SAME_OFFSET(optimizer.xconvRuns, fitXconvRuns);
SAME_OFFSET(optimizer.absxconvRuns, fitAbsxconvRuns);
SAME_OFFSET(optimizer.smoothFconvRuns, smoothFconvRuns);
SAME_OFFSET(optimizer.smoothAbsFconvRuns, smoothAbsFconvRuns);
SAME_OFFSET(terms, terms);
SAME_OFFSET(infoText, infoText);
SAME_OFFSET(infoTextLen, infoTextLen);
SAME_OFFSET(hostContext, hostContext);
SAME_OFFSET(reportSetting, reportSetting);
SAME_OFFSET(transcoder, transcoder);
SAME_OFFSET(scoreOutput, scoreOutput);
#undef SAME_OFFSET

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

// Every selectable pass body has its function: a missing one would be a null call at the
// first pass that selects it.
TEST(EngineContext, EverySelectableBodyIsSet) {
    const QVADDSelectBodies *b = qvaddDefaultSelectBodies();
    ASSERT_NE(b, nullptr);
    for (size_t i = 0; i < std::size(b->bodies); ++i) EXPECT_NE(b->bodies[i], nullptr) << i;
}

} // namespace test_context
