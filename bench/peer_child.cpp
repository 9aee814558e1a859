// One program per peer runtime and optimisation level (openmp_O2, openmp_O3,
// tbb_O2, tbb_O3), each built with its own flags from the sources it runs: the
// peer's kernels, and the demonstrations' serial runs, prime test and option
// 3's tasks. The drivers start it as a child, in one of three modes.
//
//   --first-run OPTION SETTING       as the program runs: threads made at
//       start, one serial run, then the first parallel run; prints serial ms,
//       parallel ms and the cores busy during the parallel run.
//   --steady OPTION N RUNS COUNTS SETTINGS   one run after another: RUNS
//       serial runs, then for each thread count RUNS runs of every setting
//       (joined by '/'), in turn; prints "serial MS..." and "THREADS SETTING
//       MS..." lines.
//   --probe N THREADS RUNS SETTING   option 1 again and again, as
//       steady_probe runs ours: per run its time, the process's page faults,
//       user and system time and context switches, and the lists' lengths.
//   --allocator                      prints "jemalloc" or "tbbmalloc" when
//       that library's malloc is the process's, else "glibc".
//
// N is option 1's number (ignored by the others). Every answer is checked; a
// wrong one ends the program with status 1, and so does a run told to preload
// an allocator that does not have it.
#include <dlfcn.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/demo_answers.h"
#include "bench/peer_kernels.h"
#include "demos/kernels.h"

namespace {

constexpr const char* usage =
    "Usage: PEER_OX --first-run OPTION SETTING\n"
    "       PEER_OX --steady OPTION N RUNS COUNTS SETTINGS\n"
    "       PEER_OX --probe N THREADS RUNS SETTING\n"
    "       PEER_OX --allocator\n"
    "Started by bench/first_run and bench/demos_bench; see their --help.\n";

using bench::expect;

constexpr std::uint64_t first_run_n = 1'000'000'000;

void check_sum(std::uint64_t n, std::uint64_t sum, std::uint64_t count, const std::string& who) {
    expect(sum == bench::sum_of_multiples_of_seven(n) && count == bench::multiples_of_seven(n),
           "option 1, " + who);
}

// One parallel run of `setting` on `threads` (0: the runtime's default), checked.
// Option 3 runs into `items`, emptied first.
double parallel_run(int option, std::uint64_t n, int threads, const std::string& setting,
                    const std::vector<int>& numbers, even_odd_prime_items& items,
                    double* cores = nullptr) {
    bench::timing t{};
    const std::string who = "peer " + setting;
    if (option == 1) {
        const peer::sum_lists_ptr lists =
            peer::make_sum_lists();  // freed after the timing, as ours are
        std::uint64_t sum = 0;
        std::uint64_t count = 0;
        t = bench::time_run([&] { count = peer::sum(n, threads, setting, *lists, sum); });
        check_sum(n, sum, count, who);
    } else if (option == 2) {
        int count = 0;
        t = bench::time_run([&] { count = peer::primes(numbers, threads, setting); });
        expect(count == bench::primes_passing, "option 2, " + who);
    } else {
        items.clear();
        t = bench::time_run([&] { peer::even_odd_primes(items, threads, setting); });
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
    peer::start_threads();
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

int steady(int option, std::uint64_t n, int runs, const std::vector<unsigned>& counts,
           const std::vector<std::string>& settings) {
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

int probe(std::uint64_t n, int threads, int runs, const std::string& setting) {
    std::fputs(bench::probe_header, stdout);
    for (int r = 0; r < runs; ++r) {
        bench::settle();
        const peer::sum_lists_ptr lists = peer::make_sum_lists();
        std::uint64_t sum = 0;
        const bench::process_usage before = bench::usage_now();
        const auto start = bench::clock_type::now();
        const std::uint64_t count = peer::sum(n, threads, setting, *lists, sum);
        const double ms = bench::ms_since(start);
        const bench::process_usage after = bench::usage_now();
        check_sum(n, sum, count, "peer probe " + setting);
        bench::print_probe_line(r, ms, before, after, peer::lengths(*lists));
    }
    return 0;
}

// The library whose malloc this process calls: "jemalloc", "tbbmalloc" or "glibc".
std::string malloc_library() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(dlsym(RTLD_DEFAULT, "malloc")), &info) == 0 ||
        info.dli_fname == nullptr)
        return "glibc";
    const std::string file = info.dli_fname;
    if (file.find("jemalloc") != std::string::npos) return "jemalloc";
    if (file.find("tbbmalloc") != std::string::npos) return "tbbmalloc";
    return "glibc";
}

// A comma-separated list of settings of `option`, each one the peer knows.
bool parse_settings(int option, const std::string& text, std::vector<std::string>& settings) {
    settings.clear();
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = text.find('/', start);
        settings.push_back(text.substr(start, bar - start));
        if (!peer::valid(option, settings.back())) return false;
        if (bar == std::string::npos) return true;
        start = bar + 1;
    }
}

bool parse_option(const std::string& text, int& option) {
    if (text != "1" && text != "2" && text != "3") return false;
    option = text[0] - '0';
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--allocator") {
        std::puts(malloc_library().c_str());
        return 0;
    }
    // The loader only warns when a preloaded library is missing; a run that
    // is labelled jemalloc and runs on glibc's malloc would mislabel a row.
    const char* const preload = std::getenv("LD_PRELOAD");
    for (const char* library : {"jemalloc", "tbbmalloc"}) {
        if (preload != nullptr && std::strstr(preload, library) != nullptr &&
            malloc_library() != library) {
            std::fprintf(stderr, "peer: LD_PRELOAD=%s, but %s is not this process's malloc\n",
                         preload, library);
            return 1;
        }
    }
    int option = 0;
    if (args.size() == 3 && args[0] == "--first-run" && parse_option(args[1], option) &&
        peer::valid(option, args[2])) {
        return first_run(option, args[2]);
    }
    std::vector<unsigned> counts;
    std::vector<std::string> settings;
    if (args.size() == 6 && args[0] == "--steady" && parse_option(args[1], option) &&
        args[2].find_first_not_of("0123456789") == std::string::npos && !args[2].empty() &&
        std::atoi(args[3].c_str()) > 0 && bench::parse_counts(args[4], counts) &&
        parse_settings(option, args[5], settings)) {
        return steady(option, std::stoull(args[2]), std::atoi(args[3].c_str()), counts, settings);
    }
    if (args.size() == 5 && args[0] == "--probe" && !args[1].empty() &&
        args[1].find_first_not_of("0123456789") == std::string::npos &&
        std::atoi(args[2].c_str()) > 0 && std::atoi(args[3].c_str()) > 0 &&
        peer::valid(1, args[4])) {
        return probe(std::stoull(args[1]), std::atoi(args[2].c_str()), std::atoi(args[3].c_str()),
                     args[4]);
    }
    const bool help = args.size() == 1 && (args[0] == "--help" || args[0] == "-h");
    std::fputs(usage, help ? stdout : stderr);
    return help ? 0 : 2;
}
