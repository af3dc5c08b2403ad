/*
 * Keeps one status line on stderr up to date and turns iteration table rows into text for it.
 * Callers set the stage and the journal, and a ticker thread redraws the line between those calls
 * so that the elapsed time moves on. One mutex guards the state both sides use, and drawing
 * expects it to be held already. An inactive object starts no thread, and its calls return at
 * once.
 */
#include "progress.h"

#include <cstdio>
#include <unistd.h>

#include "qvmissing.h"
#include "qvrefjournal.h"

namespace qvdrive {

Progress::Progress(bool active) : active_(active), start_(std::chrono::steady_clock::now()) {
    if (active_) ticker_ = std::thread([this] { loop(); });
}

Progress::~Progress() {
    if (!active_) return;
    {
        // The lock ends with this block, before the join: the ticker must retake the mutex to
        // leave its wait and see the flag.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    ticker_.join();
    // Only after the join, or the ticker could draw the line again.
    clear();
}

void Progress::stage(const std::string &text, bool passing) {
    if (!active_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    stage_ = text;
    // Records already there count as seen: with 5 now, a journal line shows once a sixth arrives.
    journalSeen_ = journal_ ? qvhost::qvJournalRecords(journal_).size() : 0;
    // A passing stage that comes too soon is still stored, so the next tick shows it.
    if (!passing || std::chrono::steady_clock::now() - lastDraw_ >= std::chrono::milliseconds(100))
        draw();
}

void Progress::watch(QVJournal *journal) {
    if (!active_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    journal_ = journal;
    journalSeen_ = journal_ ? qvhost::qvJournalRecords(journal_).size() : 0;
}

void Progress::clear() {
    if (!active_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (drawn_) std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
}

// Called with the mutex held.
void Progress::draw() {
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string line = "qvdrive: " + stage_;
    if (journal_) {
        const auto recs = qvhost::qvJournalRecords(journal_);
        if (recs.size() > journalSeen_) {
            std::string last = qvhost::toUtf8(recs.back().text);
            while (!last.empty() && (last.back() == '\n' || last.back() == ' ')) last.pop_back();
            if (!last.empty()) line += " | " + last;
        }
    }
    char t[32];
    std::snprintf(t, sizeof t, " [%.1fs]", secs);
    line += t;
    // 107 bytes and three dots make 110.
    if (line.size() > 110) line = line.substr(0, 107) + "...";
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
    drawn_ = true;
    lastDraw_ = std::chrono::steady_clock::now();
}

void Progress::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        // An early wake-up does no harm: the flag is checked again under the lock, and at worst
        // the line is redrawn sooner.
        wake_.wait_for(lock, std::chrono::milliseconds(250));
        if (!stop_ && !stage_.empty()) draw();
    }
}

std::string iterationText(const QVReportTableView &table, const std::string &criterion) {
    const bool smoothing = table.name == "SmoothingHist";
    if ((!smoothing && table.name != "LikelihoodHist") || table.rows.empty()) return {};
    auto number = [&](const char *column) {
        const QVReportColumnInfo *c = table.column(column);
        // An absent column or one of another type counts as missing, and its part of the text is
        // left out.
        return c && c->type == QV_COL_DOUBLE ? table.number(0, column) : qvMissing();
    };
    const QVReportColumnInfo *it = table.column("Iteration");
    const double objective = number("Objective"), gradient = number("MaxGradient");
    std::string s = smoothing ? "smoothing iteration" : "likelihood iteration";
    if (it && it->type == QV_COL_INTEGER) s += " " + std::to_string(table.integer(0, "Iteration"));
    char v[64];
    if (!qvIsMissing(objective)) {
        std::snprintf(v, sizeof v, "%.8g", objective);
        s += std::string(": ") + (smoothing && !criterion.empty() ? criterion : "objective") + " " +
             v;
    }
    if (!qvIsMissing(gradient)) {
        std::snprintf(v, sizeof v, "%.3g", gradient);
        s += std::string(", max gradient ") + v;
    }
    return s;
}

} // namespace qvdrive
