// "ParameterEstimates": one row per parameter of each parametric effect (with the level
// values of its classification variables), optionally one row per spline coefficient, then
// the dispersion and the Tweedie power. Each row carries the estimate, its standard error,
// a Wald chi-square with one degree of freedom and its upper-tail probability.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "qvadd_basis.h"
#include "qvadd_host.h"
#include "qvadd_hostdata.h"
#include "qvadd_instance.h"
#include "qvadd_messages.h"
#include "qvadd_model.h"
#include "qvadd_tables.h"
#include "qvmissing.h"
#include "qvsf.h"

namespace {

constexpr uint32_t kSplineRowsFlag = 0x1000u;
constexpr double kTiny = 1.491668147e-154;   // below it a standard error is taken as none
constexpr double kLogMax = 709.782712893384; // log of the largest finite double
constexpr double kLogMin = -708.3964185;     // log of the smallest normal double

// Work memory of one build, all from the work pool, freed at the end.
class Work {
public:
    explicit Work(QVPool *pool) : pool_(pool) {}
    ~Work() {
        for (int i = 0; i < n_; ++i) free(blocks_[i]);
    }
    void *take(uint64_t bytes) {
        if (n_ == kMax || !pool_ || !pool_->qvPoolAlloc) return nullptr;
        void *p = pool_->qvPoolAlloc(pool_, bytes ? bytes : 1, QV_ALLOC_ZERO);
        if (p) blocks_[n_++] = p;
        return p;
    }
    void free(void *p) {
        if (p && pool_ && pool_->qvPoolFree) pool_->qvPoolFree(pool_, p);
    }

private:
    static constexpr int kMax = 4;
    QVPool *pool_;
    void *blocks_[kMax] = {};
    int n_ = 0;
};

void poolFree(QVPool *pool, void *p) {
    if (p && pool && pool->qvPoolFree) pool->qvPoolFree(pool, p);
}

void *poolTake(QVPool *pool, uint64_t bytes) {
    return pool && pool->qvPoolAlloc ? pool->qvPoolAlloc(pool, bytes ? bytes : 1, QV_ALLOC_ZERO)
                                     : nullptr;
}

const QVEffect *effectOf(const QVADDEffect &fx) { return static_cast<const QVEffect *>(fx.effect); }
const int32_t *rowMapOf(const QVADDEffect &fx) {
    return static_cast<const int32_t *>(fx.levelRowMap);
}

// The level table of an effect with classification variables, or null.
const int32_t *levelTable(QVADDEngine *engine, const QVEffect *effect) {
    auto *handle = static_cast<QVResultHandle *>(engine->resultHandle);
    if (!handle || !handle->table || !handle->table->qvResultLevels) return nullptr;
    return handle->table->qvResultLevels(handle, effect, 0);
}

bool hasClassVars(const QVEffect *effect) {
    return effect && effect->nVars > 0 && effect->vars && effect->varIndex;
}

// The level value of variable k at parameter j, or null when the parameter has no level
// row, the row lies beyond the effect's level rows, or the level index is outside the
// variable's levels.
const QVLevelValue *levelValue(const QVADDEffect &fx, const int32_t *table, int32_t j, int32_t k) {
    const QVEffect *effect = effectOf(fx);
    if (!table || j < 0 || j >= effect->nLevelRows) return nullptr;
    const int32_t *map = rowMapOf(fx);
    const int32_t r = map ? map[j] : j;
    if (r < 0 || r >= effect->nLevelRows) return nullptr;
    const QVVariable *var = effect->vars[k];
    if (!var || !var->levels || !var->levels->values) return nullptr;
    const int32_t level = table[static_cast<int64_t>(r) * effect->nVars + k];
    if (level < 0 || level >= var->levels->levelCount) return nullptr;
    return &var->levels->values[level];
}

// Level texts and labels are cut to this many bytes (back to a character boundary), as
// generated names are cut to the text buffer: a level of any length costs the table no more.
constexpr uint64_t kLevelTextCut = QVADD_TEXT_BUF_UNITS - 1;

// The length of a level text of `width` bytes without its trailing blanks, cut first.
int64_t trimmedLength(const char *text, uint64_t width) {
    if (!text) return 0;
    int64_t w = static_cast<int64_t>(width < kLevelTextCut ? width : kLevelTextCut);
    if (static_cast<uint64_t>(w) < width) // cut: not inside a UTF-8 sequence
        while (w > 0 && (static_cast<unsigned char>(text[w]) & 0xC0) == 0x80) --w;
    return qvaddTrimTrailing(text, w);
}

// Builds the level labels of one effect once: per parameter, its level label texts joined by
// blanks (a leading blank each), in UTF-16. False when work memory cannot be had.
bool buildLabels(QVADDEngine *engine, QVADDEffect &fx) {
    const QVEffect *effect = effectOf(fx);
    if (fx.labelsBuilt || !hasClassVars(effect)) return true;
    const int32_t *table = levelTable(engine, effect);
    // Label space: per variable walked, the running maximum of the formatted texts'
    // trimmed lengths and one blank.
    int64_t total = 0, m = 0;
    for (int32_t k = 0; k < effect->nVars; ++k) {
        const QVVariable *var = effect->vars[k];
        if (!var || (var->flags & QVVAR_NO_LEVEL_TEXT)) continue;
        const QVLevels *lv = var->levels;
        if (lv && lv->texts)
            for (int32_t i = 0; i < lv->levelCount; ++i) {
                const int64_t len =
                    trimmedLength(lv->texts + static_cast<uint64_t>(i) * var->labelWidth,
                                  lv->textWidth > 0 ? static_cast<uint64_t>(lv->textWidth) : 0);
                if (len > m) m = len;
            }
        total += m + 1;
    }
    if (total > INT32_MAX) total = INT32_MAX;
    if (total == 0) {
        fx.labelsBuilt = 1;
        return true;
    }
    if (total > fx.labelWidth) fx.labelWidth = static_cast<int32_t>(total);
    QVPool *pool = engine->workPool;
    const int32_t count = fx.paramCount > 0 ? fx.paramCount : 0;
    auto *scratch = static_cast<char *>(poolTake(pool, static_cast<uint64_t>(total)));
    if (!scratch) return false;
    if (fx.levelLabels)
        for (int32_t j = 0; j < count; ++j) poolFree(pool, fx.levelLabels[j]);
    poolFree(pool, fx.levelLabels);
    poolFree(pool, fx.levelLabelLens);
    fx.levelLabels = static_cast<char16_t **>(poolTake(pool, sizeof(char16_t *) * count));
    fx.levelLabelLens = static_cast<int32_t *>(poolTake(pool, sizeof(int32_t) * count));
    if (!fx.levelLabels || !fx.levelLabelLens) {
        poolFree(pool, fx.levelLabels);
        poolFree(pool, fx.levelLabelLens);
        fx.levelLabels = nullptr;
        fx.levelLabelLens = nullptr;
        poolFree(pool, scratch);
        return false;
    }
    QVTranscoder *tc = engine->transcoder;
    for (int32_t j = 0; j < count; ++j) {
        // Appends stop at the reserved total: a label text wider than the formatted texts
        // it was measured by is cut.
        int64_t len = 0;
        for (int32_t k = 0; k < effect->nVars; ++k) {
            const QVVariable *var = effect->vars[k];
            if (!var || (var->flags & QVVAR_NO_LEVEL_TEXT)) continue;
            const QVLevelValue *lv = levelValue(fx, table, j, k);
            const int64_t n = lv ? trimmedLength(lv->label, var->labelWidth) : 0;
            if (len < total) scratch[len++] = ' ';
            const int64_t fit = n < total - len ? n : total - len;
            if (fit > 0) std::memcpy(scratch + len, lv->label, static_cast<size_t>(fit));
            len += fit;
        }
        fx.levelLabels[j] = nullptr;
        fx.levelLabelLens[j] = 0;
        if (len == 0 || !tc || !tc->qvTranscode) continue;
        auto *u = static_cast<char16_t *>(poolTake(pool, static_cast<uint64_t>(len) * 2));
        if (!u) {
            poolFree(pool, scratch);
            return false;
        }
        int64_t written = 0;
        tc->qvTranscode(tc, scratch, len, u, len * 2, &written, 0);
        if (written < 0) written = 0;
        if (written > len * 2) written = len * 2;
        fx.levelLabels[j] = u;
        fx.levelLabelLens[j] = static_cast<int32_t>(written / 2);
    }
    poolFree(pool, scratch);
    fx.labelsBuilt = 1;
    return true;
}

// Truncation toward zero; a missing or out-of-range value gives 0.
int32_t truncDf(double v) {
    if (qvIsMissing(v) || !(v > -2147483649.0 && v < 2147483648.0)) return 0;
    return static_cast<int32_t>(v);
}

struct Stats {
    double estimate, stdErr, chiSq, prob;
    int32_t df;
};

// The Wald statistics of estimate b with variance v and scale factor s.
Stats wald(double b, double v, double s) {
    const double missing = qvMissing();
    Stats out{b, missing, missing, missing, 0};
    if (qvIsMissing(v) || !std::isfinite(s) || s <= 0) return out;
    const double se = v > 0 ? std::sqrt(v) * std::sqrt(s) : 0.0;
    if (!(se >= kTiny)) return out; // also a NaN variance
    out.stdErr = se;
    out.df = 1;
    const double t = std::fabs(b) < kTiny ? 0.0 : 2 * (std::log(std::fabs(b)) - std::log(se));
    if (t > kLogMax) {
        out.chiSq = DBL_MAX;
        out.prob = 0.0;
    } else if (t < kLogMin) {
        out.chiSq = 0.0;
        out.prob = 1.0;
    } else {
        const double z = b / se;
        out.chiSq = z * z;
        out.prob = sfChiSqUpperProbInt(out.chiSq, 1);
    }
    return out;
}

// Scale factor of the standard errors: the gamma shape's reciprocal or the dispersion of a
// model with active spline terms; 1 otherwise. Missing when it cannot be read.
double scaleFactor(const QVADDEngine *engine) {
    if (!engine->hasScale || engine->nTermsActive == 0 ||
        engine->distCode == static_cast<uint32_t>(QVADD_DIST_NEG_BIN))
        return 1.0;
    double s = engine->scaleFixed;
    if (qvIsMissing(s)) {
        if (!engine->coefficients || engine->nParms <= engine->nCoef || engine->nCoef < 0)
            return qvMissing();
        s = engine->coefficients[engine->nCoef];
    }
    if (engine->distCode == static_cast<uint32_t>(QVADD_DIST_GAMMA)) s = 1.0 / s;
    return s;
}

// The estimate and standard error of a column scaled by f in the data's units. False when
// one is beyond the doubles' range: both are missing then.
bool unscale(Stats *st, double f) {
    if (f == 1.0 || qvIsMissing(st->estimate)) return true;
    const double b = st->estimate * f;
    const double se = qvIsMissing(st->stdErr) ? st->stdErr : st->stdErr * f;
    if (!std::isfinite(b) || !(qvIsMissing(se) || std::isfinite(se))) {
        st->estimate = st->stdErr = qvMissing();
        return false;
    }
    st->estimate = b;
    st->stdErr = se;
    return true;
}

void numbers(QVADDRowWriter &row, const Stats &st) {
    row.number(st.estimate);
    row.number(st.stdErr);
    row.number(st.chiSq);
    row.number(st.prob);
    row.integer(st.df);
}

// Spline coefficient names: "Spline(label)_k" into the text buffer.
const char16_t *splineName(QVADDEngine *engine, QVADDTerm *term, int32_t k, int64_t *len) {
    int32_t n = 0;
    const char *label = qvaddTermLabel(engine, term, &n);
    if (!label) n = 0;
    return qvaddFormatName(engine, len, u"Spline(%.*hs)_%i", n, label, k);
}

int32_t termColumns(const QVADDTerm &term) { return term.basis ? term.basis->nCols : 0; }

// Spline term t of the options' term records, with its basis record where the engine keeps it.
QVADDTerm &splineTerm(QVADDEngine *engine, int32_t t) {
    QVADDTerm *term = qvaddTableTerm(engine, t);
    return term ? *term : engine->terms[t];
}

} // namespace

QVTable *qvaddTableParameterEstimates(QVADDEngine *engine) {
    if (!engine) return nullptr;
    QVADDTableBuild b(engine);
    if (!b.open()) return nullptr;
    const double s = scaleFactor(engine);
    if (!b.createLabelled(u"ParameterEstimates", QVADD_MSG_TITLE_PARAMETER_ESTIMATES))
        return nullptr;

    auto *design = static_cast<QVDesign *>(engine->designRef);
    QVADDEffect *effects = engine->effects;
    const int32_t nEffects = effects ? engine->effectCount : 0;
    const bool splineRows = (engine->flags & kSplineRowsFlag) != 0;
    QVADDTerm *terms = engine->terms;
    const int32_t nTerms = terms ? engine->termCountOpt : 0;
    const bool tweedie = engine->distCode == static_cast<uint32_t>(QVADD_DIST_TWEEDIE);
    const uint32_t nVars = design && design->variables ? design->variableCount : 0;
    QVVarInfo *stats = design ? design->stats : nullptr;
    const int32_t nClass = engine->roleCounts[0] < 0 ? 0 : engine->roleCounts[0];
    QVVarStatsRecord *(*statsGet)(QVVarInfo *, const QVVariable *, int64_t) =
        stats ? stats->qvVarStatsGet : nullptr;

    // Links of an earlier build point into a table that may be gone.
    for (uint32_t i = 0; i < nVars && i < static_cast<uint32_t>(nClass); ++i) {
        QVVariable *var = design->variables[i];
        if (!var) continue;
        var->columnLink = nullptr;
        if (QVVarStatsRecord *rec = statsGet ? statsGet(stats, var, 1) : nullptr)
            rec->columnLink = nullptr;
    }

    // Level labels and the widths of the Effect and Parameter columns.
    int64_t we = 0, wp = 0;
    for (int32_t e = 0; e < nEffects; ++e) {
        QVADDEffect &fx = effects[e];
        if (!buildLabels(engine, fx)) {
            b.abandon();
            return nullptr;
        }
        we = fx.nameLen > we ? fx.nameLen : we;
        const int64_t p = static_cast<int64_t>(fx.nameLen) + fx.labelWidth;
        wp = p > wp ? p : wp;
    }
    if (splineRows)
        for (int32_t t = 0; t < nTerms; ++t) {
            int64_t len = 0;
            QVADDTerm &term = splineTerm(engine, t);
            splineName(engine, &term, termColumns(term), &len);
            wp = len > wp ? len : wp;
            we = len > we ? len : we;
        }
    if (engine->hasScale) {
        int64_t len = 0;
        if (qvaddMessageText(engine, QVADD_MSG_DISPERSION, &len)) {
            wp = len > wp ? len : wp;
            we = len > we ? len : we;
        }
        if (tweedie && qvaddMessageText(engine, QVADD_MSG_POWER, &len)) {
            wp = len > wp ? len : wp;
            we = len > we ? len : we;
        }
    }
    Work work(engine->workPool);
    auto *param = static_cast<char16_t *>(work.take(static_cast<uint64_t>(wp + 1) * 2));
    auto *varMap = nVars ? static_cast<int32_t *>(work.take(sizeof(int32_t) * nVars)) : nullptr;
    if (!param || (nVars && !varMap)) {
        b.abandon();
        return nullptr;
    }
    for (uint32_t i = 0; i < nVars; ++i) varMap[i] = -1;
    for (int32_t e = 0; e < nEffects; ++e) {
        const QVEffect *effect = effectOf(effects[e]);
        if (!hasClassVars(effect)) continue;
        for (int32_t k = 0; k < effect->nVars; ++k) {
            const int32_t v = effect->varIndex[k];
            if (v >= 0 && static_cast<uint32_t>(v) < nVars) varMap[v] = v;
        }
    }

    // Columns.
    if (!b.column(u"Effect", qvaddMessageText(engine, QVADD_MSG_COL_EFFECT, nullptr), QV_COL_TEXT,
                  static_cast<uint64_t>(we)))
        return nullptr;
    int32_t classColumns = 0;
    for (uint32_t i = 0; i < nVars && i < static_cast<uint32_t>(nClass); ++i) {
        QVVariable *var = design->variables[i];
        if (varMap[i] == -1 || !var) continue;
        QVVarStatsRecord *rec = statsGet ? statsGet(stats, var, 1) : nullptr;
        if (!rec) continue;
        const char16_t *name = qvaddFormatName(engine, nullptr, u"%.*s", var->nameLen, var->name);
        const uint32_t type = var->kind == QVVAR_KIND_NUMERIC ? QV_COL_DOUBLE : QV_COL_TEXT;
        const uint64_t width = type == QV_COL_TEXT && var->formattedWidth > kLevelTextCut
                                   ? kLevelTextCut
                                   : var->formattedWidth;
        if (!b.column(name, nullptr, type, width, 1)) return nullptr;
        QVTableColumn *col = b.lastColumn();
        const int32_t shown = var->levels ? var->levels->textWidth : 0;
        col->displayWidth = static_cast<uint64_t>(shown) > kLevelTextCut
                                ? static_cast<int32_t>(kLevelTextCut)
                                : shown;
        var->columnLink = col;
        rec->columnLink = col;
        ++classColumns;
    }
    if (!b.column(u"Parameter", qvaddMessageText(engine, QVADD_MSG_COL_PARAMETER, nullptr),
                  QV_COL_TEXT, static_cast<uint64_t>(wp + 1)) ||
        !b.column(u"Estimate", nullptr, QV_COL_DOUBLE, 8) ||
        !b.column(u"StdErr", nullptr, QV_COL_DOUBLE, 8) ||
        !b.column(u"ChiSq", nullptr, QV_COL_DOUBLE, 8) ||
        !b.column(u"ProbChisq", nullptr, QV_COL_DOUBLE, 8) ||
        !b.column(u"DF", nullptr, QV_COL_INTEGER, 4))
        return nullptr;

    QVTable *table = b.table();
    const char *mask = engine->colMask;
    const double *est = engine->estimates;
    const double *cov = engine->covariance;
    const double missing = qvMissing();
    int64_t g = 0;    // global parameter index
    int64_t kept = 0; // kept parameters so far: the estimates and covariance index
    QVADDRowWriter row(table);

    auto keptAt = [&](int64_t index) { return mask && mask[index] == '1'; };

    for (int32_t e = 0; e < nEffects; ++e) {
        QVADDEffect &fx = effects[e];
        const QVEffect *effect = effectOf(fx);
        const bool classes = hasClassVars(effect);
        for (int32_t j = 0; j < fx.paramCount; ++j, ++g) {
            if (classColumns) qvaddTableClearRow(table);
            row.text(fx.name, fx.nameLen);
            // Classification cells, in column order, for the variables of this effect.
            const int32_t *levels = classes && classColumns ? levelTable(engine, effect) : nullptr;
            for (int32_t c = 0; c < classColumns; ++c) {
                QVTableColumn *col = row.current();
                const QVLevelValue *lv = nullptr;
                const QVVariable *var = nullptr;
                for (int32_t k = 0; classes && k < effect->nVars && !lv; ++k) {
                    var = effect->vars[k];
                    if (var && var->columnLink == col) lv = levelValue(fx, levels, j, k);
                }
                if (!lv) {
                    row.skip(); // stays as the row clearing left it
                } else if (col->type == QV_COL_DOUBLE) {
                    row.value(lv->value);
                } else {
                    row.bytes(lv->text, trimmedLength(lv->text, var->formattedWidth));
                }
            }
            // Parameter: the effect name and its level label, within the work buffer.
            int64_t n = fx.nameLen < 0 ? 0 : (fx.nameLen < wp ? fx.nameLen : wp);
            if (n > 0) std::memcpy(param, fx.name, static_cast<size_t>(n) * 2);
            if (fx.levelLabels && fx.levelLabelLens && fx.levelLabels[j]) {
                int64_t l = fx.levelLabelLens[j];
                if (l > wp - n) l = wp - n;
                if (l > 0) std::memcpy(param + n, fx.levelLabels[j], static_cast<size_t>(l) * 2);
                n += l;
            }
            row.text(param, n);
            if (keptAt(g)) {
                const double bj = est ? est[kept] : missing;
                const double v = cov ? cov[kept * (kept + 1) / 2 + kept] : missing;
                Stats st = wald(bj, v, s);
                // A column fitted scaled by 2^k: its estimate and standard error in the data's
                // units are 2^k times those of the scaled column, the test the same.
                const int64_t c = fx.firstCol + j;
                if (engine->parmScaled && engine->parmScale && c >= 0 && c < engine->nParmCols &&
                    !unscale(&st, engine->parmScale[c]))
                    qvaddMessageIssue(engine, QVADD_SEV_NOTE, QVADD_MSG_ESTIMATE_UNREPRESENTABLE,
                                      fx.nameLen, fx.name, std::ilogb(engine->parmScale[c]));
                numbers(row, st);
                ++kept;
            } else {
                numbers(row, {0.0, missing, missing, missing, 0});
            }
            row.emit();
        }
    }

    if (splineRows)
        for (int32_t t = 0; t < nTerms; ++t) {
            QVADDTerm &term = splineTerm(engine, t);
            const int32_t q = termColumns(term);
            for (int32_t k = 1; k <= q; ++k, ++g) {
                if (classColumns) qvaddTableClearRow(table);
                int64_t len = 0;
                const char16_t *name = splineName(engine, &term, k, &len);
                row.text(name, len);
                for (int32_t c = 0; c < classColumns; ++c) row.skip();
                row.text(name, len);
                if (keptAt(g)) {
                    numbers(row, {est ? est[kept] : missing, missing, missing, missing, 1});
                    ++kept;
                } else {
                    numbers(row, {0.0, missing, missing, missing, 0});
                }
                row.emit();
            }
        }

    const double underscore = qvaddMissingFromChar(u'_');
    auto familyRow = [&](uint32_t message, double estimate, double stdErr, double df) {
        if (classColumns) qvaddTableClearRow(table);
        int64_t len = 0;
        const char16_t *text = qvaddMessageText(engine, message, &len);
        row.text(text, text ? len : 0);
        for (int32_t c = 0; c < classColumns; ++c) row.skip();
        text = qvaddMessageText(engine, message, &len);
        row.text(text, text ? len : 0);
        numbers(row, {estimate, stdErr, underscore, underscore, truncDf(df)});
        row.emit();
    };
    if (engine->hasScale)
        familyRow(QVADD_MSG_DISPERSION, engine->scaleEstimate, engine->scaleStdErr,
                  engine->scaleDf);
    if (tweedie)
        familyRow(QVADD_MSG_POWER, engine->powerEstimate, engine->powerStdErr, engine->powerDf);
    return b.finish();
}
