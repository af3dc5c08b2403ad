// Automatic seeds (debug setting, then RDRAND, then the clock) and the mapping of a seed
// given as a double to a whole number the generator accepts.
#include <cmath>

#include "qvconst.h"
#include "qvnr_internal.h"

namespace {

constexpr char16_t kSeedName[] = u"qvbug.RNGSEED";
constexpr int64_t kSeedNameLen = 13;
constexpr int64_t kClockPolls = 10000000;
constexpr double kTwo63 = 9223372036854775808.0;

// Truncation of a double to 64 bits: from 2^63 up as unsigned, negative values wrapping.
uint64_t truncWrap(double d) {
    if (std::isnan(d)) return 0;
    if (d >= kTwo63) return d >= qv::kTwo64 ? UINT64_MAX : static_cast<uint64_t>(d);
    if (d <= -kTwo63) return static_cast<uint64_t>(INT64_MIN);
    return static_cast<uint64_t>(static_cast<int64_t>(d));
}

uint64_t debugSeed() { return truncWrap(qvnrdget(kSeedName, kSeedNameLen, 0.0)); }

// Polls the clock until it changes, at most kClockPolls re-reads; the last reading.
double clockChange(double t0) {
    double t = qvnrclock();
    for (int64_t i = 1; t == t0 && i < kClockPolls; ++i) t = qvnrclock();
    return t;
}

uint64_t threadNumber() {
    QVHost *h = qvnr::host();
    if (!h || !h->qvThreadCurrent) return 0;
    QVThread *t = h->qvThreadCurrent(h);
    return t ? t->threadNumber : 0;
}

uint64_t systemEntropy() {
    QVHost *h = qvnr::host();
    if (!h || !h->qvSystemQuery) return 0;
    QVSystemRecord rec{};
    qvaddSystemQuery8(&rec);
    return rec.entropy;
}

} // namespace

uint64_t qvnrseed64(void) {
    uint64_t s = debugSeed();
    if (s != 0) return s;
    if (qvnrhasrdrand()) {
        uint64_t r = qvnrrdrandread64();
        if (r != 0) return r > 2048 ? r >> 11 : r;
    }
    double t = clockChange(qvnrclock());
    uint64_t x = truncWrap(t * 1e9) + systemEntropy() + 2 * threadNumber() + 1;
    uint64_t h = fmix64(x);
    h = h > 2048 ? h >> 11 : h;
    return h != 0 ? h : 1; // an automatic seed is never 0
}

int32_t qvnrseed32(void) {
    uint64_t d = debugSeed();
    if (static_cast<uint32_t>(d) != 0) return static_cast<int32_t>(static_cast<uint32_t>(d));
    if (qvnrhasrdrand()) {
        uint32_t r = qvnrrdrandread32() & 0x7FFFFFFFu;
        // A read whose low 31 bits are all zero counts as no read: the seed is never 0.
        if (r != 0) return r == 0x7FFFFFFFu ? 1 : static_cast<int32_t>(r);
    }
    double t0 = qvnrclock();
    double t1 = clockChange(t0);
    double dt = t1 - t0;
    const double c = 1.0 + 0x1p-50;
    double x = dt != 0.0 ? (c * t1) / dt : t1;
    double m = std::fmod(x, 4294967296.0);
    uint32_t y = std::isfinite(m) ? static_cast<uint32_t>(static_cast<int64_t>(m)) : 0u;
    if (y == 0) y = 1;
    y &= 0x7FFFFFFFu;
    if (y == 0x7FFFFFFFu || y == 0) y = 1;
    return static_cast<int32_t>(y);
}

double qvnrdseed(double d, uint64_t maxseed) {
    if (qvIsMissing(d) || std::isnan(d) || d <= 0.0) return 0.0;
    if (d < qv::kTwo64 && std::floor(d) == d && static_cast<uint64_t>(d) <= maxseed) return d;
    int e = 0;
    double m = std::frexp(d, &e);
    double t = (m - 0.5) * 2.0;
    uint64_t L = maxseed < (1ull << 53) ? maxseed : (1ull << 53);
    double v = std::floor(t * static_cast<double>(L - 2) + 1.0);
    if (!(v >= 1.0) || v > static_cast<double>(L))
        qvnrmsg(4, QVNR_MSG_DSEED_RANGE, d, static_cast<unsigned long long>(L), v);
    return v;
}
