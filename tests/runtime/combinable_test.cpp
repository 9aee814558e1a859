#include <atomic>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/parallel.h"

namespace {

using Concurrency::combinable;

int forty_two() { return 42; }

TEST(Combinable, WithNoValueCombineGivesTheInitializersValueAndCombineEachNothing) {
    const combinable<int> counts(forty_two);
    EXPECT_EQ(counts.combine(std::plus<int>()), 42);
    int visits = 0;
    counts.combine_each([&visits](int) { ++visits; });
    EXPECT_EQ(visits, 0);

    const combinable<std::uint64_t> defaulted;
    EXPECT_EQ(defaulted.combine(std::plus<std::uint64_t>()), 0u);
}

TEST(Combinable, ThreadsThatAreNotWorkersEachGetTheirOwnValue) {
    combinable<int> counts(forty_two);
    constexpr int threads = 8;
    std::latch all_made(threads);
    std::vector<std::thread> pool;
    std::vector<std::uintptr_t> addresses(threads);
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            int& mine = counts.local();
            EXPECT_EQ(mine, 42);
            mine = t;
            addresses[static_cast<std::size_t>(t)] = reinterpret_cast<std::uintptr_t>(&mine);
            all_made.arrive_and_wait();  // all values alive at once
            EXPECT_EQ(&counts.local(), &mine);
        });
    }
    for (auto& t : pool) t.join();

    int visits = 0;
    std::multiset<int> seen;
    counts.combine_each([&](int& value) {
        ++visits;
        seen.insert(value);
    });
    EXPECT_EQ(visits, threads);
    EXPECT_EQ(seen, (std::multiset<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(counts.combine(std::plus<int>()), 28);
    // Each value starts a cache line of its own.
    for (const auto address : addresses) EXPECT_EQ(address % 64, 0u);
}

TEST(Combinable, InterleavedCombinablesAndAReusedAddressKeepTheirOwnValues) {
    auto sums = std::make_unique<combinable<std::uint64_t>>();
    auto lists = std::make_unique<combinable<std::vector<int>>>();
    for (int i = 0; i < 10; ++i) {
        sums->local() += 1;
        lists->local().push_back(i);
    }
    EXPECT_EQ(sums->combine(std::plus<std::uint64_t>()), 10u);
    EXPECT_EQ(lists->local().size(), 10u);

    // A combinable made where an old one stood must not see the old values
    // through this thread's cache.
    sums.reset();
    auto fresh = std::make_unique<combinable<std::uint64_t>>();
    EXPECT_EQ(fresh->local(), 0u);
}

// A combinable's place in each thread's cache passes to the next combinable
// made once it goes; another thread's entry for the old one must go with it.
TEST(Combinable, AValueCachedOnAnotherThreadGoesWithItsCombinable) {
    auto old_counts = std::make_unique<combinable<int>>();
    std::unique_ptr<combinable<int>> new_counts;
    std::latch cached(1);
    std::latch replaced(1);
    int seen_in_new = -1;
    std::thread other([&] {
        old_counts->local() = 42;
        cached.count_down();
        replaced.wait();
        seen_in_new = new_counts->local();
    });
    cached.wait();
    old_counts.reset();
    new_counts = std::make_unique<combinable<int>>();
    replaced.count_down();
    other.join();
    EXPECT_EQ(seen_in_new, 0);
}

// More combinables at once than a thread's cache has places for.
TEST(Combinable, ManyCombinablesAtOnceKeepTheirOwnValues) {
    std::vector<std::unique_ptr<combinable<int>>> many;
    for (int k = 0; k < 200; ++k) many.push_back(std::make_unique<combinable<int>>());
    const auto add_each = [&many] {
        for (int round = 0; round < 3; ++round) {
            for (std::size_t k = 0; k < many.size(); ++k) many[k]->local() += static_cast<int>(k);
        }
    };
    std::thread other(add_each);
    add_each();
    other.join();
    for (std::size_t k = 0; k < many.size(); ++k) {
        EXPECT_EQ(many[k]->combine(std::plus<int>()), static_cast<int>(6 * k)) << k;
    }
}

TEST(Combinable, AThreadReusingAnEndedThreadsNumberGetsAFreshValue) {
    combinable<int> counts;
    for (int round = 0; round < 4; ++round) {
        std::thread([&counts] { counts.local() += 1; }).join();
    }
    int visits = 0;
    counts.combine_each([&visits](int value) {
        ++visits;
        EXPECT_EQ(value, 1);
    });
    EXPECT_EQ(visits, 4);
}

// A value that asks for more alignment than a cache line: the node that holds
// it once asked for less, which clang++ refused ("requested alignment is less
// than minimum alignment").
struct alignas(128) wide_count {
    long value = 0;
};

TEST(Combinable, OverAlignedValuesKeepTheirAlignment) {
    Concurrency::scheduler pool(3);
    Concurrency::scoped_scheduler use(pool);
    combinable<wide_count> counts;
    std::atomic<int> misaligned{0};
    Concurrency::parallel_for(0, 10'000, [&](int) {
        wide_count& mine = counts.local();
        if (reinterpret_cast<std::uintptr_t>(&mine) % 128 != 0) ++misaligned;
        ++mine.value;
    });
    EXPECT_EQ(misaligned.load(), 0);
    long total = 0;
    counts.combine_each([&total](const wide_count& c) { total += c.value; });
    EXPECT_EQ(total, 10'000);
}

TEST(Combinable, ValuesMadeInAParallelLoopAreAllCombined) {
    for (const unsigned workers : {0u, 3u, 16u}) {
        SCOPED_TRACE(workers);
        Concurrency::scheduler pool(workers);
        Concurrency::scoped_scheduler use(pool);
        combinable<std::uint64_t> sums;
        combinable<std::vector<std::uint64_t>> lists;
        Concurrency::parallel_for(std::uint64_t{1}, std::uint64_t{1'000'001}, [&](std::uint64_t i) {
            sums.local() += i;
            lists.local().push_back(i);
        });
        EXPECT_EQ(sums.combine(std::plus<std::uint64_t>()), 500'000'500'000u);
        std::size_t elements = 0;
        int values = 0;
        lists.combine_each([&](const std::vector<std::uint64_t>& list) {
            elements += list.size();
            ++values;
        });
        EXPECT_EQ(elements, 1'000'000u);
        EXPECT_GE(values, 1);
        EXPECT_LE(values, static_cast<int>(pool.concurrency()));
    }
}

}  // namespace
