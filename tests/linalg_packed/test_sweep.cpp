// The sweep operator: inverses against LAPACK, partial-sweep identities, refusals, the team
// against the inline sweep bit for bit, reset, failures and resource accounting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "packed_test_util.h"
#include "qvadd.h"
#include "qvmat_packed.h"
#include "qvrefhost.h"
#include "qvrefjournal.h"

namespace test_sweep {

using namespace ptest;

namespace {

using R = QVHostResource;

// Each test gets its own host and journal, and qvextent makes that host the one a sweep draws on,
// since matSweepCreate is handed no host. TearDown then doubles as a leak check for every test:
// whatever a test creates has to be destroyed in its body, or the live counts here fail.
class SweepTest : public ::testing::Test {
protected:
    QVHost *host = nullptr;
    QVJournal *journal = nullptr;
    void SetUp() override {
        host = qvHostCreate();
        ASSERT_NE(host, nullptr);
        qvextent(host);
        QVJournalDesc jd{0, 0xFA000, 1, nullptr};
        journal = host->qvJournalCreate(host, &jd, nullptr, "sweepJnl");
        ASSERT_NE(journal, nullptr);
    }
    void TearDown() override {
        // The journal was made by the host, so it is released before the live total is read and
        // before the host itself is destroyed.
        journal->qvJournalDestroy(journal);
        // Pools, blocks, events and the team extension are all gone.
        EXPECT_EQ(qvHostLiveTotal(host), 0);
        EXPECT_EQ(qvTeamLiveTeams(), 0);
        EXPECT_EQ(qvTeamLiveThreads(), 0);
        EXPECT_EQ(qvHostDestroy(host), 0);
    }
    std::vector<qvhost::JournalRecord> messages() { return qvhost::qvJournalRecords(journal); }
    // The namespace has to be spelled out: the member hides the function of the same name, and an
    // unqualified call would only find itself.
    void qvJournalClear(QVJournal *j) { qvhost::qvJournalClear(j); }
    // Value-initialisation leaves pool, flags, referenceDiagonal, copyMatrix and threadsExplicit
    // at zero or null unless a test sets them. The matrix is borrowed and swept in place, so the
    // caller's storage must outlive the sweep object and must not be reallocated meanwhile.
    QVADDSweepRequest request(int32_t n, double *matrix, double tol = 0.0) {
        QVADDSweepRequest r{};
        r.n = n;
        // Without threadsExplicit this is no demand for a single thread:
        // NoWaitObjectStillCompletesTheStep expects a team of 2 for 300 rows from this very
        // request.
        r.threads = 1;
        r.matrix = matrix;
        r.tolerance = tol;
        return r;
    }
    // A sweep of A on exactly `threads` threads (0: the calling thread alone).
    QVADDSweep *forcedSweep(std::vector<double> &A, int32_t n, int32_t threads) {
        QVADDSweepRequest r = request(n, A.data());
        r.threads = threads;
        // The explicit flag bypasses the size rule, so a test can have 4 threads at n = 300, where
        // the rule would give 2.
        r.threadsExplicit = 1;
        return matSweepCreate(&r, nullptr);
    }
};

// Takes the matrix by value because LAPACK overwrites it, first with the Cholesky factor and then
// with the inverse built from that factor, so the matrix must be positive definite. "U" suits the
// row-wise lower triangle used here, since column-wise upper packing of a symmetric matrix has the
// same order: element (2,1) is at 2*3/2 + 1 = 4 either way.
std::vector<double> lapackInverse(std::vector<double> a, int32_t n) {
    int32_t info = -1;
    dpptrf_("U", &n, a.data(), &info);
    // Checks in the value-returning helpers are EXPECT, because gtest's fatal ASSERT needs a
    // function returning void.
    EXPECT_EQ(info, 0);
    dpptri_("U", &n, a.data(), &info);
    EXPECT_EQ(info, 0);
    return a;
}

// The 2-norm condition number: dspev returns eigenvalues in ascending order, so it is the last
// over the first. That holds for positive definite input with n at least 1. No eigenvectors are
// requested ("N"), so a single dummy double serves as their array.
double conditionNumber(std::vector<double> a, int32_t n) {
    std::vector<double> w(n), work(3 * n);
    int32_t info = -1, one = 1;
    double z = 0.0;
    dspev_("N", "U", &n, a.data(), w.data(), &z, &one, work.data(), &info);
    EXPECT_EQ(info, 0);
    return w[n - 1] / w[0];
}

// An ASSERT that fails here leaves only this helper; the calling test carries on with its own
// checks.
void sweepAll(QVADDSweep *s, int32_t n) {
    for (int32_t k = 0; k < n; ++k) ASSERT_EQ(matSweepPivot(s, k), 0);
}

// Checks the full sweep in two independent ways, as a product with the original matrix that must
// give the identity and entry by entry against LAPACK, then sweeps all pivots again to get the
// original back. The sizes run from a single element to 150, which the size rule still keeps on
// the calling thread.
TEST_F(SweepTest, FullSweepInvertsAgainstLapackAndSweepingTwiceRestores) {
    for (int32_t n : {1, 2, 7, 40, 150}) {
        std::mt19937_64 g(100 + n);
        std::vector<double> A0 = spd(g, n, 0.05);
        std::vector<double> A = A0;
        // Filled with a value that is neither flag, so the check after creation proves that
        // creation itself wrote '0' into the caller's array.
        std::vector<uint8_t> flags(n, 'x');
        QVADDSweepRequest r = request(n, A.data());
        r.flags = flags.data();
        QVADDSweep *s = matSweepCreate(&r, journal);
        ASSERT_NE(s, nullptr);
        for (int32_t i = 0; i < n; ++i) ASSERT_EQ(flags[i], '0');
        sweepAll(s, n);
        for (int32_t i = 0; i < n; ++i) ASSERT_EQ(flags[i], '1');
        // Rounding error in an inverse grows with the condition number, so the tolerances are
        // scaled by it rather than fixed. It is taken from A0 because A already holds the inverse.
        const double kappa = conditionNumber(A0, n);
        const std::vector<double> FA = expand(A0, n), FS = expand(A, n);
        double worst = 0.0;
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j < n; ++j) {
                double s2 = 0.0;
                for (int32_t k = 0; k < n; ++k) s2 += FA[i * n + k] * FS[k * n + j];
                worst = std::max(worst, std::fabs(s2 - (i == j ? 1.0 : 0.0)));
            }
        EXPECT_LE(worst, 1e-12 * kappa) << "n " << n << " kappa " << kappa;
        const std::vector<double> inv = lapackInverse(A0, n);
        // The largest entry of the inverse turns the entrywise bound into a relative one; with a
        // small eigenvalue the inverse has large entries and proportionally large absolute errors.
        double scale = 0.0;
        for (double v : inv) scale = std::max(scale, std::fabs(v));
        for (int64_t p = 0; p < packedSize(n); ++p)
            ASSERT_NEAR(A[p], inv[p], 1e-12 * kappa * scale) << n;
        // Sweeping every pivot again undoes the sweep.
        sweepAll(s, n);
        for (int32_t i = 0; i < n; ++i) ASSERT_EQ(flags[i], '0');
        for (int64_t p = 0; p < packedSize(n); ++p) ASSERT_NEAR(A[p], A0[p], 1e-12 * kappa) << n;
        matSweepDestroy(s);
    }
}

// After sweeping the set S, the entries with both indices in S hold the inverse of A_SS, those
// with neither hold the Schur complement, and the mixed ones hold a product of A with that
// inverse. Each kind is rebuilt from LAPACK's inverse of the small block and compared.
TEST_F(SweepTest, PartialSweepBlockIdentities) {
    const int32_t n = 7;
    std::mt19937_64 g(7);
    const std::vector<double> A0 = spd(g, n, 0.3);
    std::vector<double> A = A0;
    QVADDSweepRequest r = request(n, A.data());
    QVADDSweep *s = matSweepCreate(&r, nullptr);
    ASSERT_NE(s, nullptr);
    const std::vector<int32_t> S = {4, 1, 3}; // any order
    for (int32_t k : S) ASSERT_EQ(matSweepPivot(s, k), 0);
    const uint8_t *flags = s->state->flags;
    std::vector<int32_t> inS(n, 0);
    for (int32_t k : S) inS[k] = 1;
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(flags[i], inS[i] ? '1' : '0');
    // A_SS^-1 by LAPACK on the extracted block (indices sorted: 1, 3, 4).
    const int32_t sidx[3] = {1, 3, 4}, m = 3;
    std::vector<double> ass(packedSize(m));
    for (int32_t a = 0; a < m; ++a)
        for (int32_t b = 0; b <= a; ++b) ass[rs(a) + b] = A0[rs(sidx[a]) + sidx[b]];
    const std::vector<double> F = expand(A0, n);
    const std::vector<double> Finv = expand(lapackInverse(ass, m), m);
    // Spreading the 3 by 3 inverse over an n by n array lets the formulas below use the matrix's
    // own indices; rows and columns outside S stay zero.
    std::vector<double> inv(n * n, 0.0); // A_SS^-1 embedded in full indices
    for (int32_t a = 0; a < m; ++a)
        for (int32_t b = 0; b < m; ++b) inv[sidx[a] * n + sidx[b]] = Finv[a * m + b];
    auto el = [&](int32_t i, int32_t j) { return F[i * n + j]; };
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            // Only one of each mixed pair (i,j), (j,i) is stored, and its sign depends on which
            // index was swept. With S = {1,3,4}, entry (2,1) has an unswept row and a swept column
            // and is positive, while entry (3,2) has a swept row and an unswept column and is
            // negative.
            double expect = 0.0;
            if (inS[i] && inS[j]) {
                expect = inv[i * n + j];
            } else if (!inS[i] && !inS[j]) {
                expect = el(i, j);
                for (int32_t a : sidx)
                    for (int32_t b : sidx) expect -= el(i, a) * inv[a * n + b] * el(b, j);
            } else if (!inS[i] && inS[j]) {
                for (int32_t a : sidx) expect += el(i, a) * inv[a * n + j];
            } else {
                for (int32_t a : sidx) expect -= inv[i * n + a] * el(a, j);
            }
            EXPECT_NEAR(A[rs(i) + j], expect, 1e-12) << i << "," << j;
        }
    matSweepDestroy(s);
}

TEST_F(SweepTest, DuplicateColumnIsRefusedAndKeepsFlagZero) {
    // Columns 1 and 3 equal (rank-deficient): the second of them is refused.
    const int32_t n = 5;
    std::mt19937_64 g(5);
    std::vector<double> b = uniform(g, n * n, -1.0, 1.0);
    // The copy makes rows and columns 1 and 3 of the cross product equal. Once pivot 1 is swept,
    // diagonal 3 is left with nothing but rounding, far below its threshold, while pivot 4 is
    // still independent and must be accepted.
    for (int32_t i = 0; i < n; ++i) b[i * n + 3] = b[i * n + 1];
    std::vector<double> A(packedSize(n));
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            double s = 0.0;
            for (int32_t k = 0; k < n; ++k) s += b[k * n + i] * b[k * n + j];
            A[rs(i) + j] = s;
        }
    QVADDSweepRequest r = request(n, A.data());
    QVADDSweep *s = matSweepCreate(&r, nullptr);
    ASSERT_NE(s, nullptr);
    for (int32_t k = 0; k < n; ++k) {
        const std::vector<double> before = A;
        // A refused pivot is a normal outcome and also returns 0; only the flag tells the caller
        // that it was not swept. The matrix must then keep its exact bits, which is why a copy is
        // taken before each pivot.
        ASSERT_EQ(matSweepPivot(s, k), 0);
        if (k == 3) {
            for (size_t p = 0; p < A.size(); ++p) ASSERT_EQ(bits(A[p]), bits(before[p]));
        }
    }
    const char *expect = "11101";
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(s->state->flags[i], expect[i]) << i;
    matSweepDestroy(s);
}

// A pivot is accepted only if its diagonal is strictly greater than the threshold. Equality, a
// smaller value and a negative value are refused, while the next double above 1.0 is accepted.
// Both factors are powers of two, so the threshold is exact and the boundary can be tested without
// slack.
TEST_F(SweepTest, DiagonalExactlyAtThresholdIsRefused) {
    // Threshold tolerance x reference diagonal = 0.5 x 2 = 1 exactly.
    struct Case {
        double diagonal;
        char flag;
    } cases[] = {{1.0, '0'}, {std::nextafter(1.0, 2.0), '1'}, {0.5, '0'}, {-3.0, '0'}};
    for (const Case &c : cases) {
        double A[1] = {c.diagonal};
        double ref[1] = {2.0};
        QVADDSweepRequest r = request(1, A, 0.5);
        // The reference diagonal takes the place of the matrix's own in the threshold. From its
        // own diagonal, the first case would get 0.5 x 1 = 0.5 and be accepted.
        r.referenceDiagonal = ref;
        QVADDSweep *s = matSweepCreate(&r, nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->state->thresholds[0], 1.0);
        EXPECT_EQ(matSweepPivot(s, 0), 0);
        EXPECT_EQ(s->state->flags[0], c.flag) << c.diagonal;
        if (c.flag == '0') {
            EXPECT_EQ(A[0], c.diagonal);
        }
        matSweepDestroy(s);
    }
}

TEST_F(SweepTest, DefaultToleranceAndThresholds) {
    // Zero and negative tolerances both select the default. The packed 2 by 2 matrix has its
    // diagonal at positions 0 and 2, so the thresholds scale with 4 and 9, and the 1 between them
    // plays no part.
    for (double tol : {0.0, -1.0}) {
        double A[3] = {4.0, 1.0, 9.0};
        QVADDSweepRequest r = request(2, A, tol);
        QVADDSweep *s = matSweepCreate(&r, nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->state->request.tolerance, 1.110223024625157e-09);
        EXPECT_EQ(s->state->thresholds[0], 1.110223024625157e-09 * 4.0);
        EXPECT_EQ(s->state->thresholds[1], 1.110223024625157e-09 * 9.0);
        matSweepDestroy(s);
    }
}

// The pairs 199/200, 399/400 and 999/1000 pin the sizes at which the team grows from none to 2, 4
// and 8. The available threads cap the result, as 3 does for n = 5000, and with 0 threads even a
// large matrix stays on the calling thread.
TEST_F(SweepTest, ThreadRuleAndBlockEnds) {
    struct Case {
        int32_t n, threads, expect;
    } rule[] = {{150, 8, 0}, {199, 8, 0},  {200, 8, 2},  {399, 8, 2}, {400, 8, 4},
                {999, 8, 4}, {1000, 8, 8}, {5000, 3, 3}, {1000, 0, 0}};
    for (const Case &c : rule) EXPECT_EQ(matSweepThreadRule(c.n, c.threads), c.expect) << c.n;
    struct Ends {
        int32_t n, k;
        // Ends are exclusive and balance stored elements, not rows, because row i holds i + 1 of
        // them. The values equal n * sqrt(b / k) rounded down for block b counted from 1: 250 *
        // sqrt(1/2) gives 176, so the two blocks hold 15576 and 15799 elements. With more blocks
        // than rows some are empty, as the third one of {3, 4}.
        std::vector<int32_t> ends;
    } ends[] = {{250, 2, {176, 250}},
                {500, 4, {250, 353, 433, 500}},
                {1000, 8, {353, 500, 612, 707, 790, 866, 935, 1000}},
                {3, 4, {1, 2, 2, 3}}};
    for (const Ends &e : ends) {
        std::vector<int32_t> got(e.k);
        matSweepBlockEnds(e.n, e.k, got.data());
        EXPECT_EQ(got, e.ends) << e.n << " " << e.k;
    }
}

TEST_F(SweepTest, SmallMatrixNeverLoadsTheTeam) {
    const int32_t n = 150;
    std::mt19937_64 g(150);
    std::vector<double> A = spd(g, n, 1.0);
    QVADDSweepRequest r = request(n, A.data());
    // Eight threads are offered, but 150 rows are below the rule's first size, so the count must
    // come out as 0. The call counters checked after the sweep also catch an extension or event
    // that was created and released again in between.
    r.threads = 8;
    QVADDSweep *s = matSweepCreate(&r, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->state->threadCount, 0);
    EXPECT_EQ(s->state->team, nullptr);
    sweepAll(s, n);
    EXPECT_EQ(qvHostCalls(host, R::Extension), 0);
    EXPECT_EQ(qvHostCalls(host, R::Event), 0);
    matSweepDestroy(s);
}

TEST_F(SweepTest, TeamRowBlocksForN250) {
    const int32_t n = 250;
    // An all-zero matrix will do, since only the layout made at creation is examined and no pivot
    // is swept.
    std::vector<double> A(packedSize(n), 0.0);
    QVADDSweepRequest r = request(n, A.data());
    r.threads = 8;
    QVADDSweep *s = matSweepCreate(&r, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->state->threadCount, 2);
    EXPECT_EQ(s->state->blocks[0].firstRow, 0);
    EXPECT_EQ(s->state->blocks[0].endRow, 176);
    EXPECT_EQ(s->state->blocks[1].firstRow, 176);
    EXPECT_EQ(s->state->blocks[1].endRow, 250);
    EXPECT_EQ(qvHostCalls(host, R::Extension), 1);
    EXPECT_EQ(qvHostLive(host, R::Extension), 1);
    EXPECT_EQ(qvTeamLiveThreads(), 1); // the calling thread runs the second block
    matSweepDestroy(s);
}

// Runs the given pivots on a fresh copy of A0 with the given thread count (0: inline).
std::vector<double> sweepWith(const std::vector<double> &A0, int32_t n, int32_t threads,
                              const std::vector<int32_t> &pivots,
                              std::vector<uint8_t> *flagsOut = nullptr) {
    // The sweep works on this copy, so A0 can serve for many runs. The count is explicit, hence
    // the check that the object has exactly the threads asked for and did not fall back to the
    // size rule.
    std::vector<double> A = A0;
    QVADDSweepRequest r{};
    r.n = n;
    r.matrix = A.data();
    r.threads = threads;
    r.threadsExplicit = 1;
    QVADDSweep *s = matSweepCreate(&r, nullptr);
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return A;
    EXPECT_EQ(s->state->threadCount, threads);
    for (int32_t k : pivots) EXPECT_EQ(matSweepPivot(s, k), 0);
    // The request supplied no flags array, so the flags are read through the state and must be
    // copied before the object is destroyed.
    if (flagsOut != nullptr) flagsOut->assign(s->state->flags, s->state->flags + n);
    matSweepDestroy(s);
    return A;
}

// The result must not depend on the number of threads: splitting the rows may change who computes
// an entry but not the order of its roundings. So the comparison uses memcmp without a tolerance,
// and it even tells 0.0 from -0.0.
TEST_F(SweepTest, TeamEqualsInlineBitwise) {
    for (int32_t n : {200, 250, 1000}) {
        std::mt19937_64 g(n);
        const std::vector<double> A0 = spd(g, n, 0.5);
        std::vector<int32_t> pivots;
        // At n = 1000 every seventh pivot is swept, 143 instead of 1000, which keeps the nine
        // sweeps of that size affordable.
        const int32_t step = n >= 1000 ? 7 : 1;
        for (int32_t k = 0; k < n; k += step) pivots.push_back(k);
        pivots.push_back(0); // one un-sweep, which mixes the signs
        std::vector<uint8_t> fInline, fTeam;
        const std::vector<double> ref = sweepWith(A0, n, 0, pivots, &fInline);
        for (int32_t threads = 1; threads <= 8; ++threads) {
            const std::vector<double> got = sweepWith(A0, n, threads, pivots, &fTeam);
            ASSERT_EQ(fTeam, fInline);
            ASSERT_EQ(std::memcmp(got.data(), ref.data(), ref.size() * sizeof(double)), 0)
                << "n " << n << " threads " << threads;
        }
    }
}

// A team the thread rule chose times both ways of updating the rows and takes the faster;
// over three whole inversions both ways run, and every result equals the inline one bit for
// bit.
TEST_F(SweepTest, RuleChosenTeamTriesBothWaysWithTheSameResult) {
    const int32_t n = 250;
    std::mt19937_64 g(5);
    const std::vector<double> A0 = spd(g, n, 0.5);
    std::vector<int32_t> pivots;
    for (int32_t k = 0; k < n; ++k) pivots.push_back(k);
    const std::vector<double> ref = sweepWith(A0, n, 0, pivots);
    std::vector<double> A = A0;
    QVADDSweepRequest r = request(n, A.data());
    r.threads = 8;
    QVADDSweep *s = matSweepCreate(&r, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->state->threadCount, 2);
    for (int rep = 0; rep < 3; ++rep) {
        // Assigning a vector of equal length reuses the buffer, so the pointer held by the sweep
        // object stays valid; swapping in another vector would break that. The refill comes before
        // the reset because the reset takes its thresholds from the current matrix.
        A = A0;
        matSweepReset(s);
        for (int32_t k : pivots) ASSERT_EQ(matSweepPivot(s, k), 0);
        ASSERT_EQ(std::memcmp(A.data(), ref.data(), ref.size() * sizeof(double)), 0) << rep;
    }
    // A time above zero shows that this way of updating the rows was run and measured at least
    // once.
    EXPECT_GT(s->state->choice.teamNs, 0.0);
    EXPECT_GT(s->state->choice.inlineNs, 0.0);
    matSweepDestroy(s);
}

TEST_F(SweepTest, ResetEqualsFreshObject) {
    const int32_t n = 250; // with a team
    std::mt19937_64 g(42);
    const std::vector<double> A1 = spd(g, n, 0.5), A2 = spd(g, n, 0.7);
    std::vector<double> A = A1;
    QVADDSweepRequest r = request(n, A.data());
    r.threads = 4;
    QVADDSweep *s = matSweepCreate(&r, nullptr);
    ASSERT_NE(s, nullptr);
    // Only every second pivot is swept, so the reset meets a mixture of flags and a partly swept
    // matrix.
    for (int32_t k = 0; k < n; k += 2) matSweepPivot(s, k);
    A = A2; // the caller refills its matrix, then resets
    matSweepReset(s);
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(s->state->flags[i], '0');
    sweepAll(s, n);
    std::vector<double> B = A2;
    QVADDSweepRequest r2 = request(n, B.data());
    r2.threads = 4;
    QVADDSweep *fresh = matSweepCreate(&r2, nullptr);
    ASSERT_NE(fresh, nullptr);
    // The thresholds must come from the diagonal of A2. Values kept from A1 could leave this
    // sweep's result unchanged and yet refuse the wrong pivots on another matrix.
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(s->state->thresholds[i], fresh->state->thresholds[i]);
    sweepAll(fresh, n);
    EXPECT_EQ(std::memcmp(A.data(), B.data(), A.size() * sizeof(double)), 0);
    matSweepDestroy(s);
    matSweepDestroy(fresh);
}

TEST_F(SweepTest, ResetRefreshesThePrivateCopy) {
    const int32_t n = 6;
    std::mt19937_64 g(6);
    std::vector<double> A = spd(g, n, 0.5);
    const std::vector<double> A0 = A;
    QVADDSweepRequest r = request(n, A.data());
    r.copyMatrix = 1;
    QVADDSweep *s = matSweepCreate(&r, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->state->matrix, A.data());
    sweepAll(s, n);
    EXPECT_EQ(A, A0); // the caller's matrix is untouched
    const std::vector<double> first(s->state->matrix, s->state->matrix + packedSize(n));
    // The reset has to copy the caller's matrix again as well as clear the flags. Clearing the
    // flags alone would make the next sweep start from the inverse and end near the original
    // matrix.
    matSweepReset(s);
    sweepAll(s, n);
    const std::vector<double> second(s->state->matrix, s->state->matrix + packedSize(n));
    EXPECT_EQ(second, first); // swept afresh from the caller's matrix, not from the inverse
    matSweepDestroy(s);
}

// A team submit or event attach patched to fail at its Nth call, or the host's Nth event.
enum FaultKind { Submit, Attach, EventCreate };
// Replaces entries in a team's function table with versions that fail on a chosen call. The table
// holds plain function pointers that carry no context, so the state is static and serves one armed
// team at a time. One counter is enough because arm patches either submit or attach, never both.
struct TeamFaults {
    static inline QVStatus (*realSubmit)(QVTeam *, void *, int64_t, int64_t, int64_t) = nullptr;
    static inline QVStatus (*realAttach)(QVTeam *, QVEvent *) = nullptr;
    static inline int64_t calls = 0, failAt = 0;
    static QVStatus submit(QVTeam *t, void *item, int64_t a, int64_t b, int64_t c) {
        // Returns without forwarding the call, so the team never sees the refused item and the
        // sweep has to get those rows done some other way.
        if (++calls == failAt) return 0x55;
        return realSubmit(t, item, a, b, c);
    }
    static QVStatus attach(QVTeam *t, QVEvent *e) {
        if (++calls == failAt) return 0x66;
        return realAttach(t, e);
    }
    static void arm(QVHost *host, QVTeam *team, FaultKind kind, int64_t at) {
        calls = 0;
        failAt = at;
        // The real functions are saved before patching. Every arm needs its disarm before the next
        // one: arming a patched team again would save the replacement as the real function, and it
        // would then call itself.
        realSubmit = team->qvTeamSubmit;
        realAttach = team->qvTeamAttachEvent;
        if (kind == Submit) team->qvTeamSubmit = submit;
        if (kind == Attach) team->qvTeamAttachEvent = attach;
        if (kind == EventCreate) qvHostFailAt(host, QVHostResource::Event, at);
    }
    static void disarm(QVHost *host, QVTeam *team) {
        team->qvTeamSubmit = realSubmit;
        team->qvTeamAttachEvent = realAttach;
        qvHostFailAt(host, QVHostResource::Event, 0);
    }
};

TEST_F(SweepTest, InjectedTeamFailuresLeaveAConsistentMatrix) {
    const int32_t n = 400, threads = 4;
    std::mt19937_64 g(400);
    const std::vector<double> A0 = spd(g, n, 0.5);
    std::vector<int32_t> pivots = {0, 5, 17, 399};
    const std::vector<double> ref = sweepWith(A0, n, 0, pivots);
    struct Case {
        FaultKind kind;
        int64_t failAt; // call number within the faulty step (submits 1..4, attach 1, event 1)
        int32_t expectStatus;
    } cases[] = {{Submit, 1, 0x55},
                 {Submit, 2, 0x55},
                 {Submit, 4, 0x55},
                 {Attach, 1, 1},
                 {EventCreate, 1, 1}};
    for (const Case &c : cases) {
        std::vector<double> A = A0;
        QVADDSweep *s = forcedSweep(A, n, threads);
        ASSERT_NE(s, nullptr);
        QVTeam *team = s->state->team;
        // One good step before arming shows that the team works, and the fault then strikes in the
        // second step only.
        ASSERT_EQ(matSweepPivot(s, pivots[0]), 0);
        // The second step fails.
        TeamFaults::arm(host, team, c.kind, c.failAt);
        // A failed submit comes back with its own code, 0x55, whereas a failed attach is reported
        // as 1 and its 0x66 is not passed on.
        EXPECT_EQ(matSweepPivot(s, pivots[1]), c.expectStatus);
        // The step counts as done in spite of the status. A caller that repeated the pivot would
        // un-sweep it.
        EXPECT_EQ(s->state->flags[pivots[1]], '1');
        TeamFaults::disarm(host, team);
        for (size_t p = 2; p < pivots.size(); ++p) ASSERT_EQ(matSweepPivot(s, pivots[p]), 0);
        EXPECT_EQ(std::memcmp(A.data(), ref.data(), ref.size() * sizeof(double)), 0)
            << c.kind << " " << c.failAt;
        matSweepDestroy(s);
    }
}

TEST_F(SweepTest, CreationFailuresReleaseEverything) {
    // Every resource-making call of creation fails in turn: null, nothing left, a message
    // only for the handle and the state.
    for (bool ownPool : {true, false}) {
        for (int32_t n : {5, 300}) {
            std::vector<double> A(packedSize(n), 1.0);
            std::vector<double> ref(n, 1.0);
            // Fails the first resource call, then the second, and so on, until failAt lies beyond
            // the last call creation makes and it succeeds. That final round must not have
            // triggered a failure, and it ends the loop.
            for (int64_t failAt = 1;; ++failAt) {
                QVPool *pool = nullptr;
                if (!ownPool) {
                    QVPoolDesc pd{};
                    // Created before the failure is armed, so the caller's pool does not count
                    // among the calls of creation.
                    pool = host->qvPoolCreate(host, &pd, nullptr, "caller");
                    ASSERT_NE(pool, nullptr);
                }
                qvJournalClear(journal);
                const int64_t failuresBefore = qvHostFailures(host);
                qvHostFailAtAny(host, failAt);
                QVADDSweepRequest r = request(n, A.data());
                r.pool = pool;
                r.copyMatrix = 1;
                r.referenceDiagonal = ref.data();
                QVADDSweep *s = matSweepCreate(&r, journal);
                qvHostFailAtAny(host, 0);
                const bool fired = qvHostFailures(host) > failuresBefore;
                if (s != nullptr) {
                    EXPECT_FALSE(fired);
                    matSweepDestroy(s);
                } else {
                    EXPECT_TRUE(fired) << failAt;
                    // With its own pool, creation makes the pool in call 1, the handle in call 2
                    // and the state in call 3; with the caller's pool the handle and the state are
                    // calls 1 and 2. Just these two failures leave a message.
                    const int64_t handleCall = ownPool ? 2 : 1;
                    const bool messaged = failAt == handleCall || failAt == handleCall + 1;
                    const auto recs = messages();
                    if (messaged) {
                        ASSERT_EQ(recs.size(), 1u) << failAt;
                        EXPECT_EQ(recs[0].severity, 4);
                        EXPECT_EQ(recs[0].number, QV_ERR_MEMORY);
                    } else {
                        EXPECT_TRUE(recs.empty()) << failAt;
                    }
                }
                // Checked while the caller's pool is still alive, so blocks must have been given
                // back one by one and not merely vanished along with the pool.
                EXPECT_EQ(qvHostLive(host, R::Block), 0) << failAt;
                EXPECT_EQ(qvHostLive(host, R::Extension), 0) << failAt;
                EXPECT_EQ(qvTeamLiveTeams(), 0);
                if (pool != nullptr) pool->qvPoolDestroy(pool);
                EXPECT_EQ(qvHostLive(host, R::Pool), 0) << failAt;
                if (s != nullptr) break;
                // Keeps the loop finite should creation never succeed.
                ASSERT_LT(failAt, 20);
            }
        }
    }
}

QVExtension *refuseLoad(QVHost *, QVJournal *) { return nullptr; }

TEST_F(SweepTest, MissingTeamFailsCreationCleanly) {
    const int32_t n = 300;
    std::vector<double> A(packedSize(n), 1.0);
    qvHostSetExtension(host, "qvteam", refuseLoad);
    QVADDSweepRequest r = request(n, A.data());
    EXPECT_EQ(matSweepCreate(&r, journal), nullptr);
    qvHostSetExtension(host, "qvteam", nullptr);
    // A team the extension refuses (more threads than it offers) fails creation too.
    r.threads = 100000;
    r.threadsExplicit = 1;
    EXPECT_EQ(matSweepCreate(&r, journal), nullptr);
    // Neither of the two failures is logged; the null result is the only sign of them.
    EXPECT_TRUE(messages().empty());
}

TEST_F(SweepTest, NoWaitObjectStillCompletesTheStep) {
    // A host with neither a current thread nor a fallback wait object: the wait fails with
    // 0x803FC009, and the step still completes with every row updated.
    QVHostConfig cfg;
    cfg.noCurrentThread = true;
    cfg.noFallbackWait = true;
    QVHost *bare = qvHostCreate(&cfg);
    ASSERT_NE(bare, nullptr);
    // Makes the bare host the one that the next sweep object uses. The fixture's host must be made
    // current again once this one is destroyed, because the reference sweep below needs a live
    // host.
    qvextent(bare);
    const int32_t n = 300;
    std::mt19937_64 g(300);
    const std::vector<double> A0 = spd(g, n, 0.5);
    const std::vector<int32_t> pivots = {3, 200};
    std::vector<double> A = A0;
    QVADDSweepRequest r = request(n, A.data());
    QVADDSweep *s = matSweepCreate(&r, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->state->threadCount, 2);
    // Each step reports the failed wait, so a nonzero status here does not mean that the matrix is
    // unusable; the comparison at the end shows both steps complete.
    for (int32_t k : pivots) EXPECT_EQ(matSweepPivot(s, k), static_cast<int32_t>(QV_ERR_NO_WAIT));
    matSweepDestroy(s);
    EXPECT_EQ(qvHostLiveTotal(bare), 0);
    EXPECT_EQ(qvHostDestroy(bare), 0);
    qvextent(host);
    const std::vector<double> ref = sweepWith(A0, n, 0, pivots);
    EXPECT_EQ(std::memcmp(A.data(), ref.data(), ref.size() * sizeof(double)), 0);
}

// X'X of a random n-row design whose columns in `dependent` are combinations of the two
// columns before them (each aliased up to rounding).
std::vector<double> aliasedCrossProduct(std::mt19937_64 &g, int32_t n,
                                        const std::vector<int32_t> &dependent) {
    // More rows than columns, so that apart from the dependent columns the random design has full
    // column rank.
    const int32_t rows = n + 5;
    std::vector<double> x = uniform(g, static_cast<size_t>(rows) * n, -1.0, 1.0);
    for (int32_t c : dependent) {
        // A column below 2 lacks two predecessors and one from n on does not exist. Skipping both
        // lets one list serve every matrix size.
        if (c < 2 || c >= n) continue;
        // Columns are replaced in list order, so neighbours build on each other: with 15, 16 and
        // 17 listed, column 16 uses the new column 15, and column 17 uses the new 16 and 15.
        for (int32_t r = 0; r < rows; ++r) x[r * n + c] = x[r * n + c - 1] - 0.5 * x[r * n + c - 2];
    }
    std::vector<double> A(packedSize(n));
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            double s = 0.0;
            for (int32_t r = 0; r < rows; ++r) s += x[r * n + i] * x[r * n + j];
            A[rs(i) + j] = s;
        }
    return A;
}

// A sweep over runs of pivots: the runs [cuts[c], cuts[c+1]) in order, `passes` times over,
// by matSweepPivots or (reference) one pivot at a time on the calling thread.
struct RunSweep {
    std::vector<double> A;
    std::vector<uint8_t> flags;
};
RunSweep sweepRuns(const std::vector<double> &A0, int32_t n, int32_t threads, bool forced,
                   const std::vector<int32_t> &cuts, int passes, bool byRuns) {
    // The sweep works directly in the result's own matrix, so the copy has to exist before its
    // address goes into the request.
    RunSweep out{A0, {}};
    QVADDSweepRequest r{};
    r.n = n;
    r.matrix = out.A.data();
    r.threads = threads;
    r.threadsExplicit = forced ? 1 : 0;
    QVADDSweep *s = matSweepCreate(&r, nullptr);
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return out;
    for (int p = 0; p < passes; ++p)
        for (size_t c = 0; c + 1 < cuts.size(); ++c) {
            if (byRuns) {
                EXPECT_EQ(matSweepPivots(s, cuts[c], cuts[c + 1]), 0);
            } else {
                for (int32_t k = cuts[c]; k < cuts[c + 1]; ++k) EXPECT_EQ(matSweepPivot(s, k), 0);
            }
        }
    out.flags.assign(s->state->flags, s->state->flags + n);
    matSweepDestroy(s);
    return out;
}

TEST_F(SweepTest, RunsOfPivotsMatchOnePivotAtATime) {
    // Panels are 16 pivots wide below n = 256 and 32 from there, and from n = 300 a team
    // takes their delayed updates; the aliased columns sit on both sides of panel
    // boundaries, and the uneven cuts move the boundaries about.
    const std::vector<int32_t> dependent = {5,  15, 16,  17,  31,  32,  33, 62,
                                            63, 64, 100, 199, 300, 511, 512};
    // Three ways of running: the calling thread alone, a forced team of 3 at every size down to n
    // = 1, and the size rule, which gives 2 threads for 200 and 300 rows and 4 for 513.
    struct Way {
        int32_t threads;
        bool forced;
    } ways[] = {{0, true}, {3, true}, {8, false}};
    // 63, 64 and 65 lie around four full panels of 16, and 513 is sixteen panels of 32 plus a
    // single pivot, so full, short and one-pivot last panels all occur.
    for (int32_t n : {1, 2, 7, 63, 64, 65, 200, 300, 513}) {
        for (int kind = 0; kind < 2; ++kind) {
            std::mt19937_64 g(1000 * n + kind);
            const std::vector<double> A0 =
                kind == 0 ? spd(g, n, 0.05) : aliasedCrossProduct(g, n, dependent);
            std::vector<std::vector<int32_t>> cutSets = {{0, n}};
            // For n = 200 the cuts are 0, 3, 101, 198, 200, which gives runs of 3, 98, 97 and 2
            // pivots.
            if (n > 10) cutSets.push_back({0, 3, n / 2 + 1, n - 2, n});
            for (const std::vector<int32_t> &cuts : cutSets)
                for (int passes : {1, 2}) { // the second pass un-sweeps every swept pivot
                    const RunSweep ref = sweepRuns(A0, n, 0, true, cuts, passes, false);
                    double scale = 0.0;
                    for (double v : ref.A) scale = std::max(scale, std::fabs(v));
                    // Refusals can be counted only after the first pass, since after the second a
                    // '0' may also mean a pivot that was swept and un-swept. Above n = 65 at least
                    // ten of the listed columns exist, so asking for 5 leaves room.
                    if (kind == 1 && n > 65 && passes == 1) {
                        int32_t refused = 0;
                        for (uint8_t f : ref.flags) refused += f == '0';
                        EXPECT_GE(refused, 5) << n; // the test has aliased pivots to judge
                    }
                    for (const Way &w : ways) {
                        const RunSweep got =
                            sweepRuns(A0, n, w.threads, w.forced, cuts, passes, true);
                        ASSERT_EQ(got.flags, ref.flags)
                            << "n " << n << " kind " << kind << " threads " << w.threads;
                        // The same roundings in the same order: the same bits.
                        double worst = 0.0;
                        for (size_t p = 0; p < ref.A.size(); ++p)
                            worst = std::max(worst, std::fabs(got.A[p] - ref.A[p]));
                        EXPECT_EQ(worst, 0.0)
                            << "n " << n << " kind " << kind << " threads " << w.threads << " cuts "
                            << cuts.size() << " passes " << passes;
                    }
                }
        }
    }
}

TEST_F(SweepTest, RunOfAllPivotsInvertsAgainstLapack) {
    for (int32_t n : {7, 64, 65, 513}) {
        std::mt19937_64 g(77 + n);
        const std::vector<double> A0 = spd(g, n, 0.05);
        const double kappa = conditionNumber(A0, n);
        const std::vector<double> inv = lapackInverse(A0, n);
        double scale = 0.0;
        for (double v : inv) scale = std::max(scale, std::fabs(v));
        for (int32_t threads : {0, 4}) {
            const RunSweep got = sweepRuns(A0, n, threads, true, {0, n}, 1, true);
            for (int32_t i = 0; i < n; ++i) ASSERT_EQ(got.flags[i], '1');
            for (int64_t p = 0; p < packedSize(n); ++p)
                ASSERT_NEAR(got.A[p], inv[p], 1e-12 * kappa * scale) << n << " " << threads;
        }
    }
}

TEST_F(SweepTest, FailedTeamRoundOfARunStillCompletesIt) {
    // A failing submission, attach or completion event, in the first panel's round or in a
    // later one (while the next panel is swept beside it): the run completes with the
    // one-pivot sweep's bits and reports the first failure.
    const int32_t n = 300, threads = 4;
    std::mt19937_64 g(300);
    const std::vector<double> A0 = spd(g, n, 0.5);
    const RunSweep ref = sweepRuns(A0, n, 0, true, {0, n}, 1, false);
    struct Case {
        FaultKind kind;
        // Counted over the whole run, since the counter restarts only when armed. Attach 4 thus
        // fails after three attaches that worked, in a later round than Attach 1.
        int64_t failAt;
        int32_t expectStatus;
    } cases[] = {{Submit, 1, 0x55}, {Submit, 3, 0x55},   {Submit, 12, 0x55}, {Attach, 1, 1},
                 {Attach, 4, 1},    {EventCreate, 1, 1}, {EventCreate, 5, 1}};
    for (const Case &c : cases) {
        std::vector<double> A = A0;
        QVADDSweep *s = forcedSweep(A, n, threads);
        ASSERT_NE(s, nullptr);
        QVTeam *team = s->state->team;
        TeamFaults::arm(host, team, c.kind, c.failAt);
        EXPECT_EQ(matSweepPivots(s, 0, n), c.expectStatus) << c.kind << " " << c.failAt;
        TeamFaults::disarm(host, team);
        // The matrix is positive definite and no pivot is refused, so every flag must be set even
        // for the pivots whose round failed.
        for (int32_t i = 0; i < n; ++i) ASSERT_EQ(s->state->flags[i], '1');
        EXPECT_EQ(std::memcmp(A.data(), ref.A.data(), ref.A.size() * sizeof(double)), 0)
            << c.kind << " " << c.failAt;
        matSweepDestroy(s);
    }
}

TEST_F(SweepTest, RunWithoutMemoryForItsPanelsStillSweepsIt) {
    // Each allocation of the panels fails in turn (the first panel: one pivot at a time; the
    // second: panels one after another): the same bits, no status, nothing left behind.
    const int32_t n = 300;
    std::mt19937_64 g(201);
    const std::vector<int32_t> dependent = {17, 31, 32, 100, 255};
    const std::vector<double> A0 = aliasedCrossProduct(g, n, dependent);
    const RunSweep ref = sweepRuns(A0, n, 0, true, {0, n}, 1, false);
    for (int32_t threads : {0, 3}) {
        for (int64_t failAt = 1; failAt <= 14; ++failAt) {
            std::vector<double> A = A0;
            QVADDSweep *s = forcedSweep(A, n, threads);
            ASSERT_NE(s, nullptr);
            // Armed only after creation, so the count covers just the blocks that the run itself
            // asks for. Nothing checks that the failure was reached, because the expected result
            // is the same either way.
            qvHostFailAt(host, R::Block, failAt);
            // Running out of memory for panels is not reported, unlike a failed team round: the
            // slower route gives the full result, so the status stays 0.
            EXPECT_EQ(matSweepPivots(s, 0, n), 0) << threads << " " << failAt;
            qvHostFailAt(host, R::Block, 0);
            EXPECT_EQ(std::vector<uint8_t>(s->state->flags, s->state->flags + n), ref.flags);
            EXPECT_EQ(std::memcmp(A.data(), ref.A.data(), ref.A.size() * sizeof(double)), 0)
                << threads << " " << failAt;
            matSweepDestroy(s);
            EXPECT_EQ(qvHostLive(host, R::Block), 0);
        }
    }
}

TEST_F(SweepTest, BadArguments) {
    double A[1] = {1.0};
    EXPECT_EQ(matSweepCreate(nullptr, nullptr), nullptr);
    QVADDSweepRequest r = request(-1, A);
    EXPECT_EQ(matSweepCreate(&r, nullptr), nullptr);
    r = request(1, nullptr);
    EXPECT_EQ(matSweepCreate(&r, nullptr), nullptr);
    r = request(1, A);
    QVADDSweep *s = matSweepCreate(&r, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(matSweepPivot(s, 1), 0);
    EXPECT_NE(matSweepPivot(s, -1), 0);
    EXPECT_NE(matSweepPivots(s, 0, 2), 0);
    EXPECT_NE(matSweepPivots(s, -1, 1), 0);
    EXPECT_NE(matSweepPivots(nullptr, 0, 1), 0);
    // Runs are half-open, so one that starts and ends at n is empty and valid, although 1 on its
    // own is no valid pivot here.
    EXPECT_EQ(matSweepPivots(s, 1, 1), 0);
    // The rejected run from -1 to 1 included the valid pivot 0. The flag shows that bad ranges are
    // turned down as a whole, before anything is swept.
    EXPECT_EQ(s->state->flags[0], '0');
    // A null object is accepted and ignored; the call only has to return.
    matSweepReset(nullptr);
    matSweepDestroy(s);
}

} // namespace

} // namespace test_sweep
