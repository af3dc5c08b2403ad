// The deviance Hessian pass (task 25) of a Poisson fit under the log link, which evaluates its
// rows a block at a time: value, gradient and Hessian against the closed forms over the
// three row forms, block sizes that split the row blocks, moving blocks and several workers;
// the same bits as the per-row callbacks (the pass with an eta callback of its own) and as
// the deviance objective pass; rows that are not used, and rows whose terms are not finite
// with the record of the first of them.
#include <cmath>

#include "../common/ref_table.h"
#include "deriv_fixture.h"

namespace test_hessian_rows {

using namespace passtest;
using qvtest::near;

namespace {

const FamilyCase kPoissonLog = {4, 4, 1.0, {0.3, 0.8, 0.2, -0.3}};

// The family's own eta callback behind another address: the pass then takes the per-row
// callbacks.
void perRowEtaD2(const QVADDEngine *e, QVADDObs *obs, QVADDWorkerResult *out, double phi) {
    famPoissonCanonDevianceEtaD2(e, obs, out, phi);
}

// Rows with counts of 0, weights, frequencies (some 0) and offsets; the design-store row
// starts with 1 for most rows (read in place in the intercept form) and with 0 for the rest.
// Plain rows all start with 1 and have frequencies above 0, so that whole blocks of them go
// to the kernels where they lie in the store.
std::vector<Row> poissonRows(Form f, int32_t n, bool plain = false) {
    std::vector<Row> out;
    for (int32_t i = 0; i < n; ++i) {
        Row r;
        const double x = -1.0 + 2.0 * i / (n > 1 ? n - 1 : 1);
        const double s1 = std::sin(1.3 * i), s2 = 0.5 * std::cos(1.7 * i);
        r.y = static_cast<double>(i % 5);
        r.w = 0.5 + 0.25 * (i % 3);
        r.freq = i % 7 == 3 && !plain ? 0.0 : 1.0 + (i % 2);
        r.offset = 0.1 * std::sin(1.0 * i);
        r.storeLead = i % 4 == 2 && !plain ? 0.0 : 1.0;
        if (f == Form::Parametric) {
            r.parms = {1.0, x, s1, s2};
        } else {
            r.parms = f == Form::Intercept ? std::vector<double>{1.0} : std::vector<double>{1.0, x};
            r.spline = {s1, s2};
        }
        out.push_back(r);
    }
    return out;
}

std::vector<double> designOf(const Row &r, Form f) {
    std::vector<double> x = r.parms;
    if (f != Form::Parametric) x.insert(x.end(), r.spline.begin(), r.spline.end());
    return x;
}

// -sum f dev, sum f 2w(y - mu) x and sum f (-2w mu) x x' (packed by rows) over the rows the
// pass uses, dev = 2w(y log(y/mu) - y + mu), in long double.
Packed closedForm(const std::vector<Row> &rows, Form f, const std::vector<double> &b) {
    const size_t K = b.size();
    std::vector<long double> g(K, 0.0L), h(tri(K), 0.0L);
    long double v = 0.0L;
    for (const Row &r : rows) {
        if (r.flags != 0 || !(r.w > 0.0) || !(r.y >= 0.0)) continue;
        const std::vector<double> x = designOf(r, f);
        long double eta = r.offset;
        for (size_t j = 0; j < K; ++j) eta += static_cast<long double>(b[j]) * x[j];
        const long double mu = std::exp(eta), y = r.y, w = r.w;
        const long double dev = 2.0L * w * ((y > 0.0L ? y * std::log(y / mu) : 0.0L) - y + mu);
        v -= r.freq * dev;
        for (size_t i = 0; i < K; ++i) {
            g[i] += r.freq * 2.0L * w * (y - mu) * x[i];
            for (size_t j = 0; j <= i; ++j) h[tri(i) + j] -= r.freq * 2.0L * w * mu * x[i] * x[j];
        }
    }
    Packed p;
    p.value = static_cast<double>(v);
    for (long double x : g) p.grad.push_back(static_cast<double>(x));
    for (long double x : h) p.hess.push_back(static_cast<double>(x));
    return p;
}

struct HessianRows : DerivFixture {
    // The case's instance and the rows, read in blocks by the plan.
    void start(Form f, int32_t threads, const std::vector<Row> &r, const BlockPlan &plan) {
        setUp(kPoissonLog, false, f, threads);
        if (HasFatalFailure()) return;
        rows = r;
        Model m;
        m.weightVar = m.offsetVar = m.trialsVar = true;
        m.parmCols = f == Form::Parametric ? 4 : f == Form::Intercept ? 1 : 2;
        if (f != Form::Parametric) m.terms = {{2, 1, 0.0, {}}};
        load(m, rows, {}, plan, plan);
        K = e->nCoef;
        e->objScale = 1.0;
    }
    // The pass as the block form runs it and as the per-row callbacks run it, with the row
    // record of each.
    void both(Packed *block, Packed *perRow, QVADDRowFault *fBlock, QVADDRowFault *fPerRow,
              QVStatus *sBlock, QVStatus *sPerRow) {
        const QVADDEtaFn own = e->family.devianceEtaD2;
        *block = hessian(Kind::Deviance, static_cast<uint64_t>(K));
        *sBlock = last;
        *fBlock = e->rowFault;
        e->family.devianceEtaD2 = perRowEtaD2;
        *perRow = hessian(Kind::Deviance, static_cast<uint64_t>(K));
        *sPerRow = last;
        *fPerRow = e->rowFault;
        e->family.devianceEtaD2 = own;
    }
};

::testing::AssertionResult sameFault(const QVADDRowFault &a, const QVADDRowFault &b) {
    if (a.rows == b.rows && a.index == b.index && qvBitsOf(a.response) == qvBitsOf(b.response) &&
        qvBitsOf(a.weight) == qvBitsOf(b.weight) && qvBitsOf(a.offset) == qvBitsOf(b.offset) &&
        qvBitsOf(a.mean) == qvBitsOf(b.mean) && a.pass == b.pass)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "rows " << a.rows << "/" << b.rows << " index " << a.index << "/" << b.index;
}

} // namespace

TEST_F(HessianRows, ClosedFormsAndTheBitsOfThePerRowCallbacks) {
    struct Case {
        Form form;
        int32_t threads, rows;
        BlockPlan plan;
        bool plain;
    };
    const Case cases[] = {
        {Form::Intercept, 1, 70, {1000, false, -1, -1}, false},
        {Form::Intercept, 3, 101, {7, true, -1, -1}, false},
        {Form::Intercept, 2, 66, {32, false, -1, -1}, false},
        {Form::Intercept, 1, 1, {1000, false, -1, -1}, false},
        {Form::General, 2, 64, {5, true, -1, -1}, false},
        {Form::Parametric, 1, 40, {33, false, -1, -1}, false},
        {Form::Intercept, 1, 200, {1000, false, -1, -1}, true},
        {Form::Intercept, 2, 150, {45, false, -1, -1}, true},
        {Form::Intercept, 1, 97, {40, true, -1, -1}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "form " << static_cast<int>(c.form) << " threads " << c.threads << " rows "
                     << c.rows << " block " << c.plan.block << " plain " << c.plain);
        start(c.form, c.threads, poissonRows(c.form, c.rows, c.plain), c.plan);
        ASSERT_FALSE(HasFatalFailure());
        Packed block, perRow;
        QVADDRowFault fb{}, fp{};
        QVStatus sb = 0, sp = 0;
        both(&block, &perRow, &fb, &fp, &sb, &sp);
        ASSERT_EQ(sb, QV_OK);
        ASSERT_EQ(sp, QV_OK);
        const Packed ref = closedForm(rows, form, theta);
        EXPECT_TRUE(near(block.value, ref.value, 1e-13));
        double scale = 0.0;
        for (double v : ref.hess) scale = std::max(scale, std::fabs(v));
        for (size_t i = 0; i < ref.grad.size(); ++i)
            EXPECT_TRUE(near(block.grad[i], ref.grad[i], 1e-12, 1e-14 * scale)) << i;
        for (size_t i = 0; i < ref.hess.size(); ++i)
            EXPECT_TRUE(near(block.hess[i], ref.hess[i], 1e-12, 1e-14 * scale)) << i;
        EXPECT_EQ(qvBitsOf(block.value), qvBitsOf(perRow.value));
        EXPECT_EQ(block.grad, perRow.grad);
        EXPECT_EQ(block.hess, perRow.hess);
        // The deviance objective pass forms the same terms.
        EXPECT_EQ(qvBitsOf(objective(Kind::Deviance)), qvBitsOf(block.value));
    }
}

TEST_F(HessianRows, RowsLeftOutAndRowsNotFinite) {
    struct Case {
        const char *what;
        std::vector<int32_t> at; // rows changed
        int kind;                // 0 not used, 1 missing spline value, 2 eta above the exp range,
                                 // 3 eta below it (mean 0)
        int64_t faults, first;   // rows at fault and the first of them (0: the pass succeeds)
    };
    const Case cases[] = {
        {"unused rows", {4, 6, 8}, 0, 0, -1},      {"missing value", {9}, 1, 1, 9},
        {"mean beyond the range", {12}, 2, 1, 12}, {"mean 0", {5}, 3, 1, 5},
        {"two faults", {20, 3}, 2, 2, 3},          {"faults in two blocks", {33, 2}, 1, 2, 2},
    };
    for (int32_t threads : {1, 2}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << " threads " << threads);
            std::vector<Row> r = poissonRows(Form::Intercept, 40);
            for (int32_t i : c.at) {
                switch (c.kind) {
                case 0:
                    // A negative count, a weight of 0, a flagged row.
                    if (i == 4) r[i].y = -1.0;
                    if (i == 6) r[i].w = 0.0;
                    if (i == 8) r[i].flags = 1;
                    break;
                case 1: r[i].spline[1] = qvMissing(); break;
                case 2: r[i].offset = 800.0; break;
                default: r[i].offset = -800.0; break;
                }
            }
            start(Form::Intercept, threads, r, {8, true, -1, -1});
            ASSERT_FALSE(HasFatalFailure());
            Packed block, perRow;
            QVADDRowFault fb{}, fp{};
            QVStatus sb = 0, sp = 0;
            both(&block, &perRow, &fb, &fp, &sb, &sp);
            EXPECT_EQ(sb, sp);
            EXPECT_TRUE(sameFault(fb, fp));
            EXPECT_EQ(block.grad, perRow.grad);
            EXPECT_EQ(block.hess, perRow.hess);
            if (c.faults == 0) {
                ASSERT_EQ(sb, QV_OK);
                EXPECT_EQ(fb.rows, 0);
                const Packed ref = closedForm(rows, form, theta);
                EXPECT_TRUE(near(block.value, ref.value, 1e-13));
                EXPECT_EQ(qvBitsOf(block.value), qvBitsOf(perRow.value));
                continue;
            }
            EXPECT_EQ(sb, QVADD_STATUS_UNUSABLE);
            EXPECT_TRUE(qvIsMissing(e->objValue));
            EXPECT_EQ(fb.rows, c.faults);
            EXPECT_EQ(fb.index, c.first);
            EXPECT_EQ(fb.pass, 3);
            const Row &first = rows[static_cast<size_t>(c.first)];
            EXPECT_EQ(fb.response, first.y);
            EXPECT_EQ(fb.weight, first.w);
            EXPECT_EQ(fb.offset, first.offset);
            if (c.kind == 3)
                EXPECT_EQ(fb.mean, 0.0);
            else
                EXPECT_TRUE(qvIsMissing(fb.mean));
        }
    }
}

} // namespace test_hessian_rows
