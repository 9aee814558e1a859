// Each demonstration's own computation, serially, on our runtime and with
// OpenMP as its users build it (the programs openmp_O2 and openmp_O3, option
// 1's lists plain vectors, with and without glibc's huge pages for malloc),
// for 1, 2, 4, ... threads up to the CPUs this process may use: the steady
// state of a process that runs one call after another. Ours and each OpenMP
// build and malloc setting run in a child process of their own, which tries
// every schedule in turn; each row sets ours beside the fastest OpenMP setting
// for that work, picked in the same run. Every run's answer is checked; a
// wrong answer stops the benchmark. bench/first_run measures the program's
// own situation instead.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/demo_answers.h"
#include "bench/driver.h"
#include "bench/openmp_settings.h"
#include "demos/demos.h"
#include "demos/kernels.h"

namespace {

constexpr const char* usage =
    "Usage: demos_bench [--rounds N] [--runs N] [CSV-FILE]\n"
    "       demos_bench --steady OPTION N RUNS COUNTS\n"
    "\n"
    "Runs each demonstration's computation serially, on our runtime and with\n"
    "OpenMP (builds openmp_O2 and openmp_O3, each with and without\n"
    "GLIBC_TUNABLES=glibc.malloc.hugetlb=1, every schedule; option 3: sections\n"
    "and tasks), on 1, 2, 4, ... threads up to the CPUs this process may use,\n"
    "one child process for ours and one per OpenMP build and malloc setting,\n"
    "and prints medians: ours against the fastest OpenMP setting of each row,\n"
    "and our serial run against the fastest OpenMP build's. Writes the table as\n"
    "CSV to CSV-FILE if given.\n"
    "\n"
    "  --rounds N   runs each child N times, in turns, pooling their runs (default 1)\n"
    "  --runs N     runs per setting and thread count in each child, for every\n"
    "               computation (default: 5 for option 1 at N=1e9, 9 at N=1e8,\n"
    "               21 for option 2, 9 for option 3)\n"
    "  --steady ... our child: RUNS serial runs of OPTION (option 1 up to N), then\n"
    "               RUNS parallel runs on each of the thread COUNTS (e.g. 1,2,4)\n";

using bench::clock_type;
using bench::expect;
using bench::median;
using bench::ms_since;

// Our child ------------------------------------------------------------------

void print_line(const std::string& head, const std::vector<double>& values) {
    std::printf("%s", head.c_str());
    for (const double v : values) std::printf(" %.3f", v);
    std::printf("\n");
    std::fflush(stdout);
}

double ours_sum(std::uint64_t n) {
    Concurrency::combinable<std::uint64_t> sums(init_sum);
    Concurrency::combinable<sum_list> lists(init_list);
    const auto start = clock_type::now();
    const int count = accumulate_in_parallel(n, sums, lists);
    const double ms = ms_since(start);
    expect(sums.combine(std::plus<std::uint64_t>()) == bench::sum_of_multiples_of_seven(n) &&
               static_cast<std::uint64_t>(count) == bench::multiples_of_seven(n),
           "option 1, ours");
    return ms;
}

double ours_primes(const std::vector<int>& list) {
    Concurrency::combinable<int> counts(init_count);
    const auto start = clock_type::now();
    count_primes_in_parallel(list, counts);
    const double ms = ms_since(start);
    expect(counts.combine(std::plus<int>()) == bench::primes_passing, "option 2, ours");
    return ms;
}

double ours_tasks(even_odd_prime_items& items) {
    items.clear();
    const auto start = clock_type::now();
    Concurrency::parallel_invoke(items.evens, items.odds, items.primes);
    const double ms = ms_since(start);
    bench::check_even_odd_primes(items, "ours");
    return ms;
}

double serial_run(int option, std::uint64_t n, const std::vector<int>& list) {
    if (option == 1) {
        sum_list numbers;
        std::uint64_t sum = 0;
        const auto start = clock_type::now();
        accumulate_serially(n, sum, numbers);
        const double ms = ms_since(start);
        expect(sum == bench::sum_of_multiples_of_seven(n) &&
                   numbers.size() == bench::multiples_of_seven(n),
               "option 1, serial");
        return ms;
    }
    if (option == 2) {
        const auto start = clock_type::now();
        const int count = count_primes_serially(list);
        const double ms = ms_since(start);
        expect(count == bench::primes_passing, "option 2, serial");
        return ms;
    }
    // From empty lists, as the demonstration's first run.
    even_odd_prime_items fresh;
    const auto start = clock_type::now();
    fresh.evens();
    fresh.odds();
    fresh.primes();
    const double ms = ms_since(start);
    bench::check_even_odd_primes(fresh, "serial");
    return ms;
}

int steady(int option, std::uint64_t n, int runs, const std::vector<unsigned>& counts) {
    std::vector<int> list;
    if (option == 2) fill_shuffled(list);
    std::vector<double> serial;
    for (int r = 0; r < runs; ++r) {
        bench::settle();
        serial.push_back(serial_run(option, n, list));
    }
    print_line("serial", serial);
    // Option 3's parallel runs, and each task alone, append into the storage
    // a first run reserved.
    even_odd_prime_items items;
    if (option == 3) {
        items.evens();
        items.odds();
        items.primes();
        std::vector<double> longest;
        for (int r = 0; r < runs; ++r) {
            double slowest = 0;
            for (const auto& task :
                 std::vector<std::function<void()>>{items.evens, items.odds, items.primes}) {
                items.clear();
                bench::settle();
                const auto start = clock_type::now();
                task();
                slowest = std::max(slowest, ms_since(start));
            }
            longest.push_back(slowest);
        }
        print_line("longest", longest);
    }
    for (const unsigned threads : counts) {
        Concurrency::scheduler pool(threads - 1);
        Concurrency::scoped_scheduler use(pool);
        std::vector<double> ms;
        for (int r = 0; r < runs; ++r) {
            bench::settle();
            ms.push_back(option == 1   ? ours_sum(n)
                         : option == 2 ? ours_primes(list)
                                       : ours_tasks(items));
        }
        print_line(std::to_string(threads) + " ours", ms);
    }
    return 0;
}

// The driver -----------------------------------------------------------------

struct computation {
    std::string name;
    int option;
    std::uint64_t n;
    int runs;
};

// A child: ours, or one OpenMP build with or without huge pages for malloc.
struct child_kind {
    std::string build;  // "ours", "O2", "O3"
    bool huge_pages;
    std::string label() const { return build + (huge_pages ? " +huge" : ""); }
};

struct row {
    std::string computation;
    unsigned threads;
    double serial_ms;         // ours
    double openmp_serial_ms;  // the fastest OpenMP build's
    std::string openmp_serial_build;
    double fastest_serial_ms;  // of any build, the speedups' base
    double ours_ms;
    double openmp_ms;
    std::string openmp_setting;  // the fastest of the row
    double longest_task_ms;      // option 3 only, else 0
};

std::vector<unsigned> thread_counts(unsigned cpus) {
    std::vector<unsigned> counts;
    for (unsigned t = 1; t < cpus; t *= 2) counts.push_back(t);
    counts.push_back(cpus);
    return counts;
}

std::string joined(const std::vector<unsigned>& counts) {
    std::string text;
    for (const unsigned c : counts) {
        if (!text.empty()) text += ',';
        text += std::to_string(c);
    }
    return text;
}

// Runs every child of `c` `rounds` times, in turns, and makes its rows.
void bench_computation(const computation& c, int rounds, const std::vector<unsigned>& counts,
                       const std::vector<int>& cpus, std::vector<row>& rows) {
    std::vector<child_kind> children = {{"ours", false}};
    for (const auto& build : openmp_settings::builds) {
        for (const bool huge : {false, true}) children.push_back({build, huge});
    }
    std::map<std::string, std::vector<double>> serial;                   // by build
    std::map<std::pair<unsigned, std::string>, std::vector<double>> ms;  // by threads, setting
    std::vector<double> longest;
    const std::vector<std::string> args = {"--steady", std::to_string(c.option),
                                           std::to_string(c.n), std::to_string(c.runs),
                                           joined(counts)};
    for (int r = 0; r < rounds; ++r) {
        if (r > 0) std::rotate(children.begin(), children.begin() + 1, children.end());
        for (const auto& kind : children) {
            const std::string program = kind.build == "ours"
                                            ? std::string("/proc/self/exe")
                                            : bench::beside_this_program("openmp_" + kind.build);
            const std::string text = bench::run_child(program, args, cpus, {false, kind.huge_pages},
                                                      c.name + ", " + kind.label());
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);) {
                std::istringstream words(line);
                std::string head;
                words >> head;
                std::vector<double>* into = nullptr;
                if (head == "serial") {
                    into = &serial[kind.label()];
                } else if (head == "longest") {
                    into = &longest;
                } else {
                    std::string setting;
                    words >> setting;
                    if (setting != "ours")
                        setting = kind.build + " " + setting + (kind.huge_pages ? " +huge" : "");
                    into = &ms[{static_cast<unsigned>(std::stoul(head)), setting}];
                }
                for (double v; words >> v;) into->push_back(v);
            }
            std::fprintf(stderr, "%s, %s done\n", c.name.c_str(), kind.label().c_str());
        }
    }
    row base{c.name, 0,  median(serial["ours"]), 0, "", median(serial["ours"]), 0,
             0,      "", median(longest)};
    for (const auto& [build, values] : serial) {
        const double v = median(values);
        base.fastest_serial_ms = std::min(base.fastest_serial_ms, v);
        if (build != "ours" && (base.openmp_serial_build.empty() || v < base.openmp_serial_ms)) {
            base.openmp_serial_ms = v;
            base.openmp_serial_build = build;
        }
    }
    for (const unsigned threads : counts) {
        row r = base;
        r.threads = threads;
        r.ours_ms = median(ms[{threads, "ours"}]);
        for (const auto& [key, values] : ms) {
            if (key.first != threads || key.second == "ours") continue;
            if (r.openmp_setting.empty() || median(values) < r.openmp_ms) {
                r.openmp_ms = median(values);
                r.openmp_setting = key.second;
            }
        }
        rows.push_back(r);
    }
}

void print(const std::vector<row>& rows, unsigned cpus, const std::string& date) {
    std::printf(
        "\n%u CPUs, %s; medians, ms. serial: ours, and the fastest OpenMP build's own\n"
        "serial loop; OpenMP: its fastest setting for the row; x = the fastest serial\n"
        "of any build / parallel; ratio = ours / OpenMP\n\n",
        cpus, date.c_str());
    std::printf(
        "| computation | threads | serial ms | OpenMP serial ms | ours/serial | ours ms "
        "| OpenMP ms | ours x | OpenMP x | ratio | longest |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : rows) {
        std::printf("| %s | %u | %.1f | %.1f (%s) | %.2f | %.1f | %.1f (%s) | %.2f | %.2f | %.2f |",
                    r.computation.c_str(), r.threads, r.serial_ms, r.openmp_serial_ms,
                    r.openmp_serial_build.c_str(), r.serial_ms / r.openmp_serial_ms, r.ours_ms,
                    r.openmp_ms, r.openmp_setting.c_str(), r.fastest_serial_ms / r.ours_ms,
                    r.fastest_serial_ms / r.openmp_ms, r.ours_ms / r.openmp_ms);
        if (r.longest_task_ms > 0) std::printf(" %.1f", r.longest_task_ms);
        std::printf(" |\n");
    }
    std::printf("\n+huge: GLIBC_TUNABLES=%s.\n", openmp_settings::huge_pages_tunable);
}

void write_csv(const std::vector<row>& rows, unsigned cpus, const std::string& date,
               const std::string& path) {
    std::ofstream csv(path);
    csv << "# " << cpus << " CPUs, " << date << "\n";
    csv << "computation,threads,serial_ms,ours_ms,openmp_ms,ours_speedup,openmp_speedup,ratio,"
           "longest_task_ms,openmp_setting,openmp_serial_ms,openmp_serial_build\n";
    for (const auto& r : rows) {
        csv << r.computation << ',' << r.threads << ',' << r.serial_ms << ',' << r.ours_ms << ','
            << r.openmp_ms << ',' << r.fastest_serial_ms / r.ours_ms << ','
            << r.fastest_serial_ms / r.openmp_ms << ',' << r.ours_ms / r.openmp_ms << ','
            << r.longest_task_ms << ',' << r.openmp_setting << ',' << r.openmp_serial_ms << ','
            << r.openmp_serial_build << '\n';
    }
}

std::string today() {
    const std::time_t now = std::time(nullptr);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", std::gmtime(&now));
    return text;
}

bool number(const std::string& text) {
    return !text.empty() && text.size() <= 19 && text.find_first_not_of("0123456789") == text.npos;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<unsigned> counts;
    if (args.size() == 5 && args[0] == "--steady" &&
        (args[1] == "1" || args[1] == "2" || args[1] == "3") && number(args[2]) &&
        number(args[3]) && std::stoi(args[3]) > 0 && bench::parse_counts(args[4], counts)) {
        return steady(args[1][0] - '0', std::stoull(args[2]), std::stoi(args[3]), counts);
    }
    int rounds = 1;
    int runs = 0;
    std::string csv_path;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (args[i] == "--rounds" && i + 1 < args.size() && number(args[i + 1]) &&
                   args[i + 1].size() < 4 && std::stoi(args[i + 1]) > 0) {
            rounds = std::stoi(args[++i]);
        } else if (args[i] == "--runs" && i + 1 < args.size() && number(args[i + 1]) &&
                   args[i + 1].size() < 4 && std::stoi(args[i + 1]) > 0) {
            runs = std::stoi(args[++i]);
        } else if (args[i][0] != '-' && csv_path.empty()) {
            csv_path = args[i];
        } else {
            std::fprintf(stderr, "demos_bench: bad argument '%s'\n%s", args[i].c_str(), usage);
            return 2;
        }
    }
    const std::vector<int> cpus = bench::cpus_of_process();
    const auto cpu_count = static_cast<unsigned>(cpus.size());
    const auto counts_all = thread_counts(cpu_count);
    const std::string date = today();
    const std::vector<computation> computations = {
        {"option 1 (N=1e9)", 1, 1'000'000'000, 5},
        {"option 1 (N=1e8)", 1, 100'000'000, 9},
        {"option 2", 2, 0, 21},
        {"option 3", 3, 0, 9},
    };
    std::vector<row> rows;
    for (auto c : computations) {
        if (runs > 0) c.runs = runs;
        bench_computation(c, rounds, counts_all, cpus, rows);
    }
    print(rows, cpu_count, date);
    if (!csv_path.empty()) write_csv(rows, cpu_count, date, csv_path);
    return 0;
}
