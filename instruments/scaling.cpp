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
#include "instruments/thread_time.h"
#include "parallel/parallel.h"

namespace {

using clock_type = std::chrono::steady_clock;
using trace_groups = std::vector<trace_group>;

// cores: CPU time of all the process's threads during the run / its wall time
using timed_run = scaling_row;

// Times `work`: wall milliseconds and the cores the process kept busy.
template <typename Work>
std::pair<double, double> measure(Work work) {
    const double cpu_start = threads_cpu_ms();
    const auto start = clock_type::now();
    work();
    const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    const double cpu = threads_cpu_ms() - cpu_start;
    return {ms, ms > 0 ? cpu / ms : 0};
}

std::wstring widened(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The serial run once untimed, then once timed; both into `recorded`, if any.
// Empty when a run gave something else than the first, which it reports.
std::optional<double> time_serial(repeated_run& runs, trace_groups* recorded) {
    std::optional<Concurrency::trace_recorder> recorder;
    if (recorded != nullptr) recorder.emplace();
    runs.prepare();
    runs.run_serially();
    std::string difference = runs.difference();
    runs.prepare();
    const double ms = measure([&] { runs.run_serially(); }).first;
    if (difference.empty()) difference = runs.difference();
    if (!difference.empty()) {
        std::wcout << L"\n**A serial run " << widened(difference) << L".\n";
        return std::nullopt;
    }
    if (recorder) recorded->push_back({"serial run", 1, recorder->log()});
    return ms;
}

constexpr int runs_per_count = 3;

// 1, 2, 4, ... below `most`, then `most`.
std::vector<unsigned> thread_counts(unsigned most) {
    std::vector<unsigned> counts;
    for (unsigned t = 1; t < most; t *= 2) counts.push_back(t);
    counts.push_back(most);
    return counts;
}

// The rows of the table, and the record of the last run on the most threads;
// the last run of each count recorded, and its threads' wait for a CPU.
struct curve {
    std::vector<timed_run> rows;
    Concurrency::trace_log largest;
    std::vector<trace_group> last_runs;
    std::vector<std::optional<off_cpu_time>> off_cpu;
};

// For each thread count, on a fresh scheduler of that size: `run` three times,
// each after the workers have gone to sleep (as the program's do during its
// serial run), and a row of the medians. The last run of the largest count is
// recorded, for what the table says of it; with `recorded`, each count's runs
// are a group of it. Nothing after the first run that differs from the
// serial one, which it reports.
std::optional<curve> run_curve(unsigned max_threads, repeated_run& runs, trace_groups* recorded) {
    curve result;
    for (const unsigned threads : thread_counts(max_threads)) {
        Concurrency::scheduler pool(threads - 1);
        Concurrency::scoped_scheduler use(pool);
        std::optional<Concurrency::trace_recorder> group;
        if (recorded != nullptr) group.emplace();
        std::vector<double> ms;
        std::vector<double> cores;
        for (int r = 0; r < runs_per_count; ++r) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const bool last = r == runs_per_count - 1;
            const bool largest = threads == max_threads && last;
            std::optional<Concurrency::trace_recorder> alone;
            if (last && !group) alone.emplace();
            const auto waits = last ? read_run_queue_waits() : std::nullopt;
            runs.prepare();
            const auto [run_ms, run_cores] = measure([&] { runs.run_in_parallel(); });
            if (largest) result.largest = group ? group->log() : alone->log();
            if (last) {
                const auto waits_after = read_run_queue_waits();
                result.last_runs.push_back(
                    {"", pool.concurrency(), group ? group->log() : alone->log()});
                result.off_cpu.push_back(waits && waits_after
                                             ? std::optional(off_cpu_between(*waits, *waits_after))
                                             : std::nullopt);
            }
            const std::string difference = runs.difference();
            if (!difference.empty()) {
                std::wcout << L"\n**The run on " << threads << L" threads " << widened(difference)
                           << L".\n";
                return std::nullopt;
            }
            ms.push_back(run_ms);
            cores.push_back(run_cores);
        }
        result.rows.push_back({threads, median(ms), median(cores)});
        if (group) {
            const unsigned t = pool.concurrency();
            recorded->push_back(
                {std::to_string(t) + (t == 1 ? " thread" : " threads"), t, group->log()});
        }
    }
    return result;
}

std::wstring bar(double value, double largest, int width) {
    const int length = largest > 0 ? static_cast<int>(value / largest * width + 0.5) : 0;
    return std::wstring(static_cast<std::size_t>(std::clamp(length, 0, width)), L'#');
}

void write_table(const std::wstring& title, double serial_ms, const std::vector<timed_run>& rows) {
    double best = 0;
    for (const auto& r : rows) best = std::max(best, serial_ms / r.ms);
    std::wcout << title << L"\nSerial run: " << std::fixed << std::setprecision(1) << serial_ms
               << L" ms. Parallel runs: medians of " << runs_per_count
               << L", every result equal to the serial one.\n\n"
               << L"threads        ms   speedup  efficiency  cores busy\n";
    for (const auto& r : rows) {
        const double speedup = serial_ms / r.ms;
        std::wcout << std::setw(7) << r.threads << std::setw(10) << std::setprecision(2) << r.ms
                   << std::setw(10) << speedup << std::setw(12) << speedup / r.threads
                   << std::setw(12) << std::setprecision(1) << r.cores << L"  "
                   << bar(speedup, best, 30) << L'\n';
    }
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

}  // namespace

bool show_scaling(const demonstration& d, std::uint64_t n, unsigned max_threads,
                  std::vector<trace_group>* trace, scaling_figures* figures) {
    // Made first: it refuses a number too large before anything is written.
    const std::unique_ptr<repeated_run> runs = d.repeat(n, max_threads);
    const std::ios_base::fmtflags flags = std::wcout.flags();
    const std::streamsize precision = std::wcout.precision();
    const bool same = [&] {
        const std::optional<double> serial_ms = time_serial(*runs, trace);
        if (!serial_ms) return false;
        const std::optional<curve> c = run_curve(max_threads, *runs, trace);
        if (!c) return false;
        if (figures != nullptr) *figures = {*serial_ms, c->rows};
        write_table(L"Option " + std::to_wstring(d.option) + L": " + widened(runs->title()) + L".",
                    *serial_ms, c->rows);
        if (d.share_unit != nullptr) write_shares(c->largest, max_threads, widened(d.share_unit));
        if (!d.tasks.empty()) write_where_tasks_ran(c->largest, max_threads, labels_of(d));
        write_thread_time_table(std::wcout, std::llround(*serial_ms * 1e6), c->last_runs,
                                c->off_cpu);
        return true;
    }();
    std::wcout.flags(flags);
    std::wcout.precision(precision);
    return same;
}
