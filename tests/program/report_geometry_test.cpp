// Where the report page's timelines put each mark, on hand-made logs whose
// every time is known: 100 ms over the plot's 1000 px, 10 px a millisecond.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "instruments/report_geometry.h"
#include "instruments/run_trace.h"
#include "tests/program/contrast_tables.h"
#include "tests/program/trace_logs.h"

namespace {

using namespace trace_logs;
using namespace report_geometry;

// A loop of 100 indices on three threads over 100 ms, after a serial run.
trace_log loop_log() {
    trace_log log;
    log.calls.push_back(call_of(100, 3, t0, t0 + 100 * ms));
    log.slices = {
        region(serial_run_region, t0 - 60 * ms, t0 - 10 * ms),
        region(parallel_run_region, t0, t0 + 100 * ms),
        slice(trace_kind::own, 0, 0, 0, 40, t0, t0 + 50 * ms),
        slice(trace_kind::stolen, 0, 0, 60, 70, t0 + 50 * ms, t0 + 90 * ms, 1),
        slice(trace_kind::own, 1, 0, 40, 60, t0 + 10 * ms, t0 + 30 * ms),
        // 0.01 ms: a tenth of a pixel, drawn 0.6 px wide.
        slice(trace_kind::stolen, 2, 0, 70, 100, t0 + 95 * ms, t0 + 95 * ms + ms / 100, 0),
        slice(trace_kind::waiting, 0, 0, 0, 0, t0 + 90 * ms, t0 + 100 * ms),
    };
    return log;
}

view parallel_view(const trace_log& log) {
    view v;
    v.id = "parallel";
    add_parallel_run(v, log, *last_parallel_run(log), 0);
    v.span = v.bands.back().to;
    return v;
}

struct placed {
    unsigned thread;
    double x;
    double y;
    double width;
    std::size_t parts;
};

std::vector<placed> marks_of(const timeline_layout& l) {
    std::vector<placed> found;
    for (const auto& row : l.rows_laid) {
        for (const auto& m : row.marks)
            found.push_back({row.thread, m.at.x, m.at.y, m.at.width, m.parts.size()});
    }
    return found;
}

void expect_marks(const std::vector<placed>& got, const std::vector<placed>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(got[k].thread, expected[k].thread);
        EXPECT_DOUBLE_EQ(got[k].x, expected[k].x);
        EXPECT_DOUBLE_EQ(got[k].y, expected[k].y);
        EXPECT_DOUBLE_EQ(got[k].width, expected[k].width);
        EXPECT_EQ(got[k].parts, expected[k].parts);
    }
}

TEST(ReportGeometry, PlacesEachStretchOnItsThreadsRowAtItsTime) {
    const trace_log log = loop_log();
    const view v = parallel_view(log);
    EXPECT_EQ(v.threads, 3u);
    const timeline_layout l = lay_out(v, 1500, 0);
    // Rows 18 px apart from y = 22, 15 px high.
    expect_marks(
        marks_of(l),
        {{0, 112, 22, 500, 1}, {0, 612, 22, 400, 1}, {1, 212, 40, 200, 1}, {2, 1062, 58, 0.6, 1}});
    ASSERT_EQ(l.rows_laid.size(), 3u);
    EXPECT_DOUBLE_EQ(l.rows_bottom, 22 + 3 * 18);
    EXPECT_DOUBLE_EQ(l.height, l.rows_bottom + 26);
    // The caller's wait: the middle 30 % of its row, from 90 to 100 ms.
    ASSERT_EQ(l.rows_laid[0].waits.size(), 1u);
    const box wait = l.rows_laid[0].waits[0].second;
    EXPECT_DOUBLE_EQ(wait.x, 1012);
    EXPECT_DOUBLE_EQ(wait.width, 100);
    EXPECT_DOUBLE_EQ(wait.y, 22 + 15 * 0.35);
    EXPECT_DOUBLE_EQ(wait.height, 15 * 0.3);
    EXPECT_TRUE(l.rows_laid[1].waits.empty());
    // Every thread named, on its row's middle.
    ASSERT_EQ(l.names.size(), 3u);
    EXPECT_EQ(l.names[2].text, "worker 2");
    EXPECT_DOUBLE_EQ(l.names[2].y, 58 + 7.5 + 4);
    // The axis: a tick each 10 ms from 0 to 100.
    ASSERT_EQ(l.ticks.size(), 11u);
    EXPECT_DOUBLE_EQ(l.ticks[3].x, 412);
    EXPECT_EQ(l.ticks[3].label, "30");
    EXPECT_EQ(l.ticks.back().label, "100");
    EXPECT_FALSE(l.join_x);
}

TEST(ReportGeometry, PutsTheSerialRunOnTheCallersRowAndLabelsEachBand) {
    const trace_log log = loop_log();
    const auto run = last_parallel_run(log);
    // 300 ms serially, then the 100 ms run placed end to end: its band starts
    // 750 px in, with no room for its label after it.
    view v;
    add_serial_run(v, region(serial_run_region, t0 - 400 * ms, t0 - 100 * ms), 0);
    v.join = 300 * ms;
    add_parallel_run(v, log, *run, v.join);
    v.span = 400 * ms;
    const timeline_layout l = lay_out(v, 1500, 0);
    ASSERT_EQ(l.bands.size(), 2u);
    EXPECT_DOUBLE_EQ(l.bands[0].at.x, 112);
    EXPECT_DOUBLE_EQ(l.bands[0].at.width, 750);
    EXPECT_DOUBLE_EQ(l.bands[0].at.y, 18);
    EXPECT_DOUBLE_EQ(l.bands[0].at.height, 3 * 18 + 4);
    EXPECT_FALSE(l.bands[0].label_ends_there);
    EXPECT_DOUBLE_EQ(l.bands[0].label_x, 115);
    EXPECT_EQ(l.bands[0].of->label, "serial run \xc2\xb7 300.0 ms on the caller");
    EXPECT_TRUE(l.bands[1].label_ends_there);
    EXPECT_DOUBLE_EQ(l.bands[1].label_x, 1109);
    EXPECT_EQ(l.bands[1].of->label, "parallel run \xc2\xb7 100.0 ms on 3 threads");
    for (const auto& row : l.rows_laid) {
        SCOPED_TRACE(row.thread);
        EXPECT_EQ(row.serial.size(), row.thread == 0 ? 1u : 0u);
    }
    ASSERT_TRUE(l.join_x);
    EXPECT_DOUBLE_EQ(*l.join_x, 862);
    EXPECT_DOUBLE_EQ(marks_of(l).front().x, 862) << "the parallel run after it";
    EXPECT_EQ(l.ticks[1].label, "50");
}

// Thread 0 runs ten stretches of 0.1 ms (1 px), one each `period` ns, then
// one of 10 ms from 90 ms on.
view narrow_view(trace_log& log, trace_time period) {
    log.calls.push_back(call_of(11, 1, t0, t0 + 100 * ms));
    log.slices.push_back(region(parallel_run_region, t0, t0 + 100 * ms));
    for (std::uint64_t k = 0; k < 10; ++k) {
        const trace_time start = t0 + static_cast<trace_time>(k) * period;
        log.slices.push_back(slice(trace_kind::own, 0, 0, k, k + 1, start, start + ms / 10));
    }
    log.slices.push_back(slice(trace_kind::own, 0, 0, 10, 11, t0 + 90 * ms, t0 + 100 * ms));
    return parallel_view(log);
}

TEST(ReportGeometry, MergesStretchesTooNarrowToSeeUntilTheMarksFit) {
    // 1 px apart: below the 1.5 px (0.15 ms) a mark needs, so merged in one.
    trace_log close_log;
    const view close = narrow_view(close_log, ms / 5);
    const timeline_layout merged = lay_out(close, 1500, 0);
    EXPECT_DOUBLE_EQ(merged.least, 0.15 * ms);
    expect_marks(marks_of(merged), {{0, 112, 22, 19, 10}, {0, 1012, 22, 100, 1}});
    EXPECT_EQ(merge_marks(close, ms / 10)[0].size(), 11u) << "each as wide as the threshold";

    // 1.5 px apart: a gap as wide as the threshold starts a new mark.
    trace_log apart_log;
    const view apart = narrow_view(apart_log, ms / 4);
    EXPECT_EQ(marks_of(lay_out(apart, 1500, 0)).size(), 11u);
    EXPECT_EQ(merge_marks(apart, 0.15 * ms + 1)[0].size(), 2u);

    // At most one mark: the threshold doubles until the 88.1 ms gap before
    // the 10 ms stretch is below it.
    const timeline_layout one = lay_out(close, 1, 0);
    EXPECT_EQ(marks_of(one).size(), 1u);
    EXPECT_DOUBLE_EQ(one.least, 0.15 * ms * 1024);
}

TEST(ReportGeometry, SqueezesManyThreadsIntoTheSameHeight) {
    struct row {
        unsigned threads;
        row_geometry expected;
    };
    for (const auto& [threads, expected] :
         {row{1, {18, 15, 1}}, row{32, {18, 15, 1}}, row{64, {9, 8, 2}}, row{100, {5.76, 4.76, 3}},
          row{256, {5, 4, 3}}}) {
        SCOPED_TRACE(threads);
        const row_geometry got = rows_for(threads);
        EXPECT_DOUBLE_EQ(got.pitch, expected.pitch);
        EXPECT_DOUBLE_EQ(got.height, expected.height);
        EXPECT_EQ(got.label_every, expected.label_every);
    }
}

TEST(ReportGeometry, NamesParallelInvokesFunctionsInsideMarksWideEnough) {
    trace_log log;
    log.calls.push_back(call_of(2, 2, t0, t0 + 100 * ms, true));
    log.slices = {region(parallel_run_region, t0, t0 + 100 * ms),
                  slice(trace_kind::own, 0, 0, 2, 3, t0, t0 + 7 * ms),  // 70 px
                  slice(trace_kind::own, 1, 0, 0, 1, t0, t0 + 6 * ms),  // 60 px
                  slice(trace_kind::stolen, 0, 0, 1, 2, t0 + 10 * ms, t0 + 90 * ms, 1)};
    const timeline_layout l = lay_out(parallel_view(log), 1500, 0);
    ASSERT_EQ(l.function_names.size(), 2u);
    EXPECT_EQ(l.function_names[0].function, 2u);
    EXPECT_DOUBLE_EQ(l.function_names[0].x, 116);
    EXPECT_DOUBLE_EQ(l.function_names[0].y, 22 + 7.5 + 4);
    EXPECT_EQ(l.function_names[1].function, 1u);
    EXPECT_DOUBLE_EQ(l.function_names[1].x, 216);
}

// --contrast's bars: the mutex's 160 ms the longest, contrast_width px.
TEST(ReportGeometry, ContrastBarsAreAsLongAsTheirTimesToOneScaleWithTheSerialRunMarked) {
    const contrast_figures f = contrast_tables::four_threads();
    const contrast_layout l = lay_out_contrast(f);
    const double scale = contrast_width / 160;
    EXPECT_DOUBLE_EQ(l.scale, scale);
    EXPECT_DOUBLE_EQ(l.serial_x, contrast_left + 40 * scale);
    ASSERT_EQ(l.bars.size(), 7u);
    const double ms[] = {40, 20, 80, 160, 30, 10, 5};
    for (std::size_t k = 0; k < l.bars.size(); ++k) {
        const contrast_bar& b = l.bars[k];
        SCOPED_TRACE(b.name);
        EXPECT_EQ(b.name, k == 0 ? std::string("serial, into plain totals") : f.rows[k - 1].name);
        EXPECT_EQ(b.serial, k == 0);
        EXPECT_EQ(b.wrong, k == 1) << "only the shared total by a load then a store";
        EXPECT_DOUBLE_EQ(b.at.x, contrast_left);
        EXPECT_DOUBLE_EQ(b.at.width, ms[k] * scale);
        EXPECT_DOUBLE_EQ(b.at.y, l.top + static_cast<double>(k) * contrast_pitch + 5);
        EXPECT_DOUBLE_EQ(b.label_at.x, contrast_left + ms[k] * scale + 6);
        EXPECT_DOUBLE_EQ(b.name_at.x, contrast_left - 8);
        EXPECT_DOUBLE_EQ(b.name_at.y, b.label_at.y);
        EXPECT_LE(b.at.y + b.at.height, l.rows_bottom);
    }
    EXPECT_EQ(l.bars[0].label, "40.00 ms \xc2\xb7 the serial run, the check");
    EXPECT_EQ(l.bars[1].label, "20.00 ms \xc2\xb7 speedup 2.00 \xc2\xb7 wrong by 2 (2 of 3 runs)");
    EXPECT_EQ(l.bars[3].label, "160.00 ms \xc2\xb7 speedup 0.25 \xc2\xb7 right");
    // The longest bar's label starts where the room kept for it does.
    EXPECT_DOUBLE_EQ(l.bars[3].label_at.x, svg_width - 16 - contrast_label_room + 6);
    std::vector<std::pair<double, std::string>> ticks;
    for (const tick& t : l.ticks) ticks.emplace_back(t.x, t.label);
    EXPECT_EQ(ticks,
              (std::vector<std::pair<double, std::string>>{{contrast_left, "0"},
                                                           {contrast_left + 50 * scale, "50"},
                                                           {contrast_left + 100 * scale, "100"},
                                                           {contrast_left + 150 * scale, "150"}}));
}

TEST(ReportGeometry, AContrastBarTooShortToSeeIsDrawnOnePixelWide) {
    contrast_figures f = contrast_tables::four_threads();
    f.rows.back().ms = 0.001;  // a thousandth of a pixel at this scale
    EXPECT_DOUBLE_EQ(lay_out_contrast(f).bars.back().at.width, 1);
    // Nothing measured at all: no scale, no ticks, every bar a pixel.
    f.serial_ms = 0;
    for (contrast_row& r : f.rows) r.ms = 0;
    const contrast_layout none = lay_out_contrast(f);
    EXPECT_EQ(none.scale, 0);
    EXPECT_TRUE(none.ticks.empty());
    for (const contrast_bar& b : none.bars) EXPECT_DOUBLE_EQ(b.at.width, 1);
    EXPECT_DOUBLE_EQ(none.serial_x, contrast_left);
}

}  // namespace
