/*
 * Checks how raised exception codes are routed: without a handler they are counted per code and
 * per thread, and an installed handler receives them instead. Both tests reset the counters before
 * raising, and the second removes its handler before its local vector goes out of scope, so that
 * no later raise writes to it.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "qvplatform.h"

namespace test_platform {

namespace {

std::vector<uint32_t> *g_seen;
void record(uint32_t code, uint32_t, void *user) {
    static_cast<std::vector<uint32_t> *>(user)->push_back(code);
}

TEST(PlatformRaise, DefaultHandlerCountsPerThread) {
    qvPlatformRaiseReset();
    qvPlatformRaise(QV_EXC_FLT_OVERFLOW, 0);
    qvPlatformRaise(QV_EXC_FLT_OVERFLOW, 0);
    qvPlatformRaise(QV_EXC_POW_DOMAIN, 0);
    // A code outside the named ones still adds to the total: 2 + 1 + 1 = 4.
    qvPlatformRaise(0x12345678u, 0);
    EXPECT_EQ(qvPlatformRaiseCount(QV_EXC_FLT_OVERFLOW), 2u);
    EXPECT_EQ(qvPlatformRaiseCount(QV_EXC_POW_DOMAIN), 1u);
    EXPECT_EQ(qvPlatformRaiseCount(QV_EXC_FLT_INVALID), 0u);
    EXPECT_EQ(qvPlatformRaiseTotal(), 4u);
    uint64_t other = 99;
    std::thread([&] { other = qvPlatformRaiseTotal(); }).join();
    EXPECT_EQ(other, 0u); // another thread has its own counters
    qvPlatformRaiseReset();
    EXPECT_EQ(qvPlatformRaiseTotal(), 0u);
}

TEST(PlatformRaise, InstalledHandlerReceivesCodesAndCanBeRemoved) {
    std::vector<uint32_t> seen;
    g_seen = &seen;
    // Starts non-null, so the null seen below must have been written by the call.
    void *oldUser = reinterpret_cast<void *>(1);
    EXPECT_EQ(qvPlatformSetRaiseHandler(record, &seen, &oldUser), nullptr);
    EXPECT_EQ(oldUser, nullptr);
    qvPlatformRaiseReset();
    qvPlatformRaise(QV_EXC_FLT_DIVIDE_BY_ZERO, 0);
    qvPlatformRaise(QV_EXC_FLT_INVALID, 0);
    EXPECT_EQ(seen, (std::vector<uint32_t>{QV_EXC_FLT_DIVIDE_BY_ZERO, QV_EXC_FLT_INVALID}));
    EXPECT_EQ(qvPlatformRaiseTotal(), 0u); // the handler replaced the counters
    EXPECT_EQ(qvPlatformSetRaiseHandler(nullptr, nullptr, &oldUser), &record);
    EXPECT_EQ(oldUser, &seen);
    qvPlatformRaise(QV_EXC_FLT_INVALID, 0);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(qvPlatformRaiseTotal(), 1u);
}

} // namespace

} // namespace test_platform
