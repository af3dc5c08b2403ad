// Shared pieces of the robustness programs: a fixed-seed generator of hostile arguments (special
// values, log-uniform doubles over the whole range with random signs, bad sizes), a watchdog that
// bounds every call, and checks of the form "success implies a finite result in range" that
// report the arguments of the first failures and count the rest.
//
// Case counts scale with QVADD_ROBUST_SCALE (default 1; `make robustness-long` sets it higher).
// Time bounds (processor time of the calling thread) are multiplied by QVADD_ROBUST_TIME_SCALE
// (default 1, 10 under sanitizers).
#ifndef QVADD_TESTS_ROBUSTNESS_ROBUST_H
#define QVADD_TESTS_ROBUSTNESS_ROBUST_H

#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "qvmissing.h"
#include "tests/common/sanitizer.h"

namespace qvrobust {

// ---- Scale -------------------------------------------------------------------------------

inline double envScale(const char *name, double fallback) {
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    const double s = std::strtod(v, nullptr);
    return s > 0.0 && std::isfinite(s) ? s : fallback;
}

using qvtest::kSanitized;

// `base` cases times QVADD_ROBUST_SCALE, at least 1.
inline int64_t cases(int64_t base) {
    static const double scale = envScale("QVADD_ROBUST_SCALE", 1.0);
    const double c = static_cast<double>(base) * scale;
    return c < 1.0 ? 1 : static_cast<int64_t>(c);
}

// Seconds of a time bound after QVADD_ROBUST_TIME_SCALE.
inline double timeBound(double seconds) {
    static const double scale = envScale("QVADD_ROBUST_TIME_SCALE", kSanitized ? 10.0 : 1.0);
    return seconds * scale;
}

// ---- Generator ---------------------------------------------------------------------------

// The special values every argument is tried with.
inline const std::vector<double> &specialValues() {
    static const std::vector<double> v = {
        std::numeric_limits<double>::quiet_NaN(),
        -std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        0.0,
        -0.0,
        std::numeric_limits<double>::denorm_min(),
        -std::numeric_limits<double>::denorm_min(),
        1e-310,
        -1e-310,
        DBL_MIN,
        -DBL_MIN,
        DBL_MAX,
        -DBL_MAX,
        1e-300,
        1e300,
        -1e300,
        DBL_EPSILON,
        1.0 - DBL_EPSILON / 2,
        1.0,
        -1.0,
        0.5,
        qvMissing(),
        qvMissingLetter(25),
    };
    return v;
}

// Sizes no routine should take as a real extent.
inline const std::vector<int32_t> &badSizes() {
    static const std::vector<int32_t> v = {0, -1, -2, -1000, std::numeric_limits<int32_t>::min()};
    return v;
}

// splitmix64 with a fixed seed per test: the same cases on every platform and every run.
class Gen {
public:
    explicit Gen(uint64_t seed) : s_(seed) {}
    uint64_t next() {
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform on [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
    double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }
    // Integer in [lo, hi].
    int64_t integer(int64_t lo, int64_t hi) {
        return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1));
    }
    bool chance(double p) { return unit() < p; }
    template <class T> const T &pick(const std::vector<T> &v) {
        return v[static_cast<size_t>(next() % v.size())];
    }
    double special() { return pick(specialValues()); }
    int32_t badSize() { return pick(badSizes()); }
    // |x| log-uniform on [2^lo, 2^hi); the whole finite range (subnormals included) by default.
    double logUniformPositive(double lo = -1074.0, double hi = 1024.0) {
        const double e = uniform(lo, hi);
        const double x = std::exp2(e);
        return std::isfinite(x) ? x : DBL_MAX;
    }
    double logUniform(double lo = -1074.0, double hi = 1024.0) {
        const double x = logUniformPositive(lo, hi);
        return chance(0.5) ? -x : x;
    }
    // A special value with probability pSpecial, else a log-uniform double with random sign.
    double any(double pSpecial = 0.2) { return chance(pSpecial) ? special() : logUniform(); }
    // Positive arguments: specials or log-uniform on the positive side.
    double anyPositive(double pSpecial = 0.2) {
        return chance(pSpecial) ? special() : logUniformPositive();
    }
    // A probability: specials, uniform on (0, 1), or log-uniform close to 0 or to 1.
    double probability(double pSpecial = 0.1) {
        if (chance(pSpecial)) return special();
        switch (next() % 3) {
        case 0: return unit();
        case 1: return logUniformPositive(-1074.0, 0.0);
        default: return 1.0 - logUniformPositive(-53.0, 0.0);
        }
    }
    // n doubles of one scale 2^e (e log-uniform over the range, random signs) with a few
    // specials mixed in with probability pSpecial each.
    std::vector<double> vector(size_t n, double pSpecial = 0.0) {
        const double scale = std::exp2(uniform(-1070.0, 1020.0));
        std::vector<double> v(n);
        for (double &x : v) x = chance(pSpecial) ? special() : uniform(-1.0, 1.0) * scale;
        return v;
    }

private:
    uint64_t s_;
};

// ---- Watchdog ----------------------------------------------------------------------------

// One thread per process watches the call in progress; a call that outlives its hang limit
// aborts the program with the call's label (a hung call cannot be recovered from).
class Watchdog {
public:
    static Watchdog &instance() {
        static Watchdog w;
        return w;
    }
    void arm(const char *label, double seconds) {
        std::lock_guard<std::mutex> lock(m_);
        std::snprintf(label_, sizeof label_, "%s", label);
        deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds));
        armed_ = true;
        cv_.notify_one();
    }
    void disarm() {
        std::lock_guard<std::mutex> lock(m_);
        armed_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;
    Watchdog() : thread_([this] { run(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
            cv_.notify_one();
        }
        thread_.join();
    }
    void run() {
        std::unique_lock<std::mutex> lock(m_);
        while (!stop_) {
            if (!armed_) {
                cv_.wait(lock);
                continue;
            }
            const Clock::time_point d = deadline_;
            if (cv_.wait_until(lock, d) == std::cv_status::timeout && armed_ && deadline_ == d &&
                !stop_) {
                std::fprintf(stderr, "robustness watchdog: call hung: %s\n", label_);
                std::fflush(stderr);
                std::abort();
            }
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    bool armed_ = false;
    bool stop_ = false;
    Clock::time_point deadline_{};
    char label_[512] = {};
    std::thread thread_;
};

// ---- Checks ------------------------------------------------------------------------------

// Arguments of a case as text, 17 significant digits, for failure messages.
template <class... A> std::string describe(const A &...args) {
    std::ostringstream s;
    s.precision(17);
    const char *sep = "";
    ((s << sep << args, sep = ", "), ...);
    return s.str();
}

// Failures of one test: the first `shown` are reported with their case, the rest counted (the
// destructor reports the total when some were not shown). Every call goes through `call`, which bounds its
// time (slow: a failure; hung: the watchdog aborts).
class Tally {
public:
    explicit Tally(std::string what, double boundSeconds = 0.5, int shown = 10)
        : what_(std::move(what)), bound_(timeBound(boundSeconds)), shown_(shown) {}
    ~Tally() {
        if (failures_ > shown_)
            ADD_FAILURE() << what_ << ": " << failures_ << " failing checks in " << checks_
                          << " (first " << shown_ << " shown)";
    }
    Tally(const Tally &) = delete;
    Tally &operator=(const Tally &) = delete;

    // Runs f() under the watchdog; the case text comes from ctx() only when needed.
    template <class F, class C> auto call(F &&f, C &&ctx) -> decltype(f()) {
        const double t0 = threadSeconds();
        Watchdog::instance().arm(what_.c_str(), 20.0 * bound_ + 10.0);
        struct Disarm {
            ~Disarm() { Watchdog::instance().disarm(); }
        } disarm;
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            timeCheck(t0, ctx);
        } else {
            auto r = f();
            timeCheck(t0, ctx);
            return r;
        }
    }
    // Records one check; false gives a failure with the case text.
    template <class C> bool check(bool ok, C &&ctx) {
        ++checks_;
        if (ok) return true;
        if (failures_++ < shown_) ADD_FAILURE() << what_ << ": " << ctx();
        return false;
    }
    int64_t failures() const { return failures_; }
    int64_t checks() const { return checks_; }

private:
    // Processor time of the calling thread: the bound is on the call's own work, so that a
    // loaded machine does not fail it (the watchdog still bounds the wall time).
    static double threadSeconds() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
    }
    template <class C> void timeCheck(double t0, C &&ctx) {
        const double s = threadSeconds() - t0;
        check(s <= bound_, [&] { return "call took " + std::to_string(s) + " s: " + ctx(); });
    }
    std::string what_;
    double bound_;
    int shown_;
    int64_t failures_ = 0;
    int64_t checks_ = 0;
};

inline bool finite(double x) { return std::isfinite(x); }
inline bool allFinite(const double *x, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) return false;
    return true;
}
inline bool allFinite(const std::vector<double> &x) { return allFinite(x.data(), x.size()); }
inline bool inRange(double x, double lo, double hi) { return x >= lo && x <= hi; }
inline bool isProbability(double x) { return inRange(x, 0.0, 1.0); }
inline bool isLogProbability(double x) { return x <= 0.0; } // -inf allowed (P = 0)

// "Success implies a finite result in [lo, hi]": failures (ok == false) pass unchecked.
template <class C> bool successInRange(Tally &t, bool ok, double x, double lo, double hi, C &&ctx) {
    if (!ok) return true;
    return t.check(std::isfinite(x) && x >= lo && x <= hi, [&] {
        return "success with " + describe(x) + " outside [" + describe(lo) + ", " + describe(hi) +
               "]: " + ctx();
    });
}
// "Success implies every element finite".
template <class C> bool successFinite(Tally &t, bool ok, const double *x, size_t n, C &&ctx) {
    if (!ok) return true;
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i]))
            return t.check(false, [&] {
                return "success with element " + std::to_string(i) + " = " + describe(x[i]) + ": " +
                       ctx();
            });
    return t.check(true, ctx);
}
// "Failure implies the missing value" (or any NaN when anyNaN).
template <class C> bool failureMissing(Tally &t, bool ok, double x, C &&ctx, bool anyNaN = false) {
    if (ok) return true;
    return t.check(anyNaN ? std::isnan(x) : static_cast<bool>(qvIsMissing(x)), [&] {
        return "failure with " + describe(x) + " instead of the missing value: " + ctx();
    });
}

// max |x_i| over n doubles (0 for none).
inline double maxAbs(const double *x, size_t n) {
    double m = 0.0;
    for (size_t i = 0; i < n; ++i) m = std::fmax(m, std::fabs(x[i]));
    return m;
}

} // namespace qvrobust

#endif
