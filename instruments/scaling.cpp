#include "instruments/scaling.h"

#include <algorithm>
#include <chrono>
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
#include "parallel/parallel.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct timed_run {
    unsigned threads;
    double ms;
    double cores;  // CPU time of all the process's threads during the run / its wall time
};

using shares = std::vector<Concurrency::work_recorder::share>;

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

using trace_groups = std::vector<trace_group>;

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

// For each thread count, on a fresh scheduler of that size: `run` three times,
// each after the workers have gone to sleep (as the program's do during its
// serial run), and a row of the medians. The last run of the largest count
// records how its threads shared the work into `largest`; with `recorded`, each
// count's runs are a group of it. False after the first run that differs from
// the serial one, which it reports.
template <typename Run>
bool curve(unsigned max_threads, Run run, std::vector<timed_run>& rows, shares& largest,
           trace_groups* recorded) {
    for (const unsigned threads : thread_counts(max_threads)) {
        Concurrency::scheduler pool(threads - 1);
        Concurrency::scoped_scheduler use(pool);
        std::optional<Concurrency::trace_recorder> trace;
        if (recorded != nullptr) trace.emplace();
        std::vector<double> ms;
        std::vector<double> cores;
        for (int r = 0; r < runs_per_count; ++r) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::optional<Concurrency::work_recorder> recorder;
            if (threads == max_threads && r == runs_per_count - 1) recorder.emplace();
            const measured m = run();
            if (recorder) largest = recorder->shares();
            if (m.difference) {
                std::wcout << L"\n**The run on " << threads << L" threads " << *m.difference
                           << L".\n";
                return false;
            }
            ms.push_back(m.ms);
            cores.push_back(m.cores);
        }
        rows.push_back({threads, median(ms), median(cores)});
        if (trace) {
            const unsigned t = pool.concurrency();
            recorded->push_back(
                {std::to_string(t) + (t == 1 ? " thread" : " threads"), t, trace->log()});
        }
    }
    return true;
}

std::wstring bar(double value, double largest, int width) {
    const int length = largest > 0 ? static_cast<int>(value / largest * width + 0.5) : 0;
    return std::wstring(static_cast<std::size_t>(std::clamp(length, 0, width)), L'#');
}

std::wstring thread_name(unsigned thread) {
    return thread == 0 ? std::wstring(L"caller") : L"worker " + std::to_wstring(thread);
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

// How the threads of the largest run shared the range.
void write_shares(const shares& largest, unsigned threads, const wchar_t* what) {
    std::uint64_t total = 0;
    std::uint64_t most = 0;
    for (const auto& s : largest) {
        total += s.offsets;
        most = std::max(most, s.offsets);
    }
    std::wcout << L"\nShare of the " << total << L' ' << what << L" on " << threads
               << L" threads:\n";
    for (const auto& s : largest) {
        std::wcout << L"  " << std::left << std::setw(10) << thread_name(s.thread) << std::right
                   << std::setw(12) << s.offsets << std::setw(7) << std::setprecision(1)
                   << 100.0 * static_cast<double>(s.offsets) / static_cast<double>(total) << L"%  "
                   << bar(static_cast<double>(s.offsets), static_cast<double>(most), 30) << L'\n';
    }
}

bool scale_sum(std::uint64_t n, unsigned max_threads, trace_groups* recorded) {
    std::uint64_t serial_sum = 0;
    std::uint64_t serial_count = 0;
    const double serial_ms = time_serial(
        [&] {
            sum_list list;
            accumulate_serially(n, serial_sum, list);
            serial_count = list.size();
        },
        recorded);
    std::vector<timed_run> rows;
    shares largest;
    const bool same = curve(
        max_threads,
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
        rows, largest, recorded);
    if (!same) return false;
    write_table(L"Option 1: the multiples of seven from 1 to " + std::to_wstring(n) + L".",
                serial_ms, rows);
    write_shares(largest, max_threads, L"indices");
    return true;
}

bool scale_primes(unsigned max_threads, trace_groups* recorded) {
    std::vector<int> list;
    fill_shuffled(list);
    int serial = 0;
    const double serial_ms = time_serial([&] { serial = count_primes_serially(list); }, recorded);
    std::vector<timed_run> rows;
    shares largest;
    const bool same = curve(
        max_threads,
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
        rows, largest, recorded);
    if (!same) return false;
    write_table(
        L"Option 2: the numbers of a shuffled list of 1 to 500000 that pass the prime test.",
        serial_ms, rows);
    write_shares(largest, max_threads, L"numbers");
    return true;
}

bool scale_even_odd_primes(unsigned max_threads, trace_groups* recorded) {
    even_odd_prime_items items;
    const double serial_ms = time_serial(
        [&] {
            items.empty();
            items.run_serially();
        },
        recorded);
    const std::uint64_t serial_even = items.even_sum;
    const std::uint64_t serial_odd = items.odd_sum;
    const std::size_t serial_primes = items.prime_list.size();
    // Where each task ran, written by that task alone.
    unsigned even_on = 0;
    unsigned odd_on = 0;
    unsigned prime_on = 0;
    std::vector<timed_run> rows;
    shares unused;  // three tasks: where each ran says more
    const bool same = curve(
        max_threads,
        [&] {
            items.empty();  // as in the demonstration: into the storage the serial run reserved
            const auto [ms, cores] = measure([&] {
                const Concurrency::trace_region region(parallel_run_region);
                Concurrency::parallel_invoke(
                    [&] {
                        even_on = Concurrency::this_worker_number();
                        items.evens();
                    },
                    [&] {
                        odd_on = Concurrency::this_worker_number();
                        items.odds();
                    },
                    [&] {
                        prime_on = Concurrency::this_worker_number();
                        items.primes();
                    });
            });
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
        rows, unused, recorded);
    if (!same) return false;
    write_table(L"Option 3: even, odd and primes as three tasks.", serial_ms, rows);
    std::wcout << L"\nWhere the tasks ran on " << max_threads << L" threads: even_task on "
               << thread_name(even_on) << L", odd_task on " << thread_name(odd_on)
               << L", prime_task on " << thread_name(prime_on) << L".\n";
    return true;
}

}  // namespace

bool show_scaling(int option, std::uint64_t n, unsigned max_threads,
                  std::vector<trace_group>* trace) {
    const std::ios_base::fmtflags flags = std::wcout.flags();
    const std::streamsize precision = std::wcout.precision();
    bool same = false;
    if (option == 1) {
        same = scale_sum(n, max_threads, trace);
    } else if (option == 2) {
        same = scale_primes(max_threads, trace);
    } else {
        same = scale_even_odd_primes(max_threads, trace);
    }
    std::wcout.flags(flags);
    std::wcout.precision(precision);
    return same;
}
