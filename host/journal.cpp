// Journals: every line printed and every message issued is kept as a record that tests read
// back (qvrefjournal.h). A journal is locked per call, so worker threads may write their own
// journals while the driving thread appends another journal's records.
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "journal_internal.h"

namespace qvhost {

namespace {

struct Journal : QVJournal {
    QVHost *host = nullptr;
    QVJournal *target = nullptr; // the message target given at creation (kept, not written to)
    uint64_t flags = 0;          // 1, or 0x100001 for a prefix journal (treated alike)
    void *parent = nullptr;      // the host context from the descriptor
    std::string name;
    std::mutex mutex;
    std::vector<JournalRecord> records;
};

// Journals alive, for the test API (which may be handed any pointer).
std::mutex gLiveMutex;
std::unordered_set<const QVJournal *> gLive;

// The slots are reached through the journal's own table, so the pointer is one of ours.
Journal *self(QVJournal *journal) { return journal ? static_cast<Journal *>(journal) : nullptr; }

// A pointer from the test API: checked against the journals alive.
Journal *checked(QVJournal *journal) {
    std::lock_guard<std::mutex> lock(gLiveMutex);
    return gLive.count(journal) ? static_cast<Journal *>(journal) : nullptr;
}

// Text recorded for a number the catalogue does not hold.
std::u16string unknownText(uint32_t number) {
    return qvFormatString(u"Message 0x%08X has no text in the catalogue.", number);
}

QVStatus journalDestroy(QVJournal *journal) {
    Journal *j = self(journal);
    if (!j) return QV_OK;
    QVHost *host = j->host;
    {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        gLive.erase(journal);
    }
    delete j;
    if (host) releaseResource(host, Resource::Journal);
    return QV_OK;
}

void journalFormat(QVJournal *journal, const char16_t *format, int64_t formatLength,
                   char16_t *buffer, int64_t capacity, int64_t *outLength, va_list args) {
    Journal *j = self(journal);
    formatV(j ? j->host : nullptr, nullptr, format, formatLength, buffer, capacity, outLength,
            args);
}

QVStatus journalPrint(QVJournal *journal, int64_t level, const char16_t *format,
                      int64_t formatLength, va_list args) {
    Journal *j = self(journal);
    if (!j) return QV_ERR_BAD_ATTRIBUTE;
    JournalRecord r;
    r.kind = JournalRecordKind::Line;
    r.level = level;
    r.severity = leadingSeverity(format, formatLength);
    if (format) {
        size_t n = 0;
        if (formatLength > 0)
            n = static_cast<size_t>(formatLength);
        else
            while (format[n]) ++n;
        r.format.assign(format, n);
        va_list copy;
        va_copy(copy, args);
        formatAppend(r.text, format, formatLength, copy);
        va_end(copy);
    }
    std::lock_guard<std::mutex> lock(j->mutex);
    j->records.push_back(std::move(r));
    return QV_OK;
}

QVStatus messageFormat(QVJournal *journal, int64_t number, char16_t *buffer, int64_t capacity,
                       int64_t *outLength, va_list args) {
    const std::u16string *text = qvCatalogueText(static_cast<uint32_t>(number));
    if (!text) {
        copyOut(std::u16string(), buffer, capacity, outLength);
        return QV_ERR_UNKNOWN_MESSAGE;
    }
    Journal *j = self(journal);
    return formatV(j ? j->host : nullptr, nullptr, text->data(), static_cast<int64_t>(text->size()),
                   buffer, capacity, outLength, args);
}

QVStatus messageIssue(QVJournal *journal, int64_t severity, int64_t number, va_list args) {
    Journal *j = self(journal);
    if (!j) return QV_ERR_BAD_ATTRIBUTE;
    JournalRecord r;
    r.kind = JournalRecordKind::Message;
    r.severity = severity;
    r.number = static_cast<uint32_t>(number);
    QVStatus status = QV_OK;
    if (const std::u16string *text = qvCatalogueText(r.number)) {
        r.format = *text;
        va_list copy;
        va_copy(copy, args);
        formatAppend(r.text, text->data(), static_cast<int64_t>(text->size()), copy);
        va_end(copy);
    } else {
        // Kept with a generic text, so that nothing issued is lost, but reported as failed.
        r.known = false;
        r.text = unknownText(r.number);
        status = QV_ERR_UNKNOWN_MESSAGE;
    }
    std::lock_guard<std::mutex> lock(j->mutex);
    j->records.push_back(std::move(r));
    return status;
}

QVStatus journalAppend(QVJournal *journal, QVJournal *other, int64_t move) {
    Journal *j = self(journal);
    Journal *o = self(other);
    if (!j || !o) return QV_ERR_BAD_ATTRIBUTE;
    if (j == o) return QV_OK;
    std::scoped_lock lock(j->mutex, o->mutex);
    if (move) {
        for (auto &r : o->records) j->records.push_back(std::move(r));
        o->records.clear();
    } else {
        j->records.insert(j->records.end(), o->records.begin(), o->records.end());
    }
    return QV_OK;
}

uint8_t journalPending(QVJournal *journal) {
    Journal *j = self(journal);
    if (!j) return 0;
    std::lock_guard<std::mutex> lock(j->mutex);
    for (const auto &r : j->records)
        if (r.kind == JournalRecordKind::Message) return 1;
    return 0;
}

} // namespace

QVJournal *journalCreate(QVHost *host, const QVJournalDesc *desc, QVJournal *target,
                         const char *name) {
    if (host && !takeResource(host, Resource::Journal)) return nullptr;
    Journal *j = new Journal();
    static_cast<QVJournal &>(*j) = QVJournal{};
    j->qvJournalDestroy = journalDestroy;
    j->qvJournalFormat = journalFormat;
    j->qvJournalPrint = journalPrint;
    j->qvMessageFormat = messageFormat;
    j->qvMessageIssue = messageIssue;
    j->qvJournalAppend = journalAppend;
    j->qvJournalPending = journalPending;
    j->host = host;
    j->target = target;
    if (desc) {
        j->flags = desc->flags;
        j->parent = desc->parent;
    }
    if (name) j->name = name;
    std::lock_guard<std::mutex> lock(gLiveMutex);
    gLive.insert(j);
    return j;
}

std::vector<JournalRecord> qvJournalRecords(QVJournal *journal) {
    Journal *j = checked(journal);
    if (!j) return {};
    std::lock_guard<std::mutex> lock(j->mutex);
    return j->records;
}

void qvJournalClear(QVJournal *journal) {
    Journal *j = checked(journal);
    if (!j) return;
    std::lock_guard<std::mutex> lock(j->mutex);
    j->records.clear();
}

std::string qvJournalName(QVJournal *journal) {
    Journal *j = checked(journal);
    return j ? j->name : std::string();
}

bool qvIsJournal(QVJournal *journal) { return checked(journal) != nullptr; }

} // namespace qvhost
