// The scheduler: a pool of worker threads on which parallel calls run.
//
// Every parallel call runs on the scheduler of the calling thread: the
// process-wide default one unless a `scoped_scheduler` says otherwise. The
// calling thread always takes part in the work. While it waits for the other
// threads it helps only with work its own call spawned (the calls nested in its
// bodies), never with an outer or unrelated call, so a body may hold a lock
// across an inner parallel call. A worker that has worked polls for about a
// millisecond for the next call, then sleeps until one arrives.
//
// What a user must not do:
//  - make a body wait for another body of the same call (a latch, a barrier, a
//    condition another body call sets): both may sit in one thread's piece of
//    the range, one after the other, and the wait then never ends;
//  - let a scoped_scheduler outlive the scheduler it names (debug builds abort
//    when a scheduler is destroyed while a scope still points at it);
//  - destroy a scheduler while a parallel call is running on it (exit() may
//    do so, from a body, to a scheduler held in a static: the runtime then
//    stops every call and leaves that scheduler's threads and memory be);
//  - go on with a parallel call in the child of a fork() made in a body: the
//    child has none of the call's other threads, so it can never finish it.
//    Such a child must leave the body only through exec or _exit; one that
//    returns into the runtime is stopped with a message.
//
// A child of fork() made anywhere else may use the runtime at once: fork()
// leaves no lock of the runtime held in it, and a scheduler made before the
// fork runs the child's calls on the calling thread alone.
// After exit() has begun, a new parallel call runs on its calling thread alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Concurrency {

namespace detail {
class pool;
}  // namespace detail

class scheduler {
public:
    // Stack size of each worker thread: the soft stack limit, which sizes the
    // main thread's stack, kept between 8 MiB (Linux's default) and 256 MiB,
    // and 256 MiB when there is no limit; so recursion that fits on the main
    // thread fits on a worker too, up to that cap. Stack never touched costs
    // only address space.
    [[nodiscard]] static std::size_t worker_stack_size() noexcept;

    // Starts `workers` worker threads (0 is allowed: the caller then does all
    // the work). Under a limit on the address space it starts no more than a
    // quarter of the space left can hold, and a worker the system refuses to
    // start is left out.
    explicit scheduler(unsigned workers);

    // Stops and joins the workers. No parallel call may be running on it, and no
    // scoped_scheduler may still name it.
    ~scheduler();

    scheduler(const scheduler&) = delete;
    scheduler& operator=(const scheduler&) = delete;

    // Worker threads actually running.
    [[nodiscard]] unsigned worker_count() const noexcept;

    // Threads that share one parallel call: the workers and the caller.
    [[nodiscard]] unsigned concurrency() const noexcept { return worker_count() + 1; }

    // CPUs this process may use: as many as allowed_cpus() lists, lowered by
    // the tightest CPU quota of its control group and the groups above it
    // (rounded up to whole CPUs). Never less than 1. Reads the system afresh
    // at each call.
    [[nodiscard]] static unsigned available_cpus();

    // The numbers of the CPUs this process may run on (its affinity mask), in
    // increasing order; empty when the system does not say.
    [[nodiscard]] static std::vector<unsigned> allowed_cpus();

private:
    friend class detail::pool;
    friend class scoped_scheduler;
    std::unique_ptr<detail::pool> pool_;
};

// While it lives, parallel calls made on this thread run on `s` instead of the
// scheduler the thread had before. Scopes nest; destroy them in reverse order,
// and before the scheduler they name.
class scoped_scheduler {
public:
    explicit scoped_scheduler(scheduler& s) noexcept;
    ~scoped_scheduler();
    scoped_scheduler(const scoped_scheduler&) = delete;
    scoped_scheduler& operator=(const scoped_scheduler&) = delete;

private:
    scheduler& current_;
    scheduler* previous_;
};

// While it lives, the loops started on this thread, and the calls nested in
// their bodies, are cut into pieces of `body_calls` body calls each (the last
// piece of a range may be shorter, and a range of more than 2^31 pieces gets
// proportionally larger ones); a thread takes one piece at a time, and an idle
// one takes half of another's pieces. Without one, a loop sizes its pieces by
// what they cost. 0 asks for none, as outside any scope; parallel_invoke's
// functions are always a piece each. Scopes nest; destroy them in reverse
// order. Pieces too small spend the run on taking them; too large, and
// threads sit idle while others finish.
class scoped_grain {
public:
    explicit scoped_grain(std::uint64_t body_calls) noexcept;
    ~scoped_grain();
    scoped_grain(const scoped_grain&) = delete;
    scoped_grain& operator=(const scoped_grain&) = delete;

private:
    std::uint64_t previous_;
};

// The environment variable that sizes the default scheduler for a whole
// process without a change to its code: the threads in all, the calling one
// included, from 1 to most_threads_from_environment.
inline constexpr const char* threads_variable = "PARALLEL_DEMO_THREADS";
inline constexpr unsigned most_threads_from_environment = 256;

// What threads_variable holds now: no count when it is unset or empty; the
// count when it is a decimal number from 1 to most_threads_from_environment;
// otherwise no count and, in `refusal`, one line that says why.
struct threads_setting {
    std::optional<unsigned> threads;
    std::string refusal;
};
[[nodiscard]] threads_setting threads_from_environment();

struct CurrentScheduler {
    // The calling thread's scheduler. The first call in the process makes the
    // default scheduler (thread-safely), with one worker fewer than the
    // threads threads_variable names, or than available_cpus() when it names
    // none, since the calling thread is counted as one of them. The variable
    // is read then, once; a value it refuses ends the process there with that
    // line and status 2. The default scheduler lives until the process ends;
    // its workers are never joined, so that exit() ends the process promptly
    // from any thread.
    static scheduler* Get();
};

// 0 on a thread that is not a worker of any scheduler, k on worker k.
[[nodiscard]] unsigned this_worker_number() noexcept;

// The name worker k's thread carries for the system, as top -H shows it:
// "parallel-wk" (cut to the system's 15 characters).
[[nodiscard]] std::string worker_thread_name(unsigned worker);

}  // namespace Concurrency
