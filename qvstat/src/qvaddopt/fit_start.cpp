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

double qvaddDispersionUnit(const QVADDEngine *e, bool weights) {
    if (!e) return 0.0;
    const bool normal = e->distCode == QVADD_DIST_NORMAL;
    const bool ig = e->distCode == QVADD_DIST_INV_GAUSS;
    const bool tweedie = e->distCode == QVADD_DIST_TWEEDIE;
    double v = 1.0;
    if (normal || ig || tweedie) {
        double mean = 0.0, variance = 0.0;
        qvaddResponseMoments(e, &mean, &variance, nullptr);
        // A response without variance (a single row) takes its square mean as its variance.
        const double spread = variance > 0.0 ? variance : mean * mean;
        // The variance over the mean to the family's power: the Tweedie one given, else its
        // search's start.
        const double p =
            normal
                ? 0.0
                : (ig ? 3.0 : (e->tweedieEstPower ? qvaddTweediePowerStart(e) : e->tweediePower));
        v = normal ? spread : (mean > 0.0 ? spread / std::pow(mean, p) : 0.0);
    }
    if (weights) {
        double count = 0.0;
        qvaddResponseMoments(e, nullptr, nullptr, &count);
        if (count > 0.0 && e->respWeight > 0.0) v *= e->respWeight / count;
    }
    return std::isfinite(v) && v > 0.0 ? v : 0.0;
}

double qvaddUnitsLevel(const QVADDEngine *e, double rows) {
    if (!e || !(rows > 0.0)) return 0.0;
    double mean = 0.0, variance = 0.0;
    qvaddResponseMoments(e, &mean, &variance, nullptr);
    double u = 0.0;
    switch (e->distCode) {
    case QVADD_DIST_NORMAL: u = std::sqrt(variance > 0.0 ? variance : mean * mean); break;
    case QVADD_DIST_GAMMA:
    case QVADD_DIST_INV_GAUSS:
    case QVADD_DIST_TWEEDIE: u = mean; break;
    default: return 0.0;
    }
    return std::isfinite(u) && u > 0.0 ? rows * std::log(u) : 0.0;
}

void qvaddDispersionFloor(QVADDEngine *e) {
    if (!e) return;
    if (e->distCode == QVADD_DIST_GAMMA) {
        // A row's shape is nu w: the default bounds hold nu times the mean weight, so that a
        // common factor of the weights moves the shape's range with the shape.
        const double w = qvaddDispersionUnit(e, true);
        if (!(w > 0.0) || !std::isfinite(w)) return;
        const bool lowerDefault = e->scaleBoundsDefault & 1,
                   upperDefault = e->scaleBoundsDefault & 2;
        const double lower = lowerDefault ? QVADD_GAMMA_SHAPE_FLOOR / w : e->scaleLower;
        const double upper = upperDefault ? QVADD_GAMMA_SHAPE_CEILING / w : e->scaleUpper;
        if (upperDefault) e->scaleUpper = std::max(upper, lower);
        if (lowerDefault) e->scaleLower = std::min(lower, e->scaleUpper);
        return;
    }
    if (!qvIsMissing(e->scaleLower)) return;
    if (e->distCode != QVADD_DIST_NORMAL && e->distCode != QVADD_DIST_INV_GAUSS) return;
    const double floor = QVADD_DISPERSION_FLOOR_SHARE * qvaddDispersionUnit(e, true);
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
            // The dispersion starts at the response's dispersion scale (var / mean^p times
            // the mean weight), which moves with the units as the dispersion does.
            const double unit = qvaddDispersionUnit(e, true);
            if (e->tweedieEstScale && at < P)
                b[at++] = orDefault(e->scaleStart, unit > 0.0 ? unit : 1.0);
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
