// Helpers for every test: the builds that run slowly, the worker counts the
// runtime's tests run on, a time limit on a test's work, and what the system
// says of this process's threads. Built on the standard library and POSIX
// only, never on the runtime under test. Running the built program as a child
// is in tests/program/.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace test_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
#else
inline constexpr bool sanitized = false;
#endif

// Whether a started program runs many times slower than natively: under a
// sanitizer, or under the emulator that runs a cross build's tests.
#ifdef UNDER_EMULATOR
inline constexpr bool slowed = true;
#else
inline constexpr bool slowed = sanitized;
#endif

// Worker counts the runtime tests run on: none, one, a few, one fewer than
// the machine's CPUs (the default), and more than it has.
inline std::vector<unsigned> worker_counts() {
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    std::vector<unsigned> counts = {0, 1, 3, 16};
    if (cpus - 1 != 0 && cpus - 1 != 1 && cpus - 1 != 3 && cpus - 1 != 16)
        counts.push_back(cpus - 1);
    return counts;
}

// Runs `work` on a thread of its own and, if it has not returned within
// `limit`, fails the test and ends the process at once: a hang fails quickly,
// and the stuck threads, which could never be joined, are not waited for.
template <typename Work>
void finish_within(std::chrono::seconds limit, Work work) {
    auto done = std::async(std::launch::async, std::move(work));
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "did not finish within " << limit.count() << " s";
        std::_Exit(1);
    }
    done.get();
}

// This thread's id for the system, as /proc/self/task names it.
inline pid_t this_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// A thread of this process as /proc/self/task/<id>/stat gives its state: 'R'
// running or ready to run, 'S' asleep, ...; '?' when it cannot be read.
inline char thread_state(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The name, in parentheses, may hold any character: the state follows the last ')'.
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= text.size()) return '?';
    return text[name_end + 2];
}

// How many times a thread of this process has gone to sleep of its own accord:
// it has been woken once more each time this grows.
inline std::uint64_t times_asleep(pid_t thread) {
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    const std::string field = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()));
    }
    return 0;
}

// Checks `holds` every millisecond until it is true or `limit` has passed;
// whether it came true.
template <typename Condition>
bool eventually(std::chrono::milliseconds limit, Condition holds) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::string worker_count_name(const ::testing::TestParamInfo<unsigned>& info) {
    return std::to_string(info.param) + "workers";
}

}  // namespace test_support
