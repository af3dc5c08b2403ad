// The penalized working Hessian and its generalized inverse against a dense inverse of
// X'WX + sum lambda_j S_j + r I, with one fixed and one estimated smoothing parameter, an
// aliased column, and the two ends of the guarded exponential.
#include <cmath>

#include "../common/ref_table.h"
#include "inner_fixture.h"

namespace test_penalized {

using namespace innertest;
using qvtest::near;

namespace {

// Fixture for one model with two penalty blocks. prepare() must run first: it computes the cross
// products at the oracle's first fit and allocates the buffers the engine writes to. expected()
// then builds the dense reference from the saved cross products, so a test that edits cross
// changes the reference too.
struct Penalized : InnerFixture {
    std::vector<double> cross; // worker 0's working cross products, (K+1)-bordered
    void prepare(double rhoB) {
        setUpModel(4, 4, 0.7, qvMissing(), {rhoB});
        // A fatal assertion in a helper returns only from that helper, so this check, and the same
        // one after prepare() in each test, stops the run from going on with a half-built engine.
        if (HasFatalFailure()) return;
        ASSERT_EQ(e->nSmooth, 1);
        const std::vector<double> b = oracle().fits[0].coef;
        passtest::setCoefficients(e, b);
        ASSERT_EQ(run(QVADD_TASK_CROSS_WORK_B), 0u);
        cross = packed(static_cast<uint64_t>((K + 1) * (K + 2) / 2));
        ASSERT_EQ(cross.size(), static_cast<size_t>((K + 1) * (K + 2) / 2));
        // Packed lower triangle of order K + 1: the K x K Hessian comes first and the border is
        // the last row, hence (K + 1)(K + 2) / 2 entries.
        e->penHess = qvaddPoolArray<double>(e->workPool, (K + 1) * (K + 2) / 2);
        e->pivotFlags = qvaddPoolArray<char>(e->workPool, K + 1);
        ASSERT_NE(e->penHess, nullptr);
    }
    // The dense K x K matrix X'WX + lamA SA + lamB SB + r I.
    std::vector<double> expected(double lamB, double r) const {
        // cross is unpacked at order K + 1, so a is indexed with stride K + 1 while out uses
        // stride K; the loops stop at K and drop the border.
        std::vector<double> a = unpack(cross, K + 1), out(static_cast<size_t>(K) * K);
        const std::vector<double> SA = unpack(oracle().SA, 3), SB = unpack(oracle().SB, 2);
        for (int i = 0; i < K; ++i)
            for (int j = 0; j < K; ++j) out[i * K + j] = a[i * (K + 1) + j] + (i == j ? r : 0.0);
        // SA acts on coefficients 2 to 4 with the fixed smoothing parameter 0.7, and SB on 5 and 6
        // with lamB. Coefficients 0 and 1 carry no penalty.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) out[(2 + i) * K + 2 + j] += 0.7 * SA[i * 3 + j];
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) out[(5 + i) * K + 5 + j] += lamB * SB[i * 2 + j];
        return out;
    }
};

} // namespace

TEST_F(Penalized, HessianAndInverseAgainstDense) {
    // The engine takes the logarithm of the smoothing parameter, so 2.5 comes back through an
    // exponential and the comparison allows for rounding.
    const double rhoB = std::log(2.5);
    prepare(rhoB);
    if (HasFatalFailure()) return;
    e->ridge = 0.1;
    ASSERT_EQ(qvaddPenalizedHessian(e, K), 0);
    const std::vector<double> want = expected(2.5, 0.1);
    // Entry (i, j) with j <= i sits at i(i + 1)/2 + j, for example (2, 1) at 4.
    for (int i = 0; i < K; ++i)
        for (int j = 0; j <= i; ++j)
            EXPECT_TRUE(near(e->penHess[i * (i + 1) / 2 + j], want[i * K + j], 1e-14, 1e-14));
    // Penalties and ridge touch only the first K rows, so the border must match exactly, without a
    // tolerance.
    for (int j = 0; j <= K; ++j)
        EXPECT_EQ(e->penHess[K * (K + 1) / 2 + j], cross[K * (K + 1) / 2 + j]) << "border kept";
    // The penalty sum is b'Sb over both blocks with no factor of one half, and the ridge does not
    // enter it.
    EXPECT_TRUE(near(
        qvaddPenaltySum(e),
        [&] {
            const double *b = e->coefficients;
            const std::vector<double> SA = unpack(oracle().SA, 3), SB = unpack(oracle().SB, 2);
            double s = 0;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) s += 0.7 * b[2 + i] * SA[i * 3 + j] * b[2 + j];
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 2; ++j) s += 2.5 * b[5 + i] * SB[i * 2 + j] * b[5 + j];
            return s;
        }(),
        1e-13));

    // The inverse overwrites penHess in place, so the checks of the Hessian have to come before
    // this call.
    ASSERT_EQ(qvaddPenalizedInverse(e, K), 0u);
    EXPECT_EQ(e->nSwept, K);
    const std::vector<double> inv = spdInverse(want, K);
    for (int i = 0; i < K; ++i)
        for (int j = 0; j <= i; ++j)
            EXPECT_TRUE(near(e->penHess[i * (i + 1) / 2 + j], inv[i * K + j], 1e-10, 1e-12))
                << i << " " << j;
    qvaddInnerSweepRelease(e);
}

TEST_F(Penalized, AliasedColumnHasZeroRowAndColumn) {
    prepare(0.0);
    if (HasFatalFailure()) return;
    // Column 1 carries nothing: its cross products are zero.
    for (int j = 0; j <= K; ++j) {
        // Orders the pair (1, j) as row >= column for the packed index: j = 0 gives entry 1, j = 3
        // gives a = 3, b = 1 and entry 7.
        const int a = j > 1 ? j : 1, b = j > 1 ? 1 : j;
        cross[a * (a + 1) / 2 + b] = 0.0;
    }
    // The edited values must go back to worker 0's result, where the Hessian is built from; cross
    // alone only feeds expected().
    std::copy(cross.begin(), cross.end(), e->workers[0].result->packed);
    ASSERT_EQ(qvaddPenalizedHessian(e, K), 0);
    ASSERT_EQ(qvaddPenalizedInverse(e, K), 0u);
    // Column 1 lies outside both penalty blocks, so nothing lifts its zero pivot and the sweep
    // skips it.
    EXPECT_EQ(e->nSwept, K - 1);
    EXPECT_EQ(e->pivotFlags[1], '0');
    // A log parameter of 0 means lambda 1. The reference drops row and column 1, because the full
    // matrix is singular.
    std::vector<double> full = expected(1.0, 0.0), red;
    for (int i = 0; i < K; ++i)
        for (int j = 0; j < K; ++j)
            if (i != 1 && j != 1) red.push_back(full[i * K + j]);
    const std::vector<double> inv = spdInverse(red, K - 1);
    for (int i = 0; i < K; ++i)
        for (int j = 0; j <= i; ++j) {
            const double got = e->penHess[i * (i + 1) / 2 + j];
            if (i == 1 || j == 1) {
                EXPECT_EQ(got, 0.0) << i << " " << j;
                continue;
            }
            // Maps an index to the reduced matrix: 0 stays 0, 2 becomes 1.
            const int ri = i > 1 ? i - 1 : i, rj = j > 1 ? j - 1 : j;
            EXPECT_TRUE(near(got, inv[ri * (K - 1) + rj], 1e-10, 1e-12)) << i << " " << j;
        }
    qvaddInnerSweepRelease(e);
}

TEST_F(Penalized, EndsOfTheGuardedExponential) {
    // At and above log DBL_MAX the matrix is refused; below -708.3964185 lambda is 0.
    prepare(709.782712893384);
    if (HasFatalFailure()) return;
    // The Hessian is already refused at this value although the penalty sum is still a number; at
    // 710 the exponential overflows and the sum becomes missing as well.
    EXPECT_EQ(qvaddPenalizedHessian(e, K), 1);
    EXPECT_FALSE(qvIsMissing(qvaddPenaltySum(e))) << "lambda is DBL_MAX's neighbour there";
    rhoBuf[0] = 710.0;
    EXPECT_EQ(qvaddPenalizedHessian(e, K), 1);
    EXPECT_TRUE(qvIsMissing(qvaddPenaltySum(e)));
    rhoBuf[0] = -708.4;
    ASSERT_EQ(qvaddPenalizedHessian(e, K), 0);
    // With lambda 0 the SB block adds nothing while 0.7 SA remains, and the entries must agree
    // exactly.
    const std::vector<double> want = expected(0.0, 0.0);
    for (int i = 0; i < K; ++i)
        for (int j = 0; j <= i; ++j)
            EXPECT_EQ(e->penHess[i * (i + 1) / 2 + j], want[i * K + j]) << i << " " << j;
}

} // namespace test_penalized
