// The guarded exponential and logarithm, the interrupt of a fit on the calling thread, and
// the intercept start.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>

#include "../engine_instance/test_support.h"
#include "qvadd_fit.h"
#include "qvmissing.h"

namespace test_guards {

namespace {

uint64_t bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, 8);
    return b;
}
double fromBits(uint64_t b) {
    double x;
    std::memcpy(&x, &b, 8);
    return x;
}

// ---- guards: closed forms (log DBL_MAX = 709.782712893384, log 2^-53 = -36.7368005696771)

TEST(Guards, ExpAndLog) {
    const double missing = qvMissing();
    struct Case {
        const char *what;
        double (*f)(double);
        double x;
        double want; // missing: the standard bit pattern
        double tol;  // relative
    };
    const Case cases[] = {
        {"exp above the overflow bound", qvaddSafeExp, 709.8, missing, 0},
        // exp(709.78) = 1.7928227943945156e308 (mpmath, 30 digits)
        {"exp near the bound", qvaddSafeExp, 709.78, 1.7928227943945156e308, 1e-13},
        {"exp below the underflow bound", qvaddSafeExp, -709.0, 0.0, 0},
        {"exp of 0", qvaddSafeExp, 0.0, 1.0, 0},
        {"exp of 1", qvaddSafeExp, 1.0, 2.718281828459045, 2e-16},
        {"log of 0 on the line", qvaddSafeLog, 0.0, -37.7368005696771, 1e-15},
        {"log at the line's end", qvaddSafeLog, fromBits(0x3CA0000000000002ull), -36.7368005696771,
         1e-15},
        {"log of a negative value", qvaddSafeLog, -1.110223024625157e-16, -38.7368005696771, 1e-15},
        {"log of DBL_MAX", qvaddSafeLog, DBL_MAX, 709.782712893384, 1e-15},
        {"log of 1", qvaddSafeLog, 1.0, 0.0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const double got = c.f(c.x);
        if (qvIsMissing(c.want)) {
            EXPECT_EQ(bits(got), bits(missing));
        } else if (c.tol == 0) {
            EXPECT_EQ(got, c.want);
        } else {
            EXPECT_NEAR(got, c.want, c.tol * std::fabs(c.want));
        }
    }
}

TEST(Guards, ExpAtTheBoundIsNotMissing) {
    // log DBL_MAX = 709.78271289338399...: the bound itself still takes the exp branch.
    const double got = qvaddSafeExp(709.782712893384);
    EXPECT_FALSE(qvIsMissing(got));
    EXPECT_GT(got, 1.79e308);
}

TEST(Guards, MissingAndNaNPassThrough) {
    const double letter = qvMissingLetter(3);
    for (double (*f)(double) : {qvaddSafeExp, qvaddSafeLog}) {
        EXPECT_EQ(bits(f(qvMissing())), bits(qvMissing()));
        EXPECT_EQ(bits(f(letter)), bits(letter));
        EXPECT_TRUE(std::isnan(f(std::nan(""))));
        EXPECT_FALSE(qvIsMissing(f(std::nan(""))));
    }
}

// ---- interrupts ----

struct Interrupts : enginetest::HostFixture {
    QVADDInstance *inst = nullptr;
    QVADDEngine *e = nullptr;
    QVThread *self = nullptr;
    void SetUp() override {
        HostFixture::SetUp();
        QVADDOptions o = enginetest::defaultOptions(host, 1);
        inst = create(o);
        ASSERT_NE(inst, nullptr);
        e = inst->engine;
        e->jumpArea = qvaddPoolZero(e->pool, 16);
        ASSERT_NE(e->jumpArea, nullptr);
        self = host->qvThreadCurrent(host);
    }
    void TearDown() override {
        if (e) qvaddPoolRelease(e->pool, e->jumpArea);
        destroy(inst);
        HostFixture::TearDown();
    }
    // A pool call: the host's poll point.
    void poll() {
        void *p = qvaddPoolZero(e->pool, 8);
        qvaddPoolRelease(e->pool, p);
    }
};

struct Flag {
    bool *set;
    ~Flag() { *set = true; }
};

TEST_F(Interrupts, InsideAnArmedEvaluationUnwindsToIt) {
    bool destroyed = false, after = false;
    int32_t point = 0;
    const QVStatus s = qvaddWithInterrupt(e, false, [&] {
        EXPECT_NE(e->interruptReg, nullptr);
        EXPECT_EQ(qvHostRegistrations(self), 1);
        point = qvaddAbortPoint(e, true, [&] {
            Flag f{&destroyed};
            qvHostInterrupt(self, 9);
            poll();
            after = true;
            return 0;
        });
        return 0;
    });
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(point, QVADD_FIT_INTERRUPTED);
    EXPECT_TRUE(destroyed) << "destructors run on the way";
    EXPECT_FALSE(after);
    EXPECT_EQ(e->interruptReg, nullptr);
    EXPECT_EQ(qvHostRegistrations(self), 0);
    EXPECT_EQ(e->abortDepth, 0);
    EXPECT_EQ(e->interrupted, 0) << "the delivered interrupt is spent";
    // The next evaluation runs normally.
    EXPECT_EQ(
        qvaddWithInterrupt(e, false, [&] { return qvaddAbortPoint(e, true, [] { return 5; }); }),
        5u);
}

TEST_F(Interrupts, OutsideAnAbortPointWaitsForTheNext) {
    int32_t first = 0, second = 0, third = 0;
    bool evaluated = false;
    qvaddWithInterrupt(e, false, [&] {
        first = qvaddAbortPoint(e, true, [] { return 0; });
        // Between two evaluations (the optimizer's own work): no jump.
        qvHostInterrupt(self, 4);
        poll();
        EXPECT_EQ(e->interrupted, 1);
        second = qvaddAbortPoint(e, true, [&] {
            evaluated = true;
            return 0;
        });
        third = qvaddAbortPoint(e, true, [] { return 3; });
        return 0;
    });
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, QVADD_FIT_INTERRUPTED);
    EXPECT_FALSE(evaluated);
    EXPECT_EQ(third, 3);
    EXPECT_EQ(e->interruptReg, nullptr);
}

TEST_F(Interrupts, FamilyFormLeavesAWaitingInterrupt) {
    e->interrupted = 1;
    EXPECT_EQ(qvaddAbortPoint(e, false, [] { return 0; }), 0);
    EXPECT_EQ(e->interrupted, 1);
    EXPECT_EQ(qvaddAbortPoint(e, true, [] { return 0; }), QVADD_FIT_INTERRUPTED);
}

TEST_F(Interrupts, OtherExceptionsPassThrough) {
    bool caught = false;
    try {
        qvaddWithInterrupt(e, false, [&] {
            return qvaddAbortPoint(e, true, []() -> int32_t { throw QVJumpException{nullptr, 1}; });
        });
    } catch (const QVJumpException &) {
        caught = true;
    }
    EXPECT_TRUE(caught) << "a jump to another area is not ours";
    EXPECT_EQ(e->abortDepth, 0);
    EXPECT_EQ(e->interruptReg, nullptr) << "unregistered on the way out";
}

// A host whose threads give no registration (it has no current-thread object).
struct NoRegistration : Interrupts {
    QVHostConfig config() const override {
        QVHostConfig c;
        c.noCurrentThread = true;
        return c;
    }
};

TEST_F(NoRegistration, FailedRegistration) {
    bool ran = false;
    const QVStatus family = qvaddWithInterrupt(e, true, [&] {
        ran = true;
        return 0;
    });
    EXPECT_EQ(family, QV_ERR_MEMORY);
    EXPECT_FALSE(ran) << "the family-parameter form does not run";
    // The other drivers run without interrupt support: no abort point is armed.
    int32_t point = -2;
    const QVStatus other = qvaddWithInterrupt(e, false, [&] {
        point = qvaddAbortPoint(e, true, [] { return 0; });
        return 0;
    });
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(point, 0);
    EXPECT_EQ(e->interruptReg, nullptr);
}

// ---- intercept start ----

// An engine record with a response statistics record, zero-filled like the instance's.
struct StartEngine {
    std::unique_ptr<QVADDEngine> e{new QVADDEngine{}};
    QVVarInfo info{};
    QVVarStatsRecord record{};
    QVVarRangeStats range{};
    QVVarLevelStats levels{};
    int64_t counts[2] = {0, 0};
    double coef[4] = {9, 9, 9, 9};
    StartEngine(uint32_t dist, uint32_t link, int32_t nCoef, int32_t nParms) {
        info.first = &record;
        record.role = QVSTATS_ROLE_RESPONSE;
        record.block = &range;
        e->varInfo = &info;
        e->distCode = dist;
        e->linkCode = link;
        e->nCoef = nCoef;
        e->nParms = nParms;
        e->coefficients = coef;
        e->logFloor = 1e-12;
        e->scaleStart = e->scaleFixed = e->tweediePowerStart = qvMissing();
        e->hasScale = dist == QVADD_DIST_NORMAL || dist == QVADD_DIST_GAMMA ||
                      dist == QVADD_DIST_INV_GAUSS || dist == QVADD_DIST_NEG_BIN ||
                      dist == QVADD_DIST_TWEEDIE;
        e->family.link = [](double m) { return std::log(m); };
    }
    // Mean and variance of a numeric response over weight W = 1.
    void moments(double mean, double variance) {
        e->respWeight = 1.0;
        range.sum = mean;
        range.sumSq = variance + mean * mean;
    }
    void events(int64_t nonEvents, int64_t eventCount) {
        record.kind = QVSTATS_KIND_CLASS;
        record.block = &levels;
        counts[0] = nonEvents;
        counts[1] = eventCount;
        levels.levelCount = 2;
        levels.eventLevel = 1;
        levels.counts = counts;
    }
};

TEST(InterceptStart, Cases) {
    const double eps = 1e-12;
    struct Case {
        const char *what;
        uint32_t dist, link;
        int32_t nCoef, nParms, flag;
        double mean, variance; // variance < 0: a classification response with no events
        double want0, wantK;   // wantK: the family parameter (NaN: not written)
    };
    const double none = std::nan("");
    const Case cases[] = {
        {"no events, logit", 2, 2, 2, 2, 0, 0, -1, 0.0, none},
        {"no events, probit", 2, 3, 2, 2, 0, 0, -1, 0.5, none},
        {"no events, reciprocal", 2, 7, 2, 2, 0, 0, -1, 1.0, none},
        {"Poisson log, mean 3", 4, 4, 3, 3, 0, 3, 0, std::log(3.0), none},
        {"a mean of exactly eps under log", 4, 4, 1, 1, 0, eps, 0, std::log(eps), none},
        {"negative binomial s <= mean", 7, 4, 1, 2, 1, 4, 10, std::log(4.0), 0.375},
        {"negative binomial s > mean", 7, 4, 1, 2, 1, 1, 1.5, 0.0, std::sqrt(1.5) - 1},
        {"negative binomial k above 1", 7, 4, 1, 2, 1, 1, 9, 0.0, 1.0},
        {"only events under logit", 2, 2, 1, 1, 0, 1, 0, std::log((1 - eps) / (1 - (1 - eps))),
         none},
        {"normal variance", 1, 1, 2, 3, 1, 2.5, 4, 2.5, 4.0},
        {"gamma variance/mean^2", 5, 4, 1, 2, 1, 2, 8, std::log(2.0), 2.0},
        {"inverse Gaussian variance/mean^3", 6, 4, 1, 2, 1, 2, 8, std::log(2.0), 1.0},
        {"probit at the mean 0.975", 1, 3, 1, 1, 0, 0.975, 0, 1.959963984540054, none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StartEngine s(c.dist, c.link, c.nCoef, c.nParms);
        if (c.variance < 0)
            s.events(10, 0);
        else if (c.dist == QVADD_DIST_BINARY && c.mean == 1)
            s.events(0, 7);
        else
            s.moments(c.mean, c.variance);
        qvaddInterceptStart(s.e.get(), c.flag);
        EXPECT_NEAR(s.coef[0], c.want0, 1e-13 * (1 + std::fabs(c.want0)));
        for (int32_t i = 1; i < c.nCoef; ++i) EXPECT_EQ(s.coef[i], 0.0) << i;
        if (!std::isnan(c.wantK)) {
            EXPECT_NEAR(s.coef[c.nCoef], c.wantK, 1e-15 * c.wantK);
        } else if (c.nParms == c.nCoef) {
            EXPECT_EQ(s.coef[c.nCoef], 9.0) << "nothing written past the coefficients";
        }
    }
}

TEST(InterceptStart, TweedieDefaultsAndGivenStarts) {
    StartEngine s(9, 4, 2, 4);
    s.moments(2.0, 3.0);
    s.e->tweedieEstScale = s.e->tweedieEstPower = 1;
    qvaddInterceptStart(s.e.get(), 2);
    EXPECT_DOUBLE_EQ(s.coef[0], std::log(2.0));
    EXPECT_EQ(s.coef[1], 0.0);
    // The dispersion starts at the response's dispersion scale, var / mean^p at the power's
    // start (it moves with the units as the dispersion does).
    EXPECT_DOUBLE_EQ(s.coef[2], 3.0 / std::pow(2.0, 1.75));
    EXPECT_EQ(s.coef[3], 1.75);
    s.e->scaleStart = 0.5;
    s.e->tweediePowerStart = 1.4;
    qvaddInterceptStart(s.e.get(), 2);
    EXPECT_EQ(s.coef[2], 0.5);
    EXPECT_EQ(s.coef[3], 1.4);
    // A power start never set (0 in the zero-filled engine) takes the default.
    s.e->tweediePowerStart = 0.0;
    qvaddInterceptStart(s.e.get(), 2);
    EXPECT_EQ(s.coef[3], 1.75);
    // A flag of 0 leaves the family parameters.
    s.coef[2] = s.coef[3] = 7;
    qvaddInterceptStart(s.e.get(), 0);
    EXPECT_EQ(s.coef[2], 7.0);
    EXPECT_EQ(s.coef[3], 7.0);
}

} // namespace

} // namespace test_guards
