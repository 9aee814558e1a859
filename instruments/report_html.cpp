/*
 * Builds two self-contained HTML pages, one for a recorded serial and parallel run and one for a
 * comparison of ways, each in a single string that is written to the stream at the end. The
 * helpers append to that string in page order, between page_start, which opens the body, and
 * page_end, which adds the script and closes it. For a timeline, a view is filled and given its
 * span, report_geometry lays it out in pixels, and timeline_writer turns the layout into SVG with
 * tooltips and data attributes. Names and other free text are kept plain until the moment they are
 * written, where html_escaped is applied.
 */
#include "instruments/report_html.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "instruments/report_assets.h"
#include "instruments/report_geometry.h"
#include "instruments/text.h"
#include "instruments/thread_time.h"
#include "parallel/scheduler.h"

namespace {

using Concurrency::no_trace_call;
using Concurrency::trace_call;
using Concurrency::trace_kind;
using Concurrency::trace_log;
using Concurrency::trace_slice;
using Concurrency::trace_time;
using report_geometry::band;
using report_geometry::box;
using report_geometry::mark;
using report_geometry::stretch;
using report_geometry::view;

double to_ms(double ns) { return ns / 1e6; }

// ------------------------------------------------------------------------
// Timelines

std::string thread_title(unsigned thread) {
    // Thread 0 is the caller and has no worker name from the runtime, so that name is asked for
    // from thread 1 up.
    return thread == 0
               ? std::string("caller (the main thread)")
               : thread_label(thread) + " (" + Concurrency::worker_thread_name(thread) + ")";
}

// The marker for "no thread" has to be tested before a label is made of the number. write_merged
// also uses this text to tell lenders apart, so one lane must give one wording.
std::string lender_text(unsigned from) {
    return from == Concurrency::no_trace_thread ? "a lane no thread had taken yet"
                                                : thread_label(from) + "'s lane";
}

bool nested(const trace_call& c) { return c.parent != no_trace_call; }

// The words for a call's offsets in the demonstration's terms.
struct offset_words {
    // Added to a call's offsets, which count from 0, to get the numbers the demonstration uses:
    // with a base of 1, offset 0 is shown as 1.
    std::uint64_t base;
    const char* plural;  // "indices"
};

offset_words words_for(const trace_labels& labels, const trace_call& c) {
    // Functions are named by their offset, so their base stays 0 whatever first_index says.
    if (c.invoke) return {0, "functions"};
    if (labels.call_name == "parallel_for_each") return {labels.first_index, "list positions"};
    return {labels.first_index, "indices"};
}

// Must be called while a tag is still open, before its closing bracket is added. The value is
// escaped but the name is not, so the name has to be a plain literal.
void attribute(std::string& o, const char* name, const std::string& value) {
    o += ' ';
    o += name;
    o += "=\"";
    o += html_escaped(value);
    o += '"';
}

// Leaves the tag open so that the caller can add attributes; the caller then writes the bracket, a
// title if wanted, and the closing tag. SVG does not allow a negative width, so one is raised to
// 0.
void rect(std::string& o, double x, double y, double w, double h, const char* css_class) {
    o += "<rect x=\"" + px(x) + "\" y=\"" + px(y) + "\" width=\"" + px(std::max(w, 0.0)) +
         "\" height=\"" + px(h) + "\" class=\"" + css_class + "\"";
}

// Browsers show an SVG title element as the tooltip of the element around it, so this is called
// after that element's opening bracket and before its closing tag.
void title(std::string& o, const std::string& text) {
    o += "<title>" + html_escaped(text) + "</title>";
}

// Ranges "a-b c-d" of the merged stretches' offsets in the demonstration's
// terms, each inclusive, neighbours joined.
std::string ranges_text(const mark& d, std::uint64_t base) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const stretch* s : d.parts) ranges.emplace_back(s->first, s->last);
    std::sort(ranges.begin(), ranges.end());
    std::string text;
    // Sorted ranges are joined while one begins where the last ended. Offsets [0,4), [4,8) and
    // [12,16) with a base of 100 give "100-107 112-115". The end is exclusive in the trace and
    // inclusive in the text, so each stretch must hold at least one offset.
    for (std::size_t k = 0; k < ranges.size();) {
        const std::uint64_t first = ranges[k].first;
        std::uint64_t last = ranges[k].second;
        for (++k; k < ranges.size() && ranges[k].first == last; ++k) last = ranges[k].second;
        if (!text.empty()) text += ' ';
        text += std::to_string(base + first) + '-' + std::to_string(base + (last - 1));
    }
    return text;
}

// Turns a timeline's layout into SVG: each mark's tooltip and data attributes
// say what it holds in the demonstration's terms.
class timeline_writer {
public:
    // The layout is computed here, so the view must be complete, its span included, before a
    // writer is made. The writer keeps references to the string, the view and the labels, and all
    // three must outlive it.
    timeline_writer(std::string& out, const view& v, const trace_labels& labels, double origin_ms,
                    std::size_t most_marks)
        : o_(out),
          v_(v),
          labels_(labels),
          origin_ms_(origin_ms),
          layout_(report_geometry::lay_out(v, most_marks, origin_ms)) {}

    // Returns the note on merged marks, empty when nothing was merged.
    std::string write(const std::string& aria) {
        using report_geometry::plot_left;
        using report_geometry::plot_width;
        using report_geometry::svg_width;
        const double top = layout_.top;
        const double rows_bottom = layout_.rows_bottom;
        const double height = layout_.height;
        // The first call the run made itself describes the timeline's range; further calls are not
        // part of these attributes. It is null when the run made no parallel call, and the range
        // attributes are then left out.
        const trace_call* call = v_.calls.empty() ? nullptr : &v_.log->calls[v_.calls.front()];
        o_ += "<svg class=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\"";
        attribute(o_, "data-view", v_.id);
        attribute(o_, "data-threads", std::to_string(v_.threads));
        attribute(o_, "data-calls", std::to_string(v_.calls.size()));
        if (call != nullptr) {
            const offset_words words = words_for(labels_, *call);
            if (call->invoke) {
                // The count leaves out the last function, which is not handed out, so 3 functions
                // are recorded as a count of 2.
                attribute(o_, "data-functions", std::to_string(call->count + 1));
            } else {
                attribute(o_, "data-first", std::to_string(words.base));
                // The last number is inclusive: a base of 1 and a count of 10000 give 1 to 10000.
                attribute(o_, "data-last", std::to_string(words.base + (call->count - 1)));
            }
        }
        // With data-plot, the span lets a position be turned back into a time: on a 40 ms span, x
        // = 612 is (612 - 112) / 1000 of it, or 20 ms, to which the origin is added.
        attribute(o_, "data-span-ms", fixed(to_ms(v_.span), 6));
        attribute(o_, "data-origin-ms", fixed(origin_ms_, 6));
        attribute(o_, "data-plot", px(plot_left) + " " + px(plot_width));
        attribute(o_, "data-grid",
                  px(top - 4) + " " + px(rows_bottom) + " " + px(rows_bottom + 16));
        o_ += " viewBox=\"0 0 " + px(svg_width) + " " + px(height) + "\" width=\"" + px(svg_width) +
              "\" height=\"" + px(height) + "\" role=\"img\"";
        attribute(o_, "aria-label", aria);
        o_ += ">";
        // The clip's id is built from the view's id, so views on one page need different ids;
        // otherwise a timeline would refer to another one's clip.
        o_ += "<clipPath id=\"clip-" + html_escaped(v_.id) + "\"><rect x=\"" + px(plot_left) +
              "\" y=\"0\" width=\"" + px(plot_width) + "\" height=\"" + px(height) +
              "\"></rect></clipPath>";
        // SVG paints in document order, so the bands, the grid and the names come first and lie
        // under the rows. They also stay outside the clipped group: the thread names end left of
        // the plot and would be cut away inside it.
        write_bands();
        write_axis(top - 4, rows_bottom);
        write_names();
        // The clip sits on the outer group and the marks in the inner one, so that a transform on
        // the inner group moves the marks without moving the clip.
        o_ += "<g clip-path=\"url(#clip-" + html_escaped(v_.id) + ")\"><g class=\"plot\">";
        for (const auto& row : layout_.rows_laid) write_row(row);
        if (layout_.join_x) {
            const double x = *layout_.join_x;
            o_ += "<line class=\"join\" x1=\"" + px(x) + "\" y1=\"" + px(top - 4) + "\" x2=\"" +
                  px(x) + "\" y2=\"" + px(rows_bottom) + "\">";
            title(o_, "The two runs placed end to end; the other thread counts ran between them.");
            o_ += "</line>";
        }
        o_ += "</g></g>";
        // Written after the clipped group so that the names are painted over the marks they label.
        write_function_names();
        o_ += "</svg>";
        // Has to come last: the counts it reports are gathered while the rows are written.
        return merged_note();
    }

private:
    void write_bands() {
        for (const auto& b : layout_.bands) {
            rect(o_, b.at.x, b.at.y, b.at.width, b.at.height,
                 b.of->serial ? "band-serial" : "band-parallel");
            o_ += ">";
            title(o_, b.of->label);
            o_ += "</rect>";
            o_ += "<text class=\"band-label\" x=\"" + px(b.label_x) + "\" y=\"" + px(b.label_y) +
                  "\"" + (b.label_ends_there ? " text-anchor=\"end\"" : "") + ">" +
                  html_escaped(b.of->label) + "</text>";
        }
    }

    // The labels go 16 px below the grid, the same place write() puts into data-grid, so the two
    // must change together. Tick labels are numbers made by the layout and are written without
    // escaping.
    void write_axis(double grid_top, double grid_bottom) {
        o_ += "<g class=\"axis\">";
        for (const auto& t : layout_.ticks) {
            o_ += "<line x1=\"" + px(t.x) + "\" y1=\"" + px(grid_top) + "\" x2=\"" + px(t.x) +
                  "\" y2=\"" + px(grid_bottom) + "\"></line><text x=\"" + px(t.x) + "\" y=\"" +
                  px(grid_bottom + 16) + "\">" + t.label + "</text>";
        }
        o_ += "<text x=\"" + px(report_geometry::plot_left - 6) + "\" y=\"" + px(grid_bottom + 16) +
              "\" text-anchor=\"end\">ms</text></g>";
    }

    void write_names() {
        o_ += "<g class=\"names\">";
        for (const auto& n : layout_.names) {
            o_ += "<text x=\"" + px(n.x) + "\" y=\"" + px(n.y) + "\" text-anchor=\"end\">" +
                  html_escaped(n.text) + "</text>";
        }
        o_ += "</g>";
    }

    void write_row(const report_geometry::row_layout& row) {
        const unsigned t = row.thread;
        o_ += "<g class=\"row\" data-thread=\"" + std::to_string(t) + "\">";
        rect(o_, row.lane.x, row.lane.y, row.lane.width, row.lane.height, "lane");
        o_ += ">";
        // The lane spans the whole plot and is painted first, so this tooltip shows wherever
        // nothing was painted over it: on the idle stretches of the row.
        title(o_, thread_title(t) + ": idle where the row is blank");
        o_ += "</rect>";
        // The order of painting is the lane, the serial run, the waits, then the work; what comes
        // later covers what came before.
        for (const auto& [b, at] : row.serial) {
            rect(o_, at.x, at.y, at.width, at.height, "serial");
            o_ += ">";
            title(o_, "caller: the serial run, " + when(b->from, b->to));
            o_ += "</rect>";
        }
        for (const auto& [w, at] : row.waits) {
            rect(o_, at.x, at.y, at.width, at.height, "wait");
            o_ += ">";
            title(o_, thread_label(t) + ": waiting for the other threads to leave the call, " +
                          ms_text(to_ms(w->to - w->from)));
            o_ += "</rect>";
        }
        for (const mark& m : row.marks) {
            // The same test on the number of parts that lay_out uses to size the box, so the
            // tooltip and the box agree on whether this is one stretch.
            if (m.parts.size() == 1) {
                write_stretch(*m.parts.front(), m.at);
            } else {
                write_merged(m);
            }
        }
        o_ += "</g>";
    }

    // Takes nanoseconds from the view's start. The origin, in milliseconds, moves the two clock
    // times but not the length: 2,000,000 to 5,000,000 with an origin of 0 reads as 3 ms, from 2
    // ms to 5 ms.
    std::string when(double from, double to) const {
        return ms_text(to_ms(to - from)) + ", from " + ms_text(origin_ms_ + to_ms(from)) + " to " +
               ms_text(origin_ms_ + to_ms(to));
    }

    void write_stretch(const stretch& s, const box& at) {
        const trace_call& c = v_.log->calls[s.call];
        const offset_words words = words_for(labels_, c);
        std::string css = s.taken ? "taken" : "own";
        // There are four function classes, task0 to task3; the fourth function and those after it
        // share the last one.
        if (c.invoke) css += " task" + std::to_string(std::min<std::uint64_t>(s.first, 3));
        rect(o_, at.x, at.y, at.width, at.height, css.c_str());
        std::string text = thread_label(s.thread) + ": ";
        // A function's stretch is described by its first offset, which is the function's number; a
        // range stretch needs both of its ends.
        if (c.invoke) {
            attribute(o_, "data-function", std::to_string(s.first));
            attribute(o_, "data-task", task_name(labels_, s.first));
            text += task_name(labels_, s.first);
        } else {
            const std::uint64_t first = words.base + s.first;
            // The trace's end is exclusive. Offsets [0,250) with a base of 1 read as 1 to 250, and
            // the number in brackets is the plain difference, 250.
            const std::uint64_t last = words.base + (s.last - 1);
            attribute(o_, "data-first", std::to_string(first));
            attribute(o_, "data-last", std::to_string(last));
            text += std::string(words.plural) + " " + grouped(first) + " to " + grouped(last) +
                    " (" + grouped(s.last - s.first) + ")";
        }
        if (s.taken) {
            // Work can come from a lane no thread had taken yet; the attribute then says "none"
            // rather than exposing the marker's number.
            attribute(o_, "data-from",
                      s.lender == Concurrency::no_trace_thread ? std::string("none")
                                                               : std::to_string(s.lender));
        }
        // Needed only when the run made several calls, whose offsets would otherwise look alike.
        // The value is the call's index in the log, not its place in the view's list.
        if (v_.calls.size() > 1) attribute(o_, "data-call", std::to_string(s.call));
        o_ += ">";
        text += s.taken ? ", taken from " + lender_text(s.lender) : std::string(", its own lane");
        title(o_, text + "; " + when(s.from, s.to));
        o_ += "</rect>";
    }

    void write_merged(const mark& d) {
        // The first part's call supplies the words, the base and the call number for the whole
        // mark.
        const trace_call& c = v_.log->calls[d.parts.front()->call];
        const offset_words words = words_for(labels_, c);
        rect(o_, d.at.x, d.at.y, d.at.width, d.at.height, "merged");
        std::uint64_t offsets = 0;
        std::size_t taken = 0;
        // A set, so that a lane that lent several of the stretches is named once. The order is
        // that of the text, not of the thread numbers.
        std::set<std::string> lenders;
        for (const stretch* s : d.parts) {
            offsets += s->last - s->first;
            if (s->taken) {
                ++taken;
                lenders.insert(lender_text(s->lender));
            }
        }
        const std::string ranges = ranges_text(d, words.base);
        // The attribute holds the full list of ranges, while the tooltip below is cut short to
        // stay readable.
        attribute(o_, c.invoke ? "data-functions" : "data-ranges", ranges);
        attribute(o_, "data-stretches", std::to_string(d.parts.size()));
        if (v_.calls.size() > 1) attribute(o_, "data-call", std::to_string(d.parts.front()->call));
        o_ += ">";
        std::string text = thread_label(d.parts.front()->thread) + ": " +
                           std::to_string(d.parts.size()) + " stretches too short to draw apart, " +
                           grouped(offsets) + " " + words.plural + " in all; " +
                           std::to_string(d.parts.size() - taken) + " from its own lane, " +
                           std::to_string(taken) + " taken";
        if (!lenders.empty()) {
            text += " (from ";
            std::size_t k = 0;
            // Up to four lenders are named. With six, the fifth pass finds k at 4, adds ", and 2
            // more" and stops.
            for (const auto& l : lenders) {
                if (k == 4) {
                    text += ", and " + std::to_string(lenders.size() - 4) + " more";
                    break;
                }
                if (k++ != 0) text += ", ";
                text += l;
            }
            text += ")";
        }
        // The first ranges, and how many more: the data attribute has them all.
        std::string shown;
        std::size_t count = 0;
        // Walks the space-separated list and copies up to six ranges. `at` becomes npos after the
        // last one, which ends the loop early, and `count` is left at the number copied.
        for (std::size_t at = 0; at != std::string::npos && count < 6; ++count) {
            const std::size_t space = ranges.find(' ', at);
            if (count != 0) shown += ", ";
            // When no space is left, `space` is npos and the length is larger than the rest of the
            // string; substr then takes just what remains.
            shown += ranges.substr(at, space - at);
            at = space == std::string::npos ? space : space + 1;
        }
        // Ranges hold no spaces themselves, so the spaces between them plus one give their number:
        // with 9 ranges, 6 are shown and the text ends in "and 3 more".
        const auto all =
            static_cast<std::size_t>(std::count(ranges.begin(), ranges.end(), ' ')) + 1;
        if (all > count) shown += ", and " + std::to_string(all - count) + " more";
        title(o_, text + "; " + words.plural + " " + shown + "; " + when(d.from, d.to));
        o_ += "</rect>";
        // These totals feed merged_note. They only grow, so a writer is good for one call of
        // write().
        ++merged_marks_;
        merged_stretches_ += d.parts.size();
    }

    void write_function_names() {
        if (layout_.function_names.empty()) return;
        o_ += "<g class=\"tasks\">";
        for (const auto& n : layout_.function_names) {
            o_ += "<text x=\"" + px(n.x) + "\" y=\"" + px(n.y) + "\">" +
                  html_escaped(task_name(labels_, n.function)) + "</text>";
        }
        o_ += "</g>";
    }

    std::string merged_note() const {
        std::string note;
        if (merged_marks_ != 0) {
            // This is the threshold after any doubling in the layout, not the 1.5 px it began
            // with. 0.06 ms is written as 60.0 µs and 0.005 ms as 5.00 µs; from 1 ms on the text
            // stays in milliseconds.
            const double least_ms = to_ms(layout_.least);
            const std::string least =
                least_ms >= 1 ? ms_text(least_ms)
                              : fixed(least_ms * 1e3, least_ms < 0.01 ? 2 : 1) + " \xc2\xb5s";
            note += grouped(merged_stretches_) + " stretches shorter than " + least +
                    ", too narrow to see at this scale, are drawn merged as " +
                    grouped(merged_marks_) +
                    " grey marks; each mark's tooltip and data-ranges attribute list what it "
                    "holds, and a trace file keeps every stretch apart.";
        }
        // Independent of the merging: either sentence can appear alone, and a space is put between
        // them when both do.
        if (v_.nested_stretches != 0) {
            if (!note.empty()) note += ' ';
            note += grouped(v_.nested_stretches) +
                    " stretches of calls nested in the run's own calls are not drawn.";
        }
        return note;
    }

    std::string& o_;
    const view& v_;
    const trace_labels& labels_;
    const double origin_ms_;
    // Bands, waits and marks in here point into v_, so the view must not be changed between
    // construction and write().
    const report_geometry::timeline_layout layout_;
    std::size_t merged_marks_ = 0;
    std::size_t merged_stretches_ = 0;
};

void paragraph(std::string& o, const std::string& css_class, const std::string& text) {
    // Empty text writes nothing, so callers can pass a note that may be absent without testing it
    // first. The class is written as given and must be plain.
    if (text.empty()) return;
    o += "<p class=\"" + css_class + "\">" + html_escaped(text) + "</p>\n";
}

void timeline_figure(std::string& o, const view& v, const trace_labels& labels,
                     std::size_t most_marks, double origin_ms, const std::string& aria) {
    o += "<div class=\"figure\">";
    // Writing appends the SVG to the string and returns the note, which is kept until the figure's
    // element is closed. The writer is a temporary, so its layout is gone after this statement.
    const std::string note = timeline_writer(o, v, labels, origin_ms, most_marks).write(aria);
    o += "</div>\n";
    paragraph(o, "note", note);
}

void legend(std::string& o, bool invoke) {
    o += "<p class=\"legend\">";
    const auto key = [&o](const char* css, const char* text) {
        o += "<span class=\"key\"><svg width=\"14\" height=\"12\" aria-hidden=\"true\"><rect "
             "width=\"14\" height=\"12\" class=\"";
        o += css;
        o += "\"></rect></svg> ";
        o += text;
        o += "</span>";
    };
    key("serial", "the serial run");
    // The samples use the class names that write_stretch gives its marks, so a class renamed there
    // must be renamed here. For functions, the first function's colour stands for all of them.
    if (invoke) {
        key("own task0", "a function run by the thread that holds its lane");
        key("taken task0", "a function taken from another thread's lane (lighter)");
    } else {
        key("own", "work from the thread's own lane");
        key("taken", "work taken from another thread's lane");
    }
    key("merged", "stretches too short to see, merged");
    key("wait", "the caller waiting for the others to leave the call");
    o += " Blank: idle. Hover over a mark for its details.</p>\n";
}

// ------------------------------------------------------------------------
// Figures

struct summary_line {
    // Both fields are plain text: summary_table escapes them, so markup put in here would show as
    // typed.
    std::string name;
    std::string value;
};

void summary_table(std::string& o, const std::vector<summary_line>& lines) {
    o += "<table class=\"summary\">";
    for (const auto& l : lines) {
        o += "<tr><th>" + html_escaped(l.name) + "</th><td>" + html_escaped(l.value) + "</td></tr>";
    }
    o += "</table>\n";
}

void shares_table(std::string& o, const trace_log& log, const recorded_run& run,
                  const trace_labels& labels, unsigned threads) {
    const auto shares = shares_of(log, run);
    std::uint64_t total = 0;
    std::uint64_t most = 0;
    for (const auto& s : shares) {
        total += s.offsets;
        most = std::max(most, s.offsets);
    }
    // Past this point the total is above zero, and so is the largest share, which makes both
    // divisions below valid. A run without counted work gets no table, not even its heading.
    if (total == 0) return;
    const char* what = labels.call_name == "parallel_for_each" ? "elements" : "indices";
    o += "<h2>Each thread's share of the work</h2>\n";
    o += "<table class=\"shares\"><tr><th>thread</th><th>" + std::string(what) +
         "</th><th>share</th><th></th></tr>";
    // The shares may leave out a thread that did nothing. Looking each one up by number gives
    // every thread from 0 to `threads` - 1 a row, with 0 where there is no entry.
    std::map<unsigned, std::uint64_t> by_thread;
    for (const auto& s : shares) by_thread[s.thread] = s.offsets;
    for (unsigned t = 0; t < threads; ++t) {
        const std::uint64_t n = by_thread.count(t) != 0 ? by_thread[t] : 0;
        // The share is of the whole and the bar is of the largest thread. Counts of 600, 300 and
        // 100 give shares of 60.0, 30.0 and 10.0 %, but bars of 100.0, 50.0 and 16.7 %, so the
        // busiest thread always fills its cell.
        const double share = 100.0 * static_cast<double>(n) / static_cast<double>(total);
        const double bar = 100.0 * static_cast<double>(n) / static_cast<double>(most);
        o += "<tr data-thread=\"" + std::to_string(t) + "\" data-offsets=\"" + std::to_string(n) +
             "\"><th>" + html_escaped(thread_label(t)) + "</th><td>" + grouped(n) + "</td><td>" +
             fixed(share, 1) +
             " %</td><td class=\"bar-cell\"><span class=\"bar\" style=\"width:" + fixed(bar, 1) +
             "%\"></span></td></tr>";
    }
    o += "</table>\n";
}

// Where each function of the run's parallel_invoke calls ran.
void functions_table(std::string& o, const trace_log& log, const recorded_run& run,
                     const trace_labels& labels) {
    for (const std::uint32_t k : run.calls) {
        const trace_call& c = log.calls[k];
        if (!c.invoke || nested(c)) continue;
        // The sentence comes as wide text while the page is built from bytes. Characters below 128
        // are copied as they are and others become a question mark; the result is escaped
        // afterwards, so names in it cannot end up as markup.
        o += "<p>Where the functions ran: " + html_escaped([&] {
                 const std::wstring w = where_tasks_ran(log, k, labels);
                 std::string text;
                 for (const wchar_t ch : w) text += static_cast<char>(ch < 128 ? ch : '?');
                 return text;
             }()) +
             ".</p>\n";
        o += "<table class=\"functions\"><tr><th>function</th><th>thread</th><th>lane</th>"
             "<th>time</th></tr>";
        // Collected as pointers into the log and sorted by function number, so that the rows
        // follow the order of the functions rather than the order in which they were recorded or
        // ran.
        std::vector<const trace_slice*> ran;
        for (const auto& s : log.slices) {
            if (s.call == k && (s.kind == trace_kind::own || s.kind == trace_kind::stolen))
                ran.push_back(&s);
        }
        std::sort(ran.begin(), ran.end(),
                  [](const trace_slice* a, const trace_slice* b) { return a->first < b->first; });
        for (const trace_slice* s : ran) {
            o += "<tr><td>" + html_escaped(task_name(labels, s->first)) + "</td><td>" +
                 html_escaped(thread_label(s->thread)) + "</td><td>" +
                 html_escaped(s->kind == trace_kind::stolen ? "taken from " + lender_text(s->from)
                                                            : std::string("own")) +
                 "</td><td>" + ms_text(to_ms(static_cast<double>(s->end - s->start))) +
                 "</td></tr>";
        }
        o += "</table>\n";
    }
}

// A small chart of `values` against the thread counts (log scale), with the
// ideal beside it.
struct chart_series {
    const char* css_class;
    std::string name;
    // Paired with the thread counts by index, so it must hold at least as many values as there are
    // counts.
    std::vector<double> values;
    // Whether each value also gets a circle with a tooltip and data attributes; the ideal lines go
    // without.
    bool points;
};

void chart(std::string& o, const char* id, const std::string& heading, const std::string& y_name,
           const std::vector<unsigned>& counts, const std::vector<chart_series>& series,
           double y_max, bool percent) {
    constexpr double w = 520;
    constexpr double h = 300;
    constexpr double left = 52;
    constexpr double right = 16;
    constexpr double top = 18;
    constexpr double bottom = 40;
    // The counts must not be empty and must end with the largest. Raising it to at least 2 keeps
    // the logarithm at 1 or more, so a chart with just one thread does not divide by zero.
    const double most = std::log2(std::max(2u, counts.back()));
    // Each doubling takes the same width. With counts up to 8 the plot's 452 px are split in
    // three, so 1 thread sits at x = 52, 2 at about 203 and 8 at 504.
    const auto x_of = [&](unsigned threads) {
        return left + std::log2(threads) / most * (w - left - right);
    };
    // SVG's y grows downwards, so the value is turned over: 0 lies at y = 260 and y_max at 18.
    // y_max must be above zero.
    const auto y_of = [&](double v) { return top + (1 - v / y_max) * (h - top - bottom); };
    o += "<figure class=\"chart\"><figcaption>" + html_escaped(heading) +
         "</figcaption><svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" id=\"" + id +
         "\" viewBox=\"0 0 " + px(w) + " " + px(h) + "\" width=\"" + px(w) + "\" height=\"" +
         px(h) + "\" role=\"img\"";
    attribute(o, "aria-label", heading);
    o += "><clipPath id=\"" + std::string(id) + "-area\"><rect x=\"" + px(left) + "\" y=\"" +
         px(top) + "\" width=\"" + px(w - left - right) + "\" height=\"" + px(h - top - bottom) +
         "\"></rect></clipPath><g class=\"axis\">";
    // About six grid lines. The slack in the loop keeps the top line, which the repeated adding
    // could otherwise push just past y_max.
    const double step = nice_step(y_max / 6);
    for (double v = 0; v <= y_max * (1 + 1e-9); v += step) {
        o += "<line x1=\"" + px(left) + "\" y1=\"" + px(y_of(v)) + "\" x2=\"" + px(w - right) +
             "\" y2=\"" + px(y_of(v)) + "\"></line><text x=\"" + px(left - 6) + "\" y=\"" +
             px(y_of(v) + 4) + "\" text-anchor=\"end\">" +
             (percent ? fixed(v * 100, 0) + "%" : fixed(v, step < 1 ? 1 : 0)) + "</text>";
    }
    for (const unsigned t : counts) {
        o += "<text x=\"" + px(x_of(t)) + "\" y=\"" + px(h - bottom + 16) +
             "\" text-anchor=\"middle\">" + std::to_string(t) + "</text>";
    }
    o += "<text x=\"" + px((left + w - right) / 2) + "\" y=\"" + px(h - 6) +
         "\" text-anchor=\"middle\">threads</text><text x=\"12\" y=\"" + px(top - 6) + "\">" +
         html_escaped(y_name) + "</text></g><g clip-path=\"url(#" + id + "-area)\">";
    // The lines are drawn inside the clip because the ideal may climb far above y_max; it is then
    // cut off at the top edge instead of running over the heading.
    for (const auto& s : series) {
        std::string points;
        for (std::size_t k = 0; k < counts.size(); ++k) {
            if (k != 0) points += ' ';
            points += px(x_of(counts[k]));
            points += ',';
            points += px(y_of(s.values[k]));
        }
        o += "<polyline class=\"" + std::string(s.css_class) + "\" points=\"" + points + "\">";
        title(o, s.name);
        o += "</polyline>";
    }
    o += "</g>";
    // The circles come after the clipped group, so one that lies on the plot's edge is drawn
    // whole. A value above y_max is held at the top edge, while its data attribute and tooltip
    // keep the real figure.
    for (const auto& s : series) {
        if (!s.points) continue;
        for (std::size_t k = 0; k < counts.size(); ++k) {
            o += "<circle class=\"" + std::string(s.css_class) + "\" cx=\"" + px(x_of(counts[k])) +
                 "\" cy=\"" + px(std::max(y_of(s.values[k]), top)) + "\" r=\"4\" data-threads=\"" +
                 std::to_string(counts[k]) + "\" data-value=\"" + fixed(s.values[k], 4) + "\">";
            title(o, std::to_string(counts[k]) + (counts[k] == 1 ? " thread: " : " threads: ") +
                         (percent ? fixed(s.values[k] * 100, 1) + " %" : fixed(s.values[k], 2)) +
                         " " + y_name);
            o += "</circle>";
        }
    }
    o += "<g class=\"chart-legend\">";
    // One legend entry per series, 16 px apart, in the upper left of the plot.
    double ly = top + 8;
    for (const auto& s : series) {
        o += "<line class=\"" + std::string(s.css_class) + "\" x1=\"" + px(left + 12) + "\" y1=\"" +
             px(ly) + "\" x2=\"" + px(left + 36) + "\" y2=\"" + px(ly) + "\"></line><text x=\"" +
             px(left + 42) + "\" y=\"" + px(ly + 4) + "\">" + html_escaped(s.name) + "</text>";
        ly += 16;
    }
    o += "</g></svg></figure>";
}

double nice_ceiling(double v) {
    const double step = nice_step(v / 5);
    // Rounds up to a whole number of steps. With a step of 2, 7.7 becomes 8; the small subtraction
    // keeps a value that is already a multiple, such as 8, from being lifted to 10 by rounding.
    return std::ceil(v / step - 1e-9) * step;
}

void scaling_section(std::string& o, const scaling_figures& f) {
    // Without rows there is nothing to draw, and the code below reads the last count.
    if (f.rows.empty()) return;
    std::vector<unsigned> counts;
    std::vector<double> speedups;
    std::vector<double> ideal;
    std::vector<double> efficiencies;
    std::vector<double> full;
    double best = 0;
    double best_efficiency = 0;
    for (const auto& r : f.rows) {
        counts.push_back(r.threads);
        const double s = r.speedup;
        speedups.push_back(s);
        ideal.push_back(r.threads);
        // A speedup of 3.2 on 4 threads is an efficiency of 0.8. The thread count of a row must
        // not be 0.
        efficiencies.push_back(s / r.threads);
        full.push_back(1);
        best = std::max(best, s);
        best_efficiency = std::max(best_efficiency, s / r.threads);
    }
    o += "<h2>The speedup on 1, 2, 4, ... threads</h2>\n<div class=\"charts\">";
    // The axis leaves a tenth above the best speedup and shows the ideal up to twice the best.
    // With a best of 3 on 16 threads the candidates are 3.3, 6 and 2, so it reaches at least 6;
    // going up to 16 would press the measured curve flat.
    const double y_max = nice_ceiling(
        std::max({best * 1.1, std::min(static_cast<double>(counts.back()), best * 2), 2.0}));
    chart(o, "speedup", "Speedup over the serial run, against the ideal", "speedup", counts,
          {{"ideal", "ideal: as many times as fast as threads", ideal, false},
           {"measured", "measured (the median of the rounds)", speedups, true}},
          y_max, false);
    // The axis reaches at least 120 %, so the ideal line at 100 % is not lost against the upper
    // edge, and further when a speedup beat the number of threads.
    chart(o, "efficiency", "Efficiency: the speedup per thread", "efficiency", counts,
          {{"ideal", "ideal: 100 %", full, false}, {"measured", "measured", efficiencies, true}},
          nice_ceiling(std::max(1.2, best_efficiency * 1.1)), true);
    o += "</div>\n<table class=\"scaling\"><tr><th>threads</th><th>ms</th><th>speedup</th>"
         "<th>efficiency</th><th>cores busy</th></tr>";
    for (std::size_t k = 0; k < f.rows.size(); ++k) {
        const auto& r = f.rows[k];
        o += "<tr data-threads=\"" + std::to_string(r.threads) + "\"><td>" +
             std::to_string(r.threads) + "</td><td>" + fixed(r.ms, 2) + "</td><td>" +
             fixed(speedups[k], 2) + "</td><td>" + fixed(efficiencies[k] * 100, 0) + " %</td><td>" +
             fixed(r.cores, 1) + "</td></tr>";
    }
    o += "</table>\n";
    paragraph(o, "note",
              "The serial runs took " + ms_text(f.serial_ms) + " (their median); each count ran " +
                  std::to_string(f.rounds) + " rounds of a serial and a parallel run in turn, " +
                  "its speedup is the median of the rounds' ratios, its time the median of its "
                  "runs, and its cores busy the threads' CPU time over the run's wall time.");
}

// Where the thread-time of the run went: a line per part, its share of the
// thread-time and a bar scaled to the largest part, then the identity.
void thread_time_section(std::string& o, const thread_time_split& split,
                         const std::optional<off_cpu_time>& off) {
    const auto parts = thread_time_parts(split);
    const auto tenths = thread_time_tenths(split);
    // Starts at 1 so that the bar widths can be divided by it even when each part is 0.
    std::int64_t most = 1;
    // Extra work can be negative, so sizes are compared without their sign.
    for (const std::int64_t t : tenths) most = std::max(most, t < 0 ? -t : t);
    o += "<h2>Where the thread-time went</h2>\n";
    paragraph(o, "note",
              std::to_string(split.threads) + (split.threads == 1 ? " thread" : " threads") +
                  " x " + ms_text(to_ms(static_cast<double>(split.wall))) + " = " +
                  ms_text(to_ms(static_cast<double>(split.thread_time()))) +
                  " of thread-time, in parts that add up to all of it. Busy time is serial "
                  "work and extra work together; extra work below zero means the same work "
                  "took less time in the parallel run.");
    o += "<table class=\"thread-time\" data-threads=\"" + std::to_string(split.threads) +
         "\" data-wall-ns=\"" + std::to_string(split.wall) + "\" data-thread-time-ns=\"" +
         std::to_string(split.thread_time()) +
         "\"><tr><th>part</th><th>ms</th><th>share</th><th></th><th>what it is</th></tr>";
    // The parts and their tenths are matched by index, so both must come from the same split.
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const std::int64_t t = tenths[k];
        // The bar shows the size alone: -50 tenths beside a largest part of 500 gives a bar 10.0 %
        // wide, and the "below-zero" class marks the sign.
        const double bar = 100.0 * static_cast<double>(t < 0 ? -t : t) / static_cast<double>(most);
        // A part's key goes into an attribute and a class name as it is, so keys must stay plain
        // words; the name and the gloss are escaped.
        o += "<tr data-part=\"" + std::string(parts[k].key) + "\" data-ns=\"" +
             std::to_string(parts[k].ns) + "\" data-tenths=\"" + std::to_string(t) + "\"><th>" +
             html_escaped(parts[k].name) + "</th><td>" +
             ms_text(to_ms(static_cast<double>(parts[k].ns))) + "</td><td>" + share_text(t) +
             "</td><td class=\"bar-cell\"><span class=\"bar part-" + parts[k].key +
             (t < 0 ? " below-zero" : "") + "\" style=\"width:" + fixed(bar, 1) +
             "%\"></span></td><td>" + html_escaped(parts[k].gloss) + "</td></tr>";
    }
    o += "</table>\n";
    paragraph(o, "identity", thread_time_identity(split));
    paragraph(o, "pieces", pieces_text(split));
    if (off) paragraph(o, "note", off_cpu_text(*off, split));
}

// --scaling's split for each thread count, the last run of each.
void thread_time_counts(std::string& o, const std::vector<trace_group>& groups, trace_time serial) {
    std::string rows;
    // Starts at 1 because with --scaling the first group is the one the serial run is taken from.
    // Rows are collected before the heading is written, so that the whole section can be left out
    // when no group can be split.
    for (std::size_t g = 1; g < groups.size(); ++g) {
        const auto split = split_thread_time(groups[g], serial);
        if (!split) continue;
        std::string ns;
        std::string cells;
        for (const auto& p : thread_time_parts(*split)) {
            if (!ns.empty()) ns += ' ';
            ns += std::to_string(p.ns);
        }
        // The cells follow the order of the parts, and the heading row below is fixed text in that
        // same order. A part added or moved must be changed in both places.
        for (const std::int64_t t : thread_time_tenths(*split))
            cells += "<td>" + share_text(t) + "</td>";
        rows += "<tr data-threads=\"" + std::to_string(split->threads) + "\" data-wall-ns=\"" +
                std::to_string(split->wall) + "\" data-thread-time-ns=\"" +
                std::to_string(split->thread_time()) + "\" data-parts-ns=\"" + ns + "\"><td>" +
                std::to_string(split->threads) + "</td><td>" +
                ms_text(to_ms(static_cast<double>(split->thread_time()))) + "</td>" + cells +
                "</tr>";
    }
    if (rows.empty()) return;
    o += "<h2>Where the thread-time went, for each thread count</h2>\n<table "
         "class=\"thread-time-counts\"><tr><th>threads</th><th>thread-time</th><th>serial "
         "work</th><th>extra work</th><th>start</th><th>end</th><th>between</th></tr>" +
         rows + "</table>\n";
    paragraph(o, "note",
              "The last run of each count against the serial runs' median; each row adds up "
              "to 100 %.");
}

std::string threads_text(unsigned threads) {
    // The caller is one of the threads: 4 gives "4: the caller and 3 workers". The count must be
    // at least 1, as the subtraction is unsigned.
    if (threads == 1) return "1: the caller alone";
    return std::to_string(threads) + ": the caller and " + std::to_string(threads - 1) +
           (threads == 2 ? " worker" : " workers");
}

std::string range_text(const trace_log& log, const recorded_run& run, const trace_labels& labels) {
    // Describes the first call that is not nested and returns at once, so later calls of the run
    // are not mentioned.
    for (const std::uint32_t k : run.calls) {
        const trace_call& c = log.calls[k];
        if (nested(c)) continue;
        if (c.invoke) {
            std::string text =
                std::to_string(c.count + 1) + " functions with " + labels.call_name + ":";
            // Runs up to and including the count, since the last function is not part of it: a
            // count of 2 names functions 0, 1 and 2.
            for (std::uint64_t f = 0; f <= c.count; ++f) {
                text += ' ';
                text += task_name(labels, f);
            }
            return text;
        }
        const offset_words words = words_for(labels, c);
        return std::string(words.plural) + " " + grouped(words.base) + " to " +
               grouped(words.base + (c.count - 1)) + " with " + labels.call_name;
    }
    // Reached when the run has no call of its own.
    return "no parallel call: a range of one index or none runs on the caller without the "
           "scheduler";
}

// The page's frame: the head with its style, the heading and the command
// line as typed; then, once the content is written, the script and the end.
void page_start(std::string& o, const std::string& title, const std::string& heading,
                const std::string& command) {
    // The policy forbids loading anything, and allows styles and scripts written in the page
    // itself, which the bars' width attributes also rely on. An outside image, font or script
    // added to the page would not load unless this line changed too.
    o += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
         "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n<title>";
    o += html_escaped(title);
    o += "</title>\n<style>\n";
    // Inserted without escaping, because browsers do not decode entities inside a style element.
    // The sheet must therefore not contain a closing style tag.
    o += report_page_css;
    o += "</style>\n</head>\n<body>\n<h1>";
    o += html_escaped(heading);
    o += "</h1>\n<p class=\"command\">" + html_escaped(command) + "</p>\n";
}

void page_end(std::string& o) {
    o += "<script>\n";
    // Raw for the same reason as the style sheet, so the script must not contain a closing script
    // tag. It stands at the end of the body, when the elements above it already exist.
    o += report_page_js;
    o += "</script>\n</body>\n</html>\n";
}

summary_line cpu_set_line(const report_facts& facts) {
    return {"CPU set", facts.cpu_set + " (" + std::to_string(facts.cpus) +
                           (facts.cpus == 1 ? " CPU" : " CPUs") + " for the scheduler to use)"};
}

// --contrast's table as bars (report_geometry.h): each row's figures in its
// data attributes, its bar's tooltip and its label.
void contrast_chart(std::string& o, const contrast_figures& f) {
    using namespace report_geometry;
    // All positions come from this layout, which holds its own copies of the names and labels; `f`
    // is used below just for the serial time.
    const contrast_layout l = lay_out_contrast(f);
    o += "<div class=\"figure\"><svg class=\"contrast\" xmlns=\"http://www.w3.org/2000/svg\"";
    attribute(o, "data-scale", fixed(l.scale, 6));
    attribute(o, "data-left", px(contrast_left));
    o += " viewBox=\"0 0 " + px(svg_width) + " " + px(l.height) + "\" width=\"" + px(svg_width) +
         "\" height=\"" + px(l.height) + "\" role=\"img\"";
    attribute(o, "aria-label", "Each way's median time, as a bar, beside the serial run's");
    // Stripes, so that a wrong way shows without its colour.
    o += "><defs><pattern id=\"contrast-wrong\" width=\"8\" height=\"8\" "
         "patternUnits=\"userSpaceOnUse\" patternTransform=\"rotate(45)\"><rect width=\"8\" "
         "height=\"8\" class=\"wrong-ground\"></rect><rect width=\"4\" height=\"8\" "
         "class=\"wrong-stripe\"></rect></pattern></defs><g class=\"axis\">";
    for (const tick& t : l.ticks) {
        o += "<line x1=\"" + px(t.x) + "\" y1=\"" + px(l.top - 4) + "\" x2=\"" + px(t.x) +
             "\" y2=\"" + px(l.rows_bottom) + "\"></line><text x=\"" + px(t.x) + "\" y=\"" +
             px(l.rows_bottom + 16) + "\" text-anchor=\"middle\">" + html_escaped(t.label) +
             "</text>";
    }
    // The unit stands left of the axis, on the same line as the tick labels.
    o += "<text x=\"" + px(contrast_left - 8) + "\" y=\"" + px(l.rows_bottom + 16) +
         "\" text-anchor=\"end\">ms</text></g>";
    // Behind the bars, which a label's halo keeps readable where it crosses them.
    o += "<line class=\"serial-mark\" x1=\"" + px(l.serial_x) + "\" y1=\"" + px(l.top - 14) +
         "\" x2=\"" + px(l.serial_x) + "\" y2=\"" + px(l.rows_bottom) + "\">";
    title(o, "The serial run's time: a bar that reaches past it took longer than the serial run.");
    // At y = 10, just above the upper end of the line at y = 14, so the two do not touch.
    o += "</line><text class=\"serial-mark-label\" x=\"" + px(l.serial_x) + "\" y=\"" +
         px(l.top - 18) + "\" text-anchor=\"middle\">" +
         html_escaped("serial run, " + fixed(f.serial_ms, 2) + " ms") + "</text>";
    for (const contrast_bar& b : l.bars) {
        // The serial run is asked about first: it is what the others are checked against, so it
        // counts as neither right nor wrong. The bar's class below makes the same three-way choice
        // and has to agree with this one.
        const char* result = b.serial ? "check" : b.wrong ? "wrong" : "right";
        o += "<g class=\"way\"";
        attribute(o, "data-way", b.name);
        attribute(o, "data-ms", fixed(b.ms, 6));
        attribute(o, "data-result", result);
        o += ">";
        rect(o, b.at.x, b.at.y, b.at.width, b.at.height,
             b.serial  ? "bar-serial"
             : b.wrong ? "bar-wrong"
                       : "bar-right");
        o += ">";
        title(o, b.name + ": " + b.label);
        o += "</rect><text class=\"way-name\" x=\"" + px(b.name_at.x) + "\" y=\"" +
             px(b.name_at.y) + "\" text-anchor=\"end\">" + html_escaped(b.name_at.text) +
             "</text><text class=\"bar-label" + std::string(b.wrong ? " wrong" : "") + "\" x=\"" +
             px(b.label_at.x) + "\" y=\"" + px(b.label_at.y) + "\">" +
             html_escaped(b.label_at.text) + "</text></g>";
    }
    o += "</svg></div>\n";
}

// The table as the terminal prints it: ms and speedup to two decimals.
void contrast_table(std::string& o, const contrast_figures& f) {
    o += "<table class=\"contrast\"><tr><th>way</th><th>ms</th><th>speedup</th><th>result</th>"
         "</tr>";
    // Shared by the serial row and the ways, so that both get the same columns. The "wrong" class
    // is set from the number of wrong runs, not read from the result's wording.
    const auto row = [&o](const std::string& name, double ms, double speedup,
                          const std::string& result, bool wrong) {
        o += "<tr";
        attribute(o, "data-way", name);
        o += std::string(wrong ? " class=\"wrong\"" : "") + "><th>" + html_escaped(name) +
             "</th><td>" + fixed(ms, 2) + "</td><td>" + fixed(speedup, 2) + "</td><td>" +
             html_escaped(result) + "</td></tr>";
    };
    // The serial run is compared with itself, so its speedup is given as 1 rather than computed.
    row("serial, into plain totals", f.serial_ms, 1, "the check", false);
    for (const contrast_row& r : f.rows)
        row(r.name, r.ms, r.speedup, contrast_result_text(f, r), r.wrong_runs != 0);
    o += "</table>\n";
}

}  // namespace

std::string affinity_text() {
    const std::vector<unsigned> cpus = Concurrency::scheduler::allowed_cpus();
    std::string text;
    // Joins neighbouring numbers into ranges: 0, 1, 2, 3, 8, 10, 11 becomes "0-3,8,10-11". This
    // relies on the list being in ascending order, and an empty list gives an empty string.
    for (std::size_t k = 0; k < cpus.size();) {
        std::size_t end = k;
        while (end + 1 < cpus.size() && cpus[end + 1] == cpus[end] + 1) ++end;
        if (!text.empty()) text += ',';
        text += std::to_string(cpus[k]);
        if (end > k) text += '-' + std::to_string(cpus[end]);
        k = end + 1;
    }
    return text;
}

// Expects the groups in order of thread count, the largest last, and with --scaling the serial
// runs' group first. Either a recorded run or its figures may be missing: sections that need them
// are then left out, and the page is still closed properly.
void write_report_html(std::ostream& out, const std::vector<trace_group>& groups,
                       const trace_labels& labels, const report_facts& facts) {
    std::string o;
    o.reserve(1 << 20);
    // Scaling needs both its figures and at least two groups, one for the serial runs and one for
    // a thread count. Otherwise the last group serves for both runs.
    const bool scaling = facts.scaling != nullptr && groups.size() >= 2;
    const trace_group* largest = groups.empty() ? nullptr : &groups.back();
    const trace_group* serial_group = scaling ? &groups.front() : largest;
    const auto run = largest ? last_parallel_run(largest->log) : std::nullopt;
    std::optional<trace_slice> serial;
    if (serial_group != nullptr) serial = last_region(serial_group->log, serial_run_region);
    const double recorded_serial_ms =
        serial ? to_ms(static_cast<double>(serial->end - serial->start)) : 0;
    unsigned threads = largest ? largest->threads : 1;
    if (run) {
        // A call may record more threads than its group names; the larger number wins, so that the
        // summary and the timelines have a row for each of them.
        for (const std::uint32_t k : run->calls)
            threads = std::max(threads, largest->log.calls[k].threads);
    }
    const bool invoke = labels.call_name == "parallel_invoke";

    page_start(
        o, "Report: " + (largest ? largest->name : std::string("no run")),
        "The serial run and the parallel run" + (largest ? ": " + largest->name : std::string()),
        facts.title);

    // Summary.
    std::vector<summary_line> lines;
    const double serial_ms = scaling ? facts.scaling->serial_ms : recorded_serial_ms;
    double parallel_ms = run ? to_ms(static_cast<double>(run->region.end - run->region.start)) : 0;
    std::optional<double> cores = facts.parallel_cores;
    // The summary then shows the medians of the last row instead of the single recorded run, so
    // that row must belong to the same thread count as the last group.
    if (scaling && !facts.scaling->rows.empty()) {
        parallel_ms = facts.scaling->rows.back().ms;
        cores = facts.scaling->rows.back().cores;
    }
    if (serial || scaling) {
        lines.push_back({"Serial run", ms_text(serial_ms) + " on the caller (1 thread)"});
    }
    if (run) {
        lines.push_back({"Parallel run", ms_text(parallel_ms) + " on " + std::to_string(threads) +
                                             (threads == 1 ? " thread" : " threads") +
                                             (scaling ? " (the median of its rounds)" : "")});
        // With --scaling this is the median of the rounds' ratios, which can differ slightly from
        // dividing the two times shown above it. Otherwise it is that division, with 0 standing in
        // when the parallel time is 0.
        const double speedup = scaling && !facts.scaling->rows.empty()
                                   ? facts.scaling->rows.back().speedup
                                   : (parallel_ms > 0 ? serial_ms / parallel_ms : 0);
        if (serial_ms > 0 && parallel_ms > 0) {
            lines.push_back({"Speedup", fixed(speedup, 2) +
                                            " times as fast (the serial time over the parallel)"});
        }
        lines.push_back(
            {"Cores busy in the parallel run",
             cores ? fixed(*cores, 1) + " (the CPU time of all threads over the run's wall time)"
                   : std::string("not measured")});
        lines.push_back({"Work", range_text(largest->log, *run, labels)});
    }
    lines.push_back(cpu_set_line(facts));
    lines.push_back({"Threads", threads_text(threads)});
    o += "<h2>Summary</h2>\n";
    summary_table(o, lines);
    if (!scaling) {
        paragraph(o, "note",
                  "Times as recorded: the program prints whole milliseconds of its tick counter, "
                  "read just outside these stretches.");
    }
    // Without a run there are no timelines, so the page is closed by hand here, without the script
    // that page_end would add. The lines after this block rely on `run` and `largest` being set.
    if (!run) {
        paragraph(o, "note", "No parallel run was recorded.");
        o += "</body>\n</html>\n";
        out << o;
        return;
    }

    // Both runs to one scale.
    view both;
    both.id = "both";
    both.threads = threads;
    double origin = 0;
    // Both runs come from one trace here, so the real gap between them is kept: a serial run from
    // 10 to 50 ms and a parallel run that starts at 52 ms are laid at 0 and 42 ms.
    if (serial && !scaling) {
        origin = static_cast<double>(serial->start);
        add_serial_run(both, *serial, 0);
        add_parallel_run(both, largest->log, *run, static_cast<double>(run->region.start) - origin);
    } else if (serial) {
        add_serial_run(both, *serial, 0);
        // With --scaling the other thread counts ran between these two, so the parallel run is
        // laid right where the serial one ends, and `join` marks the seam for a line.
        both.join = static_cast<double>(serial->end - serial->start);
        add_parallel_run(both, largest->log, *run, both.join);
    } else {
        add_parallel_run(both, largest->log, *run, 0);
    }
    both.span = 1;
    // The span reaches the end of the last band and is at least 1 ns. It must be settled before
    // timeline_figure, which divides by it.
    for (const band& b : both.bands) both.span = std::max(both.span, b.to);
    o += "<h2>Both runs to one scale</h2>\n";
    paragraph(o, "note",
              scaling ? "The serial run, then the last run on the most threads, placed end to "
                        "end: one thread busy, then all of them."
                      : "The serial run on the caller's row, then the parallel run on every "
                        "thread's row: one thread busy, then all of them.");
    timeline_figure(o, both, labels, report_marks_per_timeline, 0,
                    "Both runs to one scale, one row per thread");

    view stretched;
    stretched.id = "parallel";
    stretched.threads = threads;
    // A fresh view with the run at offset 0. It adds exactly one band, so back() below exists and
    // its end is the length of the run.
    add_parallel_run(stretched, largest->log, *run, 0);
    stretched.span = std::max(1.0, stretched.bands.back().to);
    o += "<h2>The parallel run, stretched to the full width</h2>\n";
    timeline_figure(o, stretched, labels, report_marks_per_timeline, 0,
                    "The parallel run, one row per thread");
    legend(o, invoke);
    // parallel_invoke hands out its functions but the last, so counting them
    // would leave the caller's out: where each one ran tells the shares.
    if (invoke) {
        o += "<h2>Each thread's share of the work</h2>\n";
        functions_table(o, largest->log, *run, labels);
    } else {
        shares_table(o, largest->log, *run, labels, threads);
    }
    // S is the serial time the summary shows: with --scaling, its serial runs' median.
    const trace_time serial_ns = scaling  ? std::llround(facts.scaling->serial_ms * 1e6)
                                 : serial ? serial->end - serial->start
                                          : 0;
    // Without a serial time the split would have nothing to tell serial work from extra work by,
    // so the section is skipped instead of being given a 0.
    if (serial || scaling) {
        // The split may come back empty, and then there is no section. The waiting times in the
        // facts are passed on just for a plain run; with --scaling the section goes without them.
        if (const auto split = split_thread_time(*largest, serial_ns))
            thread_time_section(o, *split, scaling ? std::nullopt : facts.off_cpu);
    }

    if (scaling) {
        scaling_section(o, *facts.scaling);
        thread_time_counts(o, groups, serial_ns);
        o += "<h2>A timeline for each thread count</h2>\n";
        paragraph(o, "note", "The last run of each count, each stretched to the width.");
        // Skips the serial runs' group. A group without a recorded parallel run is passed over, so
        // the page may show fewer timelines than there are counts.
        for (std::size_t g = 1; g < groups.size(); ++g) {
            const auto each = last_parallel_run(groups[g].log);
            if (!each) continue;
            view v;
            // The thread count keeps the id, and with it the clip's id, different from those of
            // the other timelines, as long as no count occurs twice.
            v.id = "threads-" + std::to_string(groups[g].threads);
            v.threads = groups[g].threads;
            add_parallel_run(v, groups[g].log, *each, 0);
            v.span = std::max(1.0, v.bands.back().to);
            o += "<h3>" + html_escaped(groups[g].name) + ": " +
                 ms_text(to_ms(static_cast<double>(each->region.end - each->region.start))) +
                 "</h3>\n";
            // These figures have their own limit on marks, since the page holds one of them for
            // each thread count.
            timeline_figure(o, v, labels, report_marks_per_thread_count, 0,
                            groups[g].name + ", one row per thread");
        }
    }
    page_end(o);
    // Nothing reaches the stream before this point, apart from the early return above, which
    // writes its own shorter page.
    out << o;
}

// Works from the finished figures alone and needs no trace, so it has no timelines. Of the facts
// it uses the command line and the CPU set.
void write_contrast_html(std::ostream& out, const contrast_figures& f, const report_facts& facts) {
    std::string o;
    page_start(o,
               "Report: --contrast, option " + std::to_string(f.option) + ", " +
                   std::to_string(f.threads) + (f.threads == 1 ? " thread" : " threads"),
               contrast_heading(f), facts.title);
    // Says what was left out of the comparison; when that text is empty, paragraph() writes
    // nothing.
    paragraph(o, "note", f.left_out);
    o += "<h2>Summary</h2>\n";
    summary_table(
        o, {{"Work", f.title + (f.sums ? ", summed and counted" : ", counted")},
            {"Serial run", ms_text(f.serial_ms) + " on the caller (1 thread), the median of " +
                               (f.rounds == 1 ? "its run" : "its runs")},
            {"Rounds", std::to_string(f.rounds) + ", each the serial run and every way in turn"},
            cpu_set_line(facts),
            {"Threads", threads_text(f.threads)}});
    o += "<h2>Each way beside the serial run</h2>\n";
    paragraph(o, "note", contrast_table_note(f));
    // The chart and the table below it are fed from the same figures, in the same order of ways.
    contrast_chart(o, f);
    o += "<p class=\"legend\"><span class=\"key\"><span class=\"swatch serial\"></span> the "
         "serial run, its time marked across every row</span><span class=\"key\"><span "
         "class=\"swatch right\"></span> a way that came out right</span><span "
         "class=\"key\"><span class=\"swatch wrong\"></span> a way that came out wrong</span> "
         "Each bar is the way's median time: the shorter, the faster.</p>\n";
    contrast_table(o, f);
    o += "<h2>What it shows</h2>\n";
    // One paragraph per lesson, in the order they are returned.
    for (const std::string& lesson : contrast_lessons(f)) paragraph(o, "lesson", lesson);
    page_end(o);
    out << o;
}
