// qvdrive: the command-line host of the qvadd engine. It reads a CSV file, turns a model
// formula and flags into the reference host's model and design records, loads the engine
// with dlopen as a host kernel does, runs the fit, and prints, saves, scores and plots what
// the engine delivers.
//
//   qvdrive fit DATA.csv --model "y ~ x1 + c(g) + s(x2) + s(x3, x4, k = 30)" [options]
//   qvdrive version [--engine PATH]
//
// Exit codes: 0 success, 2 usage or input error, 3 the fit (or a later engine step) failed.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "csv_io.h"
#include "data_parts.h"
#include "formula.h"
#include "model_build.h"
#include "plot.h"
#include "progress.h"
#include "qvmissing.h"
#include "qvrefhost.h"
#include "session.h"
#include "table_out.h"
#ifdef QVDRIVE_HAVE_MPI
#include "qvrefmpi.h"
#endif

#ifndef QVDRIVE_DEFAULT_ENGINE
#define QVDRIVE_DEFAULT_ENGINE "libqvadd.so"
#endif

namespace {

using namespace qvdrive;

constexpr int kExitInput = 2;
constexpr int kExitFit = 3;
// Tests: SIGTERM after this many files of the output sets (0: never).
int64_t gTermAfterFiles = 0;

int inputError(const std::string &why) {
    std::fprintf(stderr, "qvdrive: %s\n", why.c_str());
    return kExitInput;
}

const std::map<std::string, uint32_t> kDists = {{"normal", 1},  {"binary", 2}, {"binomial", 3},
                                                {"poisson", 4}, {"gamma", 5},  {"igaussian", 6},
                                                {"negbin", 7},  {"tweedie", 9}};
const std::map<std::string, uint32_t> kLinks = {{"default", 0}, {"identity", 1}, {"logit", 2},
                                                {"probit", 3},  {"log", 4},      {"cloglog", 5},
                                                {"loglog", 6},  {"recip", 7},    {"recip2", 8}};
const std::map<std::string, uint32_t> kCriteria = {
    {"auto", 0}, {"gcv", 1}, {"ubre", 2}, {"gacv", 3}};
const std::map<std::string, uint32_t> kRoutes = {{"outer", 0}, {"performance", 1}};
const std::map<std::string, uint32_t> kScaleMethods = {
    {"none", 0}, {"pearson", 1}, {"deviance", 2}};
const std::map<std::string, uint32_t> kTests = {{"wald", 0}, {"wood", 1}, {"wood0", 2}};
const std::map<std::string, uint32_t> kEigen = {{"lanczos-quiet", 0},
                                                {"lanczos-fallback", 1},
                                                {"dense", 2},
                                                {"zeigen2", 3},
                                                {"lanczos-stop", 4}};
const std::map<std::string, uint32_t> kScoreItems = {
    {"xbeta", QVADD_SCORE_XBETA}, {"pred", QVADD_SCORE_PRED},   {"lower", QVADD_SCORE_LOWER},
    {"upper", QVADD_SCORE_UPPER}, {"resid", QVADD_SCORE_RESID}, {"pearson", QVADD_SCORE_PEARS},
    {"stdp", QVADD_SCORE_STDXB}};
const std::map<std::string, uint32_t> kSplineTables = {
    {"details", 0x1}, {"knots", 0x4},         {"penalty", 0x8}, {"eigval", 0x20},
    {"eigvec", 0x40}, {"usedpenalty", 0x200}, {"all", 0x26D}};

// A bound as the shortest text that reads back as the same double.
std::string boundText(double v) {
    if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    return std::string(buf, end);
}

// The range of a number option: [lo, hi], either end open; whole numbers only when `whole`.
struct Span {
    double lo, hi;
    bool loOpen = false, hiOpen = false, whole = false;
    std::string bound(double v) const {
        char buf[32];
        if (whole && std::isfinite(v)) std::snprintf(buf, sizeof buf, "%.0f", v);
        return whole && std::isfinite(v) ? buf : boundText(v);
    }
    std::string text() const {
        return std::string(loOpen ? "(" : "[") + bound(lo) + ", " + bound(hi) +
               (hiOpen ? ")" : "]") + (whole ? " (whole numbers)" : "");
    }
    bool holds(double v) const {
        return (loOpen ? v > lo : v >= lo) && (hiOpen ? v < hi : v <= hi) &&
               (!whole || v == std::floor(v));
    }
};

Span closed(double lo, double hi) { return {lo, hi}; }
Span above(double lo, double hi = INFINITY) { return {lo, hi, true, true}; }
Span atLeast(double lo) { return {lo, INFINITY, false, true}; }
Span whole(double lo, double hi) { return {lo, hi, false, false, true}; }
constexpr double kInt32Max = 2147483647.0, kUint32Max = 4294967295.0;

// The check of an option's value against its range: "VALUE is outside its range RANGE", which
// the parser reports after the option's name.
CLI::Validator inSpan(Span span) {
    return CLI::Validator(
        [span](std::string &text) -> std::string {
            const char *begin = text.c_str();
            char *end = nullptr;
            const double v = std::strtod(begin, &end);
            if (end == begin || *end != '\0')
                return "'" + text + "' is not a number; its range is " + span.text();
            if (!span.holds(v)) return text + " is outside its range " + span.text();
            return std::string();
        },
        span.text());
}

// The Tweedie powers of continuous responses: the compound Poisson powers between 1 and 2,
// and the powers from 2 on (1 is the Poisson distribution of whole multiples of the
// dispersion: other responses have no density there).
const Span kTweediePowers = above(1);
// Below the smallest normal double the linear continuation's slope 1/eps overflows; from 0.5
// on, log mu and log(1 - mu) of a probability would never both be exact.
const Span kLogFloors = {DBL_MIN, 0.5, false, true};
// Rows are counted in doubles by the engine: whole numbers up to 2^53.
constexpr double kMaxRows = 9007199254740992.0;
// --threads above this many per hardware thread only add workers that wait for each other.
constexpr int kThreadsPerHardwareThread = 4;

// The optimizer techniques (0: the engine's default).
const std::set<uint32_t> kTechniques = {0, 1, 2, 3, 4, 9, 10, 11, 13, 14};
const CLI::Validator kTechnique(
    [](std::string &text) -> std::string {
        char *end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (end != text.c_str() && *end == '\0' && v >= 0 && v <= 14 && v == std::floor(v) &&
            kTechniques.count(static_cast<uint32_t>(v)))
            return std::string();
        std::string list;
        for (uint32_t t : kTechniques) list += (list.empty() ? "" : ", ") + std::to_string(t);
        return text + " is not a technique; the techniques are " + list;
    },
    "0, 1, 2, 3, 4, 9, 10, 11, 13, 14");

// Everything the fit command takes.
struct FitArgs {
    std::string data, model;
    ModelOptions mo;
    EngineOptions eo;
    std::string dist = "normal", link = "default", criterion = "auto", route = "outer",
                scaleMethod = "none", test = "wood", eigen = "lanczos-fallback";
    std::vector<std::string> classes;
    std::optional<double> gamma, scaleStart, scaleLower, scaleUpper, scaleFixed, power;
    std::optional<double> maxIter, fconv, absFconv, gconv, absgconv, xconv, absxconv, absconv,
        instep, smoothMaxIter, smoothFconv, smoothAbsFconv, smoothAbsconv, smoothAbsgconv,
        smoothAbsxconv, smoothXconv, smoothGconv;
    bool covariance = false, noHistories = false, splineRows = false, columnTasks = false,
         skipMissingPoints = false, sparseA = false, sparseB = false;
    std::vector<std::string> splineTables;
    std::string outDir, plotDir, scoreData, scoreOut;
    std::vector<std::string> items = {"pred"};
    bool byTerm = false, scoreFit = false;
    bool quiet = false;
    int64_t maxRows = 0;
    int64_t firstRow = 0, rowCount = -1;
    // Runs under mpirun: a file per data node, the exchange trace, the watchdog, and a fault
    // injected by the tests (rank, exchange: that process kills itself there).
    std::string dataPattern, tracePath;
    int64_t mpiTimeoutMs = 45000;
    bool mpiNoCheck = false;
    std::vector<int64_t> mpiKill;
};

void addFitOptions(CLI::App *fit, FitArgs &a) {
    fit->add_option("data", a.data,
                    "input CSV file (header row; NA, . or empty = missing); under mpirun each "
                    "data node reads its own slice of the rows");
    fit->add_option("--model,-m", a.model,
                    "model formula, e.g. \"y ~ x1 + c(g) + g:x1 + s(x2) + s(x3, x4, k = 30)\"; "
                    "s() options: k, m, knots = data|grid|list, nknots, maxknots, at = c(...), "
                    "lambda, start, lower, upper; '- 1' drops the intercept")
        ->required();
    fit->add_option("--class", a.classes, "classification variables (also written c(g))")
        ->delimiter(',');
    fit->add_option("--dist", a.dist, "distribution")
        ->check(CLI::IsMember(kDists))
        ->capture_default_str();
    fit->add_option("--link", a.link, "link (default: the family's own)")
        ->check(CLI::IsMember(kLinks))
        ->capture_default_str();
    fit->add_option("--weight", a.mo.weight, "weight variable");
    fit->add_option("--freq", a.mo.freq, "frequency variable");
    fit->add_option("--offset", a.mo.offset, "offset variable");
    fit->add_option("--trials", a.mo.trials, "trials variable (binomial events/trials)");
    fit->add_option("--event", a.mo.eventLevel,
                    "event level of a text binary response (default: the last level)");
    fit->add_option("--criterion", a.criterion, "smoothing criterion (auto: the route's rule)")
        ->check(CLI::IsMember(kCriteria))
        ->capture_default_str();
    fit->add_option("--route", a.route, "fitting route: outer iteration or performance iteration")
        ->check(CLI::IsMember(kRoutes))
        ->capture_default_str();
    fit->add_option("--gamma", a.gamma, "gamma of the smoothing criterion (default 1)")
        ->check(inSpan(atLeast(1)));
    fit->add_option("--test", a.test,
                    "tests of smooth components: wald (rounded df), wood (Wood 2012), wood0 "
                    "(Wood 2012 with rho = 0)")
        ->check(CLI::IsMember(kTests))
        ->capture_default_str();
    fit->add_option("--eigen", a.eigen,
                    "eigen method of the bases: lanczos-fallback (Lanczos, then the dense "
                    "route and then zeigen2 for the terms it fails), lanczos-stop (Lanczos "
                    "alone: a message and the end at the first term it fails), lanczos-quiet "
                    "(Lanczos alone over every term, its failures without a message), dense "
                    "(the dense eigen driver alone), zeigen2 (zeigen2 alone); full-rank terms "
                    "take the dense route under every Lanczos method")
        ->check(CLI::IsMember(kEigen))
        ->capture_default_str();
    fit->add_option("--seed", a.eo.seed, "seed of the random stream (0: automatic)")
        ->capture_default_str();
    fit->add_option("--threads", a.eo.threads,
                    "worker threads (0: all hardware threads; at most " +
                        std::to_string(kThreadsPerHardwareThread) + " per hardware thread)")
        ->check(inSpan(whole(0, kInt32Max)))
        ->capture_default_str();
    fit->add_option("--mode", a.eo.mode,
                    "distributed mode: 0 local; started under mpirun -np N, rank 0 is the "
                    "coordinator (mode 1) and ranks 1..N-1 the data nodes (mode 2)")
        ->check(inSpan(whole(0, 0)))
        ->capture_default_str();
    fit->add_option("--data-pattern", a.dataPattern,
                    "under mpirun: one CSV file per data node, %r standing for its rank "
                    "(1..N-1), e.g. part-%r.csv, in place of DATA");
    fit->add_option("--trace", a.tracePath,
                    "under mpirun: each process logs its exchanges to PATH.<rank> (or where %r "
                    "stands in PATH)");
    fit->add_option("--mpi-timeout-ms", a.mpiTimeoutMs,
                    "under mpirun: a process waiting longer than this for the others fails the "
                    "run")
        ->check(inSpan(whole(100, 86400000)))
        ->capture_default_str();
    fit->add_flag("--mpi-no-check", a.mpiNoCheck,
                  "under mpirun: do not check at each exchange that every process is at the "
                  "same exchange (the check names the first that differs instead of a hang)");
    fit->add_option("--mpi-kill", a.mpiKill, "")->delimiter(',')->expected(2)->group("");
    // Tests: the process sends itself SIGTERM after this many files of its output sets.
    fit->add_option("--term-after-files", gTermAfterFiles, "")->group("");
    fit->add_option("--power", a.power, "fixed Tweedie power (default: estimated)")
        ->check(inSpan(kTweediePowers));
    fit->add_option("--scale", a.scaleFixed,
                    "fixed dispersion, or negative-binomial k / gamma shape (default: estimated)")
        ->check(inSpan(above(0)));
    fit->add_option("--scale-start", a.scaleStart, "start of the dispersion or k search")
        ->check(inSpan(atLeast(0)));
    fit->add_option("--scale-lower", a.scaleLower, "lower bound of the dispersion or k search")
        ->check(inSpan(atLeast(0)));
    fit->add_option("--scale-upper", a.scaleUpper, "upper bound of the dispersion or k search")
        ->check(inSpan(closed(0, INFINITY)));
    fit->add_option("--scale-method", a.scaleMethod, "moment estimate of the dispersion")
        ->check(CLI::IsMember(kScaleMethods))
        ->capture_default_str();
    fit->add_option("--alpha", a.eo.alpha, "significance level of confidence limits")
        ->check(inSpan(closed(1e-10, 0.999999)))
        ->capture_default_str();
    fit->add_option("--k", a.mo.defaultDim, "basis dimension of s() terms without k")
        ->check(inSpan(whole(1, kMaxSplineDim)))
        ->capture_default_str();
    fit->add_option("--max-knots", a.mo.maxKnots, "most data knots of a term without maxknots")
        ->check(inSpan(whole(1, 100000000)))
        ->capture_default_str();
    fit->add_option("--spline-tables", a.splineTables, "spline tables of every term")
        ->delimiter(',')
        ->check(CLI::IsMember(kSplineTables));
    fit->add_flag("--covariance", a.covariance, "deliver the Covariance table");
    fit->add_flag("--no-histories", a.noHistories, "no iteration history tables");
    fit->add_flag("--spline-rows", a.splineRows, "spline rows in ParameterEstimates");
    fit->add_flag("--column-tasks", a.columnTasks, "spline column statistics (tasks 36, 37)");
    fit->add_flag("--skip-missing-points", a.skipMissingPoints,
                  "distinct points leave out points with a missing coordinate");
    fit->add_flag("--sparse-a", a.sparseA, "steer sparse cross products (first bit)");
    fit->add_flag("--sparse-b", a.sparseB, "steer sparse cross products (second bit)");
    fit->add_option("--technique", a.eo.optimizer.technique,
                    "optimizer technique of the coefficient fit (0: default; 1 none, 2 trust "
                    "region, 3 Newton, 4 ridged Newton, 9 conjugate gradient, 10 quasi-Newton, "
                    "11 double dogleg, 13 Nelder-Mead, 14 limited-memory)")
        ->check(kTechnique)
        ->capture_default_str();
    fit->add_option("--smooth-technique", a.eo.optimizer.smoothTechnique,
                    "optimizer technique of the smoothing search (0: default; codes as for "
                    "--technique)")
        ->check(kTechnique)
        ->capture_default_str();
    fit->add_option("--max-func", a.eo.optimizer.maxFunc,
                    "limit on function calls of the coefficient fit (0: none)")
        ->check(inSpan(whole(0, kUint32Max)))
        ->capture_default_str();
    fit->add_option("--smooth-max-func", a.eo.optimizer.smoothMaxFunc,
                    "limit on function calls of the smoothing search (0: none)")
        ->check(inSpan(whole(0, kUint32Max)))
        ->capture_default_str();
    // Successive iterations a change criterion must hold before it stops a run (0: one).
    struct Runs {
        const char *flag;
        uint32_t *value;
        const char *what;
    };
    QVADDOptimizerSettings &runs = a.eo.optimizer;
    for (const Runs &r :
         {Runs{"--fconv-runs", &runs.fconvRuns, "--fconv"},
          Runs{"--absfconv-runs", &runs.absFconvRuns, "--absfconv"},
          Runs{"--xconv-runs", &runs.xconvRuns, "--xconv"},
          Runs{"--absxconv-runs", &runs.absxconvRuns, "--absxconv"},
          Runs{"--smooth-fconv-runs", &runs.smoothFconvRuns, "--smooth-fconv"},
          Runs{"--smooth-absfconv-runs", &runs.smoothAbsFconvRuns, "--smooth-absfconv"}})
        fit->add_option(r.flag, *r.value,
                        std::string("successive iterations that ") + r.what + " must hold (0: one)")
            ->check(inSpan(whole(0, kUint32Max)))
            ->capture_default_str();
    // Tolerances and limits of the optimizer runs: unset, the optimizer's defaults.
    struct Tol {
        const char *flag;
        std::optional<double> *value;
        const char *what;
        Span range = atLeast(0); // tolerances; limits are whole numbers
    };
    const Span iterations = whole(0, kInt32Max), anyNumber = above(-INFINITY);
    for (const Tol &t :
         {Tol{"--max-iter", &a.maxIter, "iteration limit of the coefficient fit", iterations},
          Tol{"--fconv", &a.fconv, "relative objective-change tolerance"},
          Tol{"--absfconv", &a.absFconv, "absolute objective-change tolerance"},
          Tol{"--gconv", &a.gconv, "relative gradient tolerance"},
          Tol{"--absgconv", &a.absgconv, "absolute gradient tolerance"},
          Tol{"--xconv", &a.xconv, "relative parameter-change tolerance"},
          Tol{"--absxconv", &a.absxconv, "absolute parameter-change tolerance"},
          Tol{"--absconv", &a.absconv, "stop when the objective reaches this", anyNumber},
          Tol{"--instep", &a.instep, "initial step or trust radius"},
          Tol{"--smooth-max-iter", &a.smoothMaxIter, "iteration limit of the smoothing search",
              iterations},
          Tol{"--smooth-fconv", &a.smoothFconv,
              "relative objective-change tolerance of the smoothing search"},
          Tol{"--smooth-absfconv", &a.smoothAbsFconv,
              "absolute objective-change tolerance of the smoothing search"},
          Tol{"--smooth-absconv", &a.smoothAbsconv,
              "stop the smoothing search when its objective reaches this", anyNumber},
          Tol{"--smooth-absgconv", &a.smoothAbsgconv,
              "absolute gradient tolerance of the smoothing search"},
          Tol{"--smooth-absxconv", &a.smoothAbsxconv,
              "absolute parameter-change tolerance of the smoothing search"},
          Tol{"--smooth-xconv", &a.smoothXconv,
              "relative parameter-change tolerance of the smoothing search"},
          Tol{"--smooth-gconv", &a.smoothGconv,
              "relative gradient tolerance of the smoothing search"}})
        fit->add_option(t.flag, *t.value, std::string(t.what) + " (default: the optimizer's)")
            ->check(inSpan(t.range));
    fit->add_option("--info-variant", a.eo.infoVariant, "ModelInfo text variant (1 or 2)")
        ->capture_default_str();
    fit->add_option("--info-text", a.eo.infoText, "first row of ModelInfo");
    fit->add_option("--fit-flag", a.eo.fitFlag, "fitting flag byte")->default_str("0");
    fit->add_option("--saddle-shift", a.eo.saddleShift,
                    "constant of the Tweedie saddlepoint approximation")
        ->check(inSpan(anyNumber))
        ->capture_default_str();
    fit->add_option("--log-floor", a.eo.logFloor, "floor of the linearly continued logarithms")
        ->check(inSpan(kLogFloors))
        ->capture_default_str();
    fit->add_option("--sweep-tol", a.eo.sweepTol, "sweep tolerance of the inner penalized fit")
        ->check(inSpan(atLeast(0)))
        ->capture_default_str();
    fit->add_option("--report-setting", a.eo.reportSetting, "table-factory setting")
        ->capture_default_str();
    fit->add_flag("--prefix-messages", a.eo.prefixMessages,
                  "the engine writes severity-prefixed message lines itself");
    fit->add_flag("--no-tables", a.eo.noTables, "the engine delivers no tables");
    fit->add_option("--out", a.outDir, "write every table as CSV and all as tables.json here");
    fit->add_option("--plots", a.plotDir,
                    "write each spline component's plot data (CSV) and picture (PNG, SVG) here");
    fit->add_option("--score", a.scoreData, "score the rows of this CSV file after the fit");
    fit->add_option("--score-out", a.scoreOut, "scores CSV (default: stdout)");
    fit->add_flag("--score-fit", a.scoreFit,
                  "score the rows of the fit itself (with their responses, so that residuals "
                  "are scored too) instead of a --score file");
    fit->add_flag("--by-term", a.byTerm,
                  "after xbeta, lower, upper and stdp, the same for each spline term in model "
                  "order (columns ITEM_s1, ITEM_s2, ...: component, its limits on the linear "
                  "predictor's scale, its standard error)");
    fit->add_option("--items", a.items,
                    "score items: xbeta (linear predictor), pred (mean), lower, upper (confidence "
                    "limits), resid, pearson (residuals), stdp (standard error of xbeta)")
        ->delimiter(',')
        ->check(CLI::IsMember(kScoreItems))
        ->capture_default_str();
    fit->add_option("--first-row", a.firstRow, "first data row to read (from 0)")
        ->check(inSpan(whole(0, kMaxRows)))
        ->capture_default_str();
    fit->add_option("--rows", a.rowCount, "data rows to read (default: all)")
        ->check(inSpan(whole(0, kMaxRows)));
    fit->add_flag("--quiet,-q", a.quiet, "print only the fit statistics");
    fit->add_option("--max-rows", a.maxRows,
                    "print at most this many rows of each table (0: all); --out saves them all")
        ->check(inSpan(whole(0, kMaxRows)))
        ->capture_default_str();
}

double orMissing(const std::optional<double> &v) { return v ? *v : qvMissing(); }

// The links of the probabilities (logit, probit, cloglog, loglog) are defined for means in
// (0, 1) only: the binary and binomial distributions take them, the others, whose means
// reach above 1, do not. Identity, log, recip and recip2 are defined for every mean of
// every distribution (but at most the one point 0).
bool probabilityLink(const std::string &link) {
    return link == "logit" || link == "probit" || link == "cloglog" || link == "loglog";
}

// Whether the thin-plate spline of penalty order m in d covariates has a radial constant
// (1/(Gamma(m) Gamma(m - d/2 + 1) 2^(2m-1) pi^(d/2)) for even d, its analogue for odd d) that
// is a normal double: beyond that the engine's basis has no usable radial part.
bool radialConstantUsable(int32_t m, int32_t d) {
    if (2 * m <= d || m > kMaxPenaltyOrder) return false;
    const double ln2 = std::log(2.0), lnPi = std::log(M_PI);
    double logC = 0.0;
    if (d % 2 == 0) {
        logC = -(std::lgamma(m) + std::lgamma(m - d / 2 + 1) + (2 * m - 1) * ln2 + d / 2 * lnPi);
    } else {
        const int32_t u =
            (2 * m + 1 - d) / 2; // |prod (1/2 - t), t = 1..u| = Gamma(u + 1/2)/Gamma(1/2)
        logC = -(std::lgamma(u + 0.5) - std::lgamma(0.5) + (d - 1) / 2 * lnPi + 2 * m * ln2 +
                 std::lgamma(m));
    }
    return logC > std::log(DBL_MIN) && logC < std::log(DBL_MAX);
}

// The functions of the null space of a thin-plate penalty of order m in d covariates,
// C(m + d - 1, d), or -1 when that passes INT32_MAX.
int64_t nullSpaceSize(int32_t m, int32_t d) {
    double c = 1.0;
    for (int32_t i = 0; i < d; ++i) c = c * (m + i) / (i + 1);
    return c > INT32_MAX ? -1 : std::llround(c);
}

// The penalty order and basis dimension of each spline term: the order from d/2 + 1 (below,
// no thin-plate basis) up to the largest whose radial constant is a double, and k above the
// order's null space.
bool checkSplines(const Formula &f, int32_t defaultDim, std::string *error) {
    for (const FormulaSpline &sp : f.splines) {
        const int32_t d = static_cast<int32_t>(sp.covariates.size());
        const int32_t k = sp.k > 0 ? sp.k : defaultDim;
        std::string term = "s(";
        for (size_t j = 0; j < sp.covariates.size(); ++j)
            term += (j ? ", " : "") + sp.covariates[j].name;
        term += ")";
        const std::string at = "--model: position " + std::to_string(sp.pos) + ": ";
        int32_t hi = d / 2 + 1;
        while (hi < kMaxPenaltyOrder && radialConstantUsable(hi + 1, d)) ++hi;
        if (sp.m < d / 2 + 1 || sp.m > hi) {
            *error = at + "m = " + std::to_string(sp.m) + " is outside its range [" +
                     std::to_string(d / 2 + 1) + ", " + std::to_string(hi) + "] for " + term +
                     " in " + std::to_string(d) + " covariate" + (d == 1 ? "" : "s");
            return false;
        }
        const int64_t null = nullSpaceSize(sp.m, d);
        if (null < 0 || null >= k) {
            *error = at + "k = " + std::to_string(k) + (sp.k > 0 ? "" : " (the default)") +
                     " is outside its range [" +
                     (null < 0 ? std::string("2147483648") : std::to_string(null + 1)) + ", " +
                     std::to_string(kMaxSplineDim) + "] for " + term +
                     " with m = " + std::to_string(sp.m) + " (its penalty's null space has " +
                     (null < 0 ? std::string("more than 2147483647") : std::to_string(null)) +
                     " functions)";
            return false;
        }
    }
    return true;
}

// Checks between options, once they are parsed: the first fault as one line.
bool checkOptions(FitArgs &a, std::string *error) {
    if (probabilityLink(a.link) && a.dist != "binary" && a.dist != "binomial") {
        *error = "--link " + a.link + ": the " + a.dist +
                 " distribution takes the links identity, log, recip and recip2 (" + a.link +
                 " gives means in (0, 1) only)";
        return false;
    }
    if (a.scaleLower && a.scaleUpper && *a.scaleLower > *a.scaleUpper) {
        *error = "--scale-lower " + boundText(*a.scaleLower) + " is above --scale-upper " +
                 boundText(*a.scaleUpper);
        return false;
    }
    // Far more workers than hardware threads only wait for each other.
    const unsigned hw = std::thread::hardware_concurrency();
    const int64_t most = static_cast<int64_t>(hw) * kThreadsPerHardwareThread;
    if (hw > 0 && a.eo.threads > most) {
        std::fprintf(stderr,
                     "qvdrive: note: --threads %d is more than %d per hardware thread: %" PRId64
                     " threads are used (%u hardware threads)\n",
                     a.eo.threads, kThreadsPerHardwareThread, most, hw);
        a.eo.threads = static_cast<int32_t>(most);
    }
    return true;
}

// Scoring rows with a level of a classification variable that the fit did not see: how many,
// and the first of them.
struct UnseenLevels {
    int64_t count = 0;
    std::string first;
};

std::string unseenNote(const UnseenLevels &u, int64_t rows) {
    return std::to_string(u.count) + " of " + std::to_string(rows) + " scoring row" +
           (rows == 1 ? " has" : "s have") +
           " a level the fit did not see, their scores are missing (the first: " + u.first + ")";
}

// The levels of a classification variable the fit knows: those of the data's first `fitRows`
// rows, or the levels agreed over every part.
template <typename T>
std::set<T> fitLevels(const std::vector<T> &values, size_t fitRows, const std::vector<T> *agreed) {
    if (agreed) return std::set<T>(agreed->begin(), agreed->end());
    return std::set<T>(values.begin(), values.begin() + static_cast<long>(fitRows));
}

// The score file's rows appended to the data: same columns by name; model variables must
// be present; the response is missing in every appended row. A level of a classification
// variable that the fit does not know (no row of the data has it, or, with `agreed`, no
// part's) is made missing in the appended row, so that it never becomes a level of the fit
// and the row's scores are missing; *unseen counts those rows.
bool appendScoreRows(CsvData *data, const CsvData &score, const ModelPlan &plan,
                     const std::string &scorePath, std::string *error, UnseenLevels *unseen,
                     const QVRefPartCoding *agreed = nullptr) {
    std::set<std::string> needed;
    for (const std::string &e : plan.spec.effects) {
        size_t at = 0;
        while (at <= e.size()) {
            const size_t star = e.find('*', at);
            needed.insert(e.substr(at, star == std::string::npos ? std::string::npos : star - at));
            if (star == std::string::npos) break;
            at = star + 1;
        }
    }
    for (const auto &c : plan.spec.splineCovs) needed.insert(c.name);
    for (const std::string *r : {&plan.spec.offset, &plan.spec.trials})
        if (!r->empty()) needed.insert(*r);
    const size_t n = score.table.rows(), fitRows = data->table.rows();
    std::vector<char> blanked(n, 0);
    std::string first;
    for (QVRefColumn &col : data->table.columns) {
        const QVRefColumn *s = score.table.find(col.name);
        const bool isResponse = col.name == plan.spec.response;
        if (!s && needed.count(col.name)) {
            *error = scorePath + ": lacks the model variable '" + col.name + "'";
            return false;
        }
        if (s && !isResponse && s->isText && !col.isText) {
            *error = scorePath + ": column '" + col.name + "' is text, in the data it is numeric";
            return false;
        }
        for (size_t i = 0; i < n; ++i) {
            if (col.isText) {
                std::string v;
                if (s && !isResponse) v = s->isText ? s->texts[i] : csvNumber(s->numbers[i]);
                col.texts.push_back(v);
            } else {
                double v = qvMissing();
                if (s && !isResponse && !s->isText) v = s->numbers[i];
                // Weights and frequencies of scored rows take no part in the fit anyway.
                col.numbers.push_back(v);
            }
        }
        const auto &cv = plan.spec.classVars;
        if (std::find(cv.begin(), cv.end(), col.name) == cv.end()) continue;
        if (col.isText) {
            const std::set<std::string> levels =
                fitLevels(col.texts, fitRows, agreed ? &agreed->levelTexts.at(col.name) : nullptr);
            for (size_t i = 0; i < n; ++i) {
                std::string &v = col.texts[fitRows + i];
                if (v.empty() || levels.count(v)) continue;
                if (first.empty()) first = col.name + " = '" + v + "'";
                v.clear();
                blanked[i] = 1;
            }
        } else {
            const std::set<double> levels = fitLevels(
                col.numbers, fitRows, agreed ? &agreed->levelNumbers.at(col.name) : nullptr);
            for (size_t i = 0; i < n; ++i) {
                double &v = col.numbers[fitRows + i];
                if (qvIsMissing(v) || levels.count(v)) continue;
                if (first.empty()) first = col.name + " = " + csvNumber(v);
                v = qvMissing();
                blanked[i] = 1;
            }
        }
    }
    unseen->count = std::count(blanked.begin(), blanked.end(), 1);
    unseen->first = first;
    return true;
}

// The engine's request for the --items, in their order. With --by-term, xbeta, lower, upper
// and stdp are each followed by one entry per spline term (the engine fills them with the
// term's component, its limits or its standard error; their codes are not read).
bool scoreRequest(const FitArgs &a, const ModelPlan &plan, ScoreRequest *req, std::string *error) {
    const size_t terms = plan.splines.size();
    if (a.byTerm && terms == 0) {
        *error = "--by-term needs spline terms in the model";
        return false;
    }
    req->byTerm = a.byTerm;
    for (const std::string &it : a.items) {
        const uint32_t code = kScoreItems.at(it);
        req->codes.push_back(code);
        req->names.push_back(it);
        const bool perTerm = code == QVADD_SCORE_XBETA || code == QVADD_SCORE_LOWER ||
                             code == QVADD_SCORE_UPPER || code == QVADD_SCORE_STDXB;
        if (!a.byTerm || !perTerm) continue;
        for (size_t t = 1; t <= terms; ++t) {
            req->codes.push_back(code);
            req->names.push_back(it + "_s" + std::to_string(t));
        }
    }
    return true;
}

std::string safeName(const std::string &s) {
    std::string o;
    for (char c : s)
        o += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
    return o;
}

// The staging folders of the output sets being written, for the signal handler: it removes
// their files and them, then ends the process with 128 + the signal's number.
constexpr int kStagingSlots = 2;
char gStaging[kStagingSlots][4096];
volatile sig_atomic_t gStagingUsed[kStagingSlots];

// Removes the files of folder `dir` (no subfolders) and the folder, with async-signal-safe
// calls only.
void removeFlatDir(const char *dir) {
    const int fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        alignas(8) char buf[4096];
        // Passes over the listing until one removes nothing (it changes under the removals).
        for (bool removed = true; removed;) {
            removed = false;
            lseek(fd, 0, SEEK_SET);
            for (;;) {
                const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
                if (n <= 0) break;
                for (long at = 0; at < n;) {
                    const auto *e = reinterpret_cast<const struct dirent64 *>(buf + at);
                    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
                        unlinkat(fd, e->d_name, 0) == 0)
                        removed = true;
                    at += e->d_reclen;
                }
            }
        }
        close(fd);
    }
    rmdir(dir);
}

extern "C" void onTerminatingSignal(int sig) {
    for (int i = 0; i < kStagingSlots; ++i)
        if (gStagingUsed[i]) removeFlatDir(gStaging[i]);
    _exit(128 + sig);
}

// SIGINT and SIGTERM held back (true) or let through again.
void holdSignals(bool hold) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// One output set (the tables of --out, the plots of --plots), whole or absent. Its files are
// written into a staging folder that is then moved into place: for a folder that does not
// exist yet, a staging folder beside it renamed to it in one step; for a folder that exists
// when the set is moved (the user's, never removed, or the other set's), its files moved in
// one by one with SIGINT and SIGTERM held back, the set's index file last (an earlier set's
// index is removed first, so that no index stands beside a mixed set). A signal or a failed
// write removes the staging folder.
class OutputSet {
public:
    explicit OutputSet(std::string dir) : dir_(std::move(dir)) {}
    ~OutputSet() { abandon(); }
    bool open(std::string *error) {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path target = fs::absolute(dir_, ec);
        const bool into = fs::is_directory(target, ec);
        if (!into && fs::exists(target, ec)) {
            *error = dir_ + ": cannot make the directory: a file of that name exists";
            return false;
        }
        const fs::path parent = into ? target : target.parent_path();
        if (!into && !parent.empty()) fs::create_directories(parent, ec);
        std::string tmpl =
            (parent /
             ((into ? std::string(".qvdrive") : "." + target.filename().string()) + ".part-XXXXXX"))
                .string();
        if (tmpl.size() >= sizeof gStaging[0] || !mkdtemp(tmpl.data())) {
            *error = dir_ + ": cannot make the directory: " + std::strerror(errno);
            return false;
        }
        staging_ = tmpl;
        for (slot_ = 0; slot_ < kStagingSlots && gStagingUsed[slot_]; ++slot_) {}
        if (slot_ < kStagingSlots) {
            std::memcpy(gStaging[slot_], staging_.c_str(), staging_.size() + 1);
            gStagingUsed[slot_] = 1;
        }
        struct sigaction sa {};
        sa.sa_handler = onTerminatingSignal;
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, SIGINT);
        sigaddset(&sa.sa_mask, SIGTERM);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        return true;
    }
    std::string path(const std::string &name) const { return staging_ + "/" + name; }
    // A message about a file of the set, naming it where it is going.
    std::string named(std::string message) const {
        const size_t at = staging_.empty() ? std::string::npos : message.find(staging_);
        if (at != std::string::npos) message.replace(at, staging_.size(), dir_);
        return message;
    }
    // One more file of the set written (the tests' signal comes here).
    void wrote() const {
        static int64_t files = 0;
        if (gTermAfterFiles > 0 && ++files == gTermAfterFiles) raise(SIGTERM);
    }
    // Moves the set into place; `last` (when not empty) is moved last.
    bool commit(const std::string &last, std::string *error) {
        namespace fs = std::filesystem;
        std::error_code ec;
        holdSignals(true);
        bool ok = true;
        // The folder may have come into being since (the other set's, inside or around it).
        if (!fs::is_directory(dir_, ec)) {
            fs::rename(staging_, dir_, ec);
            ok = !ec;
        } else {
            std::vector<std::string> names;
            for (const auto &e : fs::directory_iterator(staging_, ec))
                if (e.path().filename() != last) names.push_back(e.path().filename().string());
            if (!last.empty() && fs::exists(path(last))) {
                fs::remove(dir_ + "/" + last, ec);
                names.push_back(last);
            }
            for (const std::string &n : names) {
                fs::rename(path(n), dir_ + "/" + n, ec);
                if (ec) {
                    ok = false;
                    break;
                }
            }
            if (ok) fs::remove(staging_, ec);
        }
        if (ok) release();
        holdSignals(false);
        if (!ok) *error = dir_ + ": cannot move the output into place: " + ec.message();
        return ok;
    }
    void abandon() {
        if (staging_.empty()) return;
        holdSignals(true);
        removeFlatDir(staging_.c_str());
        release();
        holdSignals(false);
    }

private:
    void release() {
        if (slot_ < kStagingSlots) gStagingUsed[slot_] = 0;
        staging_.clear();
    }
    std::string dir_, staging_;
    int slot_ = kStagingSlots;
};

// The CSV file of each table under DIR: its name, and _2, _3, ... for a name delivered again
// (one spline table per term).
std::vector<std::string> tableFiles(const std::string &dir, const std::vector<Table> &tables) {
    std::map<std::string, int> used;
    std::vector<std::string> files;
    for (const Table &t : tables) {
        const int k = ++used[t.name];
        files.push_back((dir.empty() ? "" : dir + "/") + safeName(t.name) +
                        (k > 1 ? "_" + std::to_string(k) : "") + ".csv");
    }
    return files;
}

// The tables as a set made by `set` (moved into place by the caller): one CSV file each, and
// tables.json with the run's status ("fitted" only when the whole run succeeded) last.
int writeTables(OutputSet &set, const std::vector<Table> &tables, bool fitted) {
    std::string err;
    if (!set.open(&err)) return inputError(err);
    const std::vector<std::string> files = tableFiles("", tables);
    for (size_t i = 0; i < tables.size(); ++i) {
        if (!writeFileAtomic(set.path(files[i]), tableCsv(tables[i]), &err)) {
            err = set.named(err);
            set.abandon();
            return inputError(err);
        }
        set.wrote();
    }
    // The run's status beside the tables, so that a failed run's file cannot pass as complete.
    if (!writeFileAtomic(set.path("tables.json"), tablesJson(tables, fitted ? "fitted" : "failed"),
                         &err)) {
        err = set.named(err);
        set.abandon();
        return inputError(err);
    }
    set.wrote();
    return 0;
}

// The plots of the spline components as a set in DIR (made by `set`, moved into place by the
// caller once the rest of the run has succeeded).
int writePlots(OutputSet &set, const std::vector<Table> &tables, const CsvData &data,
               const ModelPlan &plan, size_t fitRows, int *count) {
    const Table *comp = nullptr;
    for (const Table &t : tables)
        if (t.name == "CompPlotData") comp = &t;
    if (plan.splines.empty()) {
        std::fprintf(stderr, "qvdrive: note: the model has no spline terms to plot\n");
        return 0;
    }
    if (!comp) {
        std::fprintf(stderr, "qvdrive: the engine delivered no CompPlotData: nothing plotted\n");
        return kExitFit;
    }
    std::string err;
    if (!set.open(&err)) return inputError(err);
    Components parts = componentsFromTable(*comp);
    auto column = [&](const std::string &name) -> std::vector<double> {
        const QVRefColumn *c = data.table.find(name);
        if (!c || c->isText) return {};
        return std::vector<double>(c->numbers.begin(),
                                   c->numbers.begin() +
                                       static_cast<long>(std::min(fitRows, c->numbers.size())));
    };
    auto covName = [&](int term, size_t j) -> std::string {
        const size_t i = static_cast<size_t>(term - 1);
        if (i < plan.splines.size() && j < plan.splines[i].covariates.size())
            return plan.splines[i].covariates[j].name;
        return "x" + std::to_string(j + 1);
    };
    int written = 0;
    for (ComponentCurve &c : parts.curves) {
        c.covariate = covName(c.term, 0);
        c.rug = column(c.covariate);
        const std::string stem =
            set.path("s" + std::to_string(c.term) + "_" + safeName(c.covariate));
        std::string csv = c.covariate + ",component,lower,upper\n";
        for (size_t i = 0; i < c.x.size(); ++i)
            csv += csvNumber(c.x[i]) + "," + csvNumber(c.fit[i]) + "," + csvNumber(c.lower[i]) +
                   "," + csvNumber(c.upper[i]) + "\n";
        if (!writeFileAtomic(stem + ".csv", csv, &err) || !plotCurve(c, stem, &err))
            return inputError(set.named(err));
        set.wrote();
        ++written;
    }
    for (ComponentSurface &s : parts.surfaces) {
        s.covariate1 = covName(s.term, 0);
        s.covariate2 = covName(s.term, 1);
        s.px = column(s.covariate1);
        s.py = column(s.covariate2);
        const std::string stem = set.path("s" + std::to_string(s.term) + "_" +
                                          safeName(s.covariate1) + "_" + safeName(s.covariate2));
        std::string csv = s.covariate1 + "," + s.covariate2 + ",component\n";
        for (size_t i = 0; i < s.x1.size(); ++i)
            csv += csvNumber(s.x1[i]) + "," + csvNumber(s.x2[i]) + "," + csvNumber(s.fit[i]) + "\n";
        if (!writeFileAtomic(stem + ".csv", csv, &err) || !plotSurface(s, stem, &err))
            return inputError(set.named(err));
        set.wrote();
        ++written;
    }
    *count = written;
    return 0;
}

int writeScores(const FitArgs &a, const CsvData &score, const FitOutcome &r,
                const std::vector<std::string> &items) {
    std::string csv;
    const auto &cols = score.table.columns;
    for (size_t j = 0; j < cols.size(); ++j) csv += (j ? "," : "") + csvField(cols[j].name);
    for (const std::string &it : items) csv += (cols.empty() ? "" : ",") + csvField(it);
    csv += "\n";
    for (size_t i = 0; i < score.table.rows(); ++i) {
        for (size_t j = 0; j < cols.size(); ++j) {
            if (j) csv += ",";
            csv += cols[j].isText ? csvField(cols[j].texts[i]) : csvNumber(cols[j].numbers[i]);
        }
        for (size_t k = 0; k < items.size(); ++k)
            csv += (cols.empty() && k == 0 ? "" : ",") + csvNumber(r.scores[i][k]);
        csv += "\n";
    }
    if (a.scoreOut.empty()) {
        std::fputs(csv.c_str(), stdout);
        return 0;
    }
    std::string err;
    if (!writeFileAtomic(a.scoreOut, csv, &err)) return inputError(err);
    return 0;
}

const char *severityWord(int64_t s) {
    return s >= QV_SEV_ERROR ? "ERROR" : s == QV_SEV_WARNING ? "WARNING" : "NOTE";
}

// One process's part in a run under mpirun (rank 0 the coordinator, 1..N-1 the data nodes).
struct Distributed {
    int32_t rank = 0, size = 1;
    std::function<int(int)> agree;                 // the largest of the processes' codes
    std::function<std::string(std::string)> share; // rank 0's text on every process
    PartChannel parts;
    NodeRun node;
};

// A path with "%r" standing for the rank. The pattern must hold "%r" once and no other '%', so
// that the file of each rank differs from the pattern only by its number.
bool rankPath(const std::string &pattern, int32_t rank, std::string *path, std::string *error) {
    const size_t at = pattern.find("%r");
    if (at == std::string::npos || pattern.find("%r", at + 2) != std::string::npos ||
        pattern.find('%', at + 2) != std::string::npos || pattern.find('%') != at) {
        *error = "--data-pattern '" + pattern + "' must hold %r exactly once and no other %";
        return false;
    }
    *path = pattern.substr(0, at) + std::to_string(rank) + pattern.substr(at + 2);
    return true;
}

// The data of a fit in one process: DATA (--data-pattern needs a run across processes).
bool readData(const FitArgs &a, CsvData *data, std::string *err) {
    if (!a.dataPattern.empty()) {
        *err = "--data-pattern needs a run under mpirun with at least 2 processes";
        return false;
    }
    if (a.data.empty()) {
        *err = "no data: give DATA (or --data-pattern under mpirun)";
        return false;
    }
    return readCsv(a.data, RowRange{a.firstRow, a.rowCount}, data, err, a.eo.threads);
}

// The rows [from, from + count) of a table's columns.
CsvData rowsOf(const CsvData &in, size_t from, size_t count) {
    CsvData out;
    out.firstText = in.firstText;
    out.firstTextRow = in.firstTextRow;
    out.numberFields = in.numberFields;
    out.otherFields = in.otherFields;
    out.totalRows = in.totalRows;
    for (const QVRefColumn &c : in.table.columns) {
        QVRefColumn k;
        k.name = c.name;
        k.isText = c.isText;
        if (c.isText)
            k.texts.assign(c.texts.begin() + static_cast<long>(from),
                           c.texts.begin() + static_cast<long>(from + count));
        else
            k.numbers.assign(c.numbers.begin() + static_cast<long>(from),
                             c.numbers.begin() + static_cast<long>(from + count));
        out.table.columns.push_back(std::move(k));
    }
    return out;
}

// A data node's contiguous slice of the rows.
CsvData sliceOf(const CsvData &in, const Distributed &d) {
    const QVClusterSplit s =
        qvClusterSplitSlices(static_cast<int64_t>(in.table.rows()), d.size - 1);
    const std::vector<int64_t> &mine = s.rows[static_cast<size_t>(d.rank)];
    return rowsOf(in, mine.empty() ? 0 : static_cast<size_t>(mine.front()), mine.size());
}

// A data node's contiguous slice of the rows of `path`, the coordinator nothing. A slice of a
// regular file is its share of the file's bytes, parsed alone (*asText then reads it again
// with columns as text); with a row range, or from a pipe, the rows are read whole and the
// slice taken.
bool readShare(const std::string &path, const RowRange &range, const Distributed &d, CsvData *data,
               ReadAsText *asText, std::string *err) {
    std::error_code ec;
    if (range.first == 0 && range.count < 0 && std::filesystem::is_regular_file(path, ec)) {
        ByteRange share;
        share.part = std::max(d.rank, 1) - 1;
        share.parts = d.size - 1;
        *asText = [path, share](const std::vector<std::string> &names, CsvData *part,
                                std::string *error) {
            *part = CsvData{};
            return readCsvBytes(path, share, part, error, 0, names);
        };
        return d.rank == 0 || readCsvBytes(path, share, data, err);
    }
    if (d.rank == 0) return true;
    CsvData whole;
    if (!readCsv(path, range, &whole, err)) return false;
    *data = sliceOf(whole, d);
    return true;
}

// This process's own part of the data of a run in parts: a data node's file of --data-pattern
// or its contiguous slice of DATA, the coordinator nothing. False with *err on an argument
// or read error. *source names the part's file. A slice is read by readShare.
bool readPart(const FitArgs &a, const Distributed &d, CsvData *data, std::string *source,
              ReadAsText *asText, std::string *err) {
    if (!a.dataPattern.empty()) {
        if (!a.data.empty()) {
            *err = "give DATA or --data-pattern, not both";
            return false;
        }
        if (a.firstRow != 0 || a.rowCount >= 0) {
            *err = "--first-row and --rows do not apply to --data-pattern";
            return false;
        }
        if (!rankPath(a.dataPattern, std::max(d.rank, 1), source, err)) return false;
        if (d.rank == 0) return true;
        if (!std::filesystem::exists(*source)) {
            *err = *source + ": no such file (the data of rank " + std::to_string(d.rank) +
                   " under --data-pattern)";
            return false;
        }
        return readCsv(*source, RowRange{}, data, err);
    }
    if (a.data.empty()) {
        *err = "no data: give DATA (or --data-pattern under mpirun)";
        return false;
    }
    *source = a.data;
    return readShare(a.data, RowRange{a.firstRow, a.rowCount}, d, data, asText, err);
}

// The scoring rows of a run in parts, on every process once the levels are agreed: each data
// node reads its share of the score file (the coordinator none) and appends its rows to its
// part. A level of a classification variable that no part's fit rows have makes the row's
// scores missing, as in the fit alone; the coordinator's *note counts such rows over every
// part. False with *error, the same on every process.
bool appendScoreShare(const FitArgs &a, const Distributed &d, const ModelPlan &plan,
                      const QVRefPartCoding &coding, CsvData *data, CsvData *score,
                      std::string *note, std::string *error) {
    std::string own;
    ReadAsText asText;
    readShare(a.scoreData, RowRange{}, d, score, &asText, &own);
    if (!agreeColumns(d.parts, own, a.scoreData, static_cast<bool>(asText), score, error, asText))
        return false;
    UnseenLevels unseen;
    const bool appended = appendScoreRows(data, *score, plan, a.scoreData, error, &unseen, &coding);
    // Every process decides alike from the agreed columns; the exchange keeps them in step
    // whatever happens.
    std::vector<double> counts = {appended ? 0.0 : 1.0, static_cast<double>(unseen.count)};
    if (!sumOverParts(d.parts, &counts, &unseen.first)) {
        *error = "the processes could not exchange their scoring rows";
        return false;
    }
    if (counts[0] > 0) {
        if (appended) *error = a.scoreData + ": another process could not append its rows";
        return false;
    }
    unseen.count = static_cast<int64_t>(counts[1]);
    if (d.rank == 0 && unseen.count > 0) *note = unseenNote(unseen, score->totalRows);
    return true;
}

// Scores of a data node go to its own file: %r in the path stands for the rank, else
// ".<rank>" is appended.
std::string nodeScorePath(const std::string &path, int32_t rank) {
    const size_t at = path.find("%r");
    if (at != std::string::npos)
        return path.substr(0, at) + std::to_string(rank) + path.substr(at + 2);
    return path + "." + std::to_string(rank);
}

// One fit command's state, from the reading of its rows to its outputs.
struct FitRun {
    FitArgs &a;
    Distributed *dist;
    bool coordinator, inParts;
    std::string who; // "rank N: " before a data node's messages
    CsvData data, scoreData;
    std::vector<int32_t> rankOfRow; // a run in parts: every row's process
    Formula formula;
    ModelPlan plan;
    ScoreRequest req;
    std::string err, unseenText;
    size_t fitRows = 0; // the data's rows before any scoring rows
    QVRefPartCoding coding;
    FitRun(FitArgs &args, Distributed *d)
        : a(args), dist(d), coordinator(!d || d->rank == 0), inParts(d && d->size > 1),
          who(d && d->rank > 0 ? "rank " + std::to_string(d->rank) + ": " : std::string()) {}
    bool scoring() const { return !a.scoreData.empty() || a.scoreFit; }
};

// The rows of the fit: alone all of DATA; a run across processes reads in parts, each data
// node its own rows and the coordinator none, and the processes agree the columns.
bool readFitRows(FitRun &run) {
    const FitArgs &a = run.a;
    if (run.inParts) {
        std::string own, source;
        ReadAsText asText;
        readPart(a, *run.dist, &run.data, &source, &asText, &own);
        if (!agreeColumns(run.dist->parts, own, source, !a.dataPattern.empty() || asText, &run.data,
                          &run.err, asText))
            return false;
        run.rankOfRow.assign(run.data.table.rows(), run.dist->rank);
    } else if (!readData(a, &run.data, &run.err)) {
        return false;
    }
    if ((run.inParts ? static_cast<size_t>(run.data.totalRows) : run.data.table.rows()) == 0) {
        run.err = (a.data.empty() ? a.dataPattern : a.data) + ": no data rows";
        return false;
    }
    return true;
}

// The model of --model and the model options over the fit's rows.
bool planFit(FitRun &run) {
    FitArgs &a = run.a;
    if (!parseFormula(a.model, &run.formula, &run.err)) {
        run.err = "--model: " + run.err;
        return false;
    }
    if (!checkSplines(run.formula, a.mo.defaultDim, &run.err)) return false;
    a.mo.distCode = kDists.at(a.dist);
    a.mo.classVars = a.classes;
    for (const std::string &t : a.splineTables) a.mo.tableFlags |= kSplineTables.at(t);
    if (!planModel(run.formula, a.mo, run.data, &run.plan, &run.err)) return false;
    run.fitRows = run.data.table.rows();
    return true;
}

// The scoring rows and the scoring request. Alone the rows of --score are appended to the
// data here; in parts they are read once the processes agree the levels (appendScoreShare).
bool prepareScoring(FitRun &run, Progress &progress) {
    const FitArgs &a = run.a;
    if (a.scoreFit && !a.scoreData.empty()) {
        run.err = "give --score FILE or --score-fit, not both";
        return false;
    }
    if (run.scoring() && run.inParts && a.scoreOut.empty()) {
        run.err = std::string(a.scoreFit ? "--score-fit" : "--score") +
                  " under mpirun needs --score-out (each data node writes its own file)";
        return false;
    }
    if (!a.scoreData.empty() && !run.inParts) {
        progress.stage("reading " + a.scoreData);
        if (!readCsv(a.scoreData, RowRange{}, &run.scoreData, &run.err)) return false;
        UnseenLevels unseen;
        if (!appendScoreRows(&run.data, run.scoreData, run.plan, a.scoreData, &run.err, &unseen))
            return false;
        if (unseen.count > 0)
            run.unseenText = unseenNote(unseen, static_cast<int64_t>(run.scoreData.table.rows()));
        run.req.firstRow = static_cast<int64_t>(run.fitRows);
    } else if (a.scoreFit) {
        run.scoreData = run.data;
        run.req.firstRow = 0;
    }
    return !run.scoring() || scoreRequest(a, run.plan, &run.req, &run.err);
}

// The end of a run across processes after a step that every process took: the agreed code,
// with the coordinator's message.
int endInParts(FitRun &run, Progress &progress) {
    progress.clear();
    if (run.coordinator) std::fprintf(stderr, "qvdrive: %s\n", run.err.c_str());
    return run.dist->agree(kExitInput);
}

// The verdict on the input, `rc` this process's: alone, an input error ends the command; across
// processes every process takes part, failed or not, so that none is left waiting for
// another, and in parts the processes then agree the levels, append the scoring rows and
// assign the rows. False when the command ends, with *exit its code.
bool agreeInput(FitRun &run, Progress &progress, int rc, int *exit) {
    Distributed *dist = run.dist;
    if (!dist) {
        if (rc == 0) return true;
        progress.clear();
        *exit = inputError(run.err);
        return false;
    }
    // Rank 0's message stands for all; a process that alone failed says so itself.
    const std::string first = dist->share(run.coordinator ? run.err : std::string());
    const int agreed = dist->agree(rc);
    if (agreed != 0) {
        progress.clear();
        if (rc != 0 && (run.coordinator || first.empty()))
            std::fprintf(stderr, "qvdrive: %s%s\n", run.who.c_str(), run.err.c_str());
        *exit = agreed;
        return false;
    }
    if (run.inParts) {
        if (!agreeCoding(dist->parts, run.data.table, run.plan.spec, &run.coding, &run.err)) {
            *exit = endInParts(run, progress);
            return false;
        }
        if (!run.a.scoreData.empty()) {
            if (!appendScoreShare(run.a, *dist, run.plan, run.coding, &run.data, &run.scoreData,
                                  &run.unseenText, &run.err)) {
                *exit = endInParts(run, progress);
                return false;
            }
            run.req.firstRow = static_cast<int64_t>(run.fitRows);
            run.rankOfRow.resize(run.data.table.rows(), dist->rank);
        }
        dist->node.part = &run.coding;
        dist->node.sumCounts = [dist](std::vector<double> *c) {
            return sumOverParts(dist->parts, c);
        };
    }
    dist->node.split = qvClusterSplitAssign(run.rankOfRow, dist->size);
    return true;
}

// The engine options of the command's flags.
void setEngineOptions(FitArgs &a) {
    EngineOptions &eo = a.eo;
    eo.linkCode = kLinks.at(a.link);
    eo.criterion = kCriteria.at(a.criterion);
    eo.fitRoute = kRoutes.at(a.route);
    eo.scaleMethod = kScaleMethods.at(a.scaleMethod);
    eo.testMethod = kTests.at(a.test);
    eo.eigenMethod = kEigen.at(a.eigen);
    eo.gamma = orMissing(a.gamma);
    eo.scaleStart = orMissing(a.scaleStart);
    eo.scaleLower = orMissing(a.scaleLower);
    eo.scaleUpper = orMissing(a.scaleUpper);
    eo.scaleFixed = orMissing(a.scaleFixed);
    eo.tweediePower = orMissing(a.power);
    QVADDOptimizerSettings &os = eo.optimizer;
    for (auto [value, slot] : {std::pair{&a.maxIter, &os.maxIter},
                               {&a.fconv, &os.fconv},
                               {&a.absFconv, &os.absFconv},
                               {&a.gconv, &os.gconv},
                               {&a.absgconv, &os.absgconv},
                               {&a.xconv, &os.xconv},
                               {&a.absxconv, &os.absxconv},
                               {&a.absconv, &os.absconv},
                               {&a.instep, &os.instep},
                               {&a.smoothMaxIter, &os.smoothMaxIter},
                               {&a.smoothFconv, &os.smoothFconv},
                               {&a.smoothAbsFconv, &os.smoothAbsFconv},
                               // The search's further tolerances, in the order of its
                               // settings: absconv, absgconv, absxconv, xconv, gconv.
                               {&a.smoothAbsconv, &os.smoothSet[0]},
                               {&a.smoothAbsgconv, &os.smoothSet[1]},
                               {&a.smoothAbsxconv, &os.smoothSet[2]},
                               {&a.smoothXconv, &os.smoothSet[3]},
                               {&a.smoothGconv, &os.smoothSet[4]}})
        *slot = orMissing(*value);
    eo.flags = (a.noHistories ? 0u : QVADD_OPT_HISTORIES) |
               (a.covariance ? QVADD_OPT_COVARIANCE : 0u) |
               (a.splineRows ? QVADD_OPT_SPLINE_ROWS : 0u) |
               (a.columnTasks ? QVADD_OPT_COLUMN_TASKS : 0u) |
               (a.skipMissingPoints ? QVADD_OPT_SKIP_MISSING_POINTS : 0u) |
               (a.sparseA ? QVADD_OPT_SPARSE_A : 0u) | (a.sparseB ? QVADD_OPT_SPARSE_B : 0u);
}

// The plots' rug in a run in parts: the spline covariates of every data node's rows, on the
// coordinator (every process takes part, whatever its fit's outcome).
CsvData collectRug(const FitRun &run, FitOutcome *r) {
    CsvData rug;
    if (!run.inParts || run.a.plotDir.empty()) return rug;
    std::vector<std::string> names;
    for (const auto &sp : run.plan.splines)
        for (const auto &c : sp.covariates)
            if (std::find(names.begin(), names.end(), c.name) == names.end())
                names.push_back(c.name);
    if (!collectColumns(run.dist->parts, run.data.table, run.fitRows, names, &rug) &&
        r->failure.empty())
        r->failure = "the data of the plots could not be handed to the coordinator";
    return rug;
}

// The engine's messages: warnings and errors always, notes unless quiet; a data node's
// errors only. Then the driver's notes on the rows.
void printMessages(const FitRun &run, const FitOutcome &r) {
    std::set<std::string> shown;
    for (const JournalLine &l : r.journal) {
        if (l.severity < QV_SEV_NOTE || (run.a.quiet && l.severity < QV_SEV_WARNING)) continue;
        if (!run.coordinator && l.severity < QV_SEV_ERROR) continue;
        const std::string line = run.who + severityWord(l.severity) + ": " + l.text;
        if (!shown.insert(line).second) continue;
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    const std::string leftOut = rowAccountNote(r.rows, run.plan.spec.response);
    if (run.coordinator && !r.inputError && !leftOut.empty())
        std::fprintf(stderr, "qvdrive: note: %s\n", leftOut.c_str());
    if (!r.inputError && !run.unseenText.empty())
        std::fprintf(stderr, "qvdrive: note: %s\n", run.unseenText.c_str());
}

// The tables on standard output (--quiet: the fit statistics only), each with the file it is
// saved to.
void printTables(const FitArgs &a, const FitOutcome &r, const std::vector<Table> &tables) {
    const bool saved = !a.outDir.empty() && !r.inputError;
    const std::vector<std::string> files =
        saved ? tableFiles(a.outDir, tables) : std::vector<std::string>(tables.size());
    for (size_t i = 0; i < tables.size(); ++i) {
        const Table &t = tables[i];
        if (a.quiet && t.name != "FitStatistics") continue;
        std::printf("%s\n", formatTable(t, static_cast<size_t>(a.maxRows), files[i]).c_str());
    }
}

// A run that returned 0 after an optimizer that did not converge has no estimates.
void failUnconverged(FitOutcome *r) {
    if (!r->failure.empty()) return;
    for (const Table &t : r->tables) {
        const int st = t.column("Status"), why = t.column("Reason");
        if (t.name != "ConvergenceStatus" || st < 0 || t.rows.empty()) continue;
        const double code = t.number(0, st);
        if (code == 0.0) continue;
        const auto *reason =
            why >= 0 ? std::get_if<std::string>(&t.rows[0][static_cast<size_t>(why)]) : nullptr;
        r->failure =
            "the fit did not converge: " + (reason ? *reason : "status " + formatNumber(code));
    }
}

// The scores: alone to --score-out (or standard output); in parts each data node its own
// rows, in their order, to a file of its own, the coordinator none.
int writeRunScores(const FitRun &run, const FitOutcome &r) {
    if (!run.dist || run.dist->size < 2) return writeScores(run.a, run.scoreData, r, run.req.names);
    if (run.coordinator) return 0;
    FitArgs own = run.a;
    own.scoreOut = nodeScorePath(run.a.scoreOut, run.dist->rank);
    return writeScores(own, run.scoreData, r, run.req.names);
}

// The output sets of the fit: tables, plots and scores. Input errors leave no output; a failed
// fit saves what it delivered, marked failed. The command's exit code.
int saveOutputs(FitRun &run, const FitOutcome &r, const std::vector<Table> &tables,
                const CsvData &rug) {
    const FitArgs &a = run.a;
    const bool saveTables = run.coordinator && !a.outDir.empty() && !r.inputError;
    OutputSet tableSet(a.outDir), plotSet(a.plotDir);
    std::fflush(stdout);
    if (!r.failure.empty()) {
        std::string got;
        for (const Table &t : r.tables) got += (got.empty() ? "" : ", ") + t.name;
        std::fprintf(stderr, "qvdrive: %s%s\n", run.who.c_str(), r.failure.c_str());
        if (!r.inputError && run.coordinator)
            std::fprintf(stderr, "qvdrive: the engine delivered %s\n",
                         got.empty() ? "no tables" : ("only: " + got).c_str());
        if (saveTables && writeTables(tableSet, tables, false) == 0 &&
            !tableSet.commit("tables.json", &run.err))
            inputError(run.err);
        return r.inputError ? kExitInput : kExitFit;
    }
    int rc = 0, plotted = -1;
    if (run.coordinator && !a.plotDir.empty())
        rc = run.inParts ? writePlots(plotSet, r.tables, rug, run.plan,
                                      static_cast<size_t>(rug.totalRows), &plotted)
                         : writePlots(plotSet, r.tables, run.data, run.plan, run.fitRows, &plotted);
    if (rc == 0 && r.scored) rc = writeRunScores(run, r);
    // Both sets are made before either is moved into place: the tables say "fitted" only
    // beside whole plots (and scores).
    const int staged = saveTables ? writeTables(tableSet, tables, rc == 0 && r.status == 0) : 0;
    if (rc == 0) rc = staged;
    if (rc == 0 && plotted >= 0) {
        if (!plotSet.commit("", &run.err))
            rc = inputError(run.err);
        else
            std::fprintf(stderr, "qvdrive: %d component plot%s written to %s\n", plotted,
                         plotted == 1 ? "" : "s", a.plotDir.c_str());
    }
    if (saveTables && staged == 0 && !tableSet.commit("tables.json", &run.err))
        rc = inputError(run.err);
    return rc;
}

int runFitCommand(FitArgs &a, Distributed *dist = nullptr) {
    FitRun run(a, dist);
    Progress progress(run.coordinator && isatty(STDERR_FILENO) && !a.quiet);
    progress.stage("reading " + (a.data.empty() ? a.dataPattern : a.data));
    int rc = readFitRows(run) && planFit(run) && prepareScoring(run, progress) ? 0 : kExitInput;
    if (rc == 0) dropUnusedColumns(run.plan, &run.data);
    if (!agreeInput(run, progress, rc, &rc)) return rc;
    setEngineOptions(a);
    run.req.alpha = a.eo.alpha;

    QVHost *host = makeHost(a.eo.threads);
    if (!host) {
        progress.clear();
        std::fprintf(stderr, "qvdrive: %sthe host could not be made\n", run.who.c_str());
        return dist ? dist->agree(kExitFit) : kExitFit;
    }
    // The fit takes over the columns; the plots' rug needs the spline covariates after it.
    std::vector<std::string> keep;
    if (!a.plotDir.empty())
        for (const QVRefSplineCov &c : run.plan.spec.splineCovs) keep.push_back(c.name);
    FitOutcome r =
        runFit(host, &run.data, keep, run.plan, a.mo, a.eo, run.coordinator && !a.plotDir.empty(),
               run.scoring() ? &run.req : nullptr, &progress, dist ? &dist->node : nullptr);
    progress.clear();
    const CsvData rug = collectRug(run, &r);
    printMessages(run, r);
    const std::vector<Table> tables = tablesWithRows(r);
    if (run.coordinator) printTables(a, r, tables);
    failUnconverged(&r);
    rc = saveOutputs(run, r, tables, rug);
    const int64_t left = qvHostDestroy(host);
    if (left != 0)
        std::fprintf(stderr, "qvdrive: %swarning: %" PRId64 " host objects were left alive\n",
                     run.who.c_str(), left);
    return dist ? dist->agree(rc) : rc;
}

#ifdef QVDRIVE_HAVE_MPI
// Open MPI's launcher tells each process its place in the run.
bool underMpirun() {
    return std::getenv("OMPI_COMM_WORLD_SIZE") != nullptr || std::getenv("PMIX_RANK") != nullptr;
}

// The fit as one process of a run under mpirun.
int runDistributed(int *argc, char ***argv, FitArgs &a) {
    QVMpiConfig mc;
    mc.timeoutMs = a.mpiTimeoutMs;
    mc.tracePath = a.tracePath;
    mc.checkSequence = a.mpiNoCheck ? 0 : 1;
    if (a.mpiKill.size() == 2) {
        mc.faultRank = static_cast<int32_t>(a.mpiKill[0]);
        mc.killAtExchange = a.mpiKill[1];
    }
    QVStatus status = 0;
    QVMpi *mpi = qvMpiInit(argc, argv, mc, &status);
    if (!mpi) {
        std::fprintf(stderr, "qvdrive: MPI could not be started (status 0x%08" PRIX32 ")\n",
                     status);
        return kExitFit;
    }
    Distributed d;
    d.rank = qvMpiRank(mpi);
    d.size = qvMpiSize(mpi);
    d.agree = [mpi](int code) {
        QVStatus agreed = static_cast<QVStatus>(code);
        if (qvMpiAgree(mpi, static_cast<QVStatus>(code), &agreed) != QV_OK) return kExitFit;
        return static_cast<int>(agreed);
    };
    d.share = [mpi](std::string text) {
        if (qvMpiShare(mpi, &text) != QV_OK) text = "the processes could not exchange";
        return text;
    };
    d.parts.rank = d.rank;
    d.parts.size = d.size;
    d.parts.gather = [mpi](const std::string &mine, std::vector<std::string> *all) {
        return qvMpiGather(mpi, mine, all) == QV_OK;
    };
    d.parts.collect = [mpi](const std::string &mine, std::vector<std::string> *all) {
        return qvMpiCollect(mpi, mine, all) == QV_OK;
    };
    d.parts.chainIn = [mpi](std::string *b) { return qvMpiChainIn(mpi, b) == QV_OK; };
    d.parts.chainOut = [mpi](std::string *b) { return qvMpiChainOut(mpi, b) == QV_OK; };
    d.node.rank = d.rank;
    d.node.mode = qvMpiMode(mpi);
    d.node.channel = d.node.mode == QVADD_MODE_LOCAL ? nullptr : mpi;
    d.node.attach = [mpi](QVADDInstance *inst) { return qvMpiAttach(mpi, inst); };
    d.node.detach = [mpi](QVADDInstance *inst) { qvMpiDetach(mpi, inst); };
    const int rc = runFitCommand(a, &d);
    return qvMpiFinish(mpi, rc);
}
#endif

// The module's identity, as the engine reports it.
int runVersion(const std::string &path) {
    QVHost *host = qvHostCreate();
    if (!host) return inputError("no host");
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    int rc = 0;
    if (!module) {
        std::fprintf(stderr, "qvdrive: cannot load the engine %s: %s\n", path.c_str(), dlerror());
        rc = kExitInput;
    } else {
        auto extver = reinterpret_cast<QVADDExtverFn>(dlsym(module, "qvextver"));
        auto vercn1 = reinterpret_cast<QVADDVercn1Fn>(dlsym(module, "qvvercn1"));
        if (!extver || !vercn1) {
            std::fprintf(stderr, "qvdrive: %s lacks qvextver or qvvercn1\n", path.c_str());
            rc = kExitInput;
        } else {
            int64_t major = -1, minor = -1;
            extver(host, &major, &minor);
            QVADDVersionRecord rec;
            std::memset(&rec, 0, sizeof rec);
            vercn1(reinterpret_cast<uint64_t *>(&rec));
            auto text = [](const char *s) { return s ? s : "(none)"; };
            std::printf("engine:     %s\n", path.c_str());
            std::printf("interface:  %" PRId64 ".%" PRId64 "\n", major, minor);
            std::printf("product:    %s\n", text(rec.productVersion));
            std::printf("component:  %s\n", text(rec.component));
            std::printf("build date: %s\n", text(rec.buildDate));
        }
        dlclose(module);
    }
    qvHostDestroy(host);
    return rc;
}

} // namespace

// Fontconfig (reached through PLplot and cairo by the plots) keeps its caches for the life of
// the process and frees them at no exit: LeakSanitizer, in a build with it, leaves that one
// library's blocks out of its report.
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

int main(int argc, char **argv) {
    CLI::App app{"qvdrive: fit generalized additive models with the qvadd engine.\n"
                 "  qvdrive fit DATA.csv --model \"y ~ x1 + c(g) + s(x2)\" --dist poisson\n"
                 "  qvdrive version"};
    app.require_subcommand(1);
    app.fallthrough();
    std::string engine = QVDRIVE_DEFAULT_ENGINE;
    app.add_option("--engine", engine, "the engine module to load")->capture_default_str();
    FitArgs fa;
    CLI::App *fit = app.add_subcommand("fit", "fit a model to a CSV file");
    addFitOptions(fit, fa);
    CLI::App *version = app.add_subcommand("version", "show the engine module's version");
    if (argc > 1 && argv[1][0] != '-' && std::strcmp(argv[1], "fit") != 0 &&
        std::strcmp(argv[1], "version") != 0)
        return inputError(std::string("unknown command '") + argv[1] +
                          "' (commands: fit, version)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::string what = e.what();
        for (char &c : what)
            if (c == '\n') c = ' ';
        std::fprintf(stderr, "qvdrive: %s (see qvdrive --help, qvdrive fit --help)\n",
                     what.c_str());
        return kExitInput;
    }
    fa.eo.enginePath = engine;
    if (version->parsed()) return runVersion(engine);
    std::string bad;
    if (!checkOptions(fa, &bad)) return inputError(bad);
#ifdef QVDRIVE_HAVE_MPI
    if (underMpirun()) return runDistributed(&argc, &argv, fa);
#endif
    if (!fa.tracePath.empty() || !fa.mpiKill.empty())
        return inputError("--trace applies to runs under mpirun");
    return runFitCommand(fa);
}
