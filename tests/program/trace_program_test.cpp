// --trace and --timeline through the built program: the trace file read back
// with a JSON parser and checked as a trace viewer needs it, the terminal
// rows, and how each kind of path is written or refused (the refusals --trace
// shares with --report are in file_options_test.cpp).
#include <sys/stat.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/program/program.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test_support::exited_with;

using test_support::child;
using test_support::launch;
using test_support::run_command;

using scratch = test_support::scratch_dir;

using test_support::file_contents;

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
    const std::string text = file_contents(path);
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

// Replacing by rename makes a new file: it takes on the old one's mode and,
// for root, its owner, while a hard link to the old one keeps the old text.
TEST(TraceFile, AReplacedFileKeepsItsModeAndOwner) {
    const scratch dir;
    const std::string path = dir.file("trace.json");
    const std::string link = dir.file("hard-link.json");
    std::ofstream(path) << "earlier";
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
    const bool root = geteuid() == 0;
    constexpr uid_t someone = 65534;
    if (root) {
        ASSERT_EQ(chown(path.c_str(), someone, someone), 0);
    }
    const auto result = run_command({"--option", "1", "--number", "7", "--trace", path});
    ASSERT_TRUE(exited_with(result.status, 0)) << result.errors;
    struct stat now {};
    ASSERT_EQ(stat(path.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, 0640u);
    EXPECT_EQ(now.st_uid, root ? someone : geteuid());
    EXPECT_EQ(now.st_gid, root ? someone : getegid());
    EXPECT_FALSE(read_trace(path).is_discarded());
    EXPECT_EQ(file_contents(link), "earlier");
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
    // The timed runs only: as many of each kind a count as the rounds.
    const std::size_t said = result.output.find("Each count of threads: ");
    ASSERT_NE(said, std::string::npos) << result.output;
    const auto rounds = std::stoul(result.output.substr(said + 23));
    std::size_t serial_runs = 0;
    for (const auto& s : slices) serial_runs += s.pid == 1 && s.name == "serial run" ? 1u : 0u;
    EXPECT_EQ(serial_runs, 3 * rounds) << "the serial runs of every count in one group";
    for (int pid = 2; pid <= 4; ++pid) {
        SCOPED_TRACE(names.at(pid));
        ASSERT_EQ(runs.count(pid), 1u);
        EXPECT_EQ(runs.at(pid).size(), rounds) << "a run per round";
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

// The width comes from COLUMNS when standard output is no terminal, as here.
TEST(Timeline, EveryLineFitsTheColumnsItIsGivenAndEndsWithTheThreadTime) {
    for (const int width : {40, 80, 200}) {
        SCOPED_TRACE(width);
        const auto result =
            run_command({"--option", "3", "--threads", "4", "--timeline"},
                        {{"LC_ALL", "C.UTF-8"}, {"COLUMNS", std::to_string(width)}});
        EXPECT_TRUE(exited_with(result.status, 0)) << result.errors;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) {
            // Characters: the bytes that start one in UTF-8.
            const auto characters = std::count_if(line.begin(), line.end(), [](char c) {
                return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
            });
            EXPECT_LE(characters, width) << line;
        }
        EXPECT_NE(result.output.find("\nWhere the thread-time went: 4 threads"), std::string::npos)
            << result.output;
    }
    const auto plain = run_command({"--option", "3", "--threads", "4"});
    EXPECT_EQ(plain.output.find("thread-time"), std::string::npos) << "only with --timeline";
}

TEST(TraceErrors, ADeviceIsWrittenInPlace) {
    const auto result = run_command({"--option", "1", "--number", "100", "--trace", "/dev/null"});
    EXPECT_TRUE(exited_with(result.status, 0)) << result.errors;
    EXPECT_EQ(result.errors, "");
}

// How a path is laid out for the case.
enum class place {
    old_file,       // an earlier trace at the path
    link_to_file,   // a symbolic link to an earlier trace
    stdout_file,    // /dev/stdout, standard output a file
    stdout_pipe,    // /dev/stdout, standard output a pipe
    stderr_pipe,    // /dev/stderr, standard error a pipe
    odd_name,       // a new file whose name holds a byte that is not UTF-8
    long_name,      // a new file whose name has 254 bytes
    too_long_name,  // 256 bytes
    fifo_read,      // a FIFO a reader has open
    fifo_unread,    // a FIFO opened for reading once the program says it waits
    others_file,    // another user's file in a sticky directory
    others_link,    // there, another user's link to a file of the program's user
    own_link,       // there, the program's user's own link to such a file
};

enum class outcome {
    trace,    // status 0: the usual lines, then the trace where the path leads
    refused,  // status 1 before the run: no output, one line
    failed,   // status 1 after the run: the usual lines, one line
    killed,   // ended by a signal after the run: the usual lines, one line more
};

struct path_row {
    const char* name;
    place where;
    outcome result;
    const char* says = nullptr;   // in the last line on standard error
    int send = 0;                 // sent once the program waits for the FIFO's reader
    int ends_by = 0;              // the signal that ends it
    std::uint64_t file_size = 0;  // an RLIMIT_FSIZE for the program
    bool ignore_sigxfsz = false;  // the write then fails instead of the signal ending it
};

constexpr uid_t user = 65534;   // the program's user in the sticky directory's cases
constexpr uid_t other = 65533;  // the user whose file or link it finds there

const std::string earlier(10'000, 'e');  // what an earlier run left

bool is_link(const std::string& path) {
    struct stat s {};
    return lstat(path.c_str(), &s) == 0 && S_ISLNK(s.st_mode);
}

// The names under `root` that start with a dot: a temporary file left behind.
std::vector<std::string> hidden_files(const std::string& root) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (name.front() == '.') found.push_back(entry.path().string());
    }
    return found;
}

// Reads `fd` to its end.
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// One kind of --trace path: laid out in a scratch directory, the program run
// on it (option 1 on 3 threads, a trace of some kilobytes), and what it did.
class TracePath : public ::testing::TestWithParam<path_row> {
protected:
    void lay_out(place where) {
        const std::string shared = dir_.file("shared");
        const std::string mine = dir_.file("mine");
        switch (where) {
        case place::old_file:
            kept_ = path_ = dir_.file("trace.json");
            std::ofstream(kept_) << earlier;
            break;
        case place::link_to_file:
            kept_ = dir_.file("earlier.json");
            path_ = dir_.file("trace.json");
            std::ofstream(kept_) << earlier;
            ASSERT_EQ(symlink("earlier.json", path_.c_str()), 0);
            break;
        case place::stdout_file:
            lines_file_ = dir_.file("output.txt");
            std::ofstream(lines_file_).flush();
            how_.output_file = lines_file_;
            path_ = "/dev/stdout";
            break;
        case place::stdout_pipe:
            path_ = "/dev/stdout";
            break;
        case place::stderr_pipe:
            path_ = "/dev/stderr";
            break;
        case place::odd_name:
            kept_ = path_ = dir_.file("trace\xff.json");
            break;
        case place::long_name:
            kept_ = path_ = dir_.file(std::string(249, 'n') + ".json");
            break;
        case place::too_long_name:
            path_ = dir_.file(std::string(251, 'n') + ".json");
            break;
        case place::fifo_read:
        case place::fifo_unread:
            path_ = dir_.file("trace.fifo");
            ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
            break;
        case place::others_file:
        case place::others_link:
        case place::own_link:
            // The program runs as `user`: it must reach the directories and
            // the program itself, whose build tree may lie under a directory
            // only its owner can enter (a home directory of mode 0700).
            ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
            ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
            ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
            ASSERT_NO_FATAL_FAILURE(copy_program_to(dir_.path()));
            how_.user = user;
            if (where == place::others_file) {
                kept_ = path_ = shared + "/trace.json";
                std::ofstream(kept_) << earlier;
                ASSERT_EQ(chmod(kept_.c_str(), 0666), 0);
                ASSERT_EQ(chown(kept_.c_str(), other, other), 0);
                break;
            }
            ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
            ASSERT_EQ(chown(mine.c_str(), user, user), 0);
            kept_ = mine + "/trace.json";
            std::ofstream(kept_) << earlier;
            ASSERT_EQ(chown(kept_.c_str(), user, user), 0);
            path_ = shared + "/trace.json";
            ASSERT_EQ(symlink(kept_.c_str(), path_.c_str()), 0);
            const uid_t owner = where == place::own_link ? user : other;
            ASSERT_EQ(lchown(path_.c_str(), owner, owner), 0);
            break;
        }
    }

    // A copy in `directory` of the program, which any user may run and which
    // runs from then on; with the script that starts it under an emulator,
    // the program beside it too.
    void copy_program_to(const std::string& directory) {
        namespace fs = std::filesystem;
        const fs::path program = how_.program;
        std::vector<fs::path> files = {program};
        const std::string wrapper = "emulated-";
        const std::string name = program.filename().string();
        if (name.rfind(wrapper, 0) == 0) {
            files.push_back(program.parent_path() / name.substr(wrapper.size()));
        }
        for (const fs::path& file : files) {
            const fs::path copy = fs::path(directory) / file.filename();
            std::error_code error;
            fs::copy_file(file, copy, error);
            ASSERT_FALSE(error) << file << ": " << error.message();
            ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
        }
        how_.program = (fs::path(directory) / name).string();
    }

    // Runs the program; for a FIFO, reads it as the case says.
    void run(const path_row& r) {
        how_.args = {"--option", "1", "--number", "1000", "--threads", "3", "--trace", path_};
        how_.watch_errors = true;
        how_.file_size = r.file_size;
        if (r.ignore_sigxfsz) how_.ignored_signals = {SIGXFSZ};
        if (r.where == place::fifo_read) {
            // A writer of our own as well, so that the reader sees no end
            // before the program has opened the FIFO.
            const int reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            const int keeper = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            ASSERT_GE(keeper, 0);
            fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) & ~O_NONBLOCK);
            std::thread drain([&] { fifo_text_ = read_all(reader); });
            child program(how_);
            status_ = program.finish();
            close(keeper);
            drain.join();
            close(reader);
            output_ = test_support::mask_times(program.output);
            errors_ = program.errors;
            return;
        }
        child program(how_);
        if (r.where == place::fifo_unread) {
            ASSERT_TRUE(program.read_errors_until("waiting for a reader", 60s)) << program.errors;
            const auto all_lines = [this](const std::string& out) {
                return test_support::mask_times(out) == lines;
            };
            EXPECT_TRUE(program.read_until(all_lines, 10s)) << "the lines are out before the wait";
            if (r.send != 0) {
                program.send(r.send);
            } else {
                const int reader = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(reader, 0);
                fifo_text_ = read_all(reader);
                close(reader);
            }
        }
        status_ = program.finish();
        output_ = test_support::mask_times(program.output);
        errors_ = program.errors;
    }

    // The trace's text, wherever this kind of path sends it, and the program's
    // usual lines checked on the way.
    std::string written_trace(place where) {
        switch (where) {
        case place::stdout_file: {
            EXPECT_EQ(output_, "");
            const std::string text = test_support::mask_times(file_contents(lines_file_));
            EXPECT_EQ(text.rfind(lines, 0), 0u) << "the lines first, kept";
            return text.substr(std::min(text.size(), lines.size()));
        }
        case place::stdout_pipe:
            EXPECT_EQ(output_.rfind(lines, 0), 0u) << "the lines first";
            return output_.substr(std::min(output_.size(), lines.size()));
        case place::stderr_pipe:
            EXPECT_EQ(output_, lines);
            return errors_;
        case place::fifo_read:
        case place::fifo_unread:
            EXPECT_EQ(output_, lines);
            return fifo_text_;
        default:
            EXPECT_EQ(output_, lines);
            return file_contents(kept_);
        }
    }

    const std::string lines = option_one_lines("71071", "142");
    scratch dir_;
    launch how_;
    std::string path_;        // given to --trace
    std::string kept_;        // the file it leads to, if any
    std::string lines_file_;  // standard output's file
    std::string fifo_text_;   // what the FIFO's reader got
    std::optional<int> status_;
    std::string output_;
    std::string errors_;
};

TEST_P(TracePath, FollowsTheRuleForItsKindOfPath) {
    const path_row& r = GetParam();
    const bool sticky_case = r.where == place::others_file || r.where == place::others_link ||
                             r.where == place::own_link;
    if (sticky_case && geteuid() != 0) {
        GTEST_SKIP() << "needs root: the case is made of files of two other users, and the "
                        "program runs as one of them";
    }
    ASSERT_NO_FATAL_FAILURE(lay_out(r.where));
    ASSERT_NO_FATAL_FAILURE(run(r));
    ASSERT_TRUE(status_) << "did not end";
    const auto line_count = std::count(errors_.begin(), errors_.end(), '\n');
    const std::string last_line =
        errors_.empty() ? "" : errors_.substr(errors_.rfind('\n', errors_.size() - 2) + 1);
    if (r.says != nullptr) {
        EXPECT_NE(last_line.find(r.says), std::string::npos) << errors_;
    }
    const bool waits = r.where == place::fifo_unread;
    switch (r.result) {
    case outcome::trace: {
        EXPECT_TRUE(exited_with(status_, 0)) << errors_;
        if (r.where != place::stderr_pipe) {
            EXPECT_EQ(line_count, waits ? 1 : 0) << errors_;
        }
        const std::string text = written_trace(r.where);
        const json trace = json::parse(text, nullptr, false);
        ASSERT_FALSE(trace.is_discarded()) << text.substr(0, 200);
        EXPECT_FALSE(checked_slices(trace).empty());
        if (r.where == place::odd_name) {
            EXPECT_NE(trace["otherData"]["run"].get<std::string>().find("\xef\xbf\xbd"),
                      std::string::npos)
                << "the byte replaced";
        }
        if (r.where == place::link_to_file || r.where == place::own_link) {
            EXPECT_TRUE(is_link(path_)) << "the link stays, its target replaced";
        }
        break;
    }
    case outcome::refused:
    case outcome::failed:
        EXPECT_TRUE(exited_with(status_, 1)) << errors_;
        EXPECT_EQ(output_, r.result == outcome::refused ? "" : lines);
        EXPECT_EQ(line_count, 1) << errors_;
        break;
    case outcome::killed:
        EXPECT_TRUE(WIFSIGNALED(*status_) && WTERMSIG(*status_) == r.ends_by)
            << "wait status " << *status_;
        EXPECT_EQ(output_, lines);
        EXPECT_EQ(line_count, waits ? 2 : 1) << errors_;
        break;
    }
    if (r.result != outcome::trace && !kept_.empty()) {
        EXPECT_EQ(file_contents(kept_), earlier) << "the earlier file as it was";
    }
    EXPECT_EQ(hidden_files(dir_.path()), std::vector<std::string>{}) << "a temporary file left";
}

void PrintTo(const path_row& row, std::ostream* out) { *out << row.name; }

const path_row path_rows[] = {
    {"AnEarlierFile", place::old_file, outcome::trace},
    {"ASymbolicLinkToAFile", place::link_to_file, outcome::trace},
    // The link's target was truncated, then written in place: a failed write
    // left it cut short.
    {"ASymbolicLinkWhoseWriteFails", place::link_to_file, outcome::failed, "File too large", 0, 0,
     1024, true},
    // The signal ended the program with no word, the temporary file left.
    {"ASignalWhileTheNewFileIsWritten", place::old_file, outcome::killed,
     "ended by SIGXFSZ; no trace written", 0, SIGXFSZ, 1024},
    // Reopened with O_TRUNC and written before the buffered lines: the lines
    // before it lost and those after over it.
    {"DevStdoutIntoAFile", place::stdout_file, outcome::trace},
    // The trace amid the program's last lines.
    {"DevStdoutIntoAPipe", place::stdout_pipe, outcome::trace},
    {"DevStderrIntoAPipe", place::stderr_pipe, outcome::trace},
    // The program copied the name into the trace's title, and the JSON
    // library's dump threw on the byte: an abort and no trace.
    {"ANameThatIsNotUtf8", place::odd_name, outcome::trace},
    // The temporary name's 8 more bytes were too long.
    {"ANameOf254Bytes", place::long_name, outcome::trace},
    {"ANameOf256Bytes", place::too_long_name, outcome::refused, "File name too long"},
    {"AFifoWithAReader", place::fifo_read, outcome::trace},
    // The open waited for a reader without a word, the last lines unwritten.
    {"AFifoWithoutAReaderYet", place::fifo_unread, outcome::trace},
    // The run ended by the signal said nothing.
    {"SigintWhileWaitingForTheFifosReader", place::fifo_unread, outcome::killed,
     "ended by SIGINT; no trace written", SIGINT, SIGINT},
    {"SigtermWhileWaitingForTheFifosReader", place::fifo_unread, outcome::killed,
     "ended by SIGTERM; no trace written", SIGTERM, SIGTERM},
    {"SighupWhileWaitingForTheFifosReader", place::fifo_unread, outcome::killed,
     "ended by SIGHUP; no trace written", SIGHUP, SIGHUP},
    // Refused only after the run, when the rename failed.
    {"AnotherUsersFileInAStickyDirectory", place::others_file, outcome::refused,
     "another user's file in a sticky directory"},
    // Followed, and the file it named overwritten.
    {"AnotherUsersLinkInAStickyDirectory", place::others_link, outcome::refused,
     "another user's symbolic link"},
    {"OnesOwnLinkInAStickyDirectory", place::own_link, outcome::trace},
};

INSTANTIATE_TEST_SUITE_P(Paths, TracePath, ::testing::ValuesIn(path_rows),
                         [](const ::testing::TestParamInfo<path_row>& row) {
                             return std::string(row.param.name);
                         });

// --trace and --report are checked with the options that write a file.
TEST(TraceErrors, TimelineNeedsAnOption) {
    const auto result = run_command({"--timeline"});
    EXPECT_TRUE(exited_with(result.status, 2));
    EXPECT_EQ(result.output, "");
    EXPECT_NE(result.errors.find("--timeline"), std::string::npos) << result.errors;
    EXPECT_EQ(result.errors.find('\n'), result.errors.size() - 1) << result.errors;
    EXPECT_NE(run_command({"--help"}).output.find("--timeline"), std::string::npos);
}

}  // namespace
