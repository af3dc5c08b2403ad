// The log service: one logger per name, the level rule, trace lines kept for tests, and the
// accounting of qvLoggerGet as a resource-making call.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <string>

#include "host/qvrefhost.h"
#include "host/qvrefjournal.h"

namespace test_logger {

namespace {

// Passes level 0 and format length 0, so the format has to be terminated.
QVStatus trace(QVLogger *logger, const char16_t *format, ...) {
    va_list args;
    va_start(args, format);
    QVStatus s = logger->qvLoggerTrace(logger, 0, format, 0, args);
    va_end(args);
    return s;
}

const char16_t kName[] = u"App.qv.qvstat.qvadd";

// The log service belongs to the host: the fixture only borrows the pointer, and destroying the
// host is the whole of the clean-up.
class Loggers : public ::testing::Test {
protected:
    void SetUp() override {
        host = qvHostCreate();
        ASSERT_NE(host, nullptr);
        ASSERT_NE(host->logService, nullptr);
        service = host->logService;
    }
    void TearDown() override { EXPECT_EQ(qvHostDestroy(host), 0); }
    QVLogger *get(const char16_t *name, int64_t length = 0) {
        return service->qvLoggerGet(service, name, length);
    }

    QVHost *host = nullptr;
    QVLogService *service = nullptr;
};

} // namespace

TEST_F(Loggers, OneLoggerPerName) {
    // 19 is the exact length of kName without its terminator, so the counted and the terminated
    // form name the same logger.
    QVLogger *a = get(kName, 19);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(get(kName), a); // terminated name, same logger
    EXPECT_EQ(qvhost::qvLoggerName(a), kName);
    QVLogger *b = get(u"App.other");
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // Finding only looks up and doesn't create: "App.none" was never asked for through get, so the
    // result is null.
    EXPECT_EQ(qvhost::qvLogServiceFind(service, kName), a);
    EXPECT_EQ(qvhost::qvLogServiceFind(service, u"App.none"), nullptr);
    EXPECT_EQ(get(nullptr), nullptr);
}

TEST_F(Loggers, GetIsACountedCallThatCanFail) {
    const int64_t calls = qvHostCalls(host, QVHostResource::Logger);
    QVLogger *a = get(kName);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(qvHostCalls(host, QVHostResource::Logger), calls + 1);
    // The service owns its loggers: none stays live for the caller to give back.
    EXPECT_EQ(qvHostLive(host, QVHostResource::Logger), 0);
    // The armed failure hits even a name that already has a logger, and only once: the next call
    // returns the same logger as before.
    qvHostFailAt(host, QVHostResource::Logger, 1);
    EXPECT_EQ(get(kName), nullptr);
    EXPECT_EQ(get(kName), a);
    qvHostFailAt(host, QVHostResource::Logger, 1);
    EXPECT_EQ(get(u"App.new"), nullptr);
    // A failed get must not leave a half-made entry under the new name.
    EXPECT_EQ(qvhost::qvLogServiceFind(service, u"App.new"), nullptr);
}

// The first nonzero level decides, in the order own, inherited, query, and the logger is enabled
// when the asked level is at least that value. With {3, 1, 0} and 2 asked, the own level 3 wins
// and the answer is no; {1, 3, 0} gives yes. With all three at 0 it is disabled.
TEST_F(Loggers, EnabledByOwnThenInheritedThenQueryLevel) {
    QVLogger *l = get(kName);
    struct Case {
        int32_t own, inherited, query;
        int64_t asked;
        bool enabled;
    } cases[] = {
        {0, 0, 0, 2, false}, {2, 0, 0, 2, true},  {1, 0, 0, 2, true},  {3, 0, 0, 2, false},
        {0, 2, 0, 2, true},  {0, 3, 0, 2, false}, {3, 1, 0, 2, false}, {1, 3, 0, 2, true},
        {0, 0, 2, 2, true},  {0, 0, 4, 2, false}, {2, 0, 0, 1, false}, {4, 0, 0, 4, true},
    };
    for (const auto &c : cases) {
        // The logger and the service keep their levels between cases, so all three are set anew
        // each time.
        qvhost::qvLoggerSetLevel(l, c.own, c.inherited);
        qvhost::qvLogServiceSetQueryLevel(service, c.query);
        EXPECT_EQ(l->level, c.own);
        EXPECT_EQ(l->inheritedLevel, c.inherited);
        EXPECT_EQ(l->qvLoggerEnabled(l, c.asked) != 0, c.enabled)
            << c.own << " " << c.inherited << " " << c.query << " " << c.asked;
    }
}

TEST_F(Loggers, TraceFormatsAndKeepsLines) {
    QVLogger *l = get(kName);
    EXPECT_EQ(trace(l, u"====eigen values for spline %d====", 2), QV_OK);
    // 0.5 with sixteen decimals takes 18 characters, so the width of 20 puts two spaces in front.
    EXPECT_EQ(trace(l, u"%20.16f", 0.5), QV_OK);
    auto lines = qvhost::qvLoggerLines(l);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], u"====eigen values for spline 2====");
    EXPECT_EQ(lines[1], u"  0.5000000000000000");
    qvhost::qvLoggerClear(l);
    EXPECT_TRUE(qvhost::qvLoggerLines(l).empty());
}

} // namespace test_logger
