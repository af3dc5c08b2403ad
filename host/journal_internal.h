// Shared between the formatter, the catalogue, the journals and the log service.
#ifndef QVHOST_JOURNAL_INTERNAL_H
#define QVHOST_JOURNAL_INTERNAL_H

#include <cstdarg>
#include <cstdint>
#include <string>

#include "host_internal.h"
#include "qvrefjournal.h"

namespace qvhost {

// Appends the formatted text of `format` (`length` units; 0 or less: NUL-terminated) to
// `out`, taking the arguments from `args` (which it advances).
void formatAppend(std::u16string &out, const char16_t *format, int64_t length, va_list args);

// Copies `text` into a caller's buffer by the dialect's rules (null buffer measures; cut
// inside the capacity; full length reported).
void copyOut(const std::u16string &text, char16_t *buffer, int64_t capacity, int64_t *outLength);

// Severity (4, 3, 2) of a leading "%1z", "%2z" or "%3z", else 0.
int64_t leadingSeverity(const char16_t *format, int64_t length);

} // namespace qvhost

#endif
