// A recorded run of a demonstration, as the trace file and the terminal
// timeline present it: groups of threads, one per scheduler the run used, and
// the words that turn a call's offsets into the demonstration's own terms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// Option 1: indices from 1; option 2: positions in the list; option 3: the tasks.
trace_labels labels_for_option(int option);

// The last region called `name` on the caller, if any.
std::optional<Concurrency::trace_slice> last_region(const Concurrency::trace_log& log,
                                                    const char* name);

// "caller", "worker 3".
std::string thread_label(unsigned thread);
