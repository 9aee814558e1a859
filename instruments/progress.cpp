#include "instruments/progress.h"

#include <algorithm>
#include <utility>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Work shorter than this shows nothing.
constexpr auto quiet_for = std::chrono::seconds(1);
constexpr auto redraw_every = std::chrono::milliseconds(200);

void write_all(const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) return;  // a terminal that went away: the note is not worth an error
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Columns of standard error's terminal; one is kept free so that the line
// never wraps.
std::size_t columns() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col - 1u;
    return 79;
}

}  // namespace

progress_line::progress_line(std::string name)
    : name_(std::move(name)), terminal_(isatty(STDERR_FILENO) == 1) {
    if (terminal_) drawer_ = std::thread([this] { draw_until_stopped(); });
}

progress_line::~progress_line() {
    if (!drawer_.joinable()) return;
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
        wipe();
    }
    wake_.notify_one();
    drawer_.join();
}

void progress_line::say(std::string where) {
    const std::lock_guard lock(mutex_);
    where_ = std::move(where);
}

void progress_line::draw_until_stopped() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, redraw_every, [this] { return stop_; })) {
        if (std::chrono::steady_clock::now() - start_ < quiet_for) continue;
        // Plain text the program made, so no character of it moves the cursor.
        std::string line = "\r";
        line.append(name_).append(": ").append(where_).append("...");
        line.resize(std::min(line.size(), columns() + 1));
        const std::size_t width = line.size() - 1;
        // Blanks over what is left of a longer line before.
        if (drawn_ > width) line.append(drawn_ - width, ' ');
        line += '\r';
        write_all(line);
        drawn_ = width;
    }
}

void progress_line::wipe() {
    if (drawn_ == 0) return;
    std::string blank(drawn_ + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    write_all(blank);
    drawn_ = 0;
}
