// Scores and component plot data of spline fits through qvdrive, against mgcv's predict.gam on
// the same model at the same smoothing parameters (tools/oracles/scoring_mgcv_r.R): linear
// predictor, mean, standard error and confidence limits of new rows with every term's
// component, the fit's own rows with their residuals, and each term's curve or surface.
//
// Tolerances are relative to the largest magnitude in the compared column (components cross
// zero). The engine's coefficient fits run to tight gradient tolerances (the oracle's args),
// so both sides are converged; what is left is rounding in two different solves of the
// penalized normal equations (up to 8e-11 seen, in the full-rank case): 1e-9.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "csv_io.h"
#include "qvmissing.h"

namespace test_scoring {

namespace {

namespace fs = std::filesystem;

// qnorm(0.975): the oracle files use alpha 0.05, qvdrive's default.
constexpr double zq = 1.959963984540054;

const fs::path kScoring = fs::path(QVADD_TEST_DATA) / "scoring";

// One case of the oracle file: how to fit it and what mgcv predicts.
struct Expect {
    std::string name, model, dist;
    std::vector<std::string> args;
    double alpha = 0.05;
    int terms = 0;
    std::vector<std::vector<double>> newRows, fitRows;
    std::map<int, std::vector<std::vector<double>>> curves, surfaces;
};

Expect readExpect(const std::string &name) {
    Expect e;
    e.name = name;
    std::ifstream in(kScoring / (name + ".expect"));
    EXPECT_TRUE(in.good()) << name;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ss(line);
        std::string key;
        ss >> key;
        std::string rest;
        std::getline(ss, rest);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        std::istringstream rs(rest);
        std::vector<double> v;
        if (key == "model") {
            e.model = rest;
        } else if (key == "dist") {
            e.dist = rest;
        } else if (key == "args") {
            for (std::string w; rs >> w;) e.args.push_back(w);
        } else if (key == "alpha") {
            rs >> e.alpha;
        } else if (key == "sp") {
            ++e.terms;
        } else {
            for (double d; rs >> d;) v.push_back(d);
            if (key == "new") e.newRows.push_back(v);
            if (key == "fit") e.fitRows.push_back(v);
            if ((key == "curve" || key == "surface") && !v.empty()) {
                const int t = static_cast<int>(v[0]);
                v.erase(v.begin());
                (key == "curve" ? e.curves : e.surfaces)[t].push_back(v);
            }
        }
    }
    return e;
}

std::string shellQuoted(const std::string &s) { return "'" + s + "'"; }

QVRefTable readTable(const fs::path &p) {
    qvdrive::CsvData d;
    std::string err;
    EXPECT_TRUE(qvdrive::readCsv(p.string(), qvdrive::RowRange{}, &d, &err)) << err;
    return d.table;
}

// Column `name` of `t` against the oracle's column `j` of `rows`: within rel times the
// largest magnitude of the oracle's column. Missing or absent values fail.
void expectColumn(const QVRefTable &t, const std::string &name,
                  const std::vector<std::vector<double>> &rows, size_t j, double rel,
                  const std::string &what) {
    const QVRefColumn *c = t.find(name);
    ASSERT_TRUE(c && !c->isText) << what << ": no numeric column " << name;
    ASSERT_EQ(c->numbers.size(), rows.size()) << what << " " << name;
    double scale = 0.0;
    for (const auto &r : rows) scale = std::max(scale, std::fabs(r.at(j)));
    double worst = 0.0;
    size_t at = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const double got = c->numbers[i], ref = rows[i][j];
        ASSERT_FALSE(qvIsMissing(got)) << what << " " << name << " row " << i;
        const double err = std::fabs(got - ref) / scale;
        if (!(err <= worst)) {
            worst = err;
            at = i;
        }
    }
    EXPECT_LE(worst, rel) << what << " " << name << ": worst at row " << at << ", "
                          << c->numbers[at] << " against " << rows[at][j] << " (column scale "
                          << scale << ")";
}

struct Case {
    const char *name;
    double rel;
};

class Scoring : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("qvdrive_scoring_" + std::to_string(getpid()) + "_" + GetParam().name);
        fs::create_directories(dir_);
        e_ = readExpect(GetParam().name);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // qvdrive on the case's data and model with `extra` on `threads` workers; false (and a
    // failure) unless it ends with 0.
    bool run(const std::string &tag, const std::vector<std::string> &extra, int threads = 1) {
        std::string cmd = std::string("timeout -k 5 300 ") + QVDRIVE_EXE + " fit " +
                          shellQuoted((kScoring / (e_.name + ".csv")).string()) + " --model " +
                          shellQuoted(e_.model) + " --dist " + e_.dist + " --threads " +
                          std::to_string(threads) + " --quiet";
        for (const std::string &a : e_.args) cmd += " " + shellQuoted(a);
        for (const std::string &a : extra) cmd += " " + shellQuoted(a);
        const fs::path err = dir_ / (tag + ".err");
        cmd += " >/dev/null 2>" + shellQuoted(err.string());
        const int rc = std::system(cmd.c_str());
        std::ifstream in(err);
        std::stringstream msg;
        msg << in.rdbuf();
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0)
            << e_.name << " " << tag << ": " << msg.str();
        return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
    }
    fs::path dir_;
    Expect e_;
};

TEST_P(Scoring, NewRowsWithEveryTermAsMgcvPredicts) {
    const double rel = GetParam().rel;
    const fs::path out = dir_ / "new.csv";
    ASSERT_TRUE(
        run("new", {"--score", (kScoring / (e_.name + "_new.csv")).string(), "--by-term", "--items",
                    "xbeta,pred,stdp,lower,upper", "--score-out", out.string()}));
    const QVRefTable t = readTable(out);
    const auto &rows = e_.newRows;
    ASSERT_FALSE(rows.empty());
    ASSERT_EQ(rows[0].size(), 5u + 2u * static_cast<size_t>(e_.terms));
    expectColumn(t, "xbeta", rows, 0, rel, "new");
    expectColumn(t, "pred", rows, 1, rel, "new");
    expectColumn(t, "stdp", rows, 2, rel, "new");
    expectColumn(t, "lower", rows, 3, rel, "new");
    expectColumn(t, "upper", rows, 4, rel, "new");
    // Each term: its component, its standard error, and f -/+ z se on the linear predictor's
    // scale.
    ASSERT_DOUBLE_EQ(e_.alpha, 0.05);
    for (int k = 1; k <= e_.terms; ++k) {
        const std::string s = "_s" + std::to_string(k);
        const size_t fj = 4 + static_cast<size_t>(k), sj = fj + static_cast<size_t>(e_.terms);
        expectColumn(t, "xbeta" + s, rows, fj, rel, "new");
        expectColumn(t, "stdp" + s, rows, sj, rel, "new");
        std::vector<std::vector<double>> limits;
        for (const auto &r : rows) limits.push_back({r[fj] - zq * r[sj], r[fj] + zq * r[sj]});
        expectColumn(t, "lower" + s, limits, 0, rel, "new");
        expectColumn(t, "upper" + s, limits, 1, rel, "new");
    }
}

// On three workers: each scores its own share of the rows, in the order of the data.
TEST_P(Scoring, TheFitsOwnRowsWithTheirResiduals) {
    const double rel = GetParam().rel;
    const fs::path out = dir_ / "fit.csv";
    ASSERT_TRUE(run(
        "fit",
        {"--score-fit", "--items", "xbeta,pred,stdp,resid,pearson", "--score-out", out.string()},
        3));
    const QVRefTable t = readTable(out);
    const char *names[] = {"xbeta", "pred", "stdp", "resid", "pearson"};
    for (size_t j = 0; j < 5; ++j) expectColumn(t, names[j], e_.fitRows, j, rel, "fit");
}

// The plot files of term k: "s<k>_<covariates>.csv".
fs::path plotFile(const fs::path &dir, int k) {
    const std::string stem = "s" + std::to_string(k) + "_";
    for (const auto &f : fs::directory_iterator(dir)) {
        const std::string n = f.path().filename().string();
        if (n.rfind(stem, 0) == 0 && f.path().extension() == ".csv") return f.path();
    }
    return {};
}

TEST_P(Scoring, ComponentCurvesAndSurfacesAsMgcvPredicts) {
    const double rel = GetParam().rel;
    const fs::path plots = dir_ / "plots";
    ASSERT_TRUE(run("plots", {"--plots", plots.string()}));
    for (const auto &[k, rows] : e_.curves) {
        const fs::path f = plotFile(plots, k);
        ASSERT_FALSE(f.empty()) << "no plot data of term " << k;
        const QVRefTable t = readTable(f);
        ASSERT_EQ(t.columns.size(), 4u);
        // The band: f -/+ z se with z = qnorm(1 - alpha/2) (mgcv's plots draw 2 se).
        std::vector<std::vector<double>> ref;
        for (const auto &r : rows) ref.push_back({r[0], r[1], r[1] - zq * r[2], r[1] + zq * r[2]});
        expectColumn(t, t.columns[0].name, ref, 0, 1e-14, "curve");
        expectColumn(t, "component", ref, 1, rel, "curve");
        expectColumn(t, "lower", ref, 2, rel, "curve");
        expectColumn(t, "upper", ref, 3, rel, "curve");
    }
    for (const auto &[k, rows] : e_.surfaces) {
        const fs::path f = plotFile(plots, k);
        ASSERT_FALSE(f.empty()) << "no plot data of term " << k;
        const QVRefTable t = readTable(f);
        ASSERT_EQ(t.columns.size(), 3u);
        expectColumn(t, t.columns[0].name, rows, 0, 1e-14, "surface");
        expectColumn(t, t.columns[1].name, rows, 1, 1e-14, "surface");
        expectColumn(t, "component", rows, 2, rel, "surface");
    }
    EXPECT_EQ(e_.curves.size() + e_.surfaces.size(), static_cast<size_t>(e_.terms));
}

INSTANTIATE_TEST_SUITE_P(
    Mgcv, Scoring,
    ::testing::Values(Case{"fullrank_normal", 1e-9}, Case{"trunc_normal", 1e-9},
                      Case{"trunc_normal_phi", 1e-9}, Case{"surface_normal", 1e-9},
                      Case{"trunc_poisson", 1e-9}, Case{"trunc_binary", 1e-9}),
    [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace

} // namespace test_scoring
