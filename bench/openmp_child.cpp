// One OpenMP program per optimisation level (openmp_O2, openmp_O3), each built
// with its own flags from the sources it runs: the OpenMP kernels, and the
// demonstrations' serial runs, prime test and option 3's tasks. The drivers
// start it as a child, in one of three modes.
//
//   --first-run OPTION SETTING       as the program runs: threads made at
//       start, one serial run, then the first parallel run; prints serial ms,
//       parallel ms and the cores busy during the parallel run.
//   --steady OPTION N RUNS COUNTS    one run after another: RUNS serial runs,
//       then for each thread count RUNS runs of every setting of the option,
//       in turn; prints "serial MS..." and "THREADS SETTING MS..." lines.
//   --allocator                      prints "jemalloc" when jemalloc's
//       malloc is the process's, else "glibc".
//
// N is option 1's number (ignored by the others). Every answer is checked; a
// wrong one ends the program with status 1, and so does a run told to preload
// jemalloc that does not have it.
#include <dlfcn.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/demo_answers.h"
#include "bench/openmp_kernels.h"
#include "bench/openmp_settings.h"
#include "demos/kernels.h"

namespace {

constexpr const char* usage =
    "Usage: openmp_OX --first-run OPTION SETTING\n"
    "       openmp_OX --steady OPTION N RUNS COUNTS\n"
    "       openmp_OX --allocator\n"
    "Started by bench/first_run and bench/demos_bench; see their --help.\n";

using bench::expect;

constexpr std::uint64_t first_run_n = 1'000'000'000;

void check_sum(std::uint64_t n, std::uint64_t sum, std::uint64_t count, const std::string& who) {
    expect(sum == bench::sum_of_multiples_of_seven(n) && count == bench::multiples_of_seven(n),
           "option 1, " + who);
}

bool parse_setting(int option, const std::string& setting, loop_schedule& schedule) {
    if (option == 3) return setting == "sections" || setting == "tasks";
    return parse_schedule(setting, schedule);
}

// One parallel run of `setting` on `threads` (0: OpenMP's default), checked.
// Option 3 runs into `items`, emptied first.
double parallel_run(int option, std::uint64_t n, int threads, const std::string& setting,
                    const std::vector<int>& numbers, even_odd_prime_items& items,
                    double* cores = nullptr) {
    loop_schedule schedule;
    parse_setting(option, setting, schedule);
    bench::timing t{};
    const std::string who = "OpenMP " + setting;
    if (option == 1) {
        openmp_lists lists;  // freed after the timing, as ours are
        std::uint64_t sum = 0;
        std::uint64_t count = 0;
        t = bench::time_run([&] { count = openmp_sum(n, threads, schedule, lists, sum); });
        check_sum(n, sum, count, who);
    } else if (option == 2) {
        int count = 0;
        t = bench::time_run([&] { count = openmp_primes(numbers, threads, schedule); });
        expect(count == bench::primes_passing, "option 2, " + who);
    } else {
        items.clear();
        t = bench::time_run([&] { openmp_even_odd_primes(items, threads, setting); });
        bench::check_even_odd_primes(items, who);
    }
    if (cores != nullptr) *cores = t.cores;
    return t.ms;
}

// One serial run, checked, into `list` (option 1) or `items` (option 3).
double serial_run(int option, std::uint64_t n, const std::vector<int>& numbers, sum_list& list,
                  even_odd_prime_items& items) {
    if (option == 1) return bench::timed_serial_sum(n, list);
    if (option == 2) return bench::timed_serial_primes(numbers);
    return bench::timed_serial_even_odd_primes(items);
}

int first_run(int option, const std::string& setting) {
    start_openmp_threads();
    std::vector<int> numbers;
    if (option == 2) fill_shuffled(numbers);
    even_odd_prime_items items;
    sum_list serial_list;  // held through the parallel run, as in the program
    const double serial_ms = serial_run(option, first_run_n, numbers, serial_list, items);
    double cores = 0;
    const double ms = parallel_run(option, first_run_n, 0, setting, numbers, items, &cores);
    std::printf("%.2f %.2f %.2f\n", serial_ms, ms, cores);
    return 0;
}

void print_line(const std::string& head, const std::vector<double>& values) {
    std::printf("%s", head.c_str());
    for (const double v : values) std::printf(" %.3f", v);
    std::printf("\n");
}

int steady(int option, std::uint64_t n, int runs, const std::vector<unsigned>& counts) {
    const auto& settings = openmp_settings::for_option(option);
    std::vector<int> numbers;
    if (option == 2) fill_shuffled(numbers);
    even_odd_prime_items items;
    std::vector<double> serial;
    for (int r = 0; r < runs; ++r) {
        // Option 3's serial runs start from empty lists, as the demonstration's first run.
        sum_list list;
        even_odd_prime_items fresh;
        bench::settle();
        serial.push_back(serial_run(option, n, numbers, list, fresh));
    }
    print_line("serial", serial);
    // Option 3's parallel runs append into the storage a first run reserved.
    if (option == 3) items.run_serially();
    for (const unsigned threads : counts) {
        std::vector<std::vector<double>> ms(settings.size());
        for (int r = 0; r < runs; ++r) {
            for (std::size_t k = 0; k < settings.size(); ++k) {
                bench::settle();
                ms[k].push_back(parallel_run(option, n, static_cast<int>(threads), settings[k],
                                             numbers, items));
            }
        }
        for (std::size_t k = 0; k < settings.size(); ++k)
            print_line(std::to_string(threads) + " " + settings[k], ms[k]);
        std::fflush(stdout);
    }
    return 0;
}

bool jemalloc_is_malloc() { return dlsym(RTLD_DEFAULT, "mallctl") != nullptr; }

bool parse_option(const std::string& text, int& option) {
    if (text != "1" && text != "2" && text != "3") return false;
    option = text[0] - '0';
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--allocator") {
        std::puts(jemalloc_is_malloc() ? "jemalloc" : "glibc");
        return 0;
    }
    // The loader only warns when a preloaded library is missing; a run that
    // is labelled jemalloc and runs on glibc's malloc would mislabel a row.
    const char* const preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, "jemalloc") != nullptr &&
        !jemalloc_is_malloc()) {
        std::fprintf(stderr, "openmp: LD_PRELOAD=%s, but jemalloc is not this process's malloc\n",
                     preload);
        return 1;
    }
    int option = 0;
    loop_schedule schedule;
    if (args.size() == 3 && args[0] == "--first-run" && parse_option(args[1], option) &&
        parse_setting(option, args[2], schedule)) {
        return first_run(option, args[2]);
    }
    std::vector<unsigned> counts;
    if (args.size() == 5 && args[0] == "--steady" && parse_option(args[1], option) &&
        args[2].find_first_not_of("0123456789") == std::string::npos && !args[2].empty() &&
        std::atoi(args[3].c_str()) > 0 && bench::parse_counts(args[4], counts)) {
        return steady(option, std::stoull(args[2]), std::atoi(args[3].c_str()), counts);
    }
    const bool help = args.size() == 1 && (args[0] == "--help" || args[0] == "-h");
    std::fputs(usage, help ? stdout : stderr);
    return help ? 0 : 2;
}
