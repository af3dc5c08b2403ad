// The variate table of the random stream and the variates that need no set-up cache
// beyond the pending second normal value: normal (polar method), lognormal, Cauchy,
// exponential, uniform, Weibull and triangular.
//
// Sources: Marsaglia and Bray (1964), "A convenient method for generating normal variables",
// SIAM Review 6(3), 260-264 (polar method); Devroye (1986), Non-Uniform Random Variate
// Generation, Springer (inversion).
#include <cmath>

#include "qvnrvar_common.h"

using qvnrvar::badVector;
using qvnrvar::fill;

namespace {

// The uniform as the generator gives it (these variates take 0.0 as it comes); a stuck
// generator's missing value is reported on the stream.
inline double uniformAsGiven(qvnrstream *s) {
    const double u = s->uniformfn(s->state);
    if (qvIsMissing(u)) qvnr::reportStuck(s);
    return u;
}

// A rejected pair that comes round again unchanged (a generator on a short cycle, a constant
// output above all) will be rejected for ever: true, with the stream reporting it. A working
// generator repeats a pair of doubles with a chance near 2^-100.
inline bool repeatsFirst(qvnrstream *s, int32_t tries, double u1, double u2, double *f1,
                         double *f2) {
    if (tries == 1) {
        *f1 = u1;
        *f2 = u2;
        return false;
    }
    if (u1 != *f1 || u2 != *f2) return false;
    qvnr::reportStuck(s);
    return true;
}

} // namespace

double qvnrvnormal(qvnrstream *s) {
    qvnrcaches &c = s->caches;
    if (c.normhave == 1) {
        c.normhave = 0;
        return c.normnext;
    }
    double x1, x2, q;
    int32_t tries = 0;
    double first1 = 0.0, first2 = 0.0;
    do {
        // A source stuck on rejected values (a degenerate state) gives up with the missing value.
        if (++tries > QVNR_MAX_REJECTIONS) return qvMissing();
        double u1 = uniformAsGiven(s);
        double u2 = uniformAsGiven(s);
        // A generator at a fixed point gives the missing value: so does the variate.
        if (qvIsMissing(u1) || qvIsMissing(u2)) return qvMissing();
        if (repeatsFirst(s, tries, u1, u2, &first1, &first2)) return qvMissing();
        x1 = (u1 - 1.0) + u1;
        x2 = (u2 - 1.0) + u2;
        q = x1 * x1 + x2 * x2;
        // q = 0 (both uniforms one half) has no direction: rejected like q >= 1.
    } while (q >= 1.0 || q == 0.0);
    double f = std::sqrt((std::log(q) * -2.0) / q);
    c.normnext = x2 * f;
    c.normhave = 1;
    return x1 * f;
}

double qvnrvlognormal(qvnrstream *s) { return sfExp(qvnrvnormal(s)); }

double qvnrvcauchy(qvnrstream *s) {
    double x1, x2, q;
    int32_t tries = 0;
    double first1 = 0.0, first2 = 0.0;
    do {
        if (++tries > QVNR_MAX_REJECTIONS) return qvMissing();
        const double u1 = uniformAsGiven(s), u2 = uniformAsGiven(s);
        if (qvIsMissing(u1) || qvIsMissing(u2)) return qvMissing();
        if (repeatsFirst(s, tries, u1, u2, &first1, &first2)) return qvMissing();
        x1 = u1 - 0.5;
        x2 = u2 - 0.5;
        q = x1 * x1 + x2 * x2;
        // A zero denominator (u2 exactly one half) is rejected like a point outside the disc.
    } while (q > 0.25 || x2 == 0.0);
    return x1 / x2;
}

double qvnrvexponential(qvnrstream *s) {
    const double u = uniformAsGiven(s);
    return qvIsMissing(u) ? u : 0.0 - std::log(u);
}

double qvnrvuniform(qvnrstream *s) { return uniformAsGiven(s); }

double qvnrvweibull(qvnrstream *s, double a, double b) {
    if (!(a > 0.0 && b > 0.0 && b <= DBL_MAX)) return qvMissing();
    const double u = uniformAsGiven(s);
    if (qvIsMissing(u)) return u;
    return sfPow(-std::log(u), 1.0 / a) * b;
}

double qvnrvtriangular(qvnrstream *s, double h) {
    if (!(h >= 0.0 && h <= 1.0)) return qvMissing();
    const double u = uniformAsGiven(s);
    if (qvIsMissing(u)) return u;
    if (u <= h) return std::sqrt(h * u);
    return 1.0 - std::sqrt((1.0 - h) - u * (1.0 - h));
}

int32_t qvnrvnormalvec(qvnrstream *s) {
    return fill(s, [s] { return qvnrvnormal(s); });
}
int32_t qvnrvlognormalvec(qvnrstream *s) {
    return fill(s, [s] { return qvnrvlognormal(s); });
}
int32_t qvnrvcauchyvec(qvnrstream *s) {
    return fill(s, [s] { return qvnrvcauchy(s); });
}
int32_t qvnrvexponentialvec(qvnrstream *s) {
    return fill(s, [s] { return qvnrvexponential(s); });
}
int32_t qvnrvuniformvec(qvnrstream *s) {
    if (badVector(s)) return 1;
    double *out = s->out;
    qvnruniformfn u = s->uniformfn;
    void *st = s->state;
    bool stuck = false;
    for (int64_t i = 0; i < s->n; ++i) {
        out[i] = u(st);
        stuck = stuck || qvIsMissing(out[i]);
    }
    if (stuck) qvnr::reportStuck(s);
    return 0;
}
int32_t qvnrvweibullvec(qvnrstream *s, double a, double b) {
    return fill(s, [s, a, b] { return qvnrvweibull(s, a, b); });
}
int32_t qvnrvtriangularvec(qvnrstream *s, double h) {
    return fill(s, [s, h] { return qvnrvtriangular(s, h); });
}

void qvnrvariatesinstall(qvnrstream *s) {
    if (!s) return;
    qvnrvariates &v = s->variates;
    v.bernoulli = qvnrvbernoulli;
    v.beta = qvnrvbeta;
    v.binomial = qvnrvbinomial;
    v.cauchy = qvnrvcauchy;
    v.chisquare = qvnrvchisquare;
    v.erlang = qvnrverlang;
    v.exponential = qvnrvexponential;
    v.f = qvnrvf;
    v.gamma = qvnrvgamma;
    v.geometric = qvnrvgeometric;
    v.hypergeometric = qvnrvhypergeometric;
    v.lognormal = qvnrvlognormal;
    v.negbinomial = qvnrvnegbinomial;
    v.normal = qvnrvnormal;
    v.poisson = qvnrvpoisson;
    v.table = qvnrvtable;
    v.t = qvnrvt;
    v.triangular = qvnrvtriangular;
    v.uniform = qvnrvuniform;
    v.weibull = qvnrvweibull;
    v.bernoullivec = qvnrvbernoullivec;
    v.betavec = qvnrvbetavec;
    v.binomialvec = qvnrvbinomialvec;
    v.cauchyvec = qvnrvcauchyvec;
    v.chisquarevec = qvnrvchisquarevec;
    v.erlangvec = qvnrverlangvec;
    v.exponentialvec = qvnrvexponentialvec;
    v.fvec = qvnrvfvec;
    v.gammavec = qvnrvgammavec;
    v.geometricvec = qvnrvgeometricvec;
    v.hypergeometricvec = qvnrvhypergeometricvec;
    v.lognormalvec = qvnrvlognormalvec;
    v.negbinomialvec = qvnrvnegbinomialvec;
    v.normalvec = qvnrvnormalvec;
    v.poissonvec = qvnrvpoissonvec;
    v.tablevec = qvnrvtablevec;
    v.tvec = qvnrvtvec;
    v.triangularvec = qvnrvtriangularvec;
    v.uniformvec = qvnrvuniformvec;
    v.weibullvec = qvnrvweibullvec;
}
