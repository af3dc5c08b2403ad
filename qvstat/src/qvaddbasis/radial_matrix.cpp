// The knot hand-out to the data nodes (task 2) and the packed radial matrix E over the knots
// of every spline term (task 3); and the product E q of a term of one covariate without E.
//
// Task 3 divides the N = n(n+1)/2 packed entries of each term evenly over the data nodes and
// then over the workers; an entry's row and column follow from its index in closed form.
//
// Source: Wood (2003), "Thin plate regression splines", J. R. Statist. Soc. B 65(1), 95-114
// (the matrix E of eta(||x_i - x_j||) over the knots).
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <immintrin.h>

#include "packed_simd.h"
#include "qvadd_host.h"
#include "qvadd_passes.h"
#include "qvadd_radial.h"
#include "qvadd_model.h"
#include "qvsf.h"

void qvaddWorkerShare(const QVADDEngine *e, int32_t worker, int64_t n, int64_t *start,
                      int64_t *count) {
    int64_t ns = 0, nc = n;
    if (e->mode == QVADD_MODE_DATA_NODE && e->nodeCount > 1)
        qvaddShareRange(n, e->nodeCount, e->nodeIndex, &ns, &nc);
    int64_t ws = 0, wc = nc;
    if (e->threadCount > 1) qvaddShareRange(nc, e->threadCount, worker, &ws, &wc);
    *start = ns + ws;
    *count = wc;
}

namespace {

std::atomic<QVADDRadialFill> g_fill{nullptr};
std::atomic<bool> g_forceGeneric{false};

const QVVarStatsRecord *statistics(QVADDEngine *e, uint32_t varNum) {
    auto *info = static_cast<QVVarInfo *>(e->varInfo);
    if (!info || !info->qvVarStatistics) return nullptr;
    QVVarStatsRequest req{};
    req.varNumber = varNum;
    return info->qvVarStatistics(info, &req, 4);
}

template <typename T> T *poolArray(QVPool *pool, uint64_t n) {
    return n ? static_cast<T *>(qvaddPoolZero(pool, sizeof(T) * n)) : nullptr;
}

// Data node: the term's knots from the coordinator's ranges, by the grid rule.
QVStatus rebuildGrid(QVADDEngine *e, QVADDTerm *t, double *ranges) {
    QVADDSplineBasis *b = t->basis;
    const int32_t d = t->nCovariates;
    const int32_t c = t->knotCount;
    const double G = qvaddGridSize(c, d);
    if (!(G <= 2147483647.0)) return 6;
    const int64_t g = static_cast<int64_t>(G);
    if (!b->knots || b->nKnots < g) {
        double *k = poolArray<double>(e->workPool, static_cast<uint64_t>(g) * d);
        if (!k) return QVADD_STATUS_RESOURCE;
        b->knots = k;
    }
    for (int32_t j = 0; j < d; ++j) ranges[d + j] = (ranges[d + j] - ranges[j]) / (c + 1);
    if (qvaddGridFill(e, d, c, ranges, b->knots, g) != QV_OK) return QVADD_STATUS_RESOURCE;
    b->nKnots = static_cast<int32_t>(g);
    qvaddKnotsToBasisUnits(b, d);
    return QV_OK;
}

bool gridTerm(const QVADDTerm *t) { return t->knotMethod == 1 && t->knotCount != 0; }

} // namespace

void qvaddPackedPair(uint64_t k, int64_t *i, int64_t *j) {
    // sqrt in double is within one of the true root for k < 2^53; the corrections make it
    // exact.
    int64_t r = static_cast<int64_t>((std::sqrt(8.0 * static_cast<double>(k) + 1.0) - 1.0) / 2.0);
    if (r < 0) r = 0;
    auto tri = [](int64_t x) {
        return static_cast<uint64_t>(x) * static_cast<uint64_t>(x + 1) / 2;
    };
    while (r > 0 && tri(r) > k) --r;
    while (tri(r + 1) <= k) ++r;
    *i = r;
    *j = static_cast<int64_t>(k - tri(r));
}

double qvaddRadialEntry(double r2, double c, int32_t m, int32_t d) {
    double v = c;
    if (d % 2 == 0) {
        for (int32_t p = 0; p < m - d / 2; ++p) v *= r2;
        if (r2 > QVADD_RADIAL_LOG_CUT) v *= 0.5 * sfLog(r2);
    } else {
        for (int32_t p = 0; p < m - (d + 1) / 2; ++p) v *= r2;
        v *= std::sqrt(r2);
    }
    return v;
}

namespace {

// c r2^p, times 0.5 log r2 above the cut, for `count` squared distances four at a time.
__attribute__((always_inline)) inline void radialEvenBody(const double *r2, const double *lg,
                                                          int32_t count, double c, int32_t p,
                                                          double *out) {
    using qvpacked::V4;
    const V4 vc = {c, c, c, c}, half = {0.5, 0.5, 0.5, 0.5};
    const V4 cut = {QVADD_RADIAL_LOG_CUT, QVADD_RADIAL_LOG_CUT, QVADD_RADIAL_LOG_CUT,
                    QVADD_RADIAL_LOG_CUT};
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        V4 s, l;
        QVPACKED_LOAD4(s, r2 + i);
        QVPACKED_LOAD4(l, lg + i);
        V4 v = vc;
        for (int32_t e = 0; e < p; ++e) v *= s;
        const V4 w = v * (half * l);
        v = s > cut ? w : v;
        QVPACKED_STORE4(out + i, v);
    }
    for (; i < count; ++i) {
        double v = c;
        for (int32_t e = 0; e < p; ++e) v *= r2[i];
        out[i] = r2[i] > QVADD_RADIAL_LOG_CUT ? v * (0.5 * lg[i]) : v;
    }
}

__attribute__((noinline, target("avx2"))) void radialEvenAvx2(const double *r2, const double *lg,
                                                              int32_t count, double c, int32_t p,
                                                              double *out) {
    radialEvenBody(r2, lg, count, c, p, out);
}

__attribute__((noinline)) void radialEvenBase(const double *r2, const double *lg, int32_t count,
                                              double c, int32_t p, double *out) {
    radialEvenBody(r2, lg, count, c, p, out);
}

// Squared distances at or below the cut take no logarithm: 1 in their place.
__attribute__((always_inline)) inline void logArgumentsBody(const double *r2, int32_t count,
                                                            double *lg) {
    using qvpacked::V4;
    const V4 cut = {QVADD_RADIAL_LOG_CUT, QVADD_RADIAL_LOG_CUT, QVADD_RADIAL_LOG_CUT,
                    QVADD_RADIAL_LOG_CUT};
    const V4 one = {1.0, 1.0, 1.0, 1.0};
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        V4 s;
        QVPACKED_LOAD4(s, r2 + i);
        const V4 a = s > cut ? s : one;
        QVPACKED_STORE4(lg + i, a);
    }
    for (; i < count; ++i) lg[i] = r2[i] > QVADD_RADIAL_LOG_CUT ? r2[i] : 1.0;
}

__attribute__((noinline, target("avx2"))) void logArgumentsAvx2(const double *r2, int32_t count,
                                                                double *lg) {
    logArgumentsBody(r2, count, lg);
}

__attribute__((noinline)) void logArgumentsBase(const double *r2, int32_t count, double *lg) {
    logArgumentsBody(r2, count, lg);
}

} // namespace

void qvaddRadialEvenBlock(const double *r2, int32_t count, double c, int32_t p, double *out) {
    constexpr int32_t kPiece = 64;
    alignas(32) double lg[kPiece];
    const bool wide = qvpacked::cpuHasAvx2();
    for (int32_t i0 = 0; i0 < count; i0 += kPiece) {
        const int32_t n = std::min(kPiece, count - i0);
        if (wide)
            logArgumentsAvx2(r2 + i0, n, lg);
        else
            logArgumentsBase(r2 + i0, n, lg);
        sfLogBlock(lg, n, lg);
        if (wide)
            radialEvenAvx2(r2 + i0, lg, n, c, p, out + i0);
        else
            radialEvenBase(r2 + i0, lg, n, c, p, out + i0);
    }
}

bool qvaddRadialLineUsable(const QVADDTerm *t) {
    if (!qvaddTermHasBasis(t) || t->nCovariates != 1) return false;
    const QVADDSplineBasis *b = t->basis;
    if (t->penaltyOrder < 1 || t->penaltyOrder > QVADD_RADIAL_LINE_MAX_ORDER || !b->knots ||
        b->nKnots < QVADD_RADIAL_LINE_MIN_KNOTS)
        return false;
    for (int32_t i = 0; i < b->nKnots; ++i)
        if (!std::isfinite(b->knots[i])) return false;
    return true;
}

void qvaddRadialLineSort(const double *knots, int32_t n, double *y, int32_t *order) {
    for (int32_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order, order + n, [knots](int32_t a, int32_t b) {
        return knots[a] < knots[b] || (knots[a] == knots[b] && a < b);
    });
    for (int32_t i = 0; i < n; ++i) y[i] = knots[order[i]];
}

namespace {

constexpr int32_t kLineMoments = 2 * QVADD_RADIAL_LINE_MAX_ORDER; // powers 0 .. 2m - 1

constexpr double kBinom[kLineMoments][kLineMoments] = {{1},
                                                       {1, 1},
                                                       {1, 2, 1},
                                                       {1, 3, 3, 1},
                                                       {1, 4, 6, 4, 1},
                                                       {1, 5, 10, 10, 5, 1},
                                                       {1, 6, 15, 20, 15, 6, 1},
                                                       {1, 7, 21, 35, 35, 21, 7, 1}};

// The powers h^0 .. h^p.
inline void linePowers(double h, int32_t p, double *hp) {
    hp[0] = 1.0;
    for (int32_t l = 1; l <= p; ++l) hp[l] = hp[l - 1] * h;
}

// The K columns of sums S_l = sum_i a_i u_i^l (l <= p; S l after l, K each) of distances
// u_i >= 0 moved to u_i + h: S_k becomes sum_l C(k, l) h^(k - l) S_l, every coefficient
// non-negative.
inline void lineShift(double *S, int32_t p, int32_t K, double h) {
    double hp[kLineMoments];
    linePowers(h, p, hp);
    for (int32_t k = p; k >= 1; --k) {
        double *Sk = S + static_cast<int64_t>(k) * K;
        for (int32_t l = k - 1; l >= 0; --l) {
            const double f = kBinom[k][l] * hp[k - l];
            const double *Sl = S + static_cast<int64_t>(l) * K;
            for (int32_t j = 0; j < K; ++j) Sk[j] += f * Sl[j];
        }
    }
}

// The K sums S_p moved by h into out, S itself unchanged (the shift's last row alone).
inline void lineShifted(const double *S, int32_t p, int32_t K, double h, double scale,
                        double *out) {
    double hp[kLineMoments];
    linePowers(h, p, hp);
    for (int32_t j = 0; j < K; ++j) {
        double v = S[static_cast<int64_t>(p) * K + j];
        for (int32_t l = p - 1; l >= 0; --l)
            v += kBinom[p][l] * hp[p - l] * S[static_cast<int64_t>(l) * K + j];
        out[j] += scale * v;
    }
}

} // namespace

void qvaddRadialLineProduct(const double *y, const int32_t *order, int32_t n, int32_t m, double c,
                            const double *q, double *w, double *work) {
    const int32_t p = 2 * m - 1;
    double *qs = work, *left = work + n;
    for (int32_t i = 0; i < n; ++i) qs[i] = q[order[i]];
    // Knots below: each knot's own distance is 0, so it joins S_0 alone (ties add nothing
    // to the others' sums).
    double S[kLineMoments] = {};
    for (int32_t i = 0; i < n; ++i) {
        if (i > 0 && y[i] != y[i - 1]) lineShift(S, p, 1, y[i] - y[i - 1]);
        left[i] = S[p];
        S[0] += qs[i];
    }
    // Knots above, from the top down.
    for (int32_t l = 0; l <= p; ++l) S[l] = 0.0;
    for (int32_t i = n - 1; i >= 0; --i) {
        if (i < n - 1 && y[i] != y[i + 1]) lineShift(S, p, 1, y[i + 1] - y[i]);
        w[order[i]] = c * (left[i] + S[p]);
        S[0] += qs[i];
    }
}

void qvaddRadialLineProject(const double *y, const int32_t *order, int32_t n, int32_t m, double c,
                            const double *U, int32_t K, const double *x, int64_t P, double *z,
                            double *work) {
    const int32_t p = 2 * m - 1;
    const int64_t stateSize = static_cast<int64_t>(p + 1) * K;
    double *S = work;
    for (int64_t r = 0; r < P * K; ++r) z[r] = 0.0;
    // Knots at or below each point: the sums at the highest of them, moved to the point.
    std::fill(S, S + stateSize, 0.0);
    int32_t i = 0;
    for (int64_t r = 0; r < P; ++r) {
        for (; i < n && y[i] <= x[r]; ++i) {
            if (i > 0 && y[i] != y[i - 1]) lineShift(S, p, K, y[i] - y[i - 1]);
            for (int32_t j = 0; j < K; ++j) S[j] += U[order[i] + static_cast<int64_t>(j) * n];
        }
        if (i > 0) lineShifted(S, p, K, x[r] - y[i - 1], c, z + r * K);
    }
    // Knots at or above each point, from the top down.
    std::fill(S, S + stateSize, 0.0);
    i = n - 1;
    for (int64_t r = P - 1; r >= 0; --r) {
        for (; i >= 0 && y[i] >= x[r]; --i) {
            if (i < n - 1 && y[i] != y[i + 1]) lineShift(S, p, K, y[i + 1] - y[i]);
            for (int32_t j = 0; j < K; ++j) S[j] += U[order[i] + static_cast<int64_t>(j) * n];
        }
        if (i < n - 1) lineShifted(S, p, K, y[i + 1] - x[r], c, z + r * K);
    }
}

void qvaddRadialFillGeneric(const double *knots, int32_t n, int32_t d, int32_t m, double c,
                            uint64_t k0, uint64_t count, double *out) {
    (void)n;
    int64_t i = 0, j = 0;
    qvaddPackedPair(k0, &i, &j);
    for (uint64_t t = 0; t < count; ++t) {
        if (i == j) {
            out[t] = 0.0;
        } else {
            out[t] =
                qvaddRadialEntry(qvaddSquaredDistance(knots + i * d, knots + j * d, d), c, m, d);
        }
        if (++j > i) {
            ++i;
            j = 0;
        }
    }
}

namespace {

// The wide form: runs of one row of the triangle, four entries at a time in AVX registers,
// with the operations of the generic form in the same order (separate multiplies and adds,
// no fused multiply-add), so that both forms give identical values.
__attribute__((target("avx2"))) void radialFillWide(const double *knots, int32_t n, int32_t d,
                                                    int32_t m, double c, uint64_t k0,
                                                    uint64_t count, double *out) {
    (void)n;
    const bool even = d % 2 == 0;
    // For even d the squared distances of a piece of the slice, then their values at once.
    if (even) {
        constexpr uint64_t kPiece = 256;
        int64_t i = 0, j = 0;
        qvaddPackedPair(k0, &i, &j);
        for (uint64_t t0 = 0; t0 < count; t0 += kPiece) {
            const uint64_t len = count - t0 < kPiece ? count - t0 : kPiece;
            double *o = out + t0;
            bool diagonal[kPiece];
            for (uint64_t t = 0; t < len; ++t) {
                o[t] = qvaddSquaredDistance(knots + i * d, knots + j * d, d);
                diagonal[t] = i == j;
                if (++j > i) {
                    ++i;
                    j = 0;
                }
            }
            qvaddRadialEvenBlock(o, static_cast<int32_t>(len), c, m - d / 2, o);
            for (uint64_t t = 0; t < len; ++t)
                if (diagonal[t]) o[t] = 0.0;
        }
        return;
    }
    int64_t i = 0, j = 0;
    qvaddPackedPair(k0, &i, &j);
    const int32_t p = m - (d + 1) / 2;
    const __m256d vc = _mm256_set1_pd(c);
    uint64_t t = 0;
    while (t < count) {
        // Entries (i, j) .. (i, i) of row i, at most the rest of the slice; the diagonal
        // entry (r^2 = 0) is overwritten with 0 afterwards.
        const uint64_t rowLeft = static_cast<uint64_t>(i - j + 1);
        const uint64_t run = rowLeft < count - t ? rowLeft : count - t;
        const double *xi = knots + i * d;
        double *o = out + t;
        uint64_t q = 0;
        for (; q + 4 <= run; q += 4) {
            const double *xj = knots + (j + static_cast<int64_t>(q)) * d;
            __m256d r2 = _mm256_setzero_pd();
            for (int32_t l = 0; l < d; ++l) {
                const __m256d x =
                    d == 1 ? _mm256_loadu_pd(xj)
                           : _mm256_set_pd(xj[3 * d + l], xj[2 * d + l], xj[d + l], xj[l]);
                const __m256d diff = _mm256_sub_pd(_mm256_set1_pd(xi[l]), x);
                r2 = _mm256_add_pd(r2, _mm256_mul_pd(diff, diff));
            }
            __m256d v = vc;
            for (int32_t e = 0; e < p; ++e) v = _mm256_mul_pd(v, r2);
            _mm256_storeu_pd(o + q, _mm256_mul_pd(v, _mm256_sqrt_pd(r2)));
        }
        for (; q < run; ++q) {
            const double *xj = knots + (j + static_cast<int64_t>(q)) * d;
            o[q] = qvaddRadialEntry(qvaddSquaredDistance(xi, xj, d), c, m, d);
        }
        if (j + static_cast<int64_t>(run) - 1 == i) o[run - 1] = 0.0;
        t += run;
        j += static_cast<int64_t>(run);
        if (j > i) {
            ++i;
            j = 0;
        }
    }
}

} // namespace

QVADDRadialFill qvaddRadialFillWide() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? radialFillWide : nullptr;
}

QVADDRadialFill qvaddRadialFillChosen() {
    if (g_forceGeneric.load()) return qvaddRadialFillGeneric;
    QVADDRadialFill f = g_fill.load();
    if (!f) {
        f = qvaddRadialFillWide();
        if (!f) f = qvaddRadialFillGeneric;
        g_fill.store(f);
    }
    return f;
}

void qvaddRadialForceGeneric(bool generic) { g_forceGeneric.store(generic); }

// ---- task 2 ----

// A data node that fails on the way (memory, a knot array or a grid too large) keeps
// taking part: before each term's knots every process learns whether one has failed, and
// all leave together, so that none waits in a broadcast that another has left.
QVStatus qvaddTask2Setup(QVADDInstance *instance) {
    QVADDEngine *e = instance ? instance->engine : nullptr;
    if (!e) return QVADD_STATUS_RESOURCE;
    if (e->mode != QVADD_MODE_COORDINATOR && e->mode != QVADD_MODE_DATA_NODE) return QV_OK;
    const bool node = e->mode == QVADD_MODE_DATA_NODE;
    const int32_t nt = e->termCount;
    double *ranges = nullptr;
    QVStatus status = QV_OK;
    if (node) {
        auto *records = poolArray<QVADDSplineBasis>(e->pool, static_cast<uint64_t>(nt));
        if (nt > 0 && !records) {
            status = QVADD_STATUS_RESOURCE;
        } else {
            qvaddBasisRecordsReplace(e, records, nt);
            int32_t g = 0;
            for (int32_t t = 0; t < nt; ++t) {
                QVADDTerm *term = qvaddTermAt(e, t);
                term->basis = &records[t];
                if (term->basisDim != 0 && gridTerm(term) && term->nCovariates > g)
                    g = term->nCovariates;
            }
            if (g > 0) {
                ranges = poolArray<double>(e->workPool, 2 * static_cast<uint64_t>(g));
                if (!ranges) status = QVADD_STATUS_RESOURCE;
            }
        }
    }
    // The coordinator learns of a node's failure as a resource failure.
    auto anyFailed = [&] {
        if (qvaddNodeFlagSum(e, status != QV_OK ? 1 : 0) == 0) return false;
        if (status == QV_OK) status = QVADD_STATUS_RESOURCE;
        return true;
    };
    bool left = false;
    for (int32_t t = 0; t < nt; ++t) {
        QVADDTerm *term = qvaddTermAt(e, t);
        if (term->basisDim == 0) continue;
        QVADDSplineBasis *b = status == QV_OK ? term->basis : nullptr;
        const int32_t d = term->nCovariates;
        // The count and the covariate scale; a grid is rebuilt in the data's units and then
        // scaled, the other knots come in the basis's units.
        int32_t shape[2] = {b ? b->nKnots : 0, b ? b->coordExp : 0};
        qvaddNodeBroadcast(e, shape, 2, QVADD_NODE_INT32);
        const int32_t n = shape[0];
        if (node && b) b->coordExp = shape[1];
        const uint64_t nd = n > 0 && d > 0 ? static_cast<uint64_t>(n) * d : 0;
        if (node && b) {
            b->nKnots = n;
            qvaddPoolRelease(e->pool, b->knots);
            b->knots = nullptr;
            if (8.0 * static_cast<double>(n) * d > 18446744073709551616.0) {
                status = QVADD_STATUS_RESOURCE;
            } else if (nd > 0) {
                b->knots = poolArray<double>(e->pool, nd);
                if (!b->knots) status = QVADD_STATUS_RESOURCE;
            }
        }
        if ((left = anyFailed())) break;
        if (gridTerm(term)) {
            if (node)
                for (int32_t j = 0; j < d; ++j) {
                    ranges[j] = DBL_MAX;
                    ranges[d + j] = -DBL_MAX;
                }
            for (int32_t j = 0; j < d; ++j) {
                const QVVarStatsRecord *rec = statistics(e, term->varNums[j]);
                if (!rec || rec->kind == 1 || !rec->block) continue;
                double pair[2];
                std::memcpy(pair, rec->block, sizeof pair);
                qvaddNodeBroadcast(e, pair, 2, QVADD_NODE_DOUBLE);
                if (node) {
                    ranges[j] = pair[0];
                    ranges[d + j] = pair[1];
                }
            }
            if (node) status = rebuildGrid(e, term, ranges);
        } else {
            qvaddNodeBroadcast(e, b->knots, static_cast<int64_t>(nd), QVADD_NODE_DOUBLE);
        }
    }
    // A grid rebuilt last may still have failed.
    if (!left) anyFailed();
    qvaddPoolRelease(e->workPool, ranges);
    return status;
}

// ---- task 3 ----

QVStatus qvaddTask3Setup(QVADDInstance *instance) {
    QVADDEngine *e = instance ? instance->engine : nullptr;
    if (!e) return QVADD_STATUS_RESOURCE;
    if (e->mode != QVADD_MODE_COORDINATOR && e->mode != QVADD_MODE_DATA_NODE) return QV_OK;
    for (int32_t t = 0; t < e->termCount; ++t) {
        QVADDSplineBasis *b = qvaddTermAt(e, t)->basis;
        if (!b) continue;
        qvaddNodeBroadcast(e, &b->radialConst, 1, QVADD_NODE_DOUBLE);
        qvaddNodeBroadcast(e, &b->nNull, 1, QVADD_NODE_INT32);
    }
    return QV_OK;
}

QVStatus qvaddTask3Kernel(QVADDWorker *w) {
    if (qvaddWorkerResultEnsure(w) != QV_OK) return QVADD_STATUS_RESOURCE;
    QVADDEngine *e = w->engine;
    const bool inPlace = e->radialInPlace != 0;
    // Through the scratch: every term's share one after the other.
    if (!inPlace) {
        uint64_t total = 0;
        for (int32_t t = 0; t < e->termCount; ++t) {
            const QVADDTerm *term = qvaddTermAt(e, t);
            if (!qvaddTermHasBasis(term)) continue;
            int64_t s = 0, c = 0;
            qvaddWorkerShare(e, w->index,
                             static_cast<int64_t>(qvaddRadialPackedCount(term->basis->nKnots)), &s,
                             &c);
            total += static_cast<uint64_t>(c);
        }
        if (qvaddScratchEnsure(w, total) != QV_OK) return QVADD_STATUS_RESOURCE;
    }
    const QVADDRadialFill fill = qvaddRadialFillChosen();
    double *out = w->scratch;
    for (int32_t t = 0; t < e->termCount; ++t) {
        const QVADDTerm *term = qvaddTermAt(e, t);
        if (!qvaddTermHasBasis(term)) continue;
        const QVADDSplineBasis *b = term->basis;
        int64_t s = 0, c = 0;
        qvaddWorkerShare(e, w->index, static_cast<int64_t>(qvaddRadialPackedCount(b->nKnots)), &s,
                         &c);
        if (c <= 0) continue;
        if (inPlace && !b->radialPacked) {
            if (e->radialInPlace == 2) continue; // one term at a time: not this one
            return QVADD_STATUS_RESOURCE;
        }
        fill(b->knots, b->nKnots, term->nCovariates, term->penaltyOrder, b->radialConst,
             static_cast<uint64_t>(s), static_cast<uint64_t>(c),
             inPlace ? b->radialPacked + s : out);
        if (!inPlace) out += c;
    }
    return QV_OK;
}

namespace {

// Every term's packed matrix released; a failed merge leaves none half made.
void releaseRadial(QVADDEngine *e) {
    for (int32_t t = 0; t < e->termCount; ++t) {
        QVADDSplineBasis *b = qvaddTermAt(e, t)->basis;
        if (!b) continue;
        qvaddPoolRelease(e->workPool, b->radialPacked);
        b->radialPacked = nullptr;
    }
}

} // namespace

QVStatus qvaddRadialPrepare(QVADDEngine *e) {
    if (!e) return QVADD_STATUS_RESOURCE;
    e->radialInPlace = 0;
    if (e->mode != QVADD_MODE_LOCAL) return QV_OK;
    QVPool *pool = e->workPool;
    for (int32_t t = 0; t < e->termCount; ++t) {
        QVADDSplineBasis *b = qvaddTermAt(e, t)->basis;
        if (!b) continue;
        qvaddPoolRelease(pool, b->radialPacked);
        const uint64_t N =
            qvaddTermHasBasis(qvaddTermAt(e, t)) ? qvaddRadialPackedCount(b->nKnots) : 0;
        if (N == 0) continue;
        b->radialPacked = qvaddPoolArrayUninit<double>(pool, N);
        if (!b->radialPacked) {
            releaseRadial(e);
            return QVADD_STATUS_RESOURCE;
        }
    }
    e->radialInPlace = 1;
    return QV_OK;
}

// Runs whatever the status: in the distributed modes every process first learns whether one
// failed (its body, its arrays), so that none waits in a sum that a failed process skips.
QVStatus qvaddTask3Merge(QVADDEngine *e, QVStatus status) {
    const int32_t nt = e->termCount;
    if (e->radialInPlace) {
        // The matrices are complete unless a worker failed or was interrupted. One term's
        // matrix (in the buffer of radialOne) is its owner's to release.
        const bool one = e->radialInPlace == 2;
        e->radialInPlace = 0;
        QVStatus own = status;
        for (int32_t w = 0; w < e->threadCount && own == QV_OK; ++w)
            if (e->workers[w].interrupted) own = QVADD_STATUS_RESOURCE;
        if (own != QV_OK && !one) releaseRadial(e);
        return status != QV_OK ? QV_OK : own; // the runner reports the body's status
    }
    const bool coordinator = e->mode == QVADD_MODE_COORDINATOR;
    const bool distributed = coordinator || e->mode == QVADD_MODE_DATA_NODE;
    if (status != QV_OK && !distributed) return QV_OK; // the runner reports the body's status
    QVStatus own = status;
    // The coordinator holds no share: a term with a basis but no kept dimension still takes
    // part in the sum, with no values.
    auto size = [&](const QVADDTerm *term) -> uint64_t {
        if (!term->basis || term->basisDim == 0) return 0;
        return qvaddRadialPackedCount(term->basis->nKnots);
    };
    for (int32_t t = 0; t < nt && own == QV_OK; ++t) {
        QVADDTerm *term = qvaddTermAt(e, t);
        QVADDSplineBasis *b = term->basis;
        if (!b) continue;
        const uint64_t N = size(term);
        qvaddPoolRelease(e->workPool, b->radialPacked);
        b->radialPacked = N > 0 ? poolArray<double>(e->workPool, N) : nullptr;
        if (N > 0 && !b->radialPacked) own = QVADD_STATUS_RESOURCE;
    }
    for (int32_t w = 0; w < e->threadCount && own == QV_OK && !coordinator; ++w)
        if (e->workers[w].interrupted || !e->workers[w].scratch) own = QVADD_STATUS_RESOURCE;
    if (distributed && qvaddNodeFlagSum(e, own != QV_OK ? 1 : 0) != 0) {
        releaseRadial(e);
        return own != QV_OK ? own : QVADD_STATUS_UNUSABLE;
    }
    if (own != QV_OK) {
        releaseRadial(e);
        return own;
    }
    if (!coordinator)
        for (int32_t w = 0; w < e->threadCount; ++w) {
            const double *in = e->workers[w].scratch;
            for (int32_t t = 0; t < nt; ++t) {
                QVADDTerm *term = qvaddTermAt(e, t);
                if (!qvaddTermHasBasis(term)) continue;
                QVADDSplineBasis *b = term->basis;
                int64_t s = 0, c = 0;
                qvaddWorkerShare(e, w, static_cast<int64_t>(qvaddRadialPackedCount(b->nKnots)), &s,
                                 &c);
                if (c <= 0) continue;
                std::memcpy(b->radialPacked + s, in, sizeof(double) * static_cast<size_t>(c));
                in += c;
            }
        }
    if (distributed)
        for (int32_t t = 0; t < nt; ++t) {
            QVADDTerm *term = qvaddTermAt(e, t);
            if (!term->basis) continue;
            qvaddNodeSumToRoot(e, term->basis->radialPacked, static_cast<int64_t>(size(term)),
                               QVADD_NODE_DOUBLE);
        }
    return QV_OK;
}
