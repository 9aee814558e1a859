// The two events in a process's life that the pools must notice: fork(),
// whose child has none of the threads of a pool made before it, and the start
// of exit(), after which no thread takes new work. One word counts both, so
// that a thread in a call notices either with one load, and a pool compares
// it with what it was when the pool was made.
//
// After exit() has begun, a call still running never returns to its caller
// (its work was cut short), and a call made later runs on its caller alone.
// In a child of fork(), a pool made before it runs each call on its caller
// alone, and a thread that goes on with a call of the parent's is stopped.
#pragma once

#include <atomic>
#include <cstdint>

namespace Concurrency::detail {

// Bit 0: exit() has begun. Above it: forks, counted in each child.
extern std::atomic<std::uint32_t> process_events;
inline constexpr std::uint32_t exit_begun = 1;
inline constexpr std::uint32_t one_fork = 2;

// What a pool made now records of the process. The first call sets up the
// hook that marks the start of exit(); forks are counted from the start.
[[nodiscard]] std::uint32_t process_at_pool_birth();

// Whether, since a pool recorded `birth`, the process has begun to exit or
// become a child of fork(): either way the pool's threads take no new work.
[[nodiscard]] inline bool process_moved_on(std::uint32_t birth) noexcept {
    return process_events.load(std::memory_order_relaxed) != birth;
}

// Which of the two: a fork, so that the pool has none of its threads here.
[[nodiscard]] inline bool forked_since(std::uint32_t birth) noexcept {
    return (process_events.load(std::memory_order_relaxed) & ~exit_begun) != birth;
}

// Marks the start of exit(): the hook does, and so does a scheduler that
// exit() destroys while calls still run on it.
void begin_exit() noexcept;

// Ends a child of fork() that came back into a call of its parent's, with a
// message: it could never finish the call.
[[noreturn]] void stop_forked_child();

}  // namespace Concurrency::detail
