/*
 * Builds working models, either read from a table or drawn from a seeded generator, and loads one
 * into the engine so that criterion functions can be called directly. A WorkingModel passes from
 * its builder to prepare, which turns it into the row-pass fixture's model and rows, runs the
 * working pass and then allocates the arrays and the sweep. setRho writes into one of those
 * arrays, so prepare has to come first. TearDown releases the sweep before the base fixture's
 * teardown.
 */
#include "perf_fixture.h"

#include <cmath>

#include "../common/ref_table.h"
#include "qvadd_perf.h"
#include "qvadd_inner.h"
#include "qvmat_packed.h"
#include "qvmissing.h"

namespace perftest {

int32_t WorkingModel::K() const {
    int32_t k = parmCols;
    for (const TermSpec &t : terms) k += t.unpen + t.pen;
    return k;
}

WorkingModel oracleModel() {
    // Row 0 holds n, rows 1 to n hold y, w and the design columns, and the next three rows hold
    // one penalty each.
    const auto rows = qvtest::readTable<double>("perf_criteria_r.txt");
    WorkingModel m;
    const int32_t n = static_cast<int32_t>(rows[0][0]);
    for (int32_t i = 1; i <= n; ++i) {
        m.y.push_back(rows[i][0]);
        m.w.push_back(rows[i][1]);
        m.x.emplace_back(rows[i].begin() + 2, rows[i].end());
    }
    const int32_t unpen[3] = {1, 0, 0};
    for (int32_t j = 0; j < 3; ++j) {
        const std::vector<double> &r = rows[n + 1 + j];
        const int32_t p = static_cast<int32_t>(r[0]);
        TermSpec t;
        t.unpen = unpen[j];
        t.pen = p;
        // The penalty is stored as a full p by p matrix after its size, and only the lower
        // triangle is kept: for p = 2, entry (1, 0) is r[3].
        for (int32_t a = 0; a < p; ++a)
            for (int32_t b = 0; b <= a; ++b) t.penalty.push_back(r[1 + a * p + b]);
        t.estimated = j < 2;
        m.terms.push_back(t);
    }
    return m;
}

namespace {
struct Lcg {
    uint64_t s;
    double next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // Dropping 11 bits leaves 53, which a double holds exactly, so the result lies in [0, 1)
        // and can be 0.
        return static_cast<double>(s >> 11) * 0x1.0p-53;
    }
    double normal() {
        // Box-Muller: the tiny offset keeps the logarithm finite when the draw is 0. Each call
        // uses up two draws.
        const double u = next() + 1e-300, v = next();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }
};
} // namespace

// Penalties are drawn before rows, and M draws nothing, so one seed gives the same penalties
// whatever n and M are.
WorkingModel randomModel(int32_t n, int32_t M, uint64_t seed) {
    Lcg g{seed};
    WorkingModel m;
    const int32_t shape[4][2] = {{1, 3}, {0, 2}, {0, 2}, {0, 2}};
    for (int32_t j = 0; j < 4; ++j) {
        TermSpec t;
        t.unpen = shape[j][0];
        t.pen = shape[j][1];
        // S = 10 A A' with A of pen by (pen - 1) columns (rank deficient), plus a small
        // diagonal on the last term
        const int32_t p = t.pen, r = p - 1 > 0 ? p - 1 : 1;
        std::vector<double> A(p * r);
        for (double &a : A) a = g.normal();
        for (int32_t a = 0; a < p; ++a)
            for (int32_t b = 0; b <= a; ++b) {
                double s = 0.0;
                for (int32_t c = 0; c < r; ++c) s += A[a * r + c] * A[b * r + c];
                t.penalty.push_back(10.0 * s + (a == b && j == 3 ? 0.5 : 0.0));
            }
        t.estimated = j < M;
        t.lambda = 0.7;
        m.terms.push_back(t);
    }
    const int32_t K = m.K();
    for (int32_t i = 0; i < n; ++i) {
        std::vector<double> row(K);
        row[0] = 1.0;
        for (int32_t c = 1; c < K; ++c) row[c] = g.normal();
        double eta = 0.0;
        // The true coefficients fall from 0.3 at column 0 to -0.25 at column 11.
        for (int32_t c = 0; c < K; ++c) eta += row[c] * (0.3 - 0.05 * c);
        m.y.push_back(eta + 0.8 * g.normal());
        m.w.push_back(0.5 + 1.5 * g.next());
        m.x.push_back(row);
    }
    return m;
}

int32_t Fixture::M() const {
    int32_t k = 0;
    for (const TermSpec &t : wm.terms) k += t.estimated ? 1 : 0;
    return k;
}

void Fixture::prepare(const WorkingModel &m) {
    wm = m;
    make(1, 1, 1, qvMissing());
    // A fatal assertion in make returns only from make, so it must be checked here before the
    // engine is used.
    if (HasFatalFailure()) return;
    passtest::Model model;
    model.parmCols = m.parmCols;
    model.weightVar = true;
    // The second member is the 1-based first penalized column: a (1, 3) term has 4 columns,
    // penalized from 2.
    for (const TermSpec &t : m.terms)
        model.terms.push_back(passtest::Model::Term{
            t.unpen + t.pen, t.unpen + 1, t.estimated ? qvMissing() : t.lambda, t.penalty});
    std::vector<passtest::Row> rows(m.y.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].y = m.y[i];
        rows[i].w = m.w[i];
        rows[i].parms.assign(m.x[i].begin(), m.x[i].begin() + m.parmCols);
        rows[i].spline.assign(m.x[i].begin() + m.parmCols, m.x[i].end());
    }
    load(model, rows);
    for (size_t j = 0; j < m.terms.size(); ++j) {
        QVADDSplineBasis &b = bases[j];
        b.nUnpenKept = m.terms[j].unpen;
        b.nPenKept = m.terms[j].pen;
        b.nKept = m.terms[j].unpen + m.terms[j].pen;
    }
    const int32_t K = e->nCoef;
    ASSERT_EQ(K, m.K());
    e->nSmoothEst = M();
    e->nSmooth = M();
    e->gamma = 1.0;
    e->ubreScale = 1.0;
    e->ridge = 0.0;
    passtest::setCoefficients(e, std::vector<double>(K, 0.0));
    ASSERT_EQ(run(QVADD_TASK_CROSS_WORK_B), QV_OK);

    QVPool *pool = e->workPool;
    const uint64_t tri = static_cast<uint64_t>(K) * (K + 1) / 2;
    // Packed triangle of order K + 1, matching the sweep's n: K = 12 takes 91 doubles.
    e->penHess = static_cast<double *>(
        pool->qvPoolAlloc(pool, 8 * static_cast<uint64_t>(K + 1) * (K + 2) / 2, QV_ALLOC_ZERO));
    e->pivotFlags = static_cast<char *>(pool->qvPoolAlloc(pool, K + 1, QV_ALLOC_ZERO));
    // Counted in doubles: K = 12 with M = 2 gives 96 + 78 + 2 = 176.
    e->workSize = 8 * static_cast<uint64_t>(K) + tri + static_cast<uint64_t>(M());
    e->work = static_cast<double *>(pool->qvPoolAlloc(pool, 8 * e->workSize, QV_ALLOC_ZERO));
    // The extra entry keeps the request above zero bytes when no term is estimated.
    e->rho = static_cast<double *>(pool->qvPoolAlloc(pool, 8 * (M() + 1), QV_ALLOC_ZERO));
    QVADDSweepRequest req{};
    req.n = K + 1;
    req.threads = 1;
    req.matrix = e->penHess;
    req.flags = reinterpret_cast<uint8_t *>(e->pivotFlags);
    req.pool = pool;
    e->sweepA = matSweepCreate(&req, nullptr);
    ASSERT_NE(e->sweepA, nullptr);
    rho.assign(M(), 0.0);
    setRho(rho);
}

void Fixture::TearDown() {
    // A test may have destroyed its instance and set e to null, or the sweep may never have been
    // made.
    if (e && e->sweepA) {
        matSweepDestroy(e->sweepA);
        e->sweepA = nullptr;
    }
    passtest::Fixture::TearDown();
}

void Fixture::setRho(const std::vector<double> &r) {
    rho = r;
    // There is no bounds check: r may hold at most the M() + 1 entries that prepare allocated.
    for (size_t j = 0; j < r.size(); ++j) e->rho[j] = r[j];
}

} // namespace perftest
