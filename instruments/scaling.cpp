#include "instruments/scaling.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <iomanip>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "demos/demos.h"
#include "demos/kernels.h"
#include "instruments/cpu_time.h"
#include "instruments/thread_time.h"
#include "parallel/parallel.h"

namespace {

using clock_type = std::chrono::steady_clock;
using trace_groups = std::vector<trace_group>;

// cores: CPU time of all the process's threads during the run / its wall time
using timed_run = scaling_row;

// One parallel run: its time, and what it gave where that differs from the
// serial run ("gave ..., the serial run ...").
struct measured {
    double ms;
    double cores;
    std::optional<std::wstring> difference;
};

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

// Runs `work` once untimed, then once timed; both into `recorded`, if any.
template <typename Work>
double time_serial(Work work, trace_groups* recorded) {
    std::optional<Concurrency::trace_recorder> recorder;
    if (recorded != nullptr) recorder.emplace();
    work();
    const double ms = measure(work).first;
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
template <typename Run>
std::optional<curve> run_curve(unsigned max_threads, Run run, trace_groups* recorded) {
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
            const measured m = run();
            if (largest) result.largest = group ? group->log() : alone->log();
            if (last) {
                const auto waits_after = read_run_queue_waits();
                result.last_runs.push_back(
                    {"", pool.concurrency(), group ? group->log() : alone->log()});
                result.off_cpu.push_back(waits && waits_after
                                             ? std::optional(off_cpu_between(*waits, *waits_after))
                                             : std::nullopt);
            }
            if (m.difference) {
                std::wcout << L"\n**The run on " << threads << L" threads " << *m.difference
                           << L".\n";
                return std::nullopt;
            }
            ms.push_back(m.ms);
            cores.push_back(m.cores);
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

std::wstring widened(const std::string& text) { return std::wstring(text.begin(), text.end()); }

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
void write_shares(const Concurrency::trace_log& largest, unsigned threads, const wchar_t* what) {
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

// Where the three tasks of the largest run ran.
void write_where_tasks_ran(const Concurrency::trace_log& largest, unsigned threads) {
    const auto run = last_parallel_run(largest);
    if (!run) return;
    for (const std::uint32_t k : run->calls) {
        if (!largest.calls[k].invoke || largest.calls[k].parent != Concurrency::no_trace_call)
            continue;
        std::wcout << L"\nWhere the tasks ran on " << threads << L" threads: "
                   << where_tasks_ran(largest, k, labels_for_option(3)) << L".\n";
    }
}

// The curve of one computation: `serial` runs it once serially (keeping its
// result), `parallel` once in parallel, measured and checked against it; then
// the table, and `about_largest` says what the largest run's record shows.
template <typename Serial, typename Parallel, typename AboutLargest>
bool scale(const std::wstring& title, unsigned max_threads, trace_groups* recorded,
           scaling_figures* figures, Serial serial, Parallel parallel, AboutLargest about_largest) {
    const double serial_ms = time_serial(serial, recorded);
    const std::optional<curve> c = run_curve(max_threads, parallel, recorded);
    if (!c) return false;
    if (figures != nullptr) *figures = {serial_ms, c->rows};
    write_table(title, serial_ms, c->rows);
    about_largest(c->largest);
    write_thread_time_table(std::wcout, std::llround(serial_ms * 1e6), c->last_runs, c->off_cpu);
    return true;
}

bool scale_sum(std::uint64_t n, unsigned max_threads, trace_groups* recorded,
               scaling_figures* figures) {
    std::uint64_t serial_sum = 0;
    std::uint64_t serial_count = 0;
    return scale(
        L"Option 1: the multiples of seven from 1 to " + std::to_wstring(n) + L".", max_threads,
        recorded, figures,
        [&] {
            sum_list list;
            accumulate_serially(n, serial_sum, list);
            serial_count = list.size();
        },
        [&] {
            Concurrency::combinable<std::uint64_t> sums(init_sum);
            Concurrency::combinable<sum_list> lists(init_list);
            int count = 0;
            const auto [ms, cores] =
                measure([&] { count = accumulate_in_parallel(n, sums, lists); });
            const std::uint64_t sum = sums.combine(std::plus<std::uint64_t>());
            measured m{ms, cores, std::nullopt};
            if (sum != serial_sum || static_cast<std::uint64_t>(count) != serial_count) {
                m.difference = L"gave the sum " + std::to_wstring(sum) + L" of " +
                               std::to_wstring(count) + L" numbers, the serial run " +
                               std::to_wstring(serial_sum) + L" of " +
                               std::to_wstring(serial_count);
            }
            return m;
        },
        [&](const Concurrency::trace_log& largest) {
            write_shares(largest, max_threads, L"indices");
        });
}

bool scale_primes(unsigned max_threads, trace_groups* recorded, scaling_figures* figures) {
    std::vector<int> list;
    fill_shuffled(list);
    int serial = 0;
    return scale(
        L"Option 2: the numbers of a shuffled list of 1 to 500000 that pass the prime test.",
        max_threads, recorded, figures, [&] { serial = count_primes_serially(list); },
        [&] {
            Concurrency::combinable<int> counts(init_count);
            const auto [ms, cores] = measure([&] { count_primes_in_parallel(list, counts); });
            const int count = counts.combine(std::plus<int>());
            measured m{ms, cores, std::nullopt};
            if (count != serial) {
                m.difference = L"counted " + std::to_wstring(count) + L" primes, the serial run " +
                               std::to_wstring(serial);
            }
            return m;
        },
        [&](const Concurrency::trace_log& largest) {
            write_shares(largest, max_threads, L"numbers");
        });
}

bool scale_even_odd_primes(unsigned max_threads, trace_groups* recorded, scaling_figures* figures) {
    even_odd_prime_items items;
    std::uint64_t serial_even = 0;
    std::uint64_t serial_odd = 0;
    std::size_t serial_primes = 0;
    return scale(
        L"Option 3: even, odd and primes as three tasks.", max_threads, recorded, figures,
        [&] {
            items.clear();
            items.run_serially();
            serial_even = items.even_sum;
            serial_odd = items.odd_sum;
            serial_primes = items.prime_list.size();
        },
        [&] {
            items.clear();  // as in the demonstration: into the storage the serial run reserved
            const auto [ms, cores] = measure([&] { items.run_in_parallel(); });
            measured m{ms, cores, std::nullopt};
            if (items.even_sum != serial_even || items.odd_sum != serial_odd ||
                items.prime_list.size() != serial_primes || items.even_list.size() != 2'500'000u ||
                items.odd_list.size() != 2'500'000u) {
                m.difference = L"gave the sums " + std::to_wstring(items.even_sum) + L" and " +
                               std::to_wstring(items.odd_sum) + L" with " +
                               std::to_wstring(items.prime_list.size()) +
                               L" primes, the serial run " + std::to_wstring(serial_even) +
                               L" and " + std::to_wstring(serial_odd) + L" with " +
                               std::to_wstring(serial_primes);
            }
            return m;
        },
        [&](const Concurrency::trace_log& largest) {
            write_where_tasks_ran(largest, max_threads);
        });
}

}  // namespace

bool show_scaling(int option, std::uint64_t n, unsigned max_threads,
                  std::vector<trace_group>* trace, scaling_figures* figures) {
    const std::ios_base::fmtflags flags = std::wcout.flags();
    const std::streamsize precision = std::wcout.precision();
    bool same = false;
    if (option == 1) {
        same = scale_sum(n, max_threads, trace, figures);
    } else if (option == 2) {
        same = scale_primes(max_threads, trace, figures);
    } else {
        same = scale_even_odd_primes(max_threads, trace, figures);
    }
    std::wcout.flags(flags);
    std::wcout.precision(precision);
    return same;
}
