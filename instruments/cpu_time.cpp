#include "instruments/cpu_time.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include <dirent.h>

#include "demos/demos.h"

namespace {

double clock_ms(clockid_t clock) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) return 0;
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The readings at the start of the parallel run being measured, and the last
// figure; the demonstrations call the watch on the main thread only.
double run_cpu_start = 0;
std::chrono::steady_clock::time_point run_start;
std::optional<double> run_cores;

void watch_run(bool starting) {
    if (starting) {
        run_cpu_start = threads_cpu_ms();
        run_start = std::chrono::steady_clock::now();
        return;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - run_start)
            .count();
    const double cpu = threads_cpu_ms() - run_cpu_start;
    run_cores = ms > 0 ? cpu / ms : 0;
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

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void measure_parallel_run_cores() { watch_parallel_runs_with(watch_run); }

std::optional<double> last_parallel_run_cores() { return run_cores; }
