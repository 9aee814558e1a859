// The demonstrations' parallel computations as a user of OpenMP would write
// them, built into each OpenMP program with that program's flags: option 1
// into plain std::vector lists, the schedule (or, for option 3, the construct)
// picked by name. threads: the team size, or 0 for OpenMP's default. The
// serial runs are the demonstrations' own, compiled into the same program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "demos/kernels.h"

struct loop_schedule {
    enum class kind { even, dynamic, guided };  // even: schedule(static)
    kind how = kind::even;
    std::int64_t chunk = 0;
};

// "static", "dynamic,CHUNK" or "guided,CHUNK"; false for anything else.
bool parse_schedule(const std::string& text, loop_schedule& schedule);

// Makes OpenMP's threads, as the program makes ours at start.
void start_openmp_threads();

// Option 1 -------------------------------------------------------------------

struct alignas(64) padded_list {
    sum_list list;
};
using openmp_lists = std::vector<padded_list>;

// Each thread a private sum and its own list in `lists`, which outlive the
// call as our per-thread lists do; returns the total of their lengths.
std::uint64_t openmp_sum(std::uint64_t n, int threads, const loop_schedule& schedule,
                         openmp_lists& lists, std::uint64_t& sum);

// Option 2: the count of the list's numbers that pass is_prime.
int openmp_primes(const std::vector<int>& list, int threads, const loop_schedule& schedule);

// Option 3: the three tasks at once, as "sections" or as "tasks"; false for
// another construct.
bool openmp_even_odd_primes(const even_odd_prime_items& items, int threads,
                            const std::string& construct);
