// Which marks go where on the report page's timelines: a recorded run laid on
// a time axis, one row per thread, in the page's pixels. Plain data, which
// the page writer (report_html.cpp) turns into SVG and its tooltips.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "instruments/contrast.h"
#include "instruments/run_trace.h"

namespace report_geometry {

// A stretch of work of a call the run made itself, in the time of its view.
struct stretch {
    unsigned thread;
    double from;  // ns from the view's start
    double to;
    std::uint32_t call;
    bool taken;
    unsigned lender;
    std::uint64_t first;  // offsets [first, last) of the call's range
    std::uint64_t last;
};

// A run's stretch of time over all rows: the serial run, or the parallel run.
struct band {
    bool serial;
    double from;
    double to;
    std::string label;  // "serial run · 40.00 ms on the caller"
};

// The caller waiting for the other threads to leave its call.
struct wait_mark {
    unsigned thread;
    double from;
    double to;
};

// One timeline: rows of threads over a time axis, the runs laid on it.
struct view {
    std::string id;
    double span = 1;  // ns
    unsigned threads = 1;
    const Concurrency::trace_log* log = nullptr;  // of the parallel run drawn
    std::vector<band> bands;
    std::vector<stretch> work;
    std::vector<wait_mark> waits;
    std::vector<std::uint32_t> calls;  // the run's own calls, not the nested ones
    std::size_t nested_stretches = 0;  // of calls nested in those, not drawn
    double join = -1;                  // where runs laid end to end meet, if they were
};

// Lays the serial run `region` on the view from `offset` ns.
void add_serial_run(view& v, const Concurrency::trace_slice& region, double offset);
// Lays the parallel run `run` of `log` on the view from `offset` ns: its band,
// its calls' stretches and waits; the view's rows grow to every thread seen.
void add_parallel_run(view& v, const Concurrency::trace_log& log, const recorded_run& run,
                      double offset);

// Where the plot sits on every timeline, in px.
inline constexpr double plot_left = 112;
inline constexpr double plot_width = 1000;
inline constexpr double svg_width = plot_left + plot_width + 16;

// Rows 18 px apart up to 32 threads, then squeezed into 576 px (5 px at
// least); a thread's name on every row that leaves room for one.
struct row_geometry {
    double pitch;
    double height;
    unsigned label_every;
};
row_geometry rows_for(unsigned threads);

struct box {
    double x;
    double y;
    double width;
    double height;
};

// A mark on a row: one stretch, or several too narrow to see, merged.
struct mark {
    double from;  // ns
    double to;
    std::vector<const stretch*> parts;
    box at;
};

struct band_mark {
    const band* of;
    box at;
    double label_x;
    double label_y;
    bool label_ends_there;  // the label's end, not its start, at label_x
};

struct row_layout {
    unsigned thread;
    box lane;
    std::vector<std::pair<const band*, box>> serial;  // on the caller's row
    std::vector<std::pair<const wait_mark*, box>> waits;
    std::vector<mark> marks;
};

struct tick {
    double x;
    std::string label;  // milliseconds from the view's origin
};

struct text_at {
    double x;
    double y;  // the baseline
    std::string text;
};

struct timeline_layout {
    double height;       // of the whole picture; its width is svg_width
    double top;          // of the first row
    double rows_bottom;  // below the last row
    row_geometry rows;
    // Stretches shorter than this (ns) that follow one another closer than
    // it are merged into one mark.
    double least;
    std::vector<band_mark> bands;
    std::vector<tick> ticks;     // from top - 4 to rows_bottom, labels below
    std::vector<text_at> names;  // of the threads, ending at plot_left - 6
    std::vector<row_layout> rows_laid;
    std::optional<double> join_x;  // a line where runs laid end to end meet
    // Where parallel_invoke's functions are named, inside marks wide enough.
    struct function_name {
        double x;
        double y;
        std::uint64_t function;  // its offset
    };
    std::vector<function_name> function_names;
};

// Each row's stretches in time order; those narrower than `least` ns that
// follow one another closer than that are merged into one mark.
std::vector<std::vector<mark>> merge_marks(const view& v, double least);

// The whole timeline of `v`, with at most `most_marks` marks of work: a
// stretch of 1.5 px or more is drawn alone, and `least` is doubled until the
// marks fit. Axis labels count milliseconds from `origin_ms`.
timeline_layout lay_out(const view& v, std::size_t most_marks, double origin_ms);

// --contrast's table as bars: the serial run's row, then a row per way, each
// bar as long as its median time to one scale, the way's name on its left and
// its figures on its right; a line at the serial run's time crosses every row.
inline constexpr double contrast_left = 256;        // where every bar starts
inline constexpr double contrast_label_room = 330;  // right of the longest bar
inline constexpr double contrast_width =
    svg_width - contrast_left - contrast_label_room - 16;  // of the longest bar
inline constexpr double contrast_pitch = 26;
inline constexpr double contrast_bar_height = 16;

struct contrast_bar {
    std::string name;  // "serial, into plain totals", or the way's
    double ms;
    bool serial;  // the serial run's row
    bool wrong;   // of a way whose worst run was not the serial one's result
    // "45.98 ms · speedup 1.27 · right"
    std::string label;
    // Its length is ms times the layout's scale, but at least 1 px, so that a
    // way far faster than the slowest still shows a bar.
    box at;
    text_at name_at;   // ending at contrast_left - 8
    text_at label_at;  // starting 6 px right of the bar's end
};

struct contrast_layout {
    double height;  // of the whole picture; its width is svg_width
    double top;     // of the first row
    double rows_bottom;
    double scale;     // px per ms
    double serial_x;  // the serial run's time, from top - 14 to rows_bottom
    std::vector<contrast_bar> bars;
    std::vector<tick> ticks;  // from top - 4 to rows_bottom, labels below
};

contrast_layout lay_out_contrast(const contrast_figures& figures);

}  // namespace report_geometry
