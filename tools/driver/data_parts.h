// The data of a run across processes in parts: each data node holds only its own rows (its
// slice of DATA or its own file), the coordinator none. The processes agree the columns (names,
// kinds, the first text of each column for messages), the level lists of the classification
// variables and the statistics of the set-up through the run's exchanges, so that every
// process codes the model as the fit alone over all parts' rows in turn.
#ifndef QVDRIVE_DATA_PARTS_H
#define QVDRIVE_DATA_PARTS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "csv_io.h"
#include "qvrefdesign.h"

namespace qvdrive {

// The exchanges the agreement uses (the MPI layer's host steps).
struct PartChannel {
    int32_t rank = 0, size = 1;
    // Every process's bytes to every process, in rank order.
    std::function<bool(const std::string &mine, std::vector<std::string> *all)> gather;
    // Every process's bytes to rank 0 alone, in rank order.
    std::function<bool(const std::string &mine, std::vector<std::string> *all)> collect;
    // The bytes rank r - 1 handed on (rank 0 keeps its own); to rank r + 1, then the last's
    // to every process.
    std::function<bool(std::string *bytes)> chainIn, chainOut;
};

// Every process calls it once after reading its part: `failure` is its own read's error
// (empty when it read, or holds no part). On return every process holds the same verdict:
// false with *error the first failure in rank order, or a disagreement of the parts' columns
// (named by `source`, the file each part came from); true with `data` holding this part's
// rows in the agreed columns (the coordinator: the columns without rows). `rowsBefore`: the
// first text of a column counts its data row over the parts before (files of a pattern), else
// the part's rows are numbered in the whole file already.
//
// `asText` set: the parts are pieces of one file, and a column is text when any part finds it
// so (as the file read whole would); a part that read such a column as numbers reads itself
// again through asText(names, data, error) with those columns as text. Not set: the parts are
// files of their own, whose columns must have the same kinds.
using ReadAsText =
    std::function<bool(const std::vector<std::string> &names, CsvData *data, std::string *error)>;
bool agreeColumns(const PartChannel &ch, const std::string &failure, const std::string &source,
                  bool rowsBefore, CsvData *data, std::string *error,
                  const ReadAsText &asText = nullptr);

// The coding over every part for `spec` (its classification variables and response): the
// level lists, and the hooks that carry the statistics along the processes in rank order.
// `ch` must outlive the coding's use.
bool agreeCoding(const PartChannel &ch, const QVRefTable &part, const QVRefModelSpec &spec,
                 QVRefPartCoding *coding, std::string *error);

// The sums of `counts` over every process; with `first`, the first non-empty *first in rank
// order on every process.
bool sumOverParts(const PartChannel &ch, std::vector<double> *counts, std::string *first = nullptr);

// The numeric columns `names` of every part's first `rows` rows, joined in rank order on
// rank 0 (into `joined`, which then holds only those columns); the other ranks only send.
// A text or absent column sends no values.
bool collectColumns(const PartChannel &ch, const QVRefTable &part, size_t rows,
                    const std::vector<std::string> &names, CsvData *joined);

} // namespace qvdrive

#endif
