// The computations of the demonstrations without their console dialogue. The
// demonstrations run exactly these; the tests and the benchmarks call them too.
//
// The serial and parallel functions of an option differ in shape where the
// program times them differently: a parallel run leaves its per-thread values
// uncombined, because the demonstration combines them after its end tick.
// Each marks its run as a trace_region ("serial run", "parallel run").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "demos/demonstrations.h"
#include "parallel/parallel.h"

// The stretches each kernel marks with a trace_region, for the instruments
// that show a recorded run.
inline constexpr const char* serial_run_region = "serial run";
inline constexpr const char* parallel_run_region = "parallel run";

// Option 1 -------------------------------------------------------------------

// The list of multiples, serial or per thread.
using sum_list = std::vector<std::uint64_t>;

std::uint64_t init_sum();
sum_list init_list();

// Serial run: sum is set to the sum of the multiples of seven from 1 to n,
// each of which is appended to list.
void accumulate_serially(std::uint64_t n, std::uint64_t& sum, sum_list& list);

// Parallel run over 1 to n into per-thread sums and lists, then the counting
// of the per-thread list lengths, which it returns (timed with the loop); the
// sums are left for the caller to combine.
int accumulate_in_parallel(std::uint64_t n, Concurrency::combinable<std::uint64_t>& sums,
                           Concurrency::combinable<sum_list>& lists);

// Both runs for n as an instrument repeats them, each run's lists released
// before the next one starts. Makes the number check (check_sum_numbers_with)
// for `threads`, the most the parallel runs will have, and throws what it throws.
std::unique_ptr<repeated_run> repeat_sum_of_numbers(std::uint64_t n, unsigned threads);

// Option 2 -------------------------------------------------------------------

inline constexpr int prime_list_size = 500'000;

int init_count();

// Resizes list to 1 to 500,000 and shuffles it with the unseeded rand().
void fill_shuffled(std::vector<int>& list);

int count_primes_serially(const std::vector<int>& list);
// Leaves the count in the per-thread counts, for the caller to combine.
void count_primes_in_parallel(const std::vector<int>& list, Concurrency::combinable<int>& counts);

// Both runs over one shuffled list, as an instrument repeats them.
std::unique_ptr<repeated_run> repeat_find_primes();

// Option 3 -------------------------------------------------------------------

inline constexpr int even_odd_limit = 5'000'000;
inline constexpr int prime_task_limit = 500'000;

// Sets sum to 0, then adds each even number from 1 to 5,000,000 to it and
// appends its decimal text to list.
struct even_task {
    std::uint64_t& sum;
    std::vector<std::string>& list;
    void operator()() const;
};

// even_task for the odd numbers.
struct odd_task {
    std::uint64_t& sum;
    std::vector<std::string>& list;
    void operator()() const;
};

// Appends the decimal text of each number from 1 to 500,000 that passes
// is_prime to list.
struct prime_task {
    std::vector<std::string>& list;
    void operator()() const;
};

// The five items of option 3, each on cache lines of its own (the three tasks
// write them at once in the parallel run, and a shared line would halve its
// speed), and the three tasks that write them.
struct even_odd_prime_items {
    even_odd_prime_items() = default;
    even_odd_prime_items(const even_odd_prime_items&) = delete;  // the tasks refer to these members
    even_odd_prime_items& operator=(const even_odd_prime_items&) = delete;

    // As between the demonstration's runs: empty, with the storage kept.
    void clear();

    // Serial run: the three tasks one after the other.
    void run_serially() const;
    // Parallel run: the three tasks as one parallel_invoke, in that order.
    void run_in_parallel() const;

    alignas(64) std::uint64_t even_sum = 0;
    alignas(64) std::uint64_t odd_sum = 0;
    alignas(64) std::vector<std::string> even_list;
    alignas(64) std::vector<std::string> odd_list;
    alignas(64) std::vector<std::string> prime_list;
    const even_task evens{even_sum, even_list};
    const odd_task odds{odd_sum, odd_list};
    const prime_task primes{prime_list};
};

// Both runs as an instrument repeats them: into one set of items, emptied
// before each run with their storage kept, as between the demonstration's runs.
std::unique_ptr<repeated_run> repeat_even_odd_primes();
