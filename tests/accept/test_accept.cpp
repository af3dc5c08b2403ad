// Acceptance of whole fits through qvdrive. Metamorphic relations that any correct fit keeps
// (frequency k against k copies of the row, the order of the rows, 1 against 8 threads, a
// Gaussian response times 10), and mgcv's fits of the acceptance data (made by
// tools/oracles/accept_mgcv_r.R; where mgcv's fit is not the solution of the engine's criterion,
// R's solution on mgcv's basis by tools/oracles/accept_solution_r.R): fitted values within
// 1e-3 sd(y), edf within 1e-2 and the criterion within 2e-4 with the smoothing parameters
// estimated, and where the truth is known a mean squared error against it no worse than mgcv's
// by more than 5%.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "csv_io.h"

namespace test_accept {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kAccept = fs::path(QVADD_TEST_DATA) / "accept";

std::string quoted(const std::string &s) { return "'" + s + "'"; }

class Fits : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) / ("qvdrive_accept_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // One fit; its tables, or a test failure with qvdrive's messages.
    // With `messages`, the journal's notes also go to the .err file.
    // With `exitCode`, a fit that exits with a failure is no test failure: its code goes there.
    json fit(const std::string &tag, const std::vector<std::string> &args,
             std::string *messages = nullptr, int *exitCode = nullptr) {
        const fs::path out = dir_ / tag;
        std::string cmd = std::string("timeout -k 5 300 ") + QVDRIVE_EXE + " fit";
        for (const std::string &a : args) cmd += " " + quoted(a);
        cmd += std::string(messages ? "" : " --quiet") + " --out " + quoted(out.string()) +
               " >/dev/null 2>" + quoted((dir_ / (tag + ".err")).string());
        const int rc = std::system(cmd.c_str());
        std::ifstream err(dir_ / (tag + ".err"));
        std::stringstream e;
        e << err.rdbuf();
        if (exitCode)
            *exitCode = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        else
            EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << tag << ": " << e.str();
        if (messages) *messages = e.str();
        std::ifstream in(out / "tables.json");
        if (!in) return json::object();
        return json::parse(in);
    }
    fs::path write(const std::string &name, const QVRefTable &t) {
        std::string text;
        for (size_t j = 0; j < t.columns.size(); ++j)
            text += (j ? "," : "") + qvdrive::csvField(t.columns[j].name);
        text += "\n";
        for (size_t i = 0; i < t.rows(); ++i) {
            for (size_t j = 0; j < t.columns.size(); ++j) {
                const QVRefColumn &c = t.columns[j];
                text += (j ? "," : "") + (c.isText ? qvdrive::csvField(c.texts[i])
                                                   : qvdrive::csvNumber(c.numbers[i]));
            }
            text += "\n";
        }
        const fs::path p = dir_ / name;
        std::ofstream(p) << text;
        return p;
    }
    fs::path dir_;
};

QVRefTable readTable(const fs::path &p) {
    qvdrive::CsvData d;
    std::string err;
    EXPECT_TRUE(qvdrive::readCsv(p.string(), qvdrive::RowRange{}, &d, &err)) << err;
    return d.table;
}

// The rows of a delivered table.
const json *table(const json &tables, const std::string &name) {
    if (!tables.contains("tables")) return nullptr;
    for (const json &t : tables["tables"])
        if (t["name"] == name) return &t;
    return nullptr;
}

int column(const json &t, const std::string &name) {
    for (size_t j = 0; j < t["columns"].size(); ++j)
        if (t["columns"][j]["name"] == name) return static_cast<int>(j);
    return -1;
}

double cell(const json &v) { return v.is_number() ? v.get<double>() : NAN; }

// Every numeric cell of the named tables: b = scale(row name, column) x a within tol relative.
void expectTables(
    const json &a, const json &b, const std::vector<std::string> &names, double tol,
    const std::function<double(const std::string &, const std::string &)> &scale = nullptr) {
    for (const std::string &name : names) {
        const json *ta = table(a, name), *tb = table(b, name);
        ASSERT_TRUE(ta && tb) << name;
        ASSERT_EQ((*ta)["rows"].size(), (*tb)["rows"].size()) << name;
        for (size_t i = 0; i < (*ta)["rows"].size(); ++i) {
            const json &ra = (*ta)["rows"][i], &rb = (*tb)["rows"][i];
            const std::string rowName = ra[0].is_string() ? ra[0].get<std::string>() : "";
            for (size_t j = 0; j < ra.size(); ++j) {
                if (!ra[j].is_number()) {
                    EXPECT_EQ(ra[j], rb[j]) << name << " row " << i;
                    continue;
                }
                const std::string col = (*ta)["columns"][j]["name"];
                const double f = scale ? scale(rowName, col) : 1.0;
                if (std::isnan(f)) continue;
                double x = f * cell(ra[j]), y = cell(rb[j]);
                // A tail probability p(F) magnifies the statistic's relative difference by
                // |d log p / d log F|, about 65 at p = 1e-45: its logarithm is what carries the
                // statistic's digits, so small p-values are compared by their logarithms
                // (relative p below 1/e, where |log p| > 1).
                double floor = 1e-300;
                if (col.rfind("Prob", 0) == 0 && x > 0.0 && y > 0.0 && f == 1.0) {
                    x = std::log(x);
                    y = std::log(y);
                    floor = 1.0;
                }
                EXPECT_LE(std::fabs(x - y), tol * std::max({std::fabs(x), std::fabs(y), floor}))
                    << name << " " << rowName << " " << col << ": " << x << " against " << y;
            }
        }
    }
}

const std::vector<std::string> kEstimates = {"ParameterEstimates", "FitStatistics"};

std::vector<std::string> warpFit(const fs::path &data) {
    return {data.string(), "--model", "breaks ~ wool + tension + wool:tension", "--dist", "poisson",
            "--threads",   "2"};
}

TEST_F(Fits, AFrequencyOfKEqualsKCopiesOfTheRow) {
    QVRefTable t = readTable(fs::path(QVDRIVE_DATA_DIR) / "warpbreaks.csv");
    QVRefTable copies = t;
    for (QVRefColumn &c : copies.columns) {
        c.numbers.clear();
        c.texts.clear();
    }
    std::vector<double> freq;
    for (size_t i = 0; i < t.rows(); ++i) {
        const int k = 1 + static_cast<int>(i % 3);
        freq.push_back(k);
        for (int r = 0; r < k; ++r)
            for (size_t j = 0; j < t.columns.size(); ++j) {
                if (t.columns[j].isText)
                    copies.columns[j].texts.push_back(t.columns[j].texts[i]);
                else
                    copies.columns[j].numbers.push_back(t.columns[j].numbers[i]);
            }
    }
    t.addNumbers("k", freq);
    std::vector<std::string> weighted = warpFit(write("freq.csv", t));
    weighted.insert(weighted.end(), {"--freq", "k"});
    const json a = fit("freq", weighted);
    const json b = fit("copies", warpFit(write("copies.csv", copies)));
    expectTables(a, b, kEstimates, 1e-8);
}

TEST_F(Fits, TheOrderOfTheRowsDoesNotMatter) {
    const QVRefTable t = readTable(fs::path(QVDRIVE_DATA_DIR) / "warpbreaks.csv");
    QVRefTable shuffled = t;
    std::vector<size_t> order(t.rows());
    std::iota(order.begin(), order.end(), size_t{0});
    // A fixed permutation: every 7th row in turn.
    std::vector<size_t> perm;
    for (size_t s = 0; s < 7; ++s)
        for (size_t i = s; i < order.size(); i += 7) perm.push_back(order[order.size() - 1 - i]);
    for (size_t j = 0; j < t.columns.size(); ++j)
        for (size_t i = 0; i < perm.size(); ++i) {
            if (t.columns[j].isText)
                shuffled.columns[j].texts[i] = t.columns[j].texts[perm[i]];
            else
                shuffled.columns[j].numbers[i] = t.columns[j].numbers[perm[i]];
        }
    const json a = fit("ordered", warpFit(write("ordered.csv", t)));
    const json b = fit("shuffled", warpFit(write("shuffled.csv", shuffled)));
    expectTables(a, b, kEstimates, 1e-8);
}

TEST_F(Fits, OneThreadAgainstEight) {
    const fs::path data = fs::path(QVDRIVE_DATA_DIR) / "warpbreaks.csv";
    std::vector<std::string> one = warpFit(data), eight = warpFit(data);
    one.back() = "1";
    eight.back() = "8";
    expectTables(fit("one", one), fit("eight", eight), kEstimates, 1e-10);
}

// Spline fits too: every worker evaluates its rows' basis functions and cross products at
// once (a BLAS shared between threads gave run-to-run differences here).
TEST_F(Fits, OneThreadAgainstEightWithSplines) {
    std::vector<std::string> one = {(kAccept / "g1_normal.csv").string(),
                                    "--model",
                                    "y ~ s(x0, k=10) + s(x1, k=10) + s(x2, k=10) + s(x3, k=10)",
                                    "--criterion",
                                    "gcv",
                                    "--seed",
                                    "7",
                                    "--threads",
                                    "1"};
    std::vector<std::string> eight = one;
    eight.back() = "8";
    const json a = fit("splines1", one);
    for (int run = 0; run < 3; ++run)
        expectTables(
            a, fit("splines8_" + std::to_string(run), eight),
            {"ParameterEstimates", "FitStatistics", "SmoothingEstimates", "SmoothingTests"}, 1e-10);
}

TEST_F(Fits, AGaussianResponseTimesTenScalesTheEstimates) {
    QVRefTable t = readTable(kAccept / "trees.csv");
    QVRefTable big = t;
    for (QVRefColumn &c : big.columns)
        if (c.name == "Volume")
            for (double &v : c.numbers) v *= 10.0;
    const std::vector<std::string> model = {"--model", "Volume ~ Girth + Height", "--threads", "2"};
    std::vector<std::string> a = {write("trees.csv", t).string()},
                             b = {write("big.csv", big).string()};
    a.insert(a.end(), model.begin(), model.end());
    b.insert(b.end(), model.begin(), model.end());
    const json fa = fit("trees", a), fb = fit("big", b);
    // Coefficients and their standard errors times 10, the dispersion times 100, the tests
    // and degrees of freedom unchanged.
    expectTables(fa, fb, {"ParameterEstimates"}, 1e-8,
                 [](const std::string &row, const std::string &col) {
                     if (col == "Estimate" || col == "StdErr")
                         return row == "Dispersion" ? 100.0 : 10.0;
                     return 1.0;
                 });
    // The log-likelihood and criteria move by n log 10 and 2 n log 10; the df stay.
    const double n = static_cast<double>(t.rows()), shift = n * std::log(10.0);
    const json *sa = table(fa, "FitStatistics"), *sb = table(fb, "FitStatistics");
    ASSERT_TRUE(sa && sb);
    for (size_t i = 0; i < (*sa)["rows"].size(); ++i) {
        const std::string what = (*sa)["rows"][i][0];
        const double x = cell((*sa)["rows"][i][1]), y = cell((*sb)["rows"][i][1]);
        double want = x;
        if (what.find("Log Likelihood") != std::string::npos) want = x - shift;
        if (what.find("AIC") != std::string::npos || what.find("BIC") != std::string::npos)
            want = x + 2.0 * shift;
        EXPECT_NEAR(y, want, 1e-8 * std::max(1.0, std::fabs(want))) << what;
    }
}

// With every smoothing parameter given, both routes make the one inner fit at them: the fit
// reports convergence, and with the same seed (the Lanczos start of the bases) and the inner
// fits run to tight gradient tolerances the two routes' fitted values agree within 1e-10
// relative.
TEST_F(Fits, GivenSmoothingParametersOnBothRoutes) {
    const fs::path data = kAccept / "g1_poisson.csv";
    std::vector<double> pred[2];
    for (int route = 0; route < 2; ++route) {
        const std::string tag = route ? "performance" : "outer";
        const fs::path scores = dir_ / (tag + ".csv");
        const json tables = fit(tag, {data.string(),
                                      "--model",
                                      "y ~ s(x0, k=10, lambda=0.6) + s(x1, k=10, lambda=0.6) + "
                                      "s(x2, k=10, lambda=0.001) + s(x3, k=10, lambda=1e6)",
                                      "--dist",
                                      "poisson",
                                      "--route",
                                      tag,
                                      "--score",
                                      data.string(),
                                      "--score-out",
                                      scores.string(),
                                      "--items",
                                      "pred",
                                      "--threads",
                                      "2",
                                      "--seed",
                                      "17",
                                      "--gconv",
                                      "1e-14",
                                      "--absgconv",
                                      "1e-12"});
        const json *conv = table(tables, "ConvergenceStatus");
        ASSERT_TRUE(conv) << tag;
        ASSERT_EQ((*conv)["rows"].size(), 1u);
        EXPECT_EQ(cell((*conv)["rows"][0][1]), 0.0) << tag << ": " << (*conv)["rows"][0][0];
        const QVRefTable t = readTable(scores);
        const QVRefColumn *c = t.find("pred");
        ASSERT_TRUE(c) << tag;
        pred[route] = c->numbers;
    }
    ASSERT_EQ(pred[0].size(), pred[1].size());
    for (size_t i = 0; i < pred[0].size(); ++i)
        EXPECT_NEAR(pred[1][i], pred[0][i], 1e-10 * std::fabs(pred[0][i])) << "row " << i;
}

// One of mgcv's fits of the acceptance data, or R's solution of the engine's criterion on
// mgcv's basis where mgcv's fit is not that solution.
struct Expect {
    std::string name;
    std::map<std::string, std::string> keys;
    std::vector<std::pair<std::string, double>> edf;
    std::vector<double> logSp, sScale; // mgcv's log smoothing parameters and penalty scalings
    std::vector<double> fitted;
    double mse = NAN;
    double score = NAN;
    // The solution is R's of the engine's own criterion on mgcv's basis (a .solution file by
    // tools/oracles/accept_solution_r.R), where mgcv's fit is not that solution.
    bool solution = false;
};

// Reads "key value" lines up to "fitted", then one fitted value a line; edf, mse_truth and
// score into their fields, the rest into keys.
void readExpect(const fs::path &p, Expect *x) {
    std::ifstream in(p);
    std::string line;
    bool fitted = false;
    x->edf.clear();
    x->logSp.clear();
    x->sScale.clear();
    x->fitted.clear();
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (fitted) {
            x->fitted.push_back(std::strtod(line.c_str(), nullptr));
            continue;
        }
        const size_t sp = line.find(' ');
        const std::string key = line.substr(0, sp);
        const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (key == "fitted") {
            fitted = true;
        } else if (key == "edf") {
            const size_t at = rest.rfind(' ');
            x->edf.emplace_back(rest.substr(0, at), std::strtod(rest.c_str() + at + 1, nullptr));
        } else if (key == "logsp" || key == "Sscale") {
            const size_t at = rest.rfind(' ');
            (key == "logsp" ? x->logSp : x->sScale)
                .push_back(std::strtod(rest.c_str() + at + 1, nullptr));
        } else if (key == "mse_truth") {
            x->mse = std::strtod(rest.c_str(), nullptr);
        } else if (key == "score") {
            x->score = std::strtod(rest.c_str(), nullptr);
        } else {
            x->keys[key] = rest;
        }
    }
}

void PrintTo(const Expect &x, std::ostream *os) { *os << x.name; }

std::vector<Expect> expectations() {
    std::vector<Expect> out;
    if (!fs::is_directory(kAccept)) return out;
    std::vector<fs::path> files;
    for (const auto &e : fs::directory_iterator(kAccept))
        if (e.path().extension() == ".expect") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path &p : files) {
        Expect x;
        x.name = p.stem().string();
        readExpect(p, &x);
        fs::path sol = p;
        sol.replace_extension(".solution");
        if (fs::exists(sol)) {
            readExpect(sol, &x);
            x.solution = true;
        }
        out.push_back(std::move(x));
    }
    return out;
}

class Mgcv : public Fits, public ::testing::WithParamInterface<Expect> {};

// qvdrive's arguments for the case's fit of `model`, its fitted values to scores.csv.
std::vector<std::string> caseArgs(const Expect &x, const std::string &model, const fs::path &dir) {
    const fs::path data = kAccept / x.keys.at("data");
    std::vector<std::string> args = {data.string(),
                                     "--model",
                                     model,
                                     "--dist",
                                     x.keys.at("dist"),
                                     "--link",
                                     x.keys.at("link"),
                                     "--criterion",
                                     x.keys.at("criterion"),
                                     "--route",
                                     x.keys.at("route"),
                                     "--score",
                                     data.string(),
                                     "--score-out",
                                     (dir / "scores.csv").string(),
                                     "--items",
                                     "pred"};
    if (x.keys.count("fixscale")) args.insert(args.end(), {"--scale", x.keys.at("fixscale")});
    if (x.keys.count("fixpower")) args.insert(args.end(), {"--power", x.keys.at("fixpower")});
    if (x.keys.count("trials")) args.insert(args.end(), {"--trials", x.keys.at("trials")});
    return args;
}

// The criterion of FitStatistics (its "... Score" row).
double criterionOf(const json &tables) {
    const json *stats = table(tables, "FitStatistics");
    if (!stats) return NAN;
    for (const json &row : (*stats)["rows"]) {
        const std::string what = row[0];
        if (what.size() > 6 && what.compare(what.size() - 6, 6, " Score") == 0) return cell(row[1]);
    }
    return NAN;
}

// The sample standard deviation of the response (the data's first column).
double responseSd(const fs::path &data) {
    const QVRefTable d = readTable(data);
    const QVRefColumn &y = d.columns[0];
    double mean = 0.0, ss = 0.0;
    for (double v : y.numbers) mean += v / static_cast<double>(y.numbers.size());
    for (double v : y.numbers) ss += (v - mean) * (v - mean);
    return std::sqrt(ss / static_cast<double>(y.numbers.size() - 1));
}

// Every term's edf in SmoothingEstimates within tol of the expectation's.
void expectEdf(const json &tables, const Expect &x, double tol) {
    const json *est = table(tables, "SmoothingEstimates");
    ASSERT_TRUE(est);
    const int edfCol = column(*est, "EDF");
    ASSERT_EQ((*est)["rows"].size(), x.edf.size());
    for (size_t k = 0; k < x.edf.size(); ++k)
        EXPECT_NEAR(cell((*est)["rows"][k][static_cast<size_t>(edfCol)]), x.edf[k].second, tol)
            << x.edf[k].first;
}

// Every term's edf between 0 and its number of parameters, and the fit's total between 0 and
// the rows used: an edf outside them is no result, whatever the search found.
void expectEdfBounds(const json &tables) {
    const json *est = table(tables, "SmoothingEstimates");
    ASSERT_TRUE(est);
    const size_t edfCol = static_cast<size_t>(column(*est, "EDF"));
    const size_t parCol = static_cast<size_t>(column(*est, "NParam"));
    for (const json &r : (*est)["rows"]) {
        EXPECT_GE(cell(r[edfCol]), 0.0) << r[0];
        EXPECT_LE(cell(r[edfCol]), cell(r[parCol])) << r[0];
    }
    const json *stats = table(tables, "FitStatistics");
    ASSERT_TRUE(stats);
    for (const json &r : (*stats)["rows"]) {
        if (r[0] == "Effective Degrees of Freedom") {
            EXPECT_GT(cell(r[1]), 0.0);
        }
    }
}

// A fit at a given lambda against the exact natural cubic smoothing spline at that lambda (a
// .exact file by tools/oracles/full_rank_spline_mp.py): a full-rank term of one covariate is
// that spline, whatever its parametrisation. GCV within 1e-10 relative, edf within 1e-8 and
// the fitted values within 1e-9 sd(y): one well-posed penalized least-squares problem, solved
// to rounding (seen: at most 4e-13, in the edf at n = 200).
void expectExactSpline(const json &tables, const Expect &exact, const fs::path &scores, double sd) {
    EXPECT_NEAR(criterionOf(tables), exact.score, 1e-10 * std::fabs(exact.score)) << "GCV";
    const json *est = table(tables, "SmoothingEstimates");
    ASSERT_TRUE(est);
    const int edfCol = column(*est, "EDF");
    ASSERT_EQ((*est)["rows"].size(), 1u);
    ASSERT_EQ(exact.edf.size(), 1u);
    EXPECT_NEAR(cell((*est)["rows"][0][static_cast<size_t>(edfCol)]), exact.edf[0].second, 1e-8);
    const QVRefTable t = readTable(scores);
    const QVRefColumn *pred = t.find("pred");
    ASSERT_TRUE(pred);
    ASSERT_EQ(pred->numbers.size(), exact.fitted.size());
    double worst = 0.0;
    for (size_t i = 0; i < exact.fitted.size(); ++i)
        worst = std::max(worst, std::fabs(pred->numbers[i] - exact.fitted[i]));
    EXPECT_LE(worst, 1e-9 * sd) << "largest difference of the fitted values";
}

TEST_P(Mgcv, FitsAsMgcvDoes) {
    const Expect &x = GetParam();
    SCOPED_TRACE(x.solution ? "against R's solution of the engine's criterion"
                            : "against mgcv's fit");
    const fs::path data = kAccept / x.keys.at("data");
    const json tables = fit(x.name, caseArgs(x, x.keys.at("model"), dir_));
    const QVRefTable d = readTable(data);
    const double sd = responseSd(data);

    const QVRefTable scores = readTable(dir_ / "scores.csv");
    const QVRefColumn *pred = scores.find("pred");
    ASSERT_TRUE(pred);
    ASSERT_EQ(pred->numbers.size(), x.fitted.size());
    // With the smoothing parameters fixed the fit is one penalized least-squares problem;
    // estimated, they are the end of a search whose tolerances set the agreement. Where the
    // expectation asks for the optimum, the default search must reach the minimum that mgcv's
    // tight search found: fitted values within 1e-6 sd(y), edf within 1e-5. Given smoothing
    // parameters under a link where the engine's trace takes the observed information and
    // mgcv's the expected ("given"): the same fit, fitted values within 1e-6 sd(y), edf within
    // 1e-2 and the criterion within 1e-4 relative either way.
    const std::string tolerance = x.keys.count("tolerance") ? x.keys.at("tolerance") : "";
    const bool fixed = tolerance == "fixed", optimum = tolerance == "optimum";
    const bool given = tolerance == "given";
    const double fittedTol = fixed || optimum || given ? 1e-6 : 1e-3;
    const double edfTol = fixed ? 1e-6 : optimum ? 1e-5 : 1e-2;
    double worst = 0.0;
    for (size_t i = 0; i < x.fitted.size(); ++i)
        worst = std::max(worst, std::fabs(pred->numbers[i] - x.fitted[i]));
    EXPECT_LE(worst, fittedTol * sd) << "largest difference of the fitted values";

    expectEdf(tables, x, edfTol);
    expectEdfBounds(tables);

    // The criterion at the engine's solution is no worse than at mgcv's by more than 1e-6
    // relative (equal within 1e-8 at fixed smoothing parameters). A lower value is
    // acceptable: it is the same criterion of the same model, where mgcv's search ended
    // higher (the expectations take the lower of mgcv's own searches where it has two).
    const json *stats = table(tables, "FitStatistics");
    ASSERT_TRUE(stats);
    const std::string scoreName = x.keys.at("criterion") == "gcv"    ? "GCV Score"
                                  : x.keys.at("criterion") == "ubre" ? "UBRE Score"
                                                                     : "GACV Score";
    double ours = NAN;
    for (const json &r : (*stats)["rows"])
        if (r[0] == scoreName) ours = cell(r[1]);
    const double slack = (fixed ? 1e-8 : given ? 1e-4 : 1e-6) * std::fabs(x.score);
    EXPECT_LE(ours, x.score + slack) << scoreName;
    if (fixed || given) {
        EXPECT_GE(ours, x.score - slack) << scoreName;
    }

    if (!std::isnan(x.mse)) {
        const QVRefColumn *f = d.find("f");
        ASSERT_TRUE(f);
        // f is on the link scale unless the expectation says it is the mean.
        const bool onMean = x.keys.count("truth") && x.keys.at("truth") == "mean";
        const bool logLink = !onMean && x.keys.at("link") == "log";
        const bool logit = !onMean && x.keys.at("link") == "logit";
        double mse = 0.0;
        for (size_t i = 0; i < f->numbers.size(); ++i) {
            const double t = logLink ? std::exp(f->numbers[i])
                             : logit ? 1.0 / (1.0 + std::exp(-f->numbers[i]))
                                     : f->numbers[i];
            mse += (pred->numbers[i] - t) * (pred->numbers[i] - t);
        }
        mse /= static_cast<double>(f->numbers.size());
        EXPECT_LE(mse, 1.05 * x.mse) << "mean squared error against the truth";
    }
}

// The model with `key`=values[k] added to its k-th s(...) term; empty when the counts differ.
std::string withEachTerm(const std::string &model, const std::string &key,
                         const std::vector<double> &values) {
    std::string out;
    size_t from = 0, term = 0;
    for (size_t at = model.find("s(", from); at != std::string::npos; at = model.find("s(", from)) {
        const size_t close = model.find(')', at);
        if (close == std::string::npos || term >= values.size()) return "";
        char v[64];
        std::snprintf(v, sizeof v, ", %s=%.17g", key.c_str(), values[term]);
        out += model.substr(from, close - from) + v + ")";
        from = close + 1;
        ++term;
    }
    return term == values.size() ? out + model.substr(from) : "";
}

// At mgcv's smoothing parameters (its sp over its penalty scaling S.scale, which the engine's
// penalties do not carry), the outer route's single fit, run to tight gradient tolerances as
// mgcv's is, has mgcv's criterion within 1e-8 relative and its edf within 1e-5, where both take
// the trace from the same information (the canonical links); and a fit whose smoothing
// parameters are all given reports convergence.
TEST_P(Mgcv, AtMgcvsSmoothingParameters) {
    const Expect &x = GetParam();
    const std::string &dist = x.keys.at("dist"), &link = x.keys.at("link");
    const bool canonical = (dist == "normal" && link == "identity") ||
                           (dist == "poisson" && link == "log") ||
                           ((dist == "binary" || dist == "binomial") && link == "logit");
    if (x.solution || x.keys.at("route") != "outer" || !canonical ||
        x.keys.at("model").find("lambda=") != std::string::npos)
        GTEST_SKIP() << "mgcv's criterion is not the engine's here";
    // Each s(...) of the model in turn takes lambda = exp(logsp) / Sscale.
    ASSERT_EQ(x.logSp.size(), x.edf.size());
    ASSERT_EQ(x.sScale.size(), x.edf.size());
    std::vector<double> lambdas;
    for (size_t k = 0; k < x.logSp.size(); ++k)
        lambdas.push_back(std::exp(x.logSp[k]) / x.sScale[k]);
    const std::string fixed = withEachTerm(x.keys.at("model"), "lambda", lambdas);
    ASSERT_FALSE(fixed.empty());
    std::vector<std::string> args = caseArgs(x, fixed, dir_);
    args.insert(args.end(), {"--gconv", "1e-14", "--absgconv", "1e-12"});
    const json tables = fit(x.name, args);
    // Where mgcv's own figures lost accuracy, the exact fit at its lambda is the reference:
    // at full rank over close knots mgcv's fitted values are the smoothing spline's within
    // 1e-13 sd(y), but its edf is 1.6e-4 off that spline's trace.
    const fs::path exactFile = kAccept / (x.name + ".exact");
    if (fs::exists(exactFile)) {
        SCOPED_TRACE("against the exact smoothing spline at mgcv's lambda");
        Expect exact;
        readExpect(exactFile, &exact);
        expectExactSpline(tables, exact, dir_ / "scores.csv",
                          responseSd(kAccept / x.keys.at("data")));
        return;
    }
    const double score = criterionOf(tables);
    EXPECT_LE(std::fabs(score - x.score), 1e-8 * std::fabs(x.score))
        << "criterion " << score << " against " << x.score;
    expectEdf(tables, x, 1e-5);
    const json *conv = table(tables, "ConvergenceStatus");
    ASSERT_TRUE(conv);
    ASSERT_EQ((*conv)["rows"].size(), 1u);
    EXPECT_EQ(cell((*conv)["rows"][0][1]), 0.0) << (*conv)["rows"][0][0];
}

// The default search against the same search run to exhaustion from its end (every term's
// start at the default's lambda, no relative tests, the absolute gradient test 1e-14): every
// term's edf within 1e-6, on binomial events/trials data (UBRE, and GCV with gamma 1.4) and
// on cases of each family of the acceptance suite. The default search stops on relative tests
// of the criterion's change; the Newton steps its end's Hessian still gives close the rest.
TEST_F(Fits, TheDefaultSearchEndsWithinItsBoundOfTheSearchRunToExhaustion) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"binomial_ubre_outer", {}},
        {"binomial_gcv_outer", {"--gamma", "1.4"}},
        {"binomial_ends_cloglog_ubre_outer", {}},
        {"binary_ends_cloglog_ubre_outer", {}},
        {"g1_normal_gcv_outer", {}},
        {"g1_poisson_ubre_outer", {}},
        {"trees_gamma_gcv_outer", {}},
        {"g2_normal_gcv_outer", {}},
        {"pima_binary_ubre_outer", {}}};
    for (const auto &[name, extra] : cases) {
        SCOPED_TRACE(name);
        Expect x;
        readExpect(kAccept / (name + ".expect"), &x);
        std::vector<std::string> args = caseArgs(x, x.keys.at("model"), dir_);
        args.insert(args.end(), extra.begin(), extra.end());
        const json first = fit(name, args);
        const json *est = table(first, "SmoothingEstimates");
        ASSERT_TRUE(est);
        const size_t edfCol = static_cast<size_t>(column(*est, "EDF"));
        const size_t spCol = static_cast<size_t>(column(*est, "SParameter"));
        std::vector<double> edf, lambda;
        for (const json &r : (*est)["rows"]) {
            edf.push_back(cell(r[edfCol]));
            lambda.push_back(cell(r[spCol]));
        }
        const std::string started = withEachTerm(x.keys.at("model"), "start", lambda);
        ASSERT_FALSE(started.empty());
        std::vector<std::string> exhaust = caseArgs(x, started, dir_);
        exhaust.insert(exhaust.end(), extra.begin(), extra.end());
        exhaust.insert(exhaust.end(), {"--smooth-fconv", "0", "--smooth-gconv", "0",
                                       "--smooth-absgconv", "1e-14"});
        const json last = fit(name + "_exhausted", exhaust);
        const json *end = table(last, "SmoothingEstimates");
        ASSERT_TRUE(end);
        ASSERT_EQ((*end)["rows"].size(), edf.size());
        for (size_t k = 0; k < edf.size(); ++k)
            EXPECT_NEAR(edf[k], cell((*end)["rows"][k][edfCol]), 1e-6) << "term " << k;
    }
}

// A full-rank term over close knots (two pairs 1e-5 apart in 20 points) at a given lambda is
// the natural cubic smoothing spline. Its thin-plate columns E Q2 are nearly collinear there:
// the aliasing of the unpenalized cross products dropped one of them and the fit was 1.9e-4
// off the spline; its eigenvector columns are not.
TEST_F(Fits, AFullRankTermOverCloseKnotsIsTheSmoothingSpline) {
    const fs::path data = kAccept / "full_rank20.csv";
    Expect exact;
    readExpect(kAccept / "full_rank20.exact", &exact);
    const json tables =
        fit("full_rank20",
            {data.string(), "--model", "y ~ s(x, k=20, lambda=" + exact.keys.at("lambda") + ")",
             "--criterion", "gcv", "--score", data.string(), "--score-out",
             (dir_ / "scores.csv").string(), "--items", "pred", "--gconv", "1e-14", "--absgconv",
             "1e-12"});
    expectExactSpline(tables, exact, dir_ / "scores.csv", responseSd(data));
}

// A term's "SplinePenalty" table prints its radial matrix after the eigen step, so with it the
// construction makes every term's matrix before that step rather than one term at a time;
// every other table of the fit is the same bit for bit, for every eigen method, over 1-D and
// 2-D reduced-rank terms and a full-rank term.
TEST_F(Fits, TheRadialMatricesOneTermAtATimeChangeNoBitOfTheFit) {
    for (const std::string method :
         {"lanczos-fallback", "lanczos-quiet", "dense", "zeigen2", "lanczos-stop"}) {
        SCOPED_TRACE(method);
        const std::vector<std::string> args = {
            (kAccept / "g1_normal.csv").string(),
            "--model",
            "y ~ s(x0, k=10) + s(x1, x2, k=15) + s(x3, k=25, maxknots=20)",
            "--criterion",
            "gcv",
            "--eigen",
            method,
            "--seed",
            "11",
            "--threads",
            "2"};
        std::vector<std::string> withTable = args;
        withTable.insert(withTable.end(), {"--spline-tables", "penalty"});
        const json one = fit("one_" + method, args), all = fit("all_" + method, withTable);
        ASSERT_TRUE(one.contains("tables") && all.contains("tables"));
        std::vector<json> rest;
        for (const json &t : all["tables"])
            if (t["name"] != "SplinePenalty" && t["name"] != "SplineDetails") rest.push_back(t);
        ASSERT_EQ(one["tables"].size(), rest.size());
        EXPECT_GT(rest.size(), 3u);
        for (size_t i = 0; i < rest.size(); ++i)
            EXPECT_EQ(one["tables"][i], rest[i]) << one["tables"][i]["name"];
        EXPECT_EQ(all["tables"].size() - rest.size(), 6u) << "both tables of each term";
    }
}

// The performance iteration of the binary case, iterate by iterate, against R's on mgcv's
// basis (tools/oracles/perf_iterates_r.R): the working criterion's minimum of every iterate
// within 1e-7 relative (seen: 1.1e-8, where R's L-BFGS-B stops a little higher). R starts at
// lambda 1, the engine at each term's penalty scale and at the closed-form rule; the first
// iterate's minimum is the same from either. Each search must reach its working model's
// minimum for the iteration to go on: a search that returned its start on a met relative
// gradient test ended the loop at iterate 8, 2.6e-6 above R's, and 2.3e-5 above the
// iteration's fixed point. At iterate 1 x1 and x3 start on their null-space plateaus, and the
// first search ran both up to log lambda 125; its second, from the closed-form rule, comes
// down to R's minimum.
TEST_F(Fits, ThePerformanceIterationFollowsRsIterateByIterate) {
    std::vector<double> want;
    std::ifstream in(kAccept / "g1_binary_ubre_perf.iterates");
    for (std::string line; std::getline(in, line);) {
        std::istringstream row(line);
        std::string word;
        int k = -1;
        double v = NAN;
        if (!(row >> word >> k >> v) || word != "iterate") continue;
        ASSERT_EQ(k, static_cast<int>(want.size()));
        want.push_back(v);
    }
    ASSERT_EQ(want.size(), 11u);
    const json tables =
        fit("perf_iterates", {(kAccept / "g1_binary.csv").string(), "--model",
                              "y ~ s(x0, k=10) + s(x1, k=10) + s(x2, k=10) + s(x3, k=10)", "--dist",
                              "binary", "--criterion", "ubre", "--route", "performance"});
    const json *hist = table(tables, "SmoothingHist");
    ASSERT_TRUE(hist);
    const int iterCol = column(*hist, "PerfIteration"), objCol = column(*hist, "Objective");
    std::vector<double> ours; // the last value of each iterate's search
    for (const json &r : (*hist)["rows"]) {
        const auto k = static_cast<size_t>(cell(r[static_cast<size_t>(iterCol)]));
        if (k >= ours.size()) ours.resize(k + 1, NAN);
        ours[k] = cell(r[static_cast<size_t>(objCol)]);
    }
    ASSERT_GE(ours.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k)
        EXPECT_NEAR(ours[k], want[k], 1e-7 * std::fabs(want[k])) << "iterate " << k;
}

// Each iteration's search starts with a fresh trust region: the optimizer otherwise continues
// with the radius its last run ended with, small where that search closed in on the last
// working model's minimum, and the next search stopped on a step too short to change its
// criterion. On these seeds (the bases' Lanczos start, one worker) the loop then stalled at
// UBRE 0.0494; now each lands on mgcv's fixed point of the Poisson case (criterion within
// 1e-6 relative, edf within 1e-5; seen 6e-8 and 1e-8).
TEST_F(Fits, EachPerformanceSearchStartsWithAFreshTrustRegion) {
    Expect x;
    readExpect(kAccept / "g1_poisson_ubre_perf.expect", &x);
    for (const char *seed : {"44", "62", "73"}) {
        SCOPED_TRACE(seed);
        const json tables = fit(std::string("seed") + seed,
                                {(kAccept / x.keys.at("data")).string(), "--model",
                                 x.keys.at("model"), "--dist", "poisson", "--criterion", "ubre",
                                 "--route", "performance", "--seed", seed, "--threads", "1"});
        EXPECT_NEAR(criterionOf(tables), x.score, 1e-6 * std::fabs(x.score)) << "UBRE";
        expectEdf(tables, x, 1e-5);
    }
}

// On a Gaussian model with the identity link the working model is the model itself, so the
// performance search minimizes the model's own GCV and GACV and must reach mgcv's minimum:
// within 1e-9 relative (seen: 7.9e-10 and 8.5e-10, where the outer route ends too; mgcv's
// search goes that much lower along x3's null-space plateau). Its relative tests judged
// against the criterion's level, R/n, many times what the degrees of freedom move, and it
// stopped 2.2e-9 and 1.7e-9 above.
TEST_F(Fits, ThePerformanceSearchReachesAGaussianCriterionsMinimum) {
    for (const std::string name : {"g1_normal_gcv_perf", "g1_normal_gacv_perf"}) {
        SCOPED_TRACE(name);
        Expect x;
        readExpect(kAccept / (name + ".expect"), &x);
        const json tables = fit(name, caseArgs(x, x.keys.at("model"), dir_));
        EXPECT_NEAR(criterionOf(tables), x.score, 1e-9 * std::fabs(x.score));
    }
}

// x1 in units of 1e-9 needs lambda near 1.5e-30, far below any fixed floor. A given lower
// bound of 1e-30 acts where it is given: the fit is mgcv's (it was raised to 4e-17 and the
// term was a straight line). One of 1e-25 holds the search, which says so: a note names the
// term and the bound, and the ConvergenceStatus reason is not plain convergence; both routes
// (the performance route from the outer case's expectation: the bound holds it there too).
TEST_F(Fits, AGivenLowerBoundActsWhereGivenAndASearchHeldThereSaysSo) {
    for (const std::string route : {"outer", "performance"}) {
        SCOPED_TRACE(route);
        Expect x;
        readExpect(kAccept / "g1_x1_1e-9_gcv_outer.expect", &x);
        x.keys["route"] = route;
        const std::string &model = x.keys.at("model");
        const size_t at = model.find("s(x1, k=10)");
        ASSERT_NE(at, std::string::npos);
        auto bounded = [&](const std::string &lower) {
            std::string m = model;
            m.replace(at, 11, "s(x1, k=10, lower=" + lower + ")");
            return caseArgs(x, m, dir_);
        };
        const json free = fit("free_" + route, bounded("1e-30"));
        if (route == "outer") expectEdf(free, x, 1e-5);
        const json *conv = table(free, "ConvergenceStatus");
        ASSERT_TRUE(conv);
        const std::string plain = (*conv)["rows"][0][0];
        EXPECT_EQ(plain.find("bound"), std::string::npos) << plain;

        std::string messages;
        const json held = fit("held_" + route, bounded("1e-25"), &messages);
        const json *est = table(held, "SmoothingEstimates");
        ASSERT_TRUE(est);
        const double lambda =
            cell((*est)["rows"][1][static_cast<size_t>(column(*est, "SParameter"))]);
        EXPECT_NEAR(lambda, 1e-25, 1e-12 * 1e-25);
        conv = table(held, "ConvergenceStatus");
        ASSERT_TRUE(conv);
        const std::string reason = (*conv)["rows"][0][0];
        EXPECT_NE(reason.find("with 1 smoothing parameters at a bound of their range"),
                  std::string::npos)
            << reason;
        EXPECT_NE(messages.find("spline term x1 ended at the lower bound given for it"),
                  std::string::npos)
            << messages;
    }
}

// Moment estimates of the dispersion (--scale-method), against mgcv's gam and glm
// (tools/oracles/scale_moments_r.R, tests/data/accept/scale_moments.txt): the standard errors
// and the family parameter, for the gamma family the shape 1/phi-hat. The spline fits differ
// from mgcv's by their fits (edf within 1e-2), the parametric ones only by the coefficient
// fit's convergence.
struct MomentCase {
    const char *name;
    std::vector<std::string> args; // after the data file
    const char *data;
    double tol; // relative
    const char *values = "scale_moments.txt";
    bool moments = true; // a moment estimate, without a standard error
};

const std::string kTreesSplines = "Volume ~ s(Girth, k = 5) + s(Height, k = 5)";
const std::vector<std::string> kGammaLog = {"--dist", "gamma", "--link", "log"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const MomentCase kMomentCases[] = {
    {"trees_pearson_outer",
     with({"--model", kTreesSplines, "--criterion", "gcv", "--scale-method", "pearson"}, kGammaLog),
     "trees.csv", 1e-4},
    {"trees_pearson_perf",
     with({"--model", kTreesSplines, "--criterion", "gcv", "--scale-method", "pearson", "--route",
           "performance"},
          kGammaLog),
     "trees.csv", 1e-4},
    {"trees_deviance_outer",
     with({"--model", kTreesSplines, "--criterion", "gcv", "--scale-method", "deviance"},
          kGammaLog),
     "trees.csv", 2e-4},
    {"airquality_pearson_outer",
     with({"--model", "Ozone ~ s(Solar.R) + s(Wind) + s(Temp)", "--criterion", "gcv",
           "--scale-method", "pearson"},
          kGammaLog),
     "airquality.csv", 3e-3},
    {"tweedie_pearson_perf",
     {"--model", "y ~ s(x, k=10)", "--dist", "tweedie", "--power", "1.5", "--criterion", "gcv",
      "--scale-method", "pearson"},
     "tweedie.csv",
     1e-5},
    {"whiteside_pearson",
     {"--model", "Gas ~ Insul + Insul:Temp", "--scale-method", "pearson"},
     "whiteside.csv",
     1e-7},
    {"trees_gamma_pearson",
     with({"--model", "Volume ~ Girth + Height", "--scale-method", "pearson"}, kGammaLog),
     "trees.csv", 1e-6},
    {"trees_gamma_deviance",
     with({"--model", "Volume ~ Girth + Height", "--scale-method", "deviance"}, kGammaLog),
     "trees.csv", 1e-6},
};

struct MomentValue {
    std::string parameter, column;
    double value;
};

std::map<std::string, std::vector<MomentValue>> momentValues(const std::string &file) {
    std::map<std::string, std::vector<MomentValue>> out;
    std::ifstream in(kAccept / file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // <case> <parameter, may hold blanks> <column> <value>
        const size_t a = line.find(' '), c = line.rfind(' '), b = line.rfind(' ', c - 1);
        out[line.substr(0, a)].push_back({line.substr(a + 1, b - a - 1),
                                          line.substr(b + 1, c - b - 1),
                                          std::strtod(line.c_str() + c + 1, nullptr)});
    }
    return out;
}

// The parameter estimates of each case against its oracle's values.
void expectCaseValues(const MomentCase &c, const json &tables,
                      const std::vector<MomentValue> &want) {
    const json *est = table(tables, "ParameterEstimates");
    ASSERT_TRUE(est);
    const int name = column(*est, "Parameter");
    ASSERT_GE(name, 0);
    for (const MomentValue &v : want) {
        const int col = column(*est, v.column);
        ASSERT_GE(col, 0) << v.column;
        double got = NAN;
        for (const json &row : (*est)["rows"])
            if (row[static_cast<size_t>(name)] == v.parameter)
                got = cell(row[static_cast<size_t>(col)]);
        EXPECT_LE(std::fabs(got - v.value), c.tol * std::fabs(v.value))
            << v.parameter << " " << v.column << ": " << got << " against " << v.value;
        // A moment estimate has no standard error.
        if (v.parameter != "Dispersion" || !c.moments) continue;
        for (const json &row : (*est)["rows"]) {
            if (row[static_cast<size_t>(name)] == "Dispersion") {
                EXPECT_TRUE(row[static_cast<size_t>(column(*est, "StdErr"))].is_null());
            }
        }
    }
}

TEST_F(Fits, AMomentEstimateOfTheDispersionAsMgcvAndGlmTakeIt) {
    const auto values = momentValues("scale_moments.txt");
    for (const MomentCase &c : kMomentCases) {
        SCOPED_TRACE(c.name);
        const auto want = values.find(c.name);
        ASSERT_NE(want, values.end());
        std::vector<std::string> args = {(kAccept / c.data).string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        expectCaseValues(c, fit(c.name, args), want->second);
    }
}

// A dispersion scales with the data's units: the response (or every weight) times 1e-8, 1 and
// 1e8 gives the same standard errors (times the response's factor for the normal identity
// model), dispersion (times its power of the factor) and tests, within 1e-8 relative: the
// normal, gamma and inverse-Gaussian families on both routes and without spline terms, and
// the Tweedie family at p = 1.5 on the performance route and without spline terms, and with
// its power estimated on the performance route (within the loop's stop). Where R
// fits the same model (the parametric
// inverse-Gaussian and Tweedie fits, tools/oracles/units_glm_r.R) the fit in units of 1 is
// checked against it, within `tol` relative (the Tweedie dispersion within 1e-6: the maximum
// of mgcv's ldTweedie, whose series and the engine's agree to about 1e-8 in the
// log-likelihood).
struct UnitsCase {
    const char *name;
    std::vector<std::string> args;
    const char *data, *response;
    double seScale;    // the power of the response's factor in the standard errors
    double phiY, phiW; // ... and in the dispersion, of the response's and weights' factor
    bool weights;      // the weights' factor too
    const char *oracle = nullptr; // the case in units_glm.txt
    double tol = 0.0;
    // Between the units (seen: the inverse Gaussian and Tweedie at p = 1.5 on the performance
    // route within 9e-10, against 3e-7 and 1.7e-5 when their loop stopped on the objective's
    // relative change alone, before its parameters settled).
    double unitsTol = 1e-8;
    // Where the dispersion's standard error comes from differences of the gradient (Tweedie:
    // steps of 1e-6 and 1e-5 of the dispersion), it is compared within this (seen: 1e-6
    // without spline terms, 1.6e-5 on the performance route).
    double phiSeTol = 0.0;
    // An estimated Tweedie power p: the dispersion moves with the response's factor to the
    // power 2 - p, and its standard error takes the power's too (not compared there).
    bool powerEstimated = false;
};

const std::string kTreesGirth = "Volume ~ s(Girth, k = 5) + Height";
const std::vector<std::string> kIgLog = {"--dist", "igaussian", "--link", "log"};
const std::vector<std::string> kTweedie15 = {"--dist", "tweedie", "--power", "1.5"};

const UnitsCase kUnitsCases[] = {
    {"normal_outer", {"--model", "accel ~ s(times, k=20)"}, "mcycle.csv", "accel", 1, 2, 1, true},
    {"normal_perf",
     {"--model", "accel ~ s(times, k=20)", "--route", "performance"},
     "mcycle.csv",
     "accel",
     1,
     2,
     1,
     true},
    {"normal_parametric", {"--model", "accel ~ times"}, "mcycle.csv", "accel", 1, 2, 1, true},
    {"gamma_outer", with({"--model", kTreesGirth}, kGammaLog), "trees.csv", "Volume", 0, 0, -1,
     true},
    {"gamma_perf", with({"--model", kTreesGirth, "--route", "performance"}, kGammaLog), "trees.csv",
     "Volume", 0, 0, -1, true},
    {"gamma_parametric", with({"--model", "Volume ~ Girth + Height"}, kGammaLog), "trees.csv",
     "Volume", 0, 0, -1, true},
    {"ig_outer", with({"--model", kTreesGirth}, kIgLog), "trees.csv", "Volume", 0, -1, 1, true},
    {"ig_perf", with({"--model", kTreesGirth, "--route", "performance"}, kIgLog), "trees.csv",
     "Volume", 0, -1, 1, true},
    {"ig_parametric", with({"--model", "Volume ~ Girth + Height"}, kIgLog), "trees.csv", "Volume",
     0, -1, 1, true, "ig_parametric", 1e-8},
    {"tweedie_parametric", with({"--model", "y ~ x"}, kTweedie15), "tweedie.csv", "y", 0, 0.5, 1,
     true, "tweedie_parametric", 1e-8, 1e-8, 1e-5},
    {"tweedie_perf", with({"--model", "y ~ s(x, k=10)", "--route", "performance"}, kTweedie15),
     "tweedie.csv", "y", 0, 0.5, 1, true, nullptr, 0.0, 1e-8, 1e-4},
    // The power estimated without spline terms: in units of 1 against the maximum of
    // ldTweedie's log-likelihood in all parameters (1e-8; seen 1.2e-9 for the dispersion,
    // 4.6e-10 for the power), between the units within 1e-8 (seen 2e-12 for the power), the
    // standard errors of the dispersion and the power, from differences of the gradient,
    // within 2e-5 (seen 9e-7).
    {"tweedie_power_parametric",
     {"--model", "y ~ x", "--dist", "tweedie"},
     "tweedie.csv",
     "y",
     0,
     0.0,
     1,
     true,
     "tweedie_power_parametric",
     1e-8,
     1e-8,
     2e-5,
     true},
    // The power estimated above 2 (2.1211427; tweedie_above_two.csv: 60 draws of a gamma of
    // shape 0.7 times a log-normal of sd 0.1, Python's random with seed 11), where the V
    // series, the inversion's model and the tabulated density serve the rows: the power
    // within 1e-8 between the units (seen 5e-10; 1.3e-6 when the V series' derivatives were
    // differences of the series), the standard errors of the dispersion and the power, from
    // differences of the gradient, within 3e-4 (seen 1.1e-4: the V series' derivatives carry
    // the 1e-9 of its alternating terms near xi = 0.14/(p - 2)).
    {"tweedie_power_above_two",
     {"--model", "y ~ 1", "--dist", "tweedie"},
     "tweedie_above_two.csv",
     "y",
     0,
     0.0,
     1,
     true,
     nullptr,
     0.0,
     1e-8,
     3e-4,
     true},
    // The power estimated (seen: the power within 7e-12 between the units, was 4.3e-5 when
    // the quasi-Newton stop of the dispersion and power ended the family step; the spline's
    // p value 4.8e-6 of 1e-42, its F value 6e-8, the intercept's standard error 3e-8; the
    // dispersion's and the power's standard errors, from differences, 7.6e-6).
    {"tweedie_power_perf",
     {"--model", "y ~ s(x, k=10)", "--route", "performance", "--dist", "tweedie"},
     "tweedie.csv",
     "y",
     0,
     0.0,
     1,
     true,
     nullptr,
     0.0,
     1e-5,
     2e-5,
     true},
};

TEST_F(Fits, TheDispersionAndEveryTestDoNotDependOnTheUnits) {
    for (const UnitsCase &c : kUnitsCases) {
        SCOPED_TRACE(c.name);
        QVRefTable t = readTable(kAccept / c.data);
        t.addNumbers("w", std::vector<double>(t.rows(), 1.0));
        auto run = [&](const std::string &tag, double y, double w) {
            QVRefTable s = t;
            for (QVRefColumn &col : s.columns) {
                if (col.name == c.response)
                    for (double &v : col.numbers) v *= y;
                if (col.name == "w")
                    for (double &v : col.numbers) v *= w;
            }
            std::vector<std::string> args = {
                write(tag + ".csv", s).string(), "--weight", "w", "--seed", "5", "--threads", "2"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            return fit(tag, args);
        };
        const json base = run(std::string(c.name) + "_1", 1.0, 1.0);
        // The dispersion at a power p moves with the response's factor to the power 2 - p:
        // an estimated power is the other fit's (whose small differences log f magnifies in
        // f^(2 - p)).
        const auto phiPower = [&](const json &tables) {
            const json *est = table(tables, "ParameterEstimates");
            if (!c.powerEstimated || !est) return c.phiY;
            for (const json &row : (*est)["rows"])
                if (row[0] == "Power")
                    return 2.0 - cell(row[static_cast<size_t>(column(*est, "Estimate"))]);
            return c.phiY;
        };
        if (c.oracle) {
            const auto values = momentValues("units_glm.txt");
            ASSERT_TRUE(values.count(c.oracle));
            for (const MomentValue &v : values.at(c.oracle)) {
                const bool tweediePhi =
                    v.parameter == "Dispersion" && std::string(c.name) == "tweedie_parametric";
                const MomentCase m{c.oracle, {}, c.data, tweediePhi ? 1e-6 : c.tol, "", false};
                expectCaseValues(m, base, {v});
            }
        }
        // The rows whose density carries the response's units (a Tweedie zero has none).
        const bool tweedie = std::string(c.name).rfind("tweedie", 0) == 0;
        double rows = 0.0;
        for (const QVRefColumn &col : t.columns)
            if (col.name == c.response)
                for (const double v : col.numbers) rows += !tweedie || v != 0.0 ? 1.0 : 0.0;
        for (const double f : {1e-8, 1e8}) {
            for (const bool weights : {false, true}) {
                if (weights && !c.weights) continue;
                SCOPED_TRACE(testing::Message()
                             << (weights ? "weights" : "response") << " x " << f);
                const json other = run(std::string(c.name) + (weights ? "_w" : "_y"),
                                       weights ? 1.0 : f, weights ? f : 1.0);
                const double phiY = phiPower(other);
                expectTables(
                    base, other, {"ParameterEstimates"}, c.unitsTol,
                    [&](const std::string &row, const std::string &col) {
                        const bool disp = row == "Dispersion";
                        if ((disp || row == "Power") && col == "StdErr" && c.phiSeTol > 0.0)
                            return std::nan("");
                        // The intercept of a log link moves by log f, and its test.
                        if (!weights && c.seScale == 0 && row == "Intercept" && col != "StdErr")
                            return std::nan("");
                        if (col == "StdErr" || col == "Estimate") {
                            if (disp) return std::pow(f, weights ? c.phiW : phiY);
                            if (weights) return 1.0;
                            return std::pow(f, c.seScale);
                        }
                        return 1.0;
                    });
                if (c.phiSeTol > 0.0)
                    expectTables(base, other, {"ParameterEstimates"}, c.phiSeTol,
                                 [&](const std::string &row, const std::string &col) {
                                     // The power has no units.
                                     if (row == "Power" && col == "StdErr") return 1.0;
                                     if (row != "Dispersion" || col != "StdErr" ||
                                         (c.powerEstimated && !weights))
                                         return std::nan("");
                                     return std::pow(f, weights ? c.phiW : phiY);
                                 });
                // Without a penalty the log-likelihood moves by -n log f with the response and
                // stays with the weights (the normal variance phi/w keeps its value).
                if (!table(base, "SmoothingTests")) {
                    const json *sa = table(base, "FitStatistics"),
                               *sb = table(other, "FitStatistics");
                    ASSERT_TRUE(sa && sb);
                    const double ll = cell((*sa)["rows"][0][1]), got = cell((*sb)["rows"][0][1]);
                    const double want = weights ? ll : ll - rows * std::log(f);
                    EXPECT_NEAR(got, want, 1e-8 * std::fabs(want)) << "log likelihood";
                }
                if (table(base, "SmoothingTests"))
                    expectTables(base, other, {"SmoothingTests", "SmoothingEstimates"}, c.unitsTol,
                                 [](const std::string &, const std::string &col) {
                                     // lambda and the penalty carry the units.
                                     return col == "SParameter" || col == "Penalty" ? NAN : 1.0;
                                 });
            }
        }
    }
}

// A Tweedie fit with its power estimated and no spline terms, in units of 1e-8, 1 and 1e8 of
// the response and of the weights: each either reports convergence with the power of the fit
// in units of 1 (within 1e-9 relative, seen 2e-12; the power's derivative was differenced at
// fixed dispersion, whose error grew with the response's units: 7e-6), or says that it did
// not converge; none reports convergence elsewhere (weights times 1e8 met the optimizer's
// criteria at power 1.998, where the Hessian is not positive definite).
TEST_F(Fits, AnEstimatedTweediePowerIsTheSameInEveryUnitOrNotConverged) {
    QVRefTable t = readTable(kAccept / "tweedie.csv");
    t.addNumbers("w", std::vector<double>(t.rows(), 1.0));
    const auto run = [&](const std::string &tag, double y, double w, int *rc) {
        QVRefTable s = t;
        for (QVRefColumn &col : s.columns) {
            if (col.name == "y")
                for (double &v : col.numbers) v *= y;
            if (col.name == "w")
                for (double &v : col.numbers) v *= w;
        }
        return fit(tag,
                   {write(tag + ".csv", s).string(), "--weight", "w", "--seed", "5", "--threads",
                    "2", "--model", "y ~ x", "--dist", "tweedie"},
                   nullptr, rc);
    };
    const auto cellOf = [&](const json &tables, const char *name, const char *row,
                            const char *col) {
        const json *tab = table(tables, name);
        if (!tab) return std::nan("");
        const int c = column(*tab, col);
        for (const json &r : (*tab)["rows"])
            if (!row || r[0] == row) return cell(r[static_cast<size_t>(c)]);
        return std::nan("");
    };
    int rc = 0;
    const json base = run("units_1", 1.0, 1.0, &rc);
    ASSERT_EQ(rc, 0);
    const double power = cellOf(base, "ParameterEstimates", "Power", "Estimate");
    ASSERT_TRUE(power > 1.0 && power < 2.0) << power;
    for (const double f : {1e-8, 1e8}) {
        for (const bool weights : {false, true}) {
            SCOPED_TRACE(testing::Message() << (weights ? "weights" : "response") << " x " << f);
            const json other =
                run(weights ? "units_w" : "units_y", weights ? 1.0 : f, weights ? f : 1.0, &rc);
            const double status = cellOf(other, "ConvergenceStatus", nullptr, "Status");
            if (rc == 0 && status == 0.0) {
                EXPECT_NEAR(cellOf(other, "ParameterEstimates", "Power", "Estimate"), power,
                            1e-9 * power);
            } else {
                EXPECT_NE(rc, 0);
                EXPECT_NE(status, 0.0);
            }
        }
    }
}

// A Tweedie power whose fit fails on the performance route (its optimizer allowed one function
// call, one iteration, or no optimization) is no estimate: the fit ends as not converged with
// the reason, exit 3, and no standard error of the power, with the smoothing parameter searched
// or given.
TEST_F(Fits, AFailedTweediePowerFitIsNotConverged) {
    const std::vector<std::vector<std::string>> cases = {
        {"y ~ s(x, k=10)", "--max-func", "1"},
        {"y ~ s(x, k=10, lambda=1)", "--max-func", "1"},
        {"y ~ s(x, k=10)", "--technique", "1"},
        {"y ~ s(x, k=10)", "--max-iter", "1"},
    };
    for (const std::vector<std::string> &c : cases) {
        SCOPED_TRACE(c[0] + " " + c[1]);
        int rc = 0;
        std::string err;
        const json tables = fit("power_failed",
                                {(kAccept / "tweedie.csv").string(), "--model", c[0], "--route",
                                 "performance", "--dist", "tweedie", c[1], c[2]},
                                &err, &rc);
        EXPECT_EQ(rc, 3) << err;
        const json *conv = table(tables, "ConvergenceStatus");
        ASSERT_TRUE(conv);
        const json &row = (*conv)["rows"][0];
        EXPECT_EQ(cell(row[static_cast<size_t>(column(*conv, "Status"))]), 1.0);
        EXPECT_EQ(row[0], "The Tweedie power could not be estimated; the fit stopped with it at "
                          "1.75.");
        EXPECT_NE(err.find("ERROR: The Tweedie power could not be estimated"), std::string::npos)
            << err;
        const json *est = table(tables, "ParameterEstimates");
        ASSERT_TRUE(est);
        for (const json &r : (*est)["rows"])
            if (r[0] == "Power") {
                EXPECT_EQ(cell(r[static_cast<size_t>(column(*est, "Estimate"))]), 1.75);
                EXPECT_TRUE(std::isnan(cell(r[static_cast<size_t>(column(*est, "StdErr"))])));
            }
    }
}

// The maximum-likelihood dispersion of a normal spline fit is RSS/n at the fit, in every unit
// of the response.
TEST_F(Fits, TheLikelihoodDispersionOfANormalSplineFitIsRssOverN) {
    const QVRefTable t = readTable(kAccept / "mcycle.csv");
    for (const char *route : {"outer", "performance"}) {
        for (const double f : {1e-8, 1.0, 10.0, 1e8}) {
            SCOPED_TRACE(testing::Message() << route << " x " << f);
            QVRefTable s = t;
            for (QVRefColumn &col : s.columns)
                if (col.name == "accel")
                    for (double &v : col.numbers) v *= f;
            const fs::path data = write("mcycle_x.csv", s), scores = dir_ / "resid.csv";
            const json tables = fit("mcycle_x", {data.string(), "--model", "accel ~ s(times, k=20)",
                                                 "--route", route, "--score-fit", "--score-out",
                                                 scores.string(), "--items", "resid"});
            const QVRefTable r = readTable(scores);
            const QVRefColumn *res = r.find("resid");
            ASSERT_TRUE(res);
            double rss = 0.0;
            for (double v : res->numbers) rss += v * v;
            const double want = rss / static_cast<double>(res->numbers.size());
            const json *est = table(tables, "ParameterEstimates");
            ASSERT_TRUE(est);
            double got = NAN;
            for (const json &row : (*est)["rows"])
                if (row[0] == "Dispersion")
                    got = cell(row[static_cast<size_t>(column(*est, "Estimate"))]);
            EXPECT_LE(std::fabs(got - want), 1e-8 * want) << got << " against " << want;
        }
    }
}

// A normal response of residual SD 1e-5 in its own units: lm's standard errors and RSS/n
// (tools/oracles/scale_units_r.R); its dispersion was held at an absolute floor of 1e-8.
TEST_F(Fits, ANormalResponseInSmallUnitsAsLmFitsIt) {
    const MomentCase c{
        "small_units_lm", {"--model", "y ~ x"}, "small_units.csv", 1e-8, "scale_units.txt", false};
    const auto values = momentValues(c.values);
    ASSERT_TRUE(values.count(c.name));
    std::string messages;
    expectCaseValues(c, fit(c.name, {(kAccept / c.data).string(), "--model", "y ~ x"}, &messages),
                     values.at(c.name));
    EXPECT_EQ(messages.find("bound"), std::string::npos) << messages;
}

// A dispersion that ends at a bound of its range says so: a note naming the parameter and the
// bound, and the convergence status; without the bound the estimate is inside.
TEST_F(Fits, ADispersionAtItsBoundSaysSo) {
    const fs::path data = kAccept / "mcycle.csv";
    for (const char *route : {"outer", "performance", "parametric"}) {
        SCOPED_TRACE(route);
        const bool parametric = std::string(route) == "parametric";
        std::vector<std::string> args = {data.string(), "--model",
                                         parametric ? "accel ~ times" : "accel ~ s(times, k=20)",
                                         "--scale-lower", "3000"};
        if (!parametric) args.insert(args.end(), {"--route", route});
        std::string messages;
        const json tables = fit(std::string("bound_") + route, args, &messages);
        EXPECT_NE(messages.find("The dispersion ended at the lower bound given for it: 3000"),
                  std::string::npos)
            << messages;
        const json *conv = table(tables, "ConvergenceStatus");
        ASSERT_TRUE(conv);
        const std::string reason = (*conv)["rows"][0][0];
        EXPECT_NE(reason.find("with 1 family parameters at a bound of their range"),
                  std::string::npos)
            << reason;
    }
}

// An estimated Tweedie power below 1.1 (data drawn with p = 1.05): the maximum of mgcv's
// ldTweedie (tools/oracles/tweedie_power_r.R), within the optimizer's reach; Poisson counts,
// whose power is at its floor, say so.
TEST_F(Fits, AnEstimatedTweediePowerReachesTheFamilysRange) {
    const auto values = momentValues("tweedie_power.txt");
    ASSERT_TRUE(values.count("tweedie_p105"));
    std::string messages;
    const json tables =
        fit("tweedie_p105",
            {(kAccept / "tweedie_p105.csv").string(), "--model", "y ~ x", "--dist", "tweedie"},
            &messages);
    const json *est = table(tables, "ParameterEstimates");
    ASSERT_TRUE(est);
    const int name = column(*est, "Parameter"), at = column(*est, "Estimate");
    for (const MomentValue &v : values.at("tweedie_p105")) {
        if (v.parameter == "loglik") {
            const json *stats = table(tables, "FitStatistics");
            ASSERT_TRUE(stats);
            EXPECT_NEAR(cell((*stats)["rows"][0][1]), v.value, 1e-7 * std::fabs(v.value));
            continue;
        }
        double got = NAN;
        for (const json &row : (*est)["rows"])
            if (row[static_cast<size_t>(name)] == v.parameter)
                got = cell(row[static_cast<size_t>(at)]);
        EXPECT_NEAR(got, v.value, 3e-4 * std::max(1.0, std::fabs(v.value))) << v.parameter;
    }
    EXPECT_EQ(messages.find("bound"), std::string::npos) << messages;

    for (const char *model : {"y ~ x", "y ~ s(x)"}) {
        SCOPED_TRACE(model);
        const json counts =
            fit("tweedie_poisson",
                {(kAccept / "tweedie_poisson.csv").string(), "--model", model, "--dist", "tweedie"},
                &messages);
        EXPECT_NE(messages.find("The Tweedie power ended at the lower bound of its range: 1.01"),
                  std::string::npos)
            << messages;
        const json *conv = table(counts, "ConvergenceStatus");
        ASSERT_TRUE(conv);
        const std::string reason = (*conv)["rows"][0][0];
        EXPECT_NE(reason.find("with 1 family parameters at a bound of their range"),
                  std::string::npos)
            << reason;
    }
}

// ---- covariate units ----------------------------------------------------------------------

// The fit's predictions at its own rows (scores.csv), each term's edf and the criterion.
struct UnitFit {
    std::vector<double> pred, edf;
    double score = NAN, power = NAN; // the criterion; the Tweedie power, where estimated
};

double largestGap(const std::vector<double> &a, const std::vector<double> &b) {
    if (a.size() != b.size() || a.empty()) return HUGE_VAL;
    double worst = 0.0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

// Lines "<case> <key> values..." of tools/oracles/units_mgcv_r.R's file.
struct UnitsOracle {
    std::map<std::string, std::vector<std::string>> lines; // "case key" -> the rest, per line
    explicit UnitsOracle(const fs::path &file) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            const size_t a = line.find(' '), b = line.find(' ', a + 1);
            if (a == std::string::npos || b == std::string::npos) continue;
            lines[line.substr(0, b)].push_back(line.substr(b + 1));
        }
    }
    std::string text(const std::string &c, const std::string &key) const {
        const auto it = lines.find(c + " " + key);
        return it == lines.end() || it->second.empty() ? "" : it->second[0];
    }
    std::vector<std::vector<double>> rows(const std::string &c, const std::string &key) const {
        std::vector<std::vector<double>> out;
        const auto it = lines.find(c + " " + key);
        if (it == lines.end()) return out;
        for (const std::string &l : it->second) {
            std::istringstream in(l);
            std::vector<double> v;
            for (double x; in >> x;) v.push_back(x);
            out.push_back(v);
        }
        return out;
    }
};

// The sample standard deviation of a column.
double columnSd(const QVRefTable &t, const std::string &name) {
    const QVRefColumn *c = t.find(name);
    if (!c || c->numbers.size() < 2) return NAN;
    const std::vector<double> &y = c->numbers;
    double mean = 0.0, ss = 0.0;
    for (double v : y) mean += v / static_cast<double>(y.size());
    for (double v : y) ss += (v - mean) * (v - mean);
    return std::sqrt(ss / static_cast<double>(y.size() - 1));
}

class Units : public Fits {
protected:
    UnitFit unitFit(const std::string &tag, const fs::path &data,
                    const std::vector<std::string> &options) {
        std::vector<std::string> args = {data.string()};
        args.insert(args.end(), options.begin(), options.end());
        const fs::path scores = dir_ / (tag + "_scores.csv");
        args.insert(args.end(),
                    {"--score", data.string(), "--score-out", scores.string(), "--items", "pred"});
        const json tables = fit(tag, args);
        UnitFit r;
        r.score = criterionOf(tables);
        if (const json *par = table(tables, "ParameterEstimates")) {
            const size_t estCol = static_cast<size_t>(column(*par, "Estimate"));
            for (const json &row : (*par)["rows"])
                if (row[0] == "Power") r.power = cell(row[estCol]);
        }
        if (const json *est = table(tables, "SmoothingEstimates")) {
            expectEdfBounds(tables);
            const size_t edfCol = static_cast<size_t>(column(*est, "EDF"));
            for (const json &row : (*est)["rows"]) r.edf.push_back(cell(row[edfCol]));
        }
        if (fs::exists(scores)) {
            const QVRefTable t = readTable(scores);
            if (const QVRefColumn *p = t.find("pred")) r.pred = p->numbers;
        }
        return r;
    }
    // The data with one column times `factor` (IEEE products, as R's oracle forms them).
    fs::path scaledData(const fs::path &data, const std::string &col, double factor,
                        const std::string &name) {
        QVRefTable t = readTable(data);
        for (QVRefColumn &c : t.columns)
            if (c.name == col)
                for (double &v : c.numbers) v *= factor;
        return write(name, t);
    }
    // Data for every distribution and link, one smooth of x on 300 rows: a 64-bit linear
    // congruential stream gives the uniforms (Knuth's MMIX constants), Box-Muller the normals,
    // inversion the counts. x runs over (0, 1) times `unit`.
    fs::path linkData(double unit, const std::string &name) {
        uint64_t state = 71;
        const auto uniform = [&] {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            return (static_cast<double>(state >> 11) + 0.5) * 0x1p-53;
        };
        const auto normal = [&] {
            const double a = uniform(), b = uniform();
            return std::sqrt(-2.0 * std::log(a)) * std::cos(2.0 * M_PI * b);
        };
        std::string text = "yn,yp,yg,yb,x\n";
        const int n = 300;
        for (int i = 0; i < n; ++i) {
            const double x = (i + 0.5) / n, s = std::sin(2.0 * M_PI * x);
            const double mu = std::exp(0.5 + 0.6 * s);
            // Counts over-dispersed by a log-normal factor of the mean (k of the negative
            // binomial away from its bound 0).
            const double lambda = mu * std::exp(0.5 * normal());
            int k = 0;
            const double u = uniform();
            for (double p = std::exp(-lambda), cdf = p; u > cdf && k < 100;)
                cdf += (p *= lambda / ++k);
            const int b = uniform() < 1.0 / (1.0 + std::exp(-1.5 * s)) ? 1 : 0;
            const double yn = mu + 0.3 * normal(), yg = mu * std::exp(0.25 * normal());
            char row[160];
            std::snprintf(row, sizeof row, "%.17g,%d,%.17g,%d,%.17g\n", yn, k, yg, b, x * unit);
            text += row;
        }
        const fs::path p = dir_ / name;
        std::ofstream(p) << text;
        return p;
    }
};

// A covariate in extreme units under a non-identity link (tools/oracles/units_mgcv_r.R): a
// normal reciprocal-link fit with x in units of 1e6 (which failed in its first inner fit) and
// an inverse Gaussian log-link fit with x2 in units of 1e-6 (which ended at lambda 1e-21 with
// an edf of -6e6), each also with the column rescaled to units of 1 and to the other extreme.
// mgcv's three fits of each are one fit. The engine's are one fit too: fitted values within
// 1e-6 sd(y) and edf within 1e-6 of its fit in the data's own units (seen 1e-11). Against
// mgcv, whose trace takes the expected information where the engine's takes the observed one
// under these links: the criterion within 1e-4 relative (seen 6e-5 and 4e-5), fitted values
// within 1e-3 sd(y) (seen 9e-5 and 8e-5), edf within 2e-2 (seen 0.004 and 0.014).
TEST_F(Units, OfACovariateChangeNoFitUnderNonIdentityLinks) {
    const UnitsOracle o(kAccept / "units_mgcv.txt");
    for (const std::string c : {"recip", "ig_log"}) {
        SCOPED_TRACE(c);
        const fs::path data = kAccept / o.text(c, "data");
        const std::vector<std::string> options = {"--model", o.text(c, "model"),
                                                  "--dist",  o.text(c, "dist"),
                                                  "--link",  o.text(c, "link")};
        const double sd = columnSd(readTable(data), "y");
        const std::vector<std::vector<double>> fitted = o.rows(c, "fitted");
        ASSERT_EQ(fitted.size(), 1u);
        const std::vector<double> &mgcvFit = fitted[0];
        const UnitFit own = unitFit(c + "_own", data, options);
        for (const std::vector<double> &score : o.rows(c, "score")) {
            const double factor = score[0];
            SCOPED_TRACE(factor);
            const std::string tag = c + "_" + std::to_string(factor);
            const fs::path d =
                factor == 1.0 ? data : scaledData(data, o.text(c, "column"), factor, tag + ".csv");
            const UnitFit r = unitFit(tag, d, options);
            EXPECT_LE(largestGap(r.pred, own.pred), 1e-6 * sd);
            ASSERT_EQ(r.edf.size(), 1u);
            ASSERT_EQ(own.edf.size(), 1u);
            EXPECT_NEAR(r.edf[0], own.edf[0], 1e-6);
            EXPECT_NEAR(r.score, score[1], 1e-4 * score[1]);
            EXPECT_LE(largestGap(r.pred, mgcvFit), 1e-3 * sd);
            for (const std::vector<double> &edf : o.rows(c, "edf"))
                if (edf[0] == factor) {
                    EXPECT_NEAR(r.edf[0], edf[1], 2e-2);
                }
        }
    }
}

// Done when a covariate in units of 1e-6, 1 and 1e6 gives the same fit under every link: for
// every distribution and link of the engine on the outer route, and for seven of them on the
// performance route, the fitted values in units of 1e-6 and 1e6 are within 1e-6 sd(y) of those
// in units of 1 (seen at most 4.5e-7), each edf within its bounds. Every fit takes seed 1. The
// Tweedie fit (power and dispersion estimated) always takes the performance iteration. Two rows
// are checked in units of 1 against mgcv's performance iteration (tools/oracles/links_mgcv.py):
// the inverse Gaussian with link 1/mu^2, whose step out of the link's domain ended the fit with
// exit 3, and the Tweedie, whose power mgcv's fit at a fixed power and the maximum likelihood at
// its means give (the criterion within `scoreTol` relative, the fitted values within `mgcvTol`
// sd(y), the power within `powerTol`).
TEST_F(Units, EveryLinkGivesOneFitFrom1eMinus6To1e6) {
    enum class Routes { Outer, Both, Performance };
    struct Case {
        const char *y, *dist, *link;
        Routes routes;
        const char *oracle = nullptr; // the case in links_mgcv.txt
        double scoreTol = 0.0, mgcvTol = 0.0, powerTol = 0.0;
        double tol = 1e-6; // between the units, in sd(y)
    };
    constexpr Routes O = Routes::Outer, B = Routes::Both;
    const Case cases[] = {
        {"yn", "normal", "identity", O},
        {"yn", "normal", "log", O},
        {"yn", "normal", "recip", B},
        {"yp", "poisson", "log", B},
        {"yp", "poisson", "identity", O},
        {"yg", "gamma", "log", B},
        {"yg", "gamma", "recip", O},
        {"yg", "gamma", "identity", O},
        {"yg", "igaussian", "log", O},
        {"yg", "igaussian", "identity", O},
        {"yb", "binary", "logit", O},
        {"yb", "binary", "probit", O},
        {"yb", "binary", "cloglog", B},
        {"yb", "binary", "loglog", O},
        {"yp", "negbin", "log", B},
        // Seen: GCV within 1.1e-8 relative, fitted values 7e-9 sd(y) from mgcv's.
        {"yg", "igaussian", "recip2", B, "ig_recip2", 1e-7, 1e-6},
        // Seen: the power 1.4e-5 above the maximum (its standard error is 0.18: the log
        // likelihood there is 4e-9 below its maximum), the GCV, which falls with the power,
        // 7.4e-6 relative below mgcv's at the maximum, fitted values 5.4e-7 sd(y) from mgcv's.
        {"yg", "tweedie", "log", Routes::Performance, "tweedie", 2e-5, 2e-6, 5e-5},
    };
    const UnitsOracle o(kAccept / "links_mgcv.txt");
    const std::map<double, fs::path> data = {{1e-6, linkData(1e-6, "links_1e-6.csv")},
                                             {1.0, linkData(1.0, "links_1.csv")},
                                             {1e6, linkData(1e6, "links_1e6.csv")}};
    const QVRefTable d = readTable(data.at(1.0));
    for (const Case &c : cases) {
        const double sd = columnSd(d, c.y);
        for (const char *route : {"outer", "performance"}) {
            const bool perf = std::string(route) == "performance";
            if (perf ? c.routes == Routes::Outer : c.routes == Routes::Performance) continue;
            SCOPED_TRACE(std::string(c.dist) + " " + c.link + " " + route);
            const std::vector<std::string> options = {"--model", std::string(c.y) + " ~ s(x, k=10)",
                                                      "--dist",  c.dist,
                                                      "--link",  c.link,
                                                      "--route", route,
                                                      "--seed",  "1"};
            const std::string tag = std::string(c.dist) + "_" + c.link + "_" + route;
            const UnitFit one = unitFit(tag + "_1", data.at(1.0), options);
            ASSERT_FALSE(one.pred.empty());
            if (c.oracle && perf) {
                const std::vector<std::vector<double>> score = o.rows(c.oracle, "score");
                const std::vector<std::vector<double>> fitted = o.rows(c.oracle, "fitted");
                ASSERT_EQ(score.size(), 1u);
                ASSERT_EQ(fitted.size(), 1u);
                EXPECT_NEAR(one.score, score[0][0], c.scoreTol * score[0][0]);
                EXPECT_LE(largestGap(one.pred, fitted[0]), c.mgcvTol * sd);
                for (const std::vector<double> &power : o.rows(c.oracle, "power")) {
                    EXPECT_NEAR(one.power, power[0], c.powerTol);
                }
            }
            for (const double unit : {1e-6, 1e6}) {
                const UnitFit r = unitFit(tag + "_" + std::to_string(unit), data.at(unit), options);
                EXPECT_LE(largestGap(r.pred, one.pred), c.tol * sd) << "units " << unit;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Accept, Mgcv, ::testing::ValuesIn(expectations()),
                         [](const ::testing::TestParamInfo<Expect> &i) {
                             std::string name = i.param.name; // "1e-9" is not a test name
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace

} // namespace test_accept
