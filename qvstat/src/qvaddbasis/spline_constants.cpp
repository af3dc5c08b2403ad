// Per-term constants of a thin-plate spline term: the null-space size M = C(m + d - 1, d) and
// the constant of the radial function eta.
//
// Sources: Duchon (1977), "Splines minimizing rotation-invariant semi-norms in Sobolev spaces",
// Lecture Notes in Mathematics 571, 85-100; Wahba (1990), Spline Models for Observational Data,
// SIAM (the constant of eta).
#include <cmath>

#include "qvadd_messages.h"
#include "qvadd_radial.h"
#include "qvconst.h"
#include "qvmissing.h"
#include "qvsf.h"

int64_t qvaddNullSpaceSize(int32_t m, int32_t d) {
    if (m < 1 || d < 1) return -1;
    // C(n, i + 1) = C(n, i) (n - i) / (i + 1) is a whole number at every step.
    const int64_t n = static_cast<int64_t>(m) + d - 1;
    const int64_t r = d < m - 1 ? d : m - 1;
    unsigned __int128 c = 1;
    for (int64_t i = 0; i < r; ++i) {
        c = c * static_cast<unsigned __int128>(n - i) / static_cast<unsigned __int128>(i + 1);
        if (c > INT32_MAX) return -1;
    }
    return static_cast<int64_t>(c);
}

int32_t qvaddRadialConstant(int32_t m, int32_t d, double *c) {
    *c = qvMissing();
    if (!qvaddThinPlateOrder(m, d)) return 1;
    double gm = 0.0;
    if (sfGamma(static_cast<double>(m), &gm) != 0) return 1;
    double value = 0.0;
    if (d % 2 == 0) {
        double g2 = 0.0;
        // d is even here: d / 2 is exact.
        const int32_t h = d / 2;
        if (sfGamma(static_cast<double>(m - h + 1), &g2) != 0) return 1;
        value = 1.0 / (gm * g2 * std::ldexp(1.0, 2 * m - 1) * sfPow(qv::kPi, h));
        if ((m + 1 + h) % 2 != 0) value = -value;
    } else {
        // Gamma(d/2 - m) = Gamma(1/2) / ((1/2 - 1) (1/2 - 2) ... (1/2 - u)), u = (2m + 1 - d)/2,
        // and pi^(d/2) = pi^((d-1)/2) Gamma(1/2): the Gamma(1/2) of both cancel exactly.
        const int32_t u = (2 * m + 1 - d) / 2;
        double prod = 1.0;
        for (int32_t t = 1; t <= u; ++t) prod *= 0.5 - t;
        const int32_t h = (d - 1) / 2; // d is odd here: exact
        value = 1.0 / (prod * sfPow(qv::kPi, h) * std::ldexp(1.0, 2 * m) * gm);
    }
    if (!std::isfinite(value)) return 1;
    *c = value;
    return 0;
}

QVStatus qvaddSplineTermConstants(QVADDEngine *engine, QVADDTerm *term) {
    if (!engine || !term || !term->basis) return QV_OK;
    QVADDSplineBasis *b = term->basis;
    const int32_t m = term->penaltyOrder;
    const int32_t d = term->nCovariates;
    double c = 0.0;
    const int64_t M = qvaddNullSpaceSize(m, d);
    if (M < 1 || qvaddRadialConstant(m, d, &c) != 0) {
        int32_t len = 0;
        const char *label = qvaddTermLabel(engine, term, &len);
        qvaddMessageIssue(engine, QVADD_SEV_ERROR, QVADD_MSG_BAD_ORDER, m, label ? len : 0,
                          label ? label : "");
        if (engine->status < QVADD_SEV_ERROR) engine->status = QVADD_SEV_ERROR;
        return 1;
    }
    b->nNull = static_cast<int32_t>(M);
    b->radialConst = c;
    return QV_OK;
}
