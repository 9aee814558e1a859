// --trace and --timeline through the built program: the trace file read back
// with a JSON parser and checked as a trace viewer needs it, the terminal
// rows, and the paths that must not write a trace.
#include <sys/stat.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test_support::exited_with;

using test_support::run_command;

// A directory of the test's own, removed with what is in it.
class scratch {
public:
    scratch() {
        char name[] = "/tmp/trace-test-XXXXXX";
        path_ = mkdtemp(name);
    }
    ~scratch() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;

    [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }
    [[nodiscard]] const std::string& path() const { return path_; }

    // The names in it, hidden ones included.
    [[nodiscard]] std::vector<std::string> names() const {
        std::vector<std::string> found;
        const std::string listing = path_ + "/.listing";
        std::system(("ls -A '" + path_ + "' > '" + listing + "'").c_str());
        std::ifstream in(listing);
        for (std::string line; std::getline(in, line);) {
            if (line != ".listing") found.push_back(line);
        }
        std::remove(listing.c_str());
        return found;
    }

private:
    std::string path_;
};

bool exists(const std::string& path) {
    struct stat s {};
    return stat(path.c_str(), &s) == 0;
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One complete event, as the checks need it.
struct slice {
    std::string name;
    std::string category;
    int pid;
    int tid;
    double start;  // microseconds
    double end;
    json args;
};

// Within a nanosecond: the file has microseconds to three decimals.
constexpr double tolerance = 5e-4;

// Checks what a trace viewer needs of every event, and returns the complete ones.
std::vector<slice> check_events(const json& trace) {
    std::vector<slice> slices;
    EXPECT_TRUE(trace.is_object());
    EXPECT_TRUE(trace.contains("traceEvents") && trace["traceEvents"].is_array());
    if (!trace.contains("traceEvents")) return slices;
    for (const auto& e : trace["traceEvents"]) {
        SCOPED_TRACE(e.dump());
        const bool named = e.contains("name") && e["name"].is_string() && e.contains("ph") &&
                           e["ph"].is_string() && e.contains("pid") &&
                           e["pid"].is_number_integer() && e.contains("tid") &&
                           e["tid"].is_number_integer();
        EXPECT_TRUE(named) << "name, ph, pid and tid";
        if (!named) continue;
        if (e["ph"] == "M") {
            EXPECT_TRUE(e.contains("args") && e["args"].is_object());
            continue;
        }
        EXPECT_EQ(e["ph"], "X") << "complete events only";
        const bool timed = e.contains("ts") && e["ts"].is_number() && e.contains("dur") &&
                           e["dur"].is_number() && e.contains("cat") && e["cat"].is_string();
        EXPECT_TRUE(timed) << "ts, dur and cat";
        if (!timed) continue;
        const double start = e["ts"].get<double>();
        const double duration = e["dur"].get<double>();
        EXPECT_GE(start, 0);
        EXPECT_GE(duration, 0);
        slices.push_back({e["name"], e["cat"], e["pid"], e["tid"], start, start + duration,
                          e.value("args", json::object())});
    }
    return slices;
}

// The slices of one thread: work never overlaps other work, and every slice
// either follows another or lies inside it, as a viewer's stack of slices.
void check_threads(const std::vector<slice>& slices) {
    std::map<std::pair<int, int>, std::vector<slice>> by_thread;
    for (const auto& s : slices) by_thread[{s.pid, s.tid}].push_back(s);
    for (auto& [thread, list] : by_thread) {
        SCOPED_TRACE(::testing::Message() << "pid " << thread.first << " tid " << thread.second);
        std::sort(list.begin(), list.end(), [](const slice& a, const slice& b) {
            return a.start != b.start ? a.start < b.start : a.end > b.end;
        });
        std::vector<const slice*> open;
        const slice* last_work = nullptr;
        for (const auto& s : list) {
            while (!open.empty() && open.back()->end <= s.start + tolerance) open.pop_back();
            if (!open.empty()) {
                EXPECT_LE(s.end, open.back()->end + tolerance)
                    << s.name << " overlaps " << open.back()->name;
            }
            open.push_back(&s);
            if (s.category != "work") continue;
            if (last_work != nullptr) {
                EXPECT_LE(last_work->end, s.start + tolerance)
                    << s.name << " overlaps " << last_work->name;
            }
            last_work = &s;
        }
    }
}

// The parallel runs of each group (pid), in order.
std::map<int, std::vector<slice>> parallel_runs(const std::vector<slice>& slices) {
    std::map<int, std::vector<slice>> runs;
    for (const auto& s : slices) {
        if (s.name == "parallel run") {
            EXPECT_EQ(s.tid, 0) << "on the caller";
            runs[s.pid].push_back(s);
        }
    }
    for (auto& [pid, list] : runs) {
        std::sort(list.begin(), list.end(),
                  [](const slice& a, const slice& b) { return a.start < b.start; });
    }
    return runs;
}

// Every work, wait and call slice lies within one of its group's parallel runs.
void check_within_runs(const std::vector<slice>& slices) {
    const auto runs = parallel_runs(slices);
    for (const auto& s : slices) {
        if (s.category == "region") continue;
        SCOPED_TRACE(s.name);
        ASSERT_EQ(runs.count(s.pid), 1u);
        const auto& list = runs.at(s.pid);
        EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&s](const slice& run) {
            return run.start <= s.start + tolerance && s.end <= run.end + tolerance;
        })) << "outside every parallel run";
    }
}

// The work slices within `run`.
std::vector<slice> work_in(const std::vector<slice>& slices, const slice& run) {
    std::vector<slice> work;
    for (const auto& s : slices) {
        if (s.category == "work" && s.pid == run.pid && run.start <= s.start + tolerance &&
            s.end <= run.end + tolerance) {
            work.push_back(s);
        }
    }
    return work;
}

// Empty when the work covers the indices first to last exactly once.
std::string coverage_fault(std::vector<slice> work, std::uint64_t first, std::uint64_t last) {
    std::sort(work.begin(), work.end(), [](const slice& a, const slice& b) {
        return a.args["first"].get<std::uint64_t>() < b.args["first"].get<std::uint64_t>();
    });
    std::uint64_t next = first;
    for (const auto& s : work) {
        const auto from = s.args["first"].get<std::uint64_t>();
        const auto to = s.args["last"].get<std::uint64_t>();
        if (from != next) {
            return "index " + std::to_string(next) + ": the next slice starts at " +
                   std::to_string(from);
        }
        if (to < from)
            return "a slice from " + std::to_string(from) + " back to " + std::to_string(to);
        const std::string lane = s.args["lane"];
        if (lane != "own" && !(lane == "stolen" && s.args.contains("from"))) {
            return "a slice of lane '" + lane + "'";
        }
        next = to + 1;
    }
    return next == last + 1 ? "" : "covered up to " + std::to_string(next);
}

std::map<int, std::string> process_names(const json& trace) {
    std::map<int, std::string> names;
    for (const auto& e : trace["traceEvents"]) {
        if (e["ph"] == "M" && e["name"] == "process_name") names[e["pid"]] = e["args"]["name"];
    }
    return names;
}

// Every thread that has a slice is named as top -H numbers it.
void check_thread_names(const json& trace, const std::vector<slice>& slices) {
    std::map<std::pair<int, int>, std::string> names;
    for (const auto& e : trace["traceEvents"]) {
        if (e["ph"] == "M" && e["name"] == "thread_name")
            names[{e["pid"], e["tid"]}] = e["args"]["name"];
    }
    for (const auto& s : slices) {
        const auto name = names.find({s.pid, s.tid});
        ASSERT_NE(name, names.end()) << "tid " << s.tid;
        EXPECT_EQ(name->second, s.tid == 0 ? std::string("caller")
                                           : "worker " + std::to_string(s.tid) + " (parallel-w" +
                                                 std::to_string(s.tid) + ")");
    }
}

json read_trace(const std::string& path) {
    const std::string text = contents(path);
    EXPECT_FALSE(text.empty()) << path;
    return json::parse(text, nullptr, false);
}

// The slices of a trace file, once it has passed the checks every trace must:
// the events' fields, threads that never overlap, slices within the runs, and
// the threads' names.
std::vector<slice> checked_slices(const json& trace) {
    const auto slices = check_events(trace);
    check_threads(slices);
    check_within_runs(slices);
    check_thread_names(trace, slices);
    return slices;
}

std::string option_one_lines(const std::string& sum, const std::string& count) {
    const std::string report =
        "\nThe sum is: " + sum + "\nWhich took Tms.\nTotal numbers: " + count;
    return "\nAccumulating serially (check that only 1 CPU-core is utilized)..." + report +
           "\nAccumulating parallelly (Multiple cores are being utilized)..." + report + "\n";
}

TEST(TraceFile, OptionOnesParallelRunCoversEachIndexOnce) {
    struct row {
        const char* n;
        const char* sum;
        const char* count;
        const char* threads;  // null: the default
    };
    const row rows[] = {
        {"2", "0", "0", nullptr},
        {"7", "7", "1", nullptr},
        {"1000", "71071", "142", nullptr},
        {"1000003", "71428928571", "142857", nullptr},
        {"10000000", "7142857857142", "1428571", nullptr},
        {"1000003", "71428928571", "142857", "1"},  // the caller alone
        {"1000003", "71428928571", "142857", "3"},
        {"1000003", "71428928571", "142857", "40"},  // more threads than CPUs
    };
    const scratch dir;
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.n << " on " << (r.threads ? r.threads : "all"));
        const std::string path = dir.file("sum.json");
        std::vector<std::string> args = {"--option", "1", "--number", r.n, "--trace", path};
        if (r.threads != nullptr) args.insert(args.end(), {"--threads", r.threads});
        const auto result = run_command(args);
        EXPECT_TRUE(exited_with(result.status, 0)) << result.errors;
        EXPECT_EQ(result.output, option_one_lines(r.sum, r.count)) << "the usual lines only";
        EXPECT_EQ(result.errors, "");
        const json trace = read_trace(path);
        ASSERT_FALSE(trace.is_discarded());
        const auto slices = checked_slices(trace);
        const auto runs = parallel_runs(slices);
        ASSERT_EQ(runs.size(), 1u);
        ASSERT_EQ(runs.begin()->second.size(), 1u);
        const auto& parallel_run = runs.begin()->second[0];
        EXPECT_EQ(coverage_fault(work_in(slices, parallel_run), 1, std::stoull(r.n)), "");
        const auto serial = std::count_if(slices.begin(), slices.end(), [](const slice& s) {
            return s.name == "serial run" && s.tid == 0;
        });
        EXPECT_EQ(serial, 1);
        const auto names = process_names(trace);
        EXPECT_EQ(names.size(), 1u);
        if (r.threads != nullptr) {
            EXPECT_EQ(names.begin()->second,
                      std::string("option 1, ") + r.threads +
                          (std::string(r.threads) == "1" ? " thread" : " threads"));
        }
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"sum.json"})) << "no file left beside it";
}

TEST(TraceFile, ARangeOfOneIndexOrNoneShowsARunWithoutACall) {
    const scratch dir;
    for (const char* n : {"0", "1"}) {
        SCOPED_TRACE(n);
        const auto result =
            run_command({"--option", "1", "--number", n, "--trace", dir.file("one.json")});
        EXPECT_TRUE(exited_with(result.status, 0));
        const auto slices = check_events(read_trace(dir.file("one.json")));
        const auto runs = parallel_runs(slices);
        ASSERT_EQ(runs.size(), 1u);
        const auto& parallel_run = runs.begin()->second.at(0);
        EXPECT_TRUE(work_in(slices, parallel_run).empty());
        EXPECT_NE(parallel_run.args.value("note", "").find("no parallel call"), std::string::npos);
    }
}

TEST(TraceFile, OptionTwoCoversTheListAndOptionThreeRunsEachTaskOnce) {
    const scratch dir;
    {
        const auto result = run_command({"--option", "2", "--trace", dir.file("primes.json")});
        EXPECT_TRUE(exited_with(result.status, 0));
        const json trace = read_trace(dir.file("primes.json"));
        const auto slices = checked_slices(trace);
        const auto runs = parallel_runs(slices);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(coverage_fault(work_in(slices, runs.begin()->second.at(0)), 0, 499'999), "");
    }
    for (const char* threads : {"1", "2", "4"}) {
        SCOPED_TRACE(threads);
        const auto result =
            run_command({"--option", "3", "--threads", threads, "--trace", dir.file("tasks.json")});
        EXPECT_TRUE(exited_with(result.status, 0));
        const json trace = read_trace(dir.file("tasks.json"));
        const auto slices = checked_slices(trace);
        const auto runs = parallel_runs(slices);
        ASSERT_EQ(runs.size(), 1u);
        std::multiset<std::string> tasks;
        for (const auto& s : work_in(slices, runs.begin()->second.at(0))) tasks.insert(s.name);
        EXPECT_EQ(tasks, (std::multiset<std::string>{"even_task", "odd_task", "prime_task"}));
    }
}

TEST(TraceFile, ScalingGivesEachThreadCountItsOwnGroupOfTracks) {
    const scratch dir;
    const auto result = run_command({"--option", "1", "--number", "100000", "--scaling",
                                     "--threads", "3", "--trace", dir.file("curve.json")});
    EXPECT_TRUE(exited_with(result.status, 0)) << result.errors;
    EXPECT_NE(result.output.find("Share of the 100000 indices on 3 threads:"), std::string::npos);
    const json trace = read_trace(dir.file("curve.json"));
    const auto slices = checked_slices(trace);
    const auto names = process_names(trace);
    EXPECT_EQ(names, (std::map<int, std::string>{
                         {1, "serial run"}, {2, "1 thread"}, {3, "2 threads"}, {4, "3 threads"}}));
    const auto runs = parallel_runs(slices);
    for (int pid = 2; pid <= 4; ++pid) {
        SCOPED_TRACE(names.at(pid));
        ASSERT_EQ(runs.count(pid), 1u);
        EXPECT_EQ(runs.at(pid).size(), 3u) << "three runs per count";
        for (const auto& parallel_run : runs.at(pid)) {
            const auto work = work_in(slices, parallel_run);
            EXPECT_EQ(coverage_fault(work, 1, 100'000), "");
            const int threads = pid == 4 ? 3 : pid - 1;
            for (const auto& s : work) EXPECT_LT(s.tid, threads);
        }
    }
    EXPECT_EQ(runs.count(1), 0u) << "the serial group has no parallel run";
}

// The rows between the heading and the axis: label and marks.
std::vector<std::pair<std::string, std::string>> timeline_rows(const std::string& output) {
    std::vector<std::pair<std::string, std::string>> rows;
    const std::size_t heading = output.find("\nThe parallel run on ");
    if (heading == std::string::npos) return rows;
    std::istringstream lines(output.substr(output.find('\n', heading + 1) + 1));
    for (std::string line;
         std::getline(lines, line) && line.rfind("  ", 0) == 0 && line[2] != ' ';) {
        rows.emplace_back(line.substr(2, 11), line.size() > 13 ? line.substr(13) : "");
    }
    return rows;
}

// The marks of a row, each one character: '#' own, '+' stolen, ' ' idle.
std::string marks_of(const std::string& row, bool utf8) {
    if (!utf8) return row;
    std::string marks;
    const std::string own = "\u2588";
    const std::string stolen = "\u2592";
    for (std::size_t at = 0; at < row.size();) {
        if (row.compare(at, own.size(), own) == 0) {
            marks += '#';
            at += own.size();
        } else if (row.compare(at, stolen.size(), stolen) == 0) {
            marks += '+';
            at += stolen.size();
        } else {
            marks += row[at] == ' ' ? ' ' : '?';
            ++at;
        }
    }
    return marks;
}

const std::string primes_lines =
    "Finding primes serially...\nPrimes found: 88561\nWhich took Tms."
    "\nFinding primes parallelly...\nPrimes found: 88561\nWhich took Tms.\n";

TEST(Timeline, RowsFollowTheUsualLinesInTheLocalesCharacters) {
    struct row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> environment;
        bool utf8;
    };
    const row rows[] = {
        {"C", {{"LC_ALL", "C"}}, false},
        {"no locale set", {{"LC_ALL", ""}, {"LC_CTYPE", ""}, {"LANG", ""}}, false},
        {"C.UTF-8", {{"LC_ALL", "C.UTF-8"}}, true},
        {"LANG only", {{"LC_ALL", ""}, {"LC_CTYPE", ""}, {"LANG", "C.UTF-8"}}, true},
        // Not installed here: the program falls back on C.UTF-8.
        {"a UTF-8 locale not installed", {{"LC_ALL", "xx_YY.UTF-8"}}, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto result =
            run_command({"--option", "2", "--threads", "3", "--timeline"}, r.environment);
        EXPECT_TRUE(exited_with(result.status, 0)) << result.errors;
        EXPECT_EQ(result.output.rfind(primes_lines, 0), 0u) << "the usual lines first, unchanged";
        const auto timeline = timeline_rows(result.output);
        ASSERT_EQ(timeline.size(), 3u) << result.output;
        EXPECT_EQ(timeline[0].first, "caller     ");
        EXPECT_EQ(timeline[1].first, "worker 1   ");
        EXPECT_EQ(timeline[2].first, "worker 2   ");
        std::size_t marked = 0;
        for (const auto& [label, row_text] : timeline) {
            const std::string marks = marks_of(row_text, r.utf8);
            EXPECT_LE(marks.size(), 72u) << row_text;
            EXPECT_EQ(marks.find_first_not_of("#+ "), std::string::npos) << row_text;
            marked += static_cast<std::size_t>(std::count(marks.begin(), marks.end(), '#'));
        }
        EXPECT_GT(marked, 0u);
        const bool has_blocks = result.output.find("\u2588") != std::string::npos;
        EXPECT_EQ(has_blocks, r.utf8);
        EXPECT_NE(result.output.find(r.utf8 ? "  \u2588 own lane   \u2592 taken from another"
                                            : "  # own lane   + taken from another"),
                  std::string::npos);
        EXPECT_NE(result.output.find(" ms\n  "), std::string::npos) << "a time axis";
    }
}

TEST(Timeline, WithScalingItShowsTheLargestRunAfterTheShares) {
    const auto result = run_command({"--option", "3", "--scaling", "--threads", "2", "--timeline"},
                                    {{"LC_ALL", "C"}});
    EXPECT_TRUE(exited_with(result.status, 0));
    const std::size_t where = result.output.find("Where the tasks ran on 2 threads");
    const std::size_t heading = result.output.find("\nThe parallel run on 2 threads, ");
    ASSERT_NE(where, std::string::npos);
    ASSERT_NE(heading, std::string::npos);
    EXPECT_LT(where, heading);
    EXPECT_EQ(timeline_rows(result.output).size(), 2u);
    EXPECT_NE(result.output.find("  Where the functions ran: even_task on "), std::string::npos);
}

TEST(TraceErrors, AnUnwritablePathIsRefusedBeforeTheRunAndNothingIsWritten) {
    const scratch dir;
    struct row {
        std::string name;
        std::string path;
    };
    const row rows[] = {
        {"a missing directory", dir.file("missing/trace.json")},
        {"a directory", dir.path()},
        {"a path ending in a slash", dir.file("new/")},
        {"a file system that takes no files", "/proc/trace.json"},
        {"an empty path", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto result = run_command({"--option", "2", "--trace", r.path});
        EXPECT_TRUE(exited_with(result.status, 1));
        EXPECT_EQ(result.output, "") << "no run";
        ASSERT_FALSE(result.errors.empty());
        EXPECT_EQ(result.errors.find('\n'), result.errors.size() - 1) << result.errors;
        EXPECT_NE(result.errors.find("cannot write the trace"), std::string::npos) << result.errors;
    }
    EXPECT_TRUE(dir.names().empty());
    EXPECT_FALSE(exists("/proc/trace.json"));
}

TEST(TraceErrors, ARunThatFailsLeavesTheFileAsItWas) {
    const scratch dir;
    const std::string path = dir.file("kept.json");
    std::ofstream(path) << "earlier";
    const auto too_large =
        run_command({"--option", "1", "--number", "18446744073709551615", "--trace", path});
    EXPECT_TRUE(exited_with(too_large.status, 1));
    EXPECT_EQ(too_large.output, "\n**The number is too large for this machine's memory.\n");
    EXPECT_NE(too_large.errors.find("no trace written"), std::string::npos) << too_large.errors;
    EXPECT_EQ(contents(path), "earlier");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"kept.json"}));

    // The same path after a run that succeeds: replaced.
    EXPECT_TRUE(
        exited_with(run_command({"--option", "1", "--number", "100", "--trace", path}).status, 0));
    EXPECT_FALSE(read_trace(path).is_discarded());
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"kept.json"}));
}

TEST(TraceErrors, ADeviceIsWrittenInPlace) {
    const auto result = run_command({"--option", "1", "--number", "100", "--trace", "/dev/null"});
    EXPECT_TRUE(exited_with(result.status, 0)) << result.errors;
    EXPECT_EQ(result.errors, "");
}

TEST(TraceErrors, TheNewOptionsNeedAnOption) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--timeline"},
                                                 {"--trace", "x.json"},
                                                 {"--option", "2", "--trace"}}) {
        const auto result = run_command(args);
        EXPECT_TRUE(exited_with(result.status, 2)) << args[0];
        EXPECT_EQ(result.output, "");
        EXPECT_NE(result.errors.find(args.size() == 3 ? "--trace" : args[0]), std::string::npos)
            << result.errors;
        EXPECT_EQ(result.errors.find('\n'), result.errors.size() - 1) << result.errors;
    }
    const auto help = run_command({"--help"});
    EXPECT_NE(help.output.find("--trace"), std::string::npos);
    EXPECT_NE(help.output.find("--timeline"), std::string::npos);
}

}  // namespace
