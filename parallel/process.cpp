#include "detail/process.h"

#include <cstdio>
#include <cstdlib>

#include <pthread.h>

namespace Concurrency::detail {

std::atomic<std::uint32_t> process_events{0};

namespace {

std::atomic<bool> exit_hook_set{false};

void count_fork_in_child() { process_events.fetch_add(one_fork, std::memory_order_relaxed); }

// Set when the library is loaded rather than with the first pool: a fork
// handler registered while another thread forks could miss that fork.
[[maybe_unused]] const int fork_handler = pthread_atfork(nullptr, nullptr, count_fork_in_child);

}  // namespace

std::uint32_t process_at_pool_birth() {
    // Set with the first pool, when a call could first need it: exit handlers
    // and destructors of statics registered before it run after it.
    if (!exit_hook_set.exchange(true, std::memory_order_relaxed)) std::atexit(begin_exit);
    return process_events.load(std::memory_order_relaxed) & ~exit_begun;
}

void begin_exit() noexcept { process_events.fetch_or(exit_begun, std::memory_order_relaxed); }

void stop_forked_child() {
    std::fputs(
        "parallel: a child of fork() went on with a parallel call of its parent, which it "
        "cannot finish (a child must leave a body only through exec or _exit)\n",
        stderr);
    std::abort();
}

}  // namespace Concurrency::detail
