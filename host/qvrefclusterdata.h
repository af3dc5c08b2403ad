// The data of a cluster run, from the design builder: one model over the whole data set (its
// design, levels, statistics, sums, result handle and input rows, which every process shares,
// so that every process codes the same columns), and per process a model description whose
// readers read only the process's rows of the split, in contiguous slices over its workers, and
// whose row count (the counts record's inputRows) is the process's own: 0 for a coordinator
// that holds no rows.
//
//   auto data = QVClusterData::build(host, table, spec, split, workers, &error);
//   cfg.split = split;
//   cfg.attach = [&](QVClusterNode &n) { return data->attach(n); };  // attributes 13 and 14
//
// Build it before the cluster and destroy it after the cluster and before the host.
#ifndef QVREFCLUSTERDATA_H
#define QVREFCLUSTERDATA_H

#include <memory>
#include <string>
#include <vector>

#include "qvrefcluster.h"
#include "qvrefdesign.h"

class QVClusterData {
public:
    // Null with *error set when the model cannot be built or a row of the split is not in it.
    static std::unique_ptr<QVClusterData> build(QVHost *host, const QVRefTable &data,
                                                const QVRefModelSpec &spec,
                                                const QVClusterSplit &split,
                                                int32_t workersPerProcess, std::string *error);
    ~QVClusterData();
    QVClusterData(const QVClusterData &) = delete;
    QVClusterData &operator=(const QVClusterData &) = delete;

    QVRefModel &model() { return *model_; }
    int32_t processes() const { return static_cast<int32_t>(procs_.size()); }
    // The process's model description (attribute 14); null outside the ranks.
    QVADDModelDesc *modelDesc(int32_t rank);
    // Rows of the data set that each of the process's workers reads.
    const std::vector<std::vector<uint64_t>> &workerRows(int32_t rank) const;
    // Sets the result handle (13) and the process's model description (14) on its instance.
    QVStatus attach(QVClusterNode &node);

private:
    struct Process {
        std::vector<std::vector<uint64_t>> workerRows;
        std::vector<QVRowReader *> readers;
        QVADDModelCounts counts{};
        QVADDModelDesc desc{};
    };
    QVClusterData() = default;
    std::unique_ptr<QVRefModel> model_;
    std::vector<Process> procs_;
};

#endif
