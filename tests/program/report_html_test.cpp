// The report page on hand-made logs whose every time and index is known, read
// back with the tests' HTML reader.
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "instruments/report_geometry.h"
#include "instruments/report_html.h"
#include "instruments/run_trace.h"
#include "instruments/text.h"
#include "tests/program/contrast_tables.h"
#include "tests/program/report_page.h"
#include "tests/program/trace_logs.h"

namespace {

using namespace trace_logs;

// A loop of 100 indices on three threads after a serial run of 40 ms.
trace_group loop_group() {
    // The page shows indices counted from 1 while slices are half-open from 0, so 0 to 40 here
    // reads "indices 1 to 40 (40)" in a tooltip.
    trace_group g{"option 1, 3 threads", 3, {}};
    g.log.calls.push_back(call_of(100, 3, t0, t0 + 72 * ms));
    // The four working slices split 0 to 100 without gap or overlap: 40 and 10 on the caller, 20
    // and 30 on worker 1. Keep that when changing a range, since the tests expect an otherwise
    // faultless page. Worker 2 gets no slice on purpose, to show what the page does with an idle
    // thread. The times matter as much: the caller works 36 + 36 = 72 ms and worker 1 works 30 +
    // 10 = 40 ms, and the thread-time test rests on those sums.
    g.log.slices = {
        region(serial_run_region, t0 - 50 * ms, t0 - 10 * ms),
        region(parallel_run_region, t0, t0 + 72 * ms),
        slice(trace_kind::own, 0, 0, 0, 40, t0, t0 + 36 * ms),
        slice(trace_kind::stolen, 0, 0, 60, 70, t0 + 36 * ms, t0 + 72 * ms, 1),
        slice(trace_kind::own, 1, 0, 40, 60, t0, t0 + 30 * ms),
        slice(trace_kind::stolen, 1, 0, 70, 100, t0 + 50 * ms, t0 + 60 * ms, no_trace_thread),
        slice(trace_kind::waiting, 0, 0, 0, 0, t0 + 72 * ms, t0 + 72 * ms),
    };
    return g;
}

// Writes the page into a string so that a test can both search its raw text and parse it. The
// default facts carry no scaling figures and no off-CPU time; a test that needs either passes its
// own. The 2.5 and the "0-2" with 3 CPUs come back in the rows of facts that the first test looks
// for.
std::string page_of(const std::vector<trace_group>& groups, const trace_labels& labels,
                    const report_facts& facts = {
                        "parallel-demo --option 1", 2.5, nullptr, "0-2", 3, {}}) {
    std::ostringstream out;
    write_report_html(out, groups, labels, facts);
    return out.str();
}

// The tooltips of the marks of work in the timeline `view`.
std::vector<std::string> titles_in(const report_page::document& doc, const std::string& view) {
    std::vector<std::string> found;
    for (const int svg : doc.find(0, "svg")) {
        if (doc.at(svg).get("data-view") != view) continue;
        for (const int r : doc.find(svg, "rect")) {
            const auto& e = doc.at(r);
            // One of these three classes makes a rect a mark of work. The other rects, such as the
            // serial run's, are passed over, so a test that searches the tooltips cannot match the
            // wrong kind of mark.
            if (!e.has_class("own") && !e.has_class("taken") && !e.has_class("merged")) continue;
            for (const int t : doc.find(r, "title")) found.push_back(doc.at(t).text);
        }
    }
    return found;
}

// Matches a part of a text, so a test can name just the words it cares about. It is false for an
// empty list, which makes a view name that matches no timeline fail the test instead of passing
// it.
bool any_contains(const std::vector<std::string>& texts, const std::string& part) {
    for (const auto& t : texts) {
        if (t.find(part) != std::string::npos) return true;
    }
    return false;
}

// Well formed, and nothing in it fetches or runs anything from elsewhere.
void expect_nothing_fetched(const std::string& page) {
    // Looks at the page in two ways: the parsed elements show which tags and attributes it has,
    // and the raw text shows what sits in styles and scripts, which no attribute list would
    // reveal.
    const auto doc = report_page::parse(page);
    EXPECT_EQ(doc.faults, std::vector<std::string>{});
    for (const auto& e : doc.elements) {
        for (const char* loads : {"img", "image", "link", "iframe", "object", "embed", "use"})
            EXPECT_NE(e.name, loads);
        // Even a reference to a place within the page fails here if it is made with one of these
        // attributes; the one form let through is a CSS url() that starts with a hash, checked
        // below.
        for (const char* reference : {"src", "href", "xlink:href", "srcset"})
            EXPECT_EQ(e.attributes.count(reference), 0u) << e.name << " " << reference;
    }
    EXPECT_EQ(page.find("@import"), std::string::npos);
    for (std::size_t at = page.find("url("); at != std::string::npos;
         at = page.find("url(", at + 1))
        EXPECT_EQ(page.compare(at, 5, "url(#"), 0) << "only references within the page";
    for (std::size_t at = page.find("://"); at != std::string::npos;
         at = page.find("://", at + 1)) {
        // Steps back over the four letters of "http" before the "://" and compares the 26
        // characters of the SVG namespace name. Any other scheme or host differs somewhere in
        // those 26 and fails, including one that merely appears in the page's visible text.
        EXPECT_EQ(page.compare(at - 4, 26, "http://www.w3.org/2000/svg"), 0)
            << "a namespace, never fetched: " << page.substr(at - 4, 40);
    }
}

// Reads one page three ways: the reader's own fault list, the structure of its timelines, and the
// exact words of tooltips and table cells. A change of wording or of number format in the page
// therefore has to be made here too.
TEST(ReportPage, DrawsARowPerThreadAndEachIndexOnceInBothViews) {
    const std::string page = page_of({loop_group()}, labels_for_option(1));
    const auto doc = report_page::parse(page);
    EXPECT_EQ(report_page::faults(doc, 3u), std::vector<std::string>{});
    const auto views = report_page::timelines(doc);
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].view, "both");
    EXPECT_EQ(views[1].view, "parallel");
    // Two stretches on the caller and two on worker 1. The waiting slice is not counted as a mark.
    for (const auto& v : views) EXPECT_EQ(v.marks, 4u) << v.view << ": nothing to merge";

    // The serial run on the caller's row only, and only where both runs are.
    for (const int svg : doc.find(0, "svg")) {
        for (const int g : doc.find(svg, "g")) {
            if (!doc.at(g).has_class("row")) continue;
            std::size_t serial = 0;
            for (const int r : doc.find(g, "rect"))
                serial += doc.at(r).has_class("serial") ? 1u : 0u;
            // Of the six rows in the two views, just the caller's in "both" may hold the serial
            // run. Its count is 1 there and 0 in the other five, so a serial bar drawn twice fails
            // as well as a missing one.
            const bool caller_in_both =
                doc.at(svg).get("data-view") == "both" && doc.at(g).get("data-thread") == "0";
            EXPECT_EQ(serial, caller_in_both ? 1u : 0u);
        }
    }
    const auto titles = titles_in(doc, "parallel");
    // The second view counts from the start of the parallel run, so the caller's first stretch
    // begins at 0. In the first view the same stretch begins at 50 ms, because the serial run
    // started 50 ms before t0: 40 ms of work and the 10 ms pause after it.
    EXPECT_TRUE(any_contains(titles,
                             "caller: indices 1 to 40 (40), its own lane; 36.00 ms, "
                             "from 0.000 ms to 36.00 ms"));
    EXPECT_TRUE(any_contains(titles, "caller: indices 61 to 70 (10), taken from worker 1's lane"));
    EXPECT_TRUE(any_contains(titles, "taken from a lane no thread had taken yet"));
    // Times in the first view count from the serial run's start.
    EXPECT_TRUE(any_contains(titles_in(doc, "both"), "from 50.00 ms to 86.00 ms"));
    // The speedup is 40 / 72 = 0.56, below 1, so this log also covers a parallel run slower than
    // the serial one.
    EXPECT_NE(page.find("<td>72.00 ms on 3 threads</td>"), std::string::npos);
    EXPECT_NE(page.find("<td>40.00 ms on the caller (1 thread)</td>"), std::string::npos);
    EXPECT_NE(page.find("<td>0.56 times as fast"), std::string::npos);
    EXPECT_NE(page.find("<td>2.5 (the CPU time"), std::string::npos);
    EXPECT_NE(page.find("<td>0-2 (3 CPUs"), std::string::npos);
    EXPECT_NE(page.find("<tr data-thread=\"2\" data-offsets=\"0\">"), std::string::npos)
        << "a thread that did nothing keeps its row of shares";
}

TEST(ReportPage, SaysWhereTheThreadTimeWent) {
    report_facts facts{"parallel-demo --option 1", 2.5, nullptr, "0-2", 3, {}};
    // 28 ms over all threads, of which worker 1 had 20. Against the 72 + 40 = 112 ms of busy time
    // that is the 25.0 % expected below.
    facts.off_cpu = off_cpu_time{28 * ms, 20 * ms, "worker 1"};
    const std::string page = page_of({loop_group()}, labels_for_option(1), facts);
    const auto doc = report_page::parse(page);
    EXPECT_EQ(report_page::faults(doc, 3u), std::vector<std::string>{});
    EXPECT_EQ(report_page::check_thread_time(doc).splits, 1u);
    // 3 threads x 72 ms: the caller busy throughout, worker 1 for 40 ms with a
    // gap of 20, worker 2 idle; the serial run took 40 ms.
    std::vector<std::pair<std::string, std::string>> parts;
    // Collects the parts in page order, so the comparison below fixes their order as well as their
    // sizes. A row with a data-part must also carry data-ns, which is read without a check.
    for (const int r : doc.find(0, "tr")) {
        if (const auto part = doc.at(r).get("data-part"))
            parts.emplace_back(*part, *doc.at(r).get("data-ns"));
    }
    // The parts add up to the whole: 40 + 72 + 72 + 12 + 20 = 216 ms. Extra is the 112 ms busy
    // less the serial 40. Start is worker 2, which never began; end is worker 1 idle from 60 to 72
    // ms; between is its gap from 30 to 50 ms.
    EXPECT_EQ(parts, (std::vector<std::pair<std::string, std::string>>{{"serial", "40000000"},
                                                                       {"extra", "72000000"},
                                                                       {"start", "72000000"},
                                                                       {"end", "12000000"},
                                                                       {"between", "20000000"}}));
    EXPECT_NE(page.find("3 threads x 72.00 ms = 216.0 ms of thread-time"), std::string::npos);
    // The factors are 40 / 112 = 0.357 and 112 / 216 = 0.519; times 3 they give the 0.56 of 40 /
    // 72 again.
    EXPECT_NE(page.find("speedup = P x (S / busy) x (busy / thread-time): 0.56 = 3 x 0.357 x "
                        "0.519"),
              std::string::npos);
    EXPECT_NE(page.find("Waiting for a CPU while runnable: 28.00 ms, 25.0 % of the busy time; "
                        "the most, worker 1: 20.00 ms."),
              std::string::npos);
}

TEST(ReportPage, NeedsNothingBeyondItselfAndEscapesTheCommandLine) {
    // Three kinds of trouble in one string: markup, a control byte and a byte that is not valid
    // UTF-8. They are expected back as entities, as the visible text \x1b, and as the replacement
    // character U+FFFD.
    const std::string hostile =
        "parallel-demo --report '<img src=x onerror=alert(1)>&\x1b[31m\xff'";
    const std::string page =
        page_of({loop_group()}, labels_for_option(1), {hostile, std::nullopt, nullptr, "0", 1, {}});
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;&amp;\\x1b[31m\xef\xbf\xbd"),
              std::string::npos);
    expect_nothing_fetched(page);
    EXPECT_NE(page.find("<td>not measured</td>"), std::string::npos);
}

// 256 threads, each with its own lane and then 40 stretches of 2 us taken from
// the others, a millisecond apart: 4 px apart at the page's scale, so each
// would be a mark of its own, far more marks than a timeline may draw.
trace_group crowded_group() {
    constexpr unsigned threads = 256;
    constexpr std::uint64_t lane = 10'000;
    constexpr int pieces = 40;
    trace_group g{"option 1, 256 threads", threads, {}};
    // 256 x 10,040 = 2,570,240 indices. The lanes take the first 2,560,000 and the single taken
    // indices the rest, so each index still occurs once and merging is the only unusual thing
    // about the page.
    const std::uint64_t count = threads * (lane + pieces);
    g.log.calls.push_back(call_of(count, threads, t0, t0 + 100 * ms));
    g.log.slices = {region(serial_run_region, t0 - 900 * ms, t0 - ms),
                    region(parallel_run_region, t0, t0 + 100 * ms)};
    std::uint64_t next_taken = threads * lane;
    for (unsigned t = 0; t < threads; ++t) {
        g.log.slices.push_back(
            slice(trace_kind::own, t, 0, t * lane, (t + 1) * lane, t0, t0 + 60 * ms));
        for (int k = 0; k < pieces; ++k) {
            // The last piece starts at 99 ms and lasts 2 us, so it still ends inside the 100 ms
            // run. Raising the number of pieces past 40 would push stretches beyond the end of the
            // call.
            const trace_time start = t0 + 60 * ms + k * ms;
            // Each thread takes from the next one, and the last wraps round to thread 0, so no
            // thread is recorded as taking from itself.
            g.log.slices.push_back(slice(trace_kind::stolen, t, 0, next_taken, next_taken + 1,
                                         start, start + 2000, (t + 1) % threads));
            ++next_taken;
        }
    }
    return g;
}

TEST(ReportPage, MergesStretchesTooShortToSeeAndSaysSo) {
    const std::string page = page_of({crowded_group()}, labels_for_option(1));
    const auto doc = report_page::parse(page);
    EXPECT_EQ(report_page::faults(doc, 256u), std::vector<std::string>{});
    for (const auto& v : report_page::timelines(doc)) {
        SCOPED_TRACE(v.view);
        EXPECT_LE(v.marks, report_marks_per_timeline);
        EXPECT_LT(v.marks, 256u * 61) << "merged";
    }
    EXPECT_NE(page.find("stretches shorter than"), std::string::npos);
    EXPECT_NE(page.find("drawn merged as"), std::string::npos);
    EXPECT_LT(page.size(), 1'000'000u) << "10,496 stretches";
    const auto titles = titles_in(doc, "parallel");
    EXPECT_TRUE(any_contains(titles, "stretches too short to draw apart"));
}

TEST(ReportPage, NamesParallelInvokesFunctionsAndWhereTheyRan) {
    trace_group g{"option 3, 4 threads", 4, {}};
    // The call is logged with 2 although the slices name functions 0, 1 and 2, the last of them on
    // the caller. The page is still expected to speak of 3 functions.
    g.log.calls.push_back(call_of(2, 4, t0, t0 + 10 * ms, true));
    g.log.slices = {region(serial_run_region, t0 - 30 * ms, t0 - ms),
                    region(parallel_run_region, t0, t0 + 10 * ms),
                    slice(trace_kind::own, 0, 0, 2, 3, t0, t0 + 5 * ms),
                    slice(trace_kind::own, 3, 0, 0, 1, t0, t0 + 9 * ms),
                    slice(trace_kind::stolen, 0, 0, 1, 2, t0 + 5 * ms, t0 + 10 * ms, 2)};
    const std::string page = page_of({g}, labels_for_option(3));
    const auto doc = report_page::parse(page);
    EXPECT_EQ(report_page::faults(doc, 4u), std::vector<std::string>{});
    // A multiset, because each name should occur once per view: a plain set would hide a function
    // drawn twice or missing from one view.
    std::multiset<std::string> tasks;
    for (const int r : doc.find(0, "rect")) {
        if (const auto task = doc.at(r).get("data-task")) tasks.insert(*task);
    }
    EXPECT_EQ(tasks, (std::multiset<std::string>{"even_task", "even_task", "odd_task", "odd_task",
                                                 "prime_task", "prime_task"}))
        << "each once in each view";
    EXPECT_NE(page.find("Where the functions ran: even_task on worker 3, odd_task on the caller "
                        "and prime_task on the caller."),
              std::string::npos);
    EXPECT_NE(page.find("3 functions with parallel_invoke: even_task odd_task prime_task"),
              std::string::npos);
    EXPECT_TRUE(
        any_contains(titles_in(doc, "parallel"), "caller: odd_task, taken from worker 2's lane"));
}

TEST(ReportPage, WithScalingDrawsTheCurveAndATimelinePerCount) {
    // With scaling, each group holds the log of one thread count, and the serial runs have a group
    // of their own. The serial and parallel runs thus come from separate logs, and the page says
    // that it places them end to end.
    trace_group serial{"serial run", 1, {}};
    serial.log.slices = {region(serial_run_region, t0 - 100 * ms, t0 - 60 * ms),
                         region(serial_run_region, t0 - 50 * ms, t0 - 10 * ms)};
    trace_group one{"1 thread", 1, {}};
    one.log.calls.push_back(call_of(100, 1, t0, t0 + 40 * ms));
    one.log.slices = {region(parallel_run_region, t0, t0 + 40 * ms),
                      slice(trace_kind::own, 0, 0, 0, 100, t0, t0 + 40 * ms)};
    trace_group three = loop_group();
    three.name = "3 threads";
    // A serial time of 40 ms against 40 ms on 1 thread and 20 ms on 3. The speedups are 1 and 40 /
    // 20 = 2, the efficiencies 1 and 2 / 3 = 0.6667. The 20 ms differs from the 72 ms in the log
    // of three threads on purpose: it shows that the summary quotes the measured figures, not the
    // length of the drawn run.
    const scaling_figures figures{40, {{1, 40, 1, 40, 1.1, 1}, {3, 20, 2.9, 40, 1.2, 2}}, 5};
    const std::string page = page_of({serial, one, three}, labels_for_option(1),
                                     {"x", std::nullopt, &figures, "0-2", 3, {}});
    const auto doc = report_page::parse(page);
    EXPECT_EQ(report_page::faults(doc), std::vector<std::string>{});
    std::vector<std::string> views;
    for (const auto& v : report_page::timelines(doc)) views.push_back(v.view);
    EXPECT_EQ(views, (std::vector<std::string>{"both", "parallel", "threads-1", "threads-3"}));
    std::vector<std::pair<std::string, std::string>> speedups;
    for (const int c : doc.find(0, "circle")) {
        const auto& e = doc.at(c);
        speedups.emplace_back(*e.get("data-threads"), *e.get("data-value"));
    }
    EXPECT_EQ(speedups, (std::vector<std::pair<std::string, std::string>>{
                            {"1", "1.0000"}, {"3", "2.0000"}, {"1", "1.0000"}, {"3", "0.6667"}}))
        << "the speedups, then the efficiencies";
    EXPECT_NE(page.find("<td>20.00 ms on 3 threads (the median of its rounds)</td>"),
              std::string::npos);
    EXPECT_NE(page.find("<td>2.9 (the CPU time"), std::string::npos);
    EXPECT_NE(page.find("placed end to end"), std::string::npos);
    std::vector<std::string> counts;
    for (const int r : doc.find(0, "tr")) {
        if (doc.at(r).get("data-parts-ns")) counts.push_back(*doc.at(r).get("data-threads"));
    }
    EXPECT_EQ(counts, (std::vector<std::string>{"1", "3"})) << "the thread-time of each count";
    EXPECT_EQ(report_page::check_thread_time(doc).splits, 1u + 2u);
}

TEST(ReportPage, SaysWhenTheRunMadeNoCallOrNoneWasRecorded) {
    // Both runs are recorded but no call between them, which is different from the empty log
    // further down: there the page has no run to draw and says so, and must still be well formed.
    trace_group no_call{"option 1, 3 threads", 3, {}};
    no_call.log.slices = {region(serial_run_region, t0 - 2000, t0 - 1000),
                          region(parallel_run_region, t0, t0 + 1000)};
    const std::string page = page_of({no_call}, labels_for_option(1));
    EXPECT_EQ(report_page::faults(report_page::parse(page), 3u), std::vector<std::string>{});
    EXPECT_NE(page.find("no parallel call: a range of one index or none runs on the caller"),
              std::string::npos);
    const std::string nothing =
        page_of({trace_group{"option 1, 3 threads", 3, {}}}, labels_for_option(1));
    EXPECT_NE(nothing.find("No parallel run was recorded."), std::string::npos);
    EXPECT_EQ(report_page::parse(nothing).faults, std::vector<std::string>{});
}

std::string contrast_page_of(const contrast_figures& figures, const std::string& command) {
    std::ostringstream out;
    write_contrast_html(out, figures, {command, std::nullopt, nullptr, "0-3", 4, {}});
    return out.str();
}

TEST(ContrastPage, DrawsEveryWayOnceBesideTheSerialRunAndMarksTheWrongOne) {
    const contrast_figures f = contrast_tables::four_threads();
    const std::string page = contrast_page_of(f, "parallel-demo --option 1 --contrast");
    const auto doc = report_page::parse(page);
    EXPECT_EQ(report_page::contrast_faults(doc), std::vector<std::string>{});
    const auto drawn = report_page::contrast_of(doc);
    // The expected names are built from the table itself, with the serial run put first. Bar k + 1
    // therefore belongs to row k of the figures, an offset the checks below depend on.
    std::vector<std::string> ways{"serial, into plain totals"};
    for (const contrast_row& r : f.rows) ways.push_back(r.name);
    std::vector<std::string> bars;
    std::vector<std::string> wrong;
    for (const auto& b : drawn.bars) {
        bars.push_back(b.way);
        if (b.result == "wrong") wrong.push_back(b.way);
    }
    EXPECT_EQ(bars, ways);
    EXPECT_EQ(wrong, std::vector<std::string>{"one shared total, a load then a store"});
    // Bar 3 is row 2 of the figures, the 160 ms one, which fills the full width that the scale is
    // set by.
    EXPECT_DOUBLE_EQ(drawn.bars[3].width, report_geometry::contrast_width) << "the slowest";
    ASSERT_EQ(drawn.rows.size(), 7u);
    // Speedup is the serial time over the row's own: 40 / 20 = 2.00. A fast row can still be
    // wrong, so the page has to show both in the same line. The serial row compares with itself
    // and serves as the check.
    EXPECT_EQ(drawn.rows[1].cells,
              (std::vector<std::string>{"20.00", "2.00", "wrong by 2 (2 of 3 runs)"}));
    EXPECT_EQ(drawn.rows[0].cells, (std::vector<std::string>{"40.00", "1.00", "the check"}));
    // The terminal's words: its heading, the note over its table, its lessons.
    EXPECT_NE(page.find(html_escaped(contrast_heading(f))), std::string::npos);
    EXPECT_NE(page.find(html_escaped(contrast_table_note(f))), std::string::npos);
    const auto lessons = contrast_lessons(f);
    ASSERT_EQ(lessons.size(), 4u);
    for (const std::string& lesson : lessons)
        EXPECT_NE(page.find("<p class=\"lesson\">" + html_escaped(lesson) + "</p>"),
                  std::string::npos)
            << lesson;
    EXPECT_NE(page.find("<td>0-3 (4 CPUs for the scheduler to use)</td>"), std::string::npos);
    EXPECT_NE(page.find("<td>4: the caller and 3 workers</td>"), std::string::npos);
    EXPECT_NE(page.find("<td>40.00 ms on the caller (1 thread), the median of its runs</td>"),
              std::string::npos);
    expect_nothing_fetched(page);
}

TEST(ContrastPage, EscapesEveryText) {
    contrast_figures f = contrast_tables::four_threads();
    f.title = "<b>numbers</b> & \"more\"";
    f.left_out = "<i>left</i>\x1b[2J";
    f.rows[2].name = "<script>alert(1)</script>";
    const std::string page =
        contrast_page_of(f, "parallel-demo --report '<img src=x onerror=alert(1)>\xff'");
    // The script tag is searched for together with the start of its contents, so that a script
    // element of the page's own would not trip the test.
    for (const char* raw : {"<b>", "<i>", "<script>alert", "<img", "\x1b", "\xff"})
        EXPECT_EQ(page.find(raw), std::string::npos) << raw;
    for (const char* escaped :
         {"&lt;b&gt;numbers&lt;/b&gt; &amp; &quot;more&quot;", "&lt;i&gt;left&lt;/i&gt;\\x1b[2J",
          "&lt;img src=x onerror=alert(1)&gt;\xef\xbf\xbd"})
        EXPECT_NE(page.find(escaped), std::string::npos) << escaped;
    // The name in the bar's data, its tooltip, beside it and in the table.
    const std::string name = "&lt;script&gt;alert(1)&lt;/script&gt;";
    // Counting catches what the searches above cannot: a place that drops the name altogether
    // leaves no raw markup behind, but it lowers the count.
    std::size_t times = 0;
    for (std::size_t at = page.find(name); at != std::string::npos; at = page.find(name, at + 1))
        ++times;
    EXPECT_EQ(times, 5u);
    const auto doc = report_page::parse(page);
    EXPECT_EQ(report_page::contrast_faults(doc), std::vector<std::string>{});
    // Reading the page back must give the original name with its angle brackets, which shows that
    // it was escaped exactly once; escaped twice, it would come back with entities in it.
    EXPECT_EQ(report_page::contrast_of(doc).bars[3].way, f.rows[2].name);
    expect_nothing_fetched(page);
}

}  // namespace
