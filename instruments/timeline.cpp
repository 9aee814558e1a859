/*
 * Draws a recorded run as text, with one row per thread and one column per equal slice of time.
 * write_timeline finds the last parallel run and, if a serial run was recorded too, first shows
 * both to one scale. It then adds up each thread's busy nanoseconds per column, kept apart for own
 * and stolen work, and marks a column when the thread was busy for at least half of it. Rows and
 * axis share the same label width, so the ticks stand under the columns they measure.
 */
#include "instruments/timeline.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

std::wstring fixed(double value, int decimals) {
    std::wostringstream text;
    text << std::fixed << std::setprecision(decimals) << value;
    return text.str();
}

// Busy nanoseconds of own and stolen work in each column of each thread.
struct busy_time {
    // Both vectors are flat: the cell of a thread and column is thread * timeline_columns +
    // column.
    std::vector<double> own;
    std::vector<double> stolen;
};

// The smallest of 1, 2, 5 times a power of ten that is at least `least`.
double nice_step(double least) {
    // Starts at the power of ten at or below `least`, so 3.2 tries 1, 2 and then 5. `least` has to
    // be positive: for zero the power would be 0 and the loop would never end.
    double power = std::pow(10.0, std::floor(std::log10(least)));
    for (;;) {
        for (const double m : {1.0, 2.0, 5.0}) {
            if (m * power >= least) return m * power;
        }
        // Reached when even 5 times the power is too small: 7 fails at 5 and gets 10.
        power *= 10;
    }
}

void write_axis(std::wostream& out, double run_ms, int columns = timeline_columns) {
    const double column_ms = run_ms / columns;
    const double step = nice_step(column_ms * 10);  // a label every ten columns or more
    // As many decimals as the step needs: 0.5 gives 1, 0.02 gives 2, and 20 gives 0. The small
    // addend keeps a logarithm that falls just under a whole number from costing an extra decimal.
    const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    std::wstring ticks(static_cast<std::size_t>(columns), L'-');
    // The extra 12 places leave room for a label that starts in one of the last columns and for
    // the unit after it.
    std::wstring marks_under(static_cast<std::size_t>(columns) + 12, L' ');
    std::size_t labels_end = 0;
    for (int k = 0;; ++k) {
        // Each tick is computed from k, not by adding steps, so rounding errors do not build up
        // along the axis. The tick for k = 0 always lands in column 0.
        const auto column = static_cast<int>(std::lround(k * step / column_ms));
        if (column >= columns) break;
        ticks[static_cast<std::size_t>(column)] = L'+';
        const std::wstring label = fixed(k * step, decimals);
        marks_under.replace(static_cast<std::size_t>(column), label.size(), label);
        labels_end = static_cast<std::size_t>(column) + label.size();
    }
    // The unit goes right behind the last label, and the resize cuts off the unused spaces.
    marks_under.replace(labels_end, 3, L" ms");
    marks_under.resize(labels_end + 3);
    // Two spaces and the label width, the same offset at which the rows begin their marks.
    const std::wstring indent(2 + label_width, L' ');
    out << indent << ticks << L'\n' << indent << marks_under << L'\n';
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
    row.resize(label_width, L' ');
    const double column_ns = span / columns;
    bool any = false;
    std::wstring marks(static_cast<std::size_t>(columns), L' ');
    for (int column = 0; column < columns; ++column) {
        const double cell_from = column * column_ns;
        // Negative for a column that lies outside the run, which then fails the test below. With
        // columns of 10 ns, a run from 12 to 30 covers 8 ns of column 1 and all of column 2, so
        // both are marked.
        const double overlap = std::min(to, cell_from + column_ns) - std::max(from, cell_from);
        if (overlap >= column_ns / 2) {
            marks[static_cast<std::size_t>(column)] = mark;
            any = true;
        }
    }
    if (!any && to > from) {
        // A run from 12 to 13 in columns of 10 ns fills no half column; its middle, 12.5, puts the
        // mark in column 1. The clamp covers a middle that falls on the very end of the span.
        const auto middle =
            std::clamp(static_cast<int>((from + to) / 2 / column_ns), 0, columns - 1);
        marks[static_cast<std::size_t>(middle)] = mark;
    }
    row += marks;
    while (!row.empty() && row.back() == L' ') row.pop_back();
    return L"  " + row + L"\n";
}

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
    // At least 1 ns, so that the column width stays above zero and nice_step gets a positive
    // number.
    const double span = std::max(parallel_from + parallel_ns, 1.0);
    const double span_ms = span / 1e6;
    const wchar_t mark = utf8 ? block_marks.own : ascii_marks.own;
    out << L"\nBoth runs to one scale, " << fixed(span_ms, span_ms < 10 ? 2 : 1)
        << (apart ? L" ms, end to end:\n" : L" ms:\n")
        << run_row(L"serial", 0, serial_ns, span, columns, mark)
        << run_row(L"parallel", parallel_from, parallel_from + parallel_ns, span, columns, mark);
    write_axis(out, span_ms, columns);
    const double serial_ms = serial_ns / 1e6;
    const double parallel_ms = parallel_ns / 1e6;
    // Short lines, for a narrow terminal.
    out << L"  serial run:   " << fixed(serial_ms, serial_ms < 10 ? 2 : 1) << L" ms on 1 thread\n"
        << L"  parallel run: " << fixed(parallel_ms, parallel_ms < 10 ? 2 : 1) << L" ms on "
        << threads_text(threads) << L"\n";
    // A run with no measurable length has no speedup line, which avoids a division by zero.
    if (parallel_ns > 0)
        out << L"  speedup:      " << fixed(serial_ns / parallel_ns, 2) << L" times as fast\n";
}

}  // namespace

// Never fewer than 20 columns, even if the terminal is narrower: a width of 30 would leave 9 and
// still gets 20. std::clamp requires timeline_columns to be no less than that.
int one_scale_columns(int width) { return std::clamp(width - 21, 20, timeline_columns); }

void write_timeline(std::wostream& out, const trace_group& group, const trace_labels& labels,
                    bool utf8, int width, const trace_group* serial_group) {
    const auto recorded = last_parallel_run(group.log);
    if (!recorded) {
        out << L"\nNo parallel run was recorded.\n";
        return;
    }
    // With a separate serial group the two regions come from different logs, so write_both_runs is
    // told to set them end to end instead of comparing their start times.
    const auto serial =
        last_region((serial_group != nullptr ? *serial_group : group).log, serial_run_region);
    if (serial) {
        // A call may have had more threads than the group states; the larger number is shown.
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
        out << L"\nThe parallel run made no parallel call: a range of one index or none runs on "
               L"the caller without the scheduler.\n";
        return;
    }
    // The thread number of a slice indexes the busy arrays below, so there must be a row for each:
    // a slice on thread 7 needs 8 rows. Without this the additions could run past the end of the
    // vectors.
    for (const auto& s : group.log.slices) {
        if (calls.count(s.call) != 0) threads = std::max(threads, s.thread + 1);
    }

    const trace_time span = std::max<trace_time>(run->end - run->start, 1);
    const double column_ns = static_cast<double>(span) / timeline_columns;
    const auto cells = static_cast<std::size_t>(threads) * timeline_columns;
    busy_time busy{std::vector<double>(cells), std::vector<double>(cells)};
    for (const auto& s : group.log.slices) {
        if (calls.count(s.call) == 0 || (s.kind != trace_kind::own && s.kind != trace_kind::stolen))
            continue;
        std::vector<double>& into = s.kind == trace_kind::own ? busy.own : busy.stolen;
        // Cut to the run's own bounds, so that the first column is not negative and time outside
        // the run is not counted.
        const double from = static_cast<double>(std::max(s.start, run->start) - run->start);
        const double to = static_cast<double>(std::min(s.end, run->end) - run->start);
        // Spreads the slice over the columns it touches. With columns of 100 ns, a slice from 250
        // to 420 adds 50 to column 2, 100 to column 3 and 20 to column 4.
        for (auto column = static_cast<int>(from / column_ns);
             column < timeline_columns && column * column_ns < to; ++column) {
            const double cell_from = column * column_ns;
            const double overlap = std::min(to, cell_from + column_ns) - std::max(from, cell_from);
            if (overlap > 0) {
                into[static_cast<std::size_t>(s.thread) * timeline_columns +
                     static_cast<std::size_t>(column)] += overlap;
            }
        }
    }

    const marks m = utf8 ? block_marks : ascii_marks;
    const double run_ms = static_cast<double>(span) / 1e6;
    const int decimals = run_ms < 10 ? 2 : 1;
    out << L"\nThe parallel run on " << threads << (threads == 1 ? L" thread, " : L" threads, ")
        << fixed(run_ms, decimals) << L" ms:\n";
    for (unsigned t = 0; t < threads; ++t) {
        const std::string label = thread_label(t);
        std::wstring row(label.begin(), label.end());
        row.resize(label_width, L' ');
        for (int column = 0; column < timeline_columns; ++column) {
            const std::size_t cell =
                static_cast<std::size_t>(t) * timeline_columns + static_cast<std::size_t>(column);
            const double own = busy.own[cell];
            const double stolen = busy.stolen[cell];
            wchar_t mark = L' ';
            // Own and stolen time count together towards the half: 30 and 25 ns in a column of 100
            // ns reach it, though neither would alone. The larger part picks the mark, and a tie
            // goes to own work.
            if (own + stolen >= column_ns / 2) mark = own >= stolen ? m.own : m.stolen;
            row += mark;
        }
        while (!row.empty() && row.back() == L' ') row.pop_back();
        out << L"  " << row << L'\n';
    }
    write_axis(out, run_ms);
    out << L"  " << m.own << L" own lane   " << m.stolen
        << L" taken from another thread's lane   blank: idle\n"
        << L"  One column is " << fixed(run_ms / timeline_columns, decimals + 1)
        << L" ms, marked when the thread worked for at least half of it.\n";
    for (const std::uint32_t k : calls) {
        const auto& c = group.log.calls[k];
        // Only outermost parallel_invoke calls are listed. The set yields the indices in ascending
        // order, so the lines follow the order of the calls in the log.
        if (c.invoke && c.parent == Concurrency::no_trace_call)
            out << L"  Where the functions ran: " << where_tasks_ran(group.log, k, labels)
                << L".\n";
    }
}
