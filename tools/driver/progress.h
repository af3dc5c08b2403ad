// One updating status line on a terminal: the stage (reading, bases, each iteration of the
// fit with its criterion value, tests), the time since the start, and an engine journal line
// that came after the stage was set. Silent when stderr is not a terminal or when switched
// off.
#ifndef QVDRIVE_PROGRESS_H
#define QVDRIVE_PROGRESS_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "qvhost.h"
#include "qvrefreport.h"

namespace qvdrive {

class Progress {
public:
    // active: draw at all (a terminal and not quiet).
    explicit Progress(bool active);
    ~Progress();
    // A new stage, drawn at once; a passing one (many a second) is drawn at most every
    // 100 ms, the ticker drawing the latest.
    void stage(const std::string &text, bool passing = false);
    // The journal whose newest line to show beside the stage; null stops.
    void watch(QVJournal *journal);
    // Clears the line (before other output).
    void clear();
    bool active() const { return active_; }

private:
    void draw();
    void loop();
    bool active_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string stage_;
    QVJournal *journal_ = nullptr;
    size_t journalSeen_ = 0; // journal records there were when the stage was set
    bool stop_ = false;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point lastDraw_;
    std::chrono::steady_clock::time_point start_;
    std::thread ticker_;
};

// The progress text of one row of an iteration history ("SmoothingHist" or
// "LikelihoodHist"; `table` holds its layout and that row as row 0), e.g.
// "smoothing iteration 3: UBRE 1.6311723, max gradient 1.79e-05". The search over the
// smoothing parameters names its objective by `criterion` when one is given. Empty for
// other tables.
std::string iterationText(const QVReportTableView &table, const std::string &criterion);

} // namespace qvdrive

#endif
