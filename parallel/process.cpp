#include "detail/process.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <pthread.h>

namespace Concurrency::detail {

std::atomic<std::uint32_t> process_events{0};

std::uint32_t process_at_pool_birth() {
    // Set up with the first pool, when a call could first need them.
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(begin_exit);
        pthread_atfork(nullptr, nullptr,
                       [] { process_events.fetch_add(one_fork, std::memory_order_relaxed); });
    });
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
