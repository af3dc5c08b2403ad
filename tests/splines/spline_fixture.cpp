/*
 * Builds the engine state that the spline tests run on, without going through a full model setup.
 * makeEngine creates the instance, its work pool and the statistics hook; setTerms then needs that
 * engine, since directly given knots are copied into its pool. The engine's terms point into the
 * fixture's own vectors, so these must outlive the engine's use of them, and a further setTerms
 * call replaces them. The remaining functions read back results and journal messages or generate
 * knots.
 */
#include "spline_fixture.h"

#include <algorithm>
#include <cstring>

#include "qvmissing.h"
#include "qvrefjournal.h"

namespace splinetest {

namespace {

// The cast works because info is the first member of VarStats, so both share one address. A
// variable that was never registered gets null.
const QVVarStatsRecord *statistics(QVVarInfo *info, const QVVarStatsRequest *req, int64_t) {
    auto *s = reinterpret_cast<VarStats *>(info);
    auto it = s->records.find(req->varNumber);
    return it == s->records.end() ? nullptr : &it->second;
}

} // namespace

void VarStats::set(uint32_t var, double lo, double hi) {
    ranges[var] = {lo, hi};
    QVVarStatsRecord r{};
    r.recordBytes = 256;
    r.kind = 0;
    r.varNumber = var;
    records[var] = r;
    // Set on the stored record, pointing at the stored range; map nodes do not move, so later
    // insertions leave the pointer valid.
    records[var].block = ranges[var].data();
    info.qvVarStatistics = statistics;
}

void VarStats::noRange(uint32_t var) {
    QVVarStatsRecord r{};
    r.recordBytes = 256;
    r.kind = 1;
    r.varNumber = var;
    records[var] = r;
    info.qvVarStatistics = statistics;
}

// A failed ASSERT leaves only this function, so a caller that must stop has to check for the fatal
// failure itself.
void Fixture::makeEngine(int32_t threads, uint32_t mode, int32_t seed) {
    QVADDOptions o = enginetest::defaultOptions(host, threads);
    o.mode = mode;
    o.channel = mode ? &dummyVar : nullptr;
    o.seed = seed;
    inst = create(o);
    ASSERT_NE(inst, nullptr);
    e = inst->engine;
    ASSERT_TRUE(passtest::makeWorkPool(host, e));
    e->varInfo = &stats.info;
}

void Fixture::setTerms(const std::vector<TermSpec> &specs) {
    const size_t n = specs.size();
    terms.assign(n, QVADDTerm{});
    bases.assign(n, QVADDSplineBasis{});
    vars.assign(n, {});
    rowPos.assign(n, {});
    nameLens.assign(n, {});
    covIdx.assign(n, {});
    covIdxPtr.assign(n, nullptr);
    names.assign(n, {});
    lists.assign(n, {});
    nameText.clear();
    // The names are handed out as c_str pointers, and a reallocation could invalidate those of
    // earlier terms; the covariates of all terms together must therefore stay within 64.
    nameText.reserve(64);
    for (size_t t = 0; t < n; ++t) {
        const TermSpec &s = specs[t];
        QVADDTerm &r = terms[t];
        r.nCovariates = s.d;
        r.penaltyOrder = s.m;
        r.basisDim = s.k;
        r.defaultDim = s.k;
        r.knotMethod = s.knotMethod;
        r.knotCount = s.knotCount;
        r.maxKnots = s.maxKnots;
        for (int32_t j = 0; j < s.d; ++j) {
            vars[t].push_back(s.vars.empty() ? static_cast<uint32_t>(j + 1) : s.vars[j]);
            rowPos[t].push_back(j);
            nameText.push_back("x" + std::to_string(j + 1));
            covIdx[t].push_back(j);
        }
        for (int32_t j = 0; j < s.d; ++j) {
            // This term's names are the last d entries: after a one-covariate term, a term with d
            // = 2 finds size 3 and reads entries 1 and 2.
            names[t].push_back(nameText[nameText.size() - s.d + j].c_str());
            nameLens[t].push_back(static_cast<int32_t>(nameText[nameText.size() - s.d + j].size()));
        }
        covIdxPtr[t] = covIdx[t].data();
        r.varNums = vars[t].data();
        r.rowPos = rowPos[t].data();
        r.nameLens = nameLens[t].data();
        r.names = names[t].data();
        r.covIndex = &covIdxPtr[t];
        lists[t] = s.list;
        r.knots = lists[t].empty() ? nullptr : lists[t].data();
        r.basis = &bases[t];
        if (!s.knots.empty()) {
            // The knot values must be a multiple of d, because the copy below takes all of them
            // while the array holds nk * d.
            const int64_t nk = static_cast<int64_t>(s.knots.size()) / s.d;
            bases[t].nKnots = static_cast<int32_t>(nk);
            bases[t].knots = qvaddPoolArray<double>(e->workPool, nk * s.d);
            std::memcpy(bases[t].knots, s.knots.data(), sizeof(double) * s.knots.size());
        }
        if (s.m >= 1 && s.d >= 1 && 2 * s.m > s.d) qvaddSplineTermConstants(e, &r);
    }
    e->terms = terms.data();
    e->termCount = static_cast<int32_t>(n);
}

std::vector<double> Fixture::radial(int32_t t) const {
    const QVADDSplineBasis &b = bases[t];
    // One triangle with its diagonal: 4 knots give 10 values. The cast comes first so that the
    // product is formed in 64 bits.
    const uint64_t N = static_cast<uint64_t>(b.nKnots) * (b.nKnots + 1) / 2;
    return std::vector<double>(b.radialPacked, b.radialPacked + N);
}

std::vector<uint32_t> Fixture::messages() const {
    std::vector<uint32_t> out;
    for (const auto &r : qvhost::qvJournalRecords(inst->journal))
        if (r.kind == qvhost::JournalRecordKind::Message) out.push_back(r.number);
    return out;
}

std::vector<std::pair<uint32_t, int64_t>> Fixture::messagesWithSeverity() const {
    std::vector<std::pair<uint32_t, int64_t>> out;
    for (const auto &r : qvhost::qvJournalRecords(inst->journal))
        if (r.kind == qvhost::JournalRecordKind::Message) out.push_back({r.number, r.severity});
    return out;
}

void Fixture::allocEigen() {
    for (QVADDTerm &t : terms) {
        QVADDSplineBasis *b = t.basis;
        if (t.basisDim == 0) continue;
        // k' = min(k, n): a full-rank term keeps every pair.
        const int32_t k = std::min(qvaddTermDim(&t), b->nKnots);
        // One block holds k values, then k vectors of nKnots each: k = 10 with 50 knots takes 510
        // doubles, the vectors starting at 10.
        b->eigenValues =
            qvaddPoolArray<double>(e->workPool, k + static_cast<int64_t>(k) * b->nKnots);
        b->eigenVectors = b->eigenValues + k;
    }
}

double dist2(const double *a, const double *b, int32_t d) {
    double s = 0.0;
    for (int32_t l = 0; l < d; ++l) s += (a[l] - b[l]) * (a[l] - b[l]);
    return s;
}

std::vector<double> randomKnots(int32_t n, int32_t d, uint64_t seed) {
    std::vector<double> x(static_cast<size_t>(n) * d);
    uint64_t s = seed * 6364136223846793005ull + 1442695040888963407ull;
    for (double &v : x) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // The shift keeps the top 53 bits, which a double holds exactly, so the largest result is
        // 1 - 2^-53 and never 1.
        v = static_cast<double>(s >> 11) * 0x1.0p-53;
    }
    return x;
}

// Needs c of at least 2, as c = 1 divides 0 by 0. The second coordinate runs fastest; c = 3 gives
// 9 points with coordinates 0, 0.5 and 1.
std::vector<double> gridKnots(int32_t c) {
    std::vector<double> x;
    for (int32_t i = 0; i < c; ++i)
        for (int32_t j = 0; j < c; ++j) {
            x.push_back(static_cast<double>(i) / (c - 1));
            x.push_back(static_cast<double>(j) / (c - 1));
        }
    return x;
}

} // namespace splinetest
