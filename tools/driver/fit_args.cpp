// The fit command's options: names, ranges, help text; the checks between them; the engine
// options they make.
#include "fit_args.h"

#include <csignal>
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cfloat>
#include <cstdio>
#include <set>
#include <thread>

#include "output_sets.h"
#include "qvmissing.h"

namespace qvdrive {

void writeText(std::FILE *out, const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), out);
}

void sayLine(const std::string &line) {
    std::string text = "qvdrive: ";
    for (char c : line) text += c == '\0' ? std::string("\\0") : std::string(1, c);
    writeText(stderr, text + "\n");
}

int inputError(const std::string &why) {
    sayLine(why);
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
const std::map<std::string, uint32_t> kScaleMethods = {{"none", QVADD_SCALE_LIKELIHOOD},
                                                       {"pearson", QVADD_SCALE_PEARSON},
                                                       {"deviance", QVADD_SCALE_DEVIANCE}};
const std::map<std::string, uint32_t> kTests = {{"wald", 0}, {"wood", 1}, {"wood0", 2}};
const std::map<std::string, uint32_t> kEigen = {{"lanczos-quiet", QVADD_EIGEN_LANCZOS_QUIET},
                                                {"lanczos-fallback", QVADD_EIGEN_LANCZOS_FALLBACK},
                                                {"dense", QVADD_EIGEN_DENSE},
                                                {"zeigen2", QVADD_EIGEN_ZEIGEN2},
                                                {"lanczos-stop", QVADD_EIGEN_LANCZOS_STOP}};
const std::map<std::string, uint32_t> kScoreItems = {
    {"xbeta", QVADD_SCORE_XBETA}, {"pred", QVADD_SCORE_PRED},   {"lower", QVADD_SCORE_LOWER},
    {"upper", QVADD_SCORE_UPPER}, {"resid", QVADD_SCORE_RESID}, {"pearson", QVADD_SCORE_PEARS},
    {"stdp", QVADD_SCORE_STDXB}};
const std::map<std::string, uint32_t> kSplineTables = {
    {"details", 0x1}, {"knots", 0x4},         {"penalty", 0x8}, {"eigval", 0x20},
    {"eigvec", 0x40}, {"usedpenalty", 0x200}, {"all", 0x26D}};

namespace {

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
// A path option given as "" (an unset shell variable, say) names no file: refused.
const CLI::Validator kPath(
    [](std::string &text) -> std::string {
        return text.empty() ? "an empty path names no file or folder" : std::string();
    },
    "");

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

} // namespace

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
    fit->add_option("--weight", a.mo.weight,
                    "weight variable w: the dispersion phi/w (normal, inverse Gaussian, Tweedie), "
                    "the shape nu w (gamma), a factor of the row's log likelihood (binary, "
                    "binomial, Poisson), k/w (negative binomial: not a prior weight there; "
                    "--freq repeats a row)");
    fit->add_option("--freq", a.mo.freq, "frequency variable");
    fit->add_option("--offset", a.mo.offset, "offset variable");
    fit->add_option("--trials", a.mo.trials,
                    "trials variable (binomial events/trials; no other distribution takes one)");
    fit->add_option("--event", a.mo.eventLevel,
                    "event of a binary response: a level of a text response (default: the last "
                    "level), 0 or 1 for a numeric one (default: 1)");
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
                    "under mpirun: every process sends the others a heartbeat (every time-out / "
                    "8, at most 250 ms, also between the 1 MiB pieces of a large exchange); a "
                    "process that none comes from for this long, or processes that all wait "
                    "this long on one another, fail the run (at least 1000)")
        ->check(inSpan(whole(1000, 86400000)))
        ->capture_default_str();
    fit->add_flag("--mpi-no-check", a.mpiNoCheck,
                  "under mpirun: do not check at each exchange that every process is at the "
                  "same exchange (the check names the first that differs instead of a hang)");
    fit->add_option("--mpi-kill", a.mpiKill, "")->delimiter(',')->expected(2)->group("");
    // Tests: the process sends itself SIGTERM after this many files of its output sets.
    fit->add_option("--term-after-files", gTermAfterFiles, "")->group("");
    fit->add_option("--count-reads", gReadCountPath, "")->group("");
    fit->add_option("--kill-when-staged", gKillWhenStaged, "")->group("");
    // Tests: the most bytes of a pipe given as data that are read into memory.
    fit->add_option("--stream-limit", gStreamLimitBytes, "")->group("");
    // Tests: SIGTERM while the scores file is written, its temporary file whole.
    fit->add_flag("--term-in-scores", gTermInGuardedFile, "")->group("");
    // Tests: the signal those two raise instead of SIGTERM.
    fit->add_option("--test-signal", gTestSignal, "")
        ->check(CLI::IsMember({SIGTERM, SIGINT}))
        ->group("");
    fit->add_option("--power", a.power, "fixed Tweedie power (default: estimated)")
        ->check(inSpan(kTweediePowers));
    fit->add_option("--scale", a.scaleFixed,
                    "fixed family parameter: the dispersion phi (normal, igaussian, tweedie), "
                    "the gamma shape 1/phi or the negative-binomial k (default: estimated)")
        ->check(inSpan(above(0)));
    fit->add_option("--scale-start", a.scaleStart,
                    "start of the dispersion, gamma shape or k search")
        ->check(inSpan(atLeast(0)));
    fit->add_option(
           "--scale-lower", a.scaleLower,
           "lower bound of the dispersion, gamma shape or k search (default: a dispersion's is "
           "1e-30 of the response's variance in its units; see the README)")
        ->check(inSpan(atLeast(0)));
    fit->add_option(
           "--scale-upper", a.scaleUpper,
           "upper bound of the dispersion, gamma shape or k search (default: none; the gamma "
           "shape's 1e8 over the mean weight)")
        ->check(inSpan(closed(0, INFINITY)));
    fit->add_option("--scale-method", a.scaleMethod,
                    "moment estimate of the dispersion (gamma: of 1/shape) in place of its "
                    "likelihood fit, over the residual degrees of freedom (normal, gamma, "
                    "igaussian, tweedie with --power)")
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
    fit->add_flag("--sparse-a", a.sparseA,
                  "dense cross products of the parametric effects, whatever their sizes");
    fit->add_flag("--sparse-b", a.sparseB,
                  "sparse cross products of the parametric effects (wins over --sparse-a)");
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
    fit->add_option("--info-variant", a.eo.infoVariant,
                    "ModelInfo text variant (1 or 2; 0: the engine's default)")
        ->check(inSpan(whole(0, 2)))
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
    fit->add_option("--out", a.outDir, "write every table as CSV and all as tables.json here")
        ->check(kPath);
    fit->add_option("--plots", a.plotDir,
                    "write each spline component's plot data (CSV) and picture (PNG, SVG) here")
        ->check(kPath);
    fit->add_option("--score", a.scoreData, "score the rows of this CSV file after the fit")
        ->check(kPath);
    fit->add_option("--score-out", a.scoreOut, "scores CSV (default: stdout)")->check(kPath);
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

namespace {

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

} // namespace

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
    if (a.scaleMethod != "none") {
        std::string why;
        if (a.dist == "binary" || a.dist == "binomial" || a.dist == "poisson")
            why = "the " + a.dist + " distribution has no dispersion to estimate";
        else if (a.dist == "negbin")
            why = "the negative-binomial k is no dispersion; it is fitted by likelihood";
        else if (a.dist == "tweedie" && !a.power)
            why = "an estimated Tweedie power is fitted by likelihood with the dispersion (give "
                  "--power for a moment estimate)";
        else if (a.dist == "tweedie" && a.scaleMethod == "deviance")
            why = "the Tweedie family takes the Pearson moment estimate only";
        if (!why.empty()) {
            *error = "--scale-method " + a.scaleMethod + ": " + why;
            return false;
        }
    }
    // A trials variable and an event level belong to one distribution each: given with another
    // they would change nothing.
    if (!a.mo.trials.empty() && a.dist != "binomial") {
        *error = "--trials " + a.mo.trials + ": only the binomial distribution takes a trials " +
                 "variable (--dist " + a.dist + ")";
        return false;
    }
    if (!a.mo.eventLevel.empty() && a.dist != "binary") {
        *error = "--event " + a.mo.eventLevel + ": only the binary distribution has an event " +
                 "level (--dist " + a.dist + ")";
        return false;
    }
    if (a.scaleLower && a.scaleUpper && *a.scaleLower > *a.scaleUpper) {
        *error = "--scale-lower " + boundText(*a.scaleLower) + " is above --scale-upper " +
                 boundText(*a.scaleUpper);
        return false;
    }
    // The search starts inside its bounds.
    if (a.scaleStart && a.scaleUpper && *a.scaleStart > *a.scaleUpper) {
        *error = "--scale-start " + boundText(*a.scaleStart) + " is above --scale-upper " +
                 boundText(*a.scaleUpper);
        return false;
    }
    if (a.scaleStart && a.scaleLower && *a.scaleStart < *a.scaleLower) {
        *error = "--scale-start " + boundText(*a.scaleStart) + " is below --scale-lower " +
                 boundText(*a.scaleLower);
        return false;
    }
    // Each score item once: a scores file with a column twice could not be read back.
    for (size_t i = 0; i < a.items.size(); ++i)
        if (std::find(a.items.begin(), a.items.begin() + static_cast<long>(i), a.items[i]) !=
            a.items.begin() + static_cast<long>(i)) {
            *error = "--items: '" + a.items[i] + "' is given twice";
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

} // namespace qvdrive
