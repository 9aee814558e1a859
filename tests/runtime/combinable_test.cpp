#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/parallel.h"

namespace {

using Concurrency::combinable;

// Differs from the 0 of a default-made int, so a result of 42 shows that the initializer ran.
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
    // Sized before the threads start: a thread writes only its own element, so no lock is needed,
    // and the joins come before the reads.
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
    // 0 + 1 + ... + 7 = 28. The initializer's 42 was overwritten in all eight values and is not
    // added again as a starting term.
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
    // The allocator may hand back the address just freed. A stale cache entry would then show the
    // old sum, 10, instead of 0.
    auto fresh = std::make_unique<combinable<std::uint64_t>>();
    EXPECT_EQ(fresh->local(), 0u);
}

// A combinable's place in each thread's cache passes to the next combinable
// made once it goes; another thread's entry for the old one must go with it.
TEST(Combinable, AValueCachedOnAnotherThreadGoesWithItsCombinable) {
    auto old_counts = std::make_unique<combinable<int>>();
    std::unique_ptr<combinable<int>> new_counts;
    // The two latches fix the order: the other thread caches its value, this one swaps the
    // combinables, then the other reads. They also keep the two threads from touching the pointers
    // at the same time.
    std::latch cached(1);
    std::latch replaced(1);
    // Neither the old value, 42, nor the expected 0, so a read that never happened cannot pass.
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
        // Two threads add k in three rounds, so 6 * k: for k = 199, 597 from each thread and 1194
        // together.
        EXPECT_EQ(many[k]->combine(std::plus<int>()), static_cast<int>(6 * k)) << k;
    }
}

TEST(Combinable, AThreadReusingAnEndedThreadsNumberGetsAFreshValue) {
    combinable<int> counts;
    for (int round = 0; round < 4; ++round) {
        // Joined at once, so no two of these threads overlap and a later one may get an earlier
        // one's number. Sharing the value would give one visit with 4 instead of four visits with
        // 1.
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
        // Declared after the pool, so it is destroyed first and never outlasts the scheduler it
        // refers to.
        Concurrency::scoped_scheduler use(pool);
        combinable<std::uint64_t> sums;
        combinable<std::vector<std::uint64_t>> lists;
        // The upper bound is left out, so i runs from 1 to 1'000'000 and the sum is 1'000'000 *
        // 1'000'001 / 2 = 500'000'500'000.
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
        // How many threads join in varies from run to run, so only the limits are checked: one
        // thread may do all the work, and no more lists may exist than threads the pool can run at
        // once.
        EXPECT_LE(values, static_cast<int>(pool.concurrency()));
    }
}

// Threads that live through a whole test, each running what it is given in
// turn, so that their caches keep the places of their values between steps.
class standing_threads {
public:
    explicit standing_threads(int count) {
        for (int k = 0; k < count; ++k) threads_.emplace_back([this, k] { serve(k); });
    }
    ~standing_threads() {
        on_each(nullptr);
        for (auto& t : threads_) t.join();
    }
    standing_threads(const standing_threads&) = delete;
    standing_threads& operator=(const standing_threads&) = delete;

    // task(k) on thread k, on every thread at once; returns when all are done.
    void on_each(std::function<void(int)> task) {
        std::unique_lock hold(mutex_);
        task_ = std::move(task);
        ++round_;
        done_ = 0;
        changed_.notify_all();
        changed_.wait(hold, [this] { return done_ == threads_.size(); });
    }

private:
    void serve(int k) {
        for (std::uint64_t seen = 0;;) {
            std::function<void(int)> task;
            {
                std::unique_lock hold(mutex_);
                changed_.wait(hold, [&] { return round_ != seen; });
                seen = round_;
                task = task_;
            }
            if (task) task(k);
            const std::lock_guard hold(mutex_);
            ++done_;
            changed_.notify_all();
            if (!task) return;
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void(int)> task_;
    std::uint64_t round_ = 0;
    std::size_t done_ = 0;
    std::vector<std::thread> threads_;
};

static_assert(std::is_copy_constructible_v<combinable<std::string>>);
static_assert(std::is_nothrow_move_constructible_v<combinable<std::string>>);
static_assert(std::is_nothrow_move_assignable_v<combinable<std::string>>);
static_assert(!std::is_copy_constructible_v<combinable<std::unique_ptr<int>>>);
static_assert(!std::is_copy_assignable_v<combinable<std::unique_ptr<int>>>);

constexpr int standing = 4;

// Each thread finds in a copy, made by construction or by assignment over a
// combinable that had values of its own, a value equal to its own but apart
// from it; a thread that never made one finds none there.
TEST(Combinable, ACopyHoldsACopyOfEachThreadsValue) {
    standing_threads threads(standing);
    combinable<std::string> original([] { return std::string("made"); });
    combinable<std::string> assigned([] { return std::string("other"); });
    threads.on_each([&](int k) {
        original.local() = "value " + std::to_string(k);
        assigned.local() = "old " + std::to_string(k);
    });
    combinable<std::string> copied(original);
    assigned = original;
    auto& same = assigned;
    assigned = same;  // onto itself: nothing changes
    threads.on_each([&](int k) {
        for (combinable<std::string>* copy : {&copied, &assigned}) {
            bool exists = false;
            std::string& value = copy->local(exists);
            EXPECT_TRUE(exists) << k;
            EXPECT_EQ(value, "value " + std::to_string(k));
            EXPECT_NE(&value, &original.local());
            value += " changed";
        }
    });
    std::multiset<std::string> seen;
    original.combine_each([&](const std::string& v) { seen.insert(v); });
    EXPECT_EQ(seen, (std::multiset<std::string>{"value 0", "value 1", "value 2", "value 3"}));
    for (combinable<std::string>* c : {&copied, &assigned}) {
        seen.clear();
        c->combine_each([&](const std::string& v) { seen.insert(v); });
        EXPECT_EQ(seen, (std::multiset<std::string>{"value 0 changed", "value 1 changed",
                                                    "value 2 changed", "value 3 changed"}));
    }
    // The copy's initializer is the original's.
    std::thread([&] {
        bool exists = true;
        EXPECT_EQ(assigned.local(exists), "made");
        EXPECT_FALSE(exists);
    }).join();
}

// A value whose copy throws once a count runs out: a copy of a combinable that
// throws part way frees the copies it made (LeakSanitizer would say if not)
// and leaves the original as it was.
struct fragile {
    static inline std::atomic<int> copies_left{0};
    int value = 0;
    fragile() = default;
    fragile(const fragile& other) : value(other.value) {
        if (copies_left-- <= 0) throw std::runtime_error("no more copies");
    }
    fragile& operator=(const fragile&) = default;
};

TEST(Combinable, ACopyThatThrowsPartWayLeavesNothingBehind) {
    standing_threads threads(standing);
    combinable<fragile> original;
    threads.on_each([&](int k) { original.local().value = k + 1; });
    fragile::copies_left = 2;
    EXPECT_THROW(combinable<fragile> copy(original), std::runtime_error);
    combinable<fragile> target;
    threads.on_each([&](int k) { target.local().value = -k; });
    fragile::copies_left = 1;
    EXPECT_THROW(target = original, std::runtime_error);
    int sum = 0;
    original.combine_each([&sum](const fragile& f) { sum += f.value; });
    EXPECT_EQ(sum, 1 + 2 + 3 + 4);
    sum = 0;
    target.combine_each([&sum](const fragile& f) { sum += f.value; });
    EXPECT_EQ(sum, 0 - 1 - 2 - 3);  // assignment by copy and move: all or nothing
}

// A move takes the very values, which each thread then finds without a search;
// the source keeps its initializer and makes fresh values. A combinable moved
// over drops its own values, and no thread finds them again through its cache
// in the combinable that takes its place (an AddressSanitizer report, or a
// stale value, if one did).
TEST(Combinable, AMoveTakesTheValuesAndLeavesTheSourceEmptyAndUsable) {
    standing_threads threads(standing);
    std::atomic<int> made{0};
    const auto minus_one = [&made] {
        ++made;
        return std::make_unique<int>(-1);
    };
    using owned = combinable<std::unique_ptr<int>>;
    owned source(minus_one);
    owned target(minus_one);
    std::vector<int*> addresses(standing);
    threads.on_each([&](int k) {
        *source.local() = k;
        addresses[static_cast<std::size_t>(k)] = source.local().get();
        *target.local() = 100 + k;
    });
    owned moved(std::move(source));
    int visits = 0;
    source.combine_each([&visits](const std::unique_ptr<int>&) { ++visits; });
    EXPECT_EQ(visits, 0);
    threads.on_each([&](int k) {
        bool exists = false;
        std::unique_ptr<int>& mine = moved.local(exists);
        EXPECT_TRUE(exists);
        EXPECT_EQ(mine.get(), addresses[static_cast<std::size_t>(k)]);
        std::unique_ptr<int>& fresh = source.local(exists);
        EXPECT_FALSE(exists);
        EXPECT_EQ(*fresh, -1);
    });
    target = std::move(moved);
    auto& same = target;
    target = std::move(same);  // onto itself: nothing changes
    combinable<int> after;     // may take the place target's old values had
    threads.on_each([&](int k) {
        bool exists = false;
        EXPECT_EQ(*target.local(exists), k);
        EXPECT_TRUE(exists);
        EXPECT_EQ(after.local(exists), 0);
        EXPECT_FALSE(exists);
        static_cast<void>(moved.local(exists));
        EXPECT_FALSE(exists);
    });
    int sum = 0;
    target.combine_each([&sum](const std::unique_ptr<int>& v) { sum += *v; });
    EXPECT_EQ(sum, 0 + 1 + 2 + 3);
    // source and target, then source and moved afresh
    EXPECT_EQ(made.load(), 4 * standing);
}

// After clear(), every thread, whatever its cache held, makes a new value.
TEST(Combinable, ClearDropsEveryThreadsValue) {
    standing_threads threads(standing);
    combinable<std::vector<int>> lists([] { return std::vector<int>{7}; });
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        threads.on_each([&](int k) {
            bool exists = true;
            std::vector<int>& mine = lists.local(exists);
            EXPECT_FALSE(exists);
            EXPECT_EQ(mine, std::vector<int>{7});
            mine.push_back(k);
            EXPECT_EQ(&lists.local(exists), &mine);
            EXPECT_TRUE(exists);
        });
        std::size_t elements = 0;
        lists.combine_each([&](const std::vector<int>& v) { elements += v.size(); });
        EXPECT_EQ(elements, 2u * standing);
        lists.clear();
        int visits = 0;
        lists.combine_each([&visits](const std::vector<int>&) { ++visits; });
        EXPECT_EQ(visits, 0);
        EXPECT_EQ(lists.combine([](std::vector<int> a, const std::vector<int>&) { return a; }),
                  std::vector<int>{7});
    }
}

// In a parallel loop, the calls that found no value are exactly the values made.
TEST(Combinable, LocalSaysWhetherThisThreadHadItsValueInAParallelLoop) {
    Concurrency::scheduler pool(3);
    Concurrency::scoped_scheduler use(pool);
    combinable<long> sums;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> made{0};
        std::atomic<int> not_fresh{0};
        Concurrency::parallel_for(0, 100'000, [&](int i) {
            bool exists = true;
            long& mine = sums.local(exists);
            if (!exists) {
                ++made;
                if (mine != 0) ++not_fresh;
            }
            mine += i;
        });
        int values = 0;
        sums.combine_each([&values](long) { ++values; });
        EXPECT_EQ(made.load(), values);
        EXPECT_EQ(not_fresh.load(), 0);
        EXPECT_EQ(sums.combine(std::plus<long>()), 4'999'950'000L);
        sums.clear();
    }
}

combinable<std::vector<int>> lists_of(int first, int last, bool split) {
    combinable<std::vector<int>> whole;
    combinable<std::vector<int>> halves;
    Concurrency::parallel_for(first, last,
                              [&](int i) { (split ? halves : whole).local().push_back(i); });
    if (split) return halves;  // not the same object on every path: moved, not elided
    return whole;
}

// Combinables returned from functions and kept in a vector that grows while
// the pool's threads hold their values: every value is kept and found, more
// combinables than a thread's cache has places for included.
TEST(Combinable, CombinablesReturnedAndKeptInAGrowingVectorKeepEveryValue) {
    Concurrency::scheduler pool(3);
    Concurrency::scoped_scheduler use(pool);
    std::vector<combinable<std::vector<int>>> lists;
    long expected = 0;
    for (int k = 0; k < 80; ++k) {
        lists.push_back(lists_of(0, k + 1, k % 2 == 0));  // moved in; moves the rest as it grows
        expected += long{k} * (k + 1) / 2;
        // Every list so far gains i for each i of this round.
        Concurrency::parallel_for(std::size_t{0}, lists.size(),
                                  [&](std::size_t j) { lists[j].local().push_back(1); });
        expected += static_cast<long>(lists.size());
    }
    long total = 0;
    for (const auto& list : lists) {
        list.combine_each([&](const std::vector<int>& v) {
            for (const int x : v) total += x;
        });
    }
    EXPECT_EQ(total, expected);
    std::vector<combinable<std::vector<int>>> copies(lists);
    total = 0;
    for (auto& list : copies) {
        list.combine_each([&](const std::vector<int>& v) {
            for (const int x : v) total += x;
        });
        list.clear();
    }
    EXPECT_EQ(total, expected);
}

}  // namespace
