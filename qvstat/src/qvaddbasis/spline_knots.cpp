// Knot placement of one spline term: a random subset of its distinct data points, an equally
// spaced grid over the covariate ranges (filled on the workers by task 35 when large), or a
// list given with the term.
//
// Source: selection sampling, Knuth (1997), The Art of Computer Programming 2, 3rd ed., section
// 3.4.2, Algorithm S.
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "qvadd_host.h"
#include "qvadd_messages.h"
#include "qvadd_points.h"
#include "qvadd_radial.h"
#include "qvadd_model.h"
#include "qvsf.h"

namespace {

// ln(DBL_MAX): a bound x passes for order m when |x| <= 1 or ln|x| <= this / (m - 1).
constexpr double kLogMax = 709.782712893384;

// Covariates whose largest magnitude has a binary exponent within +-kCoordFree enter the
// basis as given (the fits of data in moderate units keep their bits); others are scaled.
constexpr int32_t kCoordFree = 10;
// The largest binary exponent of the penalty's factor 2^(k (2m - d)) in user units: beyond
// it the penalty (and the smoothing parameter that multiplies it) leaves the doubles' range.
constexpr int32_t kPenaltyExpMax = 900;

void issueLabelled(QVADDEngine *e, QVADDTerm *t, int32_t severity, uint32_t number) {
    int32_t len = 0;
    const char *label = qvaddTermLabel(e, t, &len);
    qvaddMessageIssue(e, severity, number, label ? len : 0, label ? label : "");
    if (severity >= QVADD_SEV_ERROR && e->status < QVADD_SEV_ERROR) e->status = QVADD_SEV_ERROR;
}

QVStatus fail6(QVADDEngine *e, QVADDTerm *t, uint32_t number) {
    issueLabelled(e, t, QVADD_SEV_ERROR, number);
    return 6;
}

QVStatus noKnots(QVADDEngine *e, QVADDTerm *t) {
    int32_t len = 0;
    const char *label = qvaddTermLabel(e, t, &len);
    qvaddMessageIssue(e, QVADD_SEV_ERROR, QVADD_MSG_TOO_FEW_KNOTS, 0, label ? len : 0,
                      label ? label : "");
    if (e->status < QVADD_SEV_ERROR) e->status = QVADD_SEV_ERROR;
    return 6;
}

bool boundPasses(double x, int32_t m) {
    const double a = std::fabs(x);
    return a <= 1.0 || std::log(a) <= kLogMax / static_cast<double>(m - 1);
}

double *knotArray(QVADDEngine *e, int64_t values) {
    return values > 0 ? qvaddPoolArray<double>(e->workPool, values) : nullptr;
}

// A data-knot term's selection: n of the N points of its list, in list order.
struct Selection {
    QVADDTerm *term;
    const QVADDPointNode *head;
    int64_t N, n;
    int32_t d;
    double *knots;
    int64_t *picks; // the positions taken, in list order (the draws fill them)
    bool complete;  // the list held every position taken
};

// Selection sampling: the positions of the points taken, one uniform of the stream for each
// point passed until the rest are all needed or none is.
void drawPicks(qvnrstream &s, const Selection &k) {
    int64_t need = k.n, left = k.N, at = 0;
    for (int64_t pos = 0; need > 0; ++pos, --left) {
        bool take = need == left;
        if (!take) {
            const double u = s.variates.uniform(&s);
            take = u <= static_cast<double>(need) / static_cast<double>(left);
        }
        if (!take) continue;
        k.picks[at++] = pos;
        --need;
    }
}

// The points at the positions taken copied out of the list into the knots, in the basis's
// units; false (complete stays false) for a list shorter than its count.
void copyPicks(Selection &k) {
    const int32_t d = k.d;
    int64_t at = 0, pos = 0;
    for (const QVADDPointNode *node = k.head; node && at < k.n;
         node = qvaddPointNext(node), ++pos) {
        if (pos != k.picks[at]) continue;
        std::memcpy(k.knots + at * d, node->coords, sizeof(double) * d);
        ++at;
    }
    k.complete = at == k.n;
    if (k.complete) qvaddKnotsToBasisUnits(k.term->basis, d);
}

// The knots of data-knot terms from their selections: worker 0 makes the draws term by term
// (the stream's one sequence), and as each term's are done another worker walks its list,
// so that the walks run beside the draws of the terms after it. One worker does both in turn.
struct Picking {
    qvnrstream *stream;
    Selection *terms;
    int32_t count;
    int32_t workers;
    std::atomic<int32_t> drawn{0};
};

QVStatus pickOnWorker(QVADDWorker *w, void *arg) {
    auto &p = *static_cast<Picking *>(arg);
    const int32_t j = w->index;
    if (j == 0) {
        // Left early (an unwound body), the walks waiting are told to give up: count + 1.
        struct Publish {
            Picking &p;
            int32_t done = 0;
            ~Publish() {
                p.drawn.store(done < p.count ? p.count + 1 : p.count, std::memory_order_release);
                p.drawn.notify_all();
            }
        } publish{p};
        for (int32_t i = 0; i < p.count; ++i) {
            drawPicks(*p.stream, p.terms[i]);
            if (p.workers < 2) {
                copyPicks(p.terms[i]);
            } else {
                p.drawn.store(i + 1, std::memory_order_release);
                p.drawn.notify_all();
            }
            publish.done = i + 1;
        }
        return QV_OK;
    }
    if (j >= p.workers) return QV_OK;
    for (int32_t i = j - 1; i < p.count; i += p.workers - 1) {
        int32_t seen = p.drawn.load(std::memory_order_acquire);
        while (seen <= i) {
            p.drawn.wait(seen, std::memory_order_acquire);
            seen = p.drawn.load(std::memory_order_acquire);
        }
        if (seen > p.count) break;
        copyPicks(p.terms[i]);
    }
    return QV_OK;
}

// The selections' draws and copies: on the workers when there are any, else here.
QVStatus pickAll(QVADDEngine *e, Selection *terms, int32_t count) {
    if (count < 1) return QV_OK;
    Picking p;
    p.stream = &e->stream;
    p.terms = terms;
    p.count = count;
    p.workers = e->workers ? e->threadCount : 0;
    if (p.workers >= 1) return qvaddRunOnWorkers(e, pickOnWorker, &p);
    for (int32_t i = 0; i < count; ++i) {
        drawPicks(e->stream, terms[i]);
        copyPicks(terms[i]);
    }
    return QV_OK;
}

// A data-knot term's knots array and selection; the draws and the copies are left to
// pickAll. 6 where the points cannot give knots or the stream that draws them is closed.
QVStatus dataKnots(QVADDEngine *e, QVADDTerm *t, int32_t index, Selection *k) {
    QVADDSplineBasis *b = t->basis;
    const int32_t d = t->nCovariates;
    if (index < 0 || index >= e->dataKnotTermCount || !e->dataKnotPairs || !e->workers)
        return noKnots(e, t);
    const int32_t slot = e->dataKnotPairs[index].slot;
    const QVADDWorker &w0 = e->workers[0];
    const int64_t N = w0.pointCounts ? w0.pointCounts[slot] : 0;
    const QVADDPointNode *node =
        N > 0 && w0.result && w0.result->pointLists
            ? static_cast<QVADDPointNode *>(static_cast<void **>(w0.result->pointLists)[slot])
            : nullptr;
    const int64_t L = t->maxKnots > 0 ? t->maxKnots : 0;
    const int64_t n = N <= L ? N : L;
    if (n <= 0 || !node) return noKnots(e, t);
    // Knots are drawn only where the stream is open (a local run, the coordinator).
    const qvnrstream &s = e->stream;
    if (n < N && (!s.uniformfn || !s.variates.uniform)) return 6;
    double *knots = knotArray(e, n * d);
    auto *picks = qvaddPoolArrayUninit<int64_t>(e->workPool, static_cast<uint64_t>(n));
    if (!knots || !picks) {
        qvaddPoolRelease(e->workPool, knots);
        qvaddPoolRelease(e->workPool, picks);
        qvaddMessageIssue(e, QVADD_SEV_ERROR, QVADD_MSG_NO_MEMORY);
        return QVADD_STATUS_RESOURCE;
    }
    *k = Selection{t, node, N, n, d, knots, picks, false};
    b->knots = knots;
    b->nKnots = static_cast<int32_t>(n);
    return QV_OK;
}

QVStatus listKnots(QVADDEngine *e, QVADDTerm *t, const double *ranges) {
    QVADDSplineBasis *b = t->basis;
    const int32_t d = t->nCovariates;
    const int64_t count = t->knotCount > 0 && t->knots ? t->knotCount / d : 0;
    auto inside = [&](const double *x) {
        for (int32_t j = 0; j < d; ++j)
            if (!(ranges[j] <= x[j] && x[j] <= ranges[d + j])) return false;
        return true;
    };
    int64_t n = 0;
    for (int64_t i = 0; i < count; ++i) n += inside(t->knots + i * d);
    if (n == 0) return fail6(e, t, QVADD_MSG_NO_KNOT_INSIDE);
    double *knots = knotArray(e, n * d);
    if (!knots) {
        qvaddMessageIssue(e, QVADD_SEV_ERROR, QVADD_MSG_NO_MEMORY);
        return QVADD_STATUS_RESOURCE;
    }
    int64_t at = 0;
    for (int64_t i = 0; i < count; ++i) {
        const double *x = t->knots + i * d;
        if (!inside(x)) continue;
        std::memcpy(knots + at * d, x, sizeof(double) * d);
        ++at;
    }
    if (n < count) issueLabelled(e, t, QVADD_SEV_NOTE, QVADD_MSG_KNOTS_OUTSIDE);
    b->knots = knots;
    b->nKnots = static_cast<int32_t>(n);
    return QV_OK;
}

// A term whose covariates are in units so large or small that its penalty in those units has
// no double: the message names the term and the smallest and largest bound of its covariates.
QVStatus refuseUnits(QVADDEngine *e, QVADDTerm *t, const double *ranges, int32_t d) {
    double lo = DBL_MAX, hi = -DBL_MAX;
    for (int32_t j = 0; j < d; ++j) {
        if (ranges[j] <= ranges[d + j]) {
            lo = std::fmin(lo, ranges[j]);
            hi = std::fmax(hi, ranges[d + j]);
        }
    }
    int32_t len = 0;
    const char *label = qvaddTermLabel(e, t, &len);
    qvaddMessageIssue(e, QVADD_SEV_ERROR, QVADD_MSG_UNITS_EXTREME, label ? len : 0,
                      label ? label : "", lo, hi);
    if (e->status < QVADD_SEV_ERROR) e->status = QVADD_SEV_ERROR;
    return 6;
}

} // namespace

int32_t qvaddCoordExponent(const double *ranges, int32_t d) {
    double top = 0.0;
    for (int32_t j = 0; j < d; ++j) {
        const double lo = ranges[j], hi = ranges[d + j];
        if (!(lo <= hi) || !std::isfinite(lo) || !std::isfinite(hi)) continue;
        top = std::fmax(top, std::fmax(std::fabs(lo), std::fabs(hi)));
    }
    if (!(top > 0.0)) return 0;
    int32_t ex = 0;
    (void)std::frexp(top, &ex);
    return ex >= -kCoordFree && ex <= kCoordFree ? 0 : -ex;
}

void qvaddKnotsToBasisUnits(QVADDSplineBasis *b, int32_t d) {
    if (!b || !b->knots || b->coordExp == 0) return;
    const double s = qvaddCoordScale(b);
    const int64_t n = static_cast<int64_t>(b->nKnots) * d;
    for (int64_t i = 0; i < n; ++i) b->knots[i] *= s;
}

double qvaddGridSize(int32_t c, int32_t d) {
    return sfPow(static_cast<double>(c) + 2.0, static_cast<double>(d));
}

void qvaddGridPoint(int64_t index, int32_t d, const double *base, const int32_t *radix,
                    double *out) {
    int64_t t = index;
    for (int32_t j = 0; j < d - 1; ++j) {
        const int64_t digit = t / radix[j]; // the index's digit of axis j
        out[j] = base[j] + static_cast<double>(digit) * base[d + j];
        t %= radix[j];
    }
    out[d - 1] = base[d - 1] + static_cast<double>(t % radix[d - 1]) * base[2 * d - 1];
}

QVStatus qvaddTask35GridFill(QVADDWorker *w) {
    if (w->gridValues < 1) return QV_OK;
    const int32_t d = w->gridDim;
    int64_t point = w->gridFirst;
    for (int64_t written = 0; written < w->gridValues; written += d, ++point)
        qvaddGridPoint(point, d, w->gridBase, w->gridRadix, w->gridOut + written);
    return QV_OK;
}

QVStatus qvaddGridFill(QVADDEngine *e, int32_t d, int32_t c, double *base, double *knots,
                       int64_t G) {
    auto *radix = qvaddPoolArray<int32_t>(e->workPool, d);
    if (!radix) return QVADD_STATUS_RESOURCE;
    int64_t r = 1;
    for (int32_t j = d - 1; j >= 1; --j) {
        radix[j - 1] = static_cast<int32_t>(r * (c + 2));
        r *= c + 2;
    }
    radix[d - 1] = c + 2;
    const int32_t W = e->workers ? e->threadCount : 0;
    // A slice's value count is a 32-bit field: larger slices are filled here.
    const bool slices = W >= 2 && G > 100 && (G / W + 1) * d <= INT32_MAX;
    QVStatus status = QV_OK;
    if (slices) {
        for (int32_t i = 0; i < W; ++i) {
            QVADDWorker &w = e->workers[i];
            int64_t first = 0, count = 0;
            if (G >= W) {
                first = i * (G / W);
                count = i < W - 1 ? G / W : G - (W - 1) * (G / W);
            } else {
                first = i;
                count = i < G ? 1 : 0;
            }
            w.gridFirst = static_cast<int32_t>(first);
            w.gridValues = static_cast<int32_t>(count * d);
            w.gridDim = d;
            w.gridOut = knots + first * d;
            w.gridBase = base;
            w.gridRadix = radix;
        }
        if (qvaddRunTask(e, QVADD_TASK_KNOT_GRID) != QV_OK) status = QVADD_STATUS_RESOURCE;
        for (int32_t i = 0; i < W; ++i) {
            e->workers[i].gridBase = nullptr;
            e->workers[i].gridRadix = nullptr;
            e->workers[i].gridOut = nullptr;
        }
    } else {
        for (int64_t i = 0; i < G; ++i) qvaddGridPoint(i, d, base, radix, knots + i * d);
    }
    qvaddPoolRelease(e->workPool, radix);
    return status;
}

QVStatus qvaddSplineGridKnots(QVADDEngine *e, QVADDTerm *t, double *ranges) {
    QVADDSplineBasis *b = t->basis;
    const int32_t d = t->nCovariates;
    const int32_t c = t->knotCount;
    // A covariate without a range gives no grid.
    for (int32_t j = 0; j < d; ++j)
        if (!(ranges[j] <= ranges[d + j])) return fail6(e, t, QVADD_MSG_NO_KNOT_INSIDE);
    if (c < 0) return noKnots(e, t);
    const double G = qvaddGridSize(c, d);
    if (!(G <= 2147483647.0)) return fail6(e, t, QVADD_MSG_GRID_TOO_LARGE);
    const auto g = static_cast<int64_t>(G);
    double *knots = knotArray(e, g * d);
    if (!knots) {
        qvaddMessageIssue(e, QVADD_SEV_ERROR, QVADD_MSG_NO_MEMORY);
        return QVADD_STATUS_RESOURCE;
    }
    for (int32_t j = 0; j < d; ++j) ranges[d + j] = (ranges[d + j] - ranges[j]) / (c + 1);
    if (qvaddGridFill(e, d, c, ranges, knots, g) != QV_OK) {
        // Its work array or the workers' pass could not be had.
        qvaddPoolRelease(e->workPool, knots);
        qvaddMessageIssue(e, QVADD_SEV_ERROR, QVADD_MSG_NO_MEMORY);
        return QVADD_STATUS_RESOURCE;
    }
    b->knots = knots;
    b->nKnots = static_cast<int32_t>(g);
    return QV_OK;
}

namespace {

// The knots of one term; a data-knot term's selection goes to *picked (its knots filled and
// put in the basis's units by pickAll), the other terms' knots are placed here.
QVStatus placeKnots(QVADDEngine *e, QVADDTerm *t, int32_t *dataKnotIndex, Selection *picked,
                    bool *isPicked) {
    *isPicked = false;
    if (!e || !t || !t->basis) return QVADD_STATUS_RESOURCE;
    const int32_t d = t->nCovariates;
    const int32_t m = t->penaltyOrder;
    if (d < 1) return noKnots(e, t);
    auto *ranges = qvaddPoolArray<double>(e->workPool, 2 * static_cast<int64_t>(d));
    if (!ranges) {
        qvaddMessageIssue(e, QVADD_SEV_ERROR, QVADD_MSG_NO_MEMORY);
        return QVADD_STATUS_RESOURCE;
    }
    struct Release {
        QVADDEngine *e;
        double *&r;
        ~Release() { qvaddPoolRelease(e->workPool, r); }
    } release{e, ranges};

    // Ranges; the common scale of the covariates from them; each bound in the basis's units
    // under the magnitude guard, and then the largest entry of E must be finite as well.
    auto *info = static_cast<QVVarInfo *>(e->varInfo);
    double r2max = 0.0;
    bool anyRange = false;
    for (int32_t j = 0; j < d; ++j) {
        ranges[j] = DBL_MAX;
        ranges[d + j] = -DBL_MAX;
        QVVarStatsRequest req{};
        req.varNumber = t->varNums ? t->varNums[j] : 0;
        const QVVarStatsRecord *rec =
            info && info->qvVarStatistics ? info->qvVarStatistics(info, &req, 4) : nullptr;
        if (!rec || rec->kind == 1 || !rec->block) continue;
        double pair[2];
        std::memcpy(pair, rec->block, sizeof pair);
        ranges[j] = pair[0];
        ranges[d + j] = pair[1];
    }
    QVADDSplineBasis *b = t->basis;
    b->coordExp = qvaddCoordExponent(ranges, d);
    if (std::abs(static_cast<int64_t>(b->coordExp) * (2 * m - d)) > kPenaltyExpMax)
        return refuseUnits(e, t, ranges, d);
    const double scale = qvaddCoordScale(b);
    for (int32_t j = 0; j < d; ++j) {
        if (!(ranges[j] <= ranges[d + j])) continue;
        const double lo = ranges[j] * scale, hi = ranges[d + j] * scale;
        if (!boundPasses(lo, m) || !boundPasses(hi, m))
            return fail6(e, t, QVADD_MSG_BOUND_TOO_LARGE);
        const double w = hi - lo;
        r2max += w * w;
        anyRange = true;
    }
    if (anyRange) {
        const double top = qvaddRadialEntry(r2max, t->basis->radialConst, m, d);
        if (!std::isfinite(r2max) || !std::isfinite(top))
            return fail6(e, t, QVADD_MSG_BOUND_TOO_LARGE);
    }

    // Knots by the term's method: the data points, a list, a grid.
    QVStatus s = QV_OK;
    if (t->knotCount == 0) {
        s = dataKnots(e, t, *dataKnotIndex, picked);
        *isPicked = s == QV_OK;
        ++*dataKnotIndex;
    } else if (t->knotMethod == 2) {
        s = listKnots(e, t, ranges);
    } else if (t->knotMethod == 1) {
        s = qvaddSplineGridKnots(e, t, ranges);
    } else {
        return noKnots(e, t);
    }
    if (s == QV_OK && t->basis->nKnots <= 0) return noKnots(e, t);
    if (s == QV_OK && !*isPicked) qvaddKnotsToBasisUnits(t->basis, d);
    // A dimension above the knots makes the term full-rank: its dimension is the knot count.
    if (s == QV_OK && qvaddTermDim(t) > t->basis->nKnots) {
        int32_t len = 0;
        const char *label = qvaddTermLabel(e, t, &len);
        qvaddMessageIssue(e, QVADD_SEV_NOTE, QVADD_MSG_DIM_ABOVE_KNOTS, qvaddTermDim(t),
                          label ? len : 0, label ? label : "", t->basis->nKnots);
    }
    return s;
}

// Selections whose copies failed (a list shorter than its count) lose their knots: the
// first such term's failure, after the knots of every term before it.
QVStatus settle(QVADDEngine *e, Selection *terms, int32_t count, QVStatus status) {
    QVStatus s = status;
    for (int32_t i = 0; i < count; ++i) {
        Selection &k = terms[i];
        qvaddPoolRelease(e->workPool, k.picks);
        if (k.complete) continue;
        QVADDSplineBasis *b = k.term->basis;
        qvaddPoolRelease(e->workPool, b->knots);
        b->nKnots = 0;
        if (s == QV_OK) s = noKnots(e, k.term);
    }
    return s;
}

} // namespace

QVStatus qvaddSplineKnots(QVADDEngine *e, QVADDTerm *t, int32_t *dataKnotIndex) {
    Selection k{};
    bool picked = false;
    const QVStatus s = placeKnots(e, t, dataKnotIndex, &k, &picked);
    if (!picked) return s;
    drawPicks(e->stream, k);
    copyPicks(k);
    return settle(e, &k, 1, s);
}

QVStatus qvaddSplineKnotsAll(QVADDEngine *e) {
    if (!e) return QVADD_STATUS_RESOURCE;
    const int32_t nt = e->termCount;
    auto *picks = qvaddPoolArray<Selection>(e->workPool, nt > 0 ? nt : 1);
    if (!picks) {
        qvaddMessageIssue(e, QVADD_SEV_ERROR, QVADD_MSG_NO_MEMORY);
        return QVADD_STATUS_RESOURCE;
    }
    int32_t dataIndex = 0, count = 0;
    QVStatus s = QV_OK;
    for (int32_t i = 0; i < nt && s == QV_OK; ++i) {
        QVADDTerm *t = qvaddTermAt(e, i);
        if (t->basisDim == 0) continue;
        bool picked = false;
        s = placeKnots(e, t, &dataIndex, &picks[count], &picked);
        if (picked) ++count;
    }
    // The terms before a failed one keep their knots, as when each is placed in turn.
    const QVStatus run = pickAll(e, picks, count);
    const QVStatus settled = settle(e, picks, count, run);
    qvaddPoolRelease(e->workPool, picks);
    return s != QV_OK ? s : settled;
}
