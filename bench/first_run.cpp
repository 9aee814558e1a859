// Each demonstration as the program runs it, in a fresh process per run: the
// runtime's threads made at start, one serial run, then the first parallel run
// of the process, on workers that slept through the serial run. Ours is set
// beside OpenMP as its users would get it at its best: built at -O2 and at -O3
// (the programs openmp_O2 and openmp_O3), option 1's lists plain vectors, each
// schedule with and without OMP_PROC_BIND=close and glibc's huge pages for
// malloc. The fastest OpenMP setting of each row, in the same run, is the one
// compared with.
//
// So many settings take a screening pass first, a few runs of each; the best
// few of it then take the final pass, alternating with ours. Option 1's rows
// also show the machine's limit for its memory work alone. Every child checks
// its answers, and a wrong one stops the benchmark.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/large_blocks.h"
#include "bench/bench_support.h"
#include "bench/demo_answers.h"
#include "bench/driver.h"
#include "bench/openmp_settings.h"
#include "demos/demos.h"
#include "demos/kernels.h"
#include "parallel/parallel.h"

namespace {

constexpr const char* usage =
    "Usage: first_run [--runs N] [--screen-runs N] [--keep N] [--options LIST]\n"
    "                 [--sets LIST] [--no-load]\n"
    "       first_run --child OPTION | --limit THREADS\n"
    "\n"
    "Times each demonstration as the program runs it, one fresh process per run:\n"
    "threads made at start, a serial run, then the first parallel run. Sets ours\n"
    "beside every OpenMP setting: builds openmp_O2 and openmp_O3, each schedule\n"
    "(option 3: sections, tasks), with and without OMP_PROC_BIND=close and\n"
    "GLIBC_TUNABLES=glibc.malloc.hugetlb=1. A screening pass runs every setting\n"
    "once, then the faster half of those still in, round by round; the fastest\n"
    "few then alternate with ours in the final pass, whose medians make the\n"
    "table: ours against the fastest of them, our serial run against the OpenMP\n"
    "builds' own, and for option 1 the limit of its memory work alone.\n"
    "\n"
    "  --runs N         final-pass runs per setting and row (default 11)\n"
    "  --screen-runs N  screening rounds per row (default 2)\n"
    "  --keep N         OpenMP settings kept for the final pass (default 3)\n"
    "  --options LIST   options to run, e.g. 1,2,3 (default)\n"
    "  --sets LIST      CPU sets, each \"all\" or CPUs and ranges joined by '+'\n"
    "                   (default all,0-7,0-3,4-7,0-1, less those this process\n"
    "                   may not use)\n"
    "  --no-load        leave out the rows with one CPU of the set kept busy by\n"
    "                   another process\n"
    "  --child OPTION   one run of ours in this process; prints serial ms,\n"
    "                   parallel ms, and the cores busy during the parallel run\n"
    "  --limit THREADS  option 1's memory work alone on THREADS threads: prints\n"
    "                   0, its ms and the cores busy\n";

using bench::clock_type;
using bench::ms_since;
using bench::wrong;

constexpr std::uint64_t sum_n = 1'000'000'000;

void print_sample(double serial_ms, const bench::timing& t) {
    std::printf("%.2f %.2f %.2f\n", serial_ms, t.ms, t.cores);
}

// Our children ---------------------------------------------------------------

void child_sum() {
    sum_list serial_list;  // held through the parallel run, as in the program
    std::uint64_t serial_sum = 0;
    const auto start = clock_type::now();
    accumulate_serially(sum_n, serial_sum, serial_list);
    const double serial_ms = ms_since(start);
    if (serial_sum != bench::sum_of_multiples_of_seven(sum_n) ||
        serial_list.size() != bench::multiples_of_seven(sum_n))
        wrong("option 1, serial");

    Concurrency::combinable<std::uint64_t> sums(init_sum);
    Concurrency::combinable<sum_list> lists(init_list);
    std::uint64_t count = 0;
    const bench::timing t = bench::time_run(
        [&] { count = static_cast<std::uint64_t>(accumulate_in_parallel(sum_n, sums, lists)); });
    if (sums.combine(std::plus<std::uint64_t>()) != serial_sum || count != serial_list.size())
        wrong("option 1, ours");
    print_sample(serial_ms, t);
}

void child_primes() {
    std::vector<int> list;
    fill_shuffled(list);
    const auto start = clock_type::now();
    const int serial = count_primes_serially(list);
    const double serial_ms = ms_since(start);
    Concurrency::combinable<int> counts(init_count);
    const bench::timing t = bench::time_run([&] { count_primes_in_parallel(list, counts); });
    if (serial != bench::primes_passing || counts.combine(std::plus<int>()) != serial)
        wrong("option 2, ours");
    print_sample(serial_ms, t);
}

void child_even_odd_primes() {
    even_odd_prime_items items;
    const auto start = clock_type::now();
    items.evens();
    items.odds();
    items.primes();
    const double serial_ms = ms_since(start);
    bench::check_even_odd_primes(items, "serial");
    items.clear();
    const bench::timing t = bench::time_run(
        [&] { Concurrency::parallel_invoke(items.evens, items.odds, items.primes); });
    bench::check_even_odd_primes(items, "ours");
    print_sample(serial_ms, t);
}

int child(const std::string& option) {
    Concurrency::CurrentScheduler::Get();  // the threads exist from the start, as in the program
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

// A list of multiples on 2 MiB-aligned memory advised for huge pages, grown by
// doubling with a copy, as the lists of ours.
class mapped_list {
public:
    mapped_list() = default;
    mapped_list(const mapped_list&) = delete;
    mapped_list& operator=(const mapped_list&) = delete;
    ~mapped_list() {
        if (data_ != nullptr) large_blocks::unmap(data_, capacity_ * sizeof *data_);
    }

    // Appends 7 (j + 1) for each j from first to last, without a test: the
    // stores, copies and page faults of option 1, none of its computation.
    void append_multiples(std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t j = first; j < last;) {
            if (size_ == capacity_) grow();
            const std::uint64_t n = std::min<std::uint64_t>(last - j, capacity_ - size_);
            std::uint64_t* out = data_ + size_;
            for (std::uint64_t k = 0; k < n; ++k) out[k] = 7 * (j + k + 1);
            size_ += n;
            j += n;
        }
    }

    std::uint64_t size() const { return size_; }
    std::uint64_t sum() const {
        std::uint64_t total = 0;
        for (std::uint64_t k = 0; k < size_; ++k) total += data_[k];
        return total;
    }

private:
    void grow() {
        const std::size_t capacity =
            capacity_ == 0 ? large_blocks::huge_page / sizeof *data_ : 2 * capacity_;
        auto* fresh = static_cast<std::uint64_t*>(large_blocks::map(capacity * sizeof *data_));
        if (data_ != nullptr) {
            std::memcpy(fresh, data_, size_ * sizeof *data_);
            large_blocks::unmap(data_, capacity_ * sizeof *data_);
        }
        data_ = fresh;
        capacity_ = capacity;
    }

    std::uint64_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

struct alignas(64) padded_mapped_list {
    mapped_list list;
};

int limit(unsigned threads) {
    const std::uint64_t count = bench::multiples_of_seven(sum_n);
    std::vector<padded_mapped_list> lists(threads);
    const auto share = [&](unsigned k) {
        lists[k].list.append_multiples(count * k / threads, count * (k + 1) / threads);
    };
    // The threads are made first and sleep until the start, as a runtime's do.
    std::atomic<bool> go{false};
    std::vector<std::thread> others;
    for (unsigned k = 1; k < threads; ++k) {
        others.emplace_back([&, k] {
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
        total += own.list.sum();
        length += own.list.size();
    }
    if (total != bench::sum_of_multiples_of_seven(sum_n) || length != count)
        wrong("option 1's memory work alone");
    print_sample(0, t);
    return 0;
}

// The driver -----------------------------------------------------------------

// A way to run an option: ours, the memory work alone, or an OpenMP setting.
struct setting {
    std::string build;     // "ours", "limit", or an OpenMP build: "O2", "O3"
    std::string schedule;  // OpenMP's schedule or construct; limit's thread count
    bool bind = false;
    bool huge_pages = false;

    bool openmp() const { return build != "ours" && build != "limit"; }
    std::string label() const {
        if (!openmp()) return build == "ours" ? build : "limit " + schedule;
        return build + " " + schedule + (bind ? " +bind" : "") + (huge_pages ? " +huge" : "");
    }
    // The serial loop is the same for every schedule of a build.
    std::string serial_label() const {
        return openmp() ? build + (huge_pages ? " +huge" : "") : build;
    }
};

struct sample {
    double serial_ms;
    double parallel_ms;
    double cores;
};

sample run(const setting& s, const std::string& option, const std::vector<int>& cpus) {
    std::string program = "/proc/self/exe";
    std::vector<std::string> args;
    if (s.build == "ours") {
        args = {"--child", option};
    } else if (s.build == "limit") {
        args = {"--limit", s.schedule};
    } else {
        program = bench::beside_this_program("openmp_" + s.build);
        args = {"--first-run", option, s.schedule};
    }
    const std::string what = "option " + option + ", " + s.label();
    const std::string text = bench::run_child(program, args, cpus, {s.bind, s.huge_pages}, what);
    sample out{};
    if (std::sscanf(text.c_str(), "%lf %lf %lf", &out.serial_ms, &out.parallel_ms, &out.cores) !=
        3) {
        std::fprintf(stderr, "benchmark stopped: %s printed \"%s\"\n", what.c_str(), text.c_str());
        std::exit(1);
    }
    return out;
}

std::vector<setting> openmp_settings_of(int option) {
    std::vector<setting> all;
    for (const auto& build : openmp_settings::builds) {
        for (const auto& schedule : openmp_settings::for_option(option)) {
            for (const bool bind : {false, true}) {
                for (const bool huge : {false, true}) all.push_back({build, schedule, bind, huge});
            }
        }
    }
    return all;
}

struct measured {
    std::map<std::string, std::vector<double>> parallel;  // by setting label
    std::map<std::string, std::vector<double>> serial;    // by serial label
    std::vector<double> cores;                            // ours
};

// `runs` rounds over `settings`, the order turned by one each round so that no
// setting always follows another.
void run_rounds(std::vector<setting> settings, int runs, const std::string& option,
                const std::vector<int>& cpus, measured& m) {
    for (int r = 0; r < runs; ++r) {
        std::rotate(settings.begin(), settings.begin() + 1, settings.end());
        for (const auto& s : settings) {
            const sample got = run(s, option, cpus);
            m.parallel[s.label()].push_back(got.parallel_ms);
            if (s.build != "limit") m.serial[s.serial_label()].push_back(got.serial_ms);
            if (s.build == "ours") m.cores.push_back(got.cores);
        }
    }
}

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

struct options {
    int runs = 11;
    int screen_runs = 2;
    int keep = 3;
    std::vector<std::string> option_list = {"1", "2", "3"};
    std::vector<std::string> sets = {"all", "0-7", "0-3", "4-7", "0-1"};
    bool sets_given = false;  // a default set this machine lacks is left out
    bool with_load = true;
};

// One row: a CPU set, with or without a busy CPU. Prints the table line and
// returns the screening note.
std::string row(const options& o, const std::string& option, const std::string& set_name,
                const std::vector<int>& cpus, bool loaded) {
    const auto start = clock_type::now();
    std::optional<bench::busy_cpu> load;
    if (loaded) load.emplace(cpus.front());
    const std::string label =
        set_name + " (" + std::to_string(cpus.size()) + ")" + (loaded ? ", 1 busy" : "");
    measured screen;

    // Screening: every OpenMP setting once, then rounds of the faster half of
    // those still in, each round in the order reversed; ranked by median.
    const std::vector<setting> all = openmp_settings_of(std::stoi(option));
    const auto by_screen = [&screen = screen](const setting& a, const setting& b) {
        return bench::median(screen.parallel[a.label()]) <
               bench::median(screen.parallel[b.label()]);
    };
    std::vector<setting> in = all;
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
        std::vector<setting> order = in;
        if (r % 2 != 0) std::reverse(order.begin(), order.end());
        run_rounds(order, 1, option, cpus, screen);
    }
    std::stable_sort(in.begin(), in.end(), by_screen);
    const auto kept = std::min<std::size_t>(static_cast<std::size_t>(o.keep), in.size());
    dropped.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(kept), in.end());

    // The final pass: ours, the settings kept, and for option 1 the limit.
    std::vector<setting> final_settings = {{"ours", ""}};
    final_settings.insert(final_settings.end(), in.begin(),
                          in.begin() + static_cast<std::ptrdiff_t>(kept));
    if (option == "1") {
        final_settings.push_back({"limit", std::to_string(cpus.size())});
        if (cpus.size() > 1) final_settings.push_back({"limit", "1"});
    }
    measured m;
    run_rounds(final_settings, o.runs, option, cpus, m);

    const auto ms = [&m](const setting& s) { return bench::median(m.parallel[s.label()]); };
    const double ours = ms(final_settings.front());
    const setting* best = nullptr;
    std::string every;
    for (std::size_t k = 1; k <= kept; ++k) {
        const setting& s = final_settings[k];
        if (best == nullptr || ms(s) < ms(*best)) best = &s;
        if (!every.empty()) every += ", ";
        every += s.label() + format(" %.1f", ms(s));
    }
    // The serial runs of both passes, per build.
    for (const auto& [name, values] : screen.serial)
        m.serial[name].insert(m.serial[name].end(), values.begin(), values.end());
    const double ours_serial = bench::median(m.serial["ours"]);
    std::string best_serial_name;
    double best_serial = 0;
    double fastest_serial = ours_serial;
    for (const auto& [name, values] : m.serial) {
        const double v = bench::median(values);
        fastest_serial = std::min(fastest_serial, v);
        if (name == "ours") continue;
        if (best_serial_name.empty() || v < best_serial) {
            best_serial_name = name;
            best_serial = v;
        }
    }
    std::string limit_cells = " | |";
    if (option == "1") {
        const double limit_all = ms({"limit", std::to_string(cpus.size())});
        const double limit_one = cpus.size() > 1 ? ms({"limit", "1"}) : limit_all;
        limit_cells = format(" %.1f", limit_all) + format(", 1 thread %.1f |", limit_one) +
                      format(" %.2f |", ours / std::min(limit_all, limit_one));
    }
    std::printf(
        "| %s | %s | %.1f | %.1f (%s) | %.2f | %.2f | %.2f (%s) | %.2f |%s %.2f | %.1f | %s |\n",
        option.c_str(), label.c_str(), ours_serial, best_serial, best_serial_name.c_str(),
        ours_serial / best_serial, ours, ms(*best), best->label().c_str(), ours / ms(*best),
        limit_cells.c_str(), fastest_serial / ours, bench::median(m.cores), every.c_str());
    std::fflush(stdout);

    // The screen's medians: of those kept, then of those out, latest round first.
    const auto listed = [&screen = screen](auto first, auto last) {
        std::string text;
        for (auto s = first; s != last; ++s) {
            if (!text.empty()) text += ", ";
            text += s->label() + format(" %.1f", bench::median(screen.parallel[s->label()]));
        }
        return text;
    };
    std::string note = "option " + option + ", " + label + ": kept " +
                       listed(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(kept));
    for (std::size_t r = dropped.size(); r-- > 0;) {
        if (dropped[r].empty()) continue;
        note += "; out after round " + std::to_string(r + 1) + ": " +
                listed(dropped[r].begin(), dropped[r].end());
    }
    std::fprintf(stderr, "option %s, %s: %.0f s\n", option.c_str(), label.c_str(),
                 ms_since(start) / 1000);
    return note;
}

int driver(const options& o) {
    const std::vector<int> allowed = bench::cpus_of_process();
    std::vector<std::string> names;
    std::vector<std::vector<int>> sets;
    for (const auto& name : o.sets) {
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
    const auto start = clock_type::now();
    std::printf(
        "First parallel run of a fresh process. Screening: every OpenMP setting once,\n"
        "then %d more round(s) of the faster half of those still in. Final pass: medians\n"
        "of %d runs each of ours and of the %d fastest of the screen, alternating.\n"
        "ours/OpenMP: against the fastest of the final pass. serial: ours, and the fastest\n"
        "of the OpenMP builds' own serial loops (all runs of the row); ours/serial: ours\n"
        "against it. limit: option 1's memory work alone, on as many threads as the set\n"
        "has CPUs and on one. speedup: the fastest serial of any build / ours. cores: CPU\n"
        "time of all our threads / wall time, during our parallel run.\n\n",
        o.screen_runs - 1, o.runs, o.keep);
    std::printf(
        "| option | CPUs | serial ms | OpenMP serial ms | ours/serial | ours ms | OpenMP ms "
        "| ours/OpenMP | limit ms | ours/limit | speedup | cores | final pass, ms |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::vector<std::string> notes;
    for (const auto& option : o.option_list) {
        for (std::size_t k = 0; k < sets.size(); ++k) {
            for (const bool loaded : {false, true}) {
                if (loaded && !o.with_load) continue;
                notes.push_back(row(o, option, names[k], sets[k], loaded));
            }
        }
    }
    std::printf(
        "\n+bind: OMP_PROC_BIND=close. +huge: GLIBC_TUNABLES=%s. 1 busy: another\n"
        "process spins on the set's first CPU.\n\nThe screen, medians of its runs (ms):\n",
        openmp_settings::huge_pages_tunable);
    for (const auto& note : notes) std::printf("- %s\n", note.c_str());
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
    if (args.size() == 2 && args[0] == "--child") return child(args[1]);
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
        } else {
            return refuse(a);
        }
    }
    return driver(o);
}
