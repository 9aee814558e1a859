// Each demonstration's own computation, serially, on our runtime and with
// OpenMP and oneTBB as their users build them (the programs openmp_O2,
// openmp_O3, tbb_O2 and tbb_O3, option 1's lists plain vectors, on glibc's
// malloc with and without huge pages, on jemalloc preloaded and, for oneTBB,
// on its own allocator preloaded), for 1, 2, 4, ... threads up to the CPUs
// this process may use: the steady state of a process that runs one call
// after another. Ours and each peer build and malloc setting run in a child
// process of their own, which tries every schedule or partitioner in turn;
// each row sets ours beside each peer's fastest setting for that work, picked
// in the same run. Every child
// follows the warm program, and the children of a round go in a shuffled
// order (docs/benchmarks.md, "Method"). Every run's answer is checked; a wrong
// answer stops the benchmark. bench/first_run measures the program's own
// situation instead.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/demo_answers.h"
#include "bench/driver.h"
#include "bench/peer_settings.h"
#include "bench/run_summary.h"
#include "demos/demos.h"
#include "demos/kernels.h"

namespace {

// The defaults quoted in this text are plain words: the run counts come from the table of
// computations in main and the warm size from bench::default_warm_mib, so a change to either must
// be repeated here. The text goes to standard output for --help and to standard error after a bad
// argument.
constexpr const char* usage =
    "Usage: demos_bench [--rounds N] [--runs N] [--seed N] [--warm-mib N] [CSV-FILE]\n"
    "       demos_bench --steady OPTION N RUNS COUNTS\n"
    "\n"
    "Runs each demonstration's computation serially, on our runtime and with\n"
    "OpenMP and oneTBB (builds openmp_O2, openmp_O3, tbb_O2 and tbb_O3, each on\n"
    "glibc's malloc, with GLIBC_TUNABLES=glibc.malloc.hugetlb=1, on jemalloc\n"
    "preloaded and, for oneTBB, on its allocator preloaded where installed; every\n"
    "schedule or partitioner, option 3's constructs), on 1, 2, 4, ... threads up\n"
    "to the CPUs this process may use, one child process for ours and one per peer\n"
    "build and malloc setting, each after the warm program, and prints medians\n"
    "with their ranges: ours against each peer's fastest setting of each row, and\n"
    "our serial run against the fastest peer build's. Writes the table as CSV to\n"
    "CSV-FILE if given.\n"
    "\n"
    "  --rounds N   runs each child N times, pooling their runs; each round's\n"
    "               children in an order shuffled from the seed (default 1)\n"
    "  --runs N     runs per setting and thread count in each child, for every\n"
    "               computation (default: 5 for option 1 at N=1e9, 9 at N=1e8,\n"
    "               21 for option 2, 9 for option 3)\n"
    "  --seed N     the seed of the children's order (default: a fresh one, printed)\n"
    "  --warm-mib N MiB the warm program touches before each child (default 6144;\n"
    "               0: no warm runs)\n"
    "  --steady ... our child: RUNS serial runs of OPTION (option 1 up to N), then\n"
    "               RUNS parallel runs on each of the thread COUNTS (e.g. 1,2,4)\n";

using bench::clock_type;
using bench::expect;
using bench::ms_since;
using peer_settings::heap;
using peer_settings::peer;

// Our child ------------------------------------------------------------------

void print_line(const std::string& head, const std::vector<double>& values) {
    // Writes one line of the format bench_computation reads back word by word: a head, then each
    // time after a space, such as "4 ours 12.345 12.401". The head is one word for "serial" and
    // "longest", and a thread count with a setting's name otherwise; another space in it would
    // shift the figures.
    std::printf("%s", head.c_str());
    for (const double v : values) std::printf(" %.3f", v);
    std::printf("\n");
    // Standard output is a pipe in a child and so fully buffered; the flush hands over each line
    // as soon as its runs are done.
    std::fflush(stdout);
}

// Times one parallel run of option 1. The per-thread sums and lists are set up before the clock
// starts and combined after it stops, so only accumulate_in_parallel is timed. Both the combined
// sum and the returned count must match the known answer.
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

// As ours_sum, for option 2: each run counts the primes of the same shuffled list, with fresh
// per-thread counters made outside the timed part.
double ours_primes(const std::vector<int>& list) {
    Concurrency::combinable<int> counts(init_count);
    const auto start = clock_type::now();
    count_primes_in_parallel(list, counts);
    const double ms = ms_since(start);
    expect(counts.combine(std::plus<int>()) == bench::primes_passing, "option 2, ours");
    return ms;
}

// Times one parallel run of option 3 into lists the caller keeps between runs. They are cleared
// before the clock starts: the tasks append, so leftovers would fail the check, which wants
// exactly 2,500,000 evens and as many odds.
double ours_tasks(even_odd_prime_items& items) {
    items.clear();
    const auto start = clock_type::now();
    items.run_in_parallel();
    const double ms = ms_since(start);
    bench::check_even_odd_primes(items, "ours");
    return ms;
}

// One checked serial run; `n` matters to option 1 alone and `list` to option 2 alone. Option 1's
// list starts empty on each call, so its growth is in the time, while its release comes after the
// clock has stopped.
double serial_run(int option, std::uint64_t n, const std::vector<int>& list) {
    if (option == 1) {
        sum_list numbers;
        return bench::timed_serial_sum(n, numbers);
    }
    if (option == 2) return bench::timed_serial_primes(list);
    // From empty lists, as the demonstration's first run.
    even_odd_prime_items fresh;
    return bench::timed_serial_even_odd_primes(fresh);
}

// The child's side of the benchmark: runs one option serially, then in parallel on each thread
// count, and prints a line of times for each set. With option 3, 9 runs and counts 1,2,4 the lines
// are "serial", "longest", "1 ours", "2 ours" and "4 ours", nine times on each. The parallel runs
// come last, so the serial ones are measured before any scheduler of this function exists.
int steady(int option, std::uint64_t n, int runs, const std::vector<unsigned>& counts) {
    std::vector<int> list;
    if (option == 2) fill_shuffled(list);
    std::vector<double> serial;
    for (int r = 0; r < runs; ++r) {
        // Stands outside the timed part here and in the loops below, as each clock starts only
        // after it.
        bench::settle();
        serial.push_back(serial_run(option, n, list));
    }
    print_line("serial", serial);
    // Option 3's parallel runs, and each task alone, append into the storage
    // a first run reserved.
    even_odd_prime_items items;
    // This serial run is not timed: it is there to grow the lists that the later runs fill again.
    if (option == 3) {
        items.run_serially();
        std::vector<double> longest;
        // Times the three tasks one at a time and keeps the slowest of each round. Tasks of 10, 12
        // and 30 ms give 30, a figure to hold against a parallel run in which each task has a
        // thread to itself.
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
        // The calling thread makes up the count, so 4 threads means a pool of 3 and 1 thread a
        // pool of 0. A count has to be at least 1, since the subtraction is unsigned. `use` is
        // declared after `pool` and therefore ends before it, at the end of each count's runs.
        Concurrency::scheduler pool(threads - 1);
        Concurrency::scoped_scheduler use(pool);
        std::vector<double> ms;
        for (int r = 0; r < runs; ++r) {
            bench::settle();
            ms.push_back(option == 1   ? ours_sum(n)
                         : option == 2 ? ours_primes(list)
                                       : ours_tasks(items));
        }
        // The second word is the setting's name, and bench_computation looks our runs up under
        // exactly "ours".
        print_line(std::to_string(threads) + " ours", ms);
    }
    return 0;
}

// The driver -----------------------------------------------------------------

struct computation {
    std::string name;
    int option;
    // Option 1's upper limit; 0 for the other options, whose runs in this program do not read it.
    std::uint64_t n;
    // Runs of each setting and thread count in one child; --runs replaces it.
    int runs;
};

// A child: ours, or one peer build on one heap.
struct child_kind {
    std::string build;  // "ours", "O2", "O3"
    heap memory;
    // Without meaning when the build is "ours".
    peer who = peer::openmp;
    // OpenMP's labels as they were before oneTBB came in; oneTBB's named.
    std::string label() const {
        // Gives "O2" for OpenMP and "oneTBB O2" for oneTBB, each followed by the heap's suffix.
        // The serial runs are pooled under this text, so two different children must never share a
        // label.
        const std::string name = build != "ours" && who == peer::tbb ? "oneTBB " + build : build;
        return name + peer_settings::heap_suffix(memory);
    }
};

// A peer's fastest setting of a row: its runs and its name.
struct peer_best {
    std::vector<double> ms;
    // Empty until a setting has been chosen, which is how bench_computation knows that there is
    // nothing to compare with yet.
    std::string setting;
};

// The runs behind a table row, and the names of the peers' settings chosen.
struct row {
    // bench_computation fills the fields by position, so one added or moved here must be added or
    // moved in its initialiser too.
    std::string computation;
    unsigned threads;
    std::vector<double> serial;       // ours
    std::vector<double> peer_serial;  // the fastest peer build's
    // The label of that child, heap suffix included.
    std::string peer_serial_build;
    double fastest_serial_ms;  // median, of any build: the speedups' base
    std::vector<double> ours;
    // Indexed by the value of the peer enumeration, and printed in that order under fixed column
    // names.
    peer_best best[2];                 // [peer]: OpenMP, oneTBB
    std::vector<double> longest_task;  // option 3 only, else empty
};

// Powers of two below the CPU count, then the count itself, which therefore appears once even when
// it is a power of two: 6 CPUs give 1, 2, 4, 6 and 8 give 1, 2, 4, 8.
std::vector<unsigned> thread_counts(unsigned cpus) {
    std::vector<unsigned> counts;
    for (unsigned t = 1; t < cpus; t *= 2) counts.push_back(t);
    counts.push_back(cpus);
    return counts;
}

// Writes the counts as the COUNTS argument of --steady, such as "1,2,4", which the child takes
// apart again with bench::parse_counts.
std::string joined(const std::vector<unsigned>& counts) {
    std::string text;
    for (const unsigned c : counts) {
        if (!text.empty()) text += ',';
        text += std::to_string(c);
    }
    return text;
}

// Runs every child of `c` `rounds` times, each round in an order of its own
// from `order`, and makes its rows.
void bench_computation(const computation& c, int rounds, const std::vector<unsigned>& counts,
                       const std::vector<int>& cpus, const std::vector<heap>& heaps,
                       bench::timed_children& timed, bench::order_generator& order,
                       std::vector<row>& rows) {
    // Ours runs on glibc's malloc alone; a peer gets a child for each of its builds on each heap
    // that is both installed and offered for it.
    std::vector<child_kind> children = {{"ours", heap::glibc}};
    for (const peer who : peer_settings::peers) {
        for (const auto& build : peer_settings::builds) {
            for (const heap memory : heaps) {
                if (peer_settings::offered(who, memory)) children.push_back({build, memory, who});
            }
        }
    }
    // These containers live across the rounds, so the runs of a setting are pooled: 3 rounds of 9
    // runs make one set of 27, and the medians are taken over all of them.
    std::map<std::string, std::vector<double>> serial;  // by build
    // By threads, then peer (-1 for ours) and setting.
    std::map<std::pair<unsigned, std::pair<int, std::string>>, std::vector<double>> ms;
    std::vector<double> longest;
    const std::vector<std::string> args = {"--steady", std::to_string(c.option),
                                           std::to_string(c.n), std::to_string(c.runs),
                                           joined(counts)};
    for (int r = 0; r < rounds; ++r) {
        // Shuffles the order the last round left, drawing on a generator shared by all
        // computations. A seed therefore repeats the orders only with the same rounds and the same
        // set of children.
        std::shuffle(children.begin(), children.end(), order);
        for (const auto& kind : children) {
            const auto start = clock_type::now();
            const bool ours = kind.build == "ours";
            // Our child is this very program, started again with --steady; after the fork the link
            // still leads to the same executable.
            std::string program = "/proc/self/exe";
            std::vector<std::string> child_args = args;
            if (!ours) {
                program = bench::beside_this_program(peer_settings::program(kind.who, kind.build));
                // A peer's child gets one more argument, its settings joined by "/" because a
                // setting may itself hold a comma: "dynamic,8192" stays whole.
                std::string settings;
                for (const auto& setting : peer_settings::for_option(kind.who, c.option))
                    settings += (settings.empty() ? "" : "/") + setting;
                child_args.push_back(settings);
            }
            // The `false` leaves OMP_PROC_BIND unset. A child that fails ends the whole benchmark
            // inside this call, so the text below comes from a child that exited with 0.
            const std::string text = timed.run(program, child_args, cpus, {false, kind.memory},
                                               c.name + ", " + kind.label());
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);) {
                std::istringstream words(line);
                std::string head;
                words >> head;
                // Points at the set this line's figures belong to. Elements of a std::map stay
                // where they are when others are inserted, so the pointer holds while the line is
                // read.
                std::vector<double>* into = nullptr;
                if (head == "serial") {
                    into = &serial[kind.label()];
                } else if (head == "longest") {
                    into = &longest;
                } else {
                    std::string setting;
                    words >> setting;
                    // Ours gets -1, which the search for the fastest peer setting skips; it must
                    // stay negative, as the other values index row::best.
                    const int who = ours ? -1 : static_cast<int>(kind.who);
                    if (!ours) {
                        // Puts the heap's suffix after the setting instead of after the build: the
                        // label is taken as if on glibc's malloc, and the child's own suffix is
                        // added at the end.
                        child_kind named = kind;
                        named.memory = heap::glibc;
                        setting =
                            named.label() + " " + setting + peer_settings::heap_suffix(kind.memory);
                    }
                    into = &ms[{static_cast<unsigned>(std::stoul(head)), {who, setting}}];
                }
                // Takes the rest of the line as times, stopping at its end or at the first word
                // that is not a number.
                for (double v; words >> v;) into->push_back(v);
            }
            // Progress goes to standard error, which keeps the table on standard output whole. The
            // seconds include the warm run or wait before the child.
            std::fprintf(stderr, "%s, %s: %.0f s\n", c.name.c_str(), kind.label().c_str(),
                         ms_since(start) / 1000);
        }
    }
    // What the rows of this computation share, since serial runs do not depend on a thread count;
    // the 0 is replaced in each row. Looking ours up as "ours" relies on glibc's heap suffix being
    // empty. The fastest serial time starts from our own median.
    row base{c.name, 0, serial["ours"], {}, "", median(serial["ours"]), {}, {}, longest};
    double peer_serial_ms = 0;
    // Finds two figures: the lowest median of any build, ours included, and the lowest among the
    // peers alone. With ours at 100 ms, "O2" at 90 and "oneTBB O3" at 95, the speedups' base is 90
    // and the peer's serial run is that of "O2". On a tie the label that sorts first stays.
    for (const auto& [build, values] : serial) {
        const double v = median(values);
        base.fastest_serial_ms = std::min(base.fastest_serial_ms, v);
        if (build != "ours" && (base.peer_serial_build.empty() || v < peer_serial_ms)) {
            peer_serial_ms = v;
            base.peer_serial = values;
            base.peer_serial_build = build;
        }
    }
    for (const unsigned threads : counts) {
        row r = base;
        r.threads = threads;
        r.ours = ms[{threads, {-1, "ours"}}];
        // Each row picks its peers' settings anew, so one schedule may stand for OpenMP at 2
        // threads and another at 8. The lowest median of the pooled runs wins, and on a tie the
        // name that sorts first.
        for (const auto& [key, values] : ms) {
            const auto& [who, setting] = key.second;
            if (key.first != threads || who < 0) continue;
            peer_best& b = r.best[who];
            if (b.setting.empty() || median(values) < median(b.ms)) b = {values, setting};
        }
        rows.push_back(r);
    }
}

// A row's figures: each set of its runs summarised, the medians' ratios, the
// widest spread and whether a set fell into two modes.
struct row_figures {
    explicit row_figures(const row& r)
        : serial(bench::summarise(r.serial)),
          peer_serial(bench::summarise(r.peer_serial)),
          ours(bench::summarise(r.ours)),
          best{bench::summarise(r.best[0].ms), bench::summarise(r.best[1].ms)},
          longest(bench::summarise(r.longest_task)) {
        // The row's spread is that of its least steady set, not an average: sets at 1.05, 1.10 and
        // 1.30 give 1.30. A single set with two modes marks the whole row.
        for (const auto* s : {&serial, &peer_serial, &ours, &best[0], &best[1], &longest}) {
            spread = std::max(spread, s->spread());
            two_modes = two_modes || s->two_modes;
        }
    }
    // Members are initialised in the order declared here, and `spread` and `two_modes` have their
    // starting values before the constructor's loop reads them.
    bench::run_summary serial, peer_serial, ours, best[2], longest;
    double spread = 0;
    bool two_modes = false;
};

// Prints the table for people, as Markdown, with the medians of the pooled runs. With a fastest
// serial time of 100 ms, ours at 25 and OpenMP at 20, the row shows 4.00 and 5.00 as speedups and
// 1.25 as ours/OpenMP; a ratio below 1 means that ours took less time.
void print(const std::vector<row>& rows, unsigned cpus, const std::string& date) {
    std::printf(
        "\n%u CPUs, %s; medians of each setting's runs (fastest-slowest), ms. serial:\n"
        "ours, and the fastest peer build's own serial run; OpenMP, oneTBB: that peer's\n"
        "fastest setting for the row; x = the fastest serial of any build / parallel;\n"
        "ratio = ours / that peer; spread: the widest slowest / fastest of the row.\n\n",
        cpus, date.c_str());
    // The printf calls in the loop fill these 15 columns between them: six, then one for each
    // peer, then seven. A new column has to go into the header, the rule under it and the matching
    // call.
    std::printf(
        "| computation | threads | serial ms | peer serial ms | ours/serial | ours ms "
        "| OpenMP ms | oneTBB ms | ours x | OpenMP x | oneTBB x | ours/OpenMP | ours/oneTBB "
        "| longest | spread |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : rows) {
        const row_figures f(r);
        const double ours = f.ours.all.median;
        // The "ours/serial" figure is our serial median over the fastest peer build's, so it
        // compares the serial code alone, with no threads involved.
        std::printf("| %s%s | %u | %s | %s (%s) | %.2f | %s |", r.computation.c_str(),
                    f.two_modes ? (std::string(" ") + bench::two_modes_mark).c_str() : "",
                    r.threads, bench::describe(f.serial).c_str(),
                    bench::describe(f.peer_serial).c_str(), r.peer_serial_build.c_str(),
                    f.serial.all.median / f.peer_serial.all.median,
                    bench::describe(f.ours).c_str());
        for (int p = 0; p < 2; ++p)
            std::printf(" %s (%s) |", bench::describe(f.best[p]).c_str(),
                        r.best[p].setting.c_str());
        // The "longest" cell stays blank for options 1 and 2, which have no such runs.
        std::printf(" %.2f | %.2f | %.2f | %.2f | %.2f | %s | %s |\n", r.fastest_serial_ms / ours,
                    r.fastest_serial_ms / f.best[0].all.median,
                    r.fastest_serial_ms / f.best[1].all.median, ours / f.best[0].all.median,
                    ours / f.best[1].all.median,
                    r.longest_task.empty() ? "" : bench::describe(f.longest).c_str(),
                    bench::describe_spread(f.spread).c_str());
    }
    // Explains the suffixes in the settings' names, and is printed whether or not the libraries
    // were found.
    std::printf(
        "\n+huge: GLIBC_TUNABLES=%s.\n+jemalloc: LD_PRELOAD=%s with MALLOC_CONF=%s.\n"
        "+tbbmalloc: LD_PRELOAD=%s with %s=1.\n",
        peer_settings::huge_pages_tunable, peer_settings::jemalloc_library,
        peer_settings::jemalloc_conf, peer_settings::tbbmalloc_library,
        peer_settings::tbbmalloc_huge_pages);
}

// A CSV field in quotes: settings such as "dynamic,8192" hold commas.
std::string quoted(const std::string& text) { return '"' + text + '"'; }

// Writes the same figures for programs to read, replacing a file already at `path`. The first line
// starts with "#" and is not part of the table, so a reader has to skip it. Numbers have the
// stream's default six significant digits: 1234.5678 ms is written as 1234.57.
void write_csv(const std::vector<row>& rows, unsigned cpus, const std::string& date,
               const std::string& path) {
    std::ofstream csv(path);
    csv << "# " << cpus << " CPUs, " << date << "\n";
    // The names must keep the order of the values written below. "ratio" is ours over OpenMP; the
    // oneTBB columns stand together at the end, with "tbb_ratio" for theirs.
    csv << "computation,threads,serial_ms,ours_ms,openmp_ms,ours_speedup,openmp_speedup,ratio,"
           "longest_task_ms,openmp_setting,peer_serial_ms,peer_serial_build,ours_min_ms,"
           "ours_max_ms,openmp_min_ms,openmp_max_ms,spread,two_modes,tbb_ms,tbb_speedup,"
           "tbb_ratio,tbb_setting,tbb_min_ms,tbb_max_ms\n";
    for (const auto& r : rows) {
        const row_figures f(r);
        const auto& omp = f.best[0].all;
        const auto& tbb = f.best[1].all;
        csv << quoted(r.computation) << ',' << r.threads << ',' << f.serial.all.median << ','
            << f.ours.all.median << ',' << omp.median << ','
            << r.fastest_serial_ms / f.ours.all.median << ',' << r.fastest_serial_ms / omp.median
            << ',' << f.ours.all.median / omp.median << ',' << f.longest.all.median << ','
            << quoted(r.best[0].setting) << ',' << f.peer_serial.all.median << ','
            << quoted(r.peer_serial_build) << ',' << f.ours.all.min << ',' << f.ours.all.max << ','
            << omp.min << ',' << omp.max << ',' << f.spread << ',' << (f.two_modes ? 1 : 0) << ','
            << tbb.median << ',' << r.fastest_serial_ms / tbb.median << ','
            << f.ours.all.median / tbb.median << ',' << quoted(r.best[1].setting) << ',' << tbb.min
            << ',' << tbb.max << '\n';
    }
}

// The date in UTC, so it can differ from the local one around midnight. The text takes ten
// characters and a terminator, which fit the buffer.
std::string today() {
    const std::time_t now = std::time(nullptr);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", std::gmtime(&now));
    return text;
}

// A number of up to 19 digits fits std::uint64_t, whose largest value is about 1.8e19, so
// std::stoull can convert it without overflow.
bool number(const std::string& text) { return bench::digits(text, 19); }

}  // namespace

// Plays both parts: with --steady it is the measured child and returns at once, otherwise it is
// the driver that starts the children, gathers their runs and prints the results.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<unsigned> counts;
    // Only a complete and valid set of five arguments counts as a child's call. Anything else
    // starting with --steady goes on to the loop below, which refuses it with status 2.
    if (args.size() == 5 && args[0] == "--steady" &&
        (args[1] == "1" || args[1] == "2" || args[1] == "3") && number(args[2]) &&
        number(args[3]) && std::stoi(args[3]) > 0 && bench::parse_counts(args[4], counts)) {
        return steady(args[1][0] - '0', std::stoull(args[2]), std::stoi(args[3]), counts);
    }
    int rounds = 1;
    // 0 means that each computation keeps the number of runs in its own table entry.
    int runs = 0;
    // Optional rather than 0 by default, so that 0 can be given as a seed.
    std::optional<std::uint64_t> seed;
    unsigned warm_mib = bench::default_warm_mib;
    std::string csv_path;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // At most three digits, so std::stoi cannot overflow; with the tests for more than 0
        // below, --rounds and --runs take 1 to 999. A missing or unfit value falls through to the
        // last branch, which names the option itself.
        const bool small_number =
            i + 1 < args.size() && number(args[i + 1]) && args[i + 1].size() < 4;
        if (args[i] == "--help" || args[i] == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (args[i] == "--rounds" && small_number && std::stoi(args[i + 1]) > 0) {
            rounds = std::stoi(args[++i]);
        } else if (args[i] == "--runs" && small_number && std::stoi(args[i + 1]) > 0) {
            runs = std::stoi(args[++i]);
        } else if (args[i] == "--seed" && i + 1 < args.size() && number(args[i + 1])) {
            seed = std::stoull(args[++i]);
        } else if (args[i] == "--warm-mib" && i + 1 < args.size() && number(args[i + 1]) &&
                   args[i + 1].size() <= 7) {
            // 0 is accepted and turns the warm runs off. Seven digits, at most 9,999,999, fit an
            // unsigned.
            warm_mib = static_cast<unsigned>(std::stoul(args[++i]));
        } else if (args[i][0] != '-' && csv_path.empty()) {
            // Only one file name is taken; a second is refused as a bad argument.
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
    const std::uint64_t order_seed = seed.value_or(bench::fresh_seed());
    bench::order_generator order(order_seed);
    // One object serves all children, so that its report at the end covers every warm run of the
    // benchmark.
    bench::timed_children timed(warm_mib);
    const std::vector<heap> heaps = bench::heaps_available();
    // The seed is printed before the first measured child, so the order can be repeated even when
    // the benchmark stops halfway.
    std::printf("Seed %llu: the order of every round's children (--seed %llu repeats it).\n",
                static_cast<unsigned long long>(order_seed),
                static_cast<unsigned long long>(order_seed));
    if (warm_mib > 0) {
        std::printf(
            "Before every child the warm program touches and frees %u MiB on the same CPUs,\n"
            "so that each meets memory just used and freed (docs/benchmarks.md).\n",
            warm_mib);
    } else {
        std::printf("No warm runs: each child meets memory as the one before left it.\n");
    }
    if (std::find(heaps.begin(), heaps.end(), heap::jemalloc) == heaps.end())
        std::printf("jemalloc is not installed here: no +jemalloc children.\n");
    if (std::find(heaps.begin(), heaps.end(), heap::tbbmalloc) == heaps.end())
        std::printf("oneTBB's allocator is not installed here: no +tbbmalloc children.\n");
    std::fflush(stdout);
    const std::vector<computation> computations = {
        {"option 1 (N=1e9)", 1, 1'000'000'000, 5},
        {"option 1 (N=1e8)", 1, 100'000'000, 9},
        {"option 2", 2, 0, 21},
        {"option 3", 3, 0, 9},
    };
    std::vector<row> rows;
    // Each entry is copied, so that --runs can replace its count while the table stays constant.
    for (auto c : computations) {
        if (runs > 0) c.runs = runs;
        bench_computation(c, rounds, counts_all, cpus, heaps, timed, order, rows);
    }
    // Reached only when every child has succeeded: a failure ends the process earlier, with no
    // table and no CSV file.
    print(rows, cpu_count, date);
    std::printf("\n%s\n%s\n", bench::two_modes_footnote().c_str(), timed.warm_report().c_str());
    if (!csv_path.empty()) write_csv(rows, cpu_count, date, csv_path);
    return 0;
}
