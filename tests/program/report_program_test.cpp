// --report through the built program: the page read back with the tests' HTML
// reader and checked as a browser would need it (a row per thread, every
// offset drawn once), the usual lines unchanged beside it, a trace and a
// report refused to one file, and --timeline's drawing of both runs in a
// narrow terminal. The refusals it shares with --trace are in
// file_options_test.cpp.
#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/program/program.h"
#include "tests/program/report_page.h"

namespace {

using test_support::exited_with;
using test_support::run_command;

using scratch = test_support::scratch_dir;

using test_support::file_contents;

// Builds the whole expected output of option 1. One report serves for both halves, so the test
// also demands that the serial and the parallel run agree. The figures fit the multiples of 7: up
// to 1000003 there are 142857 of them, and 7 * 142857 * 142858 / 2 = 71428928571.
std::string option_one_lines(const std::string& sum, const std::string& count) {
    const std::string report =
        "\nThe sum is: " + sum + "\nWhich took Tms.\nTotal numbers: " + count;
    return "\nAccumulating serially (check that only 1 CPU-core is utilized)..." + report +
           "\nAccumulating parallelly (Multiple cores are being utilized)..." + report + "\n";
}

// The text is compared exactly, with Tms standing where the program prints a time. The timeline
// test uses it as a prefix, so it has to hold the output from its first character.
const std::string primes_lines =
    "Finding primes serially...\nPrimes found: 88561\nWhich took Tms."
    "\nFinding primes parallelly...\nPrimes found: 88561\nWhich took Tms.\n";

// The sums are those of 1 to 5000000: the even numbers give 2500000 * 2500001 and the odd ones
// 2500000 squared.
const std::string tasks_lines =
    "\nExecuting serially...\nSerial execution took :Tms\nEven sum: 6250002500000\nOdd sum: "
    "6250000000000\nPrimes count: 88561\n\nExecuting parallelly...\nParallel execution took "
    ":Tms\nEven sum: 6250002500000\nOdd sum: 6250000000000\nPrimes count: 88561\n";

TEST(ReportFile, EachOptionsPageShowsEveryThreadAndDrawsItsRangeOnce) {
    struct row {
        std::vector<std::string> args;
        std::string lines;
        // Handed on to faults(), where 0 skips the comparison with a requested count. The rows
        // must still be numbered 0 up to the page's own data-threads.
        unsigned threads;  // 0: the machine's CPUs
    };
    // The cases include the edges of sharing: one thread, forty threads, and a range up to 7 on
    // three threads, where a single number counts and yet all three rows must be drawn.
    const row rows[] = {
        {{"--option", "1", "--number", "1000003"}, option_one_lines("71428928571", "142857"), 0},
        {{"--option", "1", "--number", "1000003", "--threads", "1"},
         option_one_lines("71428928571", "142857"),
         1},
        {{"--option", "1", "--number", "10000000", "--threads", "40"},
         option_one_lines("7142857857142", "1428571"),
         40},
        {{"--option", "1", "--number", "7", "--threads", "3"}, option_one_lines("7", "1"), 3},
        {{"--option", "2", "--threads", "4"}, primes_lines, 4},
        {{"--option", "3", "--threads", "2"}, tasks_lines, 2},
        {{"--option", "3", "--threads", "5"}, tasks_lines, 5},
    };
    // One directory and one file name serve all the cases, so from the second case on the program
    // has to replace an existing page. The check of the names after the loop then covers what any
    // of the runs left behind.
    const scratch dir;
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"--report", dir.file("run.html")});
        const auto result = run_command(args);
        EXPECT_TRUE(exited_with(result.status, 0)) << result.errors;
        EXPECT_EQ(result.output, r.lines) << "the usual lines only";
        EXPECT_EQ(result.errors, "");
        const std::string page = file_contents(dir.file("run.html"));
        const auto doc = report_page::parse(page);
        // faults() gives a list rather than a bool, so a failure prints what is wrong with the
        // page.
        EXPECT_EQ(report_page::faults(doc, r.threads), std::vector<std::string>{});
        std::vector<std::string> views;
        for (const auto& t : report_page::timelines(doc)) views.push_back(t.view);
        // timelines() keeps document order, so this fixes the order of the views as well as their
        // names. The outer parentheses keep the commas of the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(views, (std::vector<std::string>{"both", "parallel"}));
        // Searched in the raw text, because faults() looks at the markup, the timelines and the
        // thread-time tables but not at this row.
        EXPECT_NE(page.find("<th>Cores busy in the parallel run</th><td>"), std::string::npos);
        EXPECT_EQ(page.find("not measured"), std::string::npos) << "measured from the CPU clocks";
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"run.html"})) << "no file left beside it";
}

TEST(ReportFile, WithScalingItDrawsTheCurveAndEachCountBesideTheTraceAndTimeline) {
    const scratch dir;
    const auto result = run_command(
        {"--option", "1", "--number", "100000", "--scaling", "--threads", "3", "--report",
         dir.file("curve.html"), "--trace", dir.file("curve.json"), "--timeline"},
        {{"LC_ALL", "C"}});
    EXPECT_TRUE(exited_with(result.status, 0)) << result.errors;
    EXPECT_NE(result.output.find("Share of the 100000 indices on 3 threads:"), std::string::npos);
    EXPECT_NE(result.output.find("\nBoth runs to one scale, "), std::string::npos);
    const std::string page = file_contents(dir.file("curve.html"));
    const auto doc = report_page::parse(page);
    // No thread count is passed here: the page holds timelines of one, two and three threads, and
    // a fixed count would fault some of them. Each is still held to its own data-threads.
    EXPECT_EQ(report_page::faults(doc), std::vector<std::string>{});
    std::vector<std::string> views;
    for (const auto& t : report_page::timelines(doc)) views.push_back(t.view);
    EXPECT_EQ(views, (std::vector<std::string>{"both", "parallel", "threads-1", "threads-2",
                                               "threads-3"}));
    // find() walks in document order, so the points of one curve come out before those of the
    // next, giving 1 2 3 twice.
    std::vector<std::string> points;
    for (const int c : doc.find(0, "circle")) points.push_back(*doc.at(c).get("data-threads"));
    EXPECT_EQ(points, (std::vector<std::string>{"1", "2", "3", "1", "2", "3"}))
        << "speedup and efficiency at each count";
    EXPECT_FALSE(file_contents(dir.file("curve.json")).empty());
}

// The rows of --contrast's table as the terminal prints it: the way's name,
// then its ms, speedup and result as written.
std::vector<std::vector<std::string>> contrast_table(const std::string& output) {
    std::vector<std::vector<std::string>> rows;
    // The padding after the word is part of the search, so ordinary text starting with "way" is
    // not taken for the table's header. Without a header the result is empty, which the caller's
    // size check reports.
    std::size_t at = output.find("\nway                  ");
    if (at == std::string::npos) return rows;
    // Starts on the line after the header and goes line by line until a blank line or the end of
    // the output.
    for (at = output.find('\n', at + 1) + 1; at < output.size() && output[at] != '\n';
         at = output.find('\n', at) + 1) {
        const std::string line = output.substr(at, output.find('\n', at) - at);
        // The columns are fixed: the name in 0 to 37, the two figures in 38 to 57, the result from
        // 60. Reading the figures through a stream drops their padding.
        std::istringstream figures(line.substr(38, 20));
        std::string ms;
        std::string speedup;
        figures >> ms >> speedup;
        // Trims the padding after the name but keeps spaces within it: a name of 12 characters has
        // its last non-blank at 11, so 12 are taken.
        rows.push_back(
            {line.substr(0, line.find_last_not_of(' ', 37) + 1), ms, speedup, line.substr(60)});
    }
    return rows;
}

TEST(ReportFile, WithContrastItDrawsEveryWayOnceWithTheFiguresTheTerminalPrints) {
    const scratch dir;
    const auto result = run_command(
        {"--option", "2", "--threads", "3", "--contrast", "--report", dir.file("ways.html")});
    EXPECT_TRUE(exited_with(result.status, 0)) << result.errors;
    EXPECT_EQ(result.errors, "");
    const auto table = contrast_table(result.output);
    // Fatal, since the comparisons below would say little about a table that was not read in full.
    ASSERT_EQ(table.size(), 7u) << result.output;
    const auto doc = report_page::parse(file_contents(dir.file("ways.html")));
    EXPECT_EQ(report_page::contrast_faults(doc), std::vector<std::string>{});
    const auto page = report_page::contrast_of(doc);
    std::vector<std::vector<std::string>> shown;
    std::vector<std::string> bars;
    for (const auto& r : page.rows) {
        // The name comes from the row's data-way and the rest from its td cells, giving the same
        // four fields as contrast_table(). They are compared as text, so a figure rounded
        // differently on the page fails.
        shown.push_back({r.way});
        shown.back().insert(shown.back().end(), r.cells.begin(), r.cells.end());
    }
    for (const auto& b : page.bars) bars.push_back(b.way);
    EXPECT_EQ(shown, table) << "each way once, with the terminal's figures";
    std::vector<std::string> names;
    for (const auto& r : table) names.push_back(r[0]);
    // Must come before the sort below, while the names are still in the terminal's order.
    EXPECT_EQ(bars, names);
    // std::unique finds adjacent duplicates, so the names are sorted first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "no way twice";
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"ways.html"})) << "no file left beside it";
}

// On one thread the shared total cannot lose an update, so two runs print the
// same lines but for their times.
TEST(ReportFile, WithContrastTheTerminalPrintsWhatItPrintsWithout) {
    const scratch dir;
    const std::vector<std::string> args{"--option",  "1", "--number",  "100000",
                                        "--threads", "1", "--contrast"};
    std::vector<std::string> with = args;
    with.insert(with.end(), {"--report", dir.file("ways.html")});
    // Overwrites columns 38 to 57 of each table row, the ms and the speedup, with as many '#'. The
    // length stays the same, so the search for the next row is not disturbed, and the name and the
    // result are still compared. Output without a table comes back unchanged.
    const auto without_times = [](std::string output) {
        const std::size_t table = output.find("\nway                  ");
        for (std::size_t at = output.find('\n', table + 1) + 1;
             table != std::string::npos && at < output.size() && output[at] != '\n';
             at = output.find('\n', at) + 1)
            output.replace(at + 38, 20, 20, '#');
        return output;
    };
    const auto plain = run_command(args);
    const auto reported = run_command(with);
    EXPECT_TRUE(exited_with(plain.status, 0) && exited_with(reported.status, 0));
    // Without this, two outputs that both lack the table could compare equal below.
    EXPECT_NE(plain.output.find("\nway                  "), std::string::npos) << plain.output;
    EXPECT_EQ(without_times(reported.output), without_times(plain.output));
    EXPECT_EQ(reported.errors, plain.errors);
    EXPECT_FALSE(file_contents(dir.file("ways.html")).empty());
}

// A trace and a report to one file once ran, and the report replaced the trace.
TEST(ReportErrors, ATraceAndAReportToOneFileAreRefused) {
    const scratch dir;
    const std::string path = dir.file("both");
    // The second spelling names the same file through "/./", so comparing the two arguments as
    // strings would not be enough. Neither file exists when the program starts.
    for (const std::string& other : {path, dir.path() + "/./both"}) {
        const auto result = run_command({"--option", "2", "--trace", path, "--report", other});
        EXPECT_TRUE(exited_with(result.status, 2)) << other;
        // Empty output shows that the refusal comes before the usual lines are printed.
        EXPECT_EQ(result.output, "");
        EXPECT_NE(result.errors.find("the same file"), std::string::npos) << result.errors;
        // The first newline is also the last character, so the message is exactly one line. Empty
        // text would pass too, npos on both sides, but the check above has ruled it out.
        EXPECT_EQ(result.errors.find('\n'), result.errors.size() - 1) << result.errors;
    }
    EXPECT_TRUE(dir.names().empty());
}

TEST(Timeline, BothRunsFitANarrowTerminalAndSoDoTheParallelRows) {
    for (const char* columns : {"60", "80"}) {
        SCOPED_TRACE(columns);
        const auto result = run_command({"--option", "2", "--threads", "3", "--timeline"},
                                        {{"LC_ALL", "C"}, {"COLUMNS", columns}});
        EXPECT_TRUE(exited_with(result.status, 0)) << result.errors;
        // Searching backwards from position 0 can match only there, which makes this a test for a
        // prefix.
        EXPECT_EQ(result.output.rfind(primes_lines, 0), 0u) << "the usual lines first, unchanged";
        const std::size_t both = result.output.find("\nBoth runs to one scale, ");
        const std::size_t parallel = result.output.find("\nThe parallel run on 3 threads, ");
        ASSERT_NE(both, std::string::npos);
        ASSERT_NE(parallel, std::string::npos);
        // The length of the substring below is parallel - both, so the order has to hold before it
        // is taken.
        ASSERT_LT(both, parallel);
        // The piece starts at the newline before the heading, so drawing[0] is empty, drawing[1]
        // is the heading, and the two runs follow at 2 and 3.
        std::istringstream lines(result.output.substr(both, parallel - both));
        std::vector<std::string> drawing;
        for (std::string line; std::getline(lines, line);) drawing.push_back(line);
        ASSERT_EQ(drawing.size(), 9u) << result.output;
        // Both labels fill 13 columns. The serial row must have a mark right after its label; for
        // the parallel row the label alone is checked.
        EXPECT_EQ(drawing[2].rfind("  serial     #", 0), 0u);
        EXPECT_EQ(drawing[3].rfind("  parallel   ", 0), 0u);
        // size() counts bytes, which equal columns as long as the drawing is plain ASCII; the run
        // is made with LC_ALL=C.
        for (const auto& line : drawing) EXPECT_LE(line.size(), std::stoul(columns)) << line;
        // The parallel run's rows below: as wide as the terminal, at most 72 columns.
        const std::size_t axis = result.output.find("\n             +", parallel);
        ASSERT_NE(axis, std::string::npos);
        // The length of the axis line without its newlines: with axis at 100 and the next newline
        // at 161, it is 161 - 100 - 1 = 60.
        EXPECT_EQ(result.output.find('\n', axis + 1) - axis - 1, std::stoul(columns));
    }
}

}  // namespace
