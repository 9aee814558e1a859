#include "instruments/scaling.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "demos/demonstrations.h"
#include "instruments/cpu_time.h"
#include "instruments/progress.h"
#include "instruments/thread_time.h"
#include "parallel/parallel.h"

namespace {

using clock_type = std::chrono::steady_clock;
using trace_groups = std::vector<trace_group>;

// Before each timed run: the workers that have worked go to sleep within about
// a millisecond, as the program's do during its serial run.
constexpr auto settle = std::chrono::milliseconds(10);
// A row whose runs differ by more than this is marked.
constexpr double spread_marked = 2.0;
// An efficiency that prints as more than 1.00 is marked.
constexpr double efficiency_marked = 1.005;

// One timed run: wall milliseconds, and the cores the process kept busy (the
// CPU time of all its threads over the wall time).
struct timing {
    double ms;
    double cores;
};

template <typename Work>
timing measure(Work work) {
    std::this_thread::sleep_for(settle);
    const double cpu_start = threads_cpu_ms();
    const auto start = clock_type::now();
    work();
    const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    const double cpu = threads_cpu_ms() - cpu_start;
    return {ms, ms > 0 ? cpu / ms : 0};
}

std::wstring widened(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The calls and slices of `from` added to `into`, their call indices moved.
void append_log(Concurrency::trace_log& into, const Concurrency::trace_log& from) {
    const auto offset = static_cast<std::uint32_t>(into.calls.size());
    for (auto c : from.calls) {
        if (c.parent != Concurrency::no_trace_call) c.parent += offset;
        into.calls.push_back(c);
    }
    for (auto s : from.slices) {
        if (s.call != Concurrency::no_trace_call) s.call += offset;
        into.slices.push_back(s);
    }
}

// 1, 2, 4, ... below `most`, then `most`.
std::vector<unsigned> thread_counts(unsigned most) {
    // A `most` of 6 gives 1, 2, 4, 6, and 8 gives 1, 2, 4, 8: the strict comparison keeps `most`
    // from appearing twice. `most` has to be at least 1, because run_curve subtracts 1 from each
    // count in unsigned arithmetic.
    std::vector<unsigned> counts;
    for (unsigned t = 1; t < most; t *= 2) counts.push_back(t);
    counts.push_back(most);
    return counts;
}

std::wstring threads_text(unsigned t) {
    return std::to_wstring(t) + (t == 1 ? L" thread" : L" threads");
}

std::wstring bar(double value, double largest, int width) {
    // Rounds to the nearest whole mark: 3 of 4 at width 30 is 22.5, drawn as 23. A `largest` of
    // zero gives an empty bar, and the clamp keeps the length within the width.
    const int length = largest > 0 ? static_cast<int>(value / largest * width + 0.5) : 0;
    return std::wstring(static_cast<std::size_t>(std::clamp(length, 0, width)), L'#');
}

// Under the title, once the untimed serial run has sized the rounds.
void write_heading(int rounds, unsigned most) {
    std::wcout << L"Each count of threads: " << rounds
               << L" rounds of a serial run and a parallel run in turn, after an\n"
                  L"untimed pair. Medians; the bar is full at a speedup of "
               << most << L".\n\n"
               << L"threads        ms  serial ms  spread  speedup  efficiency  cores busy\n";
}

// One row of the table; its marks, ! for a spread past 2x and * for an
// efficiency above 1, are explained under the table.
void write_row(const scaling_row& r, unsigned most) {
    const double efficiency = r.speedup / r.threads;
    std::wcout << std::fixed << std::setw(7) << r.threads << std::setw(10) << std::setprecision(2)
               << r.ms << std::setw(11) << r.serial_ms << std::setw(7) << r.spread << L'x'
               << (r.spread > spread_marked ? L'!' : L' ') << std::setw(8) << r.speedup
               << std::setw(12) << efficiency << (efficiency > efficiency_marked ? L'*' : L' ')
               << std::setw(11) << std::setprecision(1) << r.cores << L"  "
               << bar(r.speedup, most, 20) << L'\n';
}

// How the threads of the largest run shared its range.
void write_shares(const Concurrency::trace_log& largest, unsigned threads,
                  const std::wstring& what) {
    const auto run = last_parallel_run(largest);
    if (!run) return;
    const auto shares = shares_of(largest, *run);
    std::uint64_t total = 0;
    std::uint64_t most = 0;
    for (const auto& s : shares) {
        total += s.offsets;
        most = std::max(most, s.offsets);
    }
    std::wcout << L"\nShare of the " << total << L' ' << what << L" on " << threads
               << L" threads:\n";
    for (const auto& s : shares) {
        std::wcout << L"  " << std::left << std::setw(10) << widened(thread_label(s.thread))
                   << std::right << std::setw(12) << s.offsets << std::setw(7)
                   << std::setprecision(1)
                   << 100.0 * static_cast<double>(s.offsets) / static_cast<double>(total) << L"%  "
                   << bar(static_cast<double>(s.offsets), static_cast<double>(most), 30) << L'\n';
    }
}

// Where the functions of the largest run's parallel_invoke calls ran.
void write_where_tasks_ran(const Concurrency::trace_log& largest, unsigned threads,
                           const trace_labels& labels) {
    const auto run = last_parallel_run(largest);
    if (!run) return;
    for (const std::uint32_t k : run->calls) {
        if (!largest.calls[k].invoke || largest.calls[k].parent != Concurrency::no_trace_call)
            continue;
        std::wcout << L"\nWhere the tasks ran on " << threads << L" threads: "
                   << where_tasks_ran(largest, k, labels) << L".\n";
    }
}

// "1 thread", "2 and 4 threads", "1, 2 and 4 threads".
std::wstring counts_text(const std::vector<unsigned>& counts) {
    std::wstring text;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        if (k != 0) text += k + 1 == counts.size() ? L" and " : L", ";
        text += std::to_wstring(counts[k]);
    }
    return text + (counts.size() == 1 && counts[0] == 1 ? L" thread" : L" threads");
}

}  // namespace

void write_scaling_notes(std::wostream& out, const std::vector<scaling_row>& rows,
                         const std::vector<double>& serial_ms) {
    const std::ios_base::fmtflags flags = out.flags();
    const std::streamsize precision = out.precision();
    if (!serial_ms.empty()) {
        const auto [low, high] = std::minmax_element(serial_ms.begin(), serial_ms.end());
        out << std::fixed << std::setprecision(1) << L"\nSerial run: " << median(serial_ms)
            << L" ms, the median of " << serial_ms.size() << L" from " << *low << L" to " << *high
            << L";\nevery result equal to the serial one.\n";
    }
    out << L"Speedup: the median of the rounds' serial time over parallel time. Spread:\n"
           L"the slowest of a row's parallel runs over the fastest, or of its serial runs,\n"
           L"whichever is more.\n";
    std::vector<unsigned> spread;
    std::vector<unsigned> noise;
    std::vector<unsigned> fault;
    for (const scaling_row& r : rows) {
        if (r.spread > spread_marked) spread.push_back(r.threads);
        if (r.speedup / r.threads <= efficiency_marked) continue;
        // The same work cannot take less thread-time in parallel than
        // serially; a round that says otherwise met the machine changing.
        (r.least_speedup / r.threads <= 1 ? noise : fault).push_back(r.threads);
    }
    if (!spread.empty()) {
        out << L"! Runs differ by more than 2x on " << counts_text(spread)
            << L": the machine was busy or\n  its memory changed speed, and such a row "
               L"shows that, not the threads.\n  Run it again.\n";
    }
    if (!noise.empty()) {
        out << L"* Efficiency above 1 on " << counts_text(noise)
            << L", but not in every round: noise, not a\n  gain.\n";
    }
    if (!fault.empty()) {
        out << L"* Efficiency above 1 on " << counts_text(fault)
            << L" in every round: the threads did the\n  serial run's work in less "
               L"thread-time than one thread alone, which the same\n  work cannot do. "
               L"The runs met the machine in different states: a measurement\n  fault. "
               L"Run it again.\n";
    }
    out.flags(flags);
    out.precision(precision);
}

scaling_row scaling_row_of(unsigned threads, const std::vector<double>& serial_ms,
                           const std::vector<double>& ms, const std::vector<double>& cores) {
    const auto spread = [](const std::vector<double>& v) {
        if (v.empty()) return 1.0;
        const auto [fastest, slowest] = std::minmax_element(v.begin(), v.end());
        return *fastest > 0 ? *slowest / *fastest : 1;
    };
    // A round's two runs met the machine in one state, so the speedup is taken
    // round by round: a change of state between rounds (memory that turns slow
    // for a while) then moves both of a pair, and not one median.
    std::vector<double> speedups;
    for (std::size_t k = 0; k < ms.size() && k < serial_ms.size(); ++k)
        speedups.push_back(ms[k] > 0 ? serial_ms[k] / ms[k] : 0);
    return {threads,
            median(ms),
            median(cores),
            median(serial_ms),
            std::max(spread(serial_ms), spread(ms)),
            median(speedups),
            speedups.empty() ? 0 : *std::min_element(speedups.begin(), speedups.end())};
}

namespace {

// The curve being measured and written, row by row.
class curve {
public:
    curve(const demonstration& d, std::uint64_t n, repeated_run& runs, unsigned most,
          trace_groups* trace)
        : demonstration_(d), n_(n), runs_(runs), most_(most), trace_(trace) {}

    // The whole curve; false when a run gave something else than the first.
    bool draw(scaling_figures* figures) {
        progress_.print([&] {
            std::wcout << L"Option " << demonstration_.option << L": "
                       << widened(demonstration_.title(n_)) << L".\n"
                       << std::flush;
        });
        // The untimed serial run: the result every other run is checked
        // against, the process's memory touched once, and the rounds sized
        // to the run's length.
        progress_.say("the untimed serial run");
        runs_.prepare();
        const timing first = measure([&] { runs_.run_serially(); });
        if (differs(L"The serial run")) return false;
        rounds_ = rounds_for(first.ms);
        progress_.print([&] {
            write_heading(rounds_, most_);
            std::wcout.flush();
        });

        std::vector<scaling_row> rows;
        for (const unsigned threads : thread_counts(most_)) {
            const std::optional<scaling_row> row = measure_count(threads);
            if (!row) return false;
            rows.push_back(*row);
            progress_.print([&] {
                write_row(*row, most_);
                std::wcout.flush();
            });
        }
        if (trace_ != nullptr) trace_->insert(trace_->begin(), {"serial run", 1, serial_log_});
        if (figures != nullptr) *figures = {median(all_serial_), rows, rounds_};
        progress_.print([&] {
            write_scaling_notes(std::wcout, rows, all_serial_);
            if (demonstration_.share_unit != nullptr)
                write_shares(largest_, most_, widened(demonstration_.share_unit));
            if (!demonstration_.tasks.empty())
                write_where_tasks_ran(largest_, most_, labels_of(demonstration_));
            write_thread_time_table(std::wcout, std::llround(median(all_serial_) * 1e6), last_runs_,
                                    off_cpu_);
            std::wcout.flush();
        });
        return true;
    }

private:
    // Rounds for a serial run of `ms`: about 0.75 s of serial runs on each
    // count, an odd number from 3 to 9 so that the median is one of them.
    static int rounds_for(double ms) {
        const int fit = ms > 0 ? static_cast<int>(std::min(750 / ms, 9.0)) : 9;
        return std::max(3, fit % 2 == 1 ? fit : fit - 1);
    }

    // After a run: a result other than the first one's is reported.
    bool differs(const std::wstring& which) {
        const std::string difference = runs_.difference();
        if (difference.empty()) return false;
        progress_.print([&] {
            std::wcout << L"\n**" << which << L' ' << widened(difference) << L".\n";
            std::wcout.flush();
        });
        return true;
    }

    // The rounds on a new scheduler of `threads`, and their row.
    std::optional<scaling_row> measure_count(unsigned threads) {
        Concurrency::scheduler pool(threads - 1);
        Concurrency::scoped_scheduler use(pool);
        const std::wstring on = L"The run on " + threads_text(threads);
        const std::string count = std::to_string(threads) + (threads == 1 ? " thread" : " threads");
        // Untimed: the new threads' stacks and per-thread values made.
        progress_.say(count + ", the untimed parallel run");
        runs_.prepare();
        runs_.run_in_parallel();
        if (differs(on)) return std::nullopt;

        std::optional<Concurrency::trace_recorder> group;
        if (trace_ != nullptr) group.emplace();
        std::vector<double> serial_ms;
        std::vector<double> ms;
        std::vector<double> cores;
        for (int round = 0; round < rounds_; ++round) {
            // In turn, serial first in one round and parallel first in the
            // next, so that neither always meets the other's leftovers.
            for (const bool parallel : {round % 2 == 1, round % 2 == 0}) {
                progress_.say(count + ", round " + std::to_string(round + 1) + " of " +
                              std::to_string(rounds_) +
                              (parallel ? ", the parallel run" : ", the serial run"));
                runs_.prepare();
                if (parallel) {
                    // The last run of each count is recorded, for where its
                    // thread-time went, and the threads' wait for a CPU read.
                    const bool last = round == rounds_ - 1;
                    std::optional<Concurrency::trace_recorder> alone;
                    if (last && !group) alone.emplace();
                    const auto waits = last ? read_run_queue_waits() : std::nullopt;
                    const timing t = measure([&] { runs_.run_in_parallel(); });
                    if (last) {
                        const auto waits_after = read_run_queue_waits();
                        last_runs_.push_back(
                            {"", pool.concurrency(), group ? group->log() : alone->log()});
                        off_cpu_.push_back(waits && waits_after ? std::optional(off_cpu_between(
                                                                      *waits, *waits_after))
                                                                : std::nullopt);
                        if (threads == most_) largest_ = last_runs_.back().log;
                    }
                    if (differs(on)) return std::nullopt;
                    ms.push_back(t.ms);
                    cores.push_back(t.cores);
                } else {
                    // Recorded apart: the serial runs are a group of their own.
                    std::optional<Concurrency::trace_recorder> apart;
                    if (trace_ != nullptr) apart.emplace();
                    const timing t = measure([&] { runs_.run_serially(); });
                    if (apart) append_log(serial_log_, apart->log());
                    if (differs(L"A serial run")) return std::nullopt;
                    serial_ms.push_back(t.ms);
                }
            }
        }
        if (group) {
            const unsigned t = pool.concurrency();
            trace_->push_back(
                {std::to_string(t) + (t == 1 ? " thread" : " threads"), t, group->log()});
        }
        all_serial_.insert(all_serial_.end(), serial_ms.begin(), serial_ms.end());
        return scaling_row_of(threads, serial_ms, ms, cores);
    }

    const demonstration& demonstration_;
    const std::uint64_t n_;
    repeated_run& runs_;
    const unsigned most_;
    trace_groups* const trace_;
    progress_line progress_{"--scaling"};
    int rounds_ = 3;
    Concurrency::trace_log serial_log_;   // every timed serial run, with `trace_`
    Concurrency::trace_log largest_;      // the last run on the most threads
    std::vector<trace_group> last_runs_;  // of each count, and its threads' wait for a CPU
    std::vector<std::optional<off_cpu_time>> off_cpu_;
    std::vector<double> all_serial_;
};

}  // namespace

bool show_scaling(const demonstration& d, std::uint64_t n, unsigned max_threads,
                  std::vector<trace_group>* trace, scaling_figures* figures) {
    // Made first: it refuses a number too large before anything is written.
    const std::unique_ptr<repeated_run> runs = d.repeat(n, max_threads);
    const std::ios_base::fmtflags flags = std::wcout.flags();
    const std::streamsize precision = std::wcout.precision();
    const bool same = curve(d, n, *runs, max_threads, trace).draw(figures);
    std::wcout.flags(flags);
    std::wcout.precision(precision);
    return same;
}
