/*
 * Runs the demonstrations' functions directly and compares them with results worked out
 * beforehand. The divisor test comes first, since the counts and lists checked later rest on it:
 * 88,561 passing numbers are expected of is_prime alone, of both counting runs and of prime_task.
 * Parallel runs leave partial results in combinables, which the tests merge with combine before
 * comparing them with the serial figures. The last test compares the decimal formatter with
 * std::to_string.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demos/demos.h"
#include "demos/kernels.h"
#include "demos/platform.h"

namespace {

TEST(IsPrime, PassesAndFailsOverTheFirstSixty) {
    // These are the numbers with no odd divisor from 3 up to their square root, which is wider
    // than the primes. 28 passes because its divisor 7 lies above the bound of 5, while 12 fails
    // by 3 and 40 by 5; 1 has nothing to try.
    const std::vector<int> passing = {1,  2,  3,  4,  5,  6,  7,  8,  10, 11, 13, 14,
                                      16, 17, 19, 20, 22, 23, 26, 28, 29, 31, 32, 34,
                                      37, 38, 41, 43, 44, 46, 47, 52, 53, 58, 59};
    for (int n = 1; n <= 60; ++n) {
        const bool expected = std::find(passing.begin(), passing.end(), n) != passing.end();
        EXPECT_EQ(is_prime(n), expected) << n;
    }
}

TEST(IsPrime, PowersOfTwoPassAndSquaresOfOddPrimesFail) {
    // A power of two has no odd divisor above 1, so it passes whatever the bound. The last one
    // tried is 262,144.
    for (int power = 1; power < 500'000; power *= 2) EXPECT_TRUE(is_prime(power)) << power;
    // The divisor may equal the bound: p * p fails by p itself.
    for (const int p : {3, 5, 7, 11, 13, 101, 701}) EXPECT_FALSE(is_prime(p * p)) << p;
    // 707 is 7 * 101, so this square fails well before the bound, unlike those of primes above.
    EXPECT_FALSE(is_prime(707 * 707));  // bound 707, and 7 divides it
    EXPECT_TRUE(is_prime(499'979));     // the largest prime below 500,000
    EXPECT_FALSE(is_prime(500'000));
}

TEST(IsPrime, PassesForExactly88561OfTheFirst500000) {
    int passing = 0;
    for (int n = 1; n <= 500'000; ++n) passing += is_prime(n) ? 1 : 0;
    // That leaves 47,023 even numbers.
    EXPECT_EQ(passing, 88'561);  // 1, the 41,537 odd primes and the even numbers that pass
}

TEST(SumOfNumbers, BothRunsGiveTheSumAndCountOfTheMultiplesOfSeven) {
    struct row {
        std::uint64_t n;
        std::uint64_t sum;
        std::uint64_t count;
    };
    // The sum is 7 * count * (count + 1) / 2: for 100, 14 multiples give 7 * 105 = 735. The rows
    // 6, 7, 13 and 14 sit on either side of a multiple, where a bound off by one would show.
    const row rows[] = {{0, 0, 0},
                        {1, 0, 0},
                        {6, 0, 0},
                        {7, 7, 1},
                        {13, 7, 1},
                        {14, 21, 2},
                        {100, 735, 14},
                        {1000, 71071, 142},
                        {1'000'000, 71428928571, 142857},
                        {10'000'000, 7142857857142, 1428571}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.n);
        // Starting from 1 shows that the run sets the sum and does not add to what it finds; even
        // the row for 0 must bring it to 0.
        std::uint64_t serial_sum = 1;
        sum_list serial_list;
        accumulate_serially(r.n, serial_sum, serial_list);
        EXPECT_EQ(serial_sum, r.sum);
        EXPECT_EQ(serial_list.size(), r.count);

        // Made anew for each row, since partial sums left from the row before would be added in by
        // combine.
        Concurrency::combinable<std::uint64_t> sums(init_sum);
        Concurrency::combinable<sum_list> lists(init_list);
        EXPECT_EQ(accumulate_in_parallel(r.n, sums, lists), static_cast<int>(r.count));
        EXPECT_EQ(sums.combine(std::plus<std::uint64_t>()), r.sum);
    }
}

TEST(FindPrimes, ShuffledListHoldsEachNumberOnceAndBothCountsAgree) {
    std::vector<int> list;
    fill_shuffled(list);
    ASSERT_EQ(list.size(), 500'000u);
    // A true shuffle could leave the list in order, but with 500,000 numbers the chance is
    // negligible.
    EXPECT_FALSE(std::is_sorted(list.begin(), list.end()));

    Concurrency::combinable<int> counts(init_count);
    count_primes_in_parallel(list, counts);
    EXPECT_EQ(count_primes_serially(list), 88'561);
    EXPECT_EQ(counts.combine(std::plus<int>()), 88'561);

    // Sorting comes after the counts, which are meant to run on the shuffled order. Equal to 1 to
    // 500,000 once sorted, the list has no number missing or repeated.
    std::sort(list.begin(), list.end());
    std::vector<int> expected(500'000);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(list, expected);
}

// The decimal texts of first, first + 2, ..., up to last.
std::vector<std::string> texts_from(int first, int last) {
    std::vector<std::string> texts;
    for (int n = first; n <= last; n += 2) texts.push_back(std::to_string(n));
    return texts;
}

TEST(EvenOddPrimes, TasksFillTheirListsInAscendingOrder) {
    // Both sums start at 1 so that a task adding to its sum without resetting it would be one too
    // high.
    std::uint64_t even_sum = 1;
    std::uint64_t odd_sum = 1;
    std::vector<std::string> even_list;
    std::vector<std::string> odd_list;
    std::vector<std::string> prime_list;
    const even_task evens{even_sum, even_list};
    const odd_task odds{odd_sum, odd_list};
    const prime_task primes{prime_list};
    // Each task writes only to its own sum and list, so they need no lock. parallel_invoke returns
    // once all three are done, and only then are the results read.
    Concurrency::parallel_invoke(evens, odds, primes);

    EXPECT_EQ(even_sum, 6'250'002'500'000u);
    EXPECT_EQ(odd_sum, 6'250'000'000'000u);
    EXPECT_EQ(even_list, texts_from(2, 5'000'000));
    EXPECT_EQ(odd_list, texts_from(1, 4'999'999));
    // The size must hold before std::equal, which reads 13 elements of prime_list without checking
    // its end.
    ASSERT_EQ(prime_list.size(), 88'561u);
    const std::vector<std::string> first_primes = {"1", "2",  "3",  "4",  "5",  "6", "7",
                                                   "8", "10", "11", "13", "14", "16"};
    EXPECT_TRUE(std::equal(first_primes.begin(), first_primes.end(), prime_list.begin()));
    std::vector<std::string> passing;
    for (int n = 1; n <= 500'000; ++n) {
        if (is_prime(n)) passing.push_back(std::to_string(n));
    }
    EXPECT_EQ(prime_list, passing);  // ascending

    // Called again without emptying: the sums are reset, the lists doubled.
    evens();
    primes();
    EXPECT_EQ(even_sum, 6'250'002'500'000u);
    EXPECT_EQ(even_list.size(), 5'000'000u);
    // The first call left 2,500,000 texts at indices 0 to 2,499,999, so this is the first one the
    // second call appended.
    EXPECT_EQ(even_list[2'500'000], "2");
    EXPECT_EQ(prime_list.size(), 2 * 88'561u);
}

TEST(Platform, DecimalTextIsThatOfPercentD) {
    // The longest text, that of the smallest int, takes 11 characters and the terminator.
    char buffer[64];
    for (const int n : {0, 1, 7, 10, 4'999'999, 5'000'000, -42, std::numeric_limits<int>::min(),
                        std::numeric_limits<int>::max()}) {
        const std::size_t length = format_decimal(buffer, n);
        // The string is built up to the terminating null, so this also checks that one was
        // written; the returned length does not count it. The smallest int is the edge case, as
        // its negation does not fit in an int.
        EXPECT_EQ(std::string(buffer), std::to_string(n));
        EXPECT_EQ(length, std::to_string(n).size());
    }
}

}  // namespace
