// Each demonstration as the program runs it, in a fresh process per run: the
// runtime's threads made at start, one serial run, then the first parallel run
// of the process, on workers that slept through the serial run. Ours is set
// beside OpenMP with each schedule a user of it would pick for that work; the
// best of them, per row and in the same run, is the one compared with.
//
// The driver starts one child per run, alternating the runtimes, on the whole
// CPU set and on CPUs 0-3 and 0-1, each also with one CPU of the set kept busy
// by another process. Every child checks its answers and fails on a wrong one.
#include <dirent.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <omp.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_support.h"
#include "bench/openmp_kernels.h"
#include "demos/demos.h"
#include "demos/kernels.h"
#include "parallel/parallel.h"

namespace {

constexpr const char* usage =
    "Usage: first_run [--runs N] [--options LIST] [--sets LIST] [--no-load]\n"
    "       first_run --child OPTION RUNTIME\n"
    "\n"
    "Times each demonstration as the program runs it, one fresh process per run:\n"
    "threads made at start, a serial run, then the first parallel run. Prints,\n"
    "per option and CPU set, the median parallel milliseconds of our runtime and\n"
    "of each OpenMP schedule, and ours against the fastest of them.\n"
    "\n"
    "  --runs N        runs per runtime and row (default 11)\n"
    "  --options LIST  options to run, e.g. 1,2,3 (default)\n"
    "  --sets LIST     CPU sets: all, 4 (CPUs 0-3), 2 (CPUs 0-1); default all,4,2\n"
    "  --no-load       leave out the rows with one CPU kept busy\n"
    "  --child ...     one run in this process; prints serial ms, parallel ms,\n"
    "                  and the cores busy during the parallel run\n";

using bench::clock_type;
using bench::median;
using bench::ms_since;
using bench::wrong;

// CPU time, in nanoseconds, of every thread of this process so far.
std::uint64_t process_thread_ns() {
    std::uint64_t total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/schedstat");
        std::uint64_t ns = 0;
        if (stat >> ns) total += ns;
    }
    closedir(tasks);
    return total;
}

// Times one parallel run: wall milliseconds and the cores its threads kept busy.
struct timing {
    double ms;
    double cores;
};

template <typename Run>
timing time_parallel(Run run) {
    const std::uint64_t cpu_before = process_thread_ns();
    const auto start = clock_type::now();
    run();
    const double ms = ms_since(start);
    const double cpu_ms = static_cast<double>(process_thread_ns() - cpu_before) / 1e6;
    return {ms, cpu_ms / ms};
}

// Option 1 ---------------------------------------------------------------

constexpr std::uint64_t sum_n = 1'000'000'000;

void child_sum(const std::string& runtime) {
    sum_list serial_list;  // held through the parallel run, as in the program
    std::uint64_t serial_sum = 0;
    auto start = clock_type::now();
    accumulate_serially(sum_n, serial_sum, serial_list);
    const double serial_ms = ms_since(start);

    std::uint64_t sum = 0;
    std::uint64_t count = 0;
    timing t{};
    if (runtime == "ours") {
        Concurrency::combinable<std::uint64_t> sums(init_sum);
        Concurrency::combinable<sum_list> lists(init_list);
        t = time_parallel([&] {
            count = static_cast<std::uint64_t>(accumulate_in_parallel(sum_n, sums, lists));
        });
        sum = sums.combine(std::plus<std::uint64_t>());
    } else {
        t = time_parallel([&] { openmp_sum(sum_n, 0, runtime, sum, count); });
    }
    if (sum != serial_sum || count != serial_list.size()) wrong("option 1, " + runtime);
    std::printf("%.2f %.2f %.2f\n", serial_ms, t.ms, t.cores);
}

// Option 2 ---------------------------------------------------------------

void child_primes(const std::string& runtime) {
    std::vector<int> list;
    fill_shuffled(list);
    auto start = clock_type::now();
    const int serial = count_primes_serially(list);
    const double serial_ms = ms_since(start);
    int parallel = 0;
    timing t{};
    if (runtime == "ours") {
        Concurrency::combinable<int> counts(init_count);
        t = time_parallel([&] { count_primes_in_parallel(list, counts); });
        parallel = counts.combine(std::plus<int>());
    } else {
        t = time_parallel([&] { parallel = openmp_primes(list, 0, runtime); });
    }
    if (serial != 88'561 || parallel != serial) wrong("option 2, " + runtime);
    std::printf("%.2f %.2f %.2f\n", serial_ms, t.ms, t.cores);
}

// Option 3 ---------------------------------------------------------------

void child_even_odd_primes(const std::string& runtime) {
    even_odd_prime_items items;
    const auto check = [&items](const std::string& who) {
        if (items.even_sum != 6'250'002'500'000u || items.odd_sum != 6'250'000'000'000u ||
            items.even_list.size() != 2'500'000u || items.odd_list.size() != 2'500'000u ||
            items.prime_list.size() != 88'561u) {
            wrong("option 3, " + who);
        }
    };
    auto start = clock_type::now();
    items.evens();
    items.odds();
    items.primes();
    const double serial_ms = ms_since(start);
    check("serial");
    items.empty();
    const timing t = time_parallel([&] {
        if (runtime == "ours") {
            Concurrency::parallel_invoke(items.evens, items.odds, items.primes);
        } else {
            openmp_even_odd_primes(items, 0, runtime);
        }
    });
    check(runtime);
    std::printf("%.2f %.2f %.2f\n", serial_ms, t.ms, t.cores);
}

int child(const std::string& option, const std::string& runtime) {
    // The runtime's threads exist from the start, as in the program.
    if (runtime == "ours") {
        Concurrency::CurrentScheduler::Get();
    } else {
#pragma omp parallel
        {}
    }
    if (option == "1") {
        child_sum(runtime);
    } else if (option == "2") {
        child_primes(runtime);
    } else if (option == "3") {
        child_even_odd_primes(runtime);
    } else {
        std::fprintf(stderr, "first_run: no option %s\n", option.c_str());
        return 2;
    }
    return 0;
}

// The driver ---------------------------------------------------------------

struct sample {
    double serial_ms;
    double parallel_ms;
    double cores;
};

std::vector<int> cpus_of_process() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (unsigned c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) cpus.push_back(static_cast<int>(c));
    }
    return cpus;
}

void pin(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : cpus) CPU_SET(static_cast<unsigned>(c), &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Runs one child on `cpus` and reads its line.
std::optional<sample> run_child(const std::string& self, const std::string& option,
                                const std::string& runtime, const std::vector<int>& cpus) {
    int out[2];
    if (pipe(out) != 0) return std::nullopt;
    // "dynamic+bind": the dynamic schedule with OpenMP's threads bound to CPUs.
    const auto plus = runtime.find("+bind");
    const std::string name = runtime.substr(0, plus);
    const pid_t pid = fork();
    if (pid == 0) {
        pin(cpus);
        if (plus != std::string::npos) setenv("OMP_PROC_BIND", "close", 1);
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(self.c_str(), self.c_str(), "--child", option.c_str(), name.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    sample s{};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(text.c_str(), "%lf %lf %lf", &s.serial_ms, &s.parallel_ms, &s.cores) != 3) {
        std::fprintf(stderr, "first_run: option %s, %s failed\n", option.c_str(), runtime.c_str());
        std::exit(1);
    }
    return s;
}

// Another process spinning on one CPU while it lives.
class busy_cpu {
public:
    explicit busy_cpu(int cpu) {
        pid_ = fork();
        if (pid_ == 0) {
            pin({cpu});
            for (unsigned long spin = 0;; ++spin) asm volatile("" : "+r"(spin));
        }
    }
    ~busy_cpu() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    busy_cpu(const busy_cpu&) = delete;
    busy_cpu& operator=(const busy_cpu&) = delete;

private:
    pid_t pid_;
};

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
        parts.push_back(text.substr(start, comma - start));
    parts.push_back(text.substr(start));
    return parts;
}

int driver(const std::string& self, int runs, const std::vector<std::string>& options,
           const std::vector<std::string>& sets, bool with_load) {
    const std::vector<int> all = cpus_of_process();
    std::printf(
        "First parallel run of a fresh process, medians of %d runs each, alternating.\n"
        "ratio = ours / the fastest OpenMP schedule of the row; speedup = serial / ours;\n"
        "cores = CPU time of all threads / wall time, during our parallel run.\n\n",
        runs);
    std::printf(
        "| option | CPUs | serial ms | ours ms | OpenMP best ms | ratio | speedup | cores "
        "| every OpenMP schedule, ms |\n|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& option : options) {
        // Each schedule as it is, and with OpenMP's threads bound to CPUs.
        std::vector<std::string> others =
            option == "3" ? openmp_task_constructs : openmp_loop_schedules;
        for (std::size_t k = 0, plain = others.size(); k < plain; ++k)
            others.push_back(others[k] + "+bind");
        for (const auto& set : sets) {
            std::vector<int> cpus = all;
            if (set != "all")
                cpus.resize(std::min(all.size(), static_cast<std::size_t>(std::stoi(set))));
            for (const bool loaded : {false, true}) {
                if (loaded && !with_load) continue;
                std::optional<busy_cpu> load;
                if (loaded) load.emplace(cpus.front());
                std::vector<std::string> runtimes = {"ours"};
                runtimes.insert(runtimes.end(), others.begin(), others.end());
                std::map<std::string, std::vector<double>> ms;
                std::vector<double> serial;
                std::vector<double> cores;
                for (int r = 0; r < runs; ++r) {
                    // Alternate the order, so that no runtime always follows another.
                    std::rotate(runtimes.begin(), runtimes.begin() + 1, runtimes.end());
                    for (const auto& runtime : runtimes) {
                        const auto s = run_child(self, option, runtime, cpus);
                        ms[runtime].push_back(s->parallel_ms);
                        if (runtime == "ours") {
                            serial.push_back(s->serial_ms);
                            cores.push_back(s->cores);
                        }
                    }
                }
                std::string best = others.front();
                std::string every;
                for (const auto& o : others) {
                    if (median(ms[o]) < median(ms[best])) best = o;
                    char cell[64];
                    std::snprintf(cell, sizeof cell, "%s%s %.1f", every.empty() ? "" : ", ",
                                  o.c_str(), median(ms[o]));
                    every += cell;
                }
                const std::string label = std::to_string(cpus.size()) + (loaded ? ", 1 busy" : "");
                std::printf("| %s | %s | %.1f | %.2f | %.2f (%s) | %.2f | %.2f | %.1f | %s |\n",
                            option.c_str(), label.c_str(), median(serial), median(ms["ours"]),
                            median(ms[best]), best.c_str(), median(ms["ours"]) / median(ms[best]),
                            median(serial) / median(ms["ours"]), median(cores), every.c_str());
                std::fflush(stdout);
            }
        }
    }
    std::printf(
        "\n+bind: OMP_PROC_BIND=close. 1 busy: another process spins on the set's first CPU.\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "--child") return child(args[1], args[2]);
    int runs = 11;
    std::vector<std::string> options = {"1", "2", "3"};
    std::vector<std::string> sets = {"all", "4", "2"};
    bool with_load = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--help" || args[i] == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (args[i] == "--runs" && has_value) {
            runs = std::max(1, std::atoi(args[++i].c_str()));
        } else if (args[i] == "--options" && has_value) {
            options = split(args[++i]);
        } else if (args[i] == "--sets" && has_value) {
            sets = split(args[++i]);
        } else if (args[i] == "--no-load") {
            with_load = false;
        } else {
            std::fprintf(stderr, "first_run: unknown argument '%s'\n%s", args[i].c_str(), usage);
            return 2;
        }
    }
    return driver("/proc/self/exe", runs, options, sets, with_load);
}
