// The term walk shared by the smoothing summary, the fit statistics and the tests of the
// smooth components: every term record in order, with its first column and smoothing
// parameter, and the working matrices these steps read.
#ifndef QVSTAT_SUMMARY_TERMS_H
#define QVSTAT_SUMMARY_TERMS_H

#include <cstdint>

#include "qvadd_engine.h"
#include "qvadd_fit.h"
#include "qvadd_instance.h"
#include "qvmissing.h"

// One term record of the walk. `first` is the column cursor (nParmActive, then advanced by
// each term's kept columns; a term without basis or a skipped one takes none). `estimated`:
// no fixed smoothing parameter; `lambda` is the fixed value or, for a term with a basis that
// is not skipped, qvaddSafeExp of the next rho entry (missing beyond nSmooth entries).
struct QVADDSummaryTerm {
    int32_t index;
    QVADDTerm *term;
    QVADDSplineBasis *basis;
    int32_t first;
    bool estimated;
    double lambda;
};

// Calls f(const QVADDSummaryTerm &) for every term record that has a basis record.
template <class F> void qvaddSummaryTermWalk(QVADDEngine *e, F &&f) {
    if (!e->terms) return;
    int32_t c = e->nParmActive;
    int32_t r = 0;
    for (int32_t t = 0; t < e->termCount; ++t) {
        QVADDTerm &term = e->terms[t];
        if (!term.basis) continue;
        QVADDSplineBasis &b = *term.basis;
        QVADDSummaryTerm s{t, &term, &b, c, qvIsMissing(term.fixedLambda) != 0, term.fixedLambda};
        const bool active = term.basisDim != 0 && !b.skipped;
        if (s.estimated) {
            if (active) {
                double rho = e->rho && r < e->nSmooth ? e->rho[r] : qvMissing();
                if (e->rhoShift && r < e->nSmooth && !qvIsMissing(rho)) rho += e->rhoShift[r];
                s.lambda = qvaddSafeExp(rho);
                ++r;
            } else {
                s.lambda = 0.0;
            }
        }
        if (active) c += b.nKept;
        f(static_cast<const QVADDSummaryTerm &>(s));
    }
}

// W of the summary and the statistics: the inner fit's last Hessian on the outer route,
// worker 0's summed working cross products (tasks 21/22) on the performance route.
inline const double *qvaddSummaryWorker0Packed(const QVADDEngine *e) {
    if (!e->workers || e->threadCount < 1 || !e->workers[0].result) return nullptr;
    return e->workers[0].result->packed;
}
inline const double *qvaddSummaryW(const QVADDEngine *e) {
    return e->fitRoute == 0 ? e->hessOut : qvaddSummaryWorker0Packed(e);
}

// The factor of V in the covariance and the tests: the outer route's inner objective is
// -2 log L, whose Hessian is twice the information.
inline double qvaddSummaryVFactor(const QVADDEngine *e) { return e->fitRoute == 0 ? 2.0 : 1.0; }

// Degrees of freedom below which nothing is estimated or tested: an estimated dispersion with
// fewer for error (and every standard error, test and limit that rests on it), a term's test
// with fewer for the term. At 0.027 df a chi-square statistic equal to its own mean is already
// significant at 5%: such a test says nothing about the data.
inline constexpr double kQvaddDfFloor = 0.05;

// Whether the fit estimates a dispersion (normal, gamma, inverse Gaussian, Tweedie) with fewer
// than kQvaddDfFloor degrees of freedom for error.
inline bool qvaddWithoutErrorDf(const QVADDEngine *e) {
    const uint32_t d = e->distCode;
    const bool dispersion = d == QVADD_DIST_NORMAL || d == QVADD_DIST_GAMMA ||
                            d == QVADD_DIST_INV_GAUSS || d == QVADD_DIST_TWEEDIE;
    return dispersion && e->hasScale && qvIsMissing(e->scaleFixed) && !qvIsMissing(e->residualDf) &&
           e->residualDf < kQvaddDfFloor;
}

// engine->work of at least n doubles from the work pool (reallocated when smaller). False
// when it cannot be had (the old area is gone then).
bool qvaddSummaryWorkEnsure(QVADDEngine *e, uint64_t n);

#endif
