// The index-carrying sorts: the known small cases, then random, tied and shaped arrays checked
// against std::stable_sort by the same order, with the index a permutation that names every
// value's old place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "qvadd_points.h"
#include "qvmissing.h"

namespace test_sorts {

namespace {

using SortFn = void (*)(double *, int32_t, uint32_t *);

struct Order {
    const char *name;
    SortFn sort;
    bool (*before)(double, double);
};

bool descBefore(double a, double b) { return a > b; }
bool absBefore(double a, double b) { return std::fabs(a) > std::fabs(b); }
bool missingLastBefore(double a, double b) {
    if (qvIsMissing(a)) return false;
    return qvIsMissing(b) || std::fabs(a) > std::fabs(b);
}

const Order kOrders[] = {
    {"desc", qvaddSortDesc, descBefore},
    {"absdesc", qvaddSortAbsDesc, absBefore},
    {"absdesc-missing-last", qvaddSortAbsDescMissingLast, missingLastBefore},
};

std::vector<uint32_t> identity(size_t n) {
    std::vector<uint32_t> idx(n);
    std::iota(idx.begin(), idx.end(), 0u);
    return idx;
}

bool sameBits(double a, double b) { return qvBitsOf(a) == qvBitsOf(b); }

TEST(Sorts, KnownCases) {
    const double M = qvMissing();
    struct Case {
        SortFn sort;
        std::vector<double> in, out;
        std::vector<uint32_t> index;
    } cases[] = {
        {qvaddSortDesc, {3, -5, 2}, {3, 2, -5}, {0, 2, 1}},
        {qvaddSortAbsDesc, {3, -5, 2}, {-5, 3, 2}, {1, 0, 2}},
        {qvaddSortAbsDescMissingLast, {1, M, -4, 2}, {-4, 2, 1, M}, {2, 3, 0, 1}},
        {qvaddSortDesc, {}, {}, {}},
        {qvaddSortAbsDesc, {7}, {7}, {0}},
    };
    for (Case &c : cases) {
        std::vector<double> v = c.in;
        std::vector<uint32_t> idx = identity(v.size());
        c.sort(v.data(), static_cast<int32_t>(v.size()), idx.data());
        ASSERT_EQ(v.size(), c.out.size());
        for (size_t i = 0; i < v.size(); ++i) EXPECT_TRUE(sameBits(v[i], c.out[i])) << i;
        EXPECT_EQ(idx, c.index);
    }
}

// Every shape the partition has to survive: random, heavy ties, organ pipe, sawtooth,
// reversed, sorted, all equal, and missing values mixed in (for the missing-last order).
std::vector<double> shaped(int shape, int32_t n, std::mt19937_64 &rng) {
    std::vector<double> v(static_cast<size_t>(n));
    std::uniform_real_distribution<double> u(-100.0, 100.0);
    std::uniform_int_distribution<int> few(-3, 3);
    for (int32_t i = 0; i < n; ++i) {
        double x = 0.0;
        switch (shape) {
        case 0: x = u(rng); break;
        case 1: x = few(rng); break;
        case 2: x = i < n / 2 ? i : n - i; break;
        case 3: x = i % 17 - 8; break;
        case 4: x = -i; break;
        case 5: x = n - i; break;
        case 6: x = 2.5; break;
        case 7: x = i % 5 == 0 ? qvMissing() : few(rng); break;
        default: x = (i % 2 ? 1 : -1) * (i % 9); break;
        }
        v[static_cast<size_t>(i)] = x;
    }
    return v;
}
constexpr int kShapes = 9;

TEST(Sorts, AgreeWithStableSortAndKeepTheIndex) {
    std::mt19937_64 rng(12345);
    const int32_t sizes[] = {0, 1, 2, 7, 8, 9, 40, 41, 1000, 100000};
    for (const Order &o : kOrders) {
        for (int32_t n : sizes) {
            for (int shape = 0; shape < kShapes; ++shape) {
                if (shape == 7 && o.sort != qvaddSortAbsDescMissingLast) continue;
                const std::vector<double> orig = shaped(shape, n, rng);
                std::vector<double> v = orig;
                std::vector<uint32_t> idx = identity(v.size());
                o.sort(v.data(), n, idx.data());
                std::vector<double> expect = orig;
                std::stable_sort(expect.begin(), expect.end(), o.before);
                SCOPED_TRACE(testing::Message() << o.name << " n=" << n << " shape=" << shape);
                std::vector<uint32_t> seen(idx);
                std::sort(seen.begin(), seen.end());
                ASSERT_EQ(seen, identity(v.size())) << "index is not a permutation";
                for (size_t i = 0; i < v.size(); ++i) {
                    ASSERT_TRUE(sameBits(v[i], orig[idx[i]])) << "value and index apart at " << i;
                    // Equal under the order: the same magnitude class as the stable result.
                    ASSERT_FALSE(o.before(v[i], expect[i]) || o.before(expect[i], v[i]))
                        << "out of order at " << i;
                }
            }
        }
    }
}

TEST(Sorts, OrderedAndEqualInputKeepTheIdentity) {
    for (const Order &o : kOrders) {
        for (int kind = 0; kind < 2; ++kind) {
            std::vector<double> v(1000);
            for (int i = 0; i < 1000; ++i) v[static_cast<size_t>(i)] = kind ? 4.0 : 1000.0 - i;
            std::vector<uint32_t> idx = identity(v.size());
            o.sort(v.data(), 1000, idx.data());
            EXPECT_EQ(idx, identity(v.size())) << o.name << " kind " << kind;
        }
    }
}

TEST(Sorts, MissingValuesGoLastWhateverTheirPattern) {
    std::vector<double> v = {qvMissingLetter(3), -1.0, qvMissing(), 5.0,
                             qvMissingLetter(0), 0.0,  -7.0,        2.0,
                             qvMissing(),        3.0};
    std::vector<uint32_t> idx = identity(v.size());
    qvaddSortAbsDescMissingLast(v.data(), static_cast<int32_t>(v.size()), idx.data());
    const double lead[] = {-7.0, 5.0, 3.0, 2.0, -1.0, 0.0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(v[static_cast<size_t>(i)], lead[i]) << i;
    for (size_t i = 6; i < v.size(); ++i) EXPECT_TRUE(qvIsMissing(v[i])) << i;
}

// The ascending sort against std::sort: signs, zeros of both signs, subnormal, huge and
// infinite values, ties, sizes on both sides of the switch from the comparison sort, keys that
// share their high digits (radix), values spread evenly with ties and zeros of both signs
// (buckets), a cluster with one far value (buckets too uneven: radix), a density that
// grows across the range, and even values with a tight cluster of a third or of seven eighths
// of them (a group of buckets too uneven or too large: sorted by comparison).
TEST(Sorts, AscendingEqualsTheStandardSort) {
    std::mt19937_64 g(77);
    for (int64_t n : {0, 1, 5, 1023, 1024, 5000, 20000, 100000, 300000}) {
        for (int kind = 0; kind < 8; ++kind) {
            std::vector<double> v(static_cast<size_t>(n));
            for (double &x : v) {
                const uint64_t r = g();
                if (kind == 0) {
                    x = std::ldexp(static_cast<double>(r >> 11), -53) * 2.0 - 1.0;
                } else if (kind == 1) {
                    const double pick[] = {0.0,    -0.0,     1e-310,    -1e-310, 1e308,
                                           -1e308, INFINITY, -INFINITY, 3.5,     -3.5};
                    x = r % 3 == 0 ? pick[(r >> 8) % 10]
                                   : std::ldexp(1.0 + (r >> 40) * 1e-7, (int)(r % 64) - 32);
                } else if (kind == 2) {
                    x = 0.5 + static_cast<double>(r % 1000) * 1e-12; // one exponent, ties
                } else if (kind == 3) {
                    x = (static_cast<double>(r % 20001) - 10000.0) * 0.25;
                    if (x == 0.0 && (r >> 32) % 2) x = -0.0;
                } else if (kind == 4) {
                    x = r % 4096 == 0 ? 1e3 : std::ldexp(static_cast<double>(r >> 11), -73);
                } else if (kind == 5) {
                    const double u = std::ldexp(static_cast<double>(r >> 11), -53);
                    x = u * u * 7.0 - 2.0;
                } else {
                    const double u = std::ldexp(static_cast<double>(r >> 11), -53);
                    x = (kind == 6 ? r % 3 == 0 : r % 8 != 0) ? 0.3 + u * 1e-9 : u;
                }
            }
            std::vector<double> want = v;
            std::sort(want.begin(), want.end());
            std::vector<uint64_t> work(static_cast<size_t>(2 * n + QVADD_SORT_COUNTS));
            qvaddSortAscending(v.data(), n, work.data());
            for (int64_t i = 0; i < n; ++i) {
                // std::sort leaves the order of -0 and +0 open; the radix sort puts -0 first.
                ASSERT_EQ(v[i], want[i]) << "n " << n << " kind " << kind << " at " << i;
                if (i > 0 && v[i] == 0.0 && v[i - 1] == 0.0) {
                    ASSERT_FALSE(!std::signbit(v[i - 1]) && std::signbit(v[i]));
                }
            }
        }
    }
}

} // namespace

} // namespace test_sorts
