// What the loops and parallel_invoke hand the scheduler: a function that runs
// a stretch of a call's range, and the one entry that shares it among the
// threads (defined with the pool, in scheduler.cpp).
#pragma once

#include <cstdint>

namespace Concurrency::detail {

// Runs the offsets [begin, end) of a parallel call (see detail/call.h for
// offsets, grains, lanes and pieces).
using range_runner = void (*)(const void* context, std::uint64_t begin, std::uint64_t end);

// A function of no arguments, by reference: each function parallel_invoke runs.
struct task_ref {
    void (*call)(const void* object);
    const void* object;
};

// Runs run(context, ...) over pieces of [0, count), count > 0, on the threads
// of the calling thread's scheduler, the caller among them: publishes the
// call, runs `callers_task` (if any) itself, works on the range until none is
// left, waits for the other threads and rethrows the first exception that any
// piece or `callers_task` threw.
void execute(range_runner run, const void* context, std::uint64_t count,
             const task_ref* callers_task = nullptr);

// Throws std::invalid_argument for parallel_for's step. Out of line, so that
// the headers throw nothing themselves and a program built without exceptions
// may use them: such a program ends here, as it does where an exception from
// a body would be rethrown to it.
[[noreturn]] void throw_step_not_positive();

}  // namespace Concurrency::detail
