// The reference host's journals, message catalogue, format dialect and log service as tests
// see them: read back what was written to a journal or a logger, look texts up in the
// catalogue, and list the arguments a format takes. The engine never sees this header.
//
// The host's printf dialect (formatV, qvFormat, qvJournalFormat/Print, qvMessageFormat/Issue,
// qvLoggerTrace), output in UTF-16:
//   %[flags][width][.precision][size]conversion
//   flags  - + space 0 #      width/precision digits or * (an int argument; a negative width
//                             left-justifies, a negative precision counts as none)
//   sizes for d i u o x X:  none, h, hh, l, I32 -> 32-bit argument (l is 32-bit as on the host's
//                           LLP64 platform); ll, q, I64, I, j, t -> 64-bit argument
//   d i            signed decimal             u o x X   unsigned decimal, octal, hex
//   e E f F g G a A  a double (L is accepted and still means double); output is exactly C's
//   c C            one character from an int: UTF-16 unit; with h one 8-bit byte
//   s S            text: UTF-16 (char16_t*) with no size, l or w; 8-bit (char*, read as UTF-8,
//                  invalid bytes taken as Latin-1) with h. Precision bounds the units (UTF-16)
//                  or bytes (8-bit) read, so "%.*hs" takes an int length then a char*, and a
//                  counted text need not be terminated. A null text prints "(null)", or nothing
//                  with precision 0.
//   p              a pointer, as C prints it
//   %1z %2z %3z    severity prefixes "ERROR: ", "WARNING: ", "NOTE: " (no argument; any other
//                  number prints nothing). z is never a size modifier in this dialect.
//   %%             a percent sign
// Text that arguments supply is copied as it stands: a % inside it is just a character. An
// unknown conversion is copied to the output as written and takes no argument.
// A format length of 0 or less means the format is NUL-terminated. Results: the full length
// in units (terminator not counted) goes to the out length; a null buffer only measures; a
// buffer gets at most capacity - 1 units and a terminating zero (a surrogate pair is never
// split at the cut). Cutting is not a failure: the status is 0.
#ifndef QVREFJOURNAL_H
#define QVREFJOURNAL_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qvhost.h"

namespace qvhost {

enum class JournalRecordKind : int32_t {
    Line,    // qvJournalPrint
    Message, // qvMessageIssue
};

struct JournalRecord {
    JournalRecordKind kind = JournalRecordKind::Line;
    // Message: the severity issued. Line: the severity of a leading "%1z", "%2z" or "%3z"
    // directive of the format (4, 3, 2), else 0.
    int64_t severity = 0;
    int64_t level = 0;     // Line: the level given to qvJournalPrint; Message: 0
    uint32_t number = 0;   // Message: the catalogue number (low 32 bits of what was passed)
    std::u16string text;   // the formatted text
    std::u16string format; // Line: the format as given; Message: the catalogue text used
    bool known = true;     // Message: false when the catalogue has no such number
};

// ---- journals ----

// Every record the journal holds, oldest first (a copy). Empty for a null or foreign pointer.
std::vector<JournalRecord> qvJournalRecords(QVJournal *journal);
// Drops every record.
void qvJournalClear(QVJournal *journal);
// The 8-bit name the journal was created with.
std::string qvJournalName(QVJournal *journal);
// Whether the pointer is a journal made by this host (not destroyed).
bool qvIsJournal(QVJournal *journal);

// ---- the message catalogue ----

// The catalogue text of a message number, or null when the catalogue has none.
const std::u16string *qvCatalogueText(uint32_t number);
// Every number in the catalogue, in file order.
std::vector<uint32_t> qvCatalogueNumbers();
// Problems met while reading the catalogue file (malformed lines, duplicates, bad formats).
std::vector<std::string> qvCatalogueErrors();

// ---- the format dialect ----

enum class FormatArg : int32_t { Int32, Int64, Double, Text8, Text16, Pointer };
// The arguments a format takes, in order (a * width or precision is an Int32 before the
// value). *ok (when given) is cleared when the format holds an unknown conversion or ends
// inside a conversion.
std::vector<FormatArg> qvFormatArguments(std::u16string_view format, bool *ok = nullptr);
// Formats into a string (same dialect as qvFormat).
std::u16string qvFormatString(const char16_t *format, ...);

// ---- the log service ----

// The logger of that name if qvLoggerGet already made it, else null.
QVLogger *qvLogServiceFind(QVLogService *service, std::u16string_view name);
// The level the level query uses when a logger's own and inherited levels are both 0
// (initially 0: such a logger is off).
void qvLogServiceSetQueryLevel(QVLogService *service, int32_t level);
// Sets a logger's own and inherited levels (QVLogger.level, QVLogger.inheritedLevel).
void qvLoggerSetLevel(QVLogger *logger, int32_t level, int32_t inheritedLevel = 0);
// The trace lines written through qvLoggerTrace, oldest first; and clearing them.
std::vector<std::u16string> qvLoggerLines(QVLogger *logger);
void qvLoggerClear(QVLogger *logger);
std::u16string qvLoggerName(QVLogger *logger);

// ---- text helpers for tests ----

std::string toUtf8(std::u16string_view text);
std::u16string fromUtf8(std::string_view text);

} // namespace qvhost

#endif
