/*
 * Checks the demonstrations' computations against figures known beforehand, first the kernels
 * called directly, then the same work reached through the table of demonstrations. Serial and
 * parallel runs must agree on fixed totals, such as the 88,561 numbers up to 500,000 that pass
 * is_prime. The table's rows hand out objects for repeated runs and for the contrast of ways to
 * share a total, and these are run under schedulers of a chosen size. Repeated runs need prepare()
 * before each run and a serial run first.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demos/contrast.h"
#include "demos/demonstrations.h"
#include "demos/demos.h"
#include "demos/kernels.h"
#include "demos/platform.h"
#include "tests/program/multiples_of_seven.h"

// For the failures' messages.
void PrintTo(const tally& t, std::ostream* out) {
    *out << "{sum " << t.sum << ", count " << t.count << "}";
}

namespace {

// Passing is not the same as being prime. The list fits division by the odd numbers from 3 up to
// the square root, with 2 never tried: 6 passes as 3 is above its bound of 2, while 12 fails by 3
// and 40 by 5. 1 passes too.
TEST(IsPrime, PassesAndFailsOverTheFirstSixty) {
    const std::vector<int> passing = {1,  2,  3,  4,  5,  6,  7,  8,  10, 11, 13, 14,
                                      16, 17, 19, 20, 22, 23, 26, 28, 29, 31, 32, 34,
                                      37, 38, 41, 43, 44, 46, 47, 52, 53, 58, 59};
    for (int n = 1; n <= 60; ++n) {
        const bool expected = std::find(passing.begin(), passing.end(), n) != passing.end();
        EXPECT_EQ(is_prime(n), expected) << n;
    }
}

TEST(IsPrime, PowersOfTwoPassAndSquaresOfOddPrimesFail) {
    for (int power = 1; power < 500'000; power *= 2) EXPECT_TRUE(is_prime(power)) << power;
    // The divisor may equal the bound: p * p fails by p itself.
    for (const int p : {3, 5, 7, 11, 13, 101, 701}) EXPECT_FALSE(is_prime(p * p)) << p;
    EXPECT_FALSE(is_prime(707 * 707));  // bound 707, and 7 divides it
    EXPECT_TRUE(is_prime(499'979));     // the largest prime below 500,000
    // 500,000 is 2^5 * 5^6, so the odd divisor 5 fails it.
    EXPECT_FALSE(is_prime(500'000));
}

// Taking 1 and the 41,537 odd primes from 88,561 leaves 47,023 even numbers. The tests of options
// 2 and 3 expect the same total, so a change to is_prime's rule changes them all.
TEST(IsPrime, PassesForExactly88561OfTheFirst500000) {
    int passing = 0;
    for (int n = 1; n <= 500'000; ++n) passing += is_prime(n) ? 1 : 0;
    EXPECT_EQ(passing, 88'561);  // 1, the 41,537 odd primes and the even numbers that pass
}

TEST(SumOfNumbers, BothRunsGiveTheSumAndCountOfTheMultiplesOfSeven) {
    for (const auto& r : test_support::sums_of_multiples) {
        SCOPED_TRACE(r.n);
        // Starts at 1, not 0, so that a function adding to the old value instead of resetting it
        // would be off by one.
        std::uint64_t serial_sum = 1;
        sum_list serial_list;
        accumulate_serially(r.n, serial_sum, serial_list);
        EXPECT_EQ(serial_sum, r.sum);
        EXPECT_EQ(serial_list.size(), r.count);

        Concurrency::combinable<std::uint64_t> sums(init_sum);
        Concurrency::combinable<sum_list> lists(init_list);
        // The call returns how many multiples were found; the sum stays split among the threads'
        // own copies until combine adds them.
        EXPECT_EQ(accumulate_in_parallel(r.n, sums, lists), static_cast<int>(r.count));
        EXPECT_EQ(sums.combine(std::plus<std::uint64_t>()), r.sum);
    }
}

TEST(FindPrimes, ShuffledListHoldsEachNumberOnceAndBothCountsAgree) {
    std::vector<int> list;
    fill_shuffled(list);
    ASSERT_EQ(list.size(), 500'000u);
    // A shuffle could leave the list in order, but with 500,000 numbers the chance is negligible.
    EXPECT_FALSE(std::is_sorted(list.begin(), list.end()));

    Concurrency::combinable<int> counts(init_count);
    count_primes_in_parallel(list, counts);
    EXPECT_EQ(count_primes_serially(list), 88'561);
    EXPECT_EQ(counts.combine(std::plus<int>()), 88'561);

    // Sorted after both counts, so that they ran over the shuffled order. Equality with 1 to
    // 500,000 then rules out a missing number and a duplicate at once.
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
    std::uint64_t even_sum = 1;
    std::uint64_t odd_sum = 1;
    std::vector<std::string> even_list;
    std::vector<std::string> odd_list;
    std::vector<std::string> prime_list;
    // The tasks write into the variables given here, which must outlive them. No two tasks share a
    // variable, so they need no lock.
    const even_task evens{even_sum, even_list};
    const odd_task odds{odd_sum, odd_list};
    const prime_task primes{prime_list};
    Concurrency::parallel_invoke(evens, odds, primes);

    // The even sum is 2,500,000 * 2,500,001 and the odd sum 2,500,000 squared.
    EXPECT_EQ(even_sum, 6'250'002'500'000u);
    EXPECT_EQ(odd_sum, 6'250'000'000'000u);
    EXPECT_EQ(even_list, texts_from(2, 5'000'000));
    EXPECT_EQ(odd_list, texts_from(1, 4'999'999));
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
    // The first call left 2,500,000 texts at indexes 0 to 2,499,999, so the second call's first
    // text, "2", is at index 2,500,000.
    EXPECT_EQ(even_list[2'500'000], "2");
    EXPECT_EQ(prime_list.size(), 2 * 88'561u);
}

// The menu, the command line's range for --option and its messages all count
// on the rows being options 1, 2, ... in order.
TEST(Demonstrations, TheRowsAreTheMenusOptionsFromOneInOrderEachComplete) {
    const auto table = demonstrations();
    ASSERT_FALSE(table.empty());
    for (std::size_t k = 0; k < table.size(); ++k) {
        const demonstration& d = table[k];
        SCOPED_TRACE(d.option);
        EXPECT_EQ(d.option, static_cast<int>(k + 1));
        // Compares addresses: the table must give access to the very rows find_demonstration
        // searches, as equal copies would fail here.
        EXPECT_EQ(find_demonstration(d.option), &d);
        EXPECT_EQ(std::string(d.menu_lines).rfind("\n\t" + std::to_string(d.option) + ". ", 0), 0u);
        EXPECT_NE(std::string(d.menu_lines).find(std::string("(") + d.pattern), std::string::npos);
        EXPECT_TRUE(d.dialogue != nullptr && d.run_alone != nullptr && d.title != nullptr &&
                    d.repeat != nullptr);
        // A parallel_invoke run names its tasks; a loop counts its shares.
        EXPECT_EQ(d.tasks.empty(), d.share_unit != nullptr);
    }
    EXPECT_EQ(find_demonstration(0), nullptr);
    EXPECT_EQ(find_demonstration(static_cast<int>(table.size()) + 1), nullptr);
}

TEST(Demonstrations, RepeatedRunsGiveWhatTheFirstSerialRunGave) {
    for (const demonstration& d : demonstrations()) {
        SCOPED_TRACE(d.option);
        const auto runs = d.repeat(1000, 4);
        EXPECT_FALSE(d.title(1000).empty());
        // Three workers and the calling thread make the 4 threads that repeat was told of.
        Concurrency::scheduler pool(3);
        Concurrency::scoped_scheduler use(pool);
        runs->prepare();
        runs->run_serially();
        // An empty text means no difference. The first serial run sets the result that later runs
        // are compared with, so it has to come before the parallel ones.
        EXPECT_EQ(runs->difference(), "");
        for (int round = 0; round < 3; ++round) {
            runs->prepare();
            runs->run_in_parallel();
            EXPECT_EQ(runs->difference(), "") << "parallel run " << round;
            runs->prepare();
            runs->run_serially();
            EXPECT_EQ(runs->difference(), "") << "serial run " << round;
        }
    }
}

// Without it, --scaling would start runs whose lists cannot be held.
TEST(Demonstrations, OptionOnesRepeatedRunsMakeTheNumberCheckForTheMostThreads) {
    // Static, so that the lambda can write to them without a capture.
    static std::uint64_t checked_n = 0;
    static unsigned checked_threads = 0;
    check_sum_numbers_with([](std::uint64_t n, unsigned threads) {
        checked_n = n;
        checked_threads = threads;
        throw std::length_error("refused");
    });
    // The exception has to come out of repeat itself, before there is an object to run.
    EXPECT_THROW(find_demonstration(1)->repeat(1234, 7), std::length_error);
    // Takes the refusing check out again, or later calls of repeat for option 1 would throw.
    // EXPECT_THROW carries on after a failure, so this line is reached even then.
    check_sum_numbers_with(nullptr);
    EXPECT_EQ(checked_n, 1234u);
    EXPECT_EQ(checked_threads, 7u);
}

TEST(Contrast, EveryWayThatCannotLoseAnUpdateGivesTheSerialTotalsOnManyThreads) {
    struct row {
        int option;
        std::uint64_t n;
        tally serial;
    };
    // 1,000,000 / 7 gives 142,857 multiples, whose sum is 7 * 142,857 * 142,858 / 2. Option 2
    // keeps a count and no sum, hence the 0.
    const row rows[] = {{1, 1'000'000, {71428928571, 142857}}, {2, 0, {0, 88'561}}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.option);
        const auto loop = find_demonstration(r.option)->contrast(r.n);
        EXPECT_EQ(loop->run_serially(), r.serial);
        Concurrency::scheduler pool(7);
        Concurrency::scoped_scheduler use(pool);
        for (const contrast_way way : contrast_ways()) {
            // Left out because another thread may store between its load and its store, so its
            // total on 8 threads cannot be foretold.
            if (way == contrast_way::load_then_store) continue;
            EXPECT_EQ(loop->run(way), r.serial) << contrast_way_name(way);
        }
    }
}

// With no other thread to store between its load and its store, the way that
// loses updates loses none; the contrast says so when it happens.
TEST(Contrast, OnOneThreadEvenTheLoadThenStoreIsRight) {
    const auto loop = find_demonstration(1)->contrast(100'000);
    // No workers: the calling thread runs the whole loop.
    Concurrency::scheduler alone(0);
    Concurrency::scoped_scheduler use(alone);
    EXPECT_EQ(loop->run(contrast_way::load_then_store), (tally{714'264'285, 14'285}));
}

// The contrast member is null for option 3, so code going through the table must test it before
// calling it.
TEST(Contrast, OnlyTheLoopsWhoseTotalsCanBeSharedHaveOne) {
    for (const demonstration& d : demonstrations()) {
        SCOPED_TRACE(d.option);
        // Option 3's tasks each write data of their own: nothing to share.
        EXPECT_EQ(d.contrast != nullptr, d.option != 3);
    }
}

TEST(Platform, DecimalTextIsThatOfPercentD) {
    char buffer[64];
    // The smallest int is the edge case: its magnitude does not fit an int, so simply negating it
    // would overflow.
    for (const int n : {0, 1, 7, 10, 4'999'999, 5'000'000, -42, std::numeric_limits<int>::min(),
                        std::numeric_limits<int>::max()}) {
        // The length leaves out the terminating null, which the text must have to be read back as
        // a string.
        const std::size_t length = format_decimal(buffer, n);
        EXPECT_EQ(std::string(buffer), std::to_string(n));
        EXPECT_EQ(length, std::to_string(n).size());
    }
}

}  // namespace
