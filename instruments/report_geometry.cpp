/*
 * Places recorded runs and contrast figures on the page as boxes, ticks and text anchors in
 * pixels, leaving the markup to the caller. The two add functions fill a view in nanoseconds from
 * its start; the caller must then set the view's span, and lay_out merges narrow stretches and
 * turns times into positions. The layout's bands, waits and marks point into the view, and the
 * view points at the trace log, so both must outlive the layout and stay unchanged while it is
 * used. lay_out_contrast is separate: it needs nothing but the figures and copies the text it
 * shows.
 */
#include "instruments/report_geometry.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>

#include "instruments/text.h"

namespace report_geometry {

namespace {

using Concurrency::trace_kind;
using Concurrency::trace_time;

double to_ms(double ns) { return ns / 1e6; }

bool nested(const Concurrency::trace_call& c) { return c.parent != Concurrency::no_trace_call; }

std::size_t count_marks(const std::vector<std::vector<mark>>& rows) {
    std::size_t n = 0;
    for (const auto& r : rows) n += r.size();
    return n;
}

}  // namespace

// The band keeps the region's length but not its own start: a region from 5,000,000 to 45,000,000
// ns laid at offset 0 runs from 0 to 40,000,000. A caller that wants the gap before the run kept
// must put it into `offset`.
void add_serial_run(view& v, const Concurrency::trace_slice& region, double offset) {
    const double ms = to_ms(static_cast<double>(region.end - region.start));
    v.bands.push_back({true, offset, offset + static_cast<double>(region.end - region.start),
                       "serial run \xc2\xb7 " + ms_text(ms) + " on the caller"});
}

void add_parallel_run(view& v, const Concurrency::trace_log& log, const recorded_run& run,
                      double offset) {
    v.log = &log;
    const trace_time origin = run.region.start;
    // Times are clamped to the run's region before they are shifted, so a slice that spills over
    // an edge cannot leave the band. With a region of 1000 to 5000 and an offset of 200, 900
    // becomes 200, 3000 becomes 2200 and 6000 becomes 4200.
    const auto at = [&](trace_time t) {
        return offset +
               static_cast<double>(std::clamp(t, run.region.start, run.region.end) - origin);
    };
    // Nested calls are in this set too, so that their slices pass the test below and can be
    // counted.
    std::set<std::uint32_t> all(run.calls.begin(), run.calls.end());
    unsigned threads = std::max(v.threads, 1u);
    for (const std::uint32_t k : run.calls) {
        threads = std::max(threads, log.calls[k].threads);
        if (!nested(log.calls[k])) v.calls.push_back(k);
    }
    for (const auto& s : log.slices) {
        if (all.count(s.call) == 0) continue;
        // Threads are numbered from 0, hence the 1. This comes before the nested test, so a thread
        // that ran nothing but nested work still gets a row.
        threads = std::max(threads, s.thread + 1);
        if (s.kind == trace_kind::waiting) {
            v.waits.push_back({s.thread, at(s.start), at(s.end)});
        } else if (s.kind == trace_kind::own || s.kind == trace_kind::stolen) {
            if (nested(log.calls[s.call])) {
                ++v.nested_stretches;
                continue;
            }
            v.work.push_back({s.thread, at(s.start), at(s.end), s.call,
                              s.kind == trace_kind::stolen, s.from, s.first, s.last});
        }
    }
    v.threads = threads;
    const double ms = to_ms(static_cast<double>(run.region.end - run.region.start));
    v.bands.push_back({false, at(run.region.start), at(run.region.end),
                       "parallel run \xc2\xb7 " + ms_text(ms) + " on " + std::to_string(threads) +
                           (threads == 1 ? " thread" : " threads")});
}

// 32 rows of 18 px fill 576 px, where the squeezing takes over. 64 threads give a pitch of 9, a
// height of 8 and a name on every second row, as a name needs 12 px; 128 threads would give 4.5,
// are held at 5, and get a name on every third row.
row_geometry rows_for(unsigned threads) {
    const double pitch = threads <= 32 ? 18 : std::max(5.0, 576.0 / threads);
    const double height = pitch >= 10 ? pitch - 3 : pitch - 1;
    const auto every = static_cast<unsigned>(std::ceil(12 / pitch));
    return {pitch, height, std::max(1u, every)};
}

// A stretch's thread indexes the rows, so it must be below v.threads, which add_parallel_run sees
// to. The marks point into v.work: adding to that vector afterwards would leave them dangling.
std::vector<std::vector<mark>> merge_marks(const view& v, double least) {
    std::vector<std::vector<mark>> rows(v.threads);
    std::vector<std::vector<const stretch*>> by_row(v.threads);
    for (const auto& s : v.work) by_row[s.thread].push_back(&s);
    for (unsigned t = 0; t < v.threads; ++t) {
        auto& list = by_row[t];
        std::sort(list.begin(), list.end(),
                  [](const stretch* a, const stretch* b) { return a->from < b->from; });
        auto& marks = rows[t];
        bool open = false;  // the last mark takes more narrow stretches
        for (const stretch* s : list) {
            if (s->to - s->from >= least) {
                marks.push_back({s->from, s->to, {s}, {}});
                // A wide stretch closes the mark before it, so that narrow ones on its two sides
                // are not merged across it.
                open = false;
            } else if (open && s->from - marks.back().to < least) {
                marks.back().parts.push_back(s);
                // With `least` at 100, stretches 0-30 and 50-90 become one mark 0-90, and one at
                // 300 starts a new mark, 210 away. The maximum keeps the end in place when a later
                // stretch ends earlier.
                marks.back().to = std::max(marks.back().to, s->to);
            } else {
                marks.push_back({s->from, s->to, {s}, {}});
                open = true;
            }
        }
    }
    return rows;
}

timeline_layout lay_out(const view& v, std::size_t most_marks, double origin_ms) {
    timeline_layout l{};
    l.rows = rows_for(v.threads);
    l.top = 22;
    const double top = l.top;
    l.rows_bottom = top + l.rows.pitch * v.threads;
    l.height = l.rows_bottom + 26;
    // Divides by the span, which must be above zero and set before the layout.
    const auto x_of = [&v](double ns) { return plot_left + ns / v.span * plot_width; };

    l.least = 1.5 * v.span / plot_width;  // a mark of 1.5 px or more is drawn alone
    std::vector<std::vector<mark>> rows = merge_marks(v, l.least);
    // Each round merges again from the single stretches with twice the threshold. A row with work
    // keeps at least one mark however large the threshold, so `most_marks` must not be below the
    // number of such rows, or the loop would not end.
    while (count_marks(rows) > most_marks) {
        l.least *= 2;
        rows = merge_marks(v, l.least);
    }

    for (const band& b : v.bands) {
        const double x0 = x_of(b.from);
        const double x1 = x_of(b.to);
        // The label inside its band when it fits, else beside it.
        const bool fits_after = x0 + 360 < plot_left + plot_width;
        // A band that starts left of x = 752 has its label run rightwards from its start; a later
        // one has the label end at its right edge, so the text runs back over the plot.
        l.bands.push_back({&b,
                           {x0, top - 4, std::max(x1 - x0, 1.0), l.rows_bottom - top + 4},
                           fits_after ? x0 + 3 : x1 - 3,
                           top - 8,
                           !fits_after});
    }

    const double span_ms = to_ms(v.span);
    const double step = nice_step(span_ms / 10);
    // A step of 0.5 gives one decimal, a step of 20 none. The tiny addition keeps a power of ten
    // from being floored one too low by rounding in the logarithm.
    const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    for (int k = 0;; ++k) {
        // Multiplied afresh rather than summed, so rounding errors do not pile up; the slack in
        // the next line keeps a tick that falls exactly on the end.
        const double t = k * step;
        if (t > span_ms * (1 + 1e-9)) break;
        l.ticks.push_back({plot_left + t / span_ms * plot_width, fixed(origin_ms + t, decimals)});
    }

    for (unsigned t = 0; t < v.threads; t += l.rows.label_every) {
        l.names.push_back(
            {plot_left - 6, top + l.rows.pitch * t + l.rows.height * 0.5 + 4, thread_label(t)});
    }

    const double h = l.rows.height;
    for (unsigned t = 0; t < v.threads; ++t) {
        const double y = top + l.rows.pitch * t;
        // The row takes over its marks here, so `rows[t]` must not be read after this line.
        row_layout row{t, {plot_left, y, plot_width, h}, {}, {}, std::move(rows[t])};
        for (const band& b : v.bands) {
            if (!b.serial || t != 0) continue;
            row.serial.emplace_back(
                &b, box{x_of(b.from), y, std::max(x_of(b.to) - x_of(b.from), 1.0), h});
        }
        for (const auto& w : v.waits) {
            if (w.thread != t) continue;
            row.waits.emplace_back(
                &w, box{x_of(w.from), y + h * 0.35, x_of(w.to) - x_of(w.from), h * 0.3});
        }
        for (mark& m : row.marks) {
            const double x0 = x_of(m.from);
            // A narrow stretch without a close neighbour is also a mark of one part, so the width
            // needs a floor to stay visible.
            if (m.parts.size() == 1) {
                const stretch& s = *m.parts.front();
                const double w = std::max(x_of(s.to) - x0, 0.6);
                m.at = {x0, y, w, h};
                const auto& c = v.log->calls[s.call];
                if (c.invoke && w >= 70)
                    l.function_names.push_back({x0 + 4, y + h * 0.5 + 4, s.first});
            } else {
                m.at = {x0, y, std::max(x_of(m.to) - x0, 1.0), h};
            }
        }
        l.rows_laid.push_back(std::move(row));
    }
    if (v.join >= 0) l.join_x = x_of(v.join);
    return l;
}

contrast_layout lay_out_contrast(const contrast_figures& f) {
    contrast_layout l{};
    l.top = 28;
    const std::size_t rows = f.rows.size() + 1;
    l.rows_bottom = l.top + static_cast<double>(rows) * contrast_pitch;
    l.height = l.rows_bottom + 28;
    double most = f.serial_ms;
    for (const contrast_row& r : f.rows) most = std::max(most, r.ms);
    // The longest time fills 526 px: at 52.6 ms the scale is 10 px per ms. When all times are 0
    // the scale is 0, each bar gets its 1 px and no ticks are made.
    l.scale = most > 0 ? contrast_width / most : 0;
    l.serial_x = contrast_left + f.serial_ms * l.scale;
    // The row's place comes from how many bars exist already, so the order of the calls is the
    // order on the page and the serial run must be added first.
    const auto bar = [&](std::string name, double ms, bool serial, bool wrong, std::string label) {
        const double y = l.top + static_cast<double>(l.bars.size()) * contrast_pitch;
        const double width = std::max(ms * l.scale, 1.0);
        const double baseline = y + (contrast_pitch + 8) / 2;
        contrast_bar b{std::move(name),
                       ms,
                       serial,
                       wrong,
                       std::move(label),
                       {contrast_left, y + (contrast_pitch - contrast_bar_height) / 2, width,
                        contrast_bar_height},
                       {contrast_left - 8, baseline, {}},
                       {contrast_left + width + 6, baseline, {}}};
        // Filled in only now because the strings were moved into the bar above; the parameters no
        // longer hold them.
        b.name_at.text = b.name;
        b.label_at.text = b.label;
        l.bars.push_back(std::move(b));
    };
    bar("serial, into plain totals", f.serial_ms, true, false,
        fixed(f.serial_ms, 2) + " ms \xc2\xb7 the serial run, the check");
    for (const contrast_row& r : f.rows) {
        bar(r.name, r.ms, false, r.wrong_runs != 0,
            fixed(r.ms, 2) + " ms \xc2\xb7 speedup " + fixed(r.speedup, 2) + " \xc2\xb7 " +
                contrast_result_text(f, r));
    }
    if (most > 0) {
        const double step = nice_step(most / 6);
        const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
        for (int k = 0; k * step <= most * (1 + 1e-9); ++k)
            l.ticks.push_back({contrast_left + k * step * l.scale, fixed(k * step, decimals)});
    }
    return l;
}

}  // namespace report_geometry
