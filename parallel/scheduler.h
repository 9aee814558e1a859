// The scheduler: a pool of worker threads on which parallel calls run.
//
// Every parallel call runs on the scheduler of the calling thread: the
// process-wide default one unless a `scoped_scheduler` says otherwise. The
// calling thread always takes part in the work, and while it waits for the
// other threads it runs pending work of its own scheduler instead of blocking.
// Idle workers spin for about a millisecond, then sleep until work arrives.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

namespace Concurrency {

namespace detail {
class pool;
struct job;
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

// One parallel call: the offsets [0, count) handed out in chunks to every
// thread that joins. It lives on the caller's stack for the length of the call.
struct job {
    using runner = void (*)(const void* context, std::uint64_t begin, std::uint64_t end);

    job(runner run_chunk, const void* context, std::uint64_t offsets) noexcept
        : run(run_chunk), body(context), count(offsets) {}

    const runner run;
    const void* const body;
    const std::uint64_t count;

    // Set by the pool before the job is published, read-only afterwards.
    std::uint64_t min_chunk = 1;
    std::uint64_t divisor = 1;

    // The first offset not yet claimed. Claims move it forward by compare and
    // swap, so it never passes `count` (no overflow near the largest index).
    alignas(64) std::atomic<std::uint64_t> next{0};

    // Threads other than the caller now inside the job. Changed under the
    // pool's lock; read without it by the caller's brief spin.
    std::atomic<unsigned> participants{0};
    bool caller_waiting = false;  // guarded by the pool's lock
    job* newer = nullptr;         // links of the pool's list of published jobs
    job* older = nullptr;

    // The first exception a chunk threw; written once by the thread that sets
    // `failed`, read by the caller after every participant has left.
    std::atomic<bool> failed{false};
    std::exception_ptr error;
};

// Work the calling thread does itself right after the job is published.
struct caller_work {
    void (*call)(const void* object);
    const void* object;
};

// Publishes `j` on the calling thread's scheduler, runs `first` (if any) and
// then claims chunks until none is left, waits for the other participants and
// rethrows the first exception of any of them.
void execute(job& j, const caller_work* first = nullptr);

}  // namespace detail
}  // namespace Concurrency
