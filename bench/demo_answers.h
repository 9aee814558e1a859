// Option 3's known answer, for every program that runs its tasks.
#pragma once

#include <string>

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

}  // namespace bench
