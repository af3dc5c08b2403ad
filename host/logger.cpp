// The log service: one logger per name, made on the first qvLoggerGet of that name and kept
// until the service goes. A logger carries its own and its inherited level (public fields the
// engine reads), answers the level query, and keeps every trace line for tests.
//
// Accounting: every qvLoggerGet is a resource-making call of kind Logger, so an injected
// failure can hit any of them. Loggers belong to the service (their users have no way to give
// one back), so a logger never stays counted as a live object of a user.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "journal_internal.h"

namespace qvhost {

namespace {

struct LogService;

struct Logger : QVLogger {
    LogService *service = nullptr;
    std::u16string name;
    std::mutex mutex;
    std::vector<std::u16string> lines;
};

struct LogService : QVLogService {
    QVHost *host = nullptr;
    std::mutex mutex;
    std::map<std::u16string, std::unique_ptr<Logger>> loggers;
    int32_t queryLevel = 0;
};

std::mutex gLiveMutex;
std::unordered_set<const void *> gLive; // services and loggers alive

LogService *checked(QVLogService *p) {
    std::lock_guard<std::mutex> lock(gLiveMutex);
    return gLive.count(p) ? static_cast<LogService *>(p) : nullptr;
}
Logger *checked(QVLogger *p) {
    std::lock_guard<std::mutex> lock(gLiveMutex);
    return gLive.count(p) ? static_cast<Logger *>(p) : nullptr;
}

// Enabled for `level` when the effective level (own, else inherited, else the service's
// query level) is non-zero and at most `level`.
uint8_t loggerEnabled(QVLogger *logger, int64_t level) {
    Logger *l = static_cast<Logger *>(logger);
    int64_t eff = l->level ? l->level : l->inheritedLevel;
    if (eff == 0 && l->service) {
        std::lock_guard<std::mutex> lock(l->service->mutex);
        eff = l->service->queryLevel;
    }
    return eff != 0 && eff <= level;
}

QVStatus loggerTrace(QVLogger *logger, int64_t, const char16_t *format, int64_t formatLength,
                     va_list args) {
    Logger *l = static_cast<Logger *>(logger);
    std::u16string text;
    va_list copy;
    va_copy(copy, args);
    formatAppend(text, format, formatLength, copy);
    va_end(copy);
    std::lock_guard<std::mutex> lock(l->mutex);
    l->lines.push_back(std::move(text));
    return QV_OK;
}

QVLogger *loggerGet(QVLogService *service, const char16_t *name, int64_t length) {
    LogService *s = static_cast<LogService *>(service);
    if (!s || !name) return nullptr;
    std::u16string key;
    if (length > 0)
        key.assign(name, static_cast<size_t>(length));
    else
        key = name;
    if (s->host) {
        if (!takeResource(s->host, Resource::Logger)) return nullptr;
        releaseResource(s->host, Resource::Logger);
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    auto it = s->loggers.find(key);
    if (it != s->loggers.end()) return it->second.get();
    auto l = std::make_unique<Logger>();
    static_cast<QVLogger &>(*l) = QVLogger{};
    l->qvLoggerEnabled = loggerEnabled;
    l->qvLoggerTrace = loggerTrace;
    l->service = s;
    l->name = key;
    Logger *raw = l.get();
    s->loggers.emplace(key, std::move(l));
    std::lock_guard<std::mutex> live(gLiveMutex);
    gLive.insert(static_cast<QVLogger *>(raw));
    return raw;
}

} // namespace

QVLogService *logServiceCreate(QVHost *host) {
    LogService *s = new LogService();
    static_cast<QVLogService &>(*s) = QVLogService{};
    s->qvLoggerGet = loggerGet;
    s->host = host;
    std::lock_guard<std::mutex> lock(gLiveMutex);
    gLive.insert(static_cast<QVLogService *>(s));
    return s;
}

void logServiceDestroy(QVLogService *service) {
    LogService *s = static_cast<LogService *>(service);
    if (!s) return;
    {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        gLive.erase(static_cast<QVLogService *>(s));
        for (auto &kv : s->loggers) gLive.erase(static_cast<QVLogger *>(kv.second.get()));
    }
    delete s;
}

QVLogger *qvLogServiceFind(QVLogService *service, std::u16string_view name) {
    LogService *s = checked(service);
    if (!s) return nullptr;
    std::lock_guard<std::mutex> lock(s->mutex);
    auto it = s->loggers.find(std::u16string(name));
    return it == s->loggers.end() ? nullptr : it->second.get();
}

void qvLogServiceSetQueryLevel(QVLogService *service, int32_t level) {
    LogService *s = checked(service);
    if (!s) return;
    std::lock_guard<std::mutex> lock(s->mutex);
    s->queryLevel = level;
}

void qvLoggerSetLevel(QVLogger *logger, int32_t level, int32_t inheritedLevel) {
    Logger *l = checked(logger);
    if (!l) return;
    l->level = level;
    l->inheritedLevel = inheritedLevel;
}

std::vector<std::u16string> qvLoggerLines(QVLogger *logger) {
    Logger *l = checked(logger);
    if (!l) return {};
    std::lock_guard<std::mutex> lock(l->mutex);
    return l->lines;
}

void qvLoggerClear(QVLogger *logger) {
    Logger *l = checked(logger);
    if (!l) return;
    std::lock_guard<std::mutex> lock(l->mutex);
    l->lines.clear();
}

std::u16string qvLoggerName(QVLogger *logger) {
    Logger *l = checked(logger);
    return l ? l->name : std::u16string();
}

} // namespace qvhost
