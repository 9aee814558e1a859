// The built program end to end, through pipes, with elapsed times masked.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/program/multiples_of_seven.h"
#include "tests/program/program.h"

namespace {

using namespace std::chrono_literals;
using test_support::closing;
using test_support::exited_with;
using test_support::menu;
using test_support::run_program;
using test_support::sanitized;

const std::string not_valid = "\n**Not valid option...\n";

std::string option_one(const std::string& sum, const std::string& count) {
    const std::string report =
        "\nThe sum is: " + sum + "\nWhich took Tms.\nTotal numbers: " + count;
    return "Enter the number to sum from 1 to 'number' :"
           "\nAccumulating serially (check that only 1 CPU-core is utilized)..." +
           report + "\nAccumulating parallelly (Multiple cores are being utilized)..." + report;
}

TEST(Program, MenuPathsGiveTheirWholeTranscript) {
    struct row {
        const char* name;
        std::string input;
        std::string after_menu;
    };
    const row rows[] = {
        {"zero", "0\n\n", not_valid},
        {"four", "4\n\n", not_valid},
        {"minus one", "-1\n\n", not_valid},
        {"too large for an int", "99999999999\n\n", not_valid},
        {"letters", "abc\n", not_valid},
        {"input closed at the prompt", "", not_valid},
        {"blank lines, tabs and a plus sign", " \n\t\n  +1\n7\n\n", option_one("7", "1")},
        {"letters after the digit", "1xyz\n0\n\n", option_one("0", "0")},
        {"number not a number", "1\nabc\n", option_one("0", "0")},
        {"input closed at the number prompt", "1\n", option_one("0", "0")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto result = run_program(r.input);
        EXPECT_EQ(result.output, menu + r.after_menu + closing);
        EXPECT_TRUE(exited_with(result.status, 0));
    }
}

TEST(Program, OptionOneGivesTheSumAndCountOfTheMultiplesOfSeven) {
    for (const auto& r : test_support::sums_of_multiples) {
        SCOPED_TRACE(r.n);
        const auto result = run_program("1\n" + std::to_string(r.n) + "\n\n");
        EXPECT_EQ(result.output,
                  menu + option_one(std::to_string(r.sum), std::to_string(r.count)) + closing);
        EXPECT_TRUE(exited_with(result.status, 0));
    }
}

TEST(Program, OptionTwoCountsThePrimesInBothRuns) {
    const auto result = run_program("2\n\n");
    EXPECT_EQ(result.output, menu +
                                 "Finding primes serially...\nPrimes found: 88561\nWhich took Tms."
                                 "\nFinding primes parallelly...\nPrimes found: 88561\nWhich took "
                                 "Tms." +
                                 closing);
    EXPECT_TRUE(exited_with(result.status, 0));
}

TEST(Program, OptionThreeReportsTheSameValuesForBothRuns) {
    const std::string values =
        "ms\nEven sum: 6250002500000\nOdd sum: 6250000000000\nPrimes count: 88561";
    const auto result = run_program("3\n\n");
    EXPECT_EQ(result.output, menu + "\nExecuting serially...\nSerial execution took :T" + values +
                                 "\n\nExecuting parallelly...\nParallel execution took :T" +
                                 values + closing);
    EXPECT_TRUE(exited_with(result.status, 0));
}

TEST(Program, WaitsForEnterAfterTheClosingLine) {
    test_support::child program;
    program.write("4\n");
    ASSERT_TRUE(program.read_until(closing, 10s));
    EXPECT_FALSE(program.ends_within(300ms)) << "ended without waiting for Enter";
    program.write("\n");
    EXPECT_TRUE(program.ends_within(10s));
    EXPECT_TRUE(exited_with(program.finish(), 0));
}

TEST(Program, DiscardsAtMostEightyCharactersBeforeTheWait) {
    // 80 left on the line: the ignore stops after them, the get takes the
    // line end at once and the program ends without another Enter.
    {
        test_support::child program;
        program.write("4" + std::string(80, 'x') + "\n");
        EXPECT_TRUE(program.ends_within(10s));
        EXPECT_TRUE(exited_with(program.finish(), 0));
    }
    // 79: the ignore also takes the line end, and the get waits.
    {
        test_support::child program;
        program.write("4" + std::string(79, 'x') + "\n");
        ASSERT_TRUE(program.read_until(closing, 10s));
        EXPECT_FALSE(program.ends_within(300ms));
        program.write("\n");
        EXPECT_TRUE(exited_with(program.finish(), 0));
    }
}

// Memory limits and repeated starts.

constexpr std::uint64_t mib = std::uint64_t{1} << 20;
const std::string too_large = "\n**The number is too large for this machine's memory.\n";
const std::string out_of_memory =
    "\n**The machine ran out of memory; the demonstration was stopped.\n";
const std::string number_prompt = "Enter the number to sum from 1 to 'number' :";

TEST(ProgramMemory, RefusesUpFrontANumberWhoseListsCannotBeHeld) {
    struct row {
        const char* number;
        std::uint64_t address_space;  // 0: no limit of the test's own
    };
    std::vector<row> rows = {{"-1", 0},
                             {"18446744073709551615", 0},
                             {"99999999999999999999", 0},  // overflows: read as the largest value
                             {"3000000000000", 0}};
    if (!sanitized) {  // the sanitizers' shadow memory does not fit under a limit
        rows.push_back({"-1", 2048 * mib});
        rows.push_back({"1000000000", 2048 * mib});  // about 6 GB
    }
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message()
                     << r.number << " under " << r.address_space / mib << " MiB");
        const auto result = run_program(std::string("1\n") + r.number + "\n\n", r.address_space);
        EXPECT_EQ(result.output, menu + number_prompt + too_large + closing);
        EXPECT_TRUE(exited_with(result.status, 1));
    }
}

TEST(ProgramMemory, ANumberThatFitsStillRunsUnderALimit) {
    if (sanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit under a limit";
    const auto result = run_program("1\n10000000\n\n", 2048 * mib);
    EXPECT_EQ(result.output, menu + option_one("7142857857142", "1428571") + closing);
    EXPECT_TRUE(exited_with(result.status, 0));
}

TEST(ProgramMemory, RunningOutOfMemoryEndsThroughTheClosingLineWithStatusOne) {
    if (sanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit under a limit";
    // Option 3's lists peak at about 240 MiB with libc++'s 24-byte strings and
    // 320 MiB with libstdc++'s 32-byte ones; 300 MiB let libc++'s run finish.
    const auto result = run_program("3\n\n", 200 * mib);
    EXPECT_EQ(result.output, menu + "\nExecuting serially..." + out_of_memory + closing);
    EXPECT_TRUE(exited_with(result.status, 1)) << "no signal, no abort";
}

// Under address-space limits on either side of what N = 3e8 on two threads
// needs, the number either runs to its answer or is refused up front. With an
// allocator that keeps the address space of freed blocks for reuse, a check
// that counted only what the lists touch let it start, and it ran out.
TEST(ProgramMemory, NearItsAddressSpaceBoundaryANumberRunsOrIsRefusedButNeverRunsOut) {
    if (sanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit under a limit";
    const std::string ran = option_one("6428571321428571", "42857142");
    const std::string refused = number_prompt + too_large;
    for (const std::uint64_t limit : {1500u, 1700u, 1800u, 1900u, 2000u, 2100u, 2700u}) {
        SCOPED_TRACE(::testing::Message() << limit << " MiB");
        test_support::launch how;
        how.args = {"--threads", "2"};
        how.address_space = limit * mib;
        test_support::child program(how);
        program.write("1\n300000000\n\n");
        const auto status = program.finish();
        const std::string output = test_support::mask_times(program.output);
        if (output == menu + refused + closing) {
            EXPECT_TRUE(exited_with(status, 1));
            EXPECT_LT(limit, 2'700u) << "refused where both runs fit with room to spare";
        } else {
            EXPECT_EQ(output, menu + ran + closing);
            EXPECT_TRUE(exited_with(status, 0));
        }
    }
}

// 8 MiB worker stacks once left 4 MB of a 100,000 KiB limit, and N =
// 1,000,000 was refused.
TEST(ProgramMemory, ASmallNumberRunsUnderATightAddressSpaceLimit) {
    if (sanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit under a limit";
    const auto result = run_program("1\n1000000\n\n", 100'000 * 1024);
    EXPECT_EQ(result.output, menu + option_one("71428928571", "142857") + closing);
    EXPECT_TRUE(exited_with(result.status, 0));
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when unread.
std::uint64_t status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

// The allocator keeps the pages of freed blocks for the next run's lists; a
// demonstration over, they go back, or the menu's wait for Enter would hold
// the lists' memory (all of it, 0.5 GB here) for as long as it waits.
TEST(ProgramMemory, WhileTheMenuWaitsForEnterTheFreedListsPagesAreGivenBack) {
    if (sanitized) GTEST_SKIP() << "the sanitizers' allocators hold freed blocks in quarantine";
#ifndef PROGRAM_ALLOCATOR_JEMALLOC
    // The C library's malloc_trim gives back the free blocks of every thread's
    // arena but not the free space at an arena's top, where the lists end up.
    GTEST_SKIP() << "the program's allocator is the system's in this build";
#endif
    test_support::child program;
    program.write("1\n100000000\n");
    ASSERT_TRUE(program.read_until(closing, 60s));
    const std::uint64_t held = status_kib(program.pid(), "VmRSS");
    const std::uint64_t peak = status_kib(program.pid(), "VmHWM");
    ASSERT_GT(peak, 200'000u) << "both runs' lists take 229 MB";
    EXPECT_LT(held, peak / 2) << "KiB held while waiting, against a peak of " << peak;
    program.write("\n");
    EXPECT_TRUE(exited_with(program.finish(), 0));
}

// Output lost to a full disk or a closed pipe was once reported as success.
TEST(ProgramOutput, OutputThatCannotBeWrittenEndsWithStatusOne) {
    {
        test_support::launch to_full_disk;
        to_full_disk.output_file = "/dev/full";
        test_support::child program(to_full_disk);
        program.write("2\n\n");
        EXPECT_TRUE(exited_with(program.finish(), 1)) << "to /dev/full";
    }
    {
        // The reading end closed at once, and SIGPIPE ignored: the write fails.
        test_support::launch ignoring_sigpipe;
        ignoring_sigpipe.ignore_sigpipe = true;
        test_support::child program(ignoring_sigpipe);
        program.close_output();
        program.write("2\n\n");
        EXPECT_TRUE(exited_with(program.finish(), 1)) << "to a closed pipe";
    }
}

// With SIGPIPE at its default, as a shell leaves it, a closed pipe ends the
// program by that signal, as it ends other console tools (`yes | head`).
TEST(ProgramOutput, AClosedPipeKillsTheProgramBySigpipeWhenTheSignalIsAtItsDefault) {
    test_support::child program;
    program.close_output();
    program.write("2\n\n");
    const auto status = program.finish();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE) << "wait status " << *status;
}

TEST(ProgramStarts, AHundredStartsWithInputClosedEarlyAllEndPromptly) {
    const auto limit =
        test_support::slowed ? std::chrono::milliseconds(20s) : std::chrono::milliseconds(1s);
    for (const char* input : {"", "1"}) {
        for (int start = 0; start < 100; ++start) {
            test_support::child program;
            program.write(input);
            const auto status = program.finish(limit);
            ASSERT_TRUE(exited_with(status, 0))
                << "start " << start << " with input '" << input << "'";
        }
    }
}

}  // namespace
