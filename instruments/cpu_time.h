// What the instruments and the benchmarks measure runs with: the CPU time of
// the process's threads, for the figure of cores kept busy, and the median of
// a set of runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The CPU time in milliseconds that all of this process's threads have used,
// each counted up to the moment it is read, running or not.
double threads_cpu_ms();

// The middle value of `values`, or the mean of the two middle ones when their
// count is even; 0 for none.
double median(std::vector<double> values);

// How long each of this process's threads has waited for a CPU while it was
// runnable, as the kernel counts it in /proc/self/task/*/schedstat: the time
// a busy machine took from it. Nothing where the kernel does not say.
struct run_queue_waits {
    struct thread {
        long tid;
        std::string name;     // "caller", "worker 3", else the thread's own
        std::int64_t waited;  // ns since the thread started
    };
    std::vector<thread> threads;
};
std::optional<run_queue_waits> read_run_queue_waits();

// The threads' waits from one reading to a later one: in all, and the thread
// that waited longest. A thread that started in between counts from its start.
struct off_cpu_time {
    std::int64_t total = 0;  // ns
    std::int64_t most = 0;
    std::string most_thread;
};
off_cpu_time off_cpu_between(const run_queue_waits& before, const run_queue_waits& after);

// From now on, measures the cores each demonstration's parallel run keeps
// busy (its threads' CPU time over its wall time, read as --scaling reads
// them), and the time its threads waited for a CPU, from just before its
// start tick to just after its end tick, so that the times it prints do not
// include the readings.
void measure_parallel_run_cores();

// The figures of the last parallel run measured, if any.
std::optional<double> last_parallel_run_cores();
std::optional<off_cpu_time> last_parallel_run_off_cpu();
