// Task 26 against direct loops over uneven slices on 1, 3 and 8 workers, the merge of the
// reductions over non-empty slices only, and the term label with its cache.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "../engine_instance/test_support.h"
#include "qvadd_basis.h"
#include "qvadd_messages.h"
#include "qvadd_passes.h"
#include "qvadd_points.h"

namespace test_vector_label {

namespace {

struct VectorTask : enginetest::HostFixture {
    QVADDInstance *inst = nullptr;
    QVADDEngine *e = nullptr;
    void TearDown() override {
        destroy(inst);
        HostFixture::TearDown();
    }
};

bool close(double a, double b) { return std::fabs(a - b) <= 1e-13 * (1.0 + std::fabs(b)); }

TEST_F(VectorTask, CodesAgainstDirectLoops) {
    constexpr int32_t m = 3, c = 2, K = 4; // code 11: X is m x c, A holds K vectors of c
    for (int32_t workers : {1, 3, 8}) {
        const int32_t N = workers == 8 ? 5 : 13; // 8 workers over 5 items: three get nothing
        inst = create(enginetest::defaultOptions(host, workers));
        ASSERT_NE(inst, nullptr);
        e = inst->engine;
        for (uint32_t code = 0; code <= 12; ++code) {
            SCOPED_TRACE(testing::Message() << workers << " workers, code " << code);
            std::vector<double> x(N), y(N), A(static_cast<size_t>(N) * (N + 1) / 2);
            for (int32_t i = 0; i < N; ++i) {
                x[i] = std::sin(1.0 + i);
                y[i] = std::cos(0.5 * i) - 0.25;
            }
            for (size_t k = 0; k < A.size(); ++k) A[k] = 0.1 * static_cast<double>(k % 7) - 0.3;
            std::vector<double> X(m * c), V(K * c), Y11(static_cast<size_t>(N) * m, 9.0);
            for (int32_t k = 0; k < m * c; ++k) X[k] = 0.5 + k;
            for (int32_t k = 0; k < K * c; ++k) V[k] = k % 3 - 1.0;
            std::vector<int32_t> index(N);
            for (int32_t i = 0; i < N; ++i) index[i] = (i * 3) % K;
            const std::vector<double> x0 = x, y0 = y;
            const double a = 1.75;
            for (int32_t k = 0; k < workers; ++k) {
                QVADDWorker &w = e->workers[k];
                int64_t s = 0, n = 0;
                qvaddShareRange(N, workers, k, &s, &n);
                w.vecOp = code;
                w.vecStart = static_cast<int32_t>(s);
                w.vecCount = static_cast<int32_t>(n);
                w.vecScalar = n > 0 ? a : 1e9; // an empty slice's scalar must not be added
                w.vecDim = code == 3 ? N : m;
                w.vecCols = c;
                w.vecIndex = index.data();
                if (code == 3) {
                    w.vecX = x.data();
                    w.vecA = A.data();
                    w.vecY = y.data() + s;
                } else if (code == 11) {
                    w.vecX = X.data();
                    w.vecA = V.data();
                    w.vecY = Y11.data() + s * m;
                } else {
                    w.vecX = x.data() + s;
                    w.vecY = y.data() + s;
                }
            }
            ASSERT_EQ(qvaddRunTask(e, QVADD_TASK_VECTOR_OP), 0u);
            double dot = 0.0, xx = 0.0, yy = 0.0;
            for (int32_t i = 0; i < N; ++i) {
                dot += x0[i] * y0[i];
                xx += x0[i] * x0[i];
                yy += y0[i] * y0[i];
            }
            const double scalar = e->workers[0].vecScalar;
            for (int32_t i = 0; i < N; ++i) {
                double ex = x0[i], ey = y0[i];
                switch (code) {
                case 2: ex = a * x0[i]; break;
                case 3: {
                    ey = 0.0;
                    for (int32_t j = 0; j < N; ++j) {
                        const int32_t r = i > j ? i : j, q = i > j ? j : i;
                        ey += A[static_cast<size_t>(r) * (r + 1) / 2 + q] * x0[j];
                    }
                    break;
                }
                case 5:
                case 8: ey = y0[i] - a * x0[i]; break;
                case 10: ex = a * y0[i]; break;
                default: break;
                }
                EXPECT_TRUE(close(x[i], ex)) << "x " << i;
                EXPECT_TRUE(close(y[i], ey)) << "y " << i;
                if (code == 11) {
                    for (int32_t r = 0; r < m; ++r) {
                        double v = 0.0;
                        for (int32_t q = 0; q < c; ++q) v -= X[q * m + r] * V[index[i] * c + q];
                        EXPECT_TRUE(close(Y11[static_cast<size_t>(i) * m + r], v)) << i << "," << r;
                    }
                }
            }
            if (code == 1) {
                EXPECT_TRUE(close(scalar, xx));
            } else if (code == 4 || code == 7) {
                EXPECT_TRUE(close(scalar, dot));
            } else if (code == 9) {
                EXPECT_TRUE(close(scalar, yy));
            } else {
                EXPECT_EQ(scalar, a) << "no reduction: worker 0's scalar stays";
            }
        }
        destroy(inst);
    }
}

TEST_F(VectorTask, EmptySlicesChangeNothingAndWorkerZeroStartsTheSum) {
    inst = create(enginetest::defaultOptions(host, 3));
    ASSERT_NE(inst, nullptr);
    e = inst->engine;
    std::vector<double> x = {1, 2, 3, 4}, y = {5, 6, 7, 8};
    const std::vector<double> x0 = x, y0 = y;
    for (uint32_t code : {2u, 4u, 10u}) {
        for (int32_t k = 0; k < 3; ++k) {
            QVADDWorker &w = e->workers[k];
            w.vecOp = code;
            w.vecStart = 0;
            w.vecCount = k == 2 ? 4 : 0; // only worker 2 has a slice
            w.vecScalar = 10.0 + k;
            w.vecX = x.data();
            w.vecY = y.data();
        }
        ASSERT_EQ(qvaddRunTask(e, QVADD_TASK_VECTOR_OP), 0u);
        if (code == 4) {
            EXPECT_EQ(e->workers[0].vecScalar, 10.0 + 70.0)
                << "worker 0's own value starts the sum";
        }
        if (code == 2) {
            for (int i = 0; i < 4; ++i) EXPECT_EQ(x[i], 12.0 * x0[i]);
            x = x0;
        }
        if (code == 10) {
            for (int i = 0; i < 4; ++i) EXPECT_EQ(x[i], 12.0 * y0[i]);
            x = x0;
        }
        EXPECT_EQ(y, y0);
    }
}

struct Label : enginetest::HostFixture {};

TEST_F(Label, JoinedByBlanksAndCached) {
    QVADDInstance *inst = create(enginetest::defaultOptions(host, 1));
    ASSERT_NE(inst, nullptr);
    struct Case {
        std::vector<const char *> names;
        const char *label; // null: no label
        int32_t length;
    } cases[] = {{{"x"}, "x", 1}, {{"a", "bc"}, "a bc", 4}, {{""}, nullptr, 0}};
    for (const Case &c : cases) {
        QVADDSplineBasis basis{};
        QVADDTerm term{};
        std::vector<int32_t> lens;
        for (const char *n : c.names) lens.push_back(static_cast<int32_t>(std::strlen(n)));
        term.nCovariates = static_cast<int32_t>(c.names.size());
        term.names = c.names.data();
        term.nameLens = lens.data();
        term.basis = &basis;
        int32_t len = -1;
        const char *got = qvaddTermLabel(inst->engine, &term, &len);
        EXPECT_EQ(len, c.length);
        if (!c.label) {
            EXPECT_EQ(got, nullptr);
            continue;
        }
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got, static_cast<size_t>(len)), c.label);
        const int64_t calls = qvHostCalls(host, QVHostResource::Block);
        int32_t again = -1;
        EXPECT_EQ(qvaddTermLabel(inst->engine, &term, &again), got);
        EXPECT_EQ(again, c.length);
        EXPECT_EQ(qvHostCalls(host, QVHostResource::Block), calls) << "second call allocates";
    }
    destroy(inst);
}

} // namespace

} // namespace test_vector_label
