// The scheduler: a pool of worker threads on which parallel calls run.
//
// Every parallel call runs on the scheduler of the calling thread: the
// process-wide default one unless a `scoped_scheduler` says otherwise. The
// calling thread always takes part in the work, and while it waits for the
// other threads it runs pending work of its scheduler, sleeping only when there
// is none. Idle workers spin for about a millisecond, then sleep until work
// arrives.
#pragma once

#include <cstdint>
#include <memory>

namespace Concurrency {

namespace detail {
class pool;
}  // namespace detail

class scheduler {
public:
    // Starts `workers` worker threads (0 is allowed: the caller then does all
    // the work). A worker that the system refuses to start is left out.
    explicit scheduler(unsigned workers);

    // Stops and joins the workers. No parallel call may be running on it.
    ~scheduler();

    scheduler(const scheduler&) = delete;
    scheduler& operator=(const scheduler&) = delete;

    // Worker threads actually running.
    [[nodiscard]] unsigned worker_count() const noexcept;

    // Threads that share one parallel call: the workers and the caller.
    [[nodiscard]] unsigned concurrency() const noexcept { return worker_count() + 1; }

    // CPUs this process may run on: its affinity mask, lowered by a CPU quota of
    // its control group where one is set. Never less than 1.
    [[nodiscard]] static unsigned available_cpus();

private:
    friend class detail::pool;
    std::unique_ptr<detail::pool> pool_;
};

// While it lives, parallel calls made on this thread run on `s` instead of the
// scheduler the thread had before. Scopes nest; destroy them in reverse order.
class scoped_scheduler {
public:
    explicit scoped_scheduler(scheduler& s) noexcept;
    ~scoped_scheduler();
    scoped_scheduler(const scoped_scheduler&) = delete;
    scoped_scheduler& operator=(const scoped_scheduler&) = delete;

private:
    scheduler* previous_;
};

struct CurrentScheduler {
    // The calling thread's scheduler. The first call in the process makes the
    // default scheduler (thread-safely): one worker fewer than available_cpus(),
    // since the calling thread is counted as one of them.
    static scheduler* Get();
};

namespace detail {

// Runs the offsets [begin, end) of a parallel call.
using chunk_runner = void (*)(const void* context, std::uint64_t begin, std::uint64_t end);

// Work the calling thread does itself right after the call is published.
struct caller_work {
    void (*call)(const void* object);
    const void* object;
};

// Runs run(context, ...) over chunks of [0, count) on the threads of the
// calling thread's scheduler, the caller among them: publishes the call, runs
// `first` (if any), claims chunks until none is left, waits for the other
// threads and rethrows the first exception that any chunk or `first` threw.
void execute(chunk_runner run, const void* context, std::uint64_t count,
             const caller_work* first = nullptr);

}  // namespace detail
}  // namespace Concurrency
