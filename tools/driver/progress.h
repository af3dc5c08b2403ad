// One updating status line on a terminal: the stage, the time since the start, and the
// engine's latest journal line (its notes and iteration reports). Silent when stderr is not
// a terminal or when switched off.
#ifndef QVDRIVE_PROGRESS_H
#define QVDRIVE_PROGRESS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "qvhost.h"

namespace qvdrive {

class Progress {
public:
    // active: draw at all (a terminal and not quiet).
    explicit Progress(bool active);
    ~Progress();
    void stage(const std::string &text);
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
    bool stop_ = false;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::thread ticker_;
};

} // namespace qvdrive

#endif
