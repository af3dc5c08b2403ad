// Starting points of the fits: the response moments from the host's variable statistics,
// the negative-binomial moment start, and the intercept start.
#include <algorithm>
#include <cmath>

#include "qvadd_family.h"
#include "qvadd_fit.h"
#include "qvadd_hostdata.h"
#include "qvmissing.h"
#include "qvsf.h"

namespace {

constexpr double kTweediePowerStart = 1.75;

const QVVarStatsRecord *responseRecord(const QVADDEngine *e) {
    const auto *info = static_cast<const QVVarInfo *>(e->varInfo);
    for (const QVVarStatsRecord *r = info ? info->first : nullptr; r; r = r->next)
        if (r->role == QVSTATS_ROLE_RESPONSE) return r;
    return nullptr;
}

// The intercept of a response mean under the link; FL is the logarithm continued below eps.
double interceptFor(uint32_t link, double mean, double eps) {
    auto FL = [eps](double x) { return famFloorLog(x, eps); };
    const bool inside = mean > 0.0 && mean < 1.0;
    switch (link) {
    case 1: return mean;
    case 2: {
        if (!(mean > 0.0)) return 0.0;
        // A response made only of events has no finite logit: start just below 1.
        const double m = mean >= 1.0 ? 1.0 - eps : mean;
        return FL(m / (1.0 - m));
    }
    case 3: return inside ? sfProbit(mean) : 0.5;
    case 4: return mean > 0.0 ? FL(mean) : 0.0;
    case 5: return inside ? FL(-FL(1.0 - mean)) : 0.0;
    case 6: return inside ? -FL(-FL(mean)) : 0.0;
    case 7: return mean > 0.0 ? 1.0 / mean : 1.0;
    case 8: return mean > 0.0 ? 1.0 / (mean * mean) : 1.0;
    default: return 0.0;
    }
}

double orDefault(double v, double fallback) { return qvIsMissing(v) ? fallback : v; }

} // namespace

void qvaddResponseMoments(const QVADDEngine *e, double *mean, double *variance, double *count) {
    double m = 0.0, v = 0.0, n = 0.0;
    if (const QVVarStatsRecord *r = e ? responseRecord(e) : nullptr) {
        if (r->kind == QVSTATS_KIND_CLASS) {
            const auto *s = static_cast<const QVVarLevelStats *>(r->block);
            if (s && s->counts && s->levelCount > 0 && s->eventLevel >= 0 &&
                s->eventLevel < s->levelCount) {
                double total = 0.0;
                for (int32_t i = 0; i < s->levelCount; ++i)
                    total += static_cast<double>(s->counts[i]);
                if (total > 0.0) m = static_cast<double>(s->counts[s->eventLevel]) / total;
            }
        } else if (e->distCode == QVADD_DIST_BINOMIAL) {
            if (e->respTrials > 0.0) m = e->respEvents / e->respTrials;
        } else if (const auto *s = static_cast<const QVVarRangeStats *>(r->block)) {
            const double W = e->respWeight;
            if (W > 0.0) {
                m = s->sum / W;
                v = (s->sumSq - m * s->sum) / W;
            }
            n = s->count;
        }
    }
    if (mean) *mean = m;
    if (variance) *variance = v;
    if (count) *count = n;
}

void qvaddDispersionFloor(QVADDEngine *e) {
    if (!e || !qvIsMissing(e->scaleLower)) return;
    const bool normal = e->distCode == QVADD_DIST_NORMAL;
    if (!normal && e->distCode != QVADD_DIST_INV_GAUSS) return;
    double mean = 0.0, variance = 0.0, count = 0.0;
    qvaddResponseMoments(e, &mean, &variance, &count);
    // A response without variance (a single row) takes its square mean as its variance.
    const double spread = variance > 0.0 ? variance : mean * mean;
    double v = normal ? spread : (mean > 0.0 ? spread / (mean * mean * mean) : 0.0);
    if (count > 0.0 && e->respWeight > 0.0) v *= e->respWeight / count;
    const double floor = QVADD_DISPERSION_FLOOR_SHARE * v;
    e->scaleLower = std::isfinite(floor) && floor > QVADD_DISPERSION_FLOOR
                        ? std::min(floor, e->scaleUpper)
                        : QVADD_DISPERSION_FLOOR;
}

double qvaddNegBinStart(double mean, double variance) {
    double k = 0.0;
    if (variance > 0.0 && mean > 0.0 && variance > mean) {
        const double s = std::sqrt(variance);
        k = s > mean ? (s - mean) / (mean * mean) : (variance - mean) / (mean * mean);
    }
    return k <= 0.0 || k > 1.0 ? 1.0 : k;
}

double qvaddTweediePowerStart(const QVADDEngine *e) {
    const double p = e->tweediePowerStart;
    return qvIsMissing(p) || p == 0.0 ? kTweediePowerStart : p;
}

void qvaddInterceptStart(QVADDEngine *e, int32_t familyParms) {
    if (!e || !e->coefficients) return;
    double *b = e->coefficients;
    const int32_t K = e->nCoef > 0 ? e->nCoef : 0;
    const int32_t P = e->nParms > K ? e->nParms : K;
    for (int32_t i = 0; i < K; ++i) b[i] = 0.0;

    double mean = 0.0, variance = 0.0;
    qvaddResponseMoments(e, &mean, &variance, nullptr);
    if (familyParms == 0) variance = 0.0;
    if (K > 0) b[0] = interceptFor(e->linkCode, mean, e->logFloor);

    if (familyParms != 0) {
        if (e->distCode == QVADD_DIST_TWEEDIE) {
            for (int32_t i = 0; i < K; ++i) b[i] = 0.0;
            if (K > 0) {
                const double eta = e->family.link ? e->family.link(mean) : qvMissing();
                b[0] = qvIsMissing(eta) ? 1.0 : eta;
            }
            int32_t at = K;
            if (e->tweedieEstScale && at < P) b[at++] = orDefault(e->scaleStart, 1.0);
            if (e->tweedieEstPower && at < P) b[at] = qvaddTweediePowerStart(e);
        } else if (e->hasScale && qvIsMissing(e->scaleFixed) && K < P) {
            double s = e->scaleStart;
            if (qvIsMissing(s)) {
                switch (e->distCode) {
                case QVADD_DIST_NORMAL: s = variance > 0.0 ? variance : 1.0; break;
                case QVADD_DIST_GAMMA: {
                    const double g = mean != 0.0 ? variance / (mean * mean) : 0.0;
                    s = g > 0.0 ? g : 1.0;
                    break;
                }
                case QVADD_DIST_INV_GAUSS: {
                    const double g = mean != 0.0 ? variance / (mean * mean * mean) : 0.0;
                    s = g > 0.0 ? g : 1.0;
                    break;
                }
                case QVADD_DIST_NEG_BIN: s = qvaddNegBinStart(mean, variance); break;
                default: s = b[K]; break;
                }
            }
            b[K] = s;
        }
    }

    QVOptimizer *o = e->optimizers[QVADD_OPT_INNER];
    if (o && o->ops && o->ops->qvOptimizerApplyOptions) o->ops->qvOptimizerApplyOptions(o);
}
