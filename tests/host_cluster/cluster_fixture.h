// Shared fixture of the cluster tests: the reference host with the engine loaded (from the
// instance tests' fixture), toy data sets and a comparison of two toy runs.
#ifndef TEST_HOST_CLUSTER_FIXTURE_H
#define TEST_HOST_CLUSTER_FIXTURE_H

#include <gtest/gtest.h>

#include "../engine_instance/test_support.h"
#include "qvrefcluster.h"
#include "toy_task.h"

namespace clustertest {

// n rows of k columns. exact: multiples of 2^-8 below 2^12, so that every sum of them is
// exact in any order; otherwise values spread over twelve decades, so that sums depend on
// their order. Keys are integers in [0, n/2).
toy::Data makeData(int64_t n, int32_t k, bool exact, uint32_t seed);

// What a toy run left on the process that holds the results (rank 0).
struct Outcome {
    std::vector<double> sums;
    int32_t totalRows = 0;
    std::vector<uint8_t> histogram;
    std::vector<double> keys;
};

struct ClusterFixture : enginetest::HostFixture {
    // Makes the cluster, runs tasks 8 and 9 once, reads rank 0's results and destroys it.
    // Expects success.
    Outcome runToy(QVClusterConfig cfg);
    // The local mirror of a cluster's split: one process whose worker w holds data node w+1's
    // rows; `workers` is the number of data nodes.
    Outcome runMirror(const toy::Data &data, const QVClusterSplit &split);
};

// Bitwise equality of double vectors.
::testing::AssertionResult sameBits(const std::vector<double> &a, const std::vector<double> &b);

} // namespace clustertest

#endif
