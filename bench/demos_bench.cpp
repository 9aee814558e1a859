// Each demonstration's own computation, serially, on our runtime and with
// OpenMP doing the same work as an OpenMP user would write it, for 1, 2, 4, ...
// threads up to the CPUs this process may use: the steady state of a process
// that runs one call after another. Each row sets ours beside the fastest
// OpenMP schedule for that work, picked in the same run. Every run's answer is
// checked against the serial one; a wrong answer stops the benchmark.
// bench/first_run measures the program's own situation instead.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/openmp_kernels.h"
#include "demos/demos.h"
#include "demos/kernels.h"

namespace {

constexpr const char* usage =
    "Usage: demos_bench [CSV-FILE]\n"
    "\n"
    "Runs each demonstration's computation serially, on our runtime and with\n"
    "OpenMP's static, dynamic and guided schedules, on 1, 2, 4, ... threads up to\n"
    "the CPUs this process may use, and prints medians: ours against the fastest\n"
    "OpenMP schedule of each row. Writes the table as CSV to CSV-FILE if given.\n";

using bench::clock_type;
using bench::expect;
using bench::median;
using bench::ms_since;
using bench::wrong;

// Lets the threads of both runtimes go to sleep before the next run (OpenMP's
// spin for about 8 ms here, ours for 1), so every parallel run starts as the
// program's does: after a serial run, with the workers asleep.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

struct row {
    std::string computation;
    unsigned threads;
    double serial_ms;
    double ours_ms;
    double openmp_ms;
    std::string openmp_schedule;  // the fastest of the row
    double longest_task_ms;       // option 3 only, else 0
};

// Option 1 ---------------------------------------------------------------

struct sum_answer {
    std::uint64_t sum;
    std::uint64_t count;
};

double ours_sum(std::uint64_t n, const sum_answer& serial) {
    Concurrency::combinable<std::uint64_t> sums(init_sum);
    Concurrency::combinable<sum_list> lists(init_list);
    const auto start = clock_type::now();
    const int count = accumulate_in_parallel(n, sums, lists);
    const double ms = ms_since(start);
    expect(sums.combine(std::plus<std::uint64_t>()) == serial.sum &&
               static_cast<std::uint64_t>(count) == serial.count,
           "option 1, our runtime");
    return ms;
}

double openmp_sum_ms(std::uint64_t n, unsigned threads, const std::string& schedule,
                     const sum_answer& serial) {
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
    const auto start = clock_type::now();
    openmp_sum(n, static_cast<int>(threads), schedule, sum, count);
    const double ms = ms_since(start);
    expect(sum == serial.sum && count == serial.count, "option 1, OpenMP " + schedule);
    return ms;
}

// Option 2 ---------------------------------------------------------------

double ours_primes(const std::vector<int>& list, int serial) {
    Concurrency::combinable<int> counts(init_count);
    const auto start = clock_type::now();
    count_primes_in_parallel(list, counts);
    const double ms = ms_since(start);
    expect(counts.combine(std::plus<int>()) == serial, "option 2, our runtime");
    return ms;
}

double openmp_primes_ms(const std::vector<int>& list, unsigned threads, const std::string& schedule,
                        int serial) {
    const auto start = clock_type::now();
    const int count = openmp_primes(list, static_cast<int>(threads), schedule);
    const double ms = ms_since(start);
    expect(count == serial, "option 2, OpenMP " + schedule);
    return ms;
}

// Option 3 ---------------------------------------------------------------

void check(const even_odd_prime_items& items, const std::string& who) {
    expect(items.even_sum == 6'250'002'500'000u && items.odd_sum == 6'250'000'000'000u &&
               items.even_list.size() == 2'500'000u && items.odd_list.size() == 2'500'000u &&
               items.prime_list.size() == 88'561u && items.prime_list[12] == "16" &&
               items.even_list.back() == "5000000",
           "option 3, " + who);
}

template <typename Run>
double time_run(even_odd_prime_items& items, Run run, const std::string& who) {
    items.empty();
    const auto start = clock_type::now();
    run();
    const double ms = ms_since(start);
    check(items, who);
    return ms;
}

// The table ---------------------------------------------------------------

std::vector<unsigned> thread_counts(unsigned cpus) {
    std::vector<unsigned> counts;
    for (unsigned t = 1; t < cpus; t *= 2) counts.push_back(t);
    counts.push_back(cpus);
    return counts;
}

void print(const std::vector<row>& rows, unsigned cpus, const std::string& date) {
    std::printf(
        "\n%u CPUs, %s; medians, ms; speedup = serial / parallel;\n"
        "OpenMP = its fastest schedule for the row; ratio = ours / OpenMP\n\n",
        cpus, date.c_str());
    std::printf(
        "| computation | threads | serial ms | ours ms | OpenMP ms | ours x | OpenMP x "
        "| ratio | longest |\n|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : rows) {
        std::printf("| %s | %u | %.1f | %.1f | %.1f (%s) | %.2f | %.2f | %.2f |",
                    r.computation.c_str(), r.threads, r.serial_ms, r.ours_ms, r.openmp_ms,
                    r.openmp_schedule.c_str(), r.serial_ms / r.ours_ms, r.serial_ms / r.openmp_ms,
                    r.ours_ms / r.openmp_ms);
        if (r.longest_task_ms > 0) std::printf(" %.1f", r.longest_task_ms);
        std::printf(" |\n");
    }
}

void write_csv(const std::vector<row>& rows, unsigned cpus, const std::string& date,
               const std::string& path) {
    std::ofstream csv(path);
    csv << "# " << cpus << " CPUs, " << date << "\n";
    csv << "computation,threads,serial_ms,ours_ms,openmp_ms,ours_speedup,openmp_speedup,ratio,"
           "longest_task_ms,openmp_schedule\n";
    for (const auto& r : rows) {
        csv << r.computation << ',' << r.threads << ',' << r.serial_ms << ',' << r.ours_ms << ','
            << r.openmp_ms << ',' << r.serial_ms / r.ours_ms << ',' << r.serial_ms / r.openmp_ms
            << ',' << r.ours_ms / r.openmp_ms << ',' << r.longest_task_ms << ','
            << r.openmp_schedule << '\n';
    }
}

std::string today() {
    const std::time_t now = std::time(nullptr);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", std::gmtime(&now));
    return text;
}

// For each thread count, on a scheduler of that many threads: ours and each
// OpenMP schedule in turn, `runs` times each, and a row of the medians of ours
// and of the fastest schedule.
template <typename Ours, typename OpenMP>
void compare(const std::string& name, int runs, const std::vector<unsigned>& counts,
             double serial_ms, double longest_ms, const std::vector<std::string>& schedules,
             Ours ours, OpenMP openmp, std::vector<row>& rows) {
    for (const unsigned threads : counts) {
        Concurrency::scheduler pool(threads - 1);
        Concurrency::scoped_scheduler use(pool);
        std::vector<double> ours_ms;
        std::vector<std::vector<double>> openmp_ms(schedules.size());
        for (int r = 0; r < runs; ++r) {
            settle();
            ours_ms.push_back(ours());
            for (std::size_t k = 0; k < schedules.size(); ++k) {
                settle();
                openmp_ms[k].push_back(openmp(threads, schedules[k]));
            }
        }
        std::size_t best = 0;
        for (std::size_t k = 1; k < schedules.size(); ++k) {
            if (median(openmp_ms[k]) < median(openmp_ms[best])) best = k;
        }
        rows.push_back({name, threads, serial_ms, median(ours_ms), median(openmp_ms[best]),
                        schedules[best], longest_ms});
        std::fprintf(stderr, "%s, %u threads done\n", name.c_str(), threads);
    }
}

void bench_sum(std::uint64_t n, const char* name, int runs, const std::vector<unsigned>& counts,
               std::vector<row>& rows) {
    std::vector<double> serial_times;
    sum_list serial_list;  // held through the parallel runs, as in the program
    sum_answer serial{};
    for (int r = 0; r < runs; ++r) {
        sum_list list;
        std::uint64_t sum = 0;
        settle();
        const auto start = clock_type::now();
        accumulate_serially(n, sum, list);
        serial_times.push_back(ms_since(start));
        serial = {sum, list.size()};
        serial_list = std::move(list);
    }
    expect(serial.count == n / 7, "option 1, serial");
    compare(
        name, runs, counts, median(serial_times), 0, openmp_loop_schedules,
        [&] { return ours_sum(n, serial); },
        [&](unsigned threads, const std::string& schedule) {
            return openmp_sum_ms(n, threads, schedule, serial);
        },
        rows);
}

void bench_primes(int runs, const std::vector<unsigned>& counts, std::vector<row>& rows) {
    std::vector<int> list;
    fill_shuffled(list);
    std::vector<double> serial_times;
    int serial = 0;
    for (int r = 0; r < runs; ++r) {
        settle();
        const auto start = clock_type::now();
        serial = count_primes_serially(list);
        serial_times.push_back(ms_since(start));
    }
    expect(serial == 88'561, "option 2, serial");
    compare(
        "option 2", runs, counts, median(serial_times), 0, openmp_loop_schedules,
        [&] { return ours_primes(list, serial); },
        [&](unsigned threads, const std::string& schedule) {
            return openmp_primes_ms(list, threads, schedule, serial);
        },
        rows);
}

void bench_even_odd_primes(int runs, const std::vector<unsigned>& counts, std::vector<row>& rows) {
    // Serial: from empty lists, as the demonstration's first run.
    std::vector<double> serial_times;
    for (int r = 0; r < runs; ++r) {
        even_odd_prime_items fresh;
        settle();
        const auto start = clock_type::now();
        fresh.evens();
        fresh.odds();
        fresh.primes();
        serial_times.push_back(ms_since(start));
        check(fresh, "serial");
    }
    // Parallel, and each task alone: into the storage a first run reserved.
    even_odd_prime_items items;
    items.evens();
    items.odds();
    items.primes();
    std::vector<double> longest;
    for (int r = 0; r < runs; ++r) {
        double slowest = 0;
        for (const auto& task :
             std::vector<std::function<void()>>{items.evens, items.odds, items.primes}) {
            items.empty();
            settle();
            const auto start = clock_type::now();
            task();
            slowest = std::max(slowest, ms_since(start));
        }
        longest.push_back(slowest);
    }
    compare(
        "option 3", runs, counts, median(serial_times), median(longest), openmp_task_constructs,
        [&] {
            return time_run(
                items, [&] { Concurrency::parallel_invoke(items.evens, items.odds, items.primes); },
                "our runtime");
        },
        [&](unsigned threads, const std::string& construct) {
            return time_run(
                items, [&] { openmp_even_odd_primes(items, static_cast<int>(threads), construct); },
                "OpenMP " + construct);
        },
        rows);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        const bool help = std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h";
        std::fputs(usage, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    const unsigned cpus = Concurrency::scheduler::available_cpus();
    const auto counts = thread_counts(cpus);
    const std::string date = today();
    std::vector<row> rows;
    bench_sum(1'000'000'000, "option 1 (N=1e9)", 5, counts, rows);
    bench_sum(100'000'000, "option 1 (N=1e8)", 9, counts, rows);
    bench_primes(21, counts, rows);
    bench_even_odd_primes(9, counts, rows);
    print(rows, cpus, date);
    if (argc > 1) write_csv(rows, cpus, date, argv[1]);
    return 0;
}
