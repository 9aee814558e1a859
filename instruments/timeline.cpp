/*
 * Draws a recorded parallel run as rows of characters, one row a thread, each column an equal
 * slice of the run's time. write_timeline goes from the last parallel run to its calls, from those
 * to the time each thread worked in each column, and from that to marks. With a serial run at hand
 * it first draws both runs to one scale, and closes with the split of the thread-time. Both
 * pictures share write_axis and the label indent, so the ticks stand under the columns they
 * measure.
 */
#include "instruments/timeline.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "instruments/text.h"
#include "instruments/thread_time.h"

namespace {

using Concurrency::trace_kind;
using Concurrency::trace_time;

struct marks {
    wchar_t own;
    wchar_t stolen;
};

constexpr marks block_marks{L'\u2588', L'\u2592'};  // full block, medium shade
constexpr marks ascii_marks{L'#', L'+'};

constexpr int label_width = 11;
constexpr std::size_t indent = 2 + label_width;  // before a row's first column

std::wstring fixed_text(double value, int decimals) {
    std::wostringstream text;
    text << std::fixed << std::setprecision(decimals) << value;
    return text.str();
}

// Busy nanoseconds of own and stolen work in each column of each thread.
struct busy_time {
    std::vector<double> own;
    std::vector<double> stolen;
};

// A tick every ten columns or more, labelled where the label and " ms" after
// the last fit within `width` characters.
void write_axis(std::wostream& out, double run_ms, int columns, int width) {
    const double column_ms = run_ms / columns;
    // 100 ms over 50 columns is 2 ms a column, so ticks must be at least 20 ms apart: they stand
    // for 0, 20, 40, 60 and 80 ms, on columns 0, 10, 20, 30 and 40.
    const double step = nice_step(column_ms * 10);
    // Enough digits for the step itself: 20 needs none, 0.5 one, 0.02 two. The small addend keeps
    // a logarithm that rounding left just under a whole number from costing a digit more.
    const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    const std::size_t room = static_cast<std::size_t>(width) - indent;
    std::wstring ticks(static_cast<std::size_t>(columns), L'-');
    std::wstring marks_under(room, L' ');
    std::size_t labels_end = 0;
    bool labelled = false;
    for (int k = 0;; ++k) {
        const auto column = static_cast<std::size_t>(std::lround(k * step / column_ms));
        if (column >= static_cast<std::size_t>(columns)) break;
        ticks[column] = L'+';
        // The labels stop where the last would leave no room for " ms".
        const std::wstring label = fixed_text(k * step, decimals);
        // A label needs a blank between it and the one before, and three columns after it for the
        // unit. `labelled` lets the label at column 0 through while `labels_end` is still 0. The
        // tick stays even where its label is left out.
        if ((labelled && column <= labels_end) || column + label.size() + 3 > room) continue;
        marks_under.replace(column, label.size(), label);
        labels_end = column + label.size();
        labelled = true;
    }
    // Overwrites blanks: a label is written only with these three columns free after it.
    marks_under.replace(labels_end, 3, L" ms");
    marks_under.resize(labels_end + 3);
    const std::wstring blanks(indent, L' ');
    out << blanks << ticks << L'\n' << blanks << marks_under << L'\n';
}

std::wstring threads_text(unsigned threads) {
    return std::to_wstring(threads) + (threads == 1 ? L" thread" : L" threads");
}

// The row of a run over [from, to) of a span cut into `columns`: a column is
// marked when the run covers at least half of it, and a run too short for
// any still marks the column of its middle.
std::wstring run_row(const wchar_t* label, double from, double to, double span, int columns,
                     wchar_t mark) {
    std::wstring row(label);
    // The fixed width makes the marks start right above the axis's first column.
    row.resize(label_width, L' ');
    const double column_ns = span / columns;
    bool any = false;
    std::wstring marks(static_cast<std::size_t>(columns), L' ');
    for (int column = 0; column < columns; ++column) {
        const double cell_from = column * column_ns;
        const double overlap = std::min(to, cell_from + column_ns) - std::max(from, cell_from);
        if (overlap >= column_ns / 2) {
            marks[static_cast<std::size_t>(column)] = mark;
            any = true;
        }
    }
    // With columns of 20, a run from 115 to 125 covers only 5 of each of two columns; its middle,
    // 120, marks column 6. The clamp holds a run at the very end inside the row.
    if (!any && to > from) {
        const auto middle =
            std::clamp(static_cast<int>((from + to) / 2 / column_ns), 0, columns - 1);
        marks[static_cast<std::size_t>(middle)] = mark;
    }
    row += marks;
    while (!row.empty() && row.back() == L' ') row.pop_back();
    return L"  " + row + L"\n";
}

// Both bars are cut from one span, so their lengths compare directly: 40 ms and 10 ms end to end
// make 50 ms, and on 50 columns 40 marks and then 10. Runs of one recording keep the time between
// them as a gap, and the parallel bar starts no earlier than the serial one ends.
void write_both_runs(std::wostream& out, const Concurrency::trace_slice& serial,
                     const Concurrency::trace_slice& parallel, unsigned threads, bool apart,
                     bool utf8, int width) {
    const int columns = one_scale_columns(width);
    const auto serial_ns = static_cast<double>(serial.end - serial.start);
    const auto parallel_ns = static_cast<double>(parallel.end - parallel.start);
    // Where they ran, or end to end when recorded apart.
    const double parallel_from =
        apart ? serial_ns
              : static_cast<double>(std::max(parallel.start, serial.end) - serial.start);
    const double span = std::max(parallel_from + parallel_ns, 1.0);
    const double span_ms = span / 1e6;
    const wchar_t mark = utf8 ? block_marks.own : ascii_marks.own;
    out << L'\n'
        << wrapped(L"Both runs to one scale, " + fixed_text(span_ms, span_ms < 10 ? 2 : 1) +
                       (apart ? L" ms, end to end:" : L" ms:"),
                   static_cast<std::size_t>(width), 0, 0)
        << run_row(L"serial", 0, serial_ns, span, columns, mark)
        << run_row(L"parallel", parallel_from, parallel_from + parallel_ns, span, columns, mark);
    write_axis(out, span_ms, columns, width);
    const double serial_ms = serial_ns / 1e6;
    const double parallel_ms = parallel_ns / 1e6;
    // Short lines, for a narrow terminal.
    const auto line = [width](const std::wstring& text) {
        return wrapped(text, static_cast<std::size_t>(width), 2, 4);
    };
    out << line(L"serial run:   " + fixed_text(serial_ms, serial_ms < 10 ? 2 : 1) +
                L" ms on 1 thread")
        << line(L"parallel run: " + fixed_text(parallel_ms, parallel_ms < 10 ? 2 : 1) + L" ms on " +
                threads_text(threads));
    // A run of no length would mean a division by zero, so its speedup line is left out.
    if (parallel_ns > 0)
        out << line(L"speedup:      " + fixed_text(serial_ns / parallel_ns, 2) + L" times as fast");
}

}  // namespace

int one_scale_columns(int width) {
    // 13 columns go to the indent and label, and 8 stay free on the right, where the axis may
    // write its last label past the ticks. std::clamp needs timeline_columns to be at least 20.
    return std::clamp(fitted_width(width) - 21, 20, timeline_columns);
}

int parallel_run_columns(int width) {
    return std::clamp(fitted_width(width) - static_cast<int>(indent), 20, timeline_columns);
}

int fitted_width(int width) { return std::max(width, least_timeline_width); }

// Ends early in two cases, each with a line that says why: no parallel run, or one without calls.
// In the second case both runs are still drawn first when there is a serial one.
void write_timeline(std::wostream& out, const trace_group& group, const trace_labels& labels,
                    bool utf8, int width, const trace_group* serial_group,
                    const std::optional<off_cpu_time>& off_cpu) {
    width = fitted_width(width);
    const auto lines = [width](const std::wstring& text, std::size_t first, std::size_t rest) {
        return wrapped(text, static_cast<std::size_t>(width), first, rest);
    };
    const auto recorded = last_parallel_run(group.log);
    if (!recorded) {
        out << L'\n' << lines(L"No parallel run was recorded.", 0, 0);
        return;
    }
    const auto serial =
        last_region((serial_group != nullptr ? *serial_group : group).log, serial_run_region);
    // A serial run taken from `serial_group` was recorded apart, so the two are drawn end to end.
    if (serial) {
        unsigned ran_on = group.threads;
        for (const std::uint32_t k : recorded->calls)
            ran_on = std::max(ran_on, group.log.calls[k].threads);
        write_both_runs(out, *serial, recorded->region, ran_on, serial_group != nullptr, utf8,
                        width);
    }
    const Concurrency::trace_slice* const run = &recorded->region;
    // The calls the parallel run made, and the calls nested in them.
    const std::set<std::uint32_t> calls(recorded->calls.begin(), recorded->calls.end());
    unsigned threads = group.threads;
    for (const std::uint32_t k : calls) threads = std::max(threads, group.log.calls[k].threads);
    if (calls.empty()) {
        out << L'\n'
            << lines(
                   L"The parallel run made no parallel call: a range of one index or none "
                   L"runs on the caller without the scheduler.",
                   0, 0);
        return;
    }
    for (const auto& s : group.log.slices) {
        // The busy arrays below are sized by `threads`, so it must exceed every thread index in
        // these calls' slices.
        if (calls.count(s.call) != 0) threads = std::max(threads, s.thread + 1);
    }

    const int columns = parallel_run_columns(width);
    // At least 1, since the column width is taken from it and divided by.
    const trace_time span = std::max<trace_time>(run->end - run->start, 1);
    const double column_ns = static_cast<double>(span) / columns;
    const auto cells = static_cast<std::size_t>(threads) * static_cast<std::size_t>(columns);
    const auto cell_of = [columns](unsigned thread, int column) {
        return static_cast<std::size_t>(thread) * static_cast<std::size_t>(columns) +
               static_cast<std::size_t>(column);
    };
    busy_time busy{std::vector<double>(cells), std::vector<double>(cells)};
    for (const auto& s : group.log.slices) {
        if (calls.count(s.call) == 0 || (s.kind != trace_kind::own && s.kind != trace_kind::stolen))
            continue;
        std::vector<double>& into = s.kind == trace_kind::own ? busy.own : busy.stolen;
        // Clipped to the run. A slice wholly before it gets a `to` of 0 or less, and one wholly
        // after it starts past the last column, so neither enters the loop.
        const double from = static_cast<double>(std::max(s.start, run->start) - run->start);
        const double to = static_cast<double>(std::min(s.end, run->end) - run->start);
        for (auto column = static_cast<int>(from / column_ns);
             column < columns && column * column_ns < to; ++column) {
            const double cell_from = column * column_ns;
            // With columns of 100 ns, a slice from 150 to 330 adds 50, 100 and 30 to columns 1, 2
            // and 3.
            const double overlap = std::min(to, cell_from + column_ns) - std::max(from, cell_from);
            if (overlap > 0) into[cell_of(s.thread, column)] += overlap;
        }
    }

    const marks m = utf8 ? block_marks : ascii_marks;
    const double run_ms = static_cast<double>(span) / 1e6;
    const int decimals = run_ms < 10 ? 2 : 1;
    out << L'\n'
        << lines(L"The parallel run on " + threads_text(threads) + L", " +
                     fixed_text(run_ms, decimals) + L" ms:",
                 0, 0);
    for (unsigned t = 0; t < threads; ++t) {
        const std::string label = thread_label(t);
        std::wstring row(label.begin(), label.end());
        row.resize(label_width, L' ');
        for (int column = 0; column < columns; ++column) {
            const double own = busy.own[cell_of(t, column)];
            const double stolen = busy.stolen[cell_of(t, column)];
            wchar_t mark = L' ';
            // Own and stolen time are first judged together: 30 and 25 of 100 reach the half that
            // neither has alone. The larger share, own on a tie, then picks the mark.
            if (own + stolen >= column_ns / 2) mark = own >= stolen ? m.own : m.stolen;
            row += mark;
        }
        while (!row.empty() && row.back() == L' ') row.pop_back();
        out << L"  " << row << L'\n';
    }
    write_axis(out, run_ms, columns, width);
    // Each mark and its meaning form one unit, so a narrow terminal does not part them.
    out << wrapped(
               {std::wstring(1, m.own) + L" own lane",
                std::wstring(1, m.stolen) + L" taken from another thread's lane", L"blank: idle"},
               L"   ", static_cast<std::size_t>(width), 2, 2)
        << lines(L"One column is " + fixed_text(run_ms / columns, decimals + 1) +
                     L" ms, marked when the thread worked for at least half of it.",
                 2, 2);
    for (const std::uint32_t k : calls) {
        const auto& c = group.log.calls[k];
        // Told only for an invoke without a parent call; one nested in another call is left out.
        if (c.invoke && c.parent == Concurrency::no_trace_call)
            out << lines(
                L"Where the functions ran: " + where_tasks_ran(group.log, k, labels) + L".", 2, 4);
    }
    if (serial) {
        // This splits the same run as drawn above, since both take the group's last parallel run.
        if (const auto split = split_thread_time(group, serial->end - serial->start))
            write_thread_time(out, *split, off_cpu, width);
    }
}
