// The program's command line, end to end through pipes. Without arguments it
// is the menu, which program_test covers.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/program/program.h"

namespace {

using namespace std::chrono_literals;
using test_support::exited_with;

using test_support::run_command;

// Times read T here because run_command hands its output back with them masked, so whole outputs
// can be compared from run to run. The count is of the numbers from 1 to 500,000 that pass
// is_prime, which lets some even numbers through, so it is larger than the count of true primes.
// Both runs must report the same one.
const std::string primes_report =
    "Finding primes serially...\nPrimes found: 88561\nWhich took Tms."
    "\nFinding primes parallelly...\nPrimes found: 88561\nWhich took Tms.\n";

TEST(CommandLine, HelpAndVersionPrintAndSucceed) {
    const auto help = run_command({"--help"});
    EXPECT_TRUE(exited_with(help.status, 0));
    for (const char* option :
         {"--threads", "--option", "--number", "--scaling", "--contrast", "--version"}) {
        EXPECT_NE(help.output.find(option), std::string::npos) << option;
    }
    EXPECT_TRUE(exited_with(run_command({"-h"}).status, 0));
    const auto version = run_command({"--version"});
    EXPECT_TRUE(exited_with(version.status, 0));
    EXPECT_EQ(version.output.rfind("parallel-demo ", 0), 0u) << version.output;
    EXPECT_TRUE(help.errors.empty() && version.errors.empty());
}

TEST(CommandLine, AWrongCommandLineGetsOneLineOnStandardErrorAndStatusTwo) {
    struct row {
        std::vector<std::string> args;
        const char* names;  // what the line must name
    };
    const row rows[] = {
        {{"--frobnicate"}, "--frobnicate"},
        {{"stray"}, "stray"},
        {{"--threads"}, "--threads"},
        {{"--threads", "0"}, "--threads"},
        {{"--threads", "-3"}, "--threads"},
        {{"--threads", "many"}, "--threads"},
        {{"--threads", "100000"}, "--threads"},
        {{"--option"}, "--option"},
        {{"--option", "4"}, "--option"},
        {{"--option", "1"}, "--number"},
        {{"--option", "2", "--number", "5"}, "--number"},
        {{"--option", "3", "--number", "5"}, "--number"},
        {{"--option", "1", "--number", "-1"}, "--number"},
        {{"--option", "1", "--number", "99999999999999999999"}, "--number"},
        {{"--option", "1", "--number", "ten"}, "--number"},
        {{"--number", "5"}, "--number"},
        {{"--scaling"}, "--scaling"},
        {{"--contrast"}, "--contrast"},
        {{"--option", "3", "--contrast"}, "--contrast is for --option 1 or 2 only"},
        {{"--option", "2", "--contrast", "--scaling"}, "--contrast"},
        {{"--option", "2", "--contrast", "--timeline"}, "--contrast"},
        {{"--option", "2", "--contrast", "--trace", "ways.json"}, "--contrast"},
        {{"--option", "1", "--contrast"}, "--number"},
    };
    for (const auto& r : rows) {
        std::string line;
        for (const auto& a : r.args) line += a + " ";
        SCOPED_TRACE(line);
        const auto result = run_command(r.args);
        EXPECT_TRUE(exited_with(result.status, 2));
        EXPECT_TRUE(result.output.empty()) << result.output;
        ASSERT_FALSE(result.errors.empty());
        EXPECT_EQ(result.errors.find('\n'), result.errors.size() - 1)
            << "one line: " << result.errors;
        EXPECT_NE(result.errors.find(r.names), std::string::npos) << result.errors;
        EXPECT_NE(result.errors.find("--help"), std::string::npos) << result.errors;
    }
}

// An argument holding a newline was echoed raw, and its usage error took two
// lines; a tab or a carriage return went to the terminal as is.
TEST(CommandLine, ControlCharactersInAWrongArgumentAreEscapedOnTheOneLine) {
    struct row {
        std::vector<std::string> args;
        const char* names;  // the argument as the line must show it
    };
    // Each byte that may not go out raw is shown as an escape, and a backslash is doubled so that
    // a typed one cannot be taken for the start of an escape. Valid UTF-8 stays: c3 a9 is kept,
    // while c2 9b is well formed but encodes a control character. The bytes ed a0 80 would encode
    // a surrogate, which UTF-8 forbids, so all three are escaped. The literals are split before 2J
    // because a hex escape would otherwise take in the 2.
    const row rows[] = {
        {{"--bad\nname"}, "--bad\\nname"},
        {{"--bad\tname"}, "--bad\\tname"},
        {{"--bad\rname"}, "--bad\\rname"},
        {{"--threads", "two\nthree"}, "two\\nthree"},
        {{"--threads", "two\tthree"}, "two\\tthree"},
        {{"--threads", "two\rthree"}, "two\\rthree"},
        {{"--option", "1", "--number", "5\n5"}, "5\\n5"},
        {{"--option", "1", "--number", "5\r5"}, "5\\r5"},
        {{"stray\x1b[2Jtext\x7f"}, "stray\\x1b[2Jtext\\x7f"},
        // C1 controls and bytes that are not UTF-8 went out raw.
        {{"stray\xc2\x9b"
          "2J\xff\xc3"},
         "stray\\xc2\\x9b"
         "2J\\xff\\xc3"},
        {{"caf\xc3\xa9\xed\xa0\x80"}, "caf\xc3\xa9\\xed\\xa0\\x80"},
        {{"back\\slash\n"}, "back\\\\slash\\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.names);
        const auto result = run_command(r.args);
        EXPECT_TRUE(exited_with(result.status, 2));
        ASSERT_FALSE(result.errors.empty());
        EXPECT_EQ(result.errors.back(), '\n');
        // The search leaves out the final newline, the one control character allowed, so finding
        // nothing gives end() - 1; the text must be non-empty for that, as asserted above. The
        // cast matters where char is signed: a kept UTF-8 byte such as c3 would be negative and
        // count as below 0x20.
        const auto control = std::find_if(
            result.errors.begin(), result.errors.end() - 1,
            [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; });
        EXPECT_EQ(control, result.errors.end() - 1)
            << "a control character at " << control - result.errors.begin() << ": "
            << result.errors;
        EXPECT_NE(result.errors.find(r.names), std::string::npos) << result.errors;
    }
}

// The rows of the table: the lines that start with a thread count.
std::vector<unsigned> table_rows(const std::string& output) {
    std::vector<unsigned> threads;
    std::size_t at = output.find("threads        ms");
    // No header means no table: the empty result then differs from any expected list, and the test
    // fails there.
    if (at == std::string::npos) return threads;
    // Counts are aligned to the right, so a row starts with a space; an empty line or one starting
    // with text ends the table. The first step goes from the header to the line after it.
    for (at = output.find('\n', at) + 1; at < output.size() && output[at] == ' ';
         at = output.find('\n', at) + 1) {
        // The count fills the first seven characters, the width of the heading "threads". stoul
        // skips the leading spaces, so "     10" gives 10.
        threads.push_back(static_cast<unsigned>(std::stoul(output.substr(at, 7))));
    }
    return threads;
}

// --threads read 010 as octal and 0x10 as hexadecimal, and refused 08 as out
// of range, where --number read 010 as ten and refused 0x10 in other words.
TEST(CommandLine, NumbersAreDecimalWhateverTheirLeadingZeros) {
    struct row {
        std::vector<std::string> args;
        std::vector<unsigned> rows;  // the scaling table's thread counts
    };
    const row rows[] = {
        {{"--threads", "010"}, {1, 2, 4, 8, 10}},
        {{"--threads", "08"}, {1, 2, 4, 8}},
        {{"--threads", "0003"}, {1, 2, 3}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args[1]);
        std::vector<std::string> args = {"--option", "1", "--number", "1000", "--scaling"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const auto result = run_command(args);
        EXPECT_TRUE(exited_with(result.status, 0)) << result.errors;
        EXPECT_EQ(table_rows(result.output), r.rows);
    }
    const auto sum = run_command({"--option", "03"});
    EXPECT_TRUE(exited_with(sum.status, 0));
    EXPECT_EQ(sum.output.rfind("\nExecuting serially...", 0), 0u) << sum.output;
    const auto fourteen = run_command({"--option", "1", "--number", "014"});
    EXPECT_NE(fourteen.output.find("The sum is: 21\n"), std::string::npos) << fourteen.output;

    // Every other form refused by every option in the same words.
    struct wrong {
        std::vector<std::string> args;
        const char* says;
    };
    const wrong wrongs[] = {
        {{"--threads", "0x10"}, "--threads: Value 0x10 is not a number from 1 to 256"},
        {{"--threads", "+4"}, "--threads: Value +4 is not a number from 1 to 256"},
        {{"--threads", "257"}, "--threads: Value 257 is not a number from 1 to 256"},
        {{"--option", "0x2"}, "--option: Value 0x2 is not a number from 1 to 3"},
        {{"--grain", "0"}, "--grain: Value 0 is not a number from 1 to 18446744073709551615"},
        {{"--grain", "0x10"}, "--grain: Value 0x10 is not a number from 1 to 18446744073709551615"},
        {{"--option", "1", "--number", "0x10"},
         "--number: Value 0x10 is not a number from 0 to 18446744073709551615"},
    };
    for (const auto& w : wrongs) {
        SCOPED_TRACE(w.says);
        const auto result = run_command(w.args);
        EXPECT_TRUE(exited_with(result.status, 2));
        EXPECT_NE(result.errors.find(w.says), std::string::npos) << result.errors;
    }
}

// PARALLEL_DEMO_THREADS sets the count where --threads does not, as the
// scaling table's largest count shows, and leaves a plain run's lines as they
// were; --threads wins over it. A value that is not a number from 1 to 256 is
// refused in one line, beside --threads too.
TEST(CommandLine, TheThreadsVariableSetsTheCountWhereThreadsDoesNot) {
    struct row {
        const char* value;
        std::vector<std::string> args;
        std::vector<unsigned> rows;
    };
    const row rows[] = {
        {"3", {}, {1, 2, 3}},
        {"0005", {}, {1, 2, 4, 5}},
        {"5", {"--threads", "2"}, {1, 2}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value);
        std::vector<std::string> args = {"--option", "1", "--number", "1000", "--scaling"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const auto result = run_command(args, {{"PARALLEL_DEMO_THREADS", r.value}});
        EXPECT_TRUE(exited_with(result.status, 0)) << result.errors;
        EXPECT_EQ(table_rows(result.output), r.rows);
    }
    const auto primes = run_command({"--option", "2"}, {{"PARALLEL_DEMO_THREADS", "3"}});
    EXPECT_EQ(primes.output, primes_report);

    struct wrong {
        const char* value;
        std::vector<std::string> args;
        const char* shown;
    };
    const wrong wrongs[] = {
        {"0", {"--option", "2"}, "0"},
        {"257", {"--option", "2"}, "257"},
        {"two", {}, "two"},
        {"two\nthree", {"--option", "2"}, "two\\nthree"},
        {"8 ", {"--threads", "4", "--option", "2"}, "8 "},
    };
    for (const auto& w : wrongs) {
        SCOPED_TRACE(w.shown);
        const auto result = run_command(w.args, {{"PARALLEL_DEMO_THREADS", w.value}});
        EXPECT_TRUE(exited_with(result.status, 2));
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errors, "parallel-demo: PARALLEL_DEMO_THREADS is \"" +
                                     std::string(w.shown) +
                                     "\", not a number of threads from 1 to 256 (see "
                                     "parallel-demo --help)\n");
    }
}

// --grain cuts every loop of the run into pieces of N body calls: the
// timeline counts them, from one a body call to one for the whole range, which
// a single thread then runs. The run's own lines stay as they were.
TEST(CommandLine, GrainSetsThePiecesTheTimelineCounts) {
    struct row {
        const char* grain;
        const char* pieces;
    };
    const row rows[] = {
        {"1", "\n  Pieces: 100,000 in all, "},
        {"7", "\n  Pieces: 14,286 in all, "},
        {"100000", "\n  Pieces: 1 in all, 0 to 1 a thread.\n"},
        {"18446744073709551615", "\n  Pieces: 1 in all, 0 to 1 a thread.\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.grain);
        const auto result = run_command({"--option", "1", "--number", "100000", "--threads", "4",
                                         "--grain", r.grain, "--timeline"});
        EXPECT_TRUE(exited_with(result.status, 0)) << result.errors;
        EXPECT_NE(result.output.find(r.pieces), std::string::npos) << result.output;
    }
    EXPECT_EQ(run_command({"--option", "2", "--grain", "3"}).output, primes_report);
}

TEST(CommandLine, AnOptionRunsWithoutTheMenuOrTheWaitAndPrintsTheDemonstrationsLines) {
    // Comparing the whole output also shows that neither the menu nor its closing text was
    // printed.
    EXPECT_EQ(run_command({"--option", "2"}).output, primes_report);
    const auto sum = run_command({"--option", "1", "--number", "1000000"});
    // There are 142857 multiples of seven up to a million, and 7 * 142857 * 142858 / 2 is
    // 71428928571.
    EXPECT_EQ(sum.output,
              "\nAccumulating serially (check that only 1 CPU-core is utilized)..."
              "\nThe sum is: 71428928571\nWhich took Tms.\nTotal numbers: 142857"
              "\nAccumulating parallelly (Multiple cores are being utilized)..."
              "\nThe sum is: 71428928571\nWhich took Tms.\nTotal numbers: 142857\n");
    EXPECT_TRUE(exited_with(sum.status, 0));
    const auto three = run_command({"--option", "3"});
    // The text starts at "ms" because the masked time comes just before it. Serial and parallel
    // runs share it, so a result that differs between them fails. The even numbers up to 5,000,000
    // sum to 2500000 * 2500001, the odd ones to 2500000 squared.
    const std::string values =
        "ms\nEven sum: 6250002500000\nOdd sum: 6250000000000\nPrimes count: 88561";
    EXPECT_EQ(three.output, "\nExecuting serially...\nSerial execution took :T" + values +
                                "\n\nExecuting parallelly...\nParallel execution took :T" + values +
                                "\n");
    EXPECT_TRUE(exited_with(three.status, 0));
}

TEST(CommandLine, AnOptionKeepsTheMemoryRefusalAndItsStatus) {
    for (const bool scaling : {false, true}) {
        SCOPED_TRACE(scaling ? "--scaling" : "a plain run");
        std::vector<std::string> args = {"--option", "1", "--number", "18446744073709551615"};
        if (scaling) args.emplace_back("--scaling");
        const auto result = run_command(args);
        EXPECT_EQ(result.output, "\n**The number is too large for this machine's memory.\n");
        EXPECT_TRUE(exited_with(result.status, 1));
    }
}

TEST(CommandLine, ThreadsSetsTheSchedulerAndTheResultsStayTheSame) {
    for (const char* threads : {"1", "3", "40"}) {
        SCOPED_TRACE(threads);
        const auto result = run_command({"--threads", threads, "--option", "2"});
        EXPECT_EQ(result.output, primes_report);
        EXPECT_TRUE(exited_with(result.status, 0));
    }
    // With the menu too.
    test_support::launch how;
    how.args = {"--threads", "3"};
    test_support::child program(how);
    // The 2 picks the primes from the menu; the empty line answers the wait that follows the
    // results.
    program.write("2\n\n");
    EXPECT_TRUE(exited_with(program.finish(), 0));
    // Output read from a child directly still has its times, so they are masked here. The report
    // loses its last newline because the closing text follows it directly.
    EXPECT_EQ(test_support::mask_times(program.output),
              test_support::menu + primes_report.substr(0, primes_report.size() - 1) +
                  test_support::closing);
}

// A curve long enough for its rows to come apart and for a progress line to
// show: each count takes more than a second (a tenth of the number does, in
// a build that runs many times slower).
const std::string long_number = test_support::slowed ? "10000000" : "100000000";
const std::vector<std::string> long_curve = {"--option",  "1",         "--number", long_number,
                                             "--scaling", "--threads", "2"};

// The heading and each row but the last reached the reader on their own: a
// row waits for nothing after it.
TEST(CommandLine, ScalingWritesItsHeadingAtOnceAndEachRowAsItIsMeasured) {
    test_support::launch how;
    how.args = long_curve;
    test_support::child program(how);
    std::vector<std::string> seen;  // the output as each read left it
    ASSERT_TRUE(program.read_until(
        [&seen](const std::string& out) {
            seen.push_back(out);
            return out.find("Share of the") != std::string::npos;
        },
        120s));
    EXPECT_TRUE(exited_with(program.finish(), 0));
    const auto seen_before = [&seen](const std::string& text, const std::string& not_yet) {
        return std::any_of(seen.begin(), seen.end(), [&](const std::string& out) {
            return out.find(text) != std::string::npos && out.find(not_yet) == std::string::npos;
        });
    };
    EXPECT_TRUE(seen_before("Option 1: the multiples of seven", "\n      1 "));
    EXPECT_TRUE(seen_before("\n      1 ", "\n      2 "));
}

// The lines a terminal shows for `bytes`: a carriage return goes back to the
// start of the line, where later text overwrites what is there.
std::vector<std::string> screen_of(const std::string& bytes) {
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (const char c : bytes) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else {
            std::string& line = lines.back();
            if (column < line.size()) {
                line[column] = c;
            } else {
                line += c;
            }
            ++column;
        }
    }
    for (auto& line : lines) line.erase(line.find_last_not_of(' ') + 1);
    return lines;
}

// The program run with standard output and standard error on one new
// pseudo-terminal, as a person's terminal shows them: all the terminal got.
std::string on_a_terminal(const std::vector<std::string>& args) {
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) return "no terminal";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, ptsname(terminal), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> words = {PROGRAM_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    std::string received;
    // Read until the program has closed its side (the read then fails) or
    // the time is up.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (started && std::chrono::steady_clock::now() < deadline) {
        pollfd p{terminal, POLLIN, 0};
        if (poll(&p, 1, 1000) < 0) break;
        if (p.revents == 0) continue;
        char buffer[4096];
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    if (started) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(terminal);
    return received;
}

TEST(CommandLine, OnATerminalLongScalingShowsWhichRunIsUnderWayAndWipesItWhenDone) {
    const std::string received = on_a_terminal(long_curve);
    EXPECT_NE(received.find("--scaling: 2 threads, round "), std::string::npos) << received;
    // What follows each drawing of the line is either the next drawing or
    // blanks over all of it: no other text lands on the line while it shows.
    const std::string drawing = "\r--scaling: ";
    for (auto at = received.find(drawing); at != std::string::npos;
         at = received.find(drawing, at + 1)) {
        const auto shown = received.find("...", at) + 3 - (at + 1);
        const auto after = received.find('\r', at + 1) + 1;
        if (received.compare(after, drawing.size(), drawing) == 0) continue;
        std::string blanks(shown + 2, ' ');
        blanks.front() = '\r';
        blanks.back() = '\r';
        EXPECT_EQ(received.substr(after, shown + 2), blanks)
            << "after " << received.substr(at + 1, shown);
    }
    const auto screen = screen_of(received);
    for (const auto& line : screen) {
        for (const char* progress : {"--scaling:", ", the serial run", ", the parallel run"})
            EXPECT_EQ(line.find(progress), std::string::npos) << "left on the screen: " << line;
    }
    // Each drawing starts at the start of a line: a line left open (the title
    // while the first run worked) was once drawn over and wiped.
    EXPECT_EQ(screen.front(), "Option 1: the multiples of seven from 1 to " + long_number + ".");
    // The table's rows, whole, from its heading to the blank line after it.
    auto at = std::find_if(screen.begin(), screen.end(), [](const std::string& l) {
        return l.rfind("threads        ms", 0) == 0;
    });
    ASSERT_NE(at, screen.end());
    std::vector<std::string> table;
    for (++at; at != screen.end() && !at->empty(); ++at) table.push_back(at->substr(0, 8));
    EXPECT_EQ(table, (std::vector<std::string>{"      1 ", "      2 "}));
}

TEST(CommandLine, ToAPipeOrAFileScalingWritesNoProgress) {
    const auto piped = run_command(long_curve);
    EXPECT_TRUE(exited_with(piped.status, 0));
    EXPECT_EQ(piped.errors, "") << "standard error is a file here";
    EXPECT_EQ(piped.output.find('\r'), std::string::npos);
}

// The rows of the contrast's table: each way's name and its result.
std::vector<std::pair<std::string, std::string>> contrast_rows(const std::string& output) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::size_t at = output.find("\nway                  ");
    if (at == std::string::npos) return rows;
    for (at = output.find('\n', at + 1) + 1; at < output.size() && output[at] != '\n';
         at = output.find('\n', at) + 1) {
        const std::string line = output.substr(at, output.find('\n', at) - at);
        rows.emplace_back(line.substr(0, line.find_last_not_of(' ', 37) + 1), line.substr(60));
    }
    return rows;
}

TEST(CommandLine, ContrastTimesEachWayAndSaysHonestlyWhetherItWasRight) {
    struct row {
        std::vector<std::string> args;
        const char* threads;
        std::string serial;  // the serial run's result
    };
    const row rows[] = {
        {{"--option", "1", "--number", "100000"}, "1", "the sum 714264285 of 14285 numbers"},
        {{"--option", "1", "--number", "100000"}, "4", "the sum 714264285 of 14285 numbers"},
        {{"--option", "2"}, "3", "the count 88561"},
    };
    for (const auto& r : rows) {
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"--threads", r.threads, "--contrast"});
        SCOPED_TRACE(args[1] + std::string(" on ") + r.threads);
        const auto result = run_command(args);
        EXPECT_TRUE(exited_with(result.status, 0)) << result.errors;
        const auto table = contrast_rows(result.output);
        ASSERT_EQ(table.size(), 7u) << result.output;
        EXPECT_EQ(table[0],
                  (std::pair<std::string, std::string>{"serial, into plain totals", "the check"}));
        EXPECT_NE(result.output.find("gave " + r.serial + ", which each way"), std::string::npos)
            << result.output;
        for (std::size_t k = 2; k < table.size(); ++k) EXPECT_EQ(table[k].second, "right");
        // The way that may lose updates: what the table says, the note says.
        const bool lost = table[1].second.rfind("wrong by ", 0) == 0;
        EXPECT_TRUE(lost || table[1].second == "right") << table[1].second;
        EXPECT_EQ(result.output.find("lost updates: two threads") != std::string::npos, lost);
        EXPECT_EQ(result.output.find("came out right in every run") != std::string::npos, !lost);
        if (std::string(r.threads) == "1") {
            EXPECT_FALSE(lost) << "one thread cannot lose an update";
            EXPECT_NE(result.output.find("no other thread can store between its load and"),
                      std::string::npos)
                << result.output;
        }
    }
}

TEST(CommandLine, ScalingShowsOneRowPerThreadCountAndHowTheWorkWasShared) {
    const auto sum =
        run_command({"--option", "1", "--number", "100000", "--scaling", "--threads", "3"});
    EXPECT_TRUE(exited_with(sum.status, 0)) << sum.output;
    EXPECT_EQ(table_rows(sum.output), (std::vector<unsigned>{1, 2, 3}));
    EXPECT_NE(sum.output.find("every result equal to the serial one"), std::string::npos);
    EXPECT_TRUE(sum.errors.empty()) << sum.errors;
    // The total is summed from the shares: they cover the range. Which threads
    // appear is the scheduler's affair (a preempted caller may run none).
    EXPECT_NE(sum.output.find("Share of the 100000 indices on 3 threads:\n"), std::string::npos)
        << sum.output;

    const auto primes = run_command({"--option", "2", "--scaling", "--threads", "4"});
    EXPECT_TRUE(exited_with(primes.status, 0));
    EXPECT_EQ(table_rows(primes.output), (std::vector<unsigned>{1, 2, 4}));
    EXPECT_NE(primes.output.find("Share of the 500000 numbers on 4 threads:"), std::string::npos);
    // Where each count's thread-time went: a row per count, its five shares
    // adding up to 100.0 %.
    const std::size_t table = primes.output.find("threads   serial");
    ASSERT_NE(table, std::string::npos) << primes.output;
    std::istringstream split(primes.output.substr(table));
    std::vector<unsigned> counts;
    std::string line;
    std::getline(split, line);
    const auto starts_with_a_count = [](const std::string& text) {
        const std::size_t at = text.find_first_not_of(' ');
        return at != std::string::npos && text[at] >= '0' && text[at] <= '9';
    };
    for (unsigned threads = 0; std::getline(split, line) && starts_with_a_count(line);) {
        std::istringstream row(line);
        row >> threads;
        counts.push_back(threads);
        double shares = 0;
        double share = 0;
        for (int part = 0; part < 5 && row >> share; ++part) shares += share;
        EXPECT_NEAR(shares, 100, 1e-9) << line;
    }
    EXPECT_EQ(counts, (std::vector<unsigned>{1, 2, 4})) << primes.output;

    const auto tasks = run_command({"--option", "3", "--scaling", "--threads", "2"});
    EXPECT_TRUE(exited_with(tasks.status, 0));
    EXPECT_EQ(table_rows(tasks.output), (std::vector<unsigned>{1, 2}));
    EXPECT_NE(tasks.output.find("prime_task on the caller."), std::string::npos) << tasks.output;
}

}  // namespace
