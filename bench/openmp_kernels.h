// The demonstrations' computations as a user of OpenMP would write them, with
// the schedule (or, for option 3, the construct) picked by name, so that each
// benchmark can set ours beside the fastest. threads: the team size, or 0 for
// OpenMP's default.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "demos/kernels.h"

// Schedules worth trying for a loop, and constructs for three tasks.
inline const std::vector<std::string> openmp_loop_schedules = {"static", "dynamic", "guided"};
inline const std::vector<std::string> openmp_task_constructs = {"sections", "tasks"};

// Option 1: each thread a private sum and its own list, which outlive the loop
// as our per-thread lists do; count is the total of their lengths.
void openmp_sum(std::uint64_t n, int threads, const std::string& schedule, std::uint64_t& sum,
                std::uint64_t& count);

// Option 2: the count of the list's numbers that pass is_prime.
int openmp_primes(const std::vector<int>& list, int threads, const std::string& schedule);

// Option 3: the three tasks at once, as "sections" or as "tasks".
void openmp_even_odd_primes(const even_odd_prime_items& items, int threads,
                            const std::string& construct);
