#include "instruments/cpu_time.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>

#include <dirent.h>
#include <unistd.h>

#include "demos/demos.h"
#include "parallel/parallel.h"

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
std::optional<run_queue_waits> run_waits_start;
std::optional<off_cpu_time> run_off_cpu;

void watch_run(bool starting) {
    if (starting) {
        run_waits_start = read_run_queue_waits();
        run_cpu_start = threads_cpu_ms();
        run_start = std::chrono::steady_clock::now();
        return;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - run_start)
            .count();
    const double cpu = threads_cpu_ms() - run_cpu_start;
    run_cores = ms > 0 ? cpu / ms : 0;
    const auto waits = read_run_queue_waits();
    run_off_cpu.reset();
    if (run_waits_start && waits) run_off_cpu = off_cpu_between(*run_waits_start, *waits);
}

// The name the instruments give the thread `tid` called `comm` (thread_label's,
// which the benchmarks that build this file alone do not link): a worker's
// name is the runtime's, "parallel-w3".
std::string thread_name(long tid, const std::string& comm) {
    if (tid == static_cast<long>(getpid())) return "caller";
    const std::size_t digits = comm.find_last_not_of("0123456789") + 1;
    if (digits < comm.size() && digits + 9 >= comm.size()) {
        const auto worker = static_cast<unsigned>(std::stoul(comm.substr(digits)));
        if (worker != 0 && Concurrency::worker_thread_name(worker) == comm)
            return "worker " + std::to_string(worker);
    }
    return comm;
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

std::optional<run_queue_waits> read_run_queue_waits() {
    DIR* const tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return std::nullopt;
    run_queue_waits waits;
    bool readable = true;
    while (const dirent* entry = readdir(tasks)) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        // "on-CPU ns, waiting-on-a-run-queue ns, time slices"
        std::ifstream stat(dir + "/schedstat");
        long long on_cpu = 0;
        long long waited = 0;
        if (!(stat >> on_cpu >> waited)) {
            // A thread that ended since the directory was read has no file.
            if (access(dir.c_str(), F_OK) == 0) readable = false;
            continue;
        }
        std::ifstream comm_file(dir + "/comm");
        std::string comm;
        std::getline(comm_file, comm);
        waits.threads.push_back({tid, thread_name(tid, comm), waited});
    }
    closedir(tasks);
    if (!readable || waits.threads.empty()) return std::nullopt;
    return waits;
}

off_cpu_time off_cpu_between(const run_queue_waits& before, const run_queue_waits& after) {
    std::map<long, std::int64_t> at_start;
    for (const auto& t : before.threads) at_start[t.tid] = t.waited;
    off_cpu_time off;
    for (const auto& t : after.threads) {
        const auto found = at_start.find(t.tid);
        const std::int64_t waited =
            std::max<std::int64_t>(t.waited - (found != at_start.end() ? found->second : 0), 0);
        off.total += waited;
        if (waited > off.most) {
            off.most = waited;
            off.most_thread = t.name;
        }
    }
    return off;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void measure_parallel_run_cores() { watch_parallel_runs_with(watch_run); }

std::optional<double> last_parallel_run_cores() { return run_cores; }

std::optional<off_cpu_time> last_parallel_run_off_cpu() { return run_off_cpu; }
