/*
 * Puts an engine instance into a chosen post-fit state, so tests can run the summary code without
 * fitting a model. SetUp creates the engine, its pools and the runner; a test then calls model,
 * followed by setW and setV, which depend on the route and arrays model sets. The engine gets raw
 * pointers into the fixture's vectors, so those must not be resized behind its back, and TearDown
 * detaches them before destroying the instance. Reference values come from a token file through
 * CaseTable.
 */
#include "summary_fixture.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "../common/ref_table.h"
#include "qvadd_passes.h"
#include "qvmissing.h"
#include "qvrefjournal.h"

namespace summarytest {

namespace {

// The runner receives just an instance and a task code, so it finds its fixture here. This allows
// one live fixture at a time.
SummaryFixture *g_current = nullptr;

// The host's task runner: the test pass leaves the fixture's cross products in worker 0.
QVStatus runner(QVADDInstance *, uint32_t code) {
    SummaryFixture *f = g_current;
    if (!f) return 2;
    ++f->runnerCalls;
    EXPECT_TRUE(code == QVADD_TASK_TEST_CROSS_A || code == QVADD_TASK_TEST_CROSS_B) << code;
    // Counted before this return, so a pass told to fail still shows as one call.
    if (f->runnerStatus != 0) return f->runnerStatus;
    QVADDWorker *w = &f->e->workers[0];
    if (qvaddResultPackedEnsure(w, f->testCross.size()) != 0) return 2;
    std::memcpy(w->result->packed, f->testCross.data(), sizeof(double) * f->testCross.size());
    return 0;
}

} // namespace

CaseTable::CaseTable(const std::string &file) {
    for (const auto &tok : qvtest::readTokens(file)) {
        if (tok.size() < 2) continue;
        std::vector<double> v;
        // Values start at the third token; a line with just a case and a key stores an empty row.
        for (size_t i = 2; i < tok.size(); ++i) v.push_back(std::strtod(tok[i].c_str(), nullptr));
        rows[tok[0]][tok[1]].push_back(v);
    }
}

// Gives the first row of a repeated key, or an empty vector when case or key is absent, so
// indexing the result needs a key known to exist.
const std::vector<double> &CaseTable::get(const std::string &c, const std::string &key) const {
    static const std::vector<double> none;
    auto a = rows.find(c);
    if (a == rows.end()) return none;
    auto b = a->second.find(key);
    if (b == a->second.end() || b->second.empty()) return none;
    return b->second.front();
}

const CaseTable &oracle() {
    static const CaseTable t("summary_mgcv.txt");
    return t;
}

double rel(double got, double want) {
    // The floor avoids 0/0: got 0 and want 0 gives 0, while any sizeable got against want 0 gives
    // a huge error.
    return std::fabs(got - want) / std::fmax(std::fabs(want), 1e-300);
}

bool missing(double x) { return qvIsMissing(x) != 0; }

void SummaryFixture::unitTerm() {
    TermSpec s;
    s.nPen = 2;
    s.penalty = {1.0, 0.0, 1.0};
    s.fixedLambda = 1.0;
    model(1, {s}, 1);
    // K = 1 + 2 = 3, so the packed lower triangle has 6 entries, with the diagonal at 0, 2 and 5.
    setW({1, 0, 1, 0, 0, 1});
    setV({1, 0, 1, 0, 0, 1});
    testCross = {1, 0, 1, 0, 0, 1};
    bases[0].testDf = 2;
    // A marker value: a test can tell an untouched field from one set to missing.
    bases[0].testStat = bases[0].testPValue = 42.0;
}

void SummaryFixture::SetUp() {
    HostFixture::SetUp();
    QVADDOptions options = enginetest::defaultOptions(host, 1);
    QVStatus status = 0;
    inst = create(options, &status);
    ASSERT_NE(inst, nullptr) << std::hex << status;
    e = inst->engine;
    QVPoolDesc desc;
    std::memset(&desc, 0, sizeof desc);
    e->workPool = host->qvPoolCreate(host, &desc, nullptr, nullptr);
    ASSERT_NE(e->workPool, nullptr);
    ASSERT_EQ(qvaddWorkerEnsurePools(&e->workers[0]), 0u);
    ASSERT_EQ(qvaddWorkerResultEnsure(&e->workers[0]), 0u);
    inst->callbacks->qvTaskRunner = runner;
    g_current = this;
}

void SummaryFixture::TearDown() {
    // A failed assertion in SetUp still leads here, possibly with no instance and a null engine
    // pointer.
    if (inst) {
        // The fixture's arrays are not the engine's to free.
        e->terms = nullptr;
        e->termCount = 0;
        e->coefficients = e->estimates = nullptr;
        e->hessOut = e->penHess = e->rho = e->familyHessOut = nullptr;
        e->pivotFlags = nullptr;
        destroy(inst);
    }
    g_current = nullptr;
    HostFixture::TearDown();
}

void SummaryFixture::model(int32_t nParm, const std::vector<TermSpec> &specs, int32_t route) {
    // Sized in full before the loop takes addresses of elements; growing these vectors later would
    // leave the engine's pointers dangling.
    terms.assign(specs.size(), QVADDTerm{});
    bases.assign(specs.size(), QVADDSplineBasis{});
    penalties.assign(specs.size(), {});
    int32_t K = nParm;
    for (size_t t = 0; t < specs.size(); ++t) {
        const TermSpec &s = specs[t];
        QVADDTerm &term = terms[t];
        QVADDSplineBasis &b = bases[t];
        term.basisDim = s.basisDim;
        term.fixedLambda = s.fixedLambda;
        term.basis = &b;
        if (s.basisDim == 0) continue;
        b.skipped = s.skipped ? 1 : 0;
        // Skipped terms, like those with basisDim 0, keep zero counts and add no coefficients.
        if (s.skipped) continue;
        b.nUnpenKept = s.nUnpen;
        b.nPenKept = s.nPen;
        b.nKept = s.nUnpen + s.nPen;
        penalties[t] = s.penalty;
        b.usedPenalty = penalties[t].empty() ? nullptr : penalties[t].data();
        K += b.nKept;
    }
    e->terms = terms.data();
    e->termCount = e->termCountOpt = static_cast<int32_t>(specs.size());
    e->nParmActive = nParm;
    e->nParmCols = nParm;
    e->nCoef = K;
    e->nParms = K;
    e->innerDim = static_cast<uint64_t>(K);
    e->fitRoute = static_cast<uint32_t>(route);
    // Slots past K leave room for a scale or shape parameter, which tests store at coef[K].
    coef.assign(static_cast<size_t>(K) + 2, 0.0);
    e->coefficients = coef.data();
    marks.assign(static_cast<size_t>(K) + 2, '1');
    e->pivotFlags = marks.data();
    e->nSwept = K;
    e->cholTol = 1e-12;
    e->objValue = qvMissing();
    e->criterionValue = qvMissing();
    e->scaleFixed = qvMissing();
    e->tweediePower = qvMissing();
    // A family without dispersion unless a test says otherwise.
    e->distCode = QVADD_DIST_POISSON;
    e->hasScale = e->shapeInParms = 0;
    e->scaleMethod = QVADD_SCALE_LIKELIHOOD;
    e->testMethod = 1;
    e->allUnpenalized = 0;
    e->familyHessOut = nullptr;
    e->residualDf = qvMissing();
    // Worker 0 holds the cross products of an earlier pass, as after any run's first pass.
    EXPECT_EQ(qvaddResultPackedEnsure(&e->workers[0], 1), 0u);
}

void SummaryFixture::setW(const std::vector<double> &W) {
    QVADDWorker *w = &e->workers[0];
    // Reads the route, so model must have run first.
    if (e->fitRoute == 0) {
        hess = W;
        e->hessOut = hess.empty() ? nullptr : hess.data();
        return;
    }
    if (W.empty()) {
        qvaddPoolRelease(w->pool, w->result->packed);
        w->result->packedCap = 0;
        return;
    }
    ASSERT_EQ(qvaddResultPackedEnsure(w, W.size()), 0u);
    std::memcpy(w->result->packed, W.data(), sizeof(double) * W.size());
}

void SummaryFixture::setV(const std::vector<double> &V) {
    penHess = V;
    e->penHess = penHess.empty() ? nullptr : penHess.data();
}

int SummaryFixture::messages(uint32_t number) const {
    int n = 0;
    // Counts records of severity 4 alone; the same number at another severity is ignored.
    for (const auto &r : qvhost::qvJournalRecords(inst->journal))
        n += r.kind == qvhost::JournalRecordKind::Message && r.number == number && r.severity == 4;
    return n;
}

} // namespace summarytest
