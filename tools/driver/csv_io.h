// CSV input and output of the driver. Input is RFC 4180 (libcsv): quoted fields with embedded
// separators, quotes and newlines; an empty field, "NA" and "." are missing. A UTF-8 byte-order
// mark before the header is skipped. A column whose present fields all read as finite numbers
// is numeric, any other is text.
//
// The file is parsed straight into typed columns, in parallel over chunks of the file split at
// record boundaries (a quote-aware scan: a newline ends a record where an even number of quotes
// precede it), each chunk by a parser of its own; no text of a numeric field is kept.
#ifndef QVDRIVE_CSV_IO_H
#define QVDRIVE_CSV_IO_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qvrefdesign.h"

namespace qvdrive {

// The most bytes of a pipe or device that a read copies into memory before it stops with an
// error (0: half the memory available when the copy starts). Tests set a small one.
extern int64_t gStreamLimitBytes;

// Data rows to read: `count` rows from row `first` (both counted from 0 after the header);
// count < 0 reads to the end. A process of a distributed run reads its own range.
struct RowRange {
    int64_t first = 0;
    int64_t count = -1;
};

// Bytes of the file: the records that start in [begin, end) (end < 0: the end of the file),
// where a record starts at the first record boundary at or after an offset (offsets inside the
// header count as the first data record). Disjoint ranges that cover the file read every
// record once.
// With parts > 0 the range is in place of begin and end the part-th (from 0) of `parts` equal
// shares of the bytes after the header, so that parts 0..parts-1 read every record once. With
// parts > 1 a share is found from its own bytes (its ends move to the next line end, without
// the quotes before them), so that each part reads about its own share; a record that spans
// lines (a line break inside quotes) then fails the read.
struct ByteRange {
    int64_t begin = 0;
    int64_t end = -1;
    int32_t part = 0, parts = 0;
};

struct CsvData {
    QVRefTable table;
    // Per column, the first field that is neither missing nor a finite number (empty for
    // numeric columns), with its data row, for messages about columns that should be numeric.
    std::vector<std::string> firstText;
    std::vector<int64_t> firstTextRow;
    // Per column, the present fields that read as numbers (finite or not: "Inf", "nan",
    // "1e309") and the other present fields. A text column with more of the first is a
    // numeric column with bad fields, unless the model makes it a classification variable.
    std::vector<int64_t> numberFields, otherFields;
    int64_t totalRows = 0; // data rows in the file (or the byte range), before the row range
    int64_t firstRow = 0;  // the data row (from 0) of the table's first row
};

// Reads `path` on `threads` threads (0: the hardware threads). False with *error naming the
// culprit (file, line, column) on a missing or unreadable file, a directory, an empty file, a
// malformed record, a row with the wrong number of fields, and an empty or duplicated column
// name. The first error in the file's order is the one named.
// With `only`, the table holds those columns alone (in the file's order; a name the header
// lacks is left out); every record is still parsed and checked.
bool readCsv(const std::string &path, const RowRange &range, CsvData *out, std::string *error,
             int threads = 0, const std::vector<std::string> &only = {});
// The header and the records of `bytes` only; data rows in messages and in firstTextRow are
// counted from the range's first record. The columns named in `asText` are read as text
// whatever their fields (a part of a file whose other parts make the column text).
bool readCsvBytes(const std::string &path, const ByteRange &bytes, CsvData *out, std::string *error,
                  int threads = 0, const std::vector<std::string> &asText = {});

// A data field as a message shows it: whole up to 200 bytes, else its first 200 bytes (not
// cutting a UTF-8 character) and how long it is.
std::string shownField(const std::string &field);

// The field quoted when it holds a separator, quote, CR or LF, or leading/trailing blanks.
std::string csvField(const std::string &text);
// A number as a CSV field: shortest text that reads back to the same double; missing as "".
std::string csvNumber(double value);

// Writes `content` to `path` through a temporary file in the same directory, renamed at the
// end, so that no partial file is left under the final name. False with *error on failure.
// `beforeRename` (when given) runs once the temporary file is whole.
bool writeFileAtomic(const std::string &path, const std::string &content, std::string *error,
                     const std::function<void()> &beforeRename = {});
// The temporary file writeFileAtomic writes PATH through (beside it, hidden).
std::string partPath(const std::string &path);

} // namespace qvdrive

#endif
