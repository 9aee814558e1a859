// Each demonstration as the program runs it, in a fresh process per run: the
// runtime's threads made at start, one serial run, then the first parallel run
// of the process, on workers that slept through the serial run. Ours is set
// beside OpenMP and oneTBB as their users would get them at their best: built
// at -O2 and at -O3 (the programs openmp_O2, openmp_O3, tbb_O2 and tbb_O3),
// option 1's lists plain vectors, each OpenMP schedule with and without
// OMP_PROC_BIND=close and each oneTBB partitioner, on glibc's malloc with and
// without huge pages, on jemalloc preloaded and, for oneTBB, on its own
// allocator preloaded. The fastest setting of each peer in each row, in the
// same run, is the one compared with.
//
// So many settings take a screening pass first, a few runs of each; the best
// few of each peer then take the final pass, mixed with ours. Option 1's rows also
// show the machine's limit for its memory work alone. Every timed process
// follows the warm program, and the runs of a round go in a shuffled order,
// so that no setting meets memory in a state of its own (docs/benchmarks.md,
// "Method"). --trace-cost compares ours recording a trace with ours not, in
// the same way. Every child checks its answers, and a wrong one stops the
// benchmark.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "bench/bench_support.h"
#include "bench/demo_answers.h"
#include "bench/driver.h"
#include "bench/peer_settings.h"
#include "bench/run_summary.h"
#include "demos/demos.h"
#include "demos/kernels.h"
#include "parallel/parallel.h"

namespace {

constexpr const char* usage =
    "Usage: first_run [--runs N] [--screen-runs N] [--keep N] [--options LIST]\n"
    "                 [--sets LIST] [--no-load] [--seed N] [--warm-mib N] [--cold S]\n"
    "       first_run --trace-cost [--runs N] [--options LIST] [--sets LIST]\n"
    "                 [--seed N] [--warm-mib N]\n"
    "       first_run --child OPTION [--record] | --limit THREADS\n"
    "\n"
    "Times each demonstration as the program runs it, one fresh process per run:\n"
    "threads made at start, a serial run, then the first parallel run. Sets ours\n"
    "beside every setting of two peers: OpenMP (openmp_O2, openmp_O3; each\n"
    "schedule, option 3 sections or tasks, with and without OMP_PROC_BIND=close)\n"
    "and oneTBB (tbb_O2, tbb_O3; each partitioner, option 3 parallel_invoke or a\n"
    "task_group), on glibc's malloc, with GLIBC_TUNABLES=glibc.malloc.hugetlb=1,\n"
    "on jemalloc preloaded, and for oneTBB on its allocator preloaded, where\n"
    "installed. A screening pass runs every setting of a peer once, then the\n"
    "faster half of those still in, round by round; the fastest few of each peer\n"
    "then take the final pass with ours, whose medians and ranges make the table:\n"
    "ours against each peer's fastest, our serial run against the peers' own, and\n"
    "for option 1 the limit of its memory work alone. Every timed process follows\n"
    "the warm program; the runs of each round go in an order shuffled from the seed.\n"
    "\n"
    "  --runs N         final-pass runs per setting and row (default 11)\n"
    "  --screen-runs N  screening rounds per row (default 2)\n"
    "  --keep N         settings of each peer kept for the final pass (default 3)\n"
    "  --options LIST   options to run, e.g. 1,2,3 (default)\n"
    "  --sets LIST      CPU sets, each \"all\" or CPUs and ranges joined by '+'\n"
    "                   (default all,0-7,0-3,4-7,0-1, with --trace-cost all,0-3,\n"
    "                   less those this process may not use)\n"
    "  --no-load        leave out the rows with one CPU of the set kept busy by\n"
    "                   another process\n"
    "  --seed N         the seed of the runs' order (default: a fresh one, printed)\n"
    "  --warm-mib N     MiB the warm program touches before each timed process\n"
    "                   (default 6144; 0: no warm runs)\n"
    "  --cold S         no warm runs: each timed process waits S seconds first, so\n"
    "                   that the pages the one before freed have gone back to the\n"
    "                   host, and meets memory in its slow mode if it has one\n"
    "  --trace-cost     ours recording a trace, as --trace does, against ours not,\n"
    "                   runs mixed in the same way\n"
    "  --child OPTION   one run of ours in this process; prints serial ms,\n"
    "                   parallel ms, and the cores busy during the parallel run;\n"
    "                   with --record, both runs recorded as --trace records them\n"
    "  --limit THREADS  option 1's memory work alone on THREADS threads: prints\n"
    "                   0, its ms and the cores busy\n";

using bench::clock_type;
using bench::ms_since;
using bench::wrong;
using peer_settings::heap;
using peer_settings::peer;

constexpr std::uint64_t sum_n = 1'000'000'000;

void print_sample(double serial_ms, const bench::timing& t) {
    std::printf("%.2f %.2f %.2f\n", serial_ms, t.ms, t.cores);
}

// Our children ---------------------------------------------------------------

void child_sum() {
    sum_list serial_list;  // held through the parallel run, as in the program
    const double serial_ms = bench::timed_serial_sum(sum_n, serial_list);
    Concurrency::combinable<std::uint64_t> sums(init_sum);
    Concurrency::combinable<sum_list> lists(init_list);
    std::uint64_t count = 0;
    const bench::timing t = bench::time_run(
        [&] { count = static_cast<std::uint64_t>(accumulate_in_parallel(sum_n, sums, lists)); });
    if (sums.combine(std::plus<std::uint64_t>()) != bench::sum_of_multiples_of_seven(sum_n) ||
        count != serial_list.size())
        wrong("option 1, ours");
    print_sample(serial_ms, t);
}

void child_primes() {
    std::vector<int> list;
    fill_shuffled(list);
    const double serial_ms = bench::timed_serial_primes(list);
    Concurrency::combinable<int> counts(init_count);
    const bench::timing t = bench::time_run([&] { count_primes_in_parallel(list, counts); });
    if (counts.combine(std::plus<int>()) != bench::primes_passing) wrong("option 2, ours");
    print_sample(serial_ms, t);
}

void child_even_odd_primes() {
    even_odd_prime_items items;
    const double serial_ms = bench::timed_serial_even_odd_primes(items);
    items.clear();
    const bench::timing t = bench::time_run([&] { items.run_in_parallel(); });
    bench::check_even_odd_primes(items, "ours");
    print_sample(serial_ms, t);
}

int child(const std::string& option, bool record) {
    Concurrency::CurrentScheduler::Get();  // the threads exist from the start, as in the program
    // One recorder over both runs, as the program's --trace keeps one.
    std::optional<Concurrency::trace_recorder> recorder;
    if (record) recorder.emplace();
    if (option == "1") {
        child_sum();
    } else if (option == "2") {
        child_primes();
    } else if (option == "3") {
        child_even_odd_primes();
    } else {
        std::fprintf(stderr, "first_run: no option %s\n", option.c_str());
        return 2;
    }
    return 0;
}

// The limit of option 1's memory work ----------------------------------------

struct alignas(64) padded_list {
    sum_list list;
};

// Each thread appends its share of the multiples to a list of its own, as the
// program's lists are grown: a std::vector's push_back through the program's
// operator new, which this program links as the program does. No test of i:
// the stores, growths and page faults of option 1, none of its computation.
int limit(unsigned threads) {
    const std::uint64_t count = bench::multiples_of_seven(sum_n);
    // The program's parallel run meets memory just after its serial run grew
    // a list as long and freed the copies it outgrew; so does this one.
    sum_list serial;
    for (std::uint64_t j = 0; j < count; ++j) serial.push_back(7 * (j + 1));
    std::vector<padded_list> lists(threads);
    const auto share = [&](unsigned k) {
        sum_list& mine = lists[k].list;
        const std::uint64_t last = count * (k + 1) / threads;
        for (std::uint64_t j = count * k / threads; j < last; ++j) mine.push_back(7 * (j + 1));
    };
    // The threads are made first and sleep until the start, as a runtime's
    // do; like our workers, each has a CPU of its own when they fill the set
    // (the starting thread's is left to it), and has set up its allocator's
    // arena before it sleeps, so that neither is part of the time.
    std::vector<int> cpus = bench::cpus_of_process();
    if (cpus.size() == threads) {
        std::erase(cpus, sched_getcpu());
    } else {
        cpus.clear();
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> others;
    for (unsigned k = 1; k < threads; ++k) {
        others.emplace_back([&, k] {
            if (k - 1 < cpus.size()) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(static_cast<unsigned>(cpus[k - 1]), &one);
                sched_setaffinity(0, sizeof one, &one);
            }
            void* volatile block = std::malloc(256);
            std::free(block);
            go.wait(false);
            share(k);
        });
    }
    bench::settle();
    const bench::timing t = bench::time_run([&] {
        go = true;
        go.notify_all();
        share(0);
        for (auto& other : others) other.join();
    });
    std::uint64_t total = 0;
    std::uint64_t length = 0;
    for (const auto& own : lists) {
        for (const std::uint64_t v : own.list) total += v;
        length += own.list.size();
    }
    if (total != bench::sum_of_multiples_of_seven(sum_n) || length != count)
        wrong("option 1's memory work alone");
    print_sample(0, t);
    return 0;
}

// The driver -----------------------------------------------------------------

// A way to run an option: ours, ours recording, the memory work alone, or a
// peer's setting.
struct setting {
    std::string build;     // "ours", "ours recording", "limit", or a peer's build: "O2", "O3"
    std::string schedule;  // the peer's schedule, partitioner or construct; limit's thread count
    bool bind = false;
    heap memory = heap::glibc;
    peer who = peer::openmp;

    bool is_peer() const {
        return build != "ours" && build != "ours recording" && build != "limit";
    }
    // OpenMP's labels as they were before oneTBB came in; oneTBB's named.
    std::string peer_build() const {
        return who == peer::openmp ? build : std::string("oneTBB ") + build;
    }
    std::string label() const {
        if (build == "limit") return "limit " + schedule;
        if (!is_peer()) return build;
        return peer_build() + " " + schedule + (bind ? " +bind" : "") + heap_suffix(memory);
    }
    // The serial loop is the same for every schedule of a build.
    std::string serial_label() const {
        return is_peer() ? peer_build() + heap_suffix(memory) : build;
    }
};

struct sample {
    double serial_ms;
    double parallel_ms;
    double cores;
};

struct options {
    int runs = 11;
    int screen_runs = 2;
    int keep = 3;
    std::vector<std::string> option_list = {"1", "2", "3"};
    std::vector<std::string> sets = {"all", "0-7", "0-3", "4-7", "0-1"};
    bool sets_given = false;  // a default set this machine lacks is left out
    bool with_load = true;
    bool trace_cost = false;
    std::optional<std::uint64_t> seed;
    unsigned warm_mib = bench::default_warm_mib;
    unsigned cold_s = 0;
};

// What every row of a driver's run shares: how children are started and the
// order of each round's runs.
struct run_state {
    bench::timed_children children;
    bench::order_generator order;
    std::vector<heap> heaps;  // the peer children's
};

sample run(run_state& state, const setting& s, const std::string& option,
           const std::vector<int>& cpus) {
    std::string program = "/proc/self/exe";
    std::vector<std::string> args;
    if (s.build == "ours") {
        args = {"--child", option};
    } else if (s.build == "ours recording") {
        args = {"--child", option, "--record"};
    } else if (s.build == "limit") {
        args = {"--limit", s.schedule};
    } else {
        program = bench::beside_this_program(peer_settings::program(s.who, s.build));
        args = {"--first-run", option, s.schedule};
    }
    const std::string what = "option " + option + ", " + s.label();
    const std::string text = state.children.run(program, args, cpus, {s.bind, s.memory}, what);
    sample out{};
    if (std::sscanf(text.c_str(), "%lf %lf %lf", &out.serial_ms, &out.parallel_ms, &out.cores) !=
        3) {
        std::fprintf(stderr, "benchmark stopped: %s printed \"%s\"\n", what.c_str(), text.c_str());
        std::exit(1);
    }
    return out;
}

std::vector<setting> settings_of(peer who, int option, const std::vector<heap>& heaps) {
    std::vector<setting> all;
    for (const auto& build : peer_settings::builds) {
        for (const auto& schedule : peer_settings::for_option(who, option)) {
            for (const bool bind : {false, true}) {
                if (bind && !peer_settings::binds(who)) continue;
                for (const heap memory : heaps) {
                    if (peer_settings::offered(who, memory))
                        all.push_back({build, schedule, bind, memory, who});
                }
            }
        }
    }
    return all;
}

struct measured {
    std::map<std::string, std::vector<double>> parallel;  // by setting label
    std::map<std::string, std::vector<double>> serial;    // by serial label
    std::map<std::string, std::vector<double>> cores;     // by setting label
};

// `runs` rounds over `settings`, each in an order of its own from the seed, so
// that no setting keeps a neighbour or a place in the round.
void run_rounds(run_state& state, std::vector<setting> settings, int runs,
                const std::string& option, const std::vector<int>& cpus, measured& m) {
    for (int r = 0; r < runs; ++r) {
        std::shuffle(settings.begin(), settings.end(), state.order);
        for (const auto& s : settings) {
            const sample got = run(state, s, option, cpus);
            m.parallel[s.label()].push_back(got.parallel_ms);
            if (s.build != "limit") m.serial[s.serial_label()].push_back(got.serial_ms);
            m.cores[s.label()].push_back(got.cores);
        }
    }
}

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// The cells of one table row: each set of runs described, the widest spread
// among them, and whether any fell into two modes.
class row_cells {
public:
    std::string cell(const std::vector<double>& ms, int decimals = 1) {
        const bench::run_summary runs = bench::summarise(ms);
        spread_ = std::max(spread_, runs.spread());
        two_modes_ = two_modes_ || runs.two_modes;
        return bench::describe(runs, decimals);
    }
    std::string spread() const { return bench::describe_spread(spread_); }
    // The row's first cell, marked when a set of its runs fell into two modes.
    std::string marked(const std::string& first) const {
        return two_modes_ ? first + " " + bench::two_modes_mark : first;
    }

private:
    double spread_ = 0;
    bool two_modes_ = false;
};

std::string row_label(const std::string& set_name, const std::vector<int>& cpus, bool loaded) {
    return set_name + " (" + std::to_string(cpus.size()) + ")" + (loaded ? ", 1 busy" : "");
}

// The screen of one peer's settings for a row: every setting once, then
// rounds of the faster half of those still in; ranked by median. Returns the
// `keep` fastest, and adds the screen's medians to `note`: of those kept, then
// of those out, latest round first.
std::vector<setting> screen_peer(const options& o, run_state& state, peer who,
                                 const std::string& option, const std::vector<int>& cpus,
                                 measured& screen, std::string& note) {
    const auto by_screen = [&screen](const setting& a, const setting& b) {
        return median(screen.parallel[a.label()]) < median(screen.parallel[b.label()]);
    };
    std::vector<setting> in = settings_of(who, std::stoi(option), state.heaps);
    std::vector<std::vector<setting>> dropped;  // [r]: those out after round r + 1
    for (int r = 0; r < o.screen_runs; ++r) {
        if (r > 0) {
            std::stable_sort(in.begin(), in.end(), by_screen);
            const std::size_t stay =
                std::max((in.size() + 1) / 2, 2 * static_cast<std::size_t>(o.keep));
            dropped.emplace_back();
            if (stay < in.size()) {
                dropped.back().assign(in.begin() + static_cast<std::ptrdiff_t>(stay), in.end());
                in.resize(stay);
            }
        }
        run_rounds(state, in, 1, option, cpus, screen);
    }
    std::stable_sort(in.begin(), in.end(), by_screen);
    const auto kept = std::min<std::size_t>(static_cast<std::size_t>(o.keep), in.size());
    dropped.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(kept), in.end());
    in.resize(kept);

    const auto listed = [&screen](const std::vector<setting>& settings) {
        std::string text;
        for (const auto& s : settings) {
            if (!text.empty()) text += ", ";
            text += s.label() + format(" %.1f", median(screen.parallel[s.label()]));
        }
        return text;
    };
    note += std::string("; ") + peer_settings::name(who) + " kept " + listed(in);
    for (std::size_t r = dropped.size(); r-- > 0;) {
        if (dropped[r].empty()) continue;
        note += "; out after round " + std::to_string(r + 1) + ": " + listed(dropped[r]);
    }
    return in;
}

// One row: a CPU set, with or without a busy CPU. Prints the table line and
// returns the screening note.
std::string row(const options& o, run_state& state, const std::string& option,
                const std::string& set_name, const std::vector<int>& cpus, bool loaded) {
    const auto start = clock_type::now();
    std::optional<bench::busy_cpu> load;
    if (loaded) load.emplace(cpus.front());
    const std::string label = row_label(set_name, cpus, loaded);
    measured screen;
    std::string note = "option " + option + ", " + label;
    std::vector<std::vector<setting>> kept;  // per peer
    for (const peer who : peer_settings::peers)
        kept.push_back(screen_peer(o, state, who, option, cpus, screen, note));

    // The final pass: ours, the settings kept, and for option 1 the limit.
    std::vector<setting> final_settings = {{"ours", ""}};
    for (const auto& of_peer : kept)
        final_settings.insert(final_settings.end(), of_peer.begin(), of_peer.end());
    if (option == "1") {
        final_settings.push_back({"limit", std::to_string(cpus.size())});
        if (cpus.size() > 1) final_settings.push_back({"limit", "1"});
    }
    measured m;
    run_rounds(state, final_settings, o.runs, option, cpus, m);

    const auto runs_of = [&m](const setting& s) -> const std::vector<double>& {
        return m.parallel[s.label()];
    };
    const auto ms = [&](const setting& s) { return median(runs_of(s)); };
    const setting& ours_setting = final_settings.front();
    const double ours = ms(ours_setting);
    std::vector<const setting*> best;  // per peer
    std::string every;
    for (const auto& of_peer : kept) {
        const setting* fastest = nullptr;
        for (const setting& s : of_peer) {
            if (fastest == nullptr || ms(s) < ms(*fastest)) fastest = &s;
            if (!every.empty()) every += "; ";
            every += s.label() + " " + bench::describe(bench::summarise(runs_of(s)));
        }
        best.push_back(fastest);
    }
    // The serial runs of both passes, per build.
    for (const auto& [name, values] : screen.serial)
        m.serial[name].insert(m.serial[name].end(), values.begin(), values.end());
    const double ours_serial = median(m.serial["ours"]);
    std::string best_serial_name;
    double best_serial = 0;
    double fastest_serial = ours_serial;
    for (const auto& [name, values] : m.serial) {
        const double v = median(values);
        fastest_serial = std::min(fastest_serial, v);
        if (name == "ours") continue;
        if (best_serial_name.empty() || v < best_serial) {
            best_serial_name = name;
            best_serial = v;
        }
    }
    row_cells cells;
    const std::string serial_cell = cells.cell(m.serial["ours"]);
    const std::string peer_serial_cell = cells.cell(m.serial[best_serial_name]);
    const std::string ours_cell = cells.cell(runs_of(ours_setting), 2);
    std::string peer_cells;
    for (const setting* b : best) {
        if (b == nullptr) {
            peer_cells += " | |";
            continue;
        }
        peer_cells += ' ';
        peer_cells += cells.cell(runs_of(*b), 2);
        peer_cells += " (" + b->label() + ") |";
        peer_cells += format(" %.2f |", ours / ms(*b));
    }
    std::string limit_cells = " | |";
    if (option == "1") {
        const setting all_threads{"limit", std::to_string(cpus.size())};
        const setting one_thread{"limit", "1"};
        const std::string all_cell = cells.cell(runs_of(all_threads));
        const double limit_all = ms(all_threads);
        double limit_one = limit_all;
        std::string one_cell = all_cell;
        if (cpus.size() > 1) {
            one_cell = cells.cell(runs_of(one_thread));
            limit_one = ms(one_thread);
        }
        limit_cells = " " + all_cell + ", 1 thread " + one_cell + " |" +
                      format(" %.2f |", ours / std::min(limit_all, limit_one));
    }
    std::printf("| %s | %s | %s | %s (%s) | %.2f | %s |%s%s %.2f | %.1f | %s | %s |\n",
                cells.marked(option).c_str(), label.c_str(), serial_cell.c_str(),
                peer_serial_cell.c_str(), best_serial_name.c_str(), ours_serial / best_serial,
                ours_cell.c_str(), peer_cells.c_str(), limit_cells.c_str(), fastest_serial / ours,
                median(m.cores["ours"]), cells.spread().c_str(), every.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "option %s, %s: %.0f s\n", option.c_str(), label.c_str(),
                 ms_since(start) / 1000);
    return note;
}

// One row of the trace's cost: ours recording and ours not, mixed in rounds.
void trace_cost_row(const options& o, run_state& state, const std::string& option,
                    const std::string& set_name, const std::vector<int>& cpus) {
    const auto start = clock_type::now();
    const setting off{"ours", ""};
    const setting on{"ours recording", ""};
    measured m;
    run_rounds(state, {off, on}, o.runs, option, cpus, m);
    row_cells cells;
    const std::string off_cell = cells.cell(m.parallel[off.label()], 2);
    const std::string on_cell = cells.cell(m.parallel[on.label()], 2);
    const std::string serial_off_cell = cells.cell(m.serial[off.serial_label()]);
    const std::string serial_on_cell = cells.cell(m.serial[on.serial_label()]);
    std::printf("| %s | %s | %s | %s | %.2f | %s | %s | %.2f | %s |\n",
                cells.marked(option).c_str(), row_label(set_name, cpus, false).c_str(),
                off_cell.c_str(), on_cell.c_str(),
                median(m.parallel[on.label()]) / median(m.parallel[off.label()]),
                serial_off_cell.c_str(), serial_on_cell.c_str(),
                median(m.serial[on.serial_label()]) / median(m.serial[off.serial_label()]),
                cells.spread().c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "trace cost, option %s, %s: %.0f s\n", option.c_str(), set_name.c_str(),
                 ms_since(start) / 1000);
}

void print_method(const options& o, std::uint64_t seed) {
    std::printf("Seed %llu: the order of every round's runs (--seed %llu repeats it).\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    if (o.warm_mib > 0) {
        std::printf(
            "Before every timed process the warm program touches and frees %u MiB on the\n"
            "same CPUs, so that each meets memory just used and freed (docs/benchmarks.md).\n",
            o.warm_mib);
    } else if (o.cold_s > 0) {
        std::printf(
            "No warm runs: every timed process waits %u s first, so that the pages the one\n"
            "before freed have gone back to the host: memory as a fresh process meets it\n"
            "after a pause (its slow mode, where the machine has one).\n",
            o.cold_s);
    } else {
        std::printf("No warm runs: each process meets memory as the one before left it.\n");
    }
    std::printf(
        "Each cell: the median of its runs (fastest-slowest); spread: the widest\n"
        "slowest / fastest of the row.\n\n");
}

int driver(const options& o) {
    const std::vector<int> allowed = bench::cpus_of_process();
    std::vector<std::string> names;
    std::vector<std::vector<int>> sets;
    std::vector<std::string> wanted = o.sets;
    if (o.trace_cost && !o.sets_given) wanted = {"all", "0-3"};
    for (const auto& name : wanted) {
        std::vector<int> cpus = bench::parse_cpu_set(name, allowed);
        if (cpus.empty()) {
            std::fprintf(stderr, "first_run: '%s' is not a CPU set this process may use%s\n",
                         name.c_str(), o.sets_given ? "" : "; left out");
            if (o.sets_given) return 2;
            continue;
        }
        names.push_back(name);
        sets.push_back(cpus);
    }
    const std::uint64_t seed = o.seed.value_or(bench::fresh_seed());
    run_state state{bench::timed_children(o.warm_mib, o.cold_s), bench::order_generator(seed), {}};
    const auto start = clock_type::now();

    if (o.trace_cost) {
        std::printf(
            "What recording a trace costs ours: the first parallel run of a fresh process,\n"
            "with one trace recorder over both runs, as --trace keeps one (on), and without\n"
            "(off); %d runs of each, in rounds of the two in a shuffled order.\n",
            o.runs);
        print_method(o, seed);
        std::printf(
            "| option | CPUs | off ms | on ms | on/off | serial off ms | serial on ms "
            "| on/off | spread |\n"
            "|---|---|---|---|---|---|---|---|---|\n");
        for (const auto& option : o.option_list) {
            for (std::size_t k = 0; k < sets.size(); ++k)
                trace_cost_row(o, state, option, names[k], sets[k]);
        }
    } else {
        state.heaps = bench::heaps_available();
        const bool jemalloc =
            std::find(state.heaps.begin(), state.heaps.end(), heap::jemalloc) != state.heaps.end();
        std::printf(
            "First parallel run of a fresh process. Screening: every setting of a peer once,\n"
            "then %d more round(s) of the faster half of those still in. Final pass: %d\n"
            "runs each of ours and of the %d fastest of each peer's screen, in rounds.\n"
            "ours/OpenMP, ours/oneTBB: against that peer's fastest of the final pass. serial:\n"
            "ours, and the fastest of the peer builds' own serial runs (all runs of the row);\n"
            "ours/serial: ours against it. limit: option 1's memory work alone, on as many\n"
            "threads as the set has CPUs and on one. speedup: the fastest serial of any build\n"
            "/ ours. cores: CPU time of all our threads / wall time, during our parallel run.\n"
            "Ratios: of medians.\n",
            o.screen_runs - 1, o.runs, o.keep);
        print_method(o, seed);
        if (!jemalloc) std::printf("jemalloc is not installed here: no +jemalloc settings.\n\n");
        if (std::find(state.heaps.begin(), state.heaps.end(), heap::tbbmalloc) == state.heaps.end())
            std::printf("oneTBB's allocator is not installed here: no +tbbmalloc settings.\n\n");
        std::printf(
            "| option | CPUs | serial ms | peer serial ms | ours/serial | ours ms | OpenMP ms "
            "| ours/OpenMP | oneTBB ms | ours/oneTBB | limit ms | ours/limit | speedup | cores "
            "| spread | final pass, ms |\n"
            "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
        std::vector<std::string> notes;
        for (const auto& option : o.option_list) {
            for (std::size_t k = 0; k < sets.size(); ++k) {
                for (const bool loaded : {false, true}) {
                    if (loaded && !o.with_load) continue;
                    notes.push_back(row(o, state, option, names[k], sets[k], loaded));
                }
            }
        }
        std::printf(
            "\n+bind: OMP_PROC_BIND=close. +huge: GLIBC_TUNABLES=%s.\n"
            "+jemalloc: LD_PRELOAD=%s with MALLOC_CONF=%s.\n"
            "+tbbmalloc: LD_PRELOAD=%s with %s=1.\n",
            peer_settings::huge_pages_tunable, peer_settings::jemalloc_library,
            peer_settings::jemalloc_conf, peer_settings::tbbmalloc_library,
            peer_settings::tbbmalloc_huge_pages);
        if (o.with_load) std::printf("1 busy: another process spins on the set's first CPU.\n");
        std::printf("\nThe screen, medians of its runs (ms):\n");
        for (const auto& note : notes) std::printf("- %s\n", note.c_str());
    }
    std::printf("\n%s\n%s\n", bench::two_modes_footnote().c_str(),
                state.children.warm_report().c_str());
    std::printf("\nWhole run: %.0f s.\n", ms_since(start) / 1000);
    return 0;
}

bool positive(const std::string& text, int& value) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != text.npos)
        return false;
    value = std::stoi(text);
    return value > 0;
}

int refuse(const std::string& argument) {
    std::fprintf(stderr, "first_run: bad argument '%s'; see --help\n", argument.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if ((args.size() == 2 || (args.size() == 3 && args[2] == "--record")) && args[0] == "--child")
        return child(args[1], args.size() == 3);
    int threads = 0;
    if (args.size() == 2 && args[0] == "--limit")
        return positive(args[1], threads) ? limit(static_cast<unsigned>(threads)) : refuse(args[1]);
    options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--runs" && has_value) {
            if (!positive(args[++i], o.runs)) return refuse(args[i]);
        } else if (a == "--screen-runs" && has_value) {
            if (!positive(args[++i], o.screen_runs)) return refuse(args[i]);
        } else if (a == "--keep" && has_value) {
            if (!positive(args[++i], o.keep)) return refuse(args[i]);
        } else if (a == "--options" && has_value) {
            o.option_list = bench::split(args[++i], ',');
            for (const auto& option : o.option_list) {
                if (option != "1" && option != "2" && option != "3") return refuse(args[i]);
            }
        } else if (a == "--sets" && has_value) {
            o.sets = bench::split(args[++i], ',');
            o.sets_given = true;
        } else if (a == "--no-load") {
            o.with_load = false;
        } else if (a == "--trace-cost") {
            o.trace_cost = true;
        } else if (a == "--seed" && has_value) {
            if (!bench::digits(args[++i], 19)) return refuse(args[i]);
            o.seed = std::stoull(args[i]);
        } else if (a == "--warm-mib" && has_value) {
            if (!bench::digits(args[++i], 7)) return refuse(args[i]);
            o.warm_mib = static_cast<unsigned>(std::stoul(args[i]));
        } else if (a == "--cold" && has_value) {
            if (!bench::digits(args[++i], 4)) return refuse(args[i]);
            o.cold_s = static_cast<unsigned>(std::stoul(args[i]));
            o.warm_mib = 0;
        } else {
            return refuse(a);
        }
    }
    return driver(o);
}
