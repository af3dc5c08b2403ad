/*
 * Sets up a small regression problem for a chosen distribution and link, then runs one engine pass
 * per helper call and returns what that pass wrote. setUp must come first: it creates the
 * instance, draws and loads the rows and fixes the length of theta. Each later call copies theta
 * into the engine, selects the ordinary or the family-parameter mode, supplies output buffers
 * where the task needs them, and runs the task. A test can therefore change theta between calls
 * and compare a derivative with differences of the objective.
 */
#include "deriv_fixture.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace passtest {

uint32_t objectiveCode(Kind k) {
    return k == Kind::LogLik    ? QVADD_TASK_OBJECTIVE
           : k == Kind::Pearson ? QVADD_TASK_PEARSON_OBJECTIVE
                                : QVADD_TASK_DEVIANCE_OBJECTIVE;
}
uint32_t gradientCode(Kind k) {
    return k == Kind::LogLik    ? QVADD_TASK_GRADIENT
           : k == Kind::Pearson ? QVADD_TASK_PEARSON_GRADIENT
                                : QVADD_TASK_DEVIANCE_GRADIENT;
}
uint32_t hessianCode(Kind k) {
    return k == Kind::LogLik    ? QVADD_TASK_HESSIAN
           : k == Kind::Pearson ? QVADD_TASK_PEARSON_HESSIAN
                                : QVADD_TASK_DEVIANCE_HESSIAN;
}

// The seed depends only on the distribution and link, so repeated calls for a case make the same
// draws. An instance must exist already, because the mean goes through e->family.linkInverse. n
// must be at least 2, because x divides by n - 1: with n = 30, x runs from -1 at i = 0 to 1 at i =
// 29.
std::vector<Row> DerivFixture::makeRows(const FamilyCase &c, int32_t n) {
    std::mt19937 gen(4711 + c.dist * 10 + c.link);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    std::vector<Row> out;
    for (int32_t i = 0; i < n; ++i) {
        Row r;
        const double x = -1.0 + 2.0 * i / (n - 1);
        const double s1 = std::sin(1.3 * i), s2 = 0.5 * std::cos(1.7 * i);
        r.offset = 0.05 * std::sin(3.0 * i);
        r.w = 0.5 + 0.5 * (i % 4) + 0.1 * unif(gen);
        r.freq = 1.0 + (i % 3);
        r.trials = c.dist == QVADD_DIST_BINOMIAL ? 1.0 + (i % 5) : 1.0;
        switch (form) {
        case Form::Parametric: r.parms = {1.0, x, s1, s2}; break;
        case Form::Intercept:
            r.parms = {1.0};
            r.spline = {s1, s2};
            break;
        case Form::General:
            r.parms = {1.0, x};
            r.spline = {s1, s2};
            break;
        }
        // The mean uses all four coefficients in each form, so under Form::Intercept the responses
        // carry an x effect for which the model has no column.
        const double eta = c.b[0] + c.b[1] * x + c.b[2] * s1 + c.b[3] * s2 + r.offset;
        const double mu = e->family.linkInverse(eta);
        switch (c.dist) {
        case 1: r.y = mu + std::normal_distribution<double>(0.0, 0.8)(gen); break;
        case 2: r.y = unif(gen) < mu ? 1.0 : 0.0; break;
        case 3:
            r.y = static_cast<double>(
                std::binomial_distribution<int>(static_cast<int>(r.trials), mu)(gen));
            break;
        case 4: r.y = static_cast<double>(std::poisson_distribution<int>(mu)(gen)); break;
        // Shape 2.5 with scale mu / 2.5 gives a mean of mu.
        case 5: r.y = std::gamma_distribution<double>(2.5, mu / 2.5)(gen); break;
        case 6: r.y = mu * (0.6 + 0.8 * unif(gen)); break;
        default: {
            // The gamma factor has mean 1 and variance 0.4, so the count keeps mean mu while its
            // variance grows to mu + 0.4 * mu * mu.
            const double g = std::gamma_distribution<double>(1.0 / 0.4, 0.4)(gen);
            r.y = static_cast<double>(std::poisson_distribution<int>(mu * g)(gen));
        }
        }
        out.push_back(r);
    }
    return out;
}

void DerivFixture::loadRows(const std::vector<Row> &r) {
    rows = r;
    Model m;
    m.weightVar = true;
    m.offsetVar = true;
    m.trialsVar = true;
    switch (form) {
    case Form::Parametric: m.parmCols = 4; break;
    case Form::Intercept:
        m.parmCols = 1;
        m.terms = {{2, 1, 0.0, {}}};
        break;
    case Form::General:
        m.parmCols = 2;
        m.terms = {{2, 1, 0.0, {}}};
        break;
    }
    load(m, rows);
    K = e->nCoef;
    // Must follow load, because keepAll sets nParms to the column count. An estimated scale sits
    // after the K coefficients, so 4 columns give nParms = 5.
    if (estimated) e->nParms = K + 1;
    e->objScale = 1.0;
    e->familyObjScale = 1.0;
}

void DerivFixture::setUp(const FamilyCase &c, bool estimatedScale, Form f, int32_t threads) {
    destroy(inst);
    form = f;
    estimated = estimatedScale && c.hasScale();
    make(threads, c.dist, c.link, c.hasScale() && !estimated ? c.scale : qvMissing());
    // A failed ASSERT in make returns only from make, so setUp has to stop here itself before it
    // uses e.
    if (HasFatalFailure()) return;
    loadRows(makeRows(c, 30));
    theta = form == Form::Intercept ? std::vector<double>{c.b[0], c.b[2], c.b[3]} : c.b;
    if (estimated) theta.push_back(c.scale);
    // theta must have its final length by now: the engine's array is sized from it, and put copies
    // the whole of theta into that array before each pass.
    setCoefficients(e, theta);
}

void DerivFixture::put() { std::copy(theta.begin(), theta.end(), e->coefficients); }

double DerivFixture::objective(Kind k) {
    put();
    e->familyParmPass = 0;
    last = run(objectiveCode(k));
    return k == Kind::Pearson ? e->pearsonValue : e->objValue;
}

std::vector<double> DerivFixture::gradient(Kind k, uint64_t m) {
    put();
    e->familyParmPass = 0;
    // The buffer has one entry more than innerDim announces, which still holds -7.0 if the pass
    // keeps to its m entries. The output pointer is set again for each run because assign may move
    // the storage.
    gradBuf.assign(m + 1, -7.0);
    e->gradOut = gradBuf.data();
    e->innerDim = m;
    last = run(gradientCode(k));
    if (k == Kind::Pearson) {
        const uint64_t n = static_cast<uint64_t>(K) + e->shapeInParms;
        return std::vector<double>(e->pearsonGrad, e->pearsonGrad + n);
    }
    return std::vector<double>(gradBuf.begin(), gradBuf.begin() + static_cast<int64_t>(m));
}

Packed DerivFixture::hessian(Kind k, uint64_t m) {
    put();
    e->familyParmPass = 0;
    gradBuf.assign(m + 1, -7.0);
    hessBuf.assign(tri(m) + 1, -7.0);
    e->gradOut = gradBuf.data();
    e->hessOut = hessBuf.data();
    e->innerDim = m;
    e->innerPacked = tri(m);
    last = run(hessianCode(k));
    Packed p;
    if (k == Kind::Pearson) {
        p.value = e->pearsonValue;
        // Takes the K coefficient entries only, without the shape entry that gradient can add; K =
        // 4 gives 4 gradient and 10 packed Hessian entries.
        p.grad.assign(e->pearsonGrad, e->pearsonGrad + K);
        p.hess.assign(e->pearsonHess, e->pearsonHess + tri(K));
    } else {
        p.value = e->objValue;
        p.grad.assign(gradBuf.begin(), gradBuf.begin() + static_cast<int64_t>(m));
        p.hess.assign(hessBuf.begin(), hessBuf.begin() + static_cast<int64_t>(tri(m)));
    }
    return p;
}

double DerivFixture::familyObjective() {
    put();
    e->familyParmPass = 1;
    last = run(QVADD_TASK_OBJECTIVE);
    return e->familyObj;
}

double DerivFixture::familyGradient() {
    put();
    e->familyParmPass = 1;
    gradBuf.assign(2, -7.0);
    e->familyGradOut = gradBuf.data();
    e->familyDim = 1;
    last = run(QVADD_TASK_GRADIENT);
    return gradBuf[0];
}

Packed DerivFixture::familyHessian() {
    put();
    e->familyParmPass = 1;
    gradBuf.assign(2, -7.0);
    hessBuf.assign(2, -7.0);
    e->familyGradOut = gradBuf.data();
    e->familyHessOut = hessBuf.data();
    e->familyDim = 1;
    last = run(QVADD_TASK_HESSIAN);
    return Packed{e->familyObj, {gradBuf[0]}, {hessBuf[0]}};
}

} // namespace passtest
