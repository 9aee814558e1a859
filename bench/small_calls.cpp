// A library user's many small calls: the same cheap loop (a[i] = a[i] * 3 + i
// on 64-bit values) called many times in a row over 10^3 to 10^6 indices,
// parallel_invoke of three short functions called many times in a row, calls
// made now and then after the threads have gone quiet, and two such programs
// at once on the same CPUs. Ours beside OpenMP (schedule(static), with and
// without OMP_PROC_BIND=close; sections or tasks) and oneTBB (its affinity,
// static and auto partitioners; parallel_invoke), each runtime in a process of
// its own, each program built at -O2 and at -O3 (small_calls_O2,
// small_calls_O3), the fastest setting of each picked in the same run. The
// serial loop, on one thread, is the yardstick for what the work itself costs.
//
// A child warms up for a moment, then times batches of calls and prints the
// median time per call of its batches; the driver runs every setting in fresh
// processes, rounds in an order shuffled from a seed, and reports the median
// and range of the children's figures. Every child checks what its calls
// computed against a serial replay of sampled indices.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <omp.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include "bench/bench_support.h"
#include "bench/driver.h"
#include "bench/run_summary.h"
#include "parallel/parallel.h"

namespace {

constexpr const char* usage =
    "Usage: small_calls [--sets LIST] [--runs N] [--seed N] [--scenarios LIST]\n"
    "       small_calls --child RUNTIME SETTING SCENARIO SIZE [PERIOD_MS]\n"
    "\n"
    "Times many small parallel calls in a row, per call, ours against OpenMP and\n"
    "oneTBB at their best settings, each runtime in fresh processes of its own,\n"
    "each program at -O2 and -O3. Scenarios: loop (10^3 to 10^6 indices of\n"
    "a[i] = a[i] * 3 + i, calls back to back), invoke (parallel_invoke of three\n"
    "functions over a third of 3,000 to 300,000 indices each), quiet (a loop of\n"
    "10^5 indices every 10 and every 100 ms, the threads gone quiet between),\n"
    "shared (two programs at once on the same CPUs, loops of 10^4 and 10^6).\n"
    "\n"
    "  --sets LIST       CPU sets, each \"all\" or CPUs and ranges joined by '+'\n"
    "                    (default all,0-3)\n"
    "  --runs N          fresh processes per setting (default 3)\n"
    "  --seed N          the seed of the runs' order (default: a fresh one, printed)\n"
    "  --scenarios LIST  any of loop,invoke,quiet,shared (default all four)\n"
    "  --child ...       one measurement in this process: RUNTIME ours, openmp, tbb\n"
    "                    or serial; SETTING - (ours, serial), static (OpenMP\n"
    "                    loops), sections or tasks (OpenMP invoke), affinity, static\n"
    "                    or auto (oneTBB loops), invoke (oneTBB); or ours_blocks with\n"
    "                    1, 4 or 16: ours over that many blocks a thread, each block\n"
    "                    one body call (not compared: for profiling); prints the median\n"
    "                    us per call, the fastest batch's, the cores busy and the\n"
    "                    context switches per 1000 calls\n";

using bench::clock_type;
using clock_us = std::chrono::duration<double, std::micro>;

// The work -------------------------------------------------------------------

// One index of the loop; every runtime's body is this.
inline void step(std::uint64_t* a, std::uint64_t i) { a[i] = a[i] * 3 + i; }

// One runtime's call over [0, n) of `a`, or its parallel_invoke of three
// thirds of it.
struct runner {
    virtual ~runner() = default;
    virtual void loop(std::uint64_t* a, std::uint64_t n) = 0;
    virtual void invoke(std::uint64_t* a, std::uint64_t n) = 0;
};

// A third of [0, n): the k-th function of the invoke scenario.
inline void third(std::uint64_t* a, std::uint64_t n, std::uint64_t k) {
    const std::uint64_t last = n * (k + 1) / 3;
    for (std::uint64_t i = n * k / 3; i < last; ++i) step(a, i);
}

struct serial_runner final : runner {
    void loop(std::uint64_t* a, std::uint64_t n) override {
        for (std::uint64_t i = 0; i < n; ++i) step(a, i);
    }
    void invoke(std::uint64_t* a, std::uint64_t n) override {
        for (std::uint64_t k = 0; k < 3; ++k) third(a, n, k);
    }
};

struct ours_runner final : runner {
    ours_runner() { Concurrency::CurrentScheduler::Get(); }
    void loop(std::uint64_t* a, std::uint64_t n) override {
        Concurrency::parallel_for(std::uint64_t{0}, n, [a](std::uint64_t i) { step(a, i); });
    }
    void invoke(std::uint64_t* a, std::uint64_t n) override {
        Concurrency::parallel_invoke([a, n] { third(a, n, 0); }, [a, n] { third(a, n, 1); },
                                     [a, n] { third(a, n, 2); });
    }
};

// Ours, with the user cutting the range into `per_thread` blocks a thread
// and making each block one body call: what ours costs when it has a few
// pieces to hand out instead of one or a few indices per piece. Not one of
// the settings compared; for finding where ours' time goes.
struct ours_blocks_runner final : runner {
    explicit ours_blocks_runner(unsigned per_thread)
        : blocks(Concurrency::CurrentScheduler::Get()->concurrency() * per_thread) {}
    void loop(std::uint64_t* a, std::uint64_t n) override {
        const std::uint64_t count = blocks;
        Concurrency::parallel_for(std::uint64_t{0}, count, [a, n, count](std::uint64_t b) {
            const std::uint64_t last = n * (b + 1) / count;
            for (std::uint64_t i = n * b / count; i < last; ++i) step(a, i);
        });
    }
    void invoke(std::uint64_t* a, std::uint64_t n) override { loop(a, n); }
    std::uint64_t blocks;
};

struct openmp_runner final : runner {
    explicit openmp_runner(std::string setting) : tasks(setting == "tasks") {
#pragma omp parallel
        {}
    }
    void loop(std::uint64_t* a, std::uint64_t n) override {
        const auto count = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(static)
        for (std::int64_t i = 0; i < count; ++i) step(a, static_cast<std::uint64_t>(i));
    }
    void invoke(std::uint64_t* a, std::uint64_t n) override {
        if (tasks) {
#pragma omp parallel
#pragma omp single
            {
#pragma omp task
                third(a, n, 0);
#pragma omp task
                third(a, n, 1);
                third(a, n, 2);
#pragma omp taskwait
            }
        } else {
#pragma omp parallel sections
            {
#pragma omp section
                third(a, n, 0);
#pragma omp section
                third(a, n, 1);
#pragma omp section
                third(a, n, 2);
            }
        }
    }
    bool tasks;
};

struct tbb_runner final : runner {
    explicit tbb_runner(std::string how) : setting(std::move(how)) {
        // Every worker made before the timing, as the other runtimes' are.
        const int n = oneapi::tbb::this_task_arena::max_concurrency();
        std::atomic<int> arrived{0};
        const auto until = clock_type::now() + std::chrono::milliseconds(200);
        oneapi::tbb::parallel_for(
            0, n,
            [&](int) {
                arrived.fetch_add(1);
                while (arrived.load() < n && clock_type::now() < until) {
                }
            },
            oneapi::tbb::simple_partitioner());
    }
    void loop(std::uint64_t* a, std::uint64_t n) override {
        const auto body = [a](const oneapi::tbb::blocked_range<std::uint64_t>& r) {
            for (std::uint64_t i = r.begin(); i != r.end(); ++i) step(a, i);
        };
        const oneapi::tbb::blocked_range<std::uint64_t> range(0, n);
        if (setting == "affinity") {
            oneapi::tbb::parallel_for(range, body, affinity);  // remembers where chunks ran
        } else if (setting == "static") {
            oneapi::tbb::parallel_for(range, body, oneapi::tbb::static_partitioner());
        } else {
            oneapi::tbb::parallel_for(range, body, oneapi::tbb::auto_partitioner());
        }
    }
    void invoke(std::uint64_t* a, std::uint64_t n) override {
        oneapi::tbb::parallel_invoke([a, n] { third(a, n, 0); }, [a, n] { third(a, n, 1); },
                                     [a, n] { third(a, n, 2); });
    }
    std::string setting;
    oneapi::tbb::affinity_partitioner affinity;
};

// The child -------------------------------------------------------------------

struct child_args {
    std::string runtime;
    std::string setting;
    std::string scenario;  // loop, invoke, quiet
    std::uint64_t size = 0;
    unsigned period_ms = 0;  // quiet only
};

std::unique_ptr<runner> make_runner(const child_args& c) {
    if (c.runtime == "ours") return std::make_unique<ours_runner>();
    if (c.runtime == "ours_blocks")
        return std::make_unique<ours_blocks_runner>(static_cast<unsigned>(std::stoul(c.setting)));
    if (c.runtime == "openmp") return std::make_unique<openmp_runner>(c.setting);
    if (c.runtime == "tbb") return std::make_unique<tbb_runner>(c.setting);
    return std::make_unique<serial_runner>();
}

// What `calls` calls leave in a[i] that started as i: v = 3 v + i each call
// (the invoke scenario runs every index once a call too).
std::uint64_t replayed(std::uint64_t i, std::uint64_t calls) {
    std::uint64_t v = i;
    for (std::uint64_t c = 0; c < calls; ++c) v = v * 3 + i;
    return v;
}

int child(const child_args& c) {
    std::vector<std::uint64_t> a(c.size);
    for (std::uint64_t i = 0; i < c.size; ++i) a[i] = i;
    const std::unique_ptr<runner> run = make_runner(c);
    std::uint64_t calls = 0;
    const auto call = [&] {
        if (c.scenario == "invoke") {
            run->invoke(a.data(), c.size);
        } else {
            run->loop(a.data(), c.size);
        }
        ++calls;
    };
    std::vector<double> us;  // per call: of each batch, or of each quiet call
    // The timed stretch's start, after the warm-up.
    bench::process_usage before_usage{};
    clock_type::time_point before{};
    std::uint64_t timed_calls = 0;
    if (c.scenario == "quiet") {
        // Each call after the threads have had `period_ms` with nothing to do.
        const unsigned count = c.period_ms >= 100 ? 20 : 100;
        call();
        before_usage = bench::usage_now();
        before = clock_type::now();
        for (unsigned k = 0; k < count; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.period_ms));
            const auto start = clock_type::now();
            call();
            us.push_back(clock_us(clock_type::now() - start).count());
        }
        timed_calls = count;
    } else {
        // A warm-up of 0.3 s, then batches of 0.1 s each, by the clock: two
        // programs started together then overlap for their whole time,
        // however slow their calls are.
        const auto calls_for = [&](std::chrono::milliseconds length) {
            const auto start = clock_type::now();
            std::uint64_t made = 0;
            for (; clock_type::now() - start < length; ++made) call();
            return std::pair{made, clock_us(clock_type::now() - start).count()};
        };
        calls_for(std::chrono::milliseconds(300));
        before_usage = bench::usage_now();
        before = clock_type::now();
        for (int b = 0; b < 9; ++b) {
            const auto [made, took_us] = calls_for(std::chrono::milliseconds(100));
            us.push_back(took_us / static_cast<double>(made));
            timed_calls += made;
        }
    }
    const double wall_ms = bench::ms_since(before);
    const bench::process_usage after_usage = bench::usage_now();
    // Sampled indices, the first and last among them, against a serial replay.
    for (std::uint64_t k = 0; k <= 64; ++k) {
        const std::uint64_t i = (c.size - 1) * k / 64;
        if (a[i] != replayed(i, calls))
            bench::wrong(c.runtime + " " + c.setting + " " + c.scenario + " at index " +
                         std::to_string(i));
    }
    std::printf("%.3f %.3f %.2f %.1f\n", median(us), *std::min_element(us.begin(), us.end()),
                (after_usage.user_ms + after_usage.system_ms - before_usage.user_ms -
                 before_usage.system_ms) /
                    wall_ms,
                1000.0 *
                    static_cast<double>(
                        after_usage.voluntary_switches + after_usage.involuntary_switches -
                        before_usage.voluntary_switches - before_usage.involuntary_switches) /
                    static_cast<double>(timed_calls));
    return 0;
}

// The driver -----------------------------------------------------------------

// A way to run a scenario: a runtime, its setting, the build, and OpenMP's binding.
struct setting {
    std::string runtime;  // ours, openmp, tbb, serial
    std::string how;      // the child's SETTING
    std::string build;    // O2, O3
    bool bind = false;

    std::string label() const {
        std::string name = runtime == "openmp" ? "OpenMP" : runtime == "tbb" ? "oneTBB" : runtime;
        if (how != "-") name += " " + how;
        return name + " " + build + (bind ? " +bind" : "");
    }
};

std::vector<setting> settings_of(const std::string& scenario) {
    std::vector<setting> all;
    const bool invoke = scenario == "invoke";
    for (const char* build : {"O2", "O3"}) {
        all.push_back({"ours", "-", build});
        for (const std::string& how : invoke ? std::vector<std::string>{"sections", "tasks"}
                                             : std::vector<std::string>{"static"}) {
            all.push_back({"openmp", how, build, false});
            all.push_back({"openmp", how, build, true});
        }
        for (const std::string& how : invoke
                                          ? std::vector<std::string>{"invoke"}
                                          : std::vector<std::string>{"affinity", "static", "auto"})
            all.push_back({"tbb", how, build});
    }
    // The work alone, on one thread: the yardstick (shared runs no yardstick).
    if (scenario != "shared") all.push_back({"serial", "-", "O3"});
    return all;
}

// One child's line.
struct sample {
    double us;
    double fastest_us;
    double cores;
    double switches;
};

sample parse(const std::string& text, const std::string& what) {
    sample s{};
    if (std::sscanf(text.c_str(), "%lf %lf %lf %lf", &s.us, &s.fastest_us, &s.cores, &s.switches) !=
        4) {
        std::fprintf(stderr, "benchmark stopped: %s printed \"%s\"\n", what.c_str(), text.c_str());
        std::exit(1);
    }
    return s;
}

struct options {
    std::vector<std::string> sets = {"all", "0-3"};
    std::vector<std::string> scenarios = {"loop", "invoke", "quiet", "shared"};
    int runs = 3;
    std::optional<std::uint64_t> seed;
};

// The runs of every setting of one table row, by label.
struct row_runs {
    std::map<std::string, std::vector<double>> us, cores, switches;
};

std::string cell(const std::vector<double>& values, int decimals = 1) {
    return bench::describe(bench::summarise(values), decimals);
}

// The fastest setting of `runtime` in a row, by median.
const setting* fastest(const std::vector<setting>& settings, row_runs& r,
                       const std::string& runtime) {
    const setting* best = nullptr;
    for (const auto& s : settings) {
        if (s.runtime != runtime) continue;
        if (best == nullptr || median(r.us[s.label()]) < median(r.us[best->label()])) best = &s;
    }
    return best;
}

void print_row(const std::string& head, const std::vector<setting>& settings, row_runs& r,
               unsigned threads) {
    const setting* ours = fastest(settings, r, "ours");
    const setting* omp = fastest(settings, r, "openmp");
    const setting* tbb = fastest(settings, r, "tbb");
    const setting* serial = fastest(settings, r, "serial");
    const double ours_us = median(r.us[ours->label()]);
    const double best_peer = std::min(median(r.us[omp->label()]), median(r.us[tbb->label()]));
    double spread = 0;
    for (const auto* s : {ours, omp, tbb})
        spread = std::max(spread, bench::summarise(r.us[s->label()]).spread());
    std::printf("| %s | %s (%s) | %s (%s) | %s (%s) | %.2f | %s | %s |", head.c_str(),
                cell(r.us[ours->label()]).c_str(), ours->build.c_str(),
                cell(r.us[omp->label()]).c_str(), omp->label().c_str(),
                cell(r.us[tbb->label()]).c_str(), tbb->label().c_str(), ours_us / best_peer,
                cell(r.cores[ours->label()]).c_str(), cell(r.switches[ours->label()]).c_str());
    if (serial != nullptr) {
        const double alone = median(r.us[serial->label()]);
        std::printf(" %.1f | %.1f |", alone, alone / threads);
    }
    std::printf(" %s |\n", bench::describe_spread(spread).c_str());
    std::fflush(stdout);
}

std::vector<std::string> child_args_of(const setting& s, const std::string& scenario,
                                       std::uint64_t size, unsigned period_ms) {
    std::vector<std::string> args = {"--child", s.runtime, s.how,
                                     scenario == "shared" ? "loop" : scenario,
                                     std::to_string(size)};
    if (scenario == "quiet") args.push_back(std::to_string(period_ms));
    return args;
}

// A row of a scenario: every setting, `runs` fresh processes each, in rounds
// shuffled from `order`.
void run_row(const options& o, bench::order_generator& order, const std::vector<int>& cpus,
             const std::string& scenario, std::uint64_t size, unsigned period_ms,
             const std::string& head) {
    std::vector<setting> settings = settings_of(scenario);
    row_runs r;
    for (int round = 0; round < o.runs; ++round) {
        std::shuffle(settings.begin(), settings.end(), order);
        for (const auto& s : settings) {
            const std::string program = bench::beside_this_program("small_calls_" + s.build);
            const std::vector<std::string> args = child_args_of(s, scenario, size, period_ms);
            const std::string what = scenario + " " + std::to_string(size) + ", " + s.label();
            std::vector<std::string> outputs;
            if (scenario == "shared") {
                outputs = bench::run_children_together({{program, args}, {program, args}}, cpus,
                                                       {s.bind, {}}, what);
            } else {
                outputs.push_back(bench::run_child(program, args, cpus, {s.bind, {}}, what));
            }
            for (const auto& text : outputs) {
                const sample got = parse(text, what);
                r.us[s.label()].push_back(got.us);
                r.cores[s.label()].push_back(got.cores);
                r.switches[s.label()].push_back(got.switches);
            }
        }
    }
    // Sorted back, so the row's cells do not depend on the last round's order.
    std::sort(settings.begin(), settings.end(),
              [](const setting& a, const setting& b) { return a.label() < b.label(); });
    print_row(head, settings, r, static_cast<unsigned>(cpus.size()));
    std::string every;
    for (const auto& s : settings) {
        if (!every.empty()) every += "; ";
        every += s.label() + " " + cell(r.us[s.label()]);
    }
    std::fprintf(stderr, "  %s: %s\n", head.c_str(), every.c_str());
}

void table_head(const std::string& what, bool yardstick) {
    std::printf(
        "\n| %s | ours us | OpenMP us | oneTBB us | ours/best peer | ours cores | ours "
        "switches per 1000 calls |%s spread |\n|---|---|---|---|---|---|---|%s---|\n",
        what.c_str(), yardstick ? " serial us | serial / threads us |" : "",
        yardstick ? "---|---|" : "");
}

int driver(const options& o) {
    const std::vector<int> allowed = bench::cpus_of_process();
    const std::uint64_t seed = o.seed.value_or(bench::fresh_seed());
    bench::order_generator order(seed);
    std::printf(
        "Seed %llu: the order of every round's runs (--seed %llu repeats it).\n"
        "Per call, us: the median of each setting's %d fresh processes (fastest-slowest),\n"
        "each process's figure the median of its batches of calls (quiet: of its calls).\n"
        "Each runtime's fastest setting of the row; ours/best peer: against the faster\n"
        "of OpenMP's and oneTBB's. cores: CPU time / wall time of ours' process over its\n"
        "timed calls. serial: the loop on one thread; / threads: that over the set's CPUs.\n",
        static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed), o.runs);
    const auto start = clock_type::now();
    for (const auto& name : o.sets) {
        const std::vector<int> cpus = bench::parse_cpu_set(name, allowed);
        if (cpus.empty()) {
            std::fprintf(stderr, "small_calls: '%s' is not a CPU set this process may use\n",
                         name.c_str());
            return 2;
        }
        const std::string set = name + " (" + std::to_string(cpus.size()) + " CPUs)";
        const auto wanted = [&](const char* s) {
            return std::find(o.scenarios.begin(), o.scenarios.end(), s) != o.scenarios.end();
        };
        if (wanted("loop")) {
            std::printf("\nLoops called back to back, %s:\n", set.c_str());
            table_head("indices", true);
            for (const std::uint64_t n : {1'000u, 10'000u, 100'000u, 1'000'000u})
                run_row(o, order, cpus, "loop", n, 0, std::to_string(n));
        }
        if (wanted("invoke")) {
            std::printf("\nparallel_invoke of three functions called back to back, %s:\n",
                        set.c_str());
            table_head("indices in all", true);
            for (const std::uint64_t n : {3'000u, 30'000u, 300'000u})
                run_row(o, order, cpus, "invoke", n, 0, std::to_string(n));
        }
        if (wanted("quiet")) {
            std::printf("\nA loop of 100000 indices now and then, %s:\n", set.c_str());
            table_head("every", true);
            for (const unsigned period : {10u, 100u})
                run_row(o, order, cpus, "quiet", 100'000, period, std::to_string(period) + " ms");
        }
        if (wanted("shared")) {
            std::printf(
                "\nTwo programs at once on the same CPUs, each with a thread per CPU, loops\n"
                "called back to back; each cell pools both programs' figures, %s:\n",
                set.c_str());
            table_head("indices", false);
            for (const std::uint64_t n : {10'000u, 1'000'000u})
                run_row(o, order, cpus, "shared", n, 0, std::to_string(n));
        }
    }
    std::printf("\n%s\n+bind: OMP_PROC_BIND=close.\nWhole run: %.0f s.\n",
                bench::two_modes_footnote().c_str(), bench::ms_since(start) / 1000);
    return 0;
}

int refuse(const std::string& argument) {
    std::fprintf(stderr, "small_calls: bad argument '%s'; see --help\n", argument.c_str());
    return 2;
}

bool known_child(const child_args& c) {
    const bool loops = c.scenario == "loop" || c.scenario == "quiet";
    if (!loops && c.scenario != "invoke") return false;
    if (c.size == 0 || (c.scenario == "quiet") != (c.period_ms > 0)) return false;
    if (c.runtime == "ours" || c.runtime == "serial") return c.setting == "-";
    if (c.runtime == "ours_blocks")
        return loops && (c.setting == "1" || c.setting == "4" || c.setting == "16");
    if (c.runtime == "openmp")
        return loops ? c.setting == "static" : c.setting == "sections" || c.setting == "tasks";
    if (c.runtime == "tbb")
        return loops ? c.setting == "affinity" || c.setting == "static" || c.setting == "auto"
                     : c.setting == "invoke";
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if ((args.size() == 5 || args.size() == 6) && args[0] == "--child") {
        child_args c{args[1], args[2], args[3]};
        if (!bench::digits(args[4], 9)) return refuse(args[4]);
        c.size = std::stoull(args[4]);
        if (args.size() == 6) {
            if (!bench::digits(args[5], 5)) return refuse(args[5]);
            c.period_ms = static_cast<unsigned>(std::stoul(args[5]));
        }
        if (!known_child(c)) return refuse(args[1] + " " + args[2] + " " + args[3]);
        return child(c);
    }
    options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--sets" && has_value) {
            o.sets = bench::split(args[++i], ',');
        } else if (a == "--scenarios" && has_value) {
            o.scenarios = bench::split(args[++i], ',');
            for (const auto& s : o.scenarios) {
                if (s != "loop" && s != "invoke" && s != "quiet" && s != "shared")
                    return refuse(args[i]);
            }
        } else if (a == "--runs" && has_value) {
            if (!bench::digits(args[++i], 3) || std::stoi(args[i]) == 0) return refuse(args[i]);
            o.runs = std::stoi(args[i]);
        } else if (a == "--seed" && has_value) {
            if (!bench::digits(args[++i], 19)) return refuse(args[i]);
            o.seed = std::stoull(args[i]);
        } else {
            return refuse(a);
        }
    }
    return driver(o);
}
