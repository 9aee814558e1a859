// A recorded run of a demonstration, as the instruments present it: groups of
// threads, one per scheduler the run used, the words that turn a call's
// offsets into the demonstration's own terms, and the pieces of a log that
// more than one instrument reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "demos/demonstrations.h"
#include "demos/kernels.h"
#include "parallel/parallel.h"

// What one scheduler's threads recorded: the whole run of --option, or one
// thread count of --scaling.
struct trace_group {
    std::string name;  // "15 threads"
    unsigned threads;  // of the scheduler, the caller included
    Concurrency::trace_log log;
};

// How the offsets of a demonstration's calls read in its own terms. Calls
// nested in others keep their offsets.
struct trace_labels {
    std::string call_name;           // the operation: "parallel_for", ...
    std::uint64_t first_index = 0;   // the loop index at offset 0
    std::vector<std::string> tasks;  // parallel_invoke's functions, in order
};

// A demonstration's labels, from its row of the table.
trace_labels labels_of(const demonstration& d);

// The labels of menu option `option`; throws std::invalid_argument for a
// number no demonstration has.
trace_labels labels_for_option(int option);

// parallel_invoke's function at `offset`: its task's name, or "function k"
// (counted from 1) beyond them.
std::string task_name(const trace_labels& labels, std::uint64_t offset);

// "caller", "worker 3".
std::string thread_label(unsigned thread);

// The last region called `name` on the caller, if any.
std::optional<Concurrency::trace_slice> last_region(const Concurrency::trace_log& log,
                                                    const char* name);

// The last "parallel run" of a log: its region, and the calls made within it
// (those nested in them included), as indices into the log's calls.
struct recorded_run {
    Concurrency::trace_slice region;
    std::vector<std::uint32_t> calls;
};
std::optional<recorded_run> last_parallel_run(const Concurrency::trace_log& log);

// How much of `run`'s calls each thread ran (Concurrency::work_shares of them).
std::vector<Concurrency::work_share> shares_of(const Concurrency::trace_log& log,
                                               const recorded_run& run);

// "even_task on worker 3, odd_task on worker 1 and prime_task on the caller":
// where each function of the parallel_invoke call `call` ran.
std::wstring where_tasks_ran(const Concurrency::trace_log& log, std::uint32_t call,
                             const trace_labels& labels);
