// The trace file's writer and the terminal timeline, on hand-made logs whose
// every time and index is known.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "instruments/run_trace.h"
#include "instruments/timeline.h"
#include "instruments/trace_json.h"
#include "tests/program/trace_logs.h"

namespace {

using namespace trace_logs;
using json = nlohmann::json;

// A loop of 100 indices on three threads over exactly 72 ms, one ms a column.
trace_group loop_group() {
    trace_group g{"3 threads", 3, {}};
    g.log.calls.push_back(call_of(100, 3, t0, t0 + 72 * ms));
    // The order and the times matter to the tests below. The serial region has to stay first,
    // because one test erases the first slice to remove it, and the fourth own slice is looked up
    // by position in the JSON. The index ranges cover 0 to 100 once each. The serial run's 40 ms,
    // a gap of 10 and the 72 ms make the 122 ms that both runs are drawn over.
    g.log.slices = {
        region(serial_run_region, t0 - 50 * ms, t0 - 10 * ms),
        region(parallel_run_region, t0, t0 + 72 * ms),
        slice(trace_kind::own, 0, 0, 0, 40, t0, t0 + 36 * ms),
        slice(trace_kind::stolen, 0, 0, 60, 70, t0 + 36 * ms, t0 + 72 * ms, 1),
        // Under half a column: idle.
        slice(trace_kind::own, 1, 0, 40, 41, t0, t0 + ms * 4 / 10),
        // Columns 10 to 19 whole, and exactly half of column 20.
        slice(trace_kind::own, 1, 0, 41, 50, t0 + 10 * ms, t0 + 20 * ms + ms / 2),
        // Column 30: more stolen than own.
        slice(trace_kind::own, 1, 0, 50, 51, t0 + 30 * ms, t0 + 30 * ms + ms * 3 / 10),
        slice(trace_kind::stolen, 1, 0, 51, 60, t0 + 30 * ms + ms * 3 / 10, t0 + 31 * ms,
              no_trace_thread),
        slice(trace_kind::stolen, 1, 0, 70, 100, t0 + 50 * ms, t0 + 60 * ms, 0),
        slice(trace_kind::waiting, 0, 0, 0, 0, t0 + 72 * ms, t0 + 72 * ms),
    };
    return g;
}

// Builds an expected row from runs of one mark. Blanks at the end are cut, because the timeline
// doesn't print them: an idle thread's row ends with its name.
std::string columns(std::initializer_list<std::pair<int, char>> runs) {
    std::string row;
    for (const auto& [length, mark] : runs) row.append(static_cast<std::size_t>(length), mark);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    return row;
}

// Copies byte by byte, so it is right for ASCII only; block characters are written as wide
// literals instead.
std::wstring widen(const std::string& text) { return {text.begin(), text.end()}; }

// Wide enough for the parallel run's 72 columns and its axis' last label.
constexpr int wide_terminal = 90;

// At the default width of 80 the parallel run gets 67 columns, not 72, so tests that count one
// column per millisecond pass wide_terminal.
std::wstring timeline(const trace_group& g, bool utf8, const trace_labels& labels = {},
                      int width = 80) {
    std::wostringstream out;
    write_timeline(out, g, labels, utf8, width);
    return out.str();
}

TEST(Timeline, MarksEachColumnByWhatTheThreadDidForMostOfIt) {
    const std::wstring text = timeline(loop_group(), false, {}, wide_terminal);
    const std::string caller = columns({{36, '#'}, {36, '+'}});
    // Column 0 holds 0.4 ms of work and stays blank, while column 20 holds exactly half and is
    // marked, which makes 11 marks from column 10. Column 30 has 0.3 ms own and 0.7 ms stolen, so
    // the larger share names it.
    const std::string worker1 =
        columns({{10, ' '}, {11, '#'}, {9, ' '}, {1, '+'}, {19, ' '}, {10, '+'}});
    // The axis is as long as the rows, 72 characters, with a tick at every tenth column. The last
    // label starts at column 70 and runs past the axis, which is why the terminal has to be wider
    // than the rows.
    const std::string ticks =
        "+---------+---------+---------+---------+---------+---------+"
        "---------+-";
    const std::string labels =
        "0         10        20        30        40        50        60"
        "        70 ms";
    const std::wstring expected = widen(
        "\nThe parallel run on 3 threads, 72.0 ms:\n"
        "  caller     " +
        caller +
        "\n"
        "  worker 1   " +
        worker1 +
        "\n"
        "  worker 2\n"
        "             " +
        ticks +
        "\n"
        "             " +
        labels +
        "\n"
        "  # own lane   + taken from another thread's lane   "
        "blank: idle\n"
        "  One column is 1.00 ms, marked when the thread worked "
        "for at least half of it.\n");
    // The parallel run's drawing stands between the one of both runs and the thread-time table. It
    // is cut out here so that changes to either neighbour don't break this comparison.
    const std::size_t parallel_rows = text.find(L"\nThe parallel run on ");
    ASSERT_NE(parallel_rows, std::wstring::npos);
    const std::size_t split = text.find(L"\nWhere the thread-time went");
    EXPECT_EQ(text.substr(parallel_rows, split - parallel_rows), expected);
}

// The lines of the drawing of both runs, up to the parallel run's heading.
std::vector<std::wstring> both_runs_lines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    // If the heading is missing, find gives npos and the whole text is taken, so callers check the
    // number of lines before they index them.
    std::wistringstream in(text.substr(0, text.find(L"\nThe parallel run on ")));
    for (std::wstring line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Timeline, DrawsBothRunsToOneScaleBeforeTheParallelRun) {
    // 40 ms serial, 10 ms between, 72 ms parallel: 122 ms over 59 columns.
    const std::wstring text = timeline(loop_group(), false);
    // One column is 122 / 59, about 2.07 ms. The serial run's 40 ms fill 19 columns, the parallel
    // run starts 50 ms in at column 24 and fills the remaining 35, and the ticks for 50 and 100 ms
    // fall on columns 24 and 48. The speedup is 40 / 72 = 0.56, worded the same way although the
    // parallel run was slower.
    const std::wstring expected = widen(
        "\nBoth runs to one scale, 122.0 ms:\n"
        "  serial     " +
        std::string(19, '#') +
        "\n"
        "  parallel   " +
        std::string(24, ' ') + std::string(35, '#') +
        "\n"
        "             +-----------------------+-----------------------+----------\n"
        "             0                       50                      100 ms\n"
        "  serial run:   40.0 ms on 1 thread\n"
        "  parallel run: 72.0 ms on 3 threads\n"
        "  speedup:      0.56 times as fast\n");
    EXPECT_EQ(text.substr(0, text.find(L"\nThe parallel run on ")), expected);
}

// Lines stay wide, so their size counts characters. In UTF-8 bytes a block character would count
// three times and the width checks would fail.
std::vector<std::wstring> lines_of(const std::wstring& text) {
    std::vector<std::wstring> lines;
    std::wistringstream in(text);
    for (std::wstring line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The parallel run's rows: the lines that start with a thread's name.
std::vector<std::wstring> thread_rows(const std::wstring& text) {
    std::vector<std::wstring> rows;
    for (const auto& line : lines_of(text)) {
        // rfind with position 0 tests for a prefix without searching the rest of the line.
        if (line.rfind(L"  caller ", 0) == 0 || line.rfind(L"  worker ", 0) == 0)
            rows.push_back(line);
    }
    return rows;
}

// Option 3's run on 256 threads, its function names long, after a serial
// run of 10 s recorded apart (as --scaling's): every line as long as it gets.
trace_group long_invoke() {
    // Sets up long lines of several kinds at once: three-digit thread numbers, a time of five
    // digits before the point, and functions spread over three threads. Worker 255 is busy from
    // start to end, so its row shows the full width of the drawing.
    trace_group g{"256 threads", 256, {}};
    // The count is 2 for three functions: the last one, index 2, is run by the caller itself and
    // isn't part of the count.
    g.log.calls.push_back(call_of(2, 256, t0, t0 + 12345 * ms, true));
    g.log.slices = {region(parallel_run_region, t0, t0 + 12345 * ms),
                    slice(trace_kind::own, 0, 0, 2, 3, t0, t0 + 12000 * ms),
                    slice(trace_kind::own, 255, 0, 0, 1, t0, t0 + 12345 * ms),
                    slice(trace_kind::stolen, 128, 0, 1, 2, t0 + ms, t0 + 9000 * ms, 255)};
    return g;
}

TEST(Timeline, EveryLineFitsTheTerminal) {
    trace_group serial{"serial run", 1, {}};
    serial.log.slices = {region(serial_run_region, t0 - 20'000 * ms, t0 - 10'000 * ms)};
    trace_labels long_names = labels_for_option(3);
    for (auto& name : long_names.tasks) name += "_of_the_lesson";
    // A run of 1000 ns with both regions but no call, to bring out the sentence that explains why
    // there is nothing to draw.
    trace_group no_call{"3 threads", 3, {}};
    no_call.log.slices = {region(serial_run_region, t0 - 2000, t0 - 1000),
                          region(parallel_run_region, t0, t0 + 1000)};
    struct row {
        int width;
        std::size_t parallel_columns;  // the marks of a fully busy row
    };
    // Thread names take 13 columns and the marks get the rest, 40 - 13 = 27 and 80 - 13 = 67, up
    // to a limit of 72 however wide the terminal is.
    for (const auto& [width, parallel_columns] : {row{40, 27}, row{80, 67}, row{200, 72}}) {
        SCOPED_TRACE(width);
        std::wostringstream out;
        // Four outputs go into one stream: a loop, an invoke with a serial run from another group,
        // a run without a call and an empty log. The phrases searched for below come from
        // different ones of them, so all four are needed.
        write_timeline(out, loop_group(), labels_for_option(1), true, width);
        write_timeline(out, long_invoke(), long_names, false, width, &serial);
        write_timeline(out, no_call, labels_for_option(1), false, width);
        write_timeline(out, trace_group{"3 threads", 3, {}}, {}, false, width);
        const std::wstring text = out.str();
        for (const auto& line : lines_of(text)) {
            EXPECT_LE(line.size(), static_cast<std::size_t>(width))
                << std::string(line.begin(), line.end());
        }
        const auto rows = thread_rows(text);
        // Three rows come from the loop and 256 from the invoke; the other two logs draw none.
        // This also makes the last row worker 255's, which the next check relies on.
        ASSERT_EQ(rows.size(), 3u + 256u);
        EXPECT_EQ(rows.back().size(), 13 + parallel_columns) << "worker 255 busy all the run";
        // Text broken at blanks, not lost.
        std::wstring words;
        std::wistringstream in(text);
        // Reading word by word and joining with single blanks undoes line breaks and indents, so a
        // phrase is found wherever the width happened to break it.
        for (std::wstring w; in >> w;) words += (words.empty() ? L"" : L" ") + w;
        for (const wchar_t* said :
             {L"One column is", L"marked when the thread worked for at least half of it.",
              L"taken from another thread's lane",
              L"odd_task_of_the_lesson on worker 128 and prime_task_of_the_lesson on the caller.",
              L"parallel run: 12345.0 ms on 256 threads",
              L"a range of one index or none runs on the caller without the scheduler.",
              L"No parallel run was recorded."}) {
            EXPECT_NE(words.find(said), std::wstring::npos) << std::string(said, said + 20);
        }
    }
    std::wostringstream narrower;
    write_timeline(narrower, loop_group(), labels_for_option(1), false, 12);
    // A width of 12 is too narrow for names and marks, so lines may be up to 40 columns long, the
    // smallest layout.
    for (const auto& line : lines_of(narrower.str())) EXPECT_LE(line.size(), 40u);
}

TEST(Timeline, BothRunsFitTheTerminalsWidth) {
    for (const int width : {41, 60, 80}) {
        SCOPED_TRACE(width);
        std::wostringstream out;
        write_timeline(out, loop_group(), {}, true, width);
        const auto lines = both_runs_lines(out.str());
        ASSERT_GE(lines.size(), 8u);
        for (const auto& line : lines) {
            EXPECT_LE(line.size(), static_cast<std::size_t>(width))
                << std::string(line.begin(), line.end());
        }
        // After the blank line and the heading, the third line is the serial run's row. Its first
        // mark stands right after the name because the serial run starts the scale.
        EXPECT_EQ(lines[2].find(L"  serial     \u2588"), 0u) << "blocks with UTF-8";
    }
    std::wostringstream wide;
    write_timeline(wide, loop_group(), {}, false, 200);
    const auto lines = both_runs_lines(wide.str());
    ASSERT_GE(lines.size(), 5u);
    // The fifth line is the axis, which spans the full drawing whatever the runs cover, so its
    // size shows the limit on a wide terminal.
    EXPECT_EQ(lines[4].size(), 13u + timeline_columns) << "the parallel run's width, at most";
}

TEST(Timeline, PlacesASerialRunRecordedApartEndToEndAndMarksAShortRun) {
    trace_group serial{"serial run", 1, {}};
    // This run ends 10 s before the parallel one starts. Drawn to its real times the gap would
    // take up about half of the scale, so the two are set end to end and the scale is 10000 + 72
    // ms.
    serial.log.slices = {region(serial_run_region, t0 - 20'000 * ms, t0 - 10'000 * ms)};
    trace_group parallel = loop_group();
    parallel.log.slices.erase(parallel.log.slices.begin());  // its own serial run
    // 72 ms beside 10 s: less than half of one of 59 columns, still marked.
    std::wostringstream out;
    write_timeline(out, parallel, {}, false, 80, &serial);
    const auto lines = both_runs_lines(out.str());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], L"Both runs to one scale, 10072.0 ms, end to end:");
    // One column is 10072 / 59, about 171 ms. The serial run covers 58.6 columns and rounds to all
    // 59; the parallel run covers 0.42 of one and still gets the last column, so both rows are
    // marked there.
    EXPECT_EQ(lines[2], L"  serial     " + std::wstring(59, L'#'));
    EXPECT_EQ(lines[3], L"  parallel   " + std::wstring(58, L' ') + L"#");

    std::wostringstream alone;
    // Without the serial group, and with its own serial region erased, there is nothing to compare
    // and the drawing of both runs is left out.
    write_timeline(alone, parallel, {}, false, 80);
    EXPECT_EQ(alone.str().find(L"Both runs"), std::wstring::npos) << "no serial run recorded";
}

TEST(Timeline, BlockCharactersOnlyForUtf8) {
    const std::wstring ascii = timeline(loop_group(), false);
    // The cast makes the comparison unsigned, since wchar_t is signed on some platforms. ASSERT
    // stops at the first bad character instead of reporting each one.
    for (const wchar_t c : ascii) ASSERT_LT(static_cast<unsigned>(c), 128u);
    const std::wstring blocks = timeline(loop_group(), true, {}, wide_terminal);
    std::wstring expected_caller = L"  caller     ";
    expected_caller.append(36, L'\u2588');
    expected_caller.append(36, L'\u2592');
    EXPECT_NE(blocks.find(expected_caller + L"\n"), std::wstring::npos);
    EXPECT_NE(blocks.find(L"  \u2588 own lane   \u2592 taken from"), std::wstring::npos);
    // Searches the whole output, so the serial run's bar and the legend have to switch to blocks
    // as well as the rows.
    EXPECT_EQ(blocks.find(L'#'), std::wstring::npos);
}

TEST(Timeline, DrawsTheLastParallelRunAndSaysWhenThereIsNone) {
    trace_group g = loop_group();
    // A second run of 7.2 ms, 0.1 ms a column, on the caller alone.
    const trace_time later = t0 + 100 * ms;
    // This call becomes index 1, and the slice pushed below names that index. Left at 0, the work
    // would belong to the first run's call.
    g.log.calls.push_back(call_of(10, 3, later, later + 7200'000));
    g.log.slices.push_back(region(parallel_run_region, later, later + 7200'000));
    g.log.slices.push_back(slice(trace_kind::own, 0, 1, 0, 10, later, later + 7200'000));
    const std::wstring text = timeline(g, false, {}, wide_terminal);
    // 7.2 ms over 72 columns fill the row completely, and the heading has two decimals where the
    // 72 ms run has one. The first run's pattern must not show up in this row.
    EXPECT_NE(text.find(L"3 threads, 7.20 ms:\n  caller     " + std::wstring(72, L'#') + L"\n"),
              std::wstring::npos)
        << std::string(text.begin(), text.end());
    EXPECT_NE(text.find(L"0         1         2         3         4         5         6"
                        L"         7 ms\n"),
              std::wstring::npos);

    trace_group no_call{"3 threads", 3, {}};
    // A region alone means that the run took place but didn't go through the scheduler. The empty
    // log further down is the other case, in which no run was recorded, and each has its own
    // sentence.
    no_call.log.slices.push_back(region(parallel_run_region, t0, t0 + 1000));
    EXPECT_EQ(
        timeline(no_call, false),
        L"\nThe parallel run made no parallel call: a range of one index or none runs on the\n"
        L"caller without the scheduler.\n");
    EXPECT_EQ(timeline(trace_group{"3 threads", 3, {}}, false),
              L"\nNo parallel run was recorded.\n");
}

TEST(Timeline, NamesWhereEachFunctionOfParallelInvokeRan) {
    trace_group g{"4 threads", 4, {}};
    // As in the other invoke logs, the count leaves out the last function, which the caller runs
    // itself.
    trace_call c = call_of(2, 4, t0, t0 + 10 * ms);
    c.invoke = true;
    g.log.calls.push_back(c);
    g.log.slices = {region(parallel_run_region, t0, t0 + 10 * ms),
                    slice(trace_kind::own, 0, 0, 2, 3, t0, t0 + 5 * ms),
                    slice(trace_kind::own, 3, 0, 0, 1, t0, t0 + 9 * ms),
                    slice(trace_kind::stolen, 0, 0, 1, 2, t0 + 5 * ms, t0 + 10 * ms, 2)};
    // The width of 200 keeps the sentence on one line so that it can be searched for as a whole.
    // Functions are listed by index, not by thread: 0 on worker 3, 1 taken by the caller, 2 on the
    // caller.
    const std::wstring text = timeline(g, false, labels_for_option(3), 200);
    EXPECT_NE(text.find(L"  Where the functions ran: even_task on worker 3, odd_task on the "
                        L"caller and prime_task on the caller.\n"),
              std::wstring::npos)
        << std::string(text.begin(), text.end());
}

json parse(const std::vector<trace_group>& groups, const trace_labels& labels) {
    // Goes through the text and back, so the tests see what a reader of the file would get.
    // Parsing throws on malformed JSON, which fails the calling test.
    std::ostringstream out;
    write_trace_json(out, groups, labels, "parallel-demo --option 1");
    return json::parse(out.str());
}

// The complete events named `name`.
std::vector<json> named(const json& trace, const std::string& name) {
    std::vector<json> found;
    // Complete events carry a start and a duration. Others, such as those that name processes and
    // threads, have a different "ph" and are passed over even if a name matches.
    for (const auto& e : trace["traceEvents"]) {
        if (e["ph"] == "X" && e["name"] == name) found.push_back(e);
    }
    return found;
}

TEST(TraceJson, TimesAreMicrosecondsFromTheFirstThingRecorded) {
    // The serial region is the earliest thing in the log, at 50 ms before t0, and so becomes 0.
    // The fourth own slice starts 30 ms after t0, which gives 80 ms or 80,000 microseconds, and
    // its 0.3 ms become 300.
    const json trace = parse({loop_group()}, labels_for_option(1));
    const auto serial = named(trace, "serial run");
    ASSERT_EQ(serial.size(), 1u);
    EXPECT_EQ(serial[0]["ts"], 0.0);
    EXPECT_EQ(serial[0]["dur"], 40'000.0);
    const auto own = named(trace, "own lane");
    ASSERT_EQ(own.size(), 4u);
    EXPECT_EQ(own[3]["ts"], 80'000.0) << "50 ms after the serial run's start, and 30 more";
    EXPECT_DOUBLE_EQ(own[3]["dur"].get<double>(), 300.0);
    EXPECT_EQ(trace["otherData"]["run"], "parallel-demo --option 1");
}

TEST(TraceJson, WorkNamesItsIndicesAndTheLaneItCameFrom) {
    const json trace = parse({loop_group()}, labels_for_option(1));
    const auto own = named(trace, "own lane");
    ASSERT_FALSE(own.empty());
    // Offsets [0, 40) of option 1's loop are the indices 1 to 40.
    EXPECT_EQ(own[0]["args"]["first"], 1);
    EXPECT_EQ(own[0]["args"]["last"], 40);
    EXPECT_EQ(own[0]["args"]["lane"], "own");
    EXPECT_EQ(own[0]["cat"], "work");
    EXPECT_EQ(own[0]["tid"], 0);
    const auto from_worker = named(trace, "stolen from worker 1");
    ASSERT_EQ(from_worker.size(), 1u);
    // The slice holds offsets [60, 70). The end is exclusive in the log and inclusive in the file,
    // and option 1 counts from 1, so it reads 61 to 70. The call's [0, 100) becomes 1 to 100 in
    // the same way.
    EXPECT_EQ(from_worker[0]["args"]["lane"], "stolen");
    EXPECT_EQ(from_worker[0]["args"]["from"], "worker 1");
    EXPECT_EQ(from_worker[0]["args"]["first"], 61);
    EXPECT_EQ(from_worker[0]["args"]["last"], 70);
    // A slice whose source is no_trace_thread has no thread to name, so it gets this wording.
    const auto from_nobody = named(trace, "stolen from a lane no thread had taken yet");
    ASSERT_EQ(from_nobody.size(), 1u);
    EXPECT_EQ(from_nobody[0]["tid"], 1);
    EXPECT_EQ(named(trace, "stolen from caller").size(), 1u);
    const auto call = named(trace, "parallel_for");
    ASSERT_EQ(call.size(), 1u);
    EXPECT_EQ(call[0]["args"]["first"], 1);
    EXPECT_EQ(call[0]["args"]["last"], 100);
    // The waiting slice has zero length in this log and must still be written.
    EXPECT_EQ(named(trace, "waiting for the other threads").size(), 1u);
}

TEST(TraceJson, GroupsAreProcessesWithNamedThreads) {
    // The copy keeps the slices of a three-thread run but claims four threads. Worker 3 has no
    // work and must still be named, so the names come from the thread count and not from the
    // slices.
    trace_group second = loop_group();
    second.name = "4 threads";
    second.threads = 4;
    const json trace = parse({loop_group(), second}, labels_for_option(1));
    std::vector<std::pair<int, std::string>> processes;
    std::vector<std::string> threads_of_second;
    for (const auto& e : trace["traceEvents"]) {
        // Checked before any field is read, and for every event, since the process and thread ids
        // are what groups the events in a viewer.
        ASSERT_TRUE(e.contains("ph") && e.contains("pid") && e.contains("tid") &&
                    e.contains("name"));
        if (e["name"] == "process_name") {
            // Process ids count from 1 in the order in which the groups are passed.
            processes.emplace_back(e["pid"].get<int>(), e["args"]["name"].get<std::string>());
        }
        if (e["name"] == "thread_name" && e["pid"] == 2) {
            threads_of_second.push_back(e["args"]["name"].get<std::string>());
        }
    }
    EXPECT_EQ(processes,
              (std::vector<std::pair<int, std::string>>{{1, "3 threads"}, {2, "4 threads"}}));
    EXPECT_EQ(threads_of_second,
              (std::vector<std::string>{"caller", "worker 1 (parallel-w1)",
                                        "worker 2 (parallel-w2)", "worker 3 (parallel-w3)"}));
}

TEST(TraceJson, FunctionsAndNestedCallsAreNamedForWhatTheyAre) {
    trace_group g{"2 threads", 2, {}};
    trace_call invoke = call_of(2, 2, t0, t0 + 10 * ms);
    invoke.invoke = true;
    trace_call inner = call_of(8, 2, t0 + ms, t0 + 2 * ms);
    // The parent is the outer call's index and the caller the thread that made the nested call:
    // worker 1, in the middle of its function from 0 to 3 ms.
    inner.parent = 0;
    inner.caller = 1;
    g.log.calls = {invoke, inner};
    g.log.slices = {slice(trace_kind::own, 1, 0, 0, 1, t0, t0 + 3 * ms),
                    slice(trace_kind::own, 1, 1, 0, 8, t0 + ms, t0 + 2 * ms),
                    slice(trace_kind::stolen, 0, 0, 1, 2, t0, t0 + ms, 1),
                    slice(trace_kind::own, 0, 0, 2, 3, t0 + ms, t0 + 10 * ms)};
    const json trace = parse({g}, labels_for_option(3));
    for (const char* task : {"even_task", "odd_task", "prime_task"}) {
        // Exactly one event per function also shows that the nested call's work, which has offset
        // 0 too, isn't taken for even_task.
        ASSERT_EQ(named(trace, task).size(), 1u) << task;
    }
    EXPECT_EQ(named(trace, "odd_task")[0]["args"]["from"], "worker 1");
    EXPECT_EQ(named(trace, "prime_task")[0]["args"]["function"], 2);
    // The log's count of 2 comes out as 3 functions, with the caller's own one added.
    EXPECT_EQ(named(trace, "parallel_invoke")[0]["args"]["functions"], 3);
    // The 1 is the nested call's index in the log. Labels describe the outermost call, so nested
    // work keeps plain offsets from 0, and [0, 8) reads 0 to 7.
    const auto nested = named(trace, "nested call 1: own lane");
    ASSERT_EQ(nested.size(), 1u);
    EXPECT_EQ(nested[0]["args"]["first"], 0) << "a nested call's own offsets";
    EXPECT_EQ(nested[0]["args"]["last"], 7);
    EXPECT_EQ(named(trace, "nested call 1")[0]["args"]["nested in"], 0);
}

TEST(TraceJson, AParallelRunWithoutACallSaysWhy) {
    trace_group g{"2 threads", 2, {}};
    g.log.slices = {region(parallel_run_region, t0, t0 + 1000)};
    const auto run = named(parse({g}, labels_for_option(1)), parallel_run_region);
    ASSERT_EQ(run.size(), 1u);
    // The note hangs on the region's own event, because there is no call event that could carry
    // it.
    EXPECT_NE(run[0]["args"]["note"].get<std::string>().find("no parallel call"),
              std::string::npos);
}

// A title holding a byte that is not UTF-8 (a file name from the command
// line) made the JSON library's dump throw, and the program abort.
TEST(TraceJson, BytesThatAreNotUtf8AreReplacedInsteadOfThrown) {
    // Bad bytes go in through all three texts a caller supplies: the group's name, the call's name
    // and the title. FF can't occur in UTF-8 at all, while C3 is a valid lead byte with nothing
    // after it.
    trace_group g = loop_group();
    g.name = "3 threads\xff";
    trace_labels labels = labels_for_option(1);
    labels.call_name = "parallel_for\xc3";
    std::ostringstream out;
    ASSERT_NO_THROW(write_trace_json(out, {g}, labels, "parallel-demo --trace x\xff\xfe.json"));
    // With exceptions turned off, bad JSON gives a discarded value instead of a throw, so the next
    // line can print the text that failed to parse.
    const json trace = json::parse(out.str(), nullptr, false);
    ASSERT_FALSE(trace.is_discarded()) << out.str();
    // Each bad byte is replaced on its own, two bytes giving two U+FFFD, and the valid text after
    // them is kept.
    EXPECT_EQ(trace["otherData"]["run"], "parallel-demo --trace x\ufffd\ufffd.json");
    EXPECT_EQ(named(trace, "parallel_for\ufffd").size(), 1u);
    // The first event written is the one that names the first group's process, so its argument
    // holds the group's name.
    EXPECT_EQ(trace["traceEvents"][0]["args"]["name"], "3 threads\ufffd");
}

}  // namespace
