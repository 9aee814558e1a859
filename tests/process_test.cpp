// The runtime in a process of its own (runtime_probe): how it ends, forks and
// idles.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using namespace std::chrono_literals;
using test_support::exited_with;

struct probe_result {
    std::optional<int> status;
    std::chrono::milliseconds took;
    std::string output;
};

probe_result run_probe(const std::string& scenario,
                       std::vector<std::pair<std::string, std::string>> environment = {}) {
    const auto start = std::chrono::steady_clock::now();
    test_support::launch how;
    how.args = {scenario};
    how.program = PROBE_PATH;
    how.environment = std::move(environment);
    test_support::child probe(how);
    const auto status = probe.finish(60s);
    return {status,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start),
            probe.output};
}

// Issue 9: exit() in a body aborted on a worker ("Resource deadlock
// avoided") and took seconds on the caller while workers finished the loop.
TEST(Process, ExitFromABodyEndsPromptlyWithItsStatus) {
    struct row {
        const char* scenario;
        int status;
    };
    for (const row r : {row{"exit-on-worker", 3}, row{"exit-on-caller", 4}}) {
        SCOPED_TRACE(r.scenario);
        const auto result = run_probe(r.scenario);
        EXPECT_TRUE(exited_with(result.status, r.status));
        // The loop left behind would keep every CPU busy for minutes.
        EXPECT_LT(result.took, 5s);
    }
}

// Issue 9: a forked child that returned from main died of SIGSEGV joining
// threads it does not have.
TEST(Process, AForkedChildRunsCallsAloneAndExitsCleanly) {
    // LeakSanitizer in a child of a threaded process counts the parent's
    // threads' thread-local records as leaks, and says false leaks are possible.
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string no_leak_check =
        std::string(options != nullptr ? options : "") + ":detect_leaks=0";
    EXPECT_TRUE(exited_with(run_probe("fork", {{"ASAN_OPTIONS", no_leak_check}}).status, 0));
}

// Issue 9: each new worker polled for a millisecond before it first slept.
TEST(Process, WorkersThatNeverWorkedUseAlmostNoCpu) {
    const auto result = run_probe("idle");
    ASSERT_TRUE(exited_with(result.status, 0));
    std::uint64_t cpu_us = 0;
    unsigned workers = 0;
    ASSERT_EQ(std::sscanf(result.output.c_str(), "%lu %u", &cpu_us, &workers), 2);
    // Starting and setting up a thread costs a little (more under the
    // sanitizers); the spin cost 1000 us each on top.
    const std::uint64_t per_worker = test_support::sanitized ? 1000 : 500;
    EXPECT_LT(cpu_us, per_worker * workers + 500u)
        << "microseconds of CPU of " << workers << " workers";
}

}  // namespace
