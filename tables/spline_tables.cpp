// The six tables of one spline term's basis: its settings, knots, the penalty over the
// knots (the radial matrix E, or its rank-k reconstruction from the kept eigenpairs), the
// kept eigenvalues and eigenvectors, and the penalty of the constrained basis.
#include <cfloat>
#include <cmath>
#include <iterator>

#include "qvadd_basis.h"
#include "qvadd_instance.h"
#include "qvadd_messages.h"
#include "qvadd_tables.h"
#include "qvmat_packed.h"
#include "qvmissing.h"

namespace {

// Term flags that ask for each table.
constexpr uint32_t kFlagKnots = 0x4u;
constexpr uint32_t kFlagPenalty = QVADD_TABLE_FLAG_PENALTY;
constexpr uint32_t kFlagEigVal = 0x20u;
constexpr uint32_t kFlagEigVec = 0x40u;
constexpr uint32_t kFlagUsedPenalty = 0x200u;

// Opens the factory and creates the table labelled with the term's label.
bool createForTerm(QVADDEngine *engine, QVADDTableBuild &b, const QVADDTerm *term,
                   const char16_t *name, uint32_t labelMessage) {
    if (!b.open()) return false;
    int32_t len = 0;
    const char *label = qvaddTermLabel(engine, const_cast<QVADDTerm *>(term), &len);
    if (!label) len = 0;
    return b.createLabelled(name, labelMessage, len, label);
}

// Columns "_Col%i" (or "_Col%lli") for i = first .. first + n - 1.
bool numberedColumns(QVADDEngine *engine, QVADDTableBuild &b, int64_t first, int64_t n, bool wide) {
    for (int64_t i = first; i < first + n; ++i) {
        const char16_t *name =
            wide ? qvaddFormatName(engine, nullptr, u"_Col%lli", i)
                 : qvaddFormatName(engine, nullptr, u"_Col%i", static_cast<int32_t>(i));
        if (!b.column(name, nullptr, QV_COL_DOUBLE, 8)) return false;
    }
    return true;
}

// The full rows of a packed symmetric matrix of order n.
void packedRows(QVTable *table, const double *a, int64_t n) {
    QVADDRowWriter row(table);
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t j = 0; j < n; ++j) row.number(qvaddPackedAt(a, i, j));
        row.emit();
    }
}

const QVADDSplineBasis *basisOf(const QVADDTerm *term) { return term ? term->basis : nullptr; }

int32_t nonNegative(int32_t v) { return v > 0 ? v : 0; }

struct DetailRow {
    uint32_t message;
    double value;
    bool shown;
};

} // namespace

QVTable *qvaddTableSplineDetails(QVADDEngine *engine, const QVADDTerm *term) {
    if (!engine || !term) return nullptr;
    const double lower = term->lowerLambda, upper = term->upperLambda;
    const DetailRow rows[] = {
        {QVADD_MSG_ROW_N_VARIABLES, static_cast<double>(term->nCovariates), true},
        {QVADD_MSG_ROW_BASIS_DIM, static_cast<double>(term->basisDim), term->basisDim >= 0},
        {QVADD_MSG_ROW_FIXED_LAMBDA, term->fixedLambda, !qvIsMissing(term->fixedLambda)},
        {QVADD_MSG_ROW_LAMBDA_LOWER, lower, !qvIsMissing(lower) && lower > 0},
        {QVADD_MSG_ROW_LAMBDA_UPPER, upper, !qvIsMissing(upper) && upper < DBL_MAX},
        {QVADD_MSG_ROW_LAMBDA_START, term->startLambda, !qvIsMissing(term->startLambda)},
        {QVADD_MSG_ROW_DEFAULT_DIM, static_cast<double>(term->defaultDim), true},
        {QVADD_MSG_ROW_PENALTY_ORDER, static_cast<double>(term->penaltyOrder), true},
        {QVADD_MSG_ROW_MAX_KNOTS, static_cast<double>(term->maxKnots), true},
    };
    QVADDTableBuild b(engine);
    if (!b.open()) return nullptr;
    int64_t width = 0;
    for (const DetailRow &r : rows) {
        int64_t len = 0;
        if (qvaddMessageText(engine, r.message, &len) && len > width) width = len;
    }
    if (!createForTerm(engine, b, term, u"SplineDetails", QVADD_MSG_TITLE_SPLINE_DETAILS) ||
        !b.column(u"Description", nullptr, QV_COL_TEXT, static_cast<uint64_t>(width)) ||
        !b.column(u"Value", nullptr, QV_COL_DOUBLE, 8))
        return nullptr;
    QVADDRowWriter row(b.table());
    for (const DetailRow &r : rows) {
        if (!r.shown) continue;
        int64_t len = 0;
        const char16_t *text = qvaddMessageText(engine, r.message, &len);
        row.text(text, text ? len : 0);
        row.number(r.value);
        row.emit();
    }
    return b.finish();
}

QVTable *qvaddTableSplineKnots(QVADDEngine *engine, const QVADDTerm *term) {
    const QVADDSplineBasis *basis = basisOf(term);
    if (!engine || !basis) return nullptr;
    const int32_t d = nonNegative(term->nCovariates);
    QVADDTableBuild b(engine);
    if (!createForTerm(engine, b, term, u"SplineKnots", QVADD_MSG_TITLE_SPLINE_KNOTS) ||
        !b.column(u"KnotNumber", qvaddMessageText(engine, QVADD_MSG_COL_KNOT_NUMBER, nullptr),
                  QV_COL_DOUBLE, 8))
        return nullptr;
    for (int32_t c = 0; c < d; ++c) {
        const int32_t len = term->nameLens ? term->nameLens[c] : 0;
        const char *name = term->names ? term->names[c] : nullptr;
        const char16_t *col = qvaddFormatName(engine, nullptr, u"%.*hs", name ? len : 0, name);
        if (!b.column(col, engine->textBuf, QV_COL_DOUBLE, 8)) return nullptr;
    }
    // The knots in the data's units (the basis holds them times 2^coordExp).
    QVADDRowWriter row(b.table());
    const int32_t n = basis->knots ? nonNegative(basis->nKnots) : 0;
    const double units = std::ldexp(1.0, -basis->coordExp);
    for (int32_t j = 0; j < n; ++j) {
        row.number(static_cast<double>(j + 1));
        for (int32_t c = 0; c < d; ++c)
            row.number(basis->knots[static_cast<int64_t>(j) * d + c] * units);
        row.emit();
    }
    return b.finish();
}

QVTable *qvaddTableSplinePenalty(QVADDEngine *engine, const QVADDTerm *term) {
    const QVADDSplineBasis *basis = basisOf(term);
    if (!engine || !basis) return nullptr;
    const int64_t n = nonNegative(basis->nKnots);
    const int32_t dim = term->basisDim >= 1 ? term->basisDim : term->defaultDim;
    QVADDTableBuild b(engine);
    if (!createForTerm(engine, b, term, u"SplinePenalty", QVADD_MSG_TITLE_SPLINE_PENALTY) ||
        !numberedColumns(engine, b, 1, n, true))
        return nullptr;
    if (dim >= n) {
        if (basis->radialPacked) packedRows(b.table(), basis->radialPacked, n);
        return b.finish();
    }
    // Reduced rank: cell (i, l) = sum over the kept pairs of v_j[i] lambda_j v_j[l].
    const int64_t k = nonNegative(basis->nEigen);
    const double *vec = basis->eigenVectors;
    const double *val = basis->eigenValues;
    if (k == 0 || !vec || !val) return b.finish();
    QVPool *pool = engine->workPool;
    auto *t = pool && pool->qvPoolAlloc ? static_cast<double *>(pool->qvPoolAlloc(
                                              pool, static_cast<uint64_t>(k) * sizeof(double), 0))
                                        : nullptr;
    if (!t) {
        b.abandon();
        return nullptr;
    }
    QVADDRowWriter row(b.table());
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t j = 0; j < k; ++j) t[j] = vec[j * n + i] * val[j];
        for (int64_t l = 0; l < n; ++l) row.number(matDotStrided(vec + l, n, t, k));
        row.emit();
    }
    if (pool->qvPoolFree) pool->qvPoolFree(pool, t);
    return b.finish();
}

QVTable *qvaddTableSplineEigVal(QVADDEngine *engine, const QVADDTerm *term) {
    const QVADDSplineBasis *basis = basisOf(term);
    if (!engine || !basis) return nullptr;
    QVADDTableBuild b(engine);
    if (!createForTerm(engine, b, term, u"SplineEigVal", QVADD_MSG_TITLE_SPLINE_EIGVAL) ||
        !numberedColumns(engine, b, 0, 1, false))
        return nullptr;
    const int32_t k = basis->eigenValues ? nonNegative(basis->nEigen) : 0;
    QVADDRowWriter row(b.table());
    for (int32_t j = 0; j < k; ++j) {
        row.number(basis->eigenValues[j]);
        row.emit();
    }
    return b.finish();
}

QVTable *qvaddTableSplineEigVec(QVADDEngine *engine, const QVADDTerm *term) {
    const QVADDSplineBasis *basis = basisOf(term);
    if (!engine || !basis) return nullptr;
    const int64_t k = nonNegative(basis->nEigen);
    const int64_t n = nonNegative(basis->nKnots);
    QVADDTableBuild b(engine);
    if (!createForTerm(engine, b, term, u"SplineEigVec", QVADD_MSG_TITLE_SPLINE_EIGVEC) ||
        !numberedColumns(engine, b, 1, k, false))
        return nullptr;
    if (basis->eigenVectors) {
        QVADDRowWriter row(b.table());
        for (int64_t i = 0; i < n; ++i) {
            for (int64_t j = 0; j < k; ++j) row.number(basis->eigenVectors[j * n + i]);
            row.emit();
        }
    }
    return b.finish();
}

QVTable *qvaddTableSplineUsedPenalty(QVADDEngine *engine, const QVADDTerm *term) {
    const QVADDSplineBasis *basis = basisOf(term);
    if (!engine || !basis) return nullptr;
    // Order of the penalized block: k' - M for a reduced-rank term, n - M at full rank.
    const int32_t kept = basis->nEigen > 0 ? basis->nEigen : basis->nKnots;
    const int64_t m = nonNegative(kept - basis->nNull);
    QVADDTableBuild b(engine);
    if (!createForTerm(engine, b, term, u"SplineUsedPenalty",
                       QVADD_MSG_TITLE_SPLINE_USED_PENALTY) ||
        !numberedColumns(engine, b, 1, m, false))
        return nullptr;
    if (basis->usedPenalty) packedRows(b.table(), basis->usedPenalty, m);
    return b.finish();
}

void qvaddSplineTablesHandOver(QVADDEngine *engine, QVADDTerm *term, bool constrained) {
    if (!engine || !term) return;
    const uint32_t flags = term->tableFlags;
    if (flags == 0) return;
    struct Entry {
        int32_t code;
        QVTable *(*build)(QVADDEngine *, const QVADDTerm *);
        uint32_t flag; // 0: any flag
    };
    static const Entry before[] = {
        {QVADD_RESULT_SPLINE_DETAILS, qvaddTableSplineDetails, 0},
        {QVADD_RESULT_SPLINE_KNOTS, qvaddTableSplineKnots, kFlagKnots},
        {QVADD_RESULT_SPLINE_PENALTY, qvaddTableSplinePenalty, kFlagPenalty},
        {QVADD_RESULT_SPLINE_EIGVAL, qvaddTableSplineEigVal, kFlagEigVal},
        {QVADD_RESULT_SPLINE_EIGVEC, qvaddTableSplineEigVec, kFlagEigVec},
    };
    static const Entry after[] = {
        {QVADD_RESULT_SPLINE_USED_PENALTY, qvaddTableSplineUsedPenalty, kFlagUsedPenalty},
    };
    const Entry *list = constrained ? after : before;
    const size_t count = constrained ? std::size(after) : std::size(before);
    for (size_t i = 0; i < count; ++i) {
        const Entry &e = list[i];
        // Every table but the details needs a basis.
        if (e.flag != 0 && ((flags & e.flag) == 0 || term->basisDim == 0)) continue;
        QVTable *table = e.build(engine, term);
        qvaddResultHandOver(engine, e.code, table);
        qvaddTableRelease(engine, &table);
    }
}
