// Whole runs of the distributed tests, shared by the program that runs under mpirun and the
// tests that compare its results with mode 0 and the in-process cluster: the data sets, the
// splits of their rows over the processes, and one run of an instance (model set-up, the run
// with its "ModelInfo", the first pass and the aliasing, then the objective passes at fixed
// coefficients in place of the fit) with the results the coordinator holds.
#ifndef TEST_HOST_MPI_CASE_H
#define TEST_HOST_MPI_CASE_H

#include <cstdint>
#include <string>
#include <vector>

#include "qvadd.h"
#include "qvadd_instance.h"
#include "qvrefcluster.h"
#include "qvrefdesign.h"

namespace mpicase {

// A data set and its model: "normal" (y on x1, x2), "poisson" (counts on x and a
// classification A with a frequency, rows rejected for a missing response, covariate or
// level spread over the data), "binary" (a classification response on x and A*x, weighted).
struct Case {
    QVRefTable table;
    QVRefModelSpec spec;
    uint32_t distCode = 1;
    uint32_t linkCode = 0;
};
bool makeCase(const std::string &name, int64_t rows, Case *out);

// Splits of n rows over `processes` (rank 0 the coordinator): "slices" (data nodes only),
// "coordinator" (rank 0 holds a slice too), "scatter" (rows dealt round robin over ranks 2..,
// so that rank 1 holds none and the rejected rows fall on every rank that holds any).
bool makeSplit(const std::string &name, int64_t rows, int32_t processes, QVClusterSplit *out);

struct Results {
    QVStatus setupStatus = 0;
    QVStatus runStatus = 0;
    std::vector<std::string> modelInfo; // rows of "ModelInfo", cells joined by " | "
    std::vector<double> cross;          // the first pass's packed cross products
    std::string mask;                   // the kept columns
    double nObs = 0, llConst = 0, loglik = 0, deviance = 0, pearson = 0, scaleStat = 0;
    int32_t nCoef = 0;
    double setupSeconds = 0, passSeconds = 0; // model set-up; the run's passes (not serialized)

    std::string serialize() const;
    static bool parse(const std::string &text, Results *out);
};

// Options of every process of a case (mode and channel are set by the caller).
QVADDOptions caseOptions(QVHost *host, const Case &c, void *design, int32_t threads);

// Installs the result receiver and the frame table, then runs model set-up and the run.
// The instance has its result handle and model description (attributes 13 and 14) and, in
// the distributed modes, its node callbacks. Rank 0's results are the coordinator's. With
// `fit` the run keeps the built-in frame and fits the model (the results then hold the
// statuses and "ModelInfo" only).
void wholeRun(QVADDInstance *instance, Results *out, bool fit = false);
// Releases what wholeRun left registered for the instance.
void forget(QVADDInstance *instance);

} // namespace mpicase

#endif
