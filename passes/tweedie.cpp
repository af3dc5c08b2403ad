// Tweedie passes (distribution 9): the objective and gradient bodies that evaluate the
// negative log-likelihood from the exact density or its saddlepoint approximation and
// differentiate it in the coefficients (parametric body), the dispersion phi and the power p.
// Their merges are those of the other objective and gradient passes.
#include <cmath>

#include "dense_blas.h"
#include "passes/row_eval.h"
#include "qvadd_family.h"
#include "qvadd_host.h"
#include "qvadd_instance.h"
#include "qvadd_passes.h"
#include "qvadd_tweedie.h"

namespace {

enum class Body { Objective, Gradient };

// The family callbacks of one pass and where its derivatives go.
struct TweediePass {
    QVADDObsFn term, d1, dphi, dp;
    bool formPhi, formP;
    int64_t atPhi, atP; // entries of G_phi and G_p in the result vector
};

QVStatus tweedieBody(QVADDWorker *w, QVADDRowForm form, Body body) {
    QVADDRowEval ev;
    const QVStatus s = qvaddRowEvalBegin(w, &ev, form);
    if (s != QV_OK || !ev.rows) return s;
    QVADDEngine *e = w->engine;
    const QVADDFamily &f = e->family;
    QVADDWorkerResult *r = w->result;
    QVADDObs &obs = ev.obs;
    const int32_t K = ev.K;
    const bool spline = form != QVADDRowForm::Parametric;
    const bool grad = body == Body::Gradient;
    const int64_t size = static_cast<int64_t>(qvaddScratchSize(e, w->code));
    const auto coefAt = [e](int64_t k) {
        return e->coefficients && e->nParms > k ? e->coefficients[k] : qvMissing();
    };

    // phi: the fixed dispersion, else parameter K; p: parameter K + tweedieEstScale when it
    // is estimated, else the fixed power. A parameter the vector does not hold is missing,
    // and so is every term.
    const bool phiFromCoef = qvIsMissing(e->scaleFixed);
    obs.scale = phiFromCoef ? coefAt(K) : e->scaleFixed;
    const double p = e->tweedieEstPower ? coefAt(K + e->tweedieEstScale) : e->tweediePower;
    obs.power = p;
    obs.yShift = e->tweedieSaddleShift;
    obs.powerIsTwo = std::fabs(p - 2.0) < 1e-8 ? 1 : 0;

    TweediePass tp{};
    tp.formPhi = grad && phiFromCoef && (!spline || e->scaleMethod == QVADD_SCALE_LIKELIHOOD);
    tp.formP = grad && e->tweedieEstPower != 0;
    tp.atPhi = spline ? 1 : 1 + K;
    tp.atP = spline ? 1 + e->tweedieEstScale : 1 + K + e->tweedieEstScale;
    // Derivatives only inside the vector the merge reads.
    tp.formPhi = tp.formPhi && tp.atPhi < size;
    tp.formP = tp.formP && tp.atP < size && (tp.atP != tp.atPhi || !tp.formPhi);

    const bool pearson =
        body == Body::Objective && spline && w->code == QVADD_TASK_PEARSON_OBJECTIVE;
    QVADDTweedie req{};
    if (pearson) {
        tp.term = famTweediePearson;
    } else if (e->tweedieExact) {
        tp.term = famTweedieNegLogLik;
        tp.d1 = famTweedieNegLogLikD1;
        tp.dphi = famTweedieNegLogLikDScale;
        tp.dp = famTweedieNegLogLikDPower;
        uint32_t flags = QVADD_TW_DENSITY; // every body sums the term
        if (grad && !spline) flags |= QVADD_TW_D_MU;
        if (grad && e->tweedieEstScale) flags |= QVADD_TW_D_PHI;
        if (grad && e->tweedieEstPower) flags |= QVADD_TW_D_P;
        req.p = p;
        req.flags = flags;
        req.tolerance = e->logFloor;
        obs.tweedie = &req;
    } else {
        tp.term = famTweedieSaddleNegLogLik;
        tp.d1 = famTweedieSaddleD1;
        tp.dphi = famTweedieSaddleDScale;
        tp.dp = famTweedieSaddleDPower;
    }

    const bool coefGrad = grad && !spline;
    const QVADDLinkFn m1Of = f.linkInvD1;
    const double *x = r->row;
    double *G = w->scratch + 1;
    double S = 0.0, Sphi = 0.0, Sp = 0.0;
    bool badV = false, badG = false, badPhi = false, badP = false;
    const QVStatus read = qvaddRowEvalEach(w, &ev, [&](const QVADDRowRecord &rec) {
        const double freq = rec.freq;
        const double t = tp.term(&obs);
        if (qvaddNotFinite(t))
            badV = true;
        else
            S += t * freq;
        if (coefGrad) {
            const double a = freq * m1Of(obs.mu) * tp.d1(&obs);
            if (qvaddNotFinite(a))
                badG = true;
            else
                matAxpyInPlace(G, x, K, a);
        }
        if (tp.formPhi) {
            const double d = tp.dphi(&obs);
            if (qvaddNotFinite(d))
                badPhi = true;
            else
                Sphi += freq * d;
        }
        if (tp.formP) {
            const double d = tp.dp(&obs);
            if (qvaddNotFinite(d))
                badP = true;
            else
                Sp += freq * d;
        }
    });
    if (read != QV_OK) return read;
    // The positive sums become derivatives of V = -S.
    w->scratch[0] = badV ? qvMissing() : -S;
    if (coefGrad && K > 0) {
        const double minusOne = -1.0;
        const int32_t one = 1;
        dscal_(&K, &minusOne, G, &one);
        if (badG) G[0] = qvMissing();
    }
    if (tp.formPhi) w->scratch[tp.atPhi] = badPhi ? qvMissing() : -Sphi;
    if (tp.formP) w->scratch[tp.atP] = badP ? qvMissing() : -Sp;
    return QV_OK;
}

} // namespace

QVStatus qvaddTaskObjectiveParametricTweedie(QVADDWorker *w) {
    return tweedieBody(w, QVADDRowForm::Parametric, Body::Objective);
}
QVStatus qvaddTaskObjectiveSmoothInterceptTweedie(QVADDWorker *w) {
    return tweedieBody(w, QVADDRowForm::Intercept, Body::Objective);
}
QVStatus qvaddTaskObjectiveSmoothTweedie(QVADDWorker *w) {
    return tweedieBody(w, QVADDRowForm::General, Body::Objective);
}
QVStatus qvaddTaskGradientParametricTweedie(QVADDWorker *w) {
    return tweedieBody(w, QVADDRowForm::Parametric, Body::Gradient);
}
QVStatus qvaddTaskGradientSmoothInterceptTweedie(QVADDWorker *w) {
    return tweedieBody(w, QVADDRowForm::Intercept, Body::Gradient);
}
QVStatus qvaddTaskGradientSmoothTweedie(QVADDWorker *w) {
    return tweedieBody(w, QVADDRowForm::General, Body::Gradient);
}
