// Each demonstration's serial run, timed and checked against its known answer,
// for every program that runs it: ours and the OpenMP programs, each compiling
// the demonstrations' sources at its own level.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "demos/kernels.h"

namespace bench {

inline void check_even_odd_primes(const even_odd_prime_items& items, const std::string& who) {
    expect(items.even_sum == 6'250'002'500'000u && items.odd_sum == 6'250'000'000'000u &&
               items.even_list.size() == 2'500'000u && items.odd_list.size() == 2'500'000u &&
               items.prime_list.size() == static_cast<std::size_t>(primes_passing) &&
               items.prime_list[12] == "16" && items.even_list.back() == "5000000",
           "option 3, " + who);
}

// Option 1's serial run for 1 to n into `list`, which the caller may hold on
// to, as the program holds it through the parallel run. Milliseconds.
inline double timed_serial_sum(std::uint64_t n, sum_list& list) {
    std::uint64_t sum = 0;
    const auto start = clock_type::now();
    accumulate_serially(n, sum, list);
    const double ms = ms_since(start);
    expect(sum == sum_of_multiples_of_seven(n) && list.size() == multiples_of_seven(n),
           "option 1, serial");
    return ms;
}

// Option 2's serial run over `numbers`, the shuffled list. Milliseconds.
inline double timed_serial_primes(const std::vector<int>& numbers) {
    const auto start = clock_type::now();
    const int count = count_primes_serially(numbers);
    const double ms = ms_since(start);
    expect(count == primes_passing, "option 2, serial");
    return ms;
}

// Option 3's serial run into `items` as they are: empty ones, as the
// demonstration's, take its allocations too. Milliseconds.
inline double timed_serial_even_odd_primes(even_odd_prime_items& items) {
    const auto start = clock_type::now();
    items.run_serially();
    const double ms = ms_since(start);
    check_even_odd_primes(items, "serial");
    return ms;
}

}  // namespace bench
