// Integral of a term callback over a finite range or a half-line.
//
// The finite parts are integrated by a globally adaptive 10/21-point Gauss-Kronrod rule: the
// piece with the largest error estimate is bisected until the summed error estimate meets the
// goal. A half-line [lower, inf) is integrated as [lower, first] followed by a run of tail
// intervals starting at `first`; each tail interval is integrated adaptively, the partial sums
// are accelerated by Wynn's epsilon algorithm, and the run stops either when three successive
// extrapolations agree or when successive intervals are negligible. Tail intervals double
// in length while the integrand shows no change of sign (smooth tails are covered in a few
// steps) and keep a fixed length once it oscillates, so that the partial sums have the regular
// structure the epsilon algorithm needs.
//
// Narrow peaks: a bisection whose halves see nothing of the size the bisected rule saw at its
// largest node keeps that piece's error and bisects around the node until the peak is seen, so
// a peak that one rule touched is integrated whole or the integration fails. A peak that no
// node comes near, beside other mass, cannot be seen by any rule.
//
// Exponent scaling: with `scaled` on, the callback returns f(x) base^-exponent and may raise
// the request's running exponent between calls. Everything accumulated so far (finished sums,
// pieces, rule values, partial sums, extrapolations) is held relative to `exponentPrev` and is
// multiplied by base^(exponentPrev - exponent) the moment the exponent changes, so the result
// equals the integral divided by base^exponent at the final exponent.
//
// Control words: control1 bit 1 switches the epsilon extrapolation off (the tail is then summed
// until it is negligible); control2 = 1 declares the integrand non-negative, in which case tail
// intervals always double in length. All work storage is on the stack; nothing is allocated.
//
// Sources: Piessens, de Doncker-Kapenga, Ueberhuber and Kahaner (1983), QUADPACK, Springer
// (QAGS); Wynn (1956), "On a device for computing the e_m(S_n) transformation", Math. Tables
// Aids Comput. 10, 91-96.
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "qvconst.h"
#include "qvsf.h"

namespace {

// Kronrod abscissae on [-1, 1] (largest first, 0 last); the odd-indexed ones are the 10-point
// Gauss abscissae. Weights of the 21-point Kronrod rule and of the 10-point Gauss rule.
constexpr double kXgk[11] = {0.995657163025808080735527280689003,
                             0.973906528517171720077964012084452,
                             0.930157491355708226001207180059508,
                             0.865063366688984510732096688423493,
                             0.780817726586416897063717578345042,
                             0.679409568299024406234327365114874,
                             0.562757134668604683339000099272694,
                             0.433395394129247190799265943165784,
                             0.294392862701460198131126603103866,
                             0.148874338981631210884826001129720,
                             0.0};
constexpr double kWgk[11] = {
    0.011694638867371874278064396062192, 0.032558162307964727478818972459390,
    0.054755896574351996031381300244580, 0.075039674810919952767043140916190,
    0.093125454583697605535065465083366, 0.109387158802297641899210590325805,
    0.123491976262065851077208980126000, 0.134709217311473325928054001771707,
    0.142775938577060080797094273138717, 0.147739104901338491374841515972068,
    0.149445554002916905664936468389821};
constexpr double kWg[5] = {0.066671344308688137593568809893332, 0.149451349150580593145776339657697,
                           0.219086362515982043995534934228163, 0.269266719309996355091226921569469,
                           0.295524224714752870173892994651338};

using qv::kEpsilon;
constexpr double kTiny = qv::kSmallestNormal;
constexpr int32_t kMaxPieces = 400; // pieces of one adaptive integration
constexpr int32_t kWindow = 24;     // partial sums kept for the epsilon algorithm
constexpr int32_t kDefaultCount = 200000;
constexpr int32_t kDefaultDepth = 100;
constexpr int32_t kMaxDepth = 1000;
constexpr double kSeenFraction = 1e-3; // of a value seen, that the rules refining it must see
// Rounding level of an integral relative to the integral of |f|, as the adaptive goal floors it
constexpr double kRoundingLevel = 64.0 * kEpsilon;
// Agreement of extrapolations that the rounding of the partial sums allows, relative to them
constexpr double kSpreadRounding = 16.0 * kEpsilon;
constexpr double kTailDecayed = 0x1p-10;    // of the value: a tail interval that has died down
constexpr int32_t kMaxTailIntervals = 4000; // tail intervals of one half-line sum at most
constexpr int32_t kHeadRetries = 8;         // shortenings of a first interval that saw nothing

struct Piece {
    double a, b;
    double result, error, absResult;
    double ownError;        // the rule's own estimate (error is the larger of it and doubt)
    double doubt;           // error floor while the piece misses a value seen there before
    double peak, top;       // the rule's node of largest |value|, and that value
    double seen, seenValue; // with doubt: the point and the value that the piece must see
    int32_t depth;
    int32_t flat; // successive bisections that changed neither the result nor the error
    int32_t edge; // 0 interior; 1 touches a range end; 2 end extrapolation tried and failed;
                  // 3 integrated by end extrapolation (final)
};

Piece newPiece(double a, double b, int32_t depth = 0, int32_t edge = 0) {
    return Piece{a, b, 0.0, 0.0, 0.0, 0.0, 0.0, a, 0.0, a, 0.0, depth, 0, edge};
}

// Wynn's epsilon algorithm on partial sums s[0..n): the last entry of the deepest even column
// (stopping early, at the deepest even column reached, when a difference vanishes).
double epsilonEstimate(const double *sums, int32_t n) {
    double prev[kWindow], cur[kWindow], older[kWindow];
    for (int32_t j = 0; j < n; ++j) {
        cur[j] = sums[j];
        older[j] = 0.0;
    }
    double best = sums[n - 1];
    for (int32_t k = 1; k < n; ++k) {
        for (int32_t j = 0; j < n - k + 1; ++j) prev[j] = cur[j];
        const int32_t len = n - k;
        bool broke = false;
        for (int32_t j = 0; j < len; ++j) {
            const double d = prev[j + 1] - prev[j];
            const double mag = std::fmax(std::fabs(prev[j + 1]), std::fabs(prev[j]));
            if (d == 0.0 || std::fabs(d) <= 4.0 * kEpsilon * mag) {
                broke = true;
                break;
            }
            cur[j] = older[j + 1] + 1.0 / d;
        }
        if (broke) {
            if ((k - 1) % 2 == 0) best = prev[len];
            break;
        }
        if (k % 2 == 0) best = cur[len - 1];
        for (int32_t j = 0; j < len + 1; ++j) older[j] = prev[j];
    }
    return best;
}

// Partial sums of a sequence of integrals (the last kWindow kept) and the last three epsilon
// extrapolations of them.
struct Sequence {
    double sums[kWindow];
    int32_t count;
    double estimates[3];
    int32_t estimateCount;

    void reset() { count = estimateCount = 0; }
    void rescale(double f) {
        for (int32_t i = 0; i < count; ++i) sums[i] *= f;
        for (int32_t i = 0; i < estimateCount; ++i) estimates[i] *= f;
    }
    void push(double s) {
        if (count == kWindow) {
            for (int32_t i = 1; i < kWindow; ++i) sums[i - 1] = sums[i];
            --count;
        }
        sums[count++] = s;
    }
    // Extrapolates the sums; true once there are three finite extrapolations, with the last
    // one and its two steps (the larger in *step).
    bool extrapolateSteps(double *value, double *step, double *spread) {
        if (count < 4) return false;
        if (estimateCount == 3) {
            estimates[0] = estimates[1];
            estimates[1] = estimates[2];
            estimateCount = 2;
        }
        estimates[estimateCount++] = epsilonEstimate(sums, count);
        if (estimateCount < 3) return false;
        const double e = estimates[2];
        const double d1 = std::fabs(e - estimates[1]), d2 = std::fabs(estimates[1] - estimates[0]);
        if (!std::isfinite(e)) return false;
        *value = e;
        *step = std::fmax(d1, d2);
        *spread = d1 + d2;
        return true;
    }
    // The same, true when the last three extrapolations agree within bound / 2 step by step.
    bool extrapolate(double bound, double *value, double *spread) {
        double step = 0.0;
        return extrapolateSteps(value, &step, spread) && !(step > 0.5 * bound);
    }
};

struct Work {
    QVADDSeriesSum *req;
    double logBase;
    int32_t countLimit;
    int32_t depthLimit;       // bisection depth of interior pieces
    double edgeLow, edgeHigh; // range ends: pieces touching them may go deeper (end singularities)
    // values of the rule being evaluated
    double values[21];
    int32_t valuesDone;
    bool sawPositive, sawNegative;
    bool sawNonZero; // any term value other than 0 so far
    // the adaptive integration in progress
    Piece pieces[kMaxPieces];
    int32_t pieceCount;
    double goal; // absolute error goal of the adaptive integration
    // half-line: finished sum and error, partial sums and extrapolations
    double sum, sumError, maxAbsSum;
    double absSum; // integral of |f| so far
    Sequence tail;
    // extrapolation toward a range end
    double edgeSum, edgeError, edgeAbs, edgeTarget;
    Sequence edge;
};

// Multiplies every accumulated quantity by f (an exponent change of the callback).
void rescale(Work &w, double f) {
    for (int32_t i = 0; i < w.valuesDone; ++i) w.values[i] *= f;
    for (int32_t i = 0; i < w.pieceCount; ++i) {
        w.pieces[i].result *= f;
        w.pieces[i].error *= f;
        w.pieces[i].absResult *= f;
        w.pieces[i].ownError *= f;
        w.pieces[i].doubt *= f;
        w.pieces[i].top *= f;
        w.pieces[i].seenValue *= f;
    }
    w.goal *= f;
    w.sum *= f;
    w.sumError *= f;
    w.maxAbsSum *= f;
    w.absSum *= f;
    w.tail.rescale(f);
    w.edgeSum *= f;
    w.edgeError *= f;
    w.edgeAbs *= f;
    w.edgeTarget *= f;
    w.edge.rescale(f);
}

uint32_t evaluate(Work &w, double x, double *out) {
    QVADDSeriesSum *r = w.req;
    if (r->evaluations >= w.countLimit) return 1;
    double v = 0.0;
    const uint32_t status = r->term(x, r->userData, &v);
    ++r->evaluations;
    if (status != 0) return status;
    if (!std::isfinite(v)) return 1;
    if (r->scaled != 0 && r->exponent != r->exponentPrev) {
        const double shift =
            static_cast<double>(static_cast<int64_t>(r->exponentPrev) - r->exponent);
        rescale(w, std::exp(shift * w.logBase));
        r->exponentPrev = r->exponent;
    }
    *out = v;
    return 0;
}

// 21-point Gauss-Kronrod rule on [a, b] with the error estimate of the classical adaptive codes.
uint32_t rule21(Work &w, Piece *piece) {
    const double a = piece->a, b = piece->b;
    const double centre = 0.5 * a + 0.5 * b, half = 0.5 * b - 0.5 * a; // no overflow of b - a
    w.valuesDone = 0;
    uint32_t status = evaluate(w, centre, &w.values[0]);
    if (status != 0) return status;
    w.valuesDone = 1;
    for (int32_t j = 0; j < 10; ++j) {
        const double dx = half * kXgk[j];
        status = evaluate(w, centre - dx, &w.values[w.valuesDone]);
        if (status != 0) return status;
        ++w.valuesDone;
        status = evaluate(w, centre + dx, &w.values[w.valuesDone]);
        if (status != 0) return status;
        ++w.valuesDone;
    }
    const double *v = w.values;
    double resK = kWgk[10] * v[0], resG = 0.0, resAbs = kWgk[10] * std::fabs(v[0]);
    for (int32_t j = 0; j < 10; ++j) {
        const double f1 = v[1 + 2 * j], f2 = v[2 + 2 * j];
        resK += kWgk[j] * (f1 + f2);
        resAbs += kWgk[j] * (std::fabs(f1) + std::fabs(f2));
        if (j % 2 == 1) resG += kWg[j / 2] * (f1 + f2);
    }
    const double mean = 0.5 * resK;
    double resAsc = kWgk[10] * std::fabs(v[0] - mean);
    for (int32_t j = 0; j < 10; ++j)
        resAsc += kWgk[j] * (std::fabs(v[1 + 2 * j] - mean) + std::fabs(v[2 + 2 * j] - mean));
    for (int32_t i = 0; i < 21; ++i) {
        if (v[i] > 0.0) w.sawPositive = true;
        if (v[i] < 0.0) w.sawNegative = true;
    }
    bool blank = true;
    int32_t top = 0;
    for (int32_t i = 0; i < 21; ++i) {
        blank = blank && v[i] == 0.0;
        if (std::fabs(v[i]) > std::fabs(v[top])) top = i;
    }
    if (!blank) w.sawNonZero = true;
    // node i: the centre for 0, then centre -/+ half kXgk[j] for i = 1 + 2j, 2 + 2j
    piece->peak = top == 0 ? centre
                           : (top % 2 == 1 ? centre - half * kXgk[(top - 1) / 2]
                                           : centre + half * kXgk[(top - 1) / 2]);
    piece->top = v[top];
    const double width = std::fabs(half);
    double error = std::fabs((resK - resG) * half);
    resAsc *= width;
    resAbs *= width;
    if (resAsc != 0.0 && error != 0.0)
        error = resAsc * std::fmin(1.0, std::pow(200.0 * error / resAsc, 1.5));
    if (resAbs > kTiny / (50.0 * kEpsilon)) error = std::fmax(50.0 * kEpsilon * resAbs, error);
    piece->result = resK * half;
    piece->ownError = error;
    piece->error = std::fmax(error, piece->doubt);
    piece->absResult = resAbs;
    w.valuesDone = 0;
    return 0;
}

// Integral over a piece that touches a range end e, for integrable end singularities: the
// pieces [e + h 2^-(k+1), e + h 2^-k], k = 0, 1, ..., each by one rule, summed and accelerated by
// the epsilon algorithm (the remainders of x^(c-1)-type ends fall geometrically in k). 0 with
// the piece replaced by the extrapolated integral; 1 when the extrapolations do not settle
// within the target; or the callback's status.
uint32_t endExtrapolation(Work &w, int32_t index, double target) {
    constexpr int32_t kMaxSteps = 80;
    const Piece p = w.pieces[index];
    const bool atLow = p.a == w.edgeLow;
    const double end = atLow ? p.a : p.b;
    const double h = atLow ? p.b - p.a : p.a - p.b; // signed: from the end into the piece
    w.edgeSum = w.edgeError = w.edgeAbs = 0.0;
    w.edgeTarget = target;
    w.edge.reset();
    w.edge.push(0.0);
    double far = h;
    for (int32_t k = 0; k < kMaxSteps; ++k) {
        const double near = 0.5 * far;
        const double x1 = end + near, x2 = end + far;
        if (x1 == end || x1 == x2) return 1;
        Piece q = newPiece(atLow ? x1 : x2, atLow ? x2 : x1);
        const uint32_t status = rule21(w, &q);
        if (status != 0) return status;
        w.edgeSum += q.result;
        w.edgeError += q.error;
        w.edgeAbs += q.absResult;
        if (w.edgeError > 0.5 * w.edgeTarget) return 1;
        w.edge.push(w.edgeSum);
        double e = 0.0, spread = 0.0;
        if (w.edge.extrapolate(w.edgeTarget, &e, &spread) && w.edgeError + spread <= w.edgeTarget) {
            Piece &out = w.pieces[index];
            out.result = e;
            out.error = w.edgeError + spread;
            out.absResult = w.edgeAbs + std::fabs(e - w.edgeSum);
            out.edge = 3;
            w.edge.reset();
            return 0;
        }
        far = near;
    }
    w.edge.reset();
    return 1;
}

// Globally adaptive integration over [a, b]: 0 with the integral, its error estimate and the
// integral of |f|, once the error meets max(w.goal, relGoal |result|, the rounding level);
// 1 when the pieces, the depth or the evaluations run out; or the callback's status.
uint32_t adaptive(Work &w, double a, double b, double split, double relGoal, double *result,
                  double *error, double *absResult) {
    w.pieceCount = 0;
    if (split > a && split < b) {
        w.pieces[0] = newPiece(a, split);
        w.pieces[1] = newPiece(split, b);
        w.pieceCount = 0;
        uint32_t status = rule21(w, &w.pieces[0]);
        if (status != 0) return status;
        w.pieceCount = 1;
        status = rule21(w, &w.pieces[1]);
        if (status != 0) return status;
        w.pieceCount = 2;
    } else {
        w.pieces[0] = newPiece(a, b);
        const uint32_t status = rule21(w, &w.pieces[0]);
        if (status != 0) return status;
        w.pieceCount = 1;
    }
    for (int32_t i = 0; i < w.pieceCount; ++i)
        if (w.pieces[i].a == w.edgeLow || w.pieces[i].b == w.edgeHigh) w.pieces[i].edge = 1;
    for (;;) {
        double res = 0.0, err = 0.0, absRes = 0.0, stuck = 0.0, noise = 0.0;
        int32_t worst = -1;
        for (int32_t i = 0; i < w.pieceCount; ++i) {
            const Piece &p = w.pieces[i];
            res += p.result;
            err += p.error;
            absRes += p.absResult;
            const bool atEnd = p.a == w.edgeLow || p.b == w.edgeHigh;
            const int32_t limit = atEnd ? kMaxDepth : w.depthLimit;
            if (p.edge == 3)
                continue;
            else if (p.flat >= 2)
                noise += p.error;
            else if (p.depth >= limit)
                stuck += p.error;
            else if (worst < 0 || p.error > w.pieces[worst].error)
                worst = i;
        }
        const double goal =
            std::fmax(w.goal, std::fmax(relGoal * std::fabs(res), kRoundingLevel * absRes));
        // Pieces whose error estimate no longer falls under bisection are limited by the noise of
        // the integrand (its rounding); their error is accepted up to 1000 times the goal.
        if (err - noise <= goal && noise <= 1000.0 * goal) {
            *result = res;
            *error = err;
            *absResult = absRes;
            w.pieceCount = 0;
            return 0;
        }
        // pieces that may not be split already miss the goal, or nothing is left to split
        if (worst < 0 || stuck > goal || noise > 1000.0 * goal || w.pieceCount >= kMaxPieces)
            return 1;
        Piece &p = w.pieces[worst];
        // a piece at a range end that keeps needing bisection: try the end extrapolation once
        if (p.edge == 1 && p.depth >= 3 && p.doubt == 0.0 &&
            (p.a == w.edgeLow || p.b == w.edgeHigh)) {
            const uint32_t status = endExtrapolation(w, worst, 0.25 * goal);
            if (status == 0) continue;
            if (status != 1) return status;
            w.pieces[worst].edge = 2;
        }
        const double mid = 0.5 * (p.a + p.b);
        if (!(mid > p.a && mid < p.b)) {
            p.depth = kMaxDepth; // cannot be split further in floating point
            continue;
        }
        // The halves must account for what the rule they refine saw: a half that holds the
        // rule's node of largest value but sees nothing near that size itself (all its values
        // below kSeenFraction of it) has a narrow peak between its nodes. That half (both when
        // the node is the midpoint) keeps an error floor, handed on through its bisections
        // around the node until a rule there sees values of that size. So the peak is found, or
        // the pieces, the depth or the evaluations run out and the integration fails, instead
        // of converging without it.
        Piece left = newPiece(p.a, mid, p.depth + 1, p.edge);
        Piece right = newPiece(mid, p.b, p.depth + 1, p.edge);
        uint32_t status = rule21(w, &left);
        if (status != 0) return status;
        status = rule21(w, &right);
        if (status != 0) return status;
        // (p may have been rescaled by an exponent change during the two rules: it is in w.pieces)
        const Piece &q = w.pieces[worst];
        const double both = left.result + right.result;
        const bool informed =
            q.doubt == 0.0 || std::fabs(q.top) >= kSeenFraction * std::fabs(q.seenValue);
        const double at = informed ? q.peak : q.seen;
        const double value = informed ? q.top : q.seenValue;
        const bool inLeft = at <= mid, inRight = at >= mid;
        for (Piece *h : {&left, &right}) {
            if (!(h == &left ? inLeft : inRight)) continue;
            if (informed && std::fabs(h->top) >= kSeenFraction * std::fabs(value)) continue;
            const double floor =
                std::fmax(std::fabs(both - q.result), informed ? q.ownError : q.doubt);
            h->doubt = inLeft && inRight ? 0.5 * floor : floor;
            h->seen = at;
            h->seenValue = value;
            h->error = std::fmax(h->ownError, h->doubt);
        }
        if (left.doubt == 0.0 && right.doubt == 0.0 && left.error + right.error >= 0.99 * q.error &&
            std::fabs(both - q.result) <= 1e-5 * std::fabs(both))
            left.flat = right.flat = q.flat + 1;
        w.pieces[worst] = left;
        w.pieces[w.pieceCount++] = right;
    }
}

uint32_t halfLine(Work &w, double first, double step, double tol, double *result) {
    QVADDSeriesSum *r = w.req;
    const double lower = r->lower;
    w.sum = 0.0;
    w.sumError = 0.0;
    w.maxAbsSum = 0.0;
    w.goal = 0.0;
    // the first tail interval, then [lower, first] with a goal relative to both
    double head = 0.0, headError = 0.0, headAbs = 0.0;
    uint32_t status =
        adaptive(w, first, first + step, first, 0.1 * tol, &head, &headError, &headAbs);
    if (status != 0) return status;
    // A first interval far longer than the integrand's own scale puts every node beyond its
    // mass (e^-x from 1 over 1e6: the node nearest 1 lies at 2170) and reads 0 for the whole
    // tail. Where the rule saw nothing at all the interval is shortened by 2^10 at a time
    // until it sees something (or 2^-80 of its length is reached).
    for (int32_t k = 0; k < kHeadRetries && headAbs == 0.0; ++k) {
        const double shorter = std::ldexp(step, -10);
        if (!(first + shorter > first)) break;
        step = shorter;
        status = adaptive(w, first, first + step, first, 0.1 * tol, &head, &headError, &headAbs);
        if (status != 0) return status;
    }
    w.sum = head;
    w.sumError = headError;
    w.maxAbsSum = std::fabs(head);
    w.absSum = headAbs;
    double res = 0.0;
    if (first > lower) {
        w.goal = 0.1 * tol * w.maxAbsSum;
        double err = 0.0, absRes = 0.0;
        status = adaptive(w, lower, first, lower, 0.1 * tol, &res, &err, &absRes);
        if (status != 0) return status;
        w.goal = 0.0;
        w.sum += res;
        w.sumError += err;
        w.maxAbsSum = std::fmax(w.maxAbsSum, std::fabs(w.sum));
        w.absSum += absRes;
    }
    const bool extrapolate = (r->control1 & 1u) == 0;
    const bool nonNegative = r->control2 == 1;
    w.tail.reset();
    w.tail.push(res);
    w.tail.push(w.sum);
    double x = first + step;
    int32_t negligible = 0, smooth = 0;
    for (int32_t interval = 0;; ++interval) {
        const double next = x + step;
        if (!(next > x) || !std::isfinite(next)) return 1;
        // a tail that has not settled in this many intervals (an oscillation that decays
        // slowly, summed without extrapolation) is no result: the cost stays bounded
        if (interval >= kMaxTailIntervals) return 1;
        w.sawPositive = w.sawNegative = false;
        w.goal = 0.1 * tol * w.maxAbsSum;
        double err = 0.0, absRes = 0.0;
        status = adaptive(w, x, next, x, 0.1 * tol, &res, &err, &absRes);
        if (status != 0) return status;
        w.goal = 0.0;
        w.sum += res;
        w.sumError += err;
        w.maxAbsSum = std::fmax(w.maxAbsSum, std::fabs(w.sum));
        w.absSum += absRes;
        x = next;
        // direct convergence: the integrand itself is negligible over successive intervals (two
        // of doubling length for a non-negative integrand, three otherwise)
        // (without extrapolation the goal is floored at the rounding level of the integral of
        // |f|, which no further interval lowers)
        const double small =
            extrapolate ? 0.1 * tol * std::fabs(w.sum)
                        : std::fmax(0.1 * tol * std::fabs(w.sum), kRoundingLevel * w.absSum);
        negligible = (absRes <= small) ? negligible + 1 : 0;
        if (negligible >= (nonNegative ? 2 : 3)) {
            r->errorEstimate = w.sumError + absRes;
            *result = w.sum;
            return 0;
        }
        w.tail.push(w.sum);
        double e = 0.0, spread = 0.0;
        // Extrapolations that agree within the tolerance end the sum when the pieces' error
        // estimates meet it too. A tolerance below the rounding floor of those estimates
        // (kRoundingLevel of the integral of |f|, which no further interval lowers) is raised to
        // what the sum can attain: once the tail has died away (its last interval below
        // kTailDecayed of the value, so that an undamped oscillation is never taken for a
        // limit), extrapolations that agree to the tolerance or to the rounding of the partial
        // sums end it. Otherwise an oscillating tail would run to the count limit.
        double largest = 0.0;
        if (extrapolate && w.tail.extrapolateSteps(&e, &largest, &spread) &&
            ((!(largest > 0.5 * tol * std::fabs(w.sum)) &&
              w.sumError + spread <= tol * std::fabs(e)) ||
             (w.sumError <= 2.0 * kRoundingLevel * w.absSum &&
              absRes <= kTailDecayed * std::fabs(e) &&
              spread <= std::fmax(tol * std::fabs(e), kSpreadRounding * w.maxAbsSum)))) {
            r->errorEstimate = w.sumError + spread;
            *result = e;
            return 0;
        }
        // interval length: doubles over smooth stretches, fixed once the integrand oscillates
        const bool signChange = w.sawPositive && w.sawNegative;
        smooth = signChange ? 0 : smooth + 1;
        if (nonNegative || smooth >= 2) {
            step *= 2.0;
            smooth = 0;
            if (!nonNegative) {
                // a new interval length starts a new sequence for the extrapolation
                w.tail.reset();
                w.tail.push(w.sum);
            }
        }
    }
}

} // namespace

uint32_t sfSeriesSum(QVADDSeriesSum *req, double *result) {
    if (req == nullptr || result == nullptr || req->term == nullptr) return 2;
    req->evaluations = 0;
    req->errorEstimate = 0.0;
    if (req->mode != 2 && req->mode != 3) return 2;
    const double lower = req->lower, upper = req->upper;
    if (!std::isfinite(lower) || std::isnan(req->first) || std::isnan(req->scale) ||
        std::isnan(req->tolerance) || req->tolerance < 0.0)
        return 2;
    if (req->mode == 3 && (!std::isfinite(upper) || upper < lower)) return 2;
    if (req->scaled != 0 && !(req->base > 1.0 && std::isfinite(req->base))) return 2;
    if (req->countLimit < 0 || req->termLimit < 0) return 2; // 0 takes the default

    Work w;
    w.req = req;
    w.logBase = req->scaled != 0 ? std::log(req->base) : 0.0;
    w.countLimit = req->countLimit > 0 ? req->countLimit : kDefaultCount;
    w.depthLimit = req->termLimit > 0 ? (req->termLimit < kMaxDepth ? req->termLimit : kMaxDepth)
                                      : kDefaultDepth;
    w.edgeLow = lower;
    w.edgeHigh = req->mode == 3 ? upper : std::nan("");
    w.valuesDone = 0;
    w.pieceCount = 0;
    w.goal = 0.0;
    w.sum = w.sumError = w.maxAbsSum = w.absSum = 0.0;
    w.tail.reset();
    w.edge.reset();
    w.edgeSum = w.edgeError = w.edgeAbs = w.edgeTarget = 0.0;
    w.sawPositive = w.sawNegative = w.sawNonZero = false;
    req->exponentPrev = req->exponent;

    double tol = req->tolerance > 0.0 ? req->tolerance : 1e-10;
    if (tol < 1e-15) tol = 1e-15;

    if (req->mode == 3) {
        if (upper == lower) {
            *result = 0.0;
            return 0;
        }
        const double first =
            (req->first > lower && req->first < upper) ? req->first : 0.5 * (lower + upper);
        double res = 0.0, err = 0.0, absRes = 0.0;
        const uint32_t status = adaptive(w, lower, upper, first, tol, &res, &err, &absRes);
        if (status != 0) return status;
        // every term 0: the rule never reached the mass (a first point far from it), the sum
        // has not started
        if (!std::isfinite(res) || !w.sawNonZero) return 1;
        req->errorEstimate = err;
        *result = res;
        return 0;
    }

    // half-line: a first point below the range starts at the lower bound; a non-positive scale
    // takes the length of [lower, first] (or 1)
    if (!std::isfinite(req->first) || std::isinf(req->scale)) return 2;
    const double first = req->first > lower ? req->first : lower;
    const double step = req->scale > 0.0 ? req->scale : (first > lower ? first - lower : 1.0);
    double value = 0.0;
    const uint32_t status = halfLine(w, first, step, tol, &value);
    if (status != 0) return status;
    if (!std::isfinite(value) || !w.sawNonZero) return 1;
    *result = value;
    return 0;
}
