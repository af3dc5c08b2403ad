// Placeholder until journals are built.
#include "host_internal.h"
namespace qvhost {
QVJournal *journalCreate(QVHost *, const QVJournalDesc *, QVJournal *, const char *) { return nullptr; }
QVLogService *logServiceCreate(QVHost *) { return nullptr; }
void logServiceDestroy(QVLogService *) {}
}  // namespace qvhost
