// Where a parallel run's thread-time went, on hand-made logs whose every
// piece is known, and the kernel's count of time spent waiting for a CPU.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "instruments/cpu_time.h"
#include "instruments/run_trace.h"
#include "instruments/thread_time.h"
#include "parallel/parallel.h"
#include "tests/program/trace_logs.h"

namespace {

using namespace trace_logs;

// A run of 100 ms from t0 on `threads` threads, with `pieces` of call 0
// (thread, from ms, to ms).
struct piece {
    unsigned thread;
    trace_time from;
    trace_time to;
    // An index into the log's calls: 0 is the run's own call, 1 the nested one that run_of adds.
    std::uint32_t call = 0;
};

// Builds a log with one parallel region and one call that both last exactly 100 ms, so a piece's
// milliseconds can be read as percent of one thread's time. The nested call is present even when
// no piece belongs to it.
trace_group run_of(unsigned threads, const std::vector<piece>& pieces) {
    trace_group g{"run", threads, {}};
    g.log.calls.push_back(call_of(1000, threads, t0, t0 + 100 * ms));
    trace_call nested = call_of(10, threads, t0 + 5 * ms, t0 + 15 * ms);
    // The parent is an index into the calls, so the outer call has to be pushed first.
    nested.parent = 0;
    g.log.calls.push_back(nested);
    g.log.slices.push_back(region(parallel_run_region, t0, t0 + 100 * ms));
    for (const auto& p : pieces) {
        g.log.slices.push_back(
            slice(trace_kind::own, p.thread, p.call, 0, 1, t0 + p.from * ms, t0 + p.to * ms));
    }
    return g;
}

// In the first row thread 0 works 40 + 40 ms with a gap of 10 and ends 10 early. Thread 1 starts
// 10 late, works 50 + 5 ms and has a gap of 35. Thread 2 ran nothing, and its whole 100 ms count
// as start. That makes busy 135, start 110, end 10 and between 45, together 3 x 100 ms.
TEST(ThreadTime, SplitsKnownRunsIntoPartsThatAddUpExactly) {
    struct row {
        const char* name;
        trace_group group;
        trace_time serial;
        thread_time_split expected;  // threads, wall, serial, busy, start, end, between
    };
    const row rows[] = {
        {"a gap, a nested call, a piece past the run's end and an idle thread",
         run_of(3, {{0, 0, 40},
                    {0, 5, 15, 1},  // within its caller's piece: counted once
                    {0, 50, 90},
                    {1, 10, 60},
                    {1, 95, 105}}),  // clipped to the run: 5 ms
         60 * ms,
         {3, 100 * ms, 60 * ms, 135 * ms, 110 * ms, 10 * ms, 45 * ms}},
        {"all serial work: every part but one is zero",
         run_of(2, {{0, 0, 100}, {1, 0, 100}}),
         200 * ms,
         {2, 100 * ms, 200 * ms, 200 * ms, 0, 0, 0}},
        {"work that cost less than serially: extra below zero, not clamped",
         run_of(1, {{0, 0, 100}}),
         300 * ms,
         {1, 100 * ms, 300 * ms, 100 * ms, 0, 0, 0}},
        {"the caller alone, late and early",
         run_of(1, {{0, 20, 70}}),
         50 * ms,
         {1, 100 * ms, 50 * ms, 50 * ms, 20 * ms, 30 * ms, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto split = split_thread_time(r.group, r.serial);
        ASSERT_TRUE(split);
        EXPECT_EQ(split->threads, r.expected.threads);
        EXPECT_EQ(split->wall, r.expected.wall);
        EXPECT_EQ(split->serial, r.expected.serial);
        EXPECT_EQ(split->busy, r.expected.busy);
        EXPECT_EQ(split->start, r.expected.start);
        EXPECT_EQ(split->end, r.expected.end);
        EXPECT_EQ(split->between, r.expected.between);
        std::int64_t sum = 0;
        // The parts include extra, which is busy minus serial, so serial cancels out and the sum
        // is busy + start + end + between. It holds for a negative extra too.
        for (const auto& part : thread_time_parts(*split)) sum += part.ns;
        EXPECT_EQ(sum, split->thread_time());
        EXPECT_EQ(split->thread_time(), split->threads * split->wall);
    }
    // Picks rows by position, so a row inserted above must move these indices. Here busy is 100 ms
    // against 300 ms serial: extra is -200 ms, and the shares in tenths of a percent are 3000 and
    // -2000, which still add up to 1000.
    const auto cheaper = split_thread_time(rows[2].group, rows[2].serial);
    EXPECT_EQ(cheaper->extra(), -200 * ms);
    EXPECT_EQ(thread_time_tenths(*cheaper), (std::vector<std::int64_t>{3000, -2000, 0, 0, 0}));
    EXPECT_EQ(thread_time_tenths(*split_thread_time(rows[1].group, rows[1].serial)),
              (std::vector<std::int64_t>{1000, 0, 0, 0, 0}));
}

// Both conditions are tried apart: a recorded region without a call, then a log with nothing in
// it. Either gives no split, so callers must test the result before using it.
TEST(ThreadTime, NeedsARecordedRunWithACall) {
    trace_group no_call{"run", 3, {}};
    no_call.log.slices = {region(parallel_run_region, t0, t0 + ms)};
    EXPECT_FALSE(split_thread_time(no_call, ms));
    EXPECT_FALSE(split_thread_time(trace_group{"run", 3, {}}, ms));
}

TEST(ThreadTime, SharesAddUpToExactlyAHundredPercent) {
    struct row {
        const char* name;
        thread_time_split split;
        std::vector<std::int64_t> tenths;
    };
    // The expected figures are each share rounded down, with the missing tenths given to the
    // largest remainders. Sevenths round down to 142, 142, 142, 285 and 285, which is 996; the
    // four left go to the three remainders of 0.857 and then to the first of 0.714. Below zero,
    // rounding down takes -777.8 to -778, and the one tenth left goes to start, the first of two
    // equal remainders.
    const row rows[] = {
        // serial, extra (busy - serial), start, end, between
        {"thirds: a tie goes to the part named first",
         {3, 1, 1, 1, 1, 1, 0},
         {334, 0, 333, 333, 0}},
        {"sevenths", {7, 1, 1, 2, 1, 2, 2}, {143, 143, 143, 286, 285}},
        {"below zero", {3, 3, 10, 3, 3, 3, 0}, {1111, -778, 334, 333, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(thread_time_tenths(r.split), r.tenths);
    }
    const unsigned seed = 20261226;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::int64_t> ns(0, 1'000'000'000);
    for (int k = 0; k < 2000; ++k) {
        thread_time_split s;
        s.serial = ns(random);
        s.busy = ns(random);
        s.start = ns(random);
        s.end = ns(random);
        s.between = ns(random);
        // Serial is left out because it is already inside busy. With one thread and this wall
        // time, thread-time equals the sum of the parts, which the shares rely on.
        const std::int64_t total = s.busy + s.start + s.end + s.between;
        s.threads = 1;
        s.wall = total;
        const auto tenths = thread_time_tenths(s);
        std::int64_t sum = 0;
        const auto parts = thread_time_parts(s);
        for (std::size_t p = 0; p < parts.size(); ++p) {
            sum += tenths[p];
            const double exact =
                1000.0 * static_cast<double>(parts[p].ns) / static_cast<double>(total);
            // Less than one tenth off means that each share is its exact value rounded up or down,
            // so no part absorbs the whole correction.
            ASSERT_LT(std::abs(static_cast<double>(tenths[p]) - exact), 1.0) << parts[p].key;
        }
        ASSERT_EQ(sum, 1000);
    }
}

std::vector<std::string> lines_of(const std::wstring& text) {
    std::vector<std::string> lines;
    std::wistringstream in(text);
    // Narrows character by character, which keeps ASCII text intact and nothing else. The newline
    // at the end of the text adds no empty line.
    for (std::wstring line; std::getline(in, line);) lines.emplace_back(line.begin(), line.end());
    return lines;
}

TEST(ThreadTime, SaysTheSplitAndTheIdentityWithinTheWidth) {
    const auto split =
        split_thread_time(run_of(3, {{0, 0, 40}, {0, 50, 90}, {1, 10, 60}, {1, 95, 105}}), 60 * ms);
    ASSERT_TRUE(split);
    // 60 / 135 = 0.444 and 135 / 300 = 0.450; times 3 threads this is 0.60, the same as 60 ms
    // serial over 100 ms wall.
    EXPECT_EQ(thread_time_identity(*split),
              "speedup = P x (S / busy) x (busy / thread-time): 0.60 = 3 x 0.444 x 0.450");
    // The fields are the total wait, the longest wait of one thread and that thread's name. 13.5
    // ms of 135 ms busy gives the 10.0 % below.
    const off_cpu_time off{27 * ms / 2, 10 * ms, "worker 2"};
    EXPECT_EQ(off_cpu_text(off, *split),
              "Waiting for a CPU while runnable: 13.50 ms, 10.0 % of the busy time; the most, "
              "worker 2: 10.00 ms.");
    for (const int width : {40, 80}) {
        SCOPED_TRACE(width);
        std::wostringstream out;
        write_thread_time(out, *split, off, width);
        const auto lines = lines_of(out.str());
        for (const auto& line : lines)
            EXPECT_LE(line.size(), static_cast<std::size_t>(width)) << line;
        ASSERT_GE(lines.size(), 7u);
        // At width 40 this prefix already takes 39 columns and the wall time moves to the next
        // line, so the check stops at the "x" to hold for both widths.
        EXPECT_EQ(lines[1].rfind("Where the thread-time went: 3 threads x", 0), 0u);
    }
    std::wostringstream wide;
    // Without a waiting time the output has no line about it, as the full text below shows.
    write_thread_time(wide, *split, std::nullopt, 80);
    EXPECT_EQ(lines_of(wide.str()),
              (std::vector<std::string>{
                  "", "Where the thread-time went: 3 threads x 100.0 ms = 300.0 ms:",
                  "  serial work    60.00 ms   20.0 %  the serial run's time, S",
                  "  extra work     75.00 ms   25.0 %  busy time above S",
                  "  start          110.0 ms   36.7 %  from the start to each thread's first piece",
                  "  end            10.00 ms    3.3 %  from each thread's last piece to the end",
                  "  between        45.00 ms   15.0 %  gaps inside a thread's work",
                  "  speedup = P x (S / busy) x (busy / thread-time): 0.60 = 3 x 0.444 x 0.450",
                  "  Pieces: 4 in all, 0 to 2 a thread.",  // the third thread ran none
              }));
}

// Shares are of threads times wall, with one serial time for all rows. On two threads that is 200
// ms: 90 serial is 45 %, the other 30 of 120 busy are 15 %, a start of 10 is 5 %, and ends of 40
// and 30 are 35 %. The last column is 12 of 120 ms busy, and stays empty where no waiting time was
// read.
TEST(ThreadTime, ScalingsTableHasARowPerCountAddingUpToAHundred) {
    const std::vector<trace_group> groups = {run_of(1, {{0, 0, 100}}),
                                             run_of(2, {{0, 0, 60}, {1, 10, 70}})};
    std::wostringstream out;
    write_thread_time_table(out, 90 * ms, groups,
                            {std::nullopt, off_cpu_time{12 * ms, 12 * ms, "caller"}});
    const auto lines = lines_of(out.str());
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[3], "      1     90.0     10.0      0.0      0.0      0.0");
    EXPECT_EQ(lines[4], "      2     45.0     15.0      5.0     35.0      0.0    10.0 %");
}

// Threads are matched between the two readings. The caller adds 7 - 5 and worker 1 adds 5 - 1; a
// thread seen only in the first reading adds nothing, and one seen only in the second adds its
// whole 3 ms.
TEST(RunQueueWaits, NameTheCallerAndTheWorkersAndCountFromEachThreadsStart) {
    const off_cpu_time off = off_cpu_between(
        {{{1, "caller", 5 * ms}, {2, "worker 1", ms}, {3, "gone", 9 * ms}}},
        {{{1, "caller", 7 * ms}, {2, "worker 1", 5 * ms}, {4, "worker 2", 3 * ms}}});
    EXPECT_EQ(off.total, 2 * ms + 4 * ms + 3 * ms) << "worker 2 from its start";
    EXPECT_EQ(off.most, 4 * ms);
    EXPECT_EQ(off.most_thread, "worker 1");

    Concurrency::scheduler one_worker(1);
    Concurrency::scoped_scheduler use(one_worker);
    int ran = 0;
    // Only one of the two functions touches the counter, and it is read after the call has
    // returned, so a plain int is enough.
    Concurrency::parallel_invoke([&ran] { ++ran; }, [] {});  // the worker has started
    const auto waits = read_run_queue_waits();
    // Not every kernel offers these counts, so their absence skips the test instead of failing it.
    if (!waits) GTEST_SKIP() << "the kernel does not say (/proc/self/task/*/schedstat)";
    std::vector<std::string> names;
    for (const auto& t : waits->threads) names.push_back(t.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "caller"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "worker 1"), names.end());
    EXPECT_EQ(ran, 1);
}

}  // namespace
