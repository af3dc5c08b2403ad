// The smoothing summary and the fit statistics of a smooth fit: per term the smoothing
// parameter, the effective degrees of freedom (the term's share of trace(F), F = V W) and the
// penalty value; the covariance and the family-parameter rows; the model's degrees of
// freedom from trace(F) and trace(F F), the likelihood statistics and each term's second
// degrees of freedom 2 tr(F_t) - tr((F F)_t).
//
// Sources: Wood (2006), Generalized Additive Models: An Introduction with R (effective degrees
// of freedom tr(F)); Hastie and Tibshirani (1990), Generalized Additive Models, Chapman & Hall
// (2 tr(F) - tr(FF)).
#include <cmath>
#include <cstring>

#include "qvadd_fit.h"
#include "qvadd_host.h"
#include "qvadd_inner.h"
#include "qvadd_instance.h"
#include "qvadd_messages.h"
#include "qvadd_summary.h"
#include "qvconst.h"
#include "qvmat_packed.h"
#include "qvmissing.h"
#include "summary_terms.h"

namespace {

bool given(double v) { return !qvIsMissing(v); }

int64_t packedSize(int64_t n) { return n * (n + 1) / 2; }

// A variance read from a packed matrix: missing unless above the smallest normal number.
double usableVariance(const double *m, int64_t at) {
    if (!m) return qvMissing();
    const double v = m[at];
    return given(v) && v > qv::kSmallestNormalDec ? v : qvMissing();
}

// lambda b'Sb of the term whose penalized coefficients start at `first`.
double termPenalty(const QVADDEngine *e, const QVADDSplineBasis &b, int32_t first, double lambda) {
    QVADDPenaltyTerm t{};
    t.S = b.usedPenalty;
    t.first = first;
    t.m = b.nPenKept;
    return lambda * qvaddPenaltyQuad(t, e->coefficients);
}

// The dispersion or shape row.
void scaleRow(QVADDEngine *e, const double *V, int32_t K) {
    if (!e->hasScale) return;
    if (given(e->scaleFixed)) {
        e->scaleEstimate = e->scaleFixed;
        e->scaleStdErr = qvMissing();
        e->scaleDf = 0.0;
        return;
    }
    const double est = e->coefficients[K];
    double v = qvMissing();
    if (e->shapeInParms) {
        // The shape's variance from V, doubled as the covariance is.
        if (V && given(V[packedSize(K) + K])) v = qvaddSummaryVFactor(e) * V[packedSize(K) + K];
    } else if (e->scaleMethod == QVADD_SCALE_LIKELIHOOD) {
        v = usableVariance(e->familyHessOut, 0);
    }
    e->scaleEstimate = est;
    e->scaleStdErr = v;
    if (qvIsMissing(v)) {
        e->scaleDf = 0.0;
    } else if (est < 0.0 || (est == 0.0 && e->distCode != QVADD_DIST_NEG_BIN) || v <= 0.0) {
        e->scaleStdErr = 0.0;
        e->scaleDf = 0.0;
    } else {
        e->scaleStdErr = std::sqrt(v);
        e->scaleDf = 1.0;
    }
}

// The Tweedie power row.
void powerRow(QVADDEngine *e, int32_t K) {
    if (e->distCode != QVADD_DIST_TWEEDIE) return;
    if (!e->tweedieEstPower) {
        e->powerEstimate = e->tweediePower;
        e->powerStdErr = qvMissing();
        e->powerDf = 0.0;
        return;
    }
    const int32_t j = e->tweedieEstScale ? 1 : 0;
    const double est = e->estimates[K + j];
    const double v = usableVariance(e->familyHessOut, static_cast<int64_t>(j) * (j + 3) / 2);
    e->powerEstimate = est;
    e->powerStdErr = v;
    if (qvIsMissing(v) || est < 0.0) {
        e->powerStdErr = qvMissing();
        e->powerDf = 0.0;
    } else {
        e->powerStdErr = std::sqrt(v);
        e->powerDf = 1.0;
    }
}

// A fit without degrees of freedom for error (the spline terms take up the data): the estimated
// dispersion, the covariance and the likelihood statistics that rest on it are missing, and
// the fit says so.
void clearWithoutErrorDf(QVADDEngine *e, int64_t packed) {
    qvaddClearDispersionDependents(e, packed);
    e->penLogLik = e->aic = e->aicc = e->bic = qvMissing();
    qvaddMessageIssue(e, QVADD_SEV_NOTE, QVADD_MSG_SPLINE_NO_ERROR_DF, e->residualDf, kQvaddDfFloor,
                      e->nObs, e->edfTotal);
}

// An effective degrees of freedom is a trace of a projection-like matrix: it lies between 0 and
// the number of parameters, up to rounding of this share of the count (with 1 added so that a
// term of few parameters keeps an absolute slack).
constexpr double kEdfSlack = 1e-6;

bool edfOutside(double edf, int32_t parameters) {
    const double slack = kEdfSlack * (1.0 + parameters);
    return std::isfinite(edf) && (edf < -slack || edf > parameters + slack);
}

// A term's effective degrees of freedom: the diagonal of V W over its kept columns, or the
// count of its swept columns when nothing is penalized.
double termEdf(const QVADDEngine *e, const QVADDSummaryTerm &t, const double *W, const double *V,
               int32_t K) {
    const char *marks = e->pivotFlags;
    double edf = 0.0;
    const bool counted = e->allUnpenalized && !t.estimated;
    for (int32_t c = t.first; c < t.first + t.basis->nKept; ++c) {
        if (marks && marks[c] == '0') continue;
        if (counted) {
            edf += (!marks || marks[c] == '1') ? 1.0 : 0.0;
        } else {
            edf += matPackedRowsDot(W + packedSize(c), c, V + packedSize(c), c, K);
        }
    }
    return edf;
}

// A fit whose term has degrees of freedom outside their range has broken down numerically: it
// is refused, with the term and the value named.
int32_t refuseEdf(QVADDEngine *e, QVADDTerm *term, double edf, int32_t parameters) {
    int32_t len = 0;
    const char *label = qvaddTermLabel(e, term, &len);
    qvaddMessageIssue(e, QVADD_SEV_ERROR, QVADD_MSG_TERM_EDF_OUTSIDE, label ? len : 0,
                      label ? label : "", edf, parameters);
    e->fitStatus = QVADD_MSG_TERM_EDF_OUTSIDE;
    return QVADD_SUMMARY_EDF_OUTSIDE;
}

} // namespace

int32_t qvaddSmoothingSummary(QVADDEngine *e) {
    if (!e) return QVADD_SUMMARY_NO_MEMORY;
    const int32_t K = e->nCoef;
    const int64_t packed = packedSize(K);

    // Estimates and a fresh covariance block.
    e->estimates = e->coefficients;
    qvaddPoolRelease(e->pool, e->covariance);
    e->covariance = qvaddPoolArray<double>(e->pool, packed > 0 ? packed : 1);
    if (!e->covariance) return QVADD_SUMMARY_NO_MEMORY;

    const double *W = qvaddSummaryW(e);
    const double *V = e->penHess;

    // The covariance: V's leading block, doubled on the outer route.
    if (!V) {
        for (int64_t i = 0; i < packed; ++i) e->covariance[i] = qvMissing();
    } else {
        const double f = qvaddSummaryVFactor(e);
        for (int64_t i = 0; i < packed; ++i) e->covariance[i] = f * V[i];
    }

    // The terms.
    const bool complete = W && V;
    QVADDTerm *outside = nullptr;
    double outsideEdf = 0.0;
    int32_t outsideParms = 0;
    qvaddSummaryTermWalk(e, [&](const QVADDSummaryTerm &t) {
        QVADDSplineBasis &b = *t.basis;
        if (t.term->basisDim == 0) {
            b.lambda = qvMissing();
            b.penaltyValue = qvMissing();
            b.edf = complete ? 0.0 : qvMissing();
            return;
        }
        if (b.skipped) {
            b.lambda = t.estimated ? 0.0 : t.lambda;
            b.penaltyValue = complete ? 0.0 : qvMissing();
            b.edf = complete ? 0.0 : qvMissing();
            return;
        }
        b.lambda = t.lambda;
        if (!complete) {
            b.penaltyValue = qvMissing();
            b.edf = qvMissing();
            return;
        }
        const char *marks = e->pivotFlags;
        for (int32_t c = t.first; c < t.first + b.nKept; ++c)
            if (marks && marks[c] == '0') e->coefficients[c] = 0.0;
        b.penaltyValue = termPenalty(e, b, t.first + b.nUnpenKept, t.lambda);
        const double edf = termEdf(e, t, W, V, K);
        if (!outside && edfOutside(edf, b.nKept)) {
            outside = t.term;
            outsideEdf = edf;
            outsideParms = b.nKept;
        }
        b.edf = edf < 0.0 ? 0.0 : (edf > b.nKept ? static_cast<double>(b.nKept) : edf);
    });

    // Family-parameter rows.
    scaleRow(e, V, K);
    powerRow(e, K);
    return outside ? refuseEdf(e, outside, outsideEdf, outsideParms) : 0;
}

bool qvaddTermEdfOutside(QVADDEngine *e) {
    if (!e) return false;
    const double *W = qvaddSummaryW(e);
    const double *V = e->penHess;
    if (!W || !V) return false;
    bool outside = false;
    qvaddSummaryTermWalk(e, [&](const QVADDSummaryTerm &t) {
        if (outside || t.term->basisDim == 0 || t.basis->skipped) return;
        outside = edfOutside(termEdf(e, t, W, V, e->nCoef), t.basis->nKept);
    });
    return outside;
}

int32_t qvaddFitStatistics(QVADDEngine *e) {
    if (!e) return QVADD_SUMMARY_NO_MEMORY;
    const int32_t K = e->nCoef;
    const int64_t packed = packedSize(K);
    const double n = e->nObs;
    const double *W = qvaddSummaryW(e);
    const double *V = e->penHess;
    int32_t status = 0;

    // The penalty at the coefficients as they are now.
    e->penalty = qvaddPenaltySum(e);

    // Model degrees of freedom; G = W V W kept for the terms' second degrees of freedom.
    const double *G = nullptr;
    e->edfTotal = e->residualDf = qvMissing();
    if (W && V) {
        if (e->allUnpenalized) {
            e->edfTotal = e->nSwept + e->scaleDf + e->powerDf;
            e->residualDf = n - e->edfTotal;
        } else if (!qvaddSummaryWorkEnsure(e, static_cast<uint64_t>(packed + K))) {
            status = QVADD_SUMMARY_NO_MEMORY;
        } else {
            double *g = e->work;
            double *col = e->work + packed;
            for (int32_t j = 0; j < K; ++j) {
                // (V W)_{.j}, then G_ij = row i of W times it for every i >= j.
                for (int32_t k = 0; k < K; ++k)
                    col[k] = matPackedRowsDot(V + packedSize(k), k, W + packedSize(j), j, K);
                for (int32_t i = j; i < K; ++i)
                    g[packedSize(i) + j] = matPackedRowDot(W + packedSize(i), i, col, K);
            }
            G = g;
            const double t1 = matPackedTraceProduct(W, V, K);
            const double t2 = matPackedTraceProduct(V, G, K);
            double e2 = 2.0 * t1 - t2;
            if (e2 < 0.0) e2 = t1;
            e->edfTotal = t1 + e->scaleDf + e->powerDf;
            double r = n - e2 - e->scaleDf - e->powerDf;
            if (r < 0.0) r = n - e->edfTotal;
            e->residualDf = r > 0.0 ? r : 0.0;
        }
    }

    // Likelihood statistics.
    e->penLogLik = e->aic = e->aicc = e->bic = qvMissing();
    if (given(e->objValue) && given(e->penalty) && given(e->edfTotal)) {
        const double LL = e->objValue;
        const double k = e->edfTotal;
        e->penLogLik = LL - e->penalty / 2.0;
        e->aic = -2.0 * LL + 2.0 * k;
        e->aicc =
            n > k + 2.0 ? -2.0 * LL + 2.0 * n * k / (n - 1.0 - k) : -2.0 * LL + 2.0 * k * (k + 2.0);
        e->bic = -2.0 * LL + k * qvaddSafeLog(n);
    }

    if (qvaddWithoutErrorDf(e) && e->covariance) clearWithoutErrorDf(e, packed);

    // The final criterion.
    e->criterionFinal = e->criterionValue;

    // Second degrees of freedom of each term's test.
    const bool complete = W && V && (G || e->allUnpenalized);
    qvaddSummaryTermWalk(e, [&](const QVADDSummaryTerm &t) {
        QVADDSplineBasis &b = *t.basis;
        if (!complete) {
            b.testDf = qvMissing();
        } else if (t.term->basisDim == 0) {
            b.testDf = 0.0;
        } else if (e->allUnpenalized) {
            b.testDf = b.edf;
        } else {
            double s = 0.0;
            const char *marks = e->pivotFlags;
            for (int32_t c = t.first; c < t.first + b.nKept; ++c)
                if (!marks || marks[c] != '0')
                    s += matPackedRowsDot(G + packedSize(c), c, V + packedSize(c), c, K);
            const double e2 = 2.0 * b.edf - s;
            b.testDf = (e2 < 0.0 || e2 > b.nKept) ? b.edf : e2;
        }
    });
    return status;
}

void qvaddClearDispersionDependents(QVADDEngine *e, int64_t packed) {
    for (int64_t i = 0; i < packed; ++i) e->covariance[i] = qvMissing();
    e->scaleEstimate = e->scaleStdErr = qvMissing();
    e->scaleDf = 0.0;
    if (e->distCode == QVADD_DIST_TWEEDIE) {
        e->powerStdErr = qvMissing();
        e->powerDf = 0.0;
    }
}

bool qvaddSummaryWorkEnsure(QVADDEngine *e, uint64_t n) {
    if (e->work && e->workSize >= n) return true;
    qvaddPoolRelease(e->workPool, e->work);
    e->workSize = 0;
    e->work = qvaddPoolArray<double>(e->workPool, static_cast<int64_t>(n > 0 ? n : 1));
    if (!e->work) return false;
    e->workSize = n;
    return true;
}
