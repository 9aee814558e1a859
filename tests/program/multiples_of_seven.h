// Option 1's answers: the sum and the count of the multiples of seven from 1
// to n, which both runs must print. The kernels' test and the program's
// transcripts both read this one table.
#pragma once

#include <cstdint>

namespace test_support {

struct multiples_of_seven {
    std::uint64_t n;
    std::uint64_t sum;
    std::uint64_t count;
};

inline constexpr multiples_of_seven sums_of_multiples[] = {
    {0, 0, 0},
    {1, 0, 0},
    {6, 0, 0},
    {7, 7, 1},
    {13, 7, 1},
    {14, 21, 2},
    {100, 735, 14},
    {1000, 71071, 142},
    {1'000'000, 71428928571, 142857},
    {10'000'000, 7142857857142, 1428571},
    {100'000'000, 714285735714285, 14285714},
};

}  // namespace test_support
