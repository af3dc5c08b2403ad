// Scoring pass (task 29): the request check, the set-up that hands the request, the
// covariance and the parameters to the data nodes, and the three bodies that write one
// output row per input row into a store of the worker's own.
#include <cmath>
#include <cstring>
#include <mutex>

#include "passes/row_eval.h"
#include "qvadd_host.h"
#include "qvadd_passes.h"
#include "qvadd_model.h"
#include "qvmat_packed.h"
#include "qvsf.h"

namespace {

// Natural log of the largest finite double. splineSe compares a sum of logs with it, so an
// overflow is found before the product is formed.
constexpr double kLogMaxDouble = 709.782712893384;

// These codes own a run of term slots behind their entry in a per-term request. The same four set
// `terms` in scoreRow; if the two sets differed, every later column would be read and written at
// the wrong slot.
bool hasTermColumns(uint32_t code) {
    return code == QVADD_SCORE_XBETA || code == QVADD_SCORE_LOWER || code == QVADD_SCORE_UPPER ||
           code == QVADD_SCORE_STDXB;
}

bool splineModel(const QVADDEngine *e) { return e->termCount > 0 && e->nTermsActive > 0; }

// False when the reader, its table or the query function is absent, or the query fails. Callers
// preset `out` and use it only as far as this result allows.
bool rowQuery(QVRowReader *r, int32_t code, void *out) {
    return r && r->table && r->table->qvRowQuery && r->table->qvRowQuery(r, code, out, 0) == QV_OK;
}

// What a pass needs, from the request codes.
struct Needs {
    // `limits` implies `se`: needsOf sets both for the LOWER and UPPER codes, and termComponents
    // relies on it by computing limits only inside its standard-error branch.
    bool mean = false, se = false, limits = false;
};

// Walks the request with the same stride as scoreRow, so that the slots reserved for terms are not
// taken for requests of their own.
Needs needsOf(const QVADDEngine *e, bool byTerm) {
    Needs n;
    const int64_t count = e->scoreItems ? e->scoreCount : 0;
    const int64_t skip = byTerm ? e->termCount : 0;
    for (int64_t i = 0; i < count; ++i) {
        const uint32_t c = e->scoreItems[i].code;
        if (c == QVADD_SCORE_PRED || c == QVADD_SCORE_LOWER || c == QVADD_SCORE_UPPER ||
            c == QVADD_SCORE_RESID || c == QVADD_SCORE_PEARS)
            n.mean = true;
        if (c == QVADD_SCORE_LOWER || c == QVADD_SCORE_UPPER || c == QVADD_SCORE_STDXB) n.se = true;
        if (c == QVADD_SCORE_LOWER || c == QVADD_SCORE_UPPER) n.limits = true;
        // The loop's own increment passes the entry and this passes its term slots: with 3 terms,
        // a LOWER at index 0 is followed by the entry at index 4.
        if (hasTermColumns(c)) i += skip;
    }
    return n;
}

// Per-pass values: variance argument, family parameter, dispersion factor.
struct PassConstants {
    double a = 1.0;      // variance argument for every distribution but 3 and 7
    double v = 1.0;      // family parameter (k for the negative binomial)
    double phi = 1.0;    // dispersion factor of the spline bodies
    double logPhi = 0.0; // log(phi) when phi > 0, else 0
    double z = 0.0;      // normal quantile of the limits
};

// Reads what the parameter vector holds behind its nCoef coefficients. `parm` yields the missing
// value when there is no vector or it is too short, so a missing constant reaches the row formulas
// instead of a read past the end.
PassConstants constantsOf(const QVADDEngine *e) {
    PassConstants k;
    const double *b = e->coefficients;
    const int32_t K = e->nCoef;
    const auto parm = [&](int32_t i) { return b && e->nParms > i ? b[i] : qvMissing(); };
    // A missing scaleFixed means that the parameter is estimated and sits at entry K; otherwise
    // the fixed value is used.
    if (e->hasScale) k.v = qvIsMissing(e->scaleFixed) ? parm(K) : e->scaleFixed;
    if (e->distCode == QVADD_DIST_TWEEDIE) {
        // An estimated power follows the estimated scale if there is one. With 5 coefficients it
        // is entry 6 when both are estimated, and entry 5 when the scale is fixed.
        if (e->tweedieEstPower)
            k.a = parm(e->tweedieEstScale ? K + 1 : K);
        else
            k.a = e->tweediePower;
    }
    k.phi = qvaddDispersionFactor(e);
    k.logPhi = k.phi > 0.0 ? std::log(k.phi) : 0.0;
    // Two-sided limits: a scoreAlpha of 0.05 asks for the quantile at 0.975, about 1.96.
    k.z = sfProbit(1.0 - 0.5 * e->scoreAlpha);
    return k;
}

// Standard error by the spline rule: missing on overflow of phi q.
double splineSe(double q, const PassConstants &k) {
    // Both tests come before the logarithm: logPhi is 0 for a phi that is not positive, so it
    // cannot reveal a missing phi.
    if (qvIsMissing(k.phi) || qvaddNotFinite(q)) return qvMissing();
    // For q = 1e200 and phi = 1e200 the logs add up to about 921, above 709.78, so the result is
    // missing rather than infinite.
    if (q > 0.0 && std::log(q) + k.logPhi > kLogMaxDouble) return qvMissing();
    const double pq = k.phi * q;
    // A form that is zero or slightly negative from rounding gives 0, not the NaN of a negative
    // square root.
    return pq > 0.0 ? std::sqrt(pq) : 0.0;
}

// x'Ax over K values and, in the same walk of the packed rows, x_t' A_tt x_t over every
// term's block of kept columns (qt, one per term record; 0 for a term without columns): a
// row of a block splits its sum at the block's first column.
double quadForms(const QVADDEngine *e, const double *x, const double *A, int32_t K, int32_t at,
                 double *qt) {
    double full = 0.0;
    // Only the lower triangle is stored, so each off-diagonal product counts twice. For rows (2)
    // and (1, 3) with x = (1, 2), row 0 adds 2 and row 1 adds 2 * (2 * 1 + 6) = 16, in all 18.
    const auto outside = [&](int32_t i) {
        const double *row = A + qvaddPackedAt(i, 0);
        full += x[i] * (2.0 * matDot(row, x, i) + row[i] * x[i]);
    };
    // `i` runs on through all three loops, so each packed row is visited once: the parametric rows
    // first, then the terms' blocks, then what is left up to K.
    int32_t i = 0;
    for (; i < at && i < K; ++i) outside(i);
    for (int32_t t = 0; t < e->termCount; ++t) {
        const QVADDTerm &term = e->terms[t];
        const QVADDSplineBasis *b = term.basis;
        qt[t] = 0.0;
        // A term without columns takes up no rows, so the next block starts at the same `i`.
        // termComponents steps through x by the same rule; the two must agree or a term would get
        // another term's error.
        if (term.basisDim == 0 || !b || b->skipped) continue;
        // The cap at K keeps the walk inside the packed matrix.
        const int32_t c = i, end = c + b->nKept < K ? c + b->nKept : K;
        double block = 0.0;
        for (; i < end; ++i) {
            const double *row = A + qvaddPackedAt(i, 0);
            // With c = 3 and i = 5, entries 3 and 4 of the row go into `in`, which serves both
            // sums, entries 0 to 2 count for the full form only, and entry 5 is the diagonal.
            const double in = matDot(row + c, x + c, i - c);
            const double d = row[i] * x[i];
            full += x[i] * (2.0 * (matDot(row, x, c) + in) + d);
            block += x[i] * (2.0 * in + d);
        }
        qt[t] = block;
    }
    for (; i < K; ++i) outside(i);
    return full;
}

// One worker's scoring pass in one of the three forms.
class ScorePass {
public:
    ScorePass(QVADDWorker *w, QVADDRowForm form)
        : w_(w), e_(w->engine), form_(form), spline_(form != QVADDRowForm::Parametric) {}

    QVStatus run();

private:
    QVStatus open();
    void scoreRow(const QVADDRowRecord &rec);
    void termComponents(const double *x, const double *qt);
    double pearson(const QVADDRowRecord &rec, double mu) const;
    double rawResid(const QVADDRowRecord &rec, double mu) const;
    void close();

    QVADDWorker *w_;
    QVADDEngine *e_;
    QVADDRowForm form_;
    // Decides whether the cursor also opens the design-row store, and which standard-error rule
    // scoreRow applies.
    bool spline_;
    // Set in open(); needsOf depends on it, so it must be known before the request is read.
    bool byTerm_ = false;
    // True when there is no column mask, or when the mask marks every spline column as kept.
    bool allKept_ = true;
    bool classRows_ = false;
    int32_t K_ = 0;
    int32_t splineAt_ = 0; // index of the first spline value in x
    int32_t nTerms_ = 0;
    // Slots in the output row, the slots reserved for terms included.
    int64_t n_ = 0;
    // Bytes copied from the input row to the front of the output row.
    int64_t carry_ = 0;
    Needs needs_;
    PassConstants k_;
    QVADDRowCursor cursor_{};
    double *slots_ = nullptr; // the item slots of the output row
    // Slices of the worker's scratch buffer, null unless byTerm_. The worker owns the memory, and
    // a later qvaddScratchEnsure may replace it, so they hold for this pass only.
    double *f_ = nullptr, *se_ = nullptr, *hi_ = nullptr, *lo_ = nullptr, *qt_ = nullptr;
};

// Prepares the worker's buffers and its store before a row is read. Everything made here belongs
// to the worker, so a failure part way can return at once without undoing earlier steps.
QVStatus ScorePass::open() {
    QVADDEngine *e = e_;
    QVADDWorker *w = w_;
    w->interrupted = 0;
    n_ = e->scoreItems ? e->scoreCount : 0;
    carry_ = e->rowBytes > 0 ? e->rowBytes : 0;
    nTerms_ = e->termCount > 0 ? e->termCount : 0;
    byTerm_ = spline_ && e->scoreKept != 0 && nTerms_ > 0;

    // 1. Rows of this worker's reader and of all readers.
    auto *input = static_cast<QVRowReader *>(w->inputReader);
    uint64_t rows = 0, total = 0;
    w->inputRowCount = 0;
    if (input) {
        if (rowQuery(input, QVROWQ_ROWS, &rows)) w->inputRowCount = rows;
        // Without a total the worker's own count stands in, so the smaller of the two, taken below
        // as the expected row count, is still that count.
        if (!rowQuery(input, QVROWQ_TOTAL, &total)) total = rows;
    }
    // 2. The output row.
    qvaddPoolRelease(w->pool, w->outRow);
    // Carried bytes first, then one double per slot: 24 carried bytes and 3 slots make 48 bytes,
    // with the slots from byte 24. An empty layout still gets 8 bytes, so neither the row nor the
    // store has length 0.
    const uint64_t rowBytes = static_cast<uint64_t>(carry_) + 8u * static_cast<uint64_t>(n_);
    w->outRow = qvaddPoolZero(w->pool, rowBytes > 0 ? rowBytes : 8);
    if (!w->outRow) return QVADD_STATUS_RESOURCE;
    slots_ = reinterpret_cast<double *>(static_cast<char *>(w->outRow) + carry_);
    // 3. The store.
    w->outStore = nullptr;
    const uint64_t expected = w->inputRowCount < total ? w->inputRowCount : total;
    // Success may leave outStore null, when the row source offers no stores; run() therefore tests
    // the pointer before it appends.
    if (qvaddWorkerStoreCreate(w, rowBytes > 0 ? rowBytes : 8, expected, &w->outStore) != QV_OK)
        return QVADD_STATUS_RESOURCE;
    // 4. Per-term scratch: components, standard errors, upper and lower limits.
    if (byTerm_) {
        // A fifth array holds the terms' quadratic forms of the row.
        if (qvaddScratchEnsure(w, 5u * static_cast<uint64_t>(nTerms_)) != QV_OK)
            return QVADD_STATUS_RESOURCE;
        f_ = w->scratch;
        // With 3 terms the slices start at 0 (components), 3 (errors), 6 (upper limits), 9 (lower
        // limits) and 12 (quadratic forms).
        se_ = f_ + nTerms_;
        hi_ = se_ + nTerms_;
        lo_ = hi_ + nTerms_;
        qt_ = lo_ + nTerms_;
    }
    // Must come before the row and effect buffers, which hang on the result block and fail without
    // it.
    if (qvaddWorkerResultEnsure(w) != QV_OK) return QVADD_STATUS_RESOURCE;
    K_ = e->nCoef > 0 ? e->nCoef : 0;
    if (qvaddResultRowEnsure(w, K_ > e->nColsPlus1 ? K_ : e->nColsPlus1) != QV_OK)
        return QVADD_STATUS_RESOURCE;
    // The intercept form writes its single parametric value itself and needs no effect entries.
    classRows_ = e->buildDesign != 0 && form_ != QVADDRowForm::Intercept;
    if (classRows_ && qvaddResultEffectsEnsure(w) != QV_OK) return QVADD_STATUS_RESOURCE;
    return QV_OK;
}

// Response minus mean. For the binomial the response is first turned into a proportion: 3 events
// in 10 trials with mean 0.25 give 0.05.
double ScorePass::rawResid(const QVADDRowRecord &rec, double mu) const {
    if ((rec.flags & QVROW_WEIGHT_BAD) || qvIsMissing(mu)) return qvMissing();
    if (e_->distCode == QVADD_DIST_BINOMIAL) {
        // Tested before the division, so that a flagged row never divides by its trials.
        if (rec.flags & QVROW_NO_RESIDUAL) return qvMissing();
        return rec.response / rec.trials - mu;
    }
    return rec.response - mu;
}

// The residual times the root of the weight, over the root of the variance at the mean: weight 4,
// response 7, mean 5 and variance 4 give 2 * 2 / 2 = 2. The second argument of the variance
// depends on the distribution.
double ScorePass::pearson(const QVADDRowRecord &rec, double mu) const {
    const QVADDEngine *e = e_;
    const uint32_t dist = e->distCode;
    if ((rec.flags & QVROW_WEIGHT_BAD) || (rec.flags & QVROW_RESPONSE_MISSING) || qvIsMissing(mu))
        return qvMissing();
    if (dist == QVADD_DIST_BINOMIAL && (rec.flags & QVROW_NO_RESIDUAL)) return qvMissing();
    const double wt = rec.weight;
    // Written as a negation so that a NaN weight is refused too.
    if (!(wt > 0.0)) return qvMissing();
    const double r =
        dist == QVADD_DIST_BINOMIAL ? rec.response / rec.trials - mu : rec.response - mu;
    double a = k_.a;
    if (dist == QVADD_DIST_BINOMIAL) a = rec.trials;
    // Here the weight enters through the variance argument, which is why the negative binomial
    // result below is not multiplied by its root again.
    if (dist == QVADD_DIST_NEG_BIN) a = k_.v / wt;
    double V;
    // Below logFloor the variance is set to the floor and the variance function is not called. A
    // mean of 0 therefore still gives a residual, while a negative one gives missing.
    if (dist == QVADD_DIST_TWEEDIE && mu < e->logFloor) {
        if (mu < 0.0) return qvMissing();
        V = e->logFloor;
    } else {
        V = e->family.variance(mu, a);
    }
    if (qvIsMissing(V) || !(V > 0.0)) return qvMissing();
    if (dist == QVADD_DIST_NEG_BIN) return r / std::sqrt(V);
    return std::sqrt(wt) * r / std::sqrt(V);
}

// Splits the spline part of the linear predictor into one sum per term. The limits stay on the
// linear scale, unlike the row's own limits, which go through the inverse link. Needs quadForms to
// have filled `qt` for the same row.
void ScorePass::termComponents(const double *x, const double *qt) {
    const QVADDEngine *e = e_;
    const double *b = e->coefficients;
    const double *cov = e->covariance;
    int32_t c = splineAt_;
    for (int32_t t = 0; t < nTerms_; ++t) {
        const QVADDTerm &term = e->terms[t];
        const QVADDSplineBasis *basis = term.basis;
        // Such a term contributes exactly nothing, so its values are 0 rather than missing, and
        // `c` stays where it is.
        if (term.basisDim == 0 || !basis || basis->skipped) {
            f_[t] = 0.0;
            if (needs_.se) se_[t] = 0.0;
            if (needs_.limits) lo_[t] = hi_[t] = 0.0;
            continue;
        }
        const int32_t kt = basis->nKept;
        const double f = matDot(b + c, x + c, kt);
        f_[t] = f;
        if (needs_.se) {
            // quadForms runs only when there is a covariance; without one `qt` holds nothing for
            // this row and must not be read.
            const double s = cov ? splineSe(qt[t], k_) : qvMissing();
            se_[t] = s;
            if (needs_.limits) {
                // With f = 0.5, s = 0.1 and z = 1.96 the limits are 0.304 and 0.696.
                lo_[t] = qvIsMissing(s) ? qvMissing() : f - k_.z * s;
                hi_[t] = qvIsMissing(s) ? qvMissing() : f + k_.z * s;
            }
        }
        c += kt;
    }
}

// Fills the one output row that the pass reuses for every input row. A path that leaves early must
// therefore overwrite the slots, or the row before would show through.
void ScorePass::scoreRow(const QVADDRowRecord &rec) {
    QVADDEngine *e = e_;
    QVADDRowCursor &cur = cursor_;
    const QVADDFamily &fam = e->family;
    double *out = slots_;
    // Copied before the flags are looked at, so a row that cannot be scored keeps its carried
    // columns.
    if (carry_ > 0 && e->model && e->model->carryLayout != 0)
        std::memcpy(w_->outRow, cur.inputRow + e->model->carryOffset, static_cast<size_t>(carry_));
    const double missing = qvMissing();
    const auto allMissing = [&] {
        for (int64_t i = 0; i < n_; ++i) out[i] = missing;
    };
    // Either flag bit makes every slot missing, but run() still appends the row, which keeps
    // output rows in step with input rows.
    if (rec.flags & (0x20u | 0x80u)) return allMissing();

    double *x = w_->result->row;
    const char *parms = cur.inputRow + (e->model ? e->model->parmOffset : 0);
    if (form_ == QVADDRowForm::Intercept)
        x[0] = 1.0;
    else if (classRows_)
        qvaddRowParmsClass(w_, K_, parms);
    else
        qvaddRowParmsDense(w_, K_, parms);
    if (spline_) {
        qvaddSplinePart(x + splineAt_, cur.storeRow, allKept_, e);
        if (qvaddAnyMissing(x, K_)) return allMissing();
    }
    double eta = matDot(e->coefficients, x, K_);
    if (qvaddNotFinite(eta)) return allMissing();
    if (e->offsetVar) eta += rec.offset;
    w_->result->eta = eta;

    double mu = missing, se = missing, lo = missing, hi = missing;
    if (needs_.mean) mu = fam.linkInverse(eta);
    bool seFailed = false;
    if (needs_.se) {
        // Without a covariance only the errors and limits stay missing; the predictor and the mean
        // are still written.
        if (!e->covariance) {
            seFailed = true;
        } else {
            // With per-term columns the terms' blocks come from the same walk.
            const double q = byTerm_ ? quadForms(e, x, e->covariance, K_, splineAt_, qt_)
                                     : matPackedQuadForm(x, e->covariance, K_, 1);
            // The spline forms scale the quadratic form by the dispersion and check for overflow;
            // the parametric form takes its root unscaled.
            if (spline_) {
                se = splineSe(q, k_);
                seFailed = qvIsMissing(se);
            } else {
                se = q > 0.0 ? std::sqrt(q) : 0.0;
                // A NaN form fails the comparison above and would pass as an error of 0, so the
                // form itself is tested.
                seFailed = qvaddNotFinite(q);
                if (seFailed) se = missing;
            }
        }
    }
    if (needs_.limits && !seFailed) {
        // The interval is built around the linear predictor, offset included, and each end is then
        // mapped to the mean scale. An end that checkMeanLimit rejects becomes missing on its own.
        lo = fam.linkInverse(eta - k_.z * se);
        hi = fam.linkInverse(eta + k_.z * se);
        if (!qvIsMissing(lo) && !fam.checkMeanLimit(lo)) lo = missing;
        if (!qvIsMissing(hi) && !fam.checkMeanLimit(hi)) hi = missing;
        if (!qvIsMissing(mu)) {
            // A decreasing inverse link turns the ends round. With 1/eta, eta = 2 and a half-width
            // of 0.5, `lo` is 0.667, above the mean of 0.5, and `hi` is 0.4, so they swap. If `lo`
            // is missing, `hi` decides, and the missing value moves to the upper end.
            const bool swap = !qvIsMissing(lo) ? lo > mu : (!qvIsMissing(hi) && hi < mu);
            if (swap) {
                const double t = lo;
                lo = hi;
                hi = t;
            }
        }
    }
    // Comes after the quadratic form above, which fills qt_.
    if (byTerm_) termComponents(x, qt_);

    for (int64_t i = 0; i < n_; ++i) {
        const uint32_t code = e->scoreItems[i].code;
        const double *terms = nullptr;
        switch (code) {
        case QVADD_SCORE_XBETA:
            out[i] = eta;
            terms = f_;
            break;
        case QVADD_SCORE_PRED: out[i] = mu; break;
        case QVADD_SCORE_LOWER:
            out[i] = lo;
            terms = lo_;
            break;
        case QVADD_SCORE_UPPER:
            out[i] = hi;
            terms = hi_;
            break;
        case QVADD_SCORE_RESID: out[i] = rawResid(rec, mu); break;
        case QVADD_SCORE_PEARS: out[i] = pearson(rec, mu); break;
        case QVADD_SCORE_STDXB:
            out[i] = se;
            terms = se_;
            break;
        default: break;
        }
        // The entry's own slot holds the value for the whole row and the next nTerms_ slots the
        // terms: with 2 terms, an entry at 4 fills 5 and 6 and the walk goes on at 7. The request
        // check in run() guarantees the room.
        if (byTerm_ && terms) {
            std::memcpy(out + i + 1, terms, sizeof(double) * static_cast<size_t>(nTerms_));
            i += nTerms_;
        }
    }
}

void ScorePass::close() { qvaddCloseRowStore(w_->outStore); }

QVStatus ScorePass::run() {
    QVADDEngine *e = e_;
    // A request that a per-term body would write past is refused before anything is made.
    if (!qvaddScoreRequestFits(e, e->scoreItems, e->scoreItems ? e->scoreCount : 0, e->scoreKept))
        return QV_ERR_BAD_ATTRIBUTE;
    const QVStatus s = open();
    if (s != QV_OK) return s;
    // Tested after open(), so a worker has its output row and store ready even when there is no
    // input.
    if (e->inputRows == 0) return QV_OK;

    // Has to follow open(), which settles byTerm_ and with it the stride through the request.
    needs_ = needsOf(e, byTerm_);
    k_ = constantsOf(e);
    splineAt_ = form_ == QVADDRowForm::Intercept ? 1 : e->nParmActive;
    // The mask has one character per design column; only the part behind the parametric columns
    // matters here.
    allKept_ =
        !e->colMask || qvaddBytesAllEqual('1', e->colMask + e->nParmCols, e->nCols - e->nParmCols);
    if (qvaddRowCursorOpen(w_, &cursor_, spline_) != QV_OK) return 1;
    QVADDRowCursor &c = cursor_;
    QVADDRowRecord &rec = w_->result->record;
    QVRowStore *store = w_->outStore;
    // Null unless the parametric columns come from effect entries, which also switches off the
    // scaling below.
    QVADDEffectLevel *levels = classRows_ ? w_->result->effectLevels : nullptr;
    for (;;) {
        const int64_t rows = qvaddRowCursorNext(w_, &c);
        if (rows == 0) break;
        if (rows < 0) return 1;
        for (int64_t r = 0; r < rows; ++r, qvaddRowCursorAdvance(w_, &c)) {
            qvaddRowCursorFill(&c, &rec, levels);
            if (levels && w_->engine->parmScaled) qvaddScaleLevels(w_->engine, levels);
            scoreRow(rec);
            // A row the store refuses would be lost while the pass reports success.
            if (store && store->reader.table->qvRowAppend(&store->reader, w_->outRow) != QV_OK)
                return QVADD_STATUS_RESOURCE;
        }
    }
    // Reached only when every block was read and every row accepted.
    close();
    return QV_OK;
}

} // namespace

// Cuts a store back to the rows actually written: 90 written out of 100 held leaves 90. A store
// with no written rows, or one that cannot answer the queries, is left as it is.
void qvaddCloseRowStore(QVRowStore *s) {
    if (!s) return;
    uint64_t written = 0, stored = 0;
    if (!rowQuery(&s->reader, QVROWQ_KEPT, &written) || written == 0) return;
    if (!rowQuery(&s->reader, QVROWQ_ROWS, &stored)) return;
    if (written < stored && s->reader.table->qvRowTruncate)
        s->reader.table->qvRowTruncate(&s->reader, written);
}

// True when each code with term columns has its whole run of slots inside the request. Without
// per-term output or active spline terms each entry takes one slot, so any length fits.
bool qvaddScoreRequestFits(const QVADDEngine *e, const QVADDScoreItem *items, uint64_t n,
                           uint32_t byTerm) {
    // A count without an array is refused before anything is read through the null pointer.
    if (n > 0 && !items) return false;
    if (byTerm == 0 || !splineModel(e)) return true;
    const uint64_t terms = static_cast<uint64_t>(e->termCount);
    for (uint64_t i = 0; i < n;) {
        if (!hasTermColumns(items[i].code)) {
            ++i;
            continue;
        }
        // The entry and its run of term slots must all lie within the request.
        if (terms >= n - i) return false;
        // With 2 terms and XBETA first, a request of 3 slots passes and ends here at 3, while one
        // of 2 slots was refused above. As i stays below n, the difference n - i cannot wrap.
        i += terms + 1;
    }
    return true;
}

// The factor by which the spline bodies multiply a quadratic form. For the negative binomial it is
// 1, since there the parameter serves as the family's own k. A missing parameter is handed back
// and makes the standard error missing in splineSe.
double qvaddDispersionFactor(const QVADDEngine *e) {
    if (!e->hasScale || e->distCode == QVADD_DIST_NEG_BIN) return 1.0;
    double v = e->scaleFixed;
    if (qvIsMissing(v))
        v = e->coefficients && e->nParms > e->nCoef ? e->coefficients[e->nCoef] : qvMissing();
    if (qvIsMissing(v)) return v;
    // The gamma parameter acts as a shape, so it is inverted: 4 gives a factor of 0.25.
    return e->distCode == QVADD_DIST_GAMMA ? 1.0 / v : v;
}

// The quadratic form of the diagonal block of m rows that starts at index o of a packed lower
// triangle. `x` is counted from the start of the block, not of the matrix. An empty block gives 0.
double qvaddQuadFormPacked(const double *x, const double *A, int64_t o, int64_t m) {
    if (m < 1) return 0.0;
    double sum = 0.0;
    for (int64_t i = 0; i < m; ++i) {
        const int64_t r = o + i;
        // Row r starts at r(r + 1)/2 and the block's first column lies o further on. For o = 2 and
        // i = 1, r is 3 and `row` points at entry 8, with the diagonal at entry 9.
        const double *row = A + r * (r + 1) / 2 + o;
        const double xi = x[i];
        double off = 0.0;
        for (int64_t j = 0; j < i; ++j) off += row[j] * x[j];
        sum += xi * (2.0 * off + row[i] * xi);
    }
    return sum;
}

QVStatus qvaddWorkerStoreCreate(QVADDWorker *w, uint64_t rowBytes, uint64_t expectedRows,
                                QVRowStore **out) {
    *out = nullptr;
    QVADDEngine *e = w->engine;
    // The row source is made once and kept on the worker, so later calls only create a store from
    // it.
    if (!w->rowSource) {
        auto *ext = reinterpret_cast<QVReaderExtension *>(e->readerExt);
        if (!ext || !ext->qvRowSourceCreate) return QVADD_STATUS_RESOURCE;
        // The workers share the one sibling: its sources are made one at a time.
        static std::mutex sourceLock;
        {
            // Held for the creation alone; the store itself is made outside the lock from the
            // worker's own source.
            std::lock_guard<std::mutex> hold(sourceLock);
            w->rowSource = ext->qvRowSourceCreate(ext, 0);
        }
        if (!w->rowSource) return QVADD_STATUS_RESOURCE;
    }
    const QVRowSourceTable *t = w->rowSource->table;
    // Counts as success with *out still null, so callers must test the pointer as well as the
    // status.
    if (!t || !t->qvRowStoreCreate) return QV_OK; // a source without stores
    QVRowStoreDesc desc{};
    desc.rowBytes = rowBytes;
    desc.expectedRows = expectedRows;
    desc.kind = e->mode == QVADD_MODE_DATA_NODE ? QVROWSTORE_KIND_DATA_NODE : QVROWSTORE_KIND_LOCAL;
    // Passed on only as a pair; with one of them unset, both fields keep their zero value.
    if (e->scoreOutput[0] && e->scoreOutput[1]) {
        desc.parm1 = e->scoreOutput[0];
        desc.parm2 = e->scoreOutput[1];
    }
    *out = t->qvRowStoreCreate(w->rowSource, &desc);
    return *out ? QV_OK : QVADD_STATUS_RESOURCE;
}

// The three entry points differ only in the row form, which settles how x is built and whether the
// store of spline rows is read.
QVStatus qvaddTask29Score(QVADDWorker *w) { return ScorePass(w, QVADDRowForm::Parametric).run(); }
QVStatus qvaddTask29ScoreSmoothIntercept(QVADDWorker *w) {
    return ScorePass(w, QVADDRowForm::Intercept).run();
}
QVStatus qvaddTask29ScoreSmooth(QVADDWorker *w) {
    return ScorePass(w, QVADDRowForm::General).run();
}

// Coordinator and data nodes run through the same sequence of broadcasts and flag sums, so a call
// added or skipped on one side would put the two out of step. In other modes the request is
// already in place and nothing is done.
QVStatus qvaddTask29Setup(QVADDInstance *instance) {
    QVADDEngine *e = instance ? instance->engine : nullptr;
    if (!e) return QVADD_STATUS_RESOURCE;
    const bool node = e->mode == QVADD_MODE_DATA_NODE;
    if (!node && e->mode != QVADD_MODE_COORDINATOR) return QV_OK;
    if (!node &&
        !qvaddScoreRequestFits(e, e->scoreItems, e->scoreItems ? e->scoreCount : 0, e->scoreKept))
        return QV_ERR_BAD_ATTRIBUTE;

    qvaddNodeBroadcast(e, &e->scoreAlpha, 1, QVADD_NODE_DOUBLE);
    int32_t n = static_cast<int32_t>(e->scoreItems ? e->scoreCount : 0);
    qvaddNodeBroadcast(e, &n, 1, QVADD_NODE_INT32);
    int32_t byTerm = static_cast<int32_t>(e->scoreKept);
    qvaddNodeBroadcast(e, &byTerm, 1, QVADD_NODE_INT32);
    int32_t fail = 0;
    if (node) {
        e->scoreKept = static_cast<uint32_t>(byTerm);
        qvaddPoolRelease(e->pool, e->scoreItems);
        // The count stays 0 until the new array exists, so a failed allocation does not leave a
        // length without its entries.
        e->scoreCount = 0;
        if (n > 0) {
            e->scoreItems = qvaddPoolArray<QVADDScoreItem>(e->pool, n);
            if (e->scoreItems)
                e->scoreCount = static_cast<uint32_t>(n);
            else
                fail = 1;
        }
    }
    // Every process learns of a node's failed allocation before the arrays travel.
    if (qvaddNodeFlagSum(e, fail) != 0) return QVADD_MSG_OUT_OF_MEMORY;
    bool covNeeded = false;
    for (int32_t i = 0; i < n; ++i) {
        // The two fields travel through signed 32-bit copies and are written back, which leaves
        // the coordinator's entries unchanged.
        int32_t fields[2] = {static_cast<int32_t>(e->scoreItems[i].code),
                             static_cast<int32_t>(e->scoreItems[i].term)};
        qvaddNodeBroadcast(e, &fields[0], 1, QVADD_NODE_INT32);
        qvaddNodeBroadcast(e, &fields[1], 1, QVADD_NODE_INT32);
        e->scoreItems[i].code = static_cast<uint32_t>(fields[0]);
        e->scoreItems[i].term = static_cast<uint32_t>(fields[1]);
    }
    // Each process derives the flag from the request it now holds, so all of them take the same
    // branches below without sending it.
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t c = e->scoreItems[i].code;
        if (c == QVADD_SCORE_LOWER || c == QVADD_SCORE_UPPER || c == QVADD_SCORE_STDXB)
            covNeeded = true;
    }
    // A node can check the request only once its entries have arrived; the bodies rely on the
    // check to stay inside the output row.
    if (node && !qvaddScoreRequestFits(e, e->scoreItems, e->scoreCount, e->scoreKept))
        return QV_ERR_BAD_ATTRIBUTE;

    const int64_t p = e->nCoef > 0 ? e->nCoef : 0;
    const int64_t packed = p * (p + 1) / 2;
    // Bounds the packed length below 2^31: 65535 coefficients give 2147450880 entries and pass,
    // 65536 give 2147516416 and do not.
    if (covNeeded && packed >= (int64_t{1} << 31)) return QVADD_MSG_OUT_OF_MEMORY;
    if (node) {
        if (covNeeded) {
            qvaddPoolRelease(e->pool, e->covariance);
            e->covariance = qvaddPoolArray<double>(e->pool, packed > 0 ? packed : 1);
            if (!e->covariance) fail = 1;
        }
        // An existing coefficient vector is kept and overwritten by the broadcast, whereas the
        // covariance above is allocated afresh.
        if (!e->coefficients && e->nParms > 0) {
            e->coefficients = qvaddPoolArray<double>(e->workPool, e->nParms);
            if (!e->coefficients) fail = 1;
        }
    }
    // A second agreement, as the arrays allocated since the first one may have failed on a single
    // node; all processes then stop before the large broadcasts.
    if (qvaddNodeFlagSum(e, fail) != 0) return QVADD_MSG_OUT_OF_MEMORY;
    if (covNeeded) qvaddNodeBroadcast(e, e->covariance, packed, QVADD_NODE_DOUBLE);
    qvaddNodeBroadcast(e, e->coefficients, e->coefficients ? e->nParms : 0, QVADD_NODE_DOUBLE);
    return QV_OK;
}
