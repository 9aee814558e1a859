// Small helpers the benchmark programs share, drivers and children alike:
// timing, the known answers, and stopping at a wrong one. Medians come with
// the CPU time from instruments/cpu_time.h, which the instruments share.
#pragma once

#include <sys/resource.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "instruments/cpu_time.h"

namespace bench {

using clock_type = std::chrono::steady_clock;

inline double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// A benchmark that computes a wrong answer measures nothing: it stops.
[[noreturn]] inline void wrong(const std::string& what) {
    std::fprintf(stderr, "WRONG ANSWER: %s\n", what.c_str());
    std::exit(1);
}

inline void expect(bool ok, const std::string& what) {
    if (!ok) wrong(what);
}

// Lets the threads of either runtime go to sleep before the next run (OpenMP's
// spin for about 8 ms here, ours for 1), so that every run starts as the
// program's parallel run does: with the workers asleep.
inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// Option 1's answer for 1 to n: the sum and the count of the multiples of seven.
inline std::uint64_t multiples_of_seven(std::uint64_t n) { return n / 7; }
inline std::uint64_t sum_of_multiples_of_seven(std::uint64_t n) {
    const std::uint64_t k = n / 7;  // 7 (1 + ... + k); fits for every n benchmarked
    return k % 2 == 0 ? 7 * (k / 2) * (k + 1) : 7 * k * ((k + 1) / 2);
}

// Option 2's answer: the numbers of 1 to 500,000 that pass is_prime.
inline constexpr int primes_passing = 88'561;

// One timed run: wall milliseconds and the cores its threads kept busy.
struct timing {
    double ms;
    double cores;
};

template <typename Run>
timing time_run(Run run) {
    const double cpu_before = threads_cpu_ms();
    const auto start = clock_type::now();
    run();
    const double ms = ms_since(start);
    const double cpu_ms = threads_cpu_ms() - cpu_before;
    return {ms, cpu_ms / ms};
}

// What the process has used so far, by the system's count: page faults, CPU
// time in user code and in the kernel, and context switches.
struct process_usage {
    long faults;
    double user_ms;
    double system_ms;
    long voluntary_switches;
    long involuntary_switches;
};

inline process_usage usage_now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return {u.ru_minflt + u.ru_majflt, ms(u.ru_utime), ms(u.ru_stime), u.ru_nvcsw, u.ru_nivcsw};
}

// One line of a probe run: its time, what the process used meanwhile, and
// the per-thread lists' lengths: how many, the shortest and the longest.
inline void print_probe_line(int run, double ms, const process_usage& before,
                             const process_usage& after, std::vector<std::size_t> lengths) {
    std::sort(lengths.begin(), lengths.end());
    const std::size_t shortest = lengths.empty() ? 0 : lengths.front();
    const std::size_t longest = lengths.empty() ? 0 : lengths.back();
    std::printf(
        "%d %.2f %ld %.1f %.1f %ld %ld %zu %zu %zu %.2f\n", run, ms, after.faults - before.faults,
        after.user_ms - before.user_ms, after.system_ms - before.system_ms,
        after.voluntary_switches - before.voluntary_switches,
        after.involuntary_switches - before.involuntary_switches, lengths.size(), shortest, longest,
        static_cast<double>(longest) / static_cast<double>(shortest > 0 ? shortest : 1));
    std::fflush(stdout);
}

inline constexpr const char* probe_header =
    "run ms faults user_ms sys_ms vcsw ivcsw lists shortest longest longest/shortest\n";

// Whether `text` is one to `most` decimal digits.
inline bool digits(const std::string& text, std::size_t most) {
    return !text.empty() && text.size() <= most &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

// "1,2,4" as numbers; false on anything else.
inline bool parse_counts(const std::string& text, std::vector<unsigned>& counts) {
    counts.clear();
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(start, end - start);
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos ||
            part.size() > 4)
            return false;
        counts.push_back(static_cast<unsigned>(std::stoul(part)));
        if (counts.back() == 0) return false;
        start = end + 1;
    }
    return !counts.empty();
}

}  // namespace bench
