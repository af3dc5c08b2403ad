// Placeholder until the table service is built.
#include "host_internal.h"
namespace qvhost {
QVExtension *reportLoad(QVHost *, QVJournal *) { return nullptr; }
}  // namespace qvhost
