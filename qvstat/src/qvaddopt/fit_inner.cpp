// The inner penalized fit: the coefficients at fixed smoothing parameters by one optimizer
// run whose callbacks add the smoothing penalty and the ridge to each data pass.
//
// Source: penalized likelihood maximization at fixed smoothing parameters, Wood (2006),
// Generalized Additive Models: An Introduction with R, Chapman & Hall/CRC.
#include <atomic>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "qvadd_fit.h"
#include "qvadd_inner.h"
#include "qvadd_messages.h"
#include "qvadd_tables.h"
#include "qvmat_packed.h"

namespace {

constexpr uint32_t kMsgOutOfMemory = 0x86FFC802u;
constexpr double kHalfMax = 8.988465674311578e+307;
// Largest single block the fit asks a pool for: the 47-bit user address space.
constexpr int64_t kPoolLimitBytes = int64_t{1} << 47;
// Newton steps after the optimizer: at most this many, a step below this relative size is
// negligible, and a squared Cholesky pivot below this share of its diagonal ends them.
constexpr int32_t kPolishSteps = 8;
constexpr double kPolishStepTol = 1e-13;
// A probe's fit serves only the criterion's value, which the probes judge by a margin of 1e-7
// of it: its steps end below this relative size, which leaves the criterion within some
// 1e-11 of itself.
constexpr double kPolishProbeTol = 1e-8;
// Once a full step was below kPolishNoise (relative), a step that follows it without being
// at most half as long is the rounding of the gradient, not a correction: the steps stop.
constexpr double kPolishNoise = 1e-8;
constexpr double kPolishPivot = 1e-12;
// Damped Newton steps: a predicted decrease above this share of the objective (at least 1)
// damps a step the objective rejects and lets the steps go on, up to this many in all, each
// halved at most this many times and kept when the objective falls by this share of the
// decrease its length predicts.
constexpr double kPolishDecrease = 1e-9;
constexpr int32_t kPolishDampedSteps = 200;
constexpr int32_t kPolishHalvings = 60;
constexpr double kPolishArmijo = 1e-4;
// The optimizer's default absolute gradient tolerance.
constexpr double kInnerAbsGconv = 1e-5;
// The response that a count of 0 takes behind the barrier of a fit held at the bound, as a
// share of the mean response.
constexpr double kZeroFloor = 1e-8;
// The barrier's first response, as that share, and the factor between one run's and the next.
constexpr double kZeroStart = 1e-2;
constexpr double kZeroStep = 1e-2;
// The objective's rounding, as a share of it: a step's decrease below it cannot be seen.
constexpr double kPolishRounding = 64.0 * DBL_EPSILON;

QVADDEngine *engineOf(QVOptimizer *o) {
    return o && o->options ? static_cast<QVADDEngine *>(o->options->user) : nullptr;
}

// Adds the penalty (and the ridge) to the value, and when asked to the gradient and the
// Hessian, at the optimizer's point. False when a smoothing parameter is unusable.
bool addPenalty(QVADDEngine *e, double *g, double *h, bool gradient) {
    const double *b = e->coefficients;
    bool ok = true;
    qvaddPenaltyWalk(e, [&](const QVADDPenaltyTerm &t) {
        if (qvIsMissing(t.lambda) || (gradient && t.lambda > kHalfMax)) {
            ok = false;
            return false;
        }
        if (t.lambda == 0.0) return true;
        e->objValue += t.lambda * qvaddPenaltyQuad(t, b);
        if (g) qvaddPenaltyGradient(t, b, g, 2.0 * t.lambda, e->work);
        if (h) qvaddAddPenaltyBlock(h, t.S, t.first, t.m, 2.0 * t.lambda);
        return true;
    });
    if (!ok) return false;
    const double r = e->ridge;
    if (r > 0.0) {
        const int32_t K = e->nCoef;
        e->objValue += r * matDot(b, b, K);
        if (g) matAxpyInPlace(g, b, K, 2.0 * r);
        if (h)
            for (int64_t i = 0; i < K; ++i) h[i * (i + 3) / 2] += 2.0 * r;
    }
    return true;
}

} // namespace

// The Hessian-level evaluations of one inner fit: the point (all nParms entries, which the
// passes read), the value the pass left in objValue and the gradient and packed Hessian
// before the penalty, in two slots. An objective, gradient or Hessian call at a point held
// here takes these instead of a pass; the passes are deterministic, so this is what the pass
// would give, bit for bit. The block lives for one fit (the penalty and the data are fixed
// there).
struct QVADDInnerEvals {
    int64_t nParms, Kp, packed;
    uint64_t clock;  // use stamps of the slots
    int32_t pending; // a slot evaluated ahead for an objective or gradient call and not yet
                     // asked for at the Hessian level; -1 none
    bool ahead;      // objective and gradient calls may run the Hessian pass instead
    struct Slot {
        double *point, *grad, *hess;
        double value;
        uint64_t used;
        bool valid;
    } slot[2];
};

// The Hessian-level evaluations at the starts of a smoothing search's inner fits, held from
// qvaddInnerKeepBegin to qvaddInnerKeepEnd: the pass before the penalty depends on the point
// and the data alone (not on the smoothing parameters), so the first fit's pass at a start
// serves the later fits from there, bit for bit. Two starts are held: the intercept-only one,
// where every fit from the intercept starts, and the last warm start, where the probes of a
// search's end start one after another. Not held behind the zero barrier, whose floor the
// pass reads.
struct QVADDInnerStart {
    int64_t nParms, Kp, packed;
    struct Held {
        double *point, *grad, *hess;
        double value, objScale;
        bool armed; // point holds the current fit's start, not yet evaluated
        bool valid;
    } held[2]; // the intercept-only start, the last warm start
};

namespace {

std::atomic<bool> g_evalReuse{true};

// Doubles a block's header of type T takes, ahead of its arrays.
template <class T>
constexpr int64_t kHeaderDoubles = (static_cast<int64_t>(sizeof(T)) +
                                    static_cast<int64_t>(sizeof(double)) - 1) /
                                   static_cast<int64_t>(sizeof(double));
constexpr int64_t kEvalHeader = kHeaderDoubles<QVADDInnerEvals>;

// The block for a fit of K' parameters; none (null) when reuse is off or the pool refuses.
// Evaluating ahead pays where the technique asks for the Hessian at most points whose value it
// asks for (the Newton types) and where the Hessian pass's value is the objective pass's bit
// for bit (a local run: the same row sums in the same order; the merges across processes are
// another summation).
QVADDInnerEvals *evalsBegin(QVADDEngine *e, int64_t Kp, bool ahead) {
    if (!g_evalReuse.load(std::memory_order_relaxed) || !e->workPool) return nullptr;
    const int64_t nParms = e->nParms;
    const int64_t packed = Kp * (Kp + 1) / 2;
    const int64_t per = nParms + Kp + packed;
    if (per > kPoolLimitBytes / 16 - kEvalHeader) return nullptr;
    double *block = qvaddPoolArray<double>(e->workPool, kEvalHeader + 2 * per);
    if (!block) return nullptr;
    auto *m = new (block) QVADDInnerEvals{};
    m->nParms = nParms;
    m->Kp = Kp;
    m->packed = packed;
    m->pending = -1;
    m->ahead = ahead;
    double *p = block + kEvalHeader;
    for (auto &sl : m->slot) {
        sl.point = p;
        sl.grad = p + nParms;
        sl.hess = sl.grad + Kp;
        p += per;
    }
    return m;
}

void evalsEnd(QVADDEngine *e) {
    if (!e->innerEvals) return;
    qvaddPoolRelease(e->workPool, e->innerEvals);
    e->innerEvals = nullptr;
}

// The slot evaluated at bitwise the engine's current point, or -1.
int32_t evalsFind(const QVADDInnerEvals *m, const double *b) {
    for (int32_t k = 0; k < 2; ++k) {
        const QVADDInnerEvals::Slot &sl = m->slot[k];
        if (sl.valid &&
            std::memcmp(sl.point, b, sizeof(double) * static_cast<size_t>(m->nParms)) == 0)
            return k;
    }
    return -1;
}

// The slot a new evaluation takes: a free one, else the one used longest ago.
int32_t evalsVictim(const QVADDInnerEvals *m) {
    if (!m->slot[0].valid) return 0;
    if (!m->slot[1].valid) return 1;
    return m->slot[0].used <= m->slot[1].used ? 0 : 1;
}

void evalsCopyOut(const QVADDInnerEvals *m, int32_t k, double *g, double *h) {
    const QVADDInnerEvals::Slot &sl = m->slot[k];
    if (g) std::memcpy(g, sl.grad, sizeof(double) * static_cast<size_t>(m->Kp));
    if (h) std::memcpy(h, sl.hess, sizeof(double) * static_cast<size_t>(m->packed));
}

bool startSizes(const QVADDEngine *e, const QVADDInnerStart *st) {
    return st && !e->zeroBarrier && st->nParms == e->nParms &&
           st->Kp == static_cast<int64_t>(e->innerDim);
}
bool startAt(const QVADDInnerStart *st, const QVADDInnerStart::Held &h, const double *b) {
    return std::memcmp(h.point, b, sizeof(double) * static_cast<size_t>(st->nParms)) == 0;
}

// The held start evaluation into the slot (and objValue) where b is a held start and nothing
// the pass would record differs: with no row fault on record the pass's merge leaves the
// record.
bool startTake(QVADDEngine *e, const double *b, QVADDInnerEvals::Slot &sl) {
    const QVADDInnerStart *st = e->innerStart;
    if (!startSizes(e, st) || e->rowFault.rows != 0) return false;
    for (const QVADDInnerStart::Held &h : st->held) {
        if (!h.valid ||
            std::bit_cast<uint64_t>(h.objScale) != std::bit_cast<uint64_t>(e->objScale) ||
            !startAt(st, h, b))
            continue;
        std::memcpy(sl.grad, h.grad, sizeof(double) * static_cast<size_t>(st->Kp));
        std::memcpy(sl.hess, h.hess, sizeof(double) * static_cast<size_t>(st->packed));
        e->objValue = h.value;
        return true;
    }
    return false;
}

// The first evaluation at an armed start, held for the later fits.
void startKeep(QVADDEngine *e, const double *b, const QVADDInnerEvals::Slot &sl) {
    QVADDInnerStart *st = e->innerStart;
    if (!startSizes(e, st)) return;
    for (QVADDInnerStart::Held &h : st->held) {
        if (!h.armed || h.valid || !startAt(st, h, b)) continue;
        std::memcpy(h.grad, sl.grad, sizeof(double) * static_cast<size_t>(st->Kp));
        std::memcpy(h.hess, sl.hess, sizeof(double) * static_cast<size_t>(st->packed));
        h.value = e->objValue;
        h.objScale = e->objScale;
        h.armed = false;
        h.valid = true;
    }
}

// Arms held start i at the coefficients unless it holds their evaluation already (not behind
// the zero barrier).
void startArm(QVADDEngine *e, int32_t i) {
    QVADDInnerStart *st = e->innerStart;
    if (!startSizes(e, st)) return;
    QVADDInnerStart::Held &h = st->held[i];
    if (h.valid && startAt(st, h, e->coefficients)) return;
    std::memcpy(h.point, e->coefficients, sizeof(double) * static_cast<size_t>(e->nParms));
    h.valid = false;
    h.armed = true;
}

// The pass of one callback (objective, gradient or Hessian level) into g and h, or its
// values from the evaluations held: the value in objValue, the penalty not yet added.
QVStatus innerPassAt(QVADDEngine *e, bool gradient, bool hessian, double *g, double *h) {
    const bool shape = e->shapeInParms != 0;
    const uint32_t hessCode = shape ? QVADD_TASK_HESSIAN : QVADD_TASK_DEVIANCE_HESSIAN;
    const uint32_t gradCode = shape ? QVADD_TASK_GRADIENT : QVADD_TASK_DEVIANCE_GRADIENT;
    const uint32_t objCode = shape ? QVADD_TASK_OBJECTIVE : QVADD_TASK_DEVIANCE_OBJECTIVE;
    const uint32_t code = hessian ? hessCode : gradient ? gradCode : objCode;
    QVADDInnerEvals *m = e->innerEvals;
    const double *b = e->coefficients;
    if (!m || !b || ((gradient || hessian) && !g) || (hessian && !h))
        return qvaddInnerPass(e, code);
    int32_t k = evalsFind(m, b);
    if (k >= 0) {
        QVADDInnerEvals::Slot &sl = m->slot[k];
        e->objValue = sl.value;
        evalsCopyOut(m, k, g, h);
        sl.used = ++m->clock;
        if (hessian && m->pending == k) m->pending = -1;
        return QV_OK;
    }
    // An objective or gradient call runs the Hessian pass ahead unless the last one run
    // ahead went unasked (a rejected trial point); the next call tries again.
    const bool ahead = !hessian && m->ahead && m->pending < 0;
    if (!hessian && m->pending >= 0) m->pending = -1;
    if (!hessian && !ahead) return qvaddInnerPass(e, code);
    k = evalsVictim(m);
    QVADDInnerEvals::Slot &sl = m->slot[k];
    sl.valid = false;
    if (m->pending == k) m->pending = -1;
    e->gradOut = sl.grad;
    e->hessOut = sl.hess;
    const QVStatus s = startTake(e, b, sl) ? QV_OK : qvaddInnerPass(e, hessCode);
    if (s == QV_OK) startKeep(e, b, sl);
    e->gradOut = g;
    e->hessOut = h;
    if (s != QV_OK) {
        // Where the Hessian pass fails the objective or gradient pass may not: run it.
        return hessian ? s : qvaddInnerPass(e, code);
    }
    std::memcpy(sl.point, b, sizeof(double) * static_cast<size_t>(m->nParms));
    sl.value = e->objValue;
    sl.used = ++m->clock;
    sl.valid = true;
    evalsCopyOut(m, k, g, h);
    if (!hessian) m->pending = k;
    return QV_OK;
}

int32_t evaluate(QVOptimizer *o, bool gradient, bool hessian) {
    QVADDEngine *e = engineOf(o);
    if (!e) return 1;
    double *g = gradient && o->point ? o->point->gradient : nullptr;
    double *h = hessian && o->hessian ? o->hessian->packed : nullptr;
    e->gradOut = g;
    e->hessOut = h;
    const QVStatus s = innerPassAt(e, gradient, hessian, g, h);
    bool ok = s == QV_OK;
    if (ok) ok = addPenalty(e, g, h, gradient);
    if (o->point) o->point->objective = e->objValue;
    if (o->iteration) {
        if (o->iteration->objective) *o->iteration->objective = e->objValue;
        ++o->iteration->evaluations;
    }
    QVOptResult &r = e->innerResult;
    ++r.objCalls;
    if (gradient) ++r.gradCalls;
    if (hessian) ++r.hessCalls;
    ++r.sinceHist;
    return ok ? 0 : 1;
}

template <class T> bool ensure(QVPool *pool, T *&p, int64_t n) {
    if (p) return true;
    if (n < 1) n = 1;
    p = qvaddPoolArray<T>(pool, n);
    return p != nullptr;
}

bool runFailed(int32_t status) { return status < 0 || status == QV_OPT_NO_TECHNIQUE; }

// The Hessian at the solution when the last callback left none: slot 14, else slot 19.
// Without a Hessian callback the optimizer's own Hessian record holds it.
bool hessianAtSolution(QVADDEngine *e, QVOptimizer *o) {
    if (!e->hessOut) {
        o->hessianRequest = QV_OPT_REQUEST_HESSIAN;
        int32_t h = o->ops->qvOptimizerComputeHessian ? o->ops->qvOptimizerComputeHessian(o) : 1;
        if (h != 0) h = o->ops->qvOptimizerHessianAt ? o->ops->qvOptimizerHessianAt(o) : 1;
        if (h != 0) return false;
        if (!e->hessOut && !o->callbacks->hessian && o->hessian && o->hessian->packed)
            e->hessOut = o->hessian->packed;
    }
    return e->hessOut != nullptr;
}

// The Newton step d of the point b (b - d the new point) from the packed Hessian Hs and the
// gradient g into H and d. A parameter on a bound that g pushes beyond is held there (hold 1),
// and one whose step would cross a finite bound (a shape parameter near the end of its range)
// goes to that bound (hold 2 for the lower, 3 for the upper); the step of the others is
// Newton's with those held, their rows and columns of H those of the identity. False when H
// is not positive definite.
bool boundedStep(const QVADDEngine *e, const double *b, const double *Hs, const double *g,
                 int32_t P, double *H, double *d, double *hold) {
    const double *lo = e->coefLower, *up = e->coefUpper;
    for (int32_t i = 0; i < P; ++i)
        hold[i] = (!(lo[i] < b[i]) && g[i] > 0.0) || (!(up[i] > b[i]) && g[i] < 0.0) ? 1.0 : 0.0;
    const size_t packed = static_cast<size_t>(P) * static_cast<size_t>(P + 1) / 2;
    for (int32_t round = 0; round <= P; ++round) {
        std::memcpy(H, Hs, sizeof(double) * packed);
        std::memcpy(d, g, sizeof(double) * static_cast<size_t>(P));
        for (int32_t i = 0; i < P; ++i) {
            if (hold[i] == 0.0) continue;
            for (int32_t j = 0; j < i; ++j) H[static_cast<int64_t>(i) * (i + 1) / 2 + j] = 0.0;
            for (int32_t r = i + 1; r < P; ++r) H[static_cast<int64_t>(r) * (r + 1) / 2 + i] = 0.0;
            H[static_cast<int64_t>(i) * (i + 3) / 2] = 1.0;
            d[i] = 0.0;
        }
        if (!matPackedCholeskySolve(H, P, d, kPolishPivot)) return false;
        bool more = false;
        for (int32_t i = 0; i < P; ++i) {
            if (hold[i] != 0.0) continue;
            const double x = b[i] - d[i];
            if (lo[i] > -DBL_MAX && !(x > lo[i])) hold[i] = 2.0;
            if (up[i] < DBL_MAX && !(x < up[i])) hold[i] = 3.0;
            more = more || hold[i] != 0.0;
        }
        if (!more) break;
    }
    for (int32_t i = 0; i < P; ++i) {
        if (hold[i] == 2.0) d[i] = b[i] - lo[i];
        if (hold[i] == 3.0) d[i] = b[i] - up[i];
    }
    return true;
}

// Newton steps on the penalized objective after the optimizer stopped on a met criterion: its
// gradient tests are absolute, its objective test relative, and its trust radius a length in
// the coefficients' own units, so with spline columns of small scale the optimizer stops far
// from the minimum while each iteration still doubles its step. Each step solves H d = g from
// one Hessian evaluation; the Newton step does not depend on the columns' scales. A full step
// is kept when the objective does not rise, until it is negligible or after kPolishSteps.
// While the predicted decrease g'd/2 is above kPolishDecrease of the objective a step the
// objective rejects is damped instead (halved until the point is inside the bounds, the
// objective can be had there and it falls by a share of the decrease predicted); once a
// damped step was kept, every later step may be damped and the steps go on until they are
// negligible, up to kPolishDampedSteps. A Hessian that is not positive
// definite, a bound or a failed evaluation ends the steps at the last kept point. After a step
// the last evaluation is the Hessian at the point kept. False only when the scratch cannot be
// had.
bool polishNewton(QVADDEngine *e, QVOptimizer *o, int32_t P) {
    double *b = e->coefficients;
    if (!o->point || !o->point->gradient || !o->hessian || !o->hessian->packed) return true;
    const int64_t packed = static_cast<int64_t>(P) * (P + 1) / 2;
    double *block = qvaddPoolArray<double>(e->workPool, packed + 3 * static_cast<int64_t>(P));
    if (!block) return false;
    double *H = block, *d = H + packed, *kept = d + P, *hold = kept + P;
    bool moved = false;
    // The last evaluation was the Hessian at the point kept (nothing to redo at the end).
    bool hessianAtKept = false;
    // A damped step was kept: the steps go on until they are negligible.
    bool damping = false;
    // The steps ended where a damped step found no lower objective, or at their limit while
    // damped: the fit is held at the edge of the objective's domain.
    bool held = false;
    // The relative length of the last step kept, where it was a full undamped one.
    double lastFull = HUGE_VAL;
    const double stepTol = e->innerProbe ? kPolishProbeTol : kPolishStepTol;
    int32_t step = 0;
    for (; step < (damping ? kPolishDampedSteps : kPolishSteps); ++step) {
        hessianAtKept = false;
        if (evaluate(o, true, true) != 0) break;
        hessianAtKept = true;
        const double f0 = e->objValue;
        if (!std::isfinite(f0) ||
            !boundedStep(e, b, o->hessian->packed, o->point->gradient, P, H, d, hold))
            break;
        const double decrease = 0.5 * matDot(o->point->gradient, d, P);
        // Behind the barrier the weights of the means at the bound leave the Newton step
        // rounding noise once its predicted decrease is below the objective's rounding: the
        // minimum is reached.
        if (e->zeroBarrier && damping && decrease <= kPolishRounding * std::fabs(f0)) break;
        const bool damped = damping || decrease > kPolishDecrease * std::fmax(1.0, std::fabs(f0));
        bool inside = true;
        double longest = 0.0; // the longest relative step
        for (int32_t i = 0; i < P; ++i) {
            const double x = b[i] - d[i];
            if (hold[i] == 0.0 &&
                (!std::isfinite(x) || !(x > e->coefLower[i]) || !(x < e->coefUpper[i])))
                inside = false;
            longest = std::fmax(longest, std::fabs(d[i]) / (1.0 + std::fabs(b[i])));
        }
        const bool large = longest > stepTol &&
                           !(!damped && lastFull <= kPolishNoise && longest > 0.5 * lastFull &&
                             decrease <= kPolishRounding * std::fabs(f0));
        if ((!inside && !damped) || !large) break;
        std::memcpy(kept, b, sizeof(double) * static_cast<size_t>(P));
        bool kept1 = false, anyHeld = false;
        double gmax0 = 0.0, fullValue = qvMissing();
        for (int32_t i = 0; i < P; ++i) {
            if (hold[i] != 0.0)
                anyHeld = true;
            else
                gmax0 = std::fmax(gmax0, std::fabs(o->point->gradient[i]));
        }
        double t = 1.0;
        for (int32_t halving = 0; halving <= kPolishHalvings; ++halving, t *= 0.5) {
            bool in = true;
            for (int32_t i = 0; i < P; ++i) {
                b[i] = kept[i] - t * d[i];
                if (hold[i] == 0.0 && (!std::isfinite(b[i]) || !(b[i] > e->coefLower[i]) ||
                                       !(b[i] < e->coefUpper[i])))
                    in = false;
            }
            hessianAtKept = false;
            const bool evaluated = in && evaluate(o, false, false) == 0;
            const double f1 = e->objValue;
            if (t == 1.0 && evaluated) fullValue = f1;
            // The full step as it was, a damped one by a share of its predicted decrease.
            if (evaluated && std::isfinite(f1) &&
                (t == 1.0 ? f1 <= f0 + 4.0 * DBL_EPSILON * std::fabs(f0)
                          : f1 < f0 - kPolishArmijo * t * decrease)) {
                kept1 = true;
                break;
            }
            if (!damped) break;
        }
        // With a parameter held at a bound, a full step whose decrease is below the objective's
        // rounding is judged by the gradient of the others instead (the objective cannot tell
        // it, the criteria's deviance can): kept when that falls.
        if (!kept1 && anyHeld && !damped && std::isfinite(fullValue) &&
            fullValue <= f0 + kPolishRounding * std::fabs(f0) &&
            decrease <= kPolishRounding * std::fabs(f0)) {
            for (int32_t i = 0; i < P; ++i) b[i] = kept[i] - d[i];
            if (evaluate(o, true, true) == 0 && std::isfinite(e->objValue)) {
                double gmax1 = 0.0;
                for (int32_t i = 0; i < P; ++i)
                    if (hold[i] == 0.0) gmax1 = std::fmax(gmax1, std::fabs(o->point->gradient[i]));
                kept1 = gmax1 < gmax0;
                hessianAtKept = kept1;
            }
        }
        if (!kept1) {
            std::memcpy(b, kept, sizeof(double) * static_cast<size_t>(P));
            held = damped && decrease > kPolishDecrease * std::fmax(1.0, std::fabs(f0));
            break;
        }
        if (t < 1.0) damping = true;
        lastFull = !damped && t == 1.0 ? longest : HUGE_VAL;
        moved = true;
    }
    // The state the later steps read (objective, gradient, Hessian) at the point kept, unless
    // the last evaluation left it there (a step found negligible, a Hessian that is not
    // positive definite, a step out of bounds). After a technique that is not of Newton type
    // the Hessian at the solution is asked of the optimizer as without the steps.
    if (damping && step >= kPolishDampedSteps) held = true;
    e->innerAtBound = held ? 1 : 0;
    if (moved && !hessianAtKept) (void)evaluate(o, true, true);
    if (!(e->fitSettings.technique >= 2 && e->fitSettings.technique <= 4)) e->hessOut = nullptr;
    qvaddPoolRelease(e->workPool, block);
    return true;
}

// The kept state of the last inner fit (qvaddInnerKeepBegin): a header (valid, M, nParms,
// K'), then rho, the point, the objective, the gradient, the packed Hessian and the run's
// record.
constexpr int64_t kKeptHeader = 4;
constexpr int64_t kKeptRecord = (sizeof(QVOptResult) + sizeof(double) - 1) / sizeof(double);

struct KeptView {
    double *rho, *coef, *obj, *grad, *hess, *record;
    int64_t M, nParms, Kp;
};

int64_t keptSize(int64_t M, int64_t nParms, int64_t Kp) {
    return kKeptHeader + M + nParms + 1 + Kp + Kp * (Kp + 1) / 2 + kKeptRecord;
}

KeptView keptView(double *k) {
    KeptView v{};
    v.M = static_cast<int64_t>(k[1]);
    v.nParms = static_cast<int64_t>(k[2]);
    v.Kp = static_cast<int64_t>(k[3]);
    v.rho = k + kKeptHeader;
    v.coef = v.rho + v.M;
    v.obj = v.coef + v.nParms;
    v.grad = v.obj + 1;
    v.hess = v.grad + v.Kp;
    v.record = v.hess + v.Kp * (v.Kp + 1) / 2;
    return v;
}

// The kept state belongs to this fit: the same sizes and bitwise the same rho.
bool keptMatches(const QVADDEngine *e, int64_t M, int64_t Kp) {
    double *k = e->innerKept;
    if (!k || k[0] != 1.0 || !e->rho) return false;
    const KeptView v = keptView(k);
    return v.M == M && v.nParms == e->nParms && v.Kp == Kp &&
           std::memcmp(v.rho, e->rho, sizeof(double) * static_cast<size_t>(M)) == 0;
}

// Keeps the state at the solution, before the derivative step strips the penalty from it.
void keepState(QVADDEngine *e, QVOptimizer *o, int64_t M, int64_t Kp) {
    double *k = e->innerKept;
    if (!k) return;
    k[0] = 0.0;
    const KeptView v = keptView(k);
    if (v.M != M || v.nParms != e->nParms || v.Kp != Kp || !e->rho || !o->point ||
        e->gradOut != o->point->gradient || !o->hessian || e->hessOut != o->hessian->packed ||
        !e->gradOut || !e->hessOut)
        return;
    std::memcpy(v.rho, e->rho, sizeof(double) * static_cast<size_t>(M));
    std::memcpy(v.coef, e->coefficients, sizeof(double) * static_cast<size_t>(e->nParms));
    *v.obj = e->objValue;
    std::memcpy(v.grad, e->gradOut, sizeof(double) * static_cast<size_t>(Kp));
    std::memcpy(v.hess, e->hessOut, sizeof(double) * static_cast<size_t>(Kp * (Kp + 1) / 2));
    std::memcpy(v.record, &e->innerResult, sizeof(QVOptResult));
    k[0] = 1.0;
}

// The state a fit at the kept rho leaves before its derivative step, from the kept copy.
bool restoreState(QVADDEngine *e, QVOptimizer *o, int64_t Kp) {
    const KeptView v = keptView(e->innerKept);
    if (!o || !o->point || !o->point->gradient || !o->hessian || !o->hessian->packed) return false;
    std::memcpy(e->coefficients, v.coef, sizeof(double) * static_cast<size_t>(e->nParms));
    e->objValue = *v.obj;
    e->gradOut = o->point->gradient;
    e->hessOut = o->hessian->packed;
    std::memcpy(e->gradOut, v.grad, sizeof(double) * static_cast<size_t>(Kp));
    std::memcpy(e->hessOut, v.hess, sizeof(double) * static_cast<size_t>(Kp * (Kp + 1) / 2));
    std::memcpy(&e->innerResult, v.record, sizeof(QVOptResult));
    return true;
}

// On the outer route, after the run: the Hessian at the solution (unless the state is a kept one,
// which has it), then the coefficient derivatives. A fresh state is kept first, but for a
// probe's.
int32_t derivativeStep(QVADDEngine *e, QVOptimizer *o, int32_t flag, bool restored, int64_t M,
                       int64_t Kp) {
    const double t0 = qvaddClockSeconds(e->clock);
    const bool newtonType = e->fitSettings.technique >= 2 && e->fitSettings.technique <= 4;
    int32_t result = 0;
    if (!restored) {
        if (!newtonType) e->hessOut = nullptr; // a fresh Hessian at the solution
        if (!hessianAtSolution(e, o)) result = QVADD_STATUS_RESOURCE;
        // A probe's fit is not kept: its coefficients serve its value alone, and the state
        // kept (the search's end) stays.
        if (result == 0 && !e->innerProbe) keepState(e, o, M, Kp);
    }
    if (result == 0) result = static_cast<int32_t>(qvaddCoefDerivatives(e, flag));
    if (result != 0 && e->innerKept) e->innerKept[0] = 0.0;
    const double t1 = qvaddClockSeconds(e->clock) - t0;
    if (!qvIsMissing(t1)) e->timeDerivs += t1;
    return result;
}

// The optimizer reset, its callbacks and the options of a run from the coefficients. The
// optimizer's absolute gradient test (1e-5 by default) judges a deviance of unit scale. A
// deviance carries the response's units (the normal one their square, the inverse-Gaussian
// one their reciprocal) and the weights' common factor: on a smaller scale the test scales
// down with it, where it held at the start (inverse Gaussian in units of 1e8: every
// coefficient but the intercept left at 0).
void optimizerSetUp(QVADDEngine *e, QVOptimizer *o, int64_t Kp) {
    if (o->ops->qvOptimizerReset) o->ops->qvOptimizerReset(o);
    o->callbacks->objective = qvaddInnerObjective;
    o->callbacks->gradient = qvaddInnerGradient;
    o->callbacks->hessian = e->distCode == QVADD_DIST_TWEEDIE ? nullptr : qvaddInnerHessian;
    o->callbacks->iteration = qvaddInnerHistRecord;
    if (o->ops->qvOptimizerSetCallbacks) o->ops->qvOptimizerSetCallbacks(o, o->options);
    qvaddOptimizerFitOptions(e, o, static_cast<int32_t>(Kp), e->coefficients, e->coefLower,
                             e->coefUpper);
    // Without a first radius given, the trust region's first step may be as long as the Newton
    // step at the start: the default, |x| of the start, is far below the distance from the
    // intercept-only start to the solution, and doubling it up to there took most of a fit's
    // iterations while the quadratic model held all along.
    if (qvIsMissing(e->fitInstep))
        o->options->flags |= QV_OPT_FLAG_NEWTON_RADIUS;
    else
        o->options->flags &= ~QV_OPT_FLAG_NEWTON_RADIUS;
    if (!e->shapeInParms && qvIsMissing(e->fitSettings.absgconv)) {
        const double unit = qvaddDispersionUnit(e, true);
        if (unit > 0.0 && unit < 1.0) o->options->absgconv = kInnerAbsGconv * unit;
    }
    if (o->ops->qvOptimizerApplyOptions) o->ops->qvOptimizerApplyOptions(o);
}

// The barrier's response at the end of its path: kZeroFloor times the mean response.
double zeroBarrierFloor(const QVADDEngine *e) {
    double mean = 0.0;
    qvaddResponseMoments(e, &mean, nullptr, nullptr);
    return kZeroFloor * mean;
}

// Sets the barrier of a fit held where the mean of a count of 0 meets 0 (Poisson, identity
// link, the outer route or no spline term; across processes the passes' set-up sends it to
// the data nodes): such a row's deviance 2 mu has no
// curvature, the Newton steps take its mean below 0, and the minimum on the closed range lies
// at mu = 0, outside the objective's domain. The barrier takes the row's response as t/2 (its
// deviance then 2 mu - t log mu plus a constant): its minimum is inside the domain, its mean
// there about t/2, and it lies within t per such row of the minimum with the means at 0; the
// row's weight there, about 1/t, gives it a hat value of 1. t/2 is kZeroFloor times the mean
// response: at 1e-8 the barrier moves UBRE from its limit by 3e-10 (887 rows, one mean at the
// bound) to 1.5e-6 (80 rows, twenty); at 1e-9 the weights' rounding breaks the Newton steps
// (fits held on the barrier's path at some thread counts). False when the barrier is set
// already or does not apply.
bool zeroBarrierBegin(QVADDEngine *e) {
    if (e->zeroBarrier || e->distCode != QVADD_DIST_POISSON || e->linkCode != QVADD_LINK_IDENTITY ||
        e->mode == QVADD_MODE_DATA_NODE || (e->fitRoute != 0 && e->nTermsActive > 0))
        return false;
    const double floor = zeroBarrierFloor(e);
    if (!(floor > 0.0) || !std::isfinite(floor)) return false;
    e->zeroFloor = floor;
    e->zeroBarrier = 1;
    return true;
}

int32_t fitBody(QVADDEngine *e, int32_t flag) {
    QVPool *pool = e->workPool;
    const int64_t K = e->nCoef;
    const int64_t Kp = K + e->shapeInParms;
    const int64_t M = e->nSmooth > 0 ? e->nSmooth : 0;
    if (!pool || K < 1 || e->nParms < Kp) return QVADD_STATUS_RESOURCE;
    // Sizes, before anything is allocated.
    const int64_t packed = Kp * (Kp + 1) / 2;
    if (Kp > 2147483647 || packed > 2147483647) return QVADD_STATUS_RESOURCE;
    const int64_t work = qvaddInnerWorkSize(K, Kp, M, e->criterion == 3);
    if (work < 0 || work > kPoolLimitBytes / 8 || (K + 1) * (K + 2) / 2 > kPoolLimitBytes / 8) {
        qvaddMessageIssue(e, QVADD_SEV_ERROR, kMsgOutOfMemory);
        return QVADD_STATUS_RESOURCE;
    }
    if (e->work && static_cast<int64_t>(e->workSize) < work) return QVADD_STATUS_RESOURCE;

    // Arrays.
    const bool freshBounds = !e->coefLower;
    if (!ensure(pool, e->coefficients, e->nParms) || !ensure(pool, e->coefLower, 2 * Kp) ||
        !ensure(pool, e->penHess, (K + 1) * (K + 2) / 2) || !ensure(pool, e->pivotFlags, K + 1))
        return QVADD_STATUS_RESOURCE;
    e->coefUpper = e->coefLower + Kp;
    if (freshBounds) {
        for (int64_t i = 0; i < Kp; ++i) {
            e->coefLower[i] = -DBL_MAX;
            e->coefUpper[i] = DBL_MAX;
        }
        if (e->shapeInParms) {
            e->coefLower[Kp - 1] = e->scaleLower;
            e->coefUpper[Kp - 1] = e->scaleUpper;
        }
    }

    // The intercept-only start, unless the caller gave one.
    // Behind the barrier a fit starts where the last one ended (inside the barrier's domain).
    if (!e->innerWarmStart && !e->zeroBarrier) qvaddInterceptStart(e, K < e->nParms ? 1 : 0);

    // The sweep object.
    e->innerDim = static_cast<uint64_t>(Kp);
    e->innerPacked = static_cast<uint64_t>(packed);
    startArm(e, e->innerWarmStart ? 1 : 0);
    if (qvaddInnerSweepEnsure(e, static_cast<int32_t>(Kp)) != QV_OK) return QVADD_STATUS_RESOURCE;

    // The objective not yet evaluated, and its scale.
    e->objValue = qvMissing();
    e->objScale = e->shapeInParms ? -2.0 : -1.0;

    // The work area, sized once.
    if (!e->work) {
        e->work = qvaddPoolArray<double>(pool, work);
        if (!e->work) return QVADD_STATUS_RESOURCE;
        e->workSize = static_cast<uint64_t>(work);
    }

    // The optimizer.
    QVOptimizer *o = qvaddOptimizerEnsure(e, QVADD_OPT_INNER);
    if (!o || !o->ops || !o->callbacks || !o->options) return QVADD_STATUS_RESOURCE;
    // The solution at this rho is kept from the last fit: only the derivative step runs.
    const bool outerStep = e->fitRoute == 0 && M > 0;
    const bool restored = outerStep && keptMatches(e, M, Kp) && restoreState(e, o, Kp);
    if (restored) return derivativeStep(e, o, flag, true, M, Kp);
    // A probe leaves the state kept as it is (it keeps none of its own).
    if (e->innerKept && !e->innerProbe) e->innerKept[0] = 0.0;
    const uint32_t technique = e->fitSettings.technique != 0
                                   ? e->fitSettings.technique
                                   : (e->distCode == QVADD_DIST_TWEEDIE ? QV_OPT_TECH_QUASI_NEWTON
                                                                        : QV_OPT_TECH_TRUST_REGION);
    evalsEnd(e);
    const bool reuse = e->mode == QVADD_MODE_LOCAL && e->distCode != QVADD_DIST_TWEEDIE &&
                       technique >= QV_OPT_TECH_TRUST_REGION &&
                       technique <= QV_OPT_TECH_NEWTON_RIDGE;
    e->innerEvals = evalsBegin(e, Kp, reuse);
    std::memset(&e->innerResult, 0, sizeof e->innerResult);
    e->innerAtBound = 0;
    optimizerSetUp(e, o, Kp);

    // Derivatives at the start.
    if (e->startDerivs) {
        const QVOptResult saved = e->innerResult;
        if (o->ops->qvOptimizerSolution) o->ops->qvOptimizerSolution(o);
        (void)qvaddInnerGradient(o);
        if (o->ops->qvOptimizerHessianAt && o->ops->qvOptimizerHessianAt(o) == 0 &&
            o->callbacks->hessian)
            (void)qvaddInnerHessian(o);
        e->innerResult = saved;
    }

    // Run.
    int32_t barrierRuns = 0;
    for (;;) {
        const double start = qvaddClockSeconds(e->clock);
        const int32_t status = qvaddOptimizerRun(o);
        const double elapsed = qvaddClockSeconds(e->clock) - start;
        if (!qvIsMissing(elapsed)) e->timeInnerFit += elapsed;
        e->innerResult.status = status;
        e->innerResult.convValue = qvaddOptimizerCriterion(o, status);
        // Without a smoothing search this run is the fit: its status is what
        // ConvergenceStatus reports.
        if (M == 0) e->fitOptStatus = status;
        const bool failed = runFailed(status);
        if (failed && (!e->zeroBarrier || barrierRuns > 0)) {
            if (e->zeroBarrier) e->zeroFloor = zeroBarrierFloor(e);
            return QVADD_FIT_INTERRUPTED;
        }
        // The optimizer's stop on a met criterion, carried to the solution.
        if (!failed && status >= QV_OPT_ABSCONV && status <= QV_OPT_GCONV2 &&
            o->callbacks->hessian && !polishNewton(e, o, static_cast<int32_t>(Kp)))
            return QVADD_STATUS_RESOURCE;
        // Held where a count's mean meets 0: from here on the fit's counts of 0 enter behind
        // the barrier. A fit held there (or one behind the barrier from its warm start that
        // is held or fails) runs again from the intercept-only start (at the point held a mean
        // near 0 gives the barrier's weight beyond what the factorization can take) with the
        // barrier at kZeroStart, and then from each solution with the barrier a hundredth of
        // the last, down to kZeroFloor, so that each run starts near its solution. A fit held
        // on that path stays held.
        const double finalFloor = zeroBarrierFloor(e);
        if (failed || e->innerAtBound) {
            if (barrierRuns > 0 || !(e->zeroBarrier || zeroBarrierBegin(e))) {
                // Held on the barrier's path: the later fits take the barrier at its end.
                if (e->zeroBarrier && e->zeroFloor != finalFloor) {
                    e->zeroFloor = finalFloor;
                    e->innerAtBound = 1;
                }
                break;
            }
            e->zeroFloor = kZeroStart / kZeroFloor * finalFloor;
            qvaddInterceptStart(e, K < e->nParms ? 1 : 0);
        } else if (barrierRuns > 0 && e->zeroFloor > finalFloor) {
            e->zeroFloor = std::fmax(finalFloor, kZeroStep * e->zeroFloor);
        } else {
            break;
        }
        ++barrierRuns;
        evalsEnd(e);
        e->innerEvals = evalsBegin(e, Kp, reuse);
        if (e->innerKept) e->innerKept[0] = 0.0;
        e->innerAtBound = 0;
        optimizerSetUp(e, o, Kp);
    }

    // The Hessian at the solution, then the covariance or the derivative step.
    if (e->fitRoute != 0 || M == 0) {
        if (!hessianAtSolution(e, o)) return QVADD_STATUS_RESOURCE;
        return static_cast<int32_t>(qvaddCovariance(e));
    }
    return derivativeStep(e, o, flag, false, M, Kp);
}

} // namespace

double qvaddZeroBarrierFloor(const QVADDEngine *e) { return zeroBarrierFloor(e); }

int32_t qvaddFitInner(QVADDEngine *e, int32_t flag) {
    if (!e) return QVADD_STATUS_RESOURCE;
    e->interrupted = 0;
    bool returned = false;
    const int32_t result = qvaddAbortPoint(e, true, [&] {
        const int32_t r = fitBody(e, flag);
        returned = true;
        return r;
    });
    // A sweep object left by an interrupted call stays for the next one.
    if (returned) qvaddInnerSweepRelease(e);
    evalsEnd(e);
    return result;
}

namespace {

// The start evaluation's block, where evaluations are reused at all (a local run: see
// evalsBegin); none when the pool refuses.
void startBegin(QVADDEngine *e, int64_t Kp) {
    if (!g_evalReuse.load(std::memory_order_relaxed) || e->mode != QVADD_MODE_LOCAL) return;
    const int64_t nParms = e->nParms, packed = Kp * (Kp + 1) / 2;
    constexpr int64_t kHeader = kHeaderDoubles<QVADDInnerStart>;
    const int64_t each = nParms + Kp + packed;
    const int64_t n = kHeader + 2 * each;
    if (n > kPoolLimitBytes / 8) return;
    double *block = qvaddPoolArray<double>(e->workPool, n);
    if (!block) return;
    auto *st = new (block) QVADDInnerStart{};
    st->nParms = nParms;
    st->Kp = Kp;
    st->packed = packed;
    for (int32_t i = 0; i < 2; ++i) {
        QVADDInnerStart::Held &h = st->held[i];
        h.point = block + kHeader + i * each;
        h.grad = h.point + nParms;
        h.hess = h.grad + Kp;
    }
    e->innerStart = st;
}

} // namespace

bool qvaddInnerKeepBegin(QVADDEngine *e) {
    if (!e || !e->workPool) return false;
    qvaddInnerKeepEnd(e);
    const int64_t M = e->nSmooth > 0 ? e->nSmooth : 0;
    const int64_t Kp = static_cast<int64_t>(e->nCoef) + e->shapeInParms;
    if (M < 1 || Kp < 1 || e->nParms < Kp) return false;
    const int64_t n = keptSize(M, e->nParms, Kp);
    if (n > kPoolLimitBytes / 8) return false;
    double *k = qvaddPoolArray<double>(e->workPool, n);
    if (!k) return false;
    k[0] = 0.0;
    k[1] = static_cast<double>(M);
    k[2] = static_cast<double>(e->nParms);
    k[3] = static_cast<double>(Kp);
    e->innerKept = k;
    startBegin(e, Kp);
    return true;
}

double *qvaddInnerKeptCopy(QVADDEngine *e) {
    const double *k = e ? e->innerKept : nullptr;
    if (!k || k[0] != 1.0 || e->zeroBarrier || e->innerWarmStart) return nullptr;
    const KeptView v = keptView(e->innerKept);
    const int64_t n = keptSize(v.M, v.nParms, v.Kp);
    double *copy = qvaddPoolArray<double>(e->workPool, n + 1);
    if (!copy) return nullptr;
    std::memcpy(copy, k, sizeof(double) * static_cast<size_t>(n));
    copy[n] = e->innerAtBound;
    return copy;
}

void qvaddInnerKeptPutBack(QVADDEngine *e, double *copy) {
    if (!e || !copy) return;
    const KeptView v = keptView(copy);
    const int64_t n = keptSize(v.M, v.nParms, v.Kp);
    const auto at = [&](const double *k) {
        return k[0] == 1.0 && static_cast<int64_t>(k[1]) == v.M && e->rho &&
               std::memcmp(k + kKeptHeader, e->rho, sizeof(double) * static_cast<size_t>(v.M)) == 0;
    };
    double *k = e->innerKept;
    if (k && !e->zeroBarrier && !e->innerWarmStart && at(copy) && !at(k) &&
        static_cast<int64_t>(k[1]) == v.M && static_cast<int64_t>(k[2]) == v.nParms &&
        static_cast<int64_t>(k[3]) == v.Kp) {
        std::memcpy(k, copy, sizeof(double) * static_cast<size_t>(n));
        e->innerAtBound = copy[n] != 0.0 ? 1 : 0;
    }
    qvaddPoolRelease(e->workPool, copy);
}

void qvaddInnerReuseEvaluations(bool on) { g_evalReuse.store(on, std::memory_order_relaxed); }

void qvaddInnerKeepEnd(QVADDEngine *e) {
    if (!e) return;
    if (e->innerStart) {
        qvaddPoolRelease(e->workPool, e->innerStart);
        e->innerStart = nullptr;
    }
    if (!e->innerKept) return;
    qvaddPoolRelease(e->workPool, e->innerKept);
    e->innerKept = nullptr;
}

int32_t qvaddInnerObjective(QVOptimizer *o) { return evaluate(o, false, false); }
int32_t qvaddInnerGradient(QVOptimizer *o) { return evaluate(o, true, false); }
int32_t qvaddInnerHessian(QVOptimizer *o) { return evaluate(o, true, true); }

int32_t qvaddInnerHistRecord(QVOptimizer *o) {
    QVADDEngine *e = engineOf(o);
    if (!e) return 0;
    const bool keep = e->familyParmPass;
    e->familyParmPass = 0;
    const int32_t r = qvaddTaskHistRecord(o);
    e->familyParmPass = keep;
    return r;
}
