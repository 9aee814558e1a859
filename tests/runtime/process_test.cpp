// The runtime in a process of its own (runtime_probe): how it ends, forks,
// idles and sizes its pool under a limit.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "parallel/scheduler.h"
#include "tests/program/child.h"
#include "tests/support.h"

namespace {

using namespace std::chrono_literals;
using test_support::exited_with;

struct probe_result {
    std::optional<int> status;
    std::chrono::milliseconds took;
    std::string output;
    std::string errors;
};

probe_result run_probe(const std::string& scenario,
                       std::vector<std::pair<std::string, std::string>> environment = {},
                       const char* program = PROBE_PATH) {
    const auto start = std::chrono::steady_clock::now();
    test_support::launch how;
    how.args = {scenario};
    how.program = program;
    how.environment = std::move(environment);
    how.capture_errors = true;
    test_support::child probe(how);
    const auto status = probe.finish(60s);
    return {status,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start),
            probe.output, probe.errors};
}

// ASAN_OPTIONS with the leak check off: LeakSanitizer in a child of a threaded
// process counts the parent's threads' thread-local records as leaks, and says
// false leaks are possible.
std::vector<std::pair<std::string, std::string>> without_leak_check() {
    const char* options = std::getenv("ASAN_OPTIONS");
    return {{"ASAN_OPTIONS", std::string(options != nullptr ? options : "") + ":detect_leaks=0"}};
}

// exit() in a body once aborted on a worker ("Resource deadlock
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

// exit() from a body on a scheduler held in a static once ran that
// static's destructor first, which freed the lanes the caller was still
// working through (heap corruption in a third of the runs) or waited for the
// whole loop. Repeated, as the corruption did not show every time.
TEST(Process, ExitFromABodyOnAStaticSchedulerEndsPromptlyWithItsStatus) {
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        const auto result = run_probe("exit-on-worker-static");
        EXPECT_TRUE(exited_with(result.status, 3)) << result.errors;
        EXPECT_LT(result.took, 5s);
    }
}

// A call made once exit() had run the runtime's own exit hook once
// parked for ever instead of running.
TEST(Process, ACallMadeWhileTheProcessExitsRunsOnItsCaller) {
    for (const char* scenario : {"call-in-atexit", "call-in-static-destructor"}) {
        SCOPED_TRACE(scenario);
        const auto result = run_probe(scenario);
        EXPECT_TRUE(exited_with(result.status, 0)) << result.errors;
        EXPECT_EQ(result.output, "sum 499500\n");
    }
}

// A forked child that returned from main once died of SIGSEGV joining
// threads it does not have.
TEST(Process, AForkedChildRunsCallsAloneAndExitsCleanly) {
    EXPECT_TRUE(exited_with(run_probe("fork", without_leak_check()).status, 0));
}

// A child forked in a body that went on with the call once waited for ever
// for the call's other threads, which it does not have; later it was stopped
// only at the call's wait, after running the rest of the call alone (with
// whatever effects the bodies have). It is stopped with a message before its
// next piece (the probe reports 100 + the signal that ended it).
TEST(Process, AForkedChildGoingOnWithItsParentsCallStopsBeforeItsNextPiece) {
    for (const char* scenario : {"fork-in-caller-body", "fork-in-worker-body"}) {
        SCOPED_TRACE(scenario);
        const auto result = run_probe(scenario, without_leak_check());
        EXPECT_TRUE(exited_with(result.status, 100 + SIGABRT)) << result.errors;
        EXPECT_NE(result.errors.find("a child of fork() went on with a parallel call"),
                  std::string::npos)
            << result.errors;
        EXPECT_EQ(result.output, "child bodies 0\n");
    }
}

// The runtime's record of a thread once went with the thread's first
// thread_local destructors, and of main's thread at the start of exit(): a
// combinable used later found a freed cache (a crash, or a heap-use-after-free
// under AddressSanitizer) or a number another thread took (wrong sums).
TEST(Process, CombinablesWorkInExitHandlersAndInEveryDestructor) {
    struct row {
        const char* scenario;
        const char* output;
    };
    const row rows[] = {
        {"combinables-in-atexit", "main: wrong 0 of 104\natexit: wrong 0 of 104\n"},
        {"combinables-in-static-destructor", "main: wrong 0 of 104\nstatic: wrong 0 of 104\n"},
        {"combinables-in-thread-local-destructor",
         "thread: wrong 0 of 104\nmain thread: wrong 0 of 104\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.scenario);
        const auto result = run_probe(r.scenario);
        EXPECT_TRUE(exited_with(result.status, 0)) << result.errors;
        EXPECT_EQ(result.output, r.output);
    }
}

// A child forked while another thread held the registry's lock (making or
// dropping a combinable, or a thread taking its number, as each worker does
// when it starts) once waited for that lock for good; so did one forked while
// another thread was making the default scheduler.
TEST(Process, AChildForkedWhileOtherThreadsUseTheRuntimeEnds) {
    const auto busy = run_probe("fork-while-registry-busy", without_leak_check());
    EXPECT_TRUE(exited_with(busy.status, 0)) << busy.errors;
    EXPECT_EQ(busy.output, "100 of 100 children ended\n");
    // A child forked before the other thread began may make the default
    // scheduler itself, starting threads, which ThreadSanitizer refuses in a
    // child of a threaded process unless told otherwise.
    auto environment = without_leak_check();
    const char* tsan = std::getenv("TSAN_OPTIONS");
    environment.emplace_back("TSAN_OPTIONS",
                             std::string(tsan != nullptr ? tsan : "") + ":die_after_fork=0");
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        const auto starting = run_probe("fork-while-default-starts", environment);
        EXPECT_TRUE(exited_with(starting.status, 0)) << starting.errors;
        EXPECT_EQ(starting.output, "ended\n");
    }
}

// PARALLEL_DEMO_THREADS sizes the default scheduler, read once as it is made;
// anything but a number from 1 to 256 ends the process there in one line,
// with what it holds shown safely.
TEST(Process, TheThreadsVariableSizesTheDefaultSchedulerOrIsRefusedInOneLine) {
    const std::string cpus = std::to_string(Concurrency::scheduler::available_cpus());
    struct row {
        const char* value;  // null: unset
        std::string output;
        int status;
        std::string errors;
    };
    const std::string refused = "\", not a number of threads from 1 to 256\n";
    const row rows[] = {
        {"3", "3 3\n", 0, ""},
        {"1", "1 1\n", 0, ""},
        {"017", "17 17\n", 0, ""},
        {nullptr, cpus + " " + cpus + "\n", 0, ""},
        {"", cpus + " " + cpus + "\n", 0, ""},
        {"0", "", 2, "parallel: PARALLEL_DEMO_THREADS is \"0" + refused},
        {"257", "", 2, "parallel: PARALLEL_DEMO_THREADS is \"257" + refused},
        {"four", "", 2, "parallel: PARALLEL_DEMO_THREADS is \"four" + refused},
        {"4 ", "", 2, "parallel: PARALLEL_DEMO_THREADS is \"4 " + refused},
        {"\x1b[2J", "", 2, "parallel: PARALLEL_DEMO_THREADS is \"\\x1b[2J" + refused},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.value != nullptr ? r.value : "(unset)");
        // A child inherits this process's setting, which the harness cannot unset.
        if (r.value == nullptr && std::getenv("PARALLEL_DEMO_THREADS") != nullptr) continue;
        std::vector<std::pair<std::string, std::string>> environment;
        if (r.value != nullptr) environment.emplace_back("PARALLEL_DEMO_THREADS", r.value);
        const auto result = run_probe("default-threads", environment);
        EXPECT_TRUE(exited_with(result.status, r.status)) << result.errors;
        EXPECT_EQ(result.output, r.output);
        EXPECT_EQ(result.errors, r.errors);
    }
}

// The step check once threw in the header, which a program built with
// -fno-exceptions could not compile. Such a program ends where an exception
// would reach it uncaught, with the reason.
TEST(Process, AProgramBuiltWithoutExceptionsRunsAndEndsAtAnInvalidStep) {
    const auto sum = run_probe("sum", {}, NO_EXCEPTIONS_PROBE_PATH);
    EXPECT_TRUE(exited_with(sum.status, 0)) << sum.errors;
    EXPECT_EQ(sum.output, "sum 499500 functions 2\n");
    const auto step = run_probe("step", {}, NO_EXCEPTIONS_PROBE_PATH);
    ASSERT_TRUE(step.status);
    EXPECT_TRUE(WIFSIGNALED(*step.status) && WTERMSIG(*step.status) == SIGABRT) << step.errors;
    EXPECT_NE(step.errors.find("parallel_for: step must be positive"), std::string::npos)
        << step.errors;
}

// Each new worker once polled for a millisecond before it first slept.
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

// Under a limit on the address space the pool starts no more workers than a
// quarter of the space left can hold stacks for, leaving the rest to the
// work. Without the cap, as many as the system let start would map most of it.
TEST(Process, UnderAnAddressSpaceLimitThePoolStartsTheWorkersAQuarterOfItHolds) {
    const auto result = run_probe("address-space");
    ASSERT_TRUE(exited_with(result.status, 0)) << result.errors;
    unsigned workers = 0;
    unsigned long long cap = 0;
    unsigned long long sum = 0;
    ASSERT_EQ(std::sscanf(result.output.c_str(), "%u %llu %llu", &workers, &cap, &sum), 3)
        << result.output;
    ASSERT_GT(cap, 4u) << "a quarter of 1 GiB holds some 32 stacks of 8 MiB";
    EXPECT_LE(workers, cap);
    EXPECT_GE(workers, cap / 2) << "far fewer than the space holds";
    EXPECT_EQ(sum, 499'500u);
}

}  // namespace
