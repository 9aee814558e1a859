// A one-line note on standard error of where long work has got to, for a
// person watching a terminal: shown only when standard error is a terminal and
// the work has run for a second, redrawn as it moves on, and wiped when the
// work ends. Nothing of it ever reaches a pipe or a file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class progress_line {
public:
    // `name` starts the line: "--scaling".
    explicit progress_line(std::string name);
    // Wipes the line, if shown.
    ~progress_line();
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;

    // Where the work is now: "4 threads, round 2 of 5, the serial run".
    void say(std::string where);

    // Runs `write`, which writes to standard output and flushes it, with the
    // line wiped first: on one terminal the two would otherwise share a line.
    // `write` ends at the start of a line, where the line comes back at the
    // next redraw (a line left open would be drawn over).
    template <typename Write>
    void print(Write write) {
        const std::lock_guard lock(mutex_);
        wipe();
        write();
    }

    // Whether standard error is a terminal, so that a line is drawn at all.
    [[nodiscard]] bool shown_at_all() const noexcept { return terminal_; }

private:
    void draw_until_stopped();
    void wipe();  // with mutex_ held

    const std::string name_;
    const bool terminal_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string where_;      // guarded by mutex_
    std::size_t drawn_ = 0;  // columns on the screen now; guarded by mutex_
    bool stop_ = false;      // guarded by mutex_
    std::thread drawer_;
};
