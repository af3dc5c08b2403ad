// The RDRAND family: the real instruction where CPUID and the host's processor record
// report it, and an injected reader otherwise.
#include <gtest/gtest.h>

#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "fake_host.h"
#include "fam_util.h"
#include "qvmissing.h"

namespace test_rdrand {

using rng2::Gen;

namespace {

// Tests the RDRAND family twice over: with the processor's own instruction where CPUID reports it,
// and with a counting fake reader put in place by Hooks. The family asks for presence once, at its
// init, so the host flag and the hooks must be set before a Gen is built. Tests that count reads
// share gReads and reset it first.
bool cpuidHasRdrand() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    // The feature bit is looked at only if CPUID supports leaf 1.
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_RDRND);
#else
    return false;
#endif
}

int gReads = 0;
int32_t presentNo() { return 0; }
int32_t presentYes() { return 1; }
// Wide reads carry the read count below a set top bit, so a test can tell which read it got and
// the full-precision form needs just one. Narrow reads return a fixed word.
int32_t countingRead(uint64_t *v, int32_t bits) {
    ++gReads;
    *v = bits <= 32 ? 0x89ABCDEFu : 0x8000000000000000ull + static_cast<uint64_t>(gReads);
    return 1;
}

// Swaps the hooks for one scope and keeps the previous ones for the destructor.
struct Hooks {
    qvnrrdrandhooks old;
    explicit Hooks(const qvnrrdrandhooks &h) : old(qvnrsetrdrandhooks(&h)) {}
    ~Hooks() {
        qvnrsetrdrandhooks(&old);
        // Must follow the restore, so that the presence answer is taken afresh under the old
        // hooks.
        qvnrrdrandrefresh();
    }
};

TEST(Rdrand, RealInstructionWherePresent) {
    if (!cpuidHasRdrand()) GTEST_SKIP() << "processor without RDRAND";
    rngtest::FakeHost host;
    host.cpuRdrand = true;
    Gen g(qvnrrdrandinit);
    EXPECT_STREQ(g.g.name, "RDRAND");
    EXPECT_EQ(g.g.flags, 0x3801u);
    EXPECT_EQ(g.g.outbits, 0);
    const uint64_t a = g.g.next64(g.st()), b = g.g.next64(g.st());
    // Equal neighbours would have a chance of 2^-64 with a working source.
    EXPECT_NE(a, b);
    for (int i = 0; i < 100; ++i) {
        const double u = g.g.uniform(g.st());
        ASSERT_GT(u, 0.0);
        ASSERT_LT(u, 1.0);
        const double v = g.g.uniform32co(g.st());
        ASSERT_GE(v, 0.0);
        ASSERT_LT(v, 1.0);
    }
}

TEST(Rdrand, ForcedAbsentFallsBackAndNeverReads) {
    rngtest::FakeHost host;
    host.cpuRdrand = true; // the host says yes, the instruction check says no
    Hooks hooks({presentNo, countingRead});
    gReads = 0;
    for (const char *name : {"RDRAND", "HARD", "hardware", "TRNG"}) {
        qvnrgen g;
        EXPECT_EQ(qvnrmethod(name, -1, &g, 0), QVNR_RDRAND_MISSING) << name;
        EXPECT_STREQ(g.name, "MTHYBRID");
    }
    // The family itself, installed directly, gives zeros without reading and ends its draws.
    Gen g(qvnrrdrandinit);
    EXPECT_EQ(g.g.next64(g.st()), 0u);
    EXPECT_EQ(g.g.next32(g.st()), 0u);
    // The open forms cannot return 0 and so end with the missing value; 53co may return 0 and
    // does.
    EXPECT_EQ(qvBitsOf(g.g.uniform(g.st())), QV_MISSING_BITS);
    EXPECT_EQ(qvBitsOf(g.g.uniform32open(g.st())), QV_MISSING_BITS);
    EXPECT_EQ(qvBitsOf(g.g.uniformfull(g.st())), QV_MISSING_BITS);
    EXPECT_EQ(g.g.uniform53co(g.st()), 0.0);
    EXPECT_EQ(gReads, 0);
}

TEST(Rdrand, InjectedReaderAndTheCachedAnswer) {
    rngtest::FakeHost host;
    host.cpuRdrand = true;
    Hooks hooks({presentYes, countingRead});
    gReads = 0;
    Gen g(qvnrrdrandinit);
    host.cpuRdrand = false; // asked once at the init: the draws keep the answer
    EXPECT_EQ(g.g.next64(g.st()), 0x8000000000000001ull);
    EXPECT_EQ(g.g.next32(g.st()), 0x89ABCDEFu);
    EXPECT_EQ(g.g.uniform32co(g.st()), 0x89ABCDEFu * 0x1p-32);
    // The fourth read is 0x8000000000000004. It and the constant here both round to 2^63, so the
    // value is 0.5.
    EXPECT_EQ(g.g.uniformfull(g.st()), std::ldexp(static_cast<double>(0x8000000000000005ull), -64));
    // Four draws, one read each.
    EXPECT_EQ(gReads, 4);
    // No state: seeds, set-state and dumps do nothing.
    host.clear();
    EXPECT_EQ(g.g.statesize(), 0u);
    EXPECT_EQ(g.g.seeddouble(g.st(), qvMissing()), 0u);
    EXPECT_EQ(g.g.seeddouble(g.st(), 5.0), 0u);
    const uint8_t b[4] = {};
    EXPECT_EQ(g.g.setstate(g.st(), b, 4, 0), 0u);
    g.g.dump64(g.st(), 10);
    g.g.dump32(g.st(), 10);
    EXPECT_TRUE(host.lines().empty());
}

} // namespace

} // namespace test_rdrand
