// Placeholder until the formatter is built.
#include "host_internal.h"
namespace qvhost {
QVStatus formatV(QVHost *, const QVFormatContext *, const char16_t *, int64_t, char16_t *, int64_t, int64_t *outLength,
                 va_list) {
    if (outLength) *outLength = 0;
    return 1;
}
}  // namespace qvhost
