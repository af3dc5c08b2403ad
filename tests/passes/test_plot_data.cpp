// Component plot data: the grid values of one- and two-covariate terms against the basis
// evaluated here in dense form (radial values, U'e, the explicit Q of the constraint
// factors, the centred polynomial columns, the sum-to-zero step, column factors and the
// kept columns), with and without scaled spline columns; the shares of the grid over the
// workers; the two-covariate order; the column names; the limit attributes; the notes.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "../common/ref_table.h"
#include "pass_fixture.h"
#include "qvadd_radial.h"
#include "qvrefhost.h"
#include "qvrefjournal.h"
#include "qvrefreport.h"

namespace test_plot_data {

using namespace passtest;
using qvtest::near;

namespace {

constexpr double kZ95 = 1.959963984540054;

// What the test knows of one term with a basis.
struct Spec {
    int32_t d = 1, n = 6, r = 6; // covariates, knots, basis size (r < n: reduced, r = n: full)
    int32_t M = 2;
    std::vector<double> knots, U, factors, tau, reflector;
    double reflectorTau = 0.0;
    double c0 = 0.0;
    std::vector<char> mask; // q characters
    uint32_t var[2] = {0, 0};
    int32_t covIdx[2] = {0, 0};
    int32_t q() const { return r - 1; }
    int32_t kept() const { return static_cast<int32_t>(std::count(mask.begin(), mask.end(), '1')); }
};

Spec makeSpec(int32_t d, int32_t n, int32_t r, uint32_t var0, int32_t cov0, double seed) {
    Spec s;
    s.d = d;
    s.n = n;
    s.r = r;
    s.M = d + 1; // m = 2
    s.c0 = 0.3 + seed;
    s.var[0] = var0;
    s.var[1] = var0 + 1;
    s.covIdx[0] = cov0;
    s.covIdx[1] = cov0 + 1;
    for (int32_t i = 0; i < n * d; ++i) s.knots.push_back(std::sin(1.7 * i + seed) * 2.0);
    // The kept eigenvectors; a full-rank term keeps all n (any n x n matrix serves here).
    for (int32_t i = 0; i < n * r; ++i) s.U.push_back(std::cos(0.37 * i + seed));
    // Householder vectors with unit leading entries, r x M by columns, tau = 2 / v'v.
    s.factors.assign(static_cast<size_t>(r) * s.M, 0.0);
    for (int32_t k = 0; k < s.M; ++k) {
        double vv = 1.0;
        s.factors[k * r + k] = 0.9 + k; // the R part on the diagonal (not read by Q)
        for (int32_t i = k + 1; i < r; ++i) {
            const double v = 0.5 * std::sin(2.3 * i + 1.1 * k + seed);
            s.factors[k * r + i] = v;
            vv += v * v;
        }
        s.tau.push_back(2.0 / vv);
    }
    s.reflector.assign(static_cast<size_t>(s.q()) + 1, 0.0);
    for (int32_t j = 1; j <= s.q(); ++j) s.reflector[j] = 0.2 * std::cos(1.9 * j + seed);
    s.mask.assign(static_cast<size_t>(s.q()), '1');
    return s;
}

// The design values of a term at x, in dense form.
std::vector<double> dense(const Spec &s, const double *x, const double *means,
                          const double *colFactors) {
    const int32_t n = s.n, r = s.r, q = s.q(), d = s.d;
    std::vector<double> e(n);
    for (int32_t i = 0; i < n; ++i) {
        double r2 = 0.0;
        for (int32_t l = 0; l < d; ++l)
            r2 += (x[l] - s.knots[i * d + l]) * (x[l] - s.knots[i * d + l]);
        const double rr = std::sqrt(r2);
        e[i] = d == 1 ? s.c0 * rr * rr * rr : (rr > 0 ? s.c0 * rr * rr * std::log(rr) : 0.0);
    }
    std::vector<double> z(r);
    for (int32_t j = 0; j < r; ++j)
        for (int32_t i = 0; i < n; ++i) z[j] += s.U[j * n + i] * e[i];
    // Q = H_0 H_1 ... H_{M-1}, explicit.
    std::vector<double> Q(static_cast<size_t>(r) * r, 0.0);
    for (int32_t i = 0; i < r; ++i) Q[i * r + i] = 1.0;
    for (int32_t k = 0; k < s.M; ++k) {
        std::vector<double> v(r, 0.0);
        v[k] = 1.0;
        for (int32_t i = k + 1; i < r; ++i) v[i] = s.factors[k * r + i];
        // Q := Q (I - tau v v')
        for (int32_t i = 0; i < r; ++i) {
            double qv = 0.0;
            for (int32_t j = 0; j < r; ++j) qv += Q[i * r + j] * v[j];
            for (int32_t j = 0; j < r; ++j) Q[i * r + j] -= s.tau[k] * qv * v[j];
        }
    }
    std::vector<double> y(r, 0.0);
    for (int32_t j = 0; j < r; ++j)
        for (int32_t i = 0; i < r; ++i) y[j] += z[i] * Q[i * r + j];
    y[0] = 1.0;
    for (int32_t l = 0; l < d; ++l) y[1 + l] = x[l] - means[s.covIdx[l]];
    double *v = y.data() + 1;
    const double *u = s.reflector.data() + 1;
    if (s.reflectorTau == 0.0) {
        for (int32_t j = 0; j < q; ++j) v[j] -= u[j];
    } else {
        double dot = 0.0;
        for (int32_t j = 0; j < q; ++j) dot += u[j] * v[j];
        for (int32_t j = 0; j < q; ++j) v[j] -= s.reflectorTau * (1.0 + dot) * u[j];
    }
    std::vector<double> out;
    for (int32_t j = 0; j < q; ++j)
        if (s.mask[j] == '1') out.push_back(v[j] * (colFactors ? colFactors[j] : 1.0));
    return out;
}

// The host's variable statistics: a range record per variable number, or a class record.
struct FakeInfo;
FakeInfo *g_info = nullptr;
struct FakeInfo {
    QVVarInfo info{};
    std::vector<QVVarStatsRecord> records;
    std::vector<QVVarRangeStats> ranges;
    std::vector<QVVarLevelStats> levels;
    static const QVVarStatsRecord *stats(QVVarInfo *, const QVVarStatsRequest *req, int64_t) {
        const FakeInfo *f = g_info;
        for (const QVVarStatsRecord &r : f->records)
            if (r.varNumber == req->varNumber) return &r;
        return nullptr;
    }
    void add(uint32_t var, double lo, double hi, bool classVar = false) {
        ranges.reserve(16);
        levels.reserve(16);
        records.reserve(16);
        QVVarStatsRecord r{};
        r.varNumber = var;
        r.kind = classVar ? QVSTATS_KIND_CLASS : QVSTATS_KIND_RANGE;
        if (classVar) {
            levels.push_back(QVVarLevelStats{});
            r.block = &levels.back();
        } else {
            QVVarRangeStats s{};
            s.min = lo;
            s.max = hi;
            ranges.push_back(s);
            r.block = &ranges.back();
        }
        records.push_back(r);
    }
};

struct Received {
    std::vector<int32_t> codes;
    std::vector<QVReportTableView> tables;
};

Received *g_received = nullptr;

QVStatus receive(QVADDInstance *, int32_t code, void *object, QVADDEngine *) {
    Received *r = g_received;
    r->codes.push_back(code);
    if (code == 24 && object) r->tables.push_back(qvReportSnapshot(static_cast<QVTable *>(object)));
    return 0;
}

struct PlotData : Fixture {
    std::vector<Spec> specs; // per term record; d = 0 for a term without basis
    std::vector<double> b, cov, means = {0.3, -0.2, 0.15, 0.05};
    FakeInfo info;
    Received got;
    std::vector<int32_t *> covPtrs;
    double phi = 2.0;

    void SetUp() override {
        Fixture::SetUp();
        qvHostSetExtension(host, "qvreader", nullptr);
    }
    void fresh() {
        if (e) e->covariance = nullptr;
        destroy(inst);
        e = nullptr;
    }
    void TearDown() override {
        fresh();
        Fixture::TearDown();
    }

    // Terms: a full one-covariate term, a term without basis, a reduced one-covariate term
    // with its second column aliased, a full two-covariate term whose sum-to-zero step is a
    // reflector.
    void build(int32_t threads, bool withTwo = true) {
        make(threads, 1, 1, phi);
        if (HasFatalFailure()) return;
        info = FakeInfo{};
        specs = {makeSpec(1, 6, 6, 10, 0, 0.1), Spec{}, makeSpec(1, 8, 5, 20, 1, 0.7)};
        specs[1].d = 0;
        specs[2].mask[1] = '0';
        if (withTwo) {
            specs.push_back(makeSpec(2, 7, 7, 30, 2, 1.3));
            specs.back().reflectorTau = 0.7;
        }
        Model m;
        m.parmCols = 1;
        for (const Spec &s : specs) m.terms.push_back(Model::Term{s.d ? s.q() : 0, s.M, 0.0, {}});
        load(m, {Row{}, Row{}});
        e->plotAlpha = 0.05;
        e->covMeans = means.data();
        covPtrs.assign(specs.size(), nullptr);
        int32_t aliased = 0;
        for (size_t t = 0; t < specs.size(); ++t) {
            Spec &s = specs[t];
            QVADDTerm &term = termRecords[t];
            QVADDSplineBasis &bs = bases[t];
            if (!s.d) continue;
            term.nCovariates = s.d;
            term.penaltyOrder = 2;
            term.basisDim = s.r < s.n ? s.r : 20;
            term.varNums = s.var;
            covPtrs[t] = s.covIdx;
            term.covIndex = &covPtrs[t];
            bs.nKnots = s.n;
            bs.knots = s.knots.data();
            bs.nEigen = s.r;
            bs.eigenVectors = s.U.empty() ? nullptr : s.U.data();
            bs.constraintQR = s.factors.data();
            bs.constraintTau = s.tau.data();
            bs.radialConst = s.c0;
            bs.reflector = s.reflector.data();
            bs.reflectorTau = &s.reflectorTau;
            bs.nKept = s.kept();
            bs.nAliased = s.q() - s.kept();
            aliased += bs.nAliased;
            for (int32_t v = 0; v < s.d; ++v) info.add(s.var[v], -1.0 - 0.5 * v - t, 1.5 + t);
        }
        // The aliased column of the third term.
        int32_t at = 1;
        for (const Spec &s : specs) {
            for (int32_t j = 0; j < (s.d ? s.q() : 0); ++j) e->colMask[at + j] = s.mask[j];
            at += s.d ? s.q() : 0;
        }
        e->nCoef -= aliased;
        e->nParms = e->nCoef;
        info.info.qvVarStatistics = FakeInfo::stats;
        g_info = &info;
        e->varInfo = &info.info;
        b.resize(e->nCoef);
        for (int32_t j = 0; j < e->nCoef; ++j) b[j] = 0.4 * std::sin(0.8 * j + 0.3);
        setCoefficients(e, b);
        const int32_t K = e->nCoef;
        cov.assign(static_cast<size_t>(K) * (K + 1) / 2, 0.0);
        for (int32_t i = 0; i < K; ++i)
            for (int32_t j = 0; j <= i; ++j)
                cov[qvaddPackedAt(i, j)] = (i == j ? 0.05 : 0.01 * std::cos(0.5 * i + j));
        e->covariance = cov.data();
        got = Received{};
        g_received = &got;
        inst->callbacks->qvResultReceive = receive;
    }

    QVStatus plot(int32_t n1, int32_t n2) {
        QVADDPlotRequest req{};
        req.n1 = n1;
        req.n2 = n2;
        return inst->table->qvaddInstancePlotData(inst, &req);
    }

    // Rows of every worker's store of a kind, in worker order, and the row counts.
    std::vector<std::vector<double>> rows(int kind, std::vector<uint64_t> *counts = nullptr) {
        std::vector<std::vector<double>> out;
        for (int32_t w = 0; w < e->threadCount; ++w) {
            QVRowStore *s = kind == 1 ? e->workers[w].plotStore1 : e->workers[w].plotStore2;
            const auto part = storeRows(e->workers[w].rowSource, s);
            if (counts) counts->push_back(s ? part.size() : UINT64_MAX);
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }

    double attr(int32_t code) {
        double v = 0.0;
        int64_t size = 8;
        EXPECT_EQ(inst->table->qvaddInstanceGetAttr(inst, code, &v, &size), QV_OK);
        return v;
    }

    int notes(uint32_t number) {
        int k = 0;
        for (QVJournal *j : {inst->journal, target})
            for (const auto &r : qvhost::qvJournalRecords(j))
                k += r.kind == qvhost::JournalRecordKind::Message && r.number == number;
        return k;
    }

    // Coefficient index and column-factor position of term t.
    void offsets(size_t t, int32_t *c, int32_t *col) const {
        *c = 1;
        *col = 0;
        for (size_t u = 0; u < t; ++u) {
            if (!specs[u].d) continue;
            *c += specs[u].kept();
            *col += specs[u].q();
        }
    }
};

} // namespace

TEST_F(PlotData, GridValuesEqualTheDenseBasisWithAndWithoutScaledColumns) {
    for (bool scaled : {false, true}) {
        SCOPED_TRACE(scaled ? "scaled columns" : "unscaled");
        build(4);
        if (HasFatalFailure()) return;
        std::vector<double> factors;
        if (scaled) {
            const int32_t S = e->nCols - e->nParmCols;
            ASSERT_EQ(qvaddWorkerEnsurePools(&e->workers[0]), QV_OK);
            ASSERT_EQ(qvaddWorkerResultEnsure(&e->workers[0]), QV_OK);
            ASSERT_EQ(qvaddResultColVecEnsure(&e->workers[0], S), QV_OK);
            for (int32_t j = 0; j < S; ++j) factors.push_back(0.5 + 0.1 * j);
            std::copy(factors.begin(), factors.end(), e->workers[0].result->colVec);
            e->flags |= 0x800u;
            e->splineScaled = 1;
        }
        ASSERT_EQ(plot(10, 2), QV_OK);
        // Grid shares: 11 points over 4 workers, 9 points over 4 workers.
        std::vector<uint64_t> c1, c2;
        const auto one = rows(1, &c1), two = rows(2, &c2);
        EXPECT_EQ(c1, (std::vector<uint64_t>{2, 2, 2, 5}));
        EXPECT_EQ(c2, (std::vector<uint64_t>{2, 2, 2, 3}));
        ASSERT_EQ(one.size(), 11u);
        ASSERT_EQ(two.size(), 9u);
        double lowest = DBL_MAX, highest = -DBL_MAX;
        for (int32_t g = 0; g < 11; ++g) {
            const std::vector<double> &row = one[g];
            ASSERT_EQ(row.size(), 8u);
            int k = 0;
            for (size_t t : {size_t{0}, size_t{2}}) {
                const Spec &s = specs[t];
                const double a = bases[t].plotRange[0], bb = bases[t].plotRange[1];
                EXPECT_EQ(a, -1.0 - t);
                EXPECT_EQ(bb, 1.5 + t);
                const double x = a + g * (bb - a) / 10;
                int32_t c = 0, col = 0;
                offsets(t, &c, &col);
                const std::vector<double> v =
                    dense(s, &x, means.data(), scaled ? factors.data() + col : nullptr);
                double f = 0.0, qf = 0.0;
                for (size_t i = 0; i < v.size(); ++i) {
                    f += b[c + i] * v[i];
                    for (size_t j = 0; j < v.size(); ++j)
                        qf += v[i] * v[j] *
                              cov[qvaddPackedAt(c + std::max(i, j), c + std::min(i, j))];
                }
                const double se = std::sqrt(phi * qf);
                EXPECT_TRUE(near(row[k++], x, 1e-15, 1e-15)) << g;
                EXPECT_TRUE(near(row[k++], f, 1e-12, 1e-13)) << g << " term " << t;
                EXPECT_TRUE(near(row[k++], f - kZ95 * se, 1e-12, 1e-13)) << g;
                EXPECT_TRUE(near(row[k++], f + kZ95 * se, 1e-12, 1e-13)) << g;
                lowest = std::min(lowest, f - kZ95 * se);
                highest = std::max(highest, f + kZ95 * se);
            }
        }
        // The surface: the second covariate runs fastest.
        const Spec &s = specs[3];
        int32_t c = 0, col = 0;
        offsets(3, &c, &col);
        for (int32_t g = 0; g < 9; ++g) {
            const double *pr = bases[3].plotRange;
            const double x[2] = {pr[0] + (g / 3) * (pr[1] - pr[0]) / 2,
                                 pr[2] + (g % 3) * (pr[3] - pr[2]) / 2};
            const std::vector<double> v =
                dense(s, x, means.data(), scaled ? factors.data() + col : nullptr);
            double f = 0.0;
            for (size_t i = 0; i < v.size(); ++i) f += b[c + i] * v[i];
            ASSERT_EQ(two[g].size(), 3u);
            EXPECT_EQ(two[g][0], x[0]) << g;
            EXPECT_EQ(two[g][1], x[1]) << g;
            EXPECT_TRUE(near(two[g][2], f, 1e-12, 1e-13)) << g;
        }
        // The limit attributes over the whole grid.
        EXPECT_TRUE(near(attr(18), lowest, 1e-12, 1e-13));
        EXPECT_TRUE(near(attr(19), highest, 1e-12, 1e-13));
        // The table: columns by the terms' positions among all records (term 2 has no basis).
        ASSERT_EQ(got.codes, (std::vector<int32_t>{24}));
        ASSERT_EQ(got.tables.size(), 1u);
        std::vector<std::string> names;
        for (const auto &col : got.tables[0].columns) names.push_back(col.name);
        EXPECT_EQ(names, (std::vector<std::string>{"s1x1", "p_s1x1", "lcb_s1x1", "ucb_s1x1", "s3x1",
                                                   "p_s3x1", "lcb_s3x1", "ucb_s3x1", "s4x1", "s4x2",
                                                   "p_s4x1x2"}));
        EXPECT_EQ(got.tables[0].rows.size(), 11u);
        fresh();
    }
}

TEST_F(PlotData, SharesOfTheGrid) {
    struct C {
        int64_t G;
        int32_t W;
        std::vector<int64_t> first, count;
    };
    const std::vector<C> cases = {{11, 4, {0, 2, 4, 6}, {2, 2, 2, 5}},
                                  {3, 5, {0, 1, 2, 0, 0}, {1, 1, 1, 0, 0}},
                                  {8, 1, {0}, {8}},
                                  {9, 3, {0, 3, 6}, {3, 3, 3}}};
    for (const C &c : cases)
        for (int32_t w = 0; w < c.W; ++w) {
            int64_t first = -1, count = -1;
            qvaddPlotShare(c.G, c.W, w, &first, &count);
            EXPECT_EQ(count, c.count[w]) << c.G << " " << c.W << " " << w;
            if (count) {
                EXPECT_EQ(first, c.first[w]) << c.G << " " << c.W << " " << w;
            }
        }
    // More workers than points: the last ones make empty stores.
    build(4, false);
    if (HasFatalFailure()) return;
    ASSERT_EQ(plot(1, 1), QV_OK);
    std::vector<uint64_t> counts;
    EXPECT_EQ(rows(1, &counts).size(), 2u);
    EXPECT_EQ(counts, (std::vector<uint64_t>{1, 1, 0, 0}));
}

TEST_F(PlotData, NotesAndMissingRanges) {
    build(2);
    if (HasFatalFailure()) return;
    // Grids that cannot be made: no table, the note.
    for (auto [n1, n2] : std::vector<std::pair<int32_t, int32_t>>{{0, 2}, {10, -1}, {10, 46340}}) {
        const int before = notes(QVADD_MSG_PLOT_FAILED);
        ASSERT_EQ(plot(n1, n2), QV_OK);
        EXPECT_EQ(notes(QVADD_MSG_PLOT_FAILED), before + 1) << n1 << " " << n2;
        EXPECT_TRUE(got.codes.empty());
    }
    // A class variable and a variable without statistics have no range: their columns are
    // missing and no limit comes from them; with every one-covariate term so, the limit
    // attributes are missing.
    info.records[0].kind = QVSTATS_KIND_CLASS;
    info.records[1].varNumber = 999;
    ASSERT_EQ(plot(4, 1), QV_OK);
    ASSERT_EQ(got.codes, (std::vector<int32_t>{24}));
    for (const auto &row : rows(1)) {
        ASSERT_EQ(row.size(), 8u);
        for (double v : row) EXPECT_TRUE(qvIsMissing(v));
    }
    EXPECT_TRUE(qvIsMissing(attr(18)));
    EXPECT_TRUE(qvIsMissing(attr(19)));
    // A skipped term keeps its grid values, with zeros.
    info.records[0].kind = QVSTATS_KIND_RANGE;
    info.records[1].varNumber = specs[2].var[0];
    bases[2].skipped = 1;
    ASSERT_EQ(plot(4, 1), QV_OK);
    const auto skipped = rows(1);
    ASSERT_EQ(skipped.size(), 5u);
    for (const auto &row : skipped) {
        EXPECT_FALSE(qvIsMissing(row[4]));
        EXPECT_EQ(row[5], 0.0);
        EXPECT_EQ(row[6], 0.0);
        EXPECT_EQ(row[7], 0.0);
    }
    // Terms in three covariates only, and no terms.
    for (QVADDTerm &t : termRecords) t.nCovariates = 3;
    ASSERT_EQ(plot(4, 1), QV_OK);
    EXPECT_EQ(notes(QVADD_MSG_PLOT_NO_PLOTTED), 1);
    e->termCount = 0;
    ASSERT_EQ(plot(4, 1), QV_OK);
    EXPECT_EQ(notes(QVADD_MSG_PLOT_NO_TERMS), 1);
    EXPECT_EQ(got.codes.size(), 2u);
}

} // namespace test_plot_data
