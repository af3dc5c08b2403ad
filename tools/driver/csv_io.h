// CSV input and output of the driver. Input is RFC 4180 (libcsv): quoted fields with embedded
// separators, quotes and newlines; an empty field, "NA" and "." are missing. A column whose
// present fields all read as numbers is numeric, any other is text.
#ifndef QVDRIVE_CSV_IO_H
#define QVDRIVE_CSV_IO_H

#include <cstdint>
#include <string>
#include <vector>

#include "qvrefdesign.h"

namespace qvdrive {

// Data rows to read: `count` rows from row `first` (both counted from 0 after the header);
// count < 0 reads to the end. A process of a distributed run reads its own range.
struct RowRange {
    int64_t first = 0;
    int64_t count = -1;
};

struct CsvData {
    QVRefTable table;
    // Per column, the first text that made it a text column (empty for numeric columns),
    // with its data row, for messages about columns that should be numeric.
    std::vector<std::string> firstText;
    std::vector<int64_t> firstTextRow;
    int64_t totalRows = 0; // data rows in the file, before the range
};

// Reads `path`. False with *error naming the culprit (file, line, column) on a missing or
// unreadable file, an empty file, a malformed record, a row with the wrong number of fields,
// and an empty or duplicated column name.
bool readCsv(const std::string &path, const RowRange &range, CsvData *out, std::string *error);

// The field quoted when it holds a separator, quote, CR or LF, or leading/trailing blanks.
std::string csvField(const std::string &text);
// A number as a CSV field: shortest text that reads back to the same double; missing as "".
std::string csvNumber(double value);

// Writes `content` to `path` through a temporary file in the same directory, renamed at the
// end, so that no partial file is left under the final name. False with *error on failure.
bool writeFileAtomic(const std::string &path, const std::string &content, std::string *error);

} // namespace qvdrive

#endif
