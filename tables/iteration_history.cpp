// Iteration histories: "LikelihoodHist" for the coefficient optimization (with an
// optimized dispersion and Tweedie power) and "SmoothingHist" for the smoothing-parameter
// search. Each table is kept in its engine field from the first iteration of a fit until
// the fitting code hands it over; a failed column add releases it through that field, so
// the next iteration tries again.
#include "qvadd_instance.h"
#include "qvadd_messages.h"
#include "qvadd_tables.h"
#include "qvmissing.h"

namespace {

constexpr uint32_t kLikLabel = 0x86FFC832u;
constexpr uint32_t kSmoothLabel = 0x86FFC833u;
constexpr uint32_t kIteration = 0x86FFC883u;
constexpr uint32_t kEvaluations = 0x86FFC884u;
constexpr uint32_t kObjective = 0x86FFC885u;
constexpr uint32_t kObjChange = 0x86FFC886u;
constexpr uint32_t kMaxGradient = 0x86FFC887u;
constexpr uint32_t kDispersionGradient = 0x86FFC889u;
constexpr uint32_t kPowerGradient = 0x86FFC89Du;

bool historiesWanted(const QVADDEngine *engine) {
    return engine && (engine->flags & QVADD_OPT_HISTORIES) && !engine->noTables;
}

// The parameters one LikelihoodHist row shows: K coefficients, then the dispersion and the
// power that the run actually optimizes. An inner fit on a smooth route optimizes the
// coefficients alone (its dimension leaves the dispersion out), so the extras come from
// the parameters beyond the coefficients, dispersion first.
struct LikLayout {
    int64_t k;
    bool dispersion;
    bool power;
};

LikLayout likLayout(const QVADDEngine *engine) {
    const int64_t dim = engine->nOptParms > 0 ? engine->nOptParms : 0;
    int64_t k = engine->nCoef > 0 ? engine->nCoef : 0;
    if (k > dim) k = dim;
    int64_t extra = dim - k;
    LikLayout l{k, false, false};
    const bool wantDispersion = engine->hasScale && qvIsMissing(engine->scaleFixed);
    if (wantDispersion && extra > 0) {
        l.dispersion = true;
        --extra;
    }
    if (engine->tweedieEstPower && extra > 0) l.power = true;
    return l;
}

bool messageColumn(QVADDEngine *engine, QVADDTableBuild &b, const char16_t *name, uint32_t label,
                   uint32_t type, uint64_t width) {
    return b.column(name, qvaddMessageText(engine, label, nullptr), type, width);
}

// A column named by a catalogue text, which is its own label.
bool textNamedColumn(QVADDEngine *engine, QVADDTableBuild &b, uint32_t message) {
    const char16_t *name = qvaddMessageText(engine, message, nullptr);
    return b.column(name ? name : u"", name, QV_COL_DOUBLE, 8);
}

// "Parm%i" or "Gradient%i", i = 1 .. n, each its own label.
bool numberedColumns(QVADDEngine *engine, QVADDTableBuild &b, const char16_t *format, int64_t n) {
    for (int64_t i = 1; i <= n; ++i) {
        const char16_t *name = qvaddFormatName(engine, nullptr, format, static_cast<int32_t>(i));
        if (!b.column(name, engine->textBuf, QV_COL_DOUBLE, 8)) return false;
    }
    return true;
}

bool commonColumns(QVADDEngine *engine, QVADDTableBuild &b) {
    return messageColumn(engine, b, u"Iteration", kIteration, QV_COL_INTEGER, 4) &&
           messageColumn(engine, b, u"Evaluations", kEvaluations, QV_COL_INTEGER, 4) &&
           messageColumn(engine, b, u"Objective", kObjective, QV_COL_DOUBLE, 8) &&
           messageColumn(engine, b, u"ObjChange", kObjChange, QV_COL_DOUBLE, 8) &&
           messageColumn(engine, b, u"MaxGradient", kMaxGradient, QV_COL_DOUBLE, 8);
}

double at(const double *values, int64_t i) { return values ? values[i] : qvMissing(); }

} // namespace

void qvaddTableLikelihoodHist(QVADDEngine *engine) {
    if (!historiesWanted(engine) || engine->likHist) return;
    QVADDTableBuild b(engine, &engine->likHist);
    if (!b.open() || !b.createLabelled(u"LikelihoodHist", kLikLabel)) return;
    const LikLayout l = likLayout(engine);
    if (!commonColumns(engine, b) || !numberedColumns(engine, b, u"Parm%i", l.k)) return;
    if (l.dispersion && !textNamedColumn(engine, b, QVADD_MSG_DISPERSION)) return;
    if (l.power && !textNamedColumn(engine, b, QVADD_MSG_POWER)) return;
    if (!numberedColumns(engine, b, u"Gradient%i", l.k)) return;
    if (l.dispersion &&
        !messageColumn(engine, b, u"DispersionGradient", kDispersionGradient, QV_COL_DOUBLE, 8))
        return;
    if (l.power && !messageColumn(engine, b, u"PowerGradient", kPowerGradient, QV_COL_DOUBLE, 8))
        return;
}

void qvaddTableLikelihoodHistRow(QVADDEngine *engine) {
    if (!engine || !engine->likHist) return;
    const LikLayout l = likLayout(engine);
    const int64_t shown = l.k + (l.dispersion ? 1 : 0) + (l.power ? 1 : 0);
    QVADDRowWriter row(engine->likHist);
    row.integer(engine->iterCount);
    row.integer(engine->optEvalCount);
    row.number(engine->optObjective);
    row.number(engine->optObjChange);
    row.number(engine->optMaxGrad);
    for (int64_t i = 0; i < shown; ++i) row.number(at(engine->coefficients, i));
    for (int64_t i = 0; i < shown; ++i) row.number(at(engine->optGradient, i));
    row.emit();
}

void qvaddTableSmoothingHist(QVADDEngine *engine, uint8_t performance) {
    if (!historiesWanted(engine) || engine->smoothHist) return;
    QVADDTableBuild b(engine, &engine->smoothHist);
    if (!b.open() || !b.createLabelled(u"SmoothingHist", kSmoothLabel)) return;
    const int64_t m = engine->nSmooth > 0 ? engine->nSmooth : 0;
    if (performance &&
        !messageColumn(engine, b, u"PerfIteration", QVADD_MSG_ROUTE_PERFORMANCE, QV_COL_INTEGER, 4))
        return;
    if (!commonColumns(engine, b) || !numberedColumns(engine, b, u"Parm%i", m)) return;
    numberedColumns(engine, b, u"Gradient%i", m);
}

void qvaddTableSmoothingHistRow(QVADDEngine *engine, uint8_t performance) {
    if (!engine || !engine->smoothHist) return;
    const int64_t m = engine->nSmooth > 0 ? engine->nSmooth : 0;
    QVADDRowWriter row(engine->smoothHist);
    if (performance) row.integer(engine->iterCount);
    row.integer(engine->smoothIter);
    row.integer(engine->smoothEvalCount);
    row.number(engine->smoothObjective);
    row.number(engine->smoothObjChange);
    row.number(engine->smoothMaxGrad);
    for (int64_t i = 0; i < m; ++i) row.number(at(engine->smoothParms, i));
    for (int64_t i = 0; i < m; ++i) row.number(at(engine->smoothGradient, i));
    row.emit();
}
