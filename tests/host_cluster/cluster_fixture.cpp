#include "cluster_fixture.h"

#include <cmath>
#include <cstring>
#include <random>

namespace clustertest {

toy::Data makeData(int64_t n, int32_t k, bool exact, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> decade(-6, 6);
    std::uniform_int_distribution<int64_t> grid(-(int64_t(1) << 20), int64_t(1) << 20);
    toy::Data d;
    d.k = k;
    auto value = [&]() {
        return exact ? std::ldexp(static_cast<double>(grid(rng)), -8)
                     : u(rng) * std::pow(10.0, decade(rng));
    };
    for (int64_t i = 0; i < n * k; ++i) d.x.push_back(value());
    const int64_t keyRange = std::max<int64_t>(n / 2, 1);
    std::uniform_int_distribution<int64_t> key(0, keyRange - 1);
    for (int64_t i = 0; i < n; ++i) d.keys.push_back(static_cast<double>(key(rng)));
    // Coefficients: powers of two keep exact data exact.
    std::uniform_int_distribution<int> e2(-2, 2);
    for (int32_t j = 0; j < k; ++j) d.b.push_back(exact ? std::ldexp(1.0, e2(rng)) : 1.0 + u(rng));
    return d;
}

Outcome ClusterFixture::runToy(QVClusterConfig cfg) {
    Outcome out;
    QVStatus status = 0;
    QVCluster *c = qvClusterCreate(host, ext, cfg, &status);
    EXPECT_NE(c, nullptr) << std::hex << status;
    if (!c) return out;
    std::vector<QVStatus> statuses;
    EXPECT_EQ(toy::runBoth(c, &statuses), 0u) << qvClusterReport(c);
    toy::State *s = toy::stateOf(*qvClusterNode(c, 0));
    out.sums = s->sums;
    out.totalRows = s->totalRows;
    out.histogram.assign(s->histogram, s->histogram + toy::kHistogram);
    out.keys = s->keys;
    for (int32_t r = 1; r < qvClusterProcesses(c); ++r) {
        // Sums to all reach every process.
        toy::State *o = toy::stateOf(*qvClusterNode(c, r));
        EXPECT_EQ(o->totalRows, s->totalRows) << "rank " << r;
        EXPECT_EQ(0, std::memcmp(o->histogram, s->histogram, toy::kHistogram)) << "rank " << r;
    }
    qvClusterDestroy(c);
    return out;
}

Outcome ClusterFixture::runMirror(const toy::Data &data, const QVClusterSplit &split) {
    toy::Setup setup;
    setup.data = &data;
    for (size_t r = 1; r < split.rows.size(); ++r) setup.mode0Workers.push_back(split.rows[r]);
    QVClusterConfig cfg =
        toy::config(host, 0, static_cast<int32_t>(setup.mode0Workers.size()), &setup);
    cfg.split = qvClusterSplitSlices(data.rows(), 0);
    return runToy(cfg);
}

::testing::AssertionResult sameBits(const std::vector<double> &a, const std::vector<double> &b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0)
            return ::testing::AssertionFailure()
                   << "element " << i << ": " << a[i] << " and " << b[i] << " (hex "
                   << std::hexfloat << a[i] << " and " << b[i] << ")";
    return ::testing::AssertionSuccess();
}

} // namespace clustertest
