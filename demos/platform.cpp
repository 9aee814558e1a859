#include "demos/platform.h"

#include <dirent.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>

std::uint32_t GetTickCount() {
    const auto since_start = std::chrono::steady_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count();
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

std::size_t format_decimal(char (&buffer)[64], int value) noexcept {
    // to_chars gives the digits of "%d" at a fraction of a formatted print's cost.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer - 1, value);
    *result.ptr = '\0';
    return static_cast<std::size_t>(result.ptr - buffer);
}

namespace {

double clock_ms(clockid_t clock) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) return 0;
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

double threads_cpu_ms() {
    // Each thread read from its own clock: Linux adds a running thread's time to
    // the process clock only at a tick or when it stops, so across a run of a
    // few milliseconds that clock misses the threads still running at its end.
    DIR* const tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return clock_ms(CLOCK_PROCESS_CPUTIME_ID);
    double ms = 0;
    while (const dirent* entry = readdir(tasks)) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        // The thread's scheduler clock as the kernel numbers it, the number
        // pthread_getcpuclockid gives for a thread of this process.
        ms += clock_ms(static_cast<clockid_t>((~static_cast<clockid_t>(tid) << 3) | 6));
    }
    closedir(tasks);
    return ms;
}
