// Fits at the edges, through qvdrive. Options that would change nothing: --event 0 of a
// numeric binary response models P(y = 0), the fit of 1 - y bit for bit; --event with a value
// other than 0 or 1 there, --event with another distribution than the binary, and --trials with
// another than the binomial are refused with exit 2.
// A binary fit that separates its data says how many rows have fitted probabilities 0 or 1.
// Fits whose data leave nothing to estimate or test with: a spline fit with
// (almost) no degrees of freedom for error has no estimated dispersion, and no standard error,
// test or likelihood statistic resting on it; a term's test with fewer than 0.05 degrees of
// freedom has no statistic and no p-value. Each says why in a note, and no table shows NaN.
// The data are closed forms: eight points of y = x^3 (a spline of eight knots interpolates
// them) and fifty rows of a line with a deterministic wobble, where s(x) beside x has only its
// curvature left and a large lambda takes that away. And a negative-binomial fit whose k ends at
// its bound 0 (tools/oracles/negbin_bound_r.R: Poisson counts, fractional frequencies): its
// search converges on every thread count and seed (its derivatives in rho took k as free to
// move, and the line search ended where rounding decided).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/bound_counts.h"

namespace test_edges {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct DriveRun {
    int rc = -1;
    json tables;
    std::string out, err;
};

class Edges : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) / ("qvdrive_nodf_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        std::ofstream cubic(dir_ / "cubic.csv");
        cubic << "y,x1\n";
        for (int i = 0; i < 8; ++i) {
            const double x = (i + 0.5) / 8.0 + 0.01 * i * i;
            cubic << x * x * x << "," << x << "\n";
        }
        std::ofstream line(dir_ / "line.csv");
        line << "y,x\n";
        for (int i = 0; i < 50; ++i) {
            const double x = (i + 0.5) / 50.0;
            line << 1.0 + 2.0 * x + 0.3 * std::sin(17.0 * i) << "," << x << "\n";
        }
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    DriveRun fit(const std::string &data, const std::vector<std::string> &args) {
        DriveRun r;
        const fs::path out = dir_ / "out";
        fs::remove_all(out);
        std::string cmd = std::string("timeout -k 5 120 ") + QVDRIVE_EXE + " fit '" +
                          (dir_ / data).string() + "'";
        for (const std::string &a : args) cmd += " '" + a + "'";
        cmd += " --out '" + out.string() + "' >'" + (dir_ / "stdout").string() + "' 2>'" +
               (dir_ / "stderr").string() + "'";
        const int rc = std::system(cmd.c_str());
        r.rc = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        std::stringstream o, e;
        o << std::ifstream(dir_ / "stdout").rdbuf();
        e << std::ifstream(dir_ / "stderr").rdbuf();
        r.out = o.str();
        r.err = e.str();
        std::ifstream in(out / "tables.json");
        if (in) r.tables = json::parse(in);
        return r;
    }
    fs::path dir_;
};

const json *table(const json &tables, const std::string &name) {
    if (!tables.contains("tables")) return nullptr;
    for (const json &t : tables["tables"])
        if (t["name"] == name) return &t;
    return nullptr;
}

// The cell of the row whose first cell is `row` (or row index 0 when empty) and column `col`.
json cellOf(const json &tables, const std::string &name, const std::string &row,
            const std::string &col) {
    const json *t = table(tables, name);
    if (!t) return "no table";
    size_t j = 0;
    while (j < (*t)["columns"].size() && (*t)["columns"][j]["name"] != col) ++j;
    if (j == (*t)["columns"].size()) return "no column";
    for (const json &r : (*t)["rows"])
        if (row.empty() || r[0] == row || (r.size() > 1 && r[1] == row)) return r[j];
    return "no row";
}

double number(const json &v) { return v.is_number() ? v.get<double>() : NAN; }

// The lines "<kind> <case> <a> <b>" of an oracle file under tests/data/accept, every line
// read so (a comment's kind is "#"); none when the file cannot be read.
struct OracleLine {
    std::string kind, name;
    double a = NAN, b = NAN;
};
std::vector<OracleLine> oracleLines(const std::string &file) {
    std::vector<OracleLine> out;
    std::ifstream oracle(std::string(QVADD_TEST_DATA) + "/accept/" + file);
    for (std::string line; std::getline(oracle, line);) {
        std::istringstream in(line);
        OracleLine l;
        in >> l.kind >> l.name >> l.a >> l.b;
        out.push_back(l);
    }
    return out;
}

const char kNoErrorDf[] = "degrees of freedom for error, below 0.05";

// Without error df: with the dispersion estimated everything resting on it is missing (a
// search that ends at interpolation, a fixed lambda that interpolates); with it fixed, or with
// error df left, the standard errors and tests stay.
TEST_F(Edges, ASplineFitWithoutErrorDfHasNoDispersionAndSaysSo) {
    struct Case {
        std::string data, model;
        std::vector<std::string> extra;
        bool without; // the dispersion and what rests on it are missing
    };
    const Case cases[] = {
        {"cubic.csv", "y ~ s(x1, k=10)", {}, true},
        {"cubic.csv", "y ~ s(x1, k=10, lambda=1e-12)", {}, true},
        {"cubic.csv", "y ~ s(x1, k=10, lambda=1e-12)", {"--dist", "gamma", "--link", "log"}, true},
        {"cubic.csv", "y ~ s(x1, k=10)", {"--scale", "1"}, false},
        {"cubic.csv", "y ~ s(x1, k=4)", {}, false},
        {"line.csv", "y ~ s(x, k=10)", {}, false},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--model", c.model, "--seed", "1"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const DriveRun r = fit(c.data, args);
        SCOPED_TRACE(c.data + " " + c.model + (c.extra.empty() ? "" : " " + c.extra[0]));
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.err.find(kNoErrorDf) != std::string::npos, c.without) << r.err;
        EXPECT_EQ(r.out.find("NaN"), std::string::npos) << r.out;
        const json se = cellOf(r.tables, "ParameterEstimates", "Intercept", "StdErr");
        const json aic = cellOf(r.tables, "FitStatistics", "AIC (smaller is better)", "Value");
        const bool fixedScale = !c.extra.empty() && c.extra[0] == "--scale";
        const json test =
            cellOf(r.tables, "SmoothingTests", "", fixedScale ? "ProbChiSq" : "ProbF");
        if (c.without) {
            EXPECT_TRUE(se.is_null()) << se;
            EXPECT_TRUE(aic.is_null()) << aic;
            EXPECT_TRUE(test.is_null()) << test;
            EXPECT_TRUE(cellOf(r.tables, "ParameterEstimates", "Dispersion", "Estimate").is_null());
        } else {
            EXPECT_TRUE(se.is_number() && se.get<double>() > 0.0) << se;
            EXPECT_TRUE(aic.is_number()) << aic;
            EXPECT_TRUE(test.is_number()) << test;
        }
    }
}

// y ~ x + s(x, lambda = L): s(x)'s line is aliased with x, so its test df falls as 1/L (about
// 0.25 at L = 1 here). Below 0.05 the F value and p-value are missing with a note naming the
// term (the F tail at such df is small whatever the data: at 0.027 df a chi-square equal to its
// mean is significant at 5%); at and above it the test is made. Under every seed the F value
// is a number or missing, never NaN (at L = 1e20 the term's test matrix is 0 to rounding).
TEST_F(Edges, ATestWithTooFewDfHasNoPValueAndSaysSo) {
    struct Case {
        const char *lambda;
        bool tested;
    };
    const Case cases[] = {
        {"1e-3", true}, {"1e3", false}, {"1e7", false}, {"1e15", false}, {"1e20", false}};
    for (const Case &c : cases) {
        for (const char *seed : {"1", "2", "3", "4"}) {
            SCOPED_TRACE(std::string("lambda ") + c.lambda + " seed " + seed);
            const DriveRun r =
                fit("line.csv", {"--model", std::string("y ~ x + s(x, lambda=") + c.lambda + ")",
                                 "--seed", seed});
            ASSERT_EQ(r.rc, 0) << r.err;
            EXPECT_EQ(r.out.find("NaN"), std::string::npos) << r.out;
            const json df = cellOf(r.tables, "SmoothingTests", "", "EDF2");
            const json f = cellOf(r.tables, "SmoothingTests", "", "FValue");
            const json p = cellOf(r.tables, "SmoothingTests", "", "ProbF");
            const bool note = r.err.find("The test of the spline term x has") != std::string::npos;
            ASSERT_TRUE(df.is_number()) << df;
            EXPECT_EQ(df.get<double>() >= 0.05, c.tested) << df;
            if (c.tested) {
                EXPECT_FALSE(note) << r.err;
                ASSERT_TRUE(f.is_number() && p.is_number()) << f << " " << p;
                EXPECT_GE(p.get<double>(), 0.0);
                EXPECT_LE(p.get<double>(), 1.0);
            } else {
                EXPECT_TRUE(note) << r.err;
                EXPECT_TRUE(f.is_null()) << f;
                EXPECT_TRUE(p.is_null()) << p;
            }
        }
    }
}

TEST_F(Edges, EventAndTrialsAreHonouredOrRefused) {
    {
        std::ofstream ev(dir_ / "event.csv");
        ev << "b,nb,x\n";
        for (int i = 0; i < 60; ++i) {
            const double x = (i + 0.5) / 60.0;
            const int b = std::sin(9.0 * i) + 3.0 * (x - 0.5) > 0.0 ? 1 : 0;
            ev << b << "," << 1 - b << "," << x << "\n";
        }
    }
    struct Case {
        std::vector<std::string> args;
        int rc;
        const char *same; // the model whose estimates the fit must equal bit for bit, or the
                          // text of the refusal
    };
    const Case cases[] = {
        {{"--model", "b ~ x", "--dist", "binary", "--event", "0"}, 0, "nb ~ x"},
        {{"--model", "b ~ x", "--dist", "binary", "--event", "1"}, 0, "b ~ x"},
        {{"--model", "nb ~ x", "--dist", "binary", "--event", "0"}, 0, "b ~ x"},
        {{"--model", "b ~ x", "--dist", "binary", "--event", "2"}, 2, "takes the event 0 or 1"},
        {{"--model", "b ~ x", "--dist", "poisson", "--event", "1"},
         2,
         "only the binary distribution has an event level"},
        {{"--model", "b ~ x", "--dist", "binary", "--trials", "x"},
         2,
         "only the binomial distribution takes a trials variable"},
        {{"--model", "b ~ x", "--dist", "poisson", "--trials", "x"},
         2,
         "only the binomial distribution takes a trials variable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[3] + " " + c.args[4] + " " + c.args[5]);
        const DriveRun r = fit("event.csv", c.args);
        ASSERT_EQ(r.rc, c.rc) << r.err;
        if (c.rc != 0) {
            EXPECT_NE(r.err.find(c.same), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(dir_ / "out")) << "an output set of a refused run";
            continue;
        }
        const json *est = table(r.tables, "ParameterEstimates");
        ASSERT_TRUE(est);
        const json mine = *est;
        const DriveRun ref = fit("event.csv", {"--model", c.same, "--dist", "binary"});
        ASSERT_EQ(ref.rc, 0) << ref.err;
        const json *want = table(ref.tables, "ParameterEstimates");
        ASSERT_TRUE(want);
        EXPECT_EQ(mine["rows"], (*want)["rows"]);
    }
}

// Perfect separation: b = (x >= 0.5) on forty points, b ~ x (R's glm warns that fitted
// probabilities numerically 0 or 1 occurred). The note names the rows within 10 eps of 0 or 1:
// every row but the two beside 0.5 once the slope passes 1000 (|eta| >= 37 there, where the
// logistic mean is 1e-16 from an end). Data that do not separate get no note.
TEST_F(Edges, PerfectSeparationIsNamedInANote) {
    {
        std::ofstream sep(dir_ / "sep.csv");
        sep << "b,x,c\n";
        for (int i = 0; i < 40; ++i) {
            const double x = (i + 0.5) / 40.0;
            sep << (x >= 0.5 ? 1 : 0) << "," << x << "," << (std::sin(7.0 * i) > 0.0 ? 1 : 0)
                << "\n";
        }
    }
    const DriveRun r = fit("sep.csv", {"--model", "b ~ x", "--dist", "binary"});
    ASSERT_EQ(r.rc, 0) << r.err;
    const size_t at = r.err.find("Fitted probabilities numerically 0 or 1 occurred in ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const double slope = number(cellOf(r.tables, "ParameterEstimates", "x", "Estimate"));
    const double rows = std::strtod(r.err.c_str() + at + 52, nullptr);
    if (slope > 1000.0) {
        EXPECT_EQ(rows, 38.0) << "slope " << slope;
    }
    EXPECT_GE(rows, 1.0);
    EXPECT_LE(rows, 40.0);
    const DriveRun c = fit("sep.csv", {"--model", "c ~ x", "--dist", "binary"});
    ASSERT_EQ(c.rc, 0) << c.err;
    EXPECT_EQ(c.err.find("Fitted probabilities"), std::string::npos) << c.err;
}

// A covariate in extreme units: fitted, with the estimates its units imply, or refused with
// exit 2 and a message naming it, never taken as aliased. Fifty rows of a line with a wobble
// (y = 1 + 2x + 0.3 sin 17i) and x times the factor. A linear x: its slope is the slope in
// units of 1 over the factor (1e-9 relative) from 1e-300 to 1e100 (its column scaled by a
// power of two where its squares leave the doubles); at 1e-308 the slope, 2e308, is beyond
// the doubles: missing, with a note; beyond 1e154 its square overflows in a row and the
// driver refuses the column. A spline of x: the same GCV (1e-9
// relative) at 1e+-80; from 1e+-100 on the penalty in the data's units, 2^(3k) for x scaled by
// 2^k, leaves the doubles and the term is refused with its range (or, where a square overflows
// in a row, the driver refuses the column and the row).
TEST_F(Edges, ACovariateInExtremeUnitsIsFittedOrRefusedNamingIt) {
    struct Case {
        std::string model;
        double factor;
        bool fitted;
        const char *refusal;
    };
    const char kLinear[] = "The column of x has a sum of squares of";
    const char kSpline[] = "The covariates of the spline term x range from";
    // Fitted, with the slope missing and this note.
    const char kBeyond[] = "The estimate of x in the data's units lies beyond the doubles' range";
    const Case cases[] = {
        {"y ~ x", 1e100, true, ""},           {"y ~ x", 1e-100, true, ""},
        {"y ~ x", 1e200, false, kLinear},     {"y ~ x", 1e300, false, kLinear},
        {"y ~ x", 1e-200, true, ""},          {"y ~ x", 1e-300, true, ""},
        {"y ~ x", 1e-308, true, kBeyond},     {"y ~ s(x)", 1e80, true, ""},
        {"y ~ s(x)", 1e-80, true, ""},        {"y ~ s(x)", 1e100, false, kSpline},
        {"y ~ s(x)", 1e-100, false, kSpline}, {"y ~ s(x)", 1e200, false, kSpline},
        {"y ~ s(x)", 1e-200, false, kSpline}, {"y ~ s(x)", 1e-308, false, kSpline},
    };
    const auto scaled = [&](double factor) {
        std::ofstream out(dir_ / "scaled.csv");
        out << "y,x\n";
        for (int i = 0; i < 50; ++i) {
            const double x = (i + 0.5) / 50.0;
            char row[96];
            std::snprintf(row, sizeof row, "%.17g,%.17g\n",
                          1.0 + 2.0 * x + 0.3 * std::sin(17.0 * i), x * factor);
            out << row;
        }
    };
    // The driver itself refuses a column whose square overflows in one row, naming it and
    // the row, before the engine sees it.
    const char kRow[] = "'x' squared overflows a double";
    for (const Case &c : cases) {
        char what[64];
        std::snprintf(what, sizeof what, " times %g", c.factor);
        SCOPED_TRACE(c.model + what);
        scaled(1.0);
        const DriveRun one = fit("scaled.csv", {"--model", c.model, "--seed", "1"});
        ASSERT_EQ(one.rc, 0) << one.err;
        scaled(c.factor);
        const DriveRun r = fit("scaled.csv", {"--model", c.model, "--seed", "1"});
        if (!c.fitted) {
            EXPECT_EQ(r.rc, 2) << r.err;
            EXPECT_TRUE(r.err.find(c.refusal) != std::string::npos ||
                        r.err.find(kRow) != std::string::npos)
                << r.err;
            EXPECT_FALSE(fs::exists(dir_ / "out")) << "an output set of a refused run";
            continue;
        }
        ASSERT_EQ(r.rc, 0) << r.err;
        if (*c.refusal) {
            EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
            EXPECT_TRUE(
                std::isnan(number(cellOf(r.tables, "ParameterEstimates", "x", "Estimate"))));
            continue;
        }
        if (c.model == "y ~ x") {
            const double slope = number(cellOf(one.tables, "ParameterEstimates", "x", "Estimate"));
            const double got = number(cellOf(r.tables, "ParameterEstimates", "x", "Estimate"));
            EXPECT_NEAR(got * c.factor, slope, 1e-9 * std::fabs(slope));
        } else {
            const double gcv = number(cellOf(one.tables, "FitStatistics", "GCV Score", "Value"));
            const double got = number(cellOf(r.tables, "FitStatistics", "GCV Score", "Value"));
            EXPECT_NEAR(got, gcv, 1e-9 * gcv);
        }
    }
}

// Linear columns whose squares leave the doubles' range enter the fit times a power of two
// 2^k and are reported in the data's units: x of tests/data/accept/units_linear.csv times 2^e
// gives the estimates and standard errors of R's lm and glm on x in its own units
// (tools/oracles/units_linear_r.R), those of the columns with x times 2^-e, to 1e-9
// relative; the other columns and every test are those of e = 0. Cases: a normal fit with a
// classification effect and its interaction with x (the effect entries), one without (the
// dense columns), and a Poisson log-link fit; e = -1000 (x about 1e-301) and 500 (1e150, its
// mean square beyond 2^960), and 0.
TEST_F(Edges, LinearColumnsInUnitsBeyondTheSquaresRangeAreFittedScaled) {
    std::ifstream oracle(std::string(QVADD_TEST_DATA) + "/accept/units_linear_r.txt");
    ASSERT_TRUE(oracle) << "units_linear_r.txt";
    struct Ref {
        std::string name;
        double estimate, stdErr;
    };
    std::vector<std::pair<std::string, Ref>> refs;
    for (std::string line; std::getline(oracle, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string c;
        Ref r;
        in >> c >> r.name >> r.estimate >> r.stdErr;
        for (char &ch : r.name)
            if (ch == '_') ch = ' ';
        refs.emplace_back(c, r);
    }
    ASSERT_EQ(refs.size(), 17u);
    std::vector<std::vector<std::string>> rows;
    {
        std::ifstream in(std::string(QVADD_TEST_DATA) + "/accept/units_linear.csv");
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::vector<std::string> cells;
            std::istringstream cs(line);
            for (std::string cell; std::getline(cs, cell, ',');) cells.push_back(cell);
            rows.push_back(cells);
        }
    }
    ASSERT_EQ(rows.size(), 60u);
    struct Case {
        const char *name, *model, *dist;
    };
    const Case cases[] = {{"normal", "y ~ x + z + c(g) + g:x", "normal"},
                          {"line", "y ~ x + z", "normal"},
                          {"poisson", "c ~ x + z + c(g) + g:x", "poisson"}};
    // The cell of the ParameterEstimates row named `parameter`.
    const auto cell = [](const json &tables, const std::string &parameter,
                         const char *col) -> double {
        const json *t = table(tables, "ParameterEstimates");
        if (!t) return NAN;
        size_t p = 0, j = 0;
        const json &cols = (*t)["columns"];
        while (p < cols.size() && cols[p]["name"] != "Parameter") ++p;
        while (j < cols.size() && cols[j]["name"] != col) ++j;
        if (p == cols.size() || j == cols.size()) return NAN;
        for (const json &r : (*t)["rows"])
            if (r[p] == parameter) return number(r[j]);
        return NAN;
    };
    for (const int e : {0, -1000, 500}) {
        {
            std::ofstream out(dir_ / "units.csv");
            out << "y,c,x,z,g\n";
            for (const auto &r : rows) {
                char x[40];
                std::snprintf(x, sizeof x, "%.17g",
                              std::ldexp(std::strtod(r[2].c_str(), nullptr), e));
                out << r[0] << "," << r[1] << "," << x << "," << r[3] << "," << r[4] << "\n";
            }
        }
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " e = " + std::to_string(e));
            const DriveRun r =
                fit("units.csv", {"--model", c.model, "--dist", c.dist, "--seed", "1"});
            ASSERT_EQ(r.rc, 0) << r.err;
            int seen = 0;
            for (const auto &[name, ref] : refs) {
                if (name != c.name) continue;
                ++seen;
                SCOPED_TRACE(ref.name);
                const int k = ref.name.find('x') != std::string::npos ? -e : 0;
                const double est = std::ldexp(ref.estimate, k), se = std::ldexp(ref.stdErr, k);
                EXPECT_NEAR(cell(r.tables, ref.name, "Estimate"), est, 1e-9 * std::fabs(est));
                EXPECT_NEAR(cell(r.tables, ref.name, "StdErr"), se, 1e-9 * se);
                const double z = ref.estimate / ref.stdErr;
                EXPECT_NEAR(cell(r.tables, ref.name, "ChiSq"), z * z, 1e-8 * z * z);
            }
            EXPECT_GE(seen, 3);
        }
    }
}

TEST_F(Edges, ANegativeBinomialShapeAtItsBoundConvergesOnEveryThreadCount) {
    const std::string data = std::string(QVADD_TEST_DATA) + "/accept/negbin_bound.csv";
    fs::copy_file(data, dir_ / "negbin_bound.csv", fs::copy_options::overwrite_existing);
    double ubre = NAN, lambda = NAN;
    for (const char *threads : {"1", "2", "3"}) {
        for (const char *seed : {"1", "2", "5", "6"}) {
            SCOPED_TRACE(std::string("threads ") + threads + " seed " + seed);
            const DriveRun r =
                fit("negbin_bound.csv", {"--model", "y ~ s(x, k=10)", "--dist", "negbin", "--freq",
                                         "f", "--threads", threads, "--seed", seed});
            ASSERT_EQ(r.rc, 0) << r.err;
            const json *conv = table(r.tables, "ConvergenceStatus");
            ASSERT_TRUE(conv);
            EXPECT_EQ(number((*conv)["rows"][0][1]), 0.0) << (*conv)["rows"][0][0];
            EXPECT_EQ(number(cellOf(r.tables, "ParameterEstimates", "Dispersion", "Estimate")),
                      0.0);
            const double u = number(cellOf(r.tables, "FitStatistics", "UBRE Score", "Value"));
            const double l = number(cellOf(r.tables, "SmoothingEstimates", "", "SParameter"));
            if (std::isnan(ubre)) {
                ubre = u;
                lambda = l;
            }
            EXPECT_NEAR(u, ubre, 1e-10 * std::fabs(ubre));
            EXPECT_NEAR(l, lambda, 1e-6 * lambda);
        }
    }
}

// Poisson fits under the identity link whose minimum puts means of counts of 0 at 0, where a
// count of 0 has no curvature and the Newton steps take its mean below 0: the inner fit
// reaches that minimum behind a barrier (the counts of 0 taken as t = 1e-8 of the mean count)
// and says so in a note, never that it is held. Against tools/oracles/bound_counts_r.R (mgcv's
// fits with those counts at t, and the engine's criterion there from the observed information,
// a row at the bound counting fully; t -> 0 moves it by 3e-10 and 1.5e-6): at mgcv's smoothing
// parameters the UBRE to 1e-6 and the fitted means to 1e-6 sd(y). Cases: the 887 rows of tests/data/accept/bound_counts.csv, y ~
// s(x1a, x1b, k = 29) + s(x2, k = 10, m = 3) + c(g) + xl, whose search ends within 1e-6 of
// mgcv's optimum (mgcv's own search on the counts stops at 0.0602, "step failed"; before, the
// engine at 0.342 and held); and counts floor(30 max(0, x - 1/4)^1.5 + (1 + sin 7i) / 2) on
// eighty points, y ~ s(x, k = 8), whose search ends at least as low (mgcv's own: -0.4706). The
// log link of those counts, whose means cannot reach 0, gets no note.
TEST_F(Edges, MeansOfCountsAtTheBoundReachTheMinimumBehindABarrier) {
    qvtest::BoundCountsOracle o =
        qvtest::readBoundCountsOracle(std::string(QVADD_TEST_DATA) + "/accept/bound_counts_r.txt");
    ASSERT_TRUE(o.complete()) << "bound_counts_r.txt";
    fs::copy_file(std::string(QVADD_TEST_DATA) + "/accept/bound_counts.csv", dir_ / "mu0.csv",
                  fs::copy_options::overwrite_existing);
    std::vector<double> counts80;
    std::ofstream(dir_ / "line80.csv") << qvtest::boundCountsLine80(&counts80);
    std::vector<double> counts0;
    {
        std::ifstream in(dir_ / "mu0.csv");
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line))
            counts0.push_back(std::strtod(line.substr(line.rfind(',') + 1).c_str(), nullptr));
    }
    const auto sd = qvtest::sampleSd;
    const auto term = qvtest::termWithLambda;
    struct Case {
        std::string name, data, model, fixed;
        double sdY;
        bool sameOptimum; // the search ends within 1e-6 of the oracle, else at least as low
    };
    const Case cases[] = {
        {"mu0", "mu0.csv", "y ~ s(x1a, x1b, k = 29) + s(x2, k = 10, m = 3) + c(g) + xl",
         "y ~ " + term("s(x1a, x1b, k = 29", o.lambda["mu0"][0]) + " + " +
             term("s(x2, k = 10, m = 3", o.lambda["mu0"][1]) + " + c(g) + xl",
         sd(counts0), true},
        {"line80", "line80.csv", "y ~ s(x, k=8)",
         "y ~ " + term("s(x, k = 8", o.lambda["line80"][0]), sd(counts80), false},
    };
    const char kBarrier[] = "The minimum of the fit puts means of counts of 0 at the bound 0";
    const char kHeld[] = "The fit is held where a fitted mean meets the bound of its range";
    const char kPerfRefused[] =
        "The performance iteration puts means of counts of 0 at the bound 0 of their range";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(o.fitted[c.name].size(), c.name == "mu0" ? counts0.size() : counts80.size());
        const std::string scores = (dir_ / "pred.csv").string();
        const DriveRun f =
            fit(c.data, {"--model", c.fixed, "--dist", "poisson", "--link", "identity",
                         "--score-fit", "--items", "pred", "--score-out", scores});
        ASSERT_EQ(f.rc, 0) << f.err;
        EXPECT_NE(f.err.find(kBarrier), std::string::npos) << f.err;
        EXPECT_EQ(f.err.find(kHeld), std::string::npos) << f.err;
        EXPECT_NEAR(number(cellOf(f.tables, "FitStatistics", "UBRE Score", "Value")),
                    o.ubre[c.name], 1e-6);
        std::ifstream in(scores);
        std::string line;
        std::getline(in, line);
        double worst = 0.0;
        size_t k = 0;
        for (; std::getline(in, line) && k < o.fitted[c.name].size(); ++k) {
            const double pred = std::strtod(line.substr(line.rfind(',') + 1).c_str(), nullptr);
            worst = std::fmax(worst, std::fabs(pred - o.fitted[c.name][k]));
        }
        EXPECT_EQ(k, o.fitted[c.name].size());
        EXPECT_LT(worst, 1e-6 * c.sdY);

        // The statistics are those of the counts themselves at the fitted means, not of the
        // counts of 0 at t (which moved the log-likelihood by 7e-7 and UBRE by 7e-8 on the
        // 887 rows): the Poisson log-likelihood L = sum y log mu - mu - log y! and deviance
        // D = 2 sum y log(y/mu) - (y - mu), a count of 0 adding -mu and 2 mu; with the
        // reported penalty P and degrees of freedom k (tr A), the penalized log-likelihood
        // L - P/2, AIC -2L + 2k, BIC -2L + k log n, UBRE D/n + 2k/n - 1 and (a run under GCV)
        // GCV n D / (n - k)^2.
        for (const char *criterion : {"ubre", "gcv"}) {
            SCOPED_TRACE(criterion);
            const DriveRun r = fit(c.data, {"--model", c.fixed, "--dist", "poisson", "--link",
                                            "identity", "--criterion", criterion, "--score-fit",
                                            "--items", "pred", "--score-out", scores});
            ASSERT_EQ(r.rc, 0) << r.err;
            const std::vector<double> &y = c.name == "mu0" ? counts0 : counts80;
            std::ifstream means(scores);
            std::getline(means, line);
            double L = 0.0, D = 0.0;
            size_t i = 0;
            for (; std::getline(means, line) && i < y.size(); ++i) {
                const double mu = std::strtod(line.substr(line.rfind(',') + 1).c_str(), nullptr);
                L += (y[i] > 0.0 ? y[i] * std::log(mu) : 0.0) - mu - std::lgamma(y[i] + 1.0);
                D += 2.0 * ((y[i] > 0.0 ? y[i] * std::log(y[i] / mu) : 0.0) - (y[i] - mu));
            }
            ASSERT_EQ(i, y.size());
            const auto stat = [&](const char *row) {
                return number(cellOf(r.tables, "FitStatistics", row, "Value"));
            };
            const double n = static_cast<double>(y.size());
            const double P = stat("Roughness Penalty"), edf = stat("Effective Degrees of Freedom");
            EXPECT_NEAR(stat("Penalized Log Likelihood"), L - P / 2.0, 1e-8);
            EXPECT_NEAR(stat("AIC (smaller is better)"), -2.0 * L + 2.0 * edf, 1e-8);
            EXPECT_NEAR(stat("BIC (smaller is better)"), -2.0 * L + edf * std::log(n), 1e-8);
            if (criterion == std::string("ubre"))
                EXPECT_NEAR(stat("UBRE Score"), D / n + 2.0 * edf / n - 1.0, 1e-11);
            else
                EXPECT_NEAR(stat("GCV Score"), n * D / ((n - edf) * (n - edf)), 1e-11);
        }

        const DriveRun s = fit(
            c.data, {"--model", c.model, "--dist", "poisson", "--link", "identity", "--seed", "1"});
        ASSERT_EQ(s.rc, 0) << s.err;
        EXPECT_NE(s.err.find(kBarrier), std::string::npos) << s.err;
        EXPECT_EQ(s.err.find(kHeld), std::string::npos) << s.err;
        const double u = number(cellOf(s.tables, "FitStatistics", "UBRE Score", "Value"));
        if (c.sameOptimum)
            EXPECT_NEAR(u, o.ubre[c.name], 1e-6);
        else
            EXPECT_LE(u, o.ubre[c.name] + 1e-6);

        // The performance route puts a mean at the bound (2e-16 on the eighty rows, where it
        // exited 0 without a note): refused, exit 3, nothing but the model's information.
        const DriveRun p = fit(c.data, {"--model", c.model, "--dist", "poisson", "--link",
                                        "identity", "--route", "performance"});
        EXPECT_EQ(p.rc, 3) << p.err;
        EXPECT_NE(p.err.find(kPerfRefused), std::string::npos) << p.err;
        EXPECT_EQ(table(p.tables, "FitStatistics"), nullptr);
        // Every line gives the number of rows, the driver's failure line too.
        EXPECT_EQ(p.err.find("%g"), std::string::npos) << p.err;
        const std::string failed =
            "the fit failed: status 0x86FFC8A0: " + std::string(kPerfRefused) + " (";
        const size_t at = p.err.find(failed);
        ASSERT_NE(at, std::string::npos) << p.err;
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(p.err[at + failed.size()]))) << p.err;
    }
    const DriveRun l = fit("line80.csv", {"--model", "y ~ s(x, k=8)", "--dist", "poisson"});
    ASSERT_EQ(l.rc, 0) << l.err;
    EXPECT_EQ(l.err.find(kBarrier), std::string::npos) << l.err;
    EXPECT_EQ(l.err.find(kHeld), std::string::npos) << l.err;
    // Counts with 0s whose means stay inside (1.5 + sin 2 pi x, the smallest fitted 0.56):
    // the performance route fits them, with no note.
    {
        std::ofstream inside(dir_ / "inside.csv");
        inside << "y,x\n";
        for (int i = 0; i < 120; ++i) {
            const double x = (i + 0.5) / 120.0;
            inside << std::floor(1.5 + std::sin(6.283185307 * x) + 0.5 * (1.0 + std::sin(7.0 * i)))
                   << "," << x << "\n";
        }
    }
    const DriveRun in = fit("inside.csv", {"--model", "y ~ s(x, k=8)", "--dist", "poisson",
                                           "--link", "identity", "--route", "performance"});
    ASSERT_EQ(in.rc, 0) << in.err;
    EXPECT_EQ(in.err.find(kPerfRefused), std::string::npos) << in.err;
    EXPECT_EQ(in.err.find(kBarrier), std::string::npos) << in.err;
}

// The outer gradient of that fit is the slope of its criterion. At a lambda near the end,
// the search's own first evaluation (no step taken: --smooth-max-iter 0) gives the criterion
// and its gradient in log lambda. Central differences over log lambda +-1e-3 agree with the
// gradient to 2e-8, and the criterion equals that of the inner fit run to exhaustion (no
// relative tests, gradient test 1e-15) to 1e-12. The inner fit with k held at its bound used
// to stop 7e-6 short in the criterion there, which put the slope off by 1.1e-5.
TEST_F(Edges, ANegativeBinomialShapeAtItsBoundHasTheSlopeOfItsCriterion) {
    const std::string data = std::string(QVADD_TEST_DATA) + "/accept/negbin_bound.csv";
    fs::copy_file(data, dir_ / "negbin_bound.csv", fs::copy_options::overwrite_existing);
    const double lambda = 0.01505257, h = 1e-3;
    // The criterion and its gradient at the search's start `start`.
    const auto at = [&](double start, bool exhaust, double *gradient) -> double {
        std::ostringstream term;
        term << std::setprecision(17) << "y ~ s(x, k=10, start=" << start << ")";
        std::vector<std::string> args = {"--model",
                                         term.str(),
                                         "--dist",
                                         "negbin",
                                         "--freq",
                                         "f",
                                         "--threads",
                                         "1",
                                         "--seed",
                                         "1",
                                         "--smooth-max-iter",
                                         "0"};
        if (exhaust)
            args.insert(args.end(), {"--fconv", "0", "--gconv", "1e-15", "--absgconv", "0",
                                     "--max-iter", "2000"});
        // The search ends at its iteration limit (exit 3) with its tables.
        const DriveRun r = fit("negbin_bound.csv", args);
        EXPECT_EQ(r.rc, 3) << r.err;
        const json *hist = table(r.tables, "SmoothingHist");
        if (!hist || (*hist)["rows"].empty()) return NAN;
        const json &row = (*hist)["rows"][0];
        if (gradient) *gradient = number(row[6]);
        return number(row[2]);
    };
    double g = NAN;
    const double v = at(lambda, false, &g);
    const double up = at(lambda * std::exp(h), false, nullptr);
    const double down = at(lambda * std::exp(-h), false, nullptr);
    EXPECT_NEAR((up - down) / (2.0 * h), g, 2e-8) << up << " " << down << " " << g;
    EXPECT_NEAR(at(lambda, true, nullptr), v, 1e-12 * v);
}

// Fits whose outer search meets points that the summary refuses or a basin behind a ridge,
// against
// tools/oracles/outer_edges_r.R (mgcv's optimum, and the engine's criterion there from the
// observed information). At mgcv's smoothing parameters the criterion is R's to 1e-6; the
// default search exits 0 with every term's edf between 0 and its parameters and a criterion
// no higher than at mgcv's optimum. Case ig_identity (inverse Gaussian, identity link, 113
// rows of a random model): the observed information has negative weights, a term's edf turns
// negative and the trace runs to a pole on the way from the start to lower criteria; the
// search went there and the summary refused the end (exit 3). Points where a term's edf lies
// outside its range now have no criterion, and the search ends at GCV 0.18348 (mgcv's own
// search: 0.19415, 0.19344 in the engine's form). Case ig_basins (62 rows of another): the
// lower basin puts x1 on its null space (edf 1), behind a ridge that the probes one and two
// steps from the first end (edf 12.4 and 12.3, GCV 0.12822, 2.9% above mgcv's) do not
// cross; the probe of each term far up on its scale does, and the search ends at 0.12465.
TEST_F(Edges, TheSearchEndsWhereEveryTermsDfLiesInItsRange) {
    std::map<std::string, double> crit;
    std::map<std::string, std::vector<double>> lambda;
    const std::vector<OracleLine> oracle = oracleLines("outer_edges_r.txt");
    ASSERT_FALSE(oracle.empty()) << "outer_edges_r.txt";
    for (const OracleLine &l : oracle) {
        if (l.kind == "crit") crit[l.name] = l.a;
        if (l.kind == "lambda") lambda[l.name].push_back(l.b);
    }
    struct Case {
        std::string name, data;
        std::vector<std::string> terms;
        std::string dist, link, score;
    };
    const Case cases[] = {
        {"ig_identity",
         "ig_identity_pole.csv",
         {"s(x1, k=20", "s(x2, k=10", "s(x3, k=8", "s(x4, k=20"},
         "igaussian",
         "identity",
         "GCV Score"},
        {"ig_basins",
         "ig_identity_two_basins.csv",
         {"s(x1, k=20", "s(x2, k=15"},
         "igaussian",
         "identity",
         "GCV Score"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(lambda[c.name].size(), c.terms.size());
        fs::copy_file(std::string(QVADD_TEST_DATA) + "/accept/" + c.data, dir_ / c.data,
                      fs::copy_options::overwrite_existing);
        std::string own = "y ~ ", fixed = "y ~ ";
        for (size_t j = 0; j < c.terms.size(); ++j) {
            std::ostringstream t;
            t << std::setprecision(17) << c.terms[j] << ", lambda=" << lambda[c.name][j] << ")";
            own += (j ? " + " : "") + c.terms[j] + ")";
            fixed += (j ? " + " : "") + t.str();
        }
        const std::vector<std::string> family = {"--dist", c.dist, "--link", c.link, "--seed", "1"};
        std::vector<std::string> args = {"--model", fixed};
        args.insert(args.end(), family.begin(), family.end());
        const DriveRun f = fit(c.data, args);
        ASSERT_EQ(f.rc, 0) << f.err;
        const double atMgcv = number(cellOf(f.tables, "FitStatistics", c.score, "Value"));
        EXPECT_NEAR(atMgcv, crit[c.name], 1e-6 * std::fabs(crit[c.name]));

        args = {"--model", own};
        args.insert(args.end(), family.begin(), family.end());
        const DriveRun s = fit(c.data, args);
        ASSERT_EQ(s.rc, 0) << s.err;
        EXPECT_LE(number(cellOf(s.tables, "FitStatistics", c.score, "Value")),
                  crit[c.name] + 1e-6 * std::fabs(crit[c.name]));
        const json *est = table(s.tables, "SmoothingEstimates");
        ASSERT_TRUE(est);
        size_t edf = 0, parms = 0;
        while (edf < (*est)["columns"].size() && (*est)["columns"][edf]["name"] != "EDF") ++edf;
        while (parms < (*est)["columns"].size() && (*est)["columns"][parms]["name"] != "NParam")
            ++parms;
        ASSERT_LT(edf, (*est)["columns"].size());
        ASSERT_LT(parms, (*est)["columns"].size());
        ASSERT_EQ((*est)["rows"].size(), c.terms.size());
        for (const json &r : (*est)["rows"]) {
            EXPECT_GE(number(r[edf]), 0.0) << r[0];
            EXPECT_LE(number(r[edf]), number(r[parms])) << r[0];
        }
    }
}

// An inverse Gaussian performance iteration whose one smooth goes to its null space: its log
// lambda grows without end while the fit stands still, and the loop, which waits for its log
// smoothing parameters to settle, ran to its limit and exited 3 where mgcv's iteration
// converges. Oracle: tools/oracles/perf_null_space_r.R (mgcv's performance iteration).
TEST_F(Edges, APerformanceLoopWithATermOnItsNullSpaceConverges) {
    std::map<std::string, double> gcv, edf;
    std::map<std::string, std::vector<double>> fitted;
    for (const OracleLine &l : oracleLines("perf_null_space_r.txt")) {
        if (l.kind == "gcv") gcv[l.name] = l.a;
        if (l.kind == "edf") edf[l.name] = l.a;
        if (l.kind == "fitted") fitted[l.name].push_back(l.b);
    }
    const struct {
        const char *name, *model, *link;
    } cases[] = {{"ig_null_log", "y ~ s(x1, k=15)", "log"},
                 {"ig_null_recip2", "y ~ s(x1, k=10)", "recip2"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = std::string(c.name) + ".csv";
        fs::copy_file(std::string(QVADD_TEST_DATA) + "/accept/" + data, dir_ / data,
                      fs::copy_options::overwrite_existing);
        ASSERT_GT(gcv.count(c.name), 0u);
        std::vector<double> y;
        {
            std::ifstream in(dir_ / data);
            std::string line;
            std::getline(in, line);
            while (std::getline(in, line)) y.push_back(std::strtod(line.c_str(), nullptr));
        }
        ASSERT_EQ(y.size(), fitted[c.name].size());
        double mean = 0.0, ss = 0.0;
        for (double v : y) mean += v / static_cast<double>(y.size());
        for (double v : y) ss += (v - mean) * (v - mean);
        const double sdY = std::sqrt(ss / static_cast<double>(y.size() - 1));

        const std::string scores = (dir_ / "pred.csv").string();
        const DriveRun f =
            fit(data, {"--model", c.model, "--dist", "igaussian", "--link", c.link, "--route",
                       "performance", "--score-fit", "--items", "pred", "--score-out", scores});
        ASSERT_EQ(f.rc, 0) << f.err;
        EXPECT_NEAR(number(cellOf(f.tables, "FitStatistics", "GCV Score", "Value")), gcv[c.name],
                    1e-6 * gcv[c.name]);
        EXPECT_NEAR(number(cellOf(f.tables, "SmoothingEstimates", "Spline(x1)", "EDF")),
                    edf[c.name], 1e-6);
        std::ifstream in(scores);
        std::string line;
        std::getline(in, line);
        double worst = 0.0;
        size_t k = 0;
        for (; std::getline(in, line) && k < fitted[c.name].size(); ++k) {
            const double pred = std::strtod(line.substr(line.rfind(',') + 1).c_str(), nullptr);
            worst = std::fmax(worst, std::fabs(pred - fitted[c.name][k]));
        }
        EXPECT_EQ(k, fitted[c.name].size());
        EXPECT_LT(worst, 1e-6 * sdY);
    }
}

} // namespace

} // namespace test_edges
