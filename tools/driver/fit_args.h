// The fit command's arguments: every option it takes, their ranges and help, the checks
// between them once parsed, and the engine options they make.
#ifndef QVDRIVE_FIT_ARGS_H
#define QVDRIVE_FIT_ARGS_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "formula.h"
#include "model_build.h"
#include "session.h"

namespace CLI {
class App;
}

namespace qvdrive {

inline constexpr int kExitInput = 2;
inline constexpr int kExitFit = 3;

// Writes `text` whole to `out` (a NUL byte in it is written too).
void writeText(std::FILE *out, const std::string &text);
// "qvdrive: " and `line` on standard error as one line, a NUL byte in it shown as \0 (data
// fields may hold one).
void sayLine(const std::string &line);
// Prints "qvdrive: WHY" on standard error; the input error's exit code.
int inputError(const std::string &why);

// The names of the distributions, score items and spline tables, with their codes.
extern const std::map<std::string, uint32_t> kDists, kScoreItems, kSplineTables;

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

void addFitOptions(CLI::App *fit, FitArgs &a);

// The penalty order and basis dimension of each spline term: the order from d/2 + 1 (below,
// no thin-plate basis) up to the largest whose radial constant is a double, and k above the
// order's null space.
bool checkSplines(const Formula &f, int32_t defaultDim, std::string *error);

// Checks between options, once they are parsed: the first fault as one line.
bool checkOptions(FitArgs &a, std::string *error);

// The engine options of the command's flags.
void setEngineOptions(FitArgs &a);

} // namespace qvdrive

#endif
