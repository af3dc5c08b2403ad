// Index-carrying sorts of the eigen routes: an in-place quicksort with three-way partitioning
// (Bentley and McIlroy) that first tries a bounded insertion sort, so that ordered input costs
// one pass. Every exchange of two values exchanges their index entries as well. And the
// ascending sort (by buckets or radix) of the distinct points of one covariate.
//
// Source of the quicksort: Bentley and McIlroy (1993), "Engineering a sort function",
// Software: Practice and Experience 23(11), 1249-1265.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "qvadd_points.h"
#include "qvmissing.h"

namespace {

constexpr int32_t kSmall = 8;        // parts below this size go to insertion sort alone
constexpr int32_t kSmallBudget = 64; // never exhausted below kSmall values
constexpr int32_t kNinther = 41;     // from this size the pivot is Tukey's ninther
constexpr int kStackDepth = 64;

template <class Before> struct Sorter {
    double *v;
    uint32_t *idx;
    Before before;

    void exchange(int32_t a, int32_t b) {
        const double t = v[a];
        v[a] = v[b];
        v[b] = t;
        const uint32_t u = idx[a];
        idx[a] = idx[b];
        idx[b] = u;
    }

    // Insertion sort of [lo, lo + s) that stops once `budget` exchanges were made. True when
    // the part is in order.
    bool insertion(int32_t lo, int32_t s, int32_t budget) {
        for (int32_t i = lo + 1; i < lo + s; ++i) {
            for (int32_t j = i; j > lo && before(v[j], v[j - 1]); --j) {
                exchange(j, j - 1);
                if (--budget == 0) return false;
            }
        }
        return true;
    }

    int32_t median3(int32_t a, int32_t b, int32_t c) const {
        if (before(v[a], v[b])) {
            if (before(v[b], v[c])) return b;
            return before(v[a], v[c]) ? c : a;
        }
        if (before(v[a], v[c])) return a;
        return before(v[b], v[c]) ? c : b;
    }

    void swapRange(int32_t a, int32_t b, int32_t n) {
        for (int32_t k = 0; k < n; ++k) exchange(a + k, b + k);
    }

    // Partitions [lo, lo + s) around a pivot; the values before it end in [lo, lo + *nb), the
    // values after it in [*hiStart, *hiStart + *na). Returns whether the main loop exchanged.
    bool partition(int32_t lo, int32_t s, int32_t *nb, int32_t *hiStart, int32_t *na) {
        const int32_t last = lo + s - 1;
        const int32_t mid = lo + s / 2;
        int32_t m;
        if (s < kNinther) {
            m = median3(lo, mid, last);
        } else {
            const int32_t e = s / 8;
            m = median3(median3(lo, lo + e, lo + 2 * e), median3(mid - e, mid, mid + e),
                        median3(last - 2 * e, last - e, last));
        }
        exchange(lo, m);
        const double p = v[lo];
        int32_t a = lo + 1, b = lo + 1, c = last, d = last;
        bool exchanged = false;
        for (;;) {
            while (b <= c && !before(p, v[b])) {
                if (!before(v[b], p)) exchange(a++, b);
                ++b;
            }
            while (c >= b && !before(v[c], p)) {
                if (!before(p, v[c])) exchange(c, d--);
                --c;
            }
            if (b > c) break;
            exchange(b++, c--);
            exchanged = true;
        }
        const int32_t end = lo + s;
        int32_t r = a - lo < b - a ? a - lo : b - a;
        swapRange(lo, b - r, r);
        r = d - c < end - 1 - d ? d - c : end - 1 - d;
        swapRange(b, end - r, r);
        *nb = b - a;
        *na = d - c;
        *hiStart = end - *na;
        return exchanged;
    }

    void run(int32_t n) {
        if (n < 2 || !v || !idx) return;
        struct Part {
            int32_t lo, s;
            bool exchanged;
        } stack[kStackDepth];
        int top = 0;
        int32_t lo = 0, s = n;
        // The whole array: insertion alone when small, else one pass that gives up at the
        // first disorder.
        bool mustPartition = !insertion(0, n, n <= 7 ? kSmallBudget : 1);
        for (;;) {
            if (mustPartition) {
                int32_t nb = 0, hi = 0, na = 0;
                const bool exchanged = partition(lo, s, &nb, &hi, &na);
                // Push the larger part (the one after the pivot on equal sizes), go on with the
                // smaller one.
                int32_t pushLo = hi, pushS = na, nextLo = lo, nextS = nb;
                if (nb > na) {
                    pushLo = lo;
                    pushS = nb;
                    nextLo = hi;
                    nextS = na;
                }
                if (pushS > 1) stack[top++] = Part{pushLo, pushS, exchanged};
                lo = nextLo;
                s = nextS;
                if (s < kSmall) {
                    insertion(lo, s, kSmallBudget);
                    mustPartition = false;
                } else {
                    mustPartition = exchanged || !insertion(lo, s, s);
                    continue;
                }
            }
            if (top == 0) return;
            const Part part = stack[--top];
            lo = part.lo;
            s = part.s;
            if (s < kSmall) {
                insertion(lo, s, kSmallBudget);
                mustPartition = false;
            } else {
                mustPartition = part.exchanged || !insertion(lo, s, s);
            }
        }
    }
};

template <class Before> void sortWith(double *values, int32_t n, uint32_t *index, Before before) {
    Sorter<Before>{values, index, before}.run(n);
}

} // namespace

void qvaddSortDesc(double *values, int32_t n, uint32_t *index) {
    sortWith(values, n, index, [](double a, double b) { return a > b; });
}

void qvaddSortAbsDesc(double *values, int32_t n, uint32_t *index) {
    sortWith(values, n, index, [](double a, double b) { return std::fabs(a) > std::fabs(b); });
}

void qvaddSortAbsDescMissingLast(double *values, int32_t n, uint32_t *index) {
    sortWith(values, n, index, [](double a, double b) {
        if (qvIsMissing(a)) return false;
        return qvIsMissing(b) || std::fabs(a) > std::fabs(b);
    });
}

namespace {

// The bits of x as an unsigned key of the same order: negative values reversed below the
// positive ones (-0 just below +0).
inline uint64_t orderKey(double x) {
    const uint64_t b = std::bit_cast<uint64_t>(x);
    return b >> 63 ? ~b : b | (uint64_t{1} << 63);
}

inline double fromKey(uint64_t k) {
    return std::bit_cast<double>(k >> 63 ? k & ~(uint64_t{1} << 63) : ~k);
}

// Values spread over their range (as data usually are) by buckets of the value: n / 8
// buckets of equal width between the least and the greatest value, each sorted by insertion.
// The bucket of x is monotone in x (each step rounds monotonically), so the buckets lie in
// order, and equal values (-0 and +0 too) share one. The scatter goes in two levels, so that
// neither level writes all over memory: first into groups of 256 buckets by a count of the
// groups, then, a group at a time in cache, into its buckets. False, with nothing changed,
// where that would not pay: a value not finite, a range of zero or past the largest double,
// or groups so uneven that the radix passes cost less. A group whose own buckets are that
// uneven is sorted by comparison.
bool bucketSort(double *values, int64_t n, uint64_t *work) {
    double lo = values[0], hi = values[0];
    for (int64_t i = 1; i < n; ++i) {
        lo = values[i] < lo ? values[i] : lo;
        hi = values[i] > hi ? values[i] : hi;
    }
    const double span = hi - lo;
    if (!std::isfinite(lo) || !std::isfinite(hi) || !(span > 0.0) || !std::isfinite(span))
        return false;
    const int64_t buckets = n / 8;
    const double scale = static_cast<double>(buckets) / span;
    if (!std::isfinite(scale)) return false;
    auto bucketOf = [lo, scale, buckets](double x) {
        const double u = (x - lo) * scale;
        return u < static_cast<double>(buckets - 1) ? static_cast<int64_t>(u) : buckets - 1;
    };
    constexpr int kShift = 8, kFine = 1 << kShift;
    const int64_t groups = ((buckets - 1) >> kShift) + 1;
    // raw: the values' bits by group; then the group ends; the rest holds a group's buckets
    // and its keys.
    uint64_t *raw = work, *groupEnd = work + n;
    uint64_t *room = groupEnd + groups + 1;
    const int64_t roomWords = n + QVADD_SORT_COUNTS - groups - 1;
    std::memset(groupEnd, 0, sizeof(uint64_t) * static_cast<size_t>(groups + 1));
    for (int64_t i = 0; i < n; ++i) ++groupEnd[(bucketOf(values[i]) >> kShift) + 1];
    // Uniform values give groups of about 8 * kFine values and squares summing to about
    // 8 * kFine * n.
    uint64_t squares = 0;
    for (int64_t g = 1; g <= groups; ++g) squares += groupEnd[g] * groupEnd[g];
    if (squares > 64 * kFine * static_cast<uint64_t>(n)) return false;
    for (int64_t g = 1; g <= groups; ++g) groupEnd[g] += groupEnd[g - 1];
    for (int64_t i = 0; i < n; ++i) {
        const double x = values[i];
        raw[groupEnd[bucketOf(x) >> kShift]++] = std::bit_cast<uint64_t>(x);
    }
    // groupEnd[g] is now the end of group g.
    uint64_t end[kFine + 1];
    int64_t from = 0;
    for (int64_t g = 0; g < groups; ++g) {
        const auto to = static_cast<int64_t>(groupEnd[g]);
        const int64_t count = to - from;
        double *out = values + from;
        const uint64_t *in = raw + from;
        if (2 * count > roomWords) { // a group too large for the room (uneven values)
            for (int64_t i = 0; i < count; ++i) out[i] = std::bit_cast<double>(in[i]);
            std::sort(out, out + count,
                      [](double a, double b) { return orderKey(a) < orderKey(b); });
            from = to;
            continue;
        }
        uint64_t *bucket = room, *keys = room + count;
        std::memset(end, 0, sizeof end);
        const int64_t base = g << kShift;
        for (int64_t i = 0; i < count; ++i) {
            bucket[i] = static_cast<uint64_t>(bucketOf(std::bit_cast<double>(in[i])) - base);
            ++end[bucket[i] + 1];
        }
        uint64_t local = 0;
        for (int f = 1; f <= kFine; ++f) local += end[f] * end[f];
        for (int f = 1; f <= kFine; ++f) end[f] += end[f - 1];
        for (int64_t i = 0; i < count; ++i)
            keys[end[bucket[i]]++] = orderKey(std::bit_cast<double>(in[i]));
        // end[f] is now the end of bucket f.
        if (local > 32 * static_cast<uint64_t>(count)) {
            std::sort(keys, keys + count);
        } else {
            uint64_t first = 0;
            for (int f = 0; f < kFine; ++f) {
                const uint64_t last = end[f];
                for (uint64_t i = first + 1; i < last; ++i) {
                    const uint64_t k = keys[i];
                    uint64_t j = i;
                    for (; j > first && keys[j - 1] > k; --j) keys[j] = keys[j - 1];
                    keys[j] = k;
                }
                first = last;
            }
        }
        for (int64_t i = 0; i < count; ++i) out[i] = fromKey(keys[i]);
        from = to;
    }
    return true;
}

} // namespace

void qvaddSortAscending(double *values, int64_t n, uint64_t *work) {
    if (n < 2) return;
    if (n < 1024) {
        std::sort(values, values + n, [](double a, double b) { return orderKey(a) < orderKey(b); });
        return;
    }
    if (bucketSort(values, n, work)) return;
    // Six passes of 11 bits from the lowest, a pass left out where every key has the same
    // digit; the counts of all six digits from one read.
    constexpr int kBits = 11, kPasses = 6, kBins = 1 << kBits;
    static_assert(kBits * kPasses >= 64 && kPasses * kBins == QVADD_SORT_COUNTS);
    uint64_t *a = work, *b = work + n;
    uint64_t *count = work + 2 * n;
    std::memset(count, 0, sizeof(uint64_t) * QVADD_SORT_COUNTS);
    for (int64_t i = 0; i < n; ++i) {
        const uint64_t k = orderKey(values[i]);
        a[i] = k;
        for (int p = 0; p < kPasses; ++p) ++count[p * kBins + ((k >> (p * kBits)) & (kBins - 1))];
    }
    for (int p = 0; p < kPasses; ++p) {
        uint64_t *c = count + static_cast<size_t>(p) * kBins;
        const int shift = p * kBits;
        if (c[(a[0] >> shift) & (kBins - 1)] == static_cast<uint64_t>(n)) continue;
        uint64_t at = 0;
        for (int d = 0; d < kBins; ++d) {
            const uint64_t m = c[d];
            c[d] = at;
            at += m;
        }
        for (int64_t i = 0; i < n; ++i) b[c[(a[i] >> shift) & (kBins - 1)]++] = a[i];
        std::swap(a, b);
    }
    for (int64_t i = 0; i < n; ++i) values[i] = fromKey(a[i]);
}
