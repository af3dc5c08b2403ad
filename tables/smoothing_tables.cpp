// Result tables of the smooth components and the covariance: "SmoothingEstimates" (one row
// per spline term: degrees of freedom, smoothing parameter, penalty, basis sizes),
// "SmoothingTests" (the test of each component) and "Covariance" (over all columns, zero
// for the aliased ones). They show what the fit stored.
#include "qvadd_basis.h"
#include "qvadd_instance.h"
#include "qvadd_messages.h"
#include "qvadd_tables.h"

namespace {

const QVADDSplineBasis kNoBasis{};

const QVADDSplineBasis &basisOf(const QVADDTerm &term) {
    return term.basis ? *term.basis : kNoBasis;
}

// The component text of a term, message 84F with the term's label, in the text buffer.
const char16_t *componentText(QVADDEngine *engine, QVADDTerm *term, int64_t *length) {
    int32_t len = 0;
    const char *label = qvaddTermLabel(engine, term, &len);
    if (!label) len = 0;
    const char16_t *text = qvaddMessageText(engine, QVADD_MSG_SPLINE_COMPONENT, length, len, label);
    if (!text) *length = 0;
    return text;
}

// Factory, then the longest component text: both tables share their first column.
bool openComponents(QVADDEngine *engine, QVADDTableBuild &b, int64_t *width) {
    if (!engine || engine->termCount <= 0 || !engine->terms) return false;
    if (!b.open()) return false;
    *width = 0;
    for (int32_t i = 0; i < engine->termCount; ++i) {
        int64_t len = 0;
        componentText(engine, qvaddTableTerm(engine, i), &len);
        if (len > *width) *width = len;
    }
    return true;
}

bool labelled(QVADDEngine *engine, QVADDTableBuild &b, const char16_t *name, uint32_t label,
              uint32_t type, uint64_t width) {
    return b.column(name, qvaddMessageText(engine, label, nullptr), type, width);
}

void componentCell(QVADDEngine *engine, QVADDRowWriter &row, QVADDTerm *term) {
    int64_t len = 0;
    const char16_t *text = componentText(engine, term, &len);
    row.text(text, len);
}

} // namespace

QVTable *qvaddTableSmoothingEstimates(QVADDEngine *engine) {
    QVADDTableBuild b(engine);
    int64_t width = 0;
    if (!openComponents(engine, b, &width)) return nullptr;
    if (!b.createLabelled(u"SmoothingEstimates", QVADD_MSG_TITLE_SMOOTHING_ESTIMATES) ||
        !labelled(engine, b, u"Component", QVADD_MSG_COL_COMPONENT, QV_COL_TEXT,
                  static_cast<uint64_t>(width)) ||
        !labelled(engine, b, u"EDF", QVADD_MSG_COL_EDF, QV_COL_DOUBLE, 8) ||
        !labelled(engine, b, u"SParameter", QVADD_MSG_COL_SMOOTHING_PARM, QV_COL_DOUBLE, 8) ||
        !labelled(engine, b, u"Penalty", QVADD_MSG_COL_PENALTY, QV_COL_DOUBLE, 8) ||
        !labelled(engine, b, u"NParam", QVADD_MSG_COL_N_PARMS, QV_COL_INTEGER, 4) ||
        !labelled(engine, b, u"Rank", QVADD_MSG_COL_RANK, QV_COL_INTEGER, 4) ||
        !labelled(engine, b, u"NKnots", QVADD_MSG_COL_N_KNOTS, QV_COL_INTEGER, 4))
        return nullptr;
    QVADDRowWriter row(b.table());
    for (int32_t i = 0; i < engine->termCount; ++i) {
        QVADDTerm *term = qvaddTableTerm(engine, i);
        const QVADDSplineBasis &basis = basisOf(*term);
        componentCell(engine, row, term);
        row.number(basis.edf);
        row.number(basis.lambda);
        row.number(basis.penaltyValue);
        row.integer(basis.nCols);
        // A basis with more knots than the default dimension was reduced to its kept pairs.
        row.integer(basis.nKnots <= term->defaultDim ? basis.nKnots : basis.nEigen);
        row.integer(basis.nKnots);
        row.emit();
    }
    return b.finish();
}

QVTable *qvaddTableSmoothingTests(QVADDEngine *engine) {
    QVADDTableBuild b(engine);
    int64_t width = 0;
    if (!openComponents(engine, b, &width)) return nullptr;
    // A dispersion or power estimated with the coefficients calls for the F form.
    const bool f = engine->nParms > engine->nCoef;
    if (!b.createLabelled(u"SmoothingTests", QVADD_MSG_TITLE_SMOOTHING_TESTS) ||
        !labelled(engine, b, u"Component", QVADD_MSG_COL_COMPONENT, QV_COL_TEXT,
                  static_cast<uint64_t>(width)) ||
        !labelled(engine, b, u"EDF", QVADD_MSG_COL_EDF, QV_COL_DOUBLE, 8) ||
        !labelled(engine, b, u"EDF2", QVADD_MSG_COL_TEST_DF, QV_COL_DOUBLE, 8) ||
        !labelled(engine, b, f ? u"FValue" : u"ChiSq",
                  f ? QVADD_MSG_COL_F_VALUE : QVADD_MSG_COL_CHISQ, QV_COL_DOUBLE, 8) ||
        !labelled(engine, b, f ? u"ProbF" : u"ProbChiSq",
                  f ? QVADD_MSG_COL_PROB_F : QVADD_MSG_COL_PROB_CHISQ, QV_COL_DOUBLE, 8))
        return nullptr;
    QVADDRowWriter row(b.table());
    for (int32_t i = 0; i < engine->termCount; ++i) {
        QVADDTerm *term = qvaddTableTerm(engine, i);
        const QVADDSplineBasis &basis = basisOf(*term);
        componentCell(engine, row, term);
        row.number(basis.edf);
        row.number(basis.testDf);
        row.number(basis.testStat);
        row.number(basis.testPValue);
        row.emit();
    }
    return b.finish();
}

QVTable *qvaddTableCovariance(QVADDEngine *engine) {
    if (!engine || !engine->covariance || !engine->colMask) return nullptr;
    const int32_t p = engine->nCols > 0 ? engine->nCols : 0;
    QVADDTableBuild b(engine);
    if (!b.open() || !b.createLabelled(u"Covariance", QVADD_MSG_TITLE_COVARIANCE)) return nullptr;
    for (int32_t i = 1; i <= p; ++i)
        if (!b.column(qvaddFormatName(engine, nullptr, u"_Col%i", i), nullptr, QV_COL_DOUBLE, 8))
            return nullptr;
    const char *mask = engine->colMask;
    const double *cov = engine->covariance;
    QVADDRowWriter row(b.table());
    int64_t r = 0; // kept columns before row i
    for (int32_t i = 0; i < p; ++i) {
        const bool keptRow = mask[i] == '1';
        int64_t rj = 0; // kept columns before column j
        for (int32_t j = 0; j < p; ++j) {
            const bool keptCol = mask[j] == '1';
            double v = 0.0;
            if (keptRow && keptCol) v = qvaddPackedAt(cov, r, rj);
            // Columns fitted scaled: the covariance in the data's units.
            if (engine->parmScaled && engine->parmScale && v != 0.0) {
                if (i < engine->nParmCols) v *= engine->parmScale[i];
                if (j < engine->nParmCols) v *= engine->parmScale[j];
            }
            row.number(v);
            if (keptCol) ++rj;
        }
        row.emit();
        if (keptRow) ++r;
    }
    return b.finish();
}
