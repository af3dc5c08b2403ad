// Slice tasks: one element of A A (task 32) and of A b (task 33) summed over a slice of the
// index range, A packed symmetric, and the tail probability of a quadratic-form statistic
// averaged over a 100-point grid of the scale's chi-square distribution (task 34).
//
// Source of the tail of task 34: Liu, Tang and Zhang (2009), "A new chi-square approximation to
// the distribution of non-negative definite quadratic forms in non-central normal variables",
// Comput. Statist. Data Anal. 53(4), 853-856 (the four-cumulant match).
#include <cmath>

#include "qvadd_host.h"
#include "qvadd_passes.h"
#include "qvsf.h"

namespace {

// Steps from index i to i + 1 of a column walk of a packed matrix: one element while the
// walk is in the column's row, i + 1 once it is below the diagonal.
inline int64_t step(int64_t i, int64_t col) { return i < col ? 1 : i + 1; }

} // namespace

QVStatus qvaddTask32DotSplit(QVADDWorker *w) {
    w->sliceResult = 0.0;
    const int64_t start = w->sliceStart, end = w->sliceEnd;
    if (start >= end || !w->slicePtrA || !w->slicePtrB) return QV_OK;
    int64_t lo = w->sliceRow, hi = w->sliceCol;
    const double *pa = static_cast<const double *>(w->slicePtrA);
    const double *pb = static_cast<const double *>(w->slicePtrB);
    if (lo > hi) {
        const int64_t t = lo;
        lo = hi;
        hi = t;
        const double *p = pa;
        pa = pb;
        pb = p;
    }
    double sum = 0.0;
    for (int64_t i = start;; ++i) {
        sum += *pa * *pb;
        if (i + 1 >= end) break;
        pa += step(i, lo);
        pb += step(i, hi);
    }
    w->sliceResult = sum;
    return QV_OK;
}

QVStatus qvaddTask33Dot(QVADDWorker *w) {
    w->sliceResult = 0.0;
    const int64_t start = w->sliceStart, end = w->sliceEnd;
    if (start >= end || !w->slicePtrA || !w->slicePtrB) return QV_OK;
    const int64_t a = w->sliceRow;
    const double *pa = static_cast<const double *>(w->slicePtrA);
    const double *pb = static_cast<const double *>(w->slicePtrB);
    double sum = 0.0;
    for (int64_t i = start;; ++i) {
        sum += *pa * *pb;
        if (i + 1 >= end) break;
        pa += step(i, a);
        ++pb;
    }
    w->sliceResult = sum;
    return QV_OK;
}

QVStatus qvaddTask32Merge(QVADDEngine *e, QVStatus) {
    if (!e || !e->workers || e->threadCount < 1) return QV_OK;
    double sum = e->workers[0].sliceResult;
    for (int32_t i = 1; i < e->threadCount; ++i) sum += e->workers[i].sliceResult;
    e->workers[0].sliceResult = sum;
    return QV_OK;
}

QVStatus qvaddTask34PValueGrid(QVADDWorker *w) {
    if (w->pvCount <= 0) return QV_OK;
    const QVADDEngine *e = w->engine;
    const double d = e->residualDf;
    const double f = w->pvStat / d;
    const int32_t k = w->pvOrder;
    // Moments of the weights with the k - 2 unit weights added (orders above 1).
    const double m = k - 2;
    const double c1 = w->pvCum[0] + m, C2 = w->pvCum[1] + m, C3 = w->pvCum[2] + m,
                 C4 = w->pvCum[3] + m;
    double a = 0.0, delta = 0.0, l = 0.0;
    if (k != 1) {
        const double s1 = C3 / std::pow(C2, 1.5), s2 = C4 / (C2 * C2);
        if (s1 * s1 > s2) {
            a = 1.0 / (s1 - std::sqrt(s1 * s1 - s2));
            delta = (s1 * a - 1.0) * a * a;
            l = a * a - 2.0 * delta;
        } else {
            a = 1.0 / s1;
            delta = 0.0;
            l = C2 * C2 * C2 / (C3 * C3);
        }
    }
    double sum = 0.0;
    for (int32_t i = w->pvFirst; i < w->pvEnd; ++i) {
        double q = 0.0;
        if (sfChiSqQuantile((i + 0.5) * 0.01, d, &q) != 0) {
            w->pvSum = qvMissing();
            return QV_OK;
        }
        const double x = q * f;
        double v;
        if (k == 1) {
            v = sfChiSqUpperProbInt(x, 1);
        } else {
            const double t = ((x - c1) * std::sqrt(2.0) / std::sqrt(2.0 * C2)) * a + delta + l;
            double lower = 0.0, upper = 0.0;
            v = sfNoncentralChiSqProb(t, l, delta, &lower, &upper) == 0 ? upper : qvMissing();
        }
        if (qvIsMissing(v)) {
            w->pvSum = qvMissing();
            return QV_OK;
        }
        sum += v;
    }
    w->pvSum = sum;
    return QV_OK;
}

QVStatus qvaddTask34Merge(QVADDEngine *e, QVStatus) {
    if (!e || !e->workers || e->threadCount < 1) return QV_OK;
    QVADDWorker &w0 = e->workers[0];
    // Worker 0's own slice may be empty: its field then holds nothing of this pass.
    double sum = w0.pvCount > 0 ? w0.pvSum : 0.0;
    for (int32_t i = 1; i < e->threadCount && !qvIsMissing(sum); ++i) {
        const QVADDWorker &w = e->workers[i];
        if (w.pvCount <= 0) continue;
        sum = qvIsMissing(w.pvSum) ? qvMissing() : sum + w.pvSum;
    }
    w0.pvSum = qvIsMissing(sum) ? sum : sum * 0.01;
    return QV_OK;
}
