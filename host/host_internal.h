// Internal interface between the parts of the reference host (never seen by the engine).
#ifndef QVHOST_INTERNAL_H
#define QVHOST_INTERNAL_H

#include <cstdarg>
#include <cstdint>
#include <string>

#include "qvhost.h"
#include "qvrefhost.h"

namespace qvhost {

// Kinds of resource-making calls, as the reference host's public header numbers them. Each
// can be made to fail at its Nth call, and each keeps a live-object counter.
using Resource = QVHostResource;

// Accounting of one resource-making call on `host`: returns false when the call is to fail
// (an injected failure); otherwise counts one live object of that kind.
bool takeResource(QVHost *host, Resource kind);
// One live object of that kind went away.
void releaseResource(QVHost *host, Resource kind);

// A poll point on the calling thread: delivers a pending interrupt by calling the
// callback the thread registered (which may unwind through qvThreadJump).
void pollPoint(QVHost *host);

// Journals, catalogue messages and the host's printf dialect (journal.cpp, format.cpp).
QVJournal *journalCreate(QVHost *host, const QVJournalDesc *desc, QVJournal *target,
                         const char *name);
QVStatus formatV(QVHost *host, const QVFormatContext *ctx, const char16_t *format,
                 int64_t formatLength, char16_t *buffer, int64_t capacity, int64_t *outLength,
                 va_list args);
QVLogService *logServiceCreate(QVHost *host);
void logServiceDestroy(QVLogService *service);

// Sibling extensions, loaded by name through qvExtensionLoad.
QVExtension *clockLoad(QVHost *host, QVJournal *target);
QVExtension *reportLoad(QVHost *host, QVJournal *target);
QVExtension *readerLoad(QVHost *host, QVJournal *target);
QVExtension *keyedLoad(QVHost *host, QVJournal *target);

// qvFormatNumber of the host context record (numfmt.cpp), and its text without padding.
QVStatus formatNumber(void *context, double value, int32_t width, int32_t decimals, uint32_t flags,
                      char16_t *buffer, int64_t capacity, int64_t *length);
std::string formatNumberText(double value, int32_t width, int32_t decimals);

// Row stores of the reader sibling as the table service reads them (reader.cpp): false when
// the store is not one of this host's.
bool storeShape(const QVRowStore *store, uint64_t *rowBytes, uint64_t *rows);
const uint8_t *storeRowAt(const QVRowStore *store, uint64_t index);

} // namespace qvhost

#endif
