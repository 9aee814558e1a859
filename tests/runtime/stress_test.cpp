// Thousands of random parallel calls, nested up to three deep, some of whose
// bodies throw, from one to four threads at once. Each call checks its own
// results: every index once, every total right, every exception delivered.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/parallel.h"
#include "tests/support.h"

namespace {

// Each call is planned in full by its constructor from one seed, then run as a loop, a loop over
// elements or an invoke. Its bodies count visits, add up their indices, start the nested calls
// planned for them and may throw; once the parallel call has returned or thrown, those records are
// compared with the plan. Wrong results go into one checker shared by all threads, and the test
// asserts on it after joining them. The seed fixes the plans, but not how the threads interleave.
constexpr std::uint32_t seed = 20261222;

// How long each scheduler gets; the test ends sooner when its calls are done.
constexpr auto budget_per_scheduler = std::chrono::seconds(12);
constexpr int rounds_per_scheduler = 400;

// Carries the id of the throwing call, so the catching call can tell its own exception from one
// that leaked out of another. Exceptions of other types pass through expect_outcome uncaught.
struct planned_failure {
    std::uint64_t call;  // which call threw
};

// Collects failures from bodies on many threads, so the test can assert once on its own thread.
// All failures are counted, but only the first message is kept, as later ones may just follow from
// it.
class checker {
public:
    void fail(const std::string& what) {
        std::lock_guard lock(mutex_);
        if (failures_++ == 0) first_ = what;
    }
    [[nodiscard]] int failures() const {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    [[nodiscard]] std::string first() const {
        std::lock_guard lock(mutex_);
        return first_;
    }
    // Counts the calls constructed, nested ones included, and so hands out their ids. Atomic
    // because bodies construct nested calls in parallel.
    std::atomic<std::uint64_t> calls{0};

private:
    mutable std::mutex mutex_;
    int failures_ = 0;
    std::string first_;
};

// One random call and the calls nested in its bodies, planned from a seed
// before it runs, so the plan does not depend on the interleaving.
class random_call {
public:
    // Draws everything random here, in a fixed order, so the same seed gives the same plan. Ids
    // start at 1 and depend on timing, since nested calls are constructed inside running bodies.
    random_call(std::uint64_t call_seed, int depth, checker& check)
        : rng_(call_seed), depth_(depth), check_(check), id_(check.calls.fetch_add(1) + 1) {
        static constexpr std::uint64_t largest[] = {1'000'000, 2'000, 60};
        const std::uint64_t kind = rng_() % 4;
        // A quarter of the calls have 0 to 3 indices and a quarter 0 to 99, for the edge cases.
        // The rest go up to a limit that shrinks with depth: 1,000,000, then 2,000, then 60.
        size_ = kind == 0 ? rng_() % 4 : kind == 1 ? rng_() % 100 : rng_() % (largest[depth] + 1);
        // About one non-empty call in six throws. The size test must come first, as a remainder by
        // zero is undefined.
        if (size_ != 0 && rng_() % 6 == 0) throw_at_ = rng_() % size_;
        // Depth 2 plans no nested calls, which ends the recursion at three levels. Two nested
        // calls may land on the same index and then run one after the other.
        if (depth < 2 && size_ != 0) {
            const std::uint64_t nested = rng_() % 4;
            for (std::uint64_t i = 0; i < nested; ++i)
                nested_at_.push_back({rng_() % size_, rng_()});
        }
        shape_ = static_cast<int>(rng_() % 3);
    }

    // Runs the call and checks what it did.
    void run() {
        switch (shape_) {
        case 0:
            run_for();
            break;
        case 1:
            run_for_each();
            break;
        default:
            run_invoke();
            break;
        }
    }

private:
    struct nested_call {
        std::uint64_t index;
        std::uint64_t seed;
    };

    // The body of index i: counts it, adds it, runs any call nested there
    // (which checks itself) and throws where planned.
    void body(std::uint64_t i, std::vector<std::atomic<std::uint8_t>>& visits,
              Concurrency::combinable<std::uint64_t>& sums) const {
        visits[i].fetch_add(1, std::memory_order_relaxed);
        sums.local() += i;
        for (const auto& n : nested_at_) {
            // The nested call catches its own planned exception in expect_outcome, so that never
            // counts as a throw of this body.
            if (n.index == i) random_call(n.seed, depth_ + 1, check_).run();
        }
        // Throws last, so that the throwing index has already been counted and added, and visits
        // and sums still agree.
        if (throw_at_ && *throw_at_ == i) throw planned_failure{id_};
    }

    template <typename Call>
    void expect_outcome(Call call, const std::vector<std::atomic<std::uint8_t>>& visits,
                        const Concurrency::combinable<std::uint64_t>& sums) {
        bool threw = false;
        try {
            call();
        } catch (const planned_failure& f) {
            threw = true;
            if (f.call != id_)
                check_.fail("call " + std::to_string(id_) + " got another's exception");
        }
        // The planned index lies within the range and no other body throws, so a planned exception
        // has to arrive and an unplanned one must not.
        if (threw != throw_at_.has_value()) {
            check_.fail("call " + std::to_string(id_) +
                        (threw ? " threw unplanned" : " lost its exception"));
        }
        std::uint64_t expected_sum = 0;
        for (std::uint64_t i = 0; i < size_; ++i) {
            const unsigned count = visits[i].load(std::memory_order_relaxed);
            // After a throw some indices may never have run, but even then none may run twice.
            if (count > 1 || (!threw && count != 1)) {
                check_.fail("call " + std::to_string(id_) + ": index " + std::to_string(i) +
                            " visited " + std::to_string(count) + " times");
                return;
            }
            // Adds up only the visited indices, because a throw can leave gaps: if 0, 1 and 3 of
            // four ran, the total must be 4, not 6.
            if (count == 1) expected_sum += i;
        }
        if (sums.combine(std::plus<std::uint64_t>()) != expected_sum) {
            check_.fail("call " + std::to_string(id_) + ": wrong total");
        }
    }

    void run_for() {
        // The visits and sums are captured by reference, so they must outlive the parallel call.
        // They do, as expect_outcome makes that call and reads them before this function returns.
        std::vector<std::atomic<std::uint8_t>> visits(size_);
        Concurrency::combinable<std::uint64_t> sums;
        expect_outcome(
            [&] {
                Concurrency::parallel_for(std::uint64_t{0}, size_,
                                          [&](std::uint64_t i) { body(i, visits, sums); });
            },
            visits, sums);
    }

    void run_for_each() {
        std::vector<std::uint64_t> elements(size_);
        for (std::uint64_t i = 0; i < size_; ++i) elements[i] = i;
        std::vector<std::atomic<std::uint8_t>> visits(size_);
        Concurrency::combinable<std::uint64_t> sums;
        expect_outcome(
            [&] {
                Concurrency::parallel_for_each(elements.begin(), elements.end(),
                                               [&](std::uint64_t i) { body(i, visits, sums); });
            },
            visits, sums);
    }

    // Three functions, each the body of one index of a range of three.
    void run_invoke() {
        // Replaces the planned size, even 0, and folds the planned indices into the three there
        // are: a throw at 500 moves to 500 % 3 = 2. Otherwise a planned throw might never be
        // reached.
        size_ = 3;
        if (throw_at_) throw_at_ = *throw_at_ % 3;
        for (auto& n : nested_at_) n.index %= 3;
        std::vector<std::atomic<std::uint8_t>> visits(3);
        Concurrency::combinable<std::uint64_t> sums;
        expect_outcome(
            [&] {
                Concurrency::parallel_invoke([&] { body(0, visits, sums); },
                                             [&] { body(1, visits, sums); },
                                             [&] { body(2, visits, sums); });
            },
            visits, sums);
    }

    std::mt19937_64 rng_;
    int depth_;
    checker& check_;
    std::uint64_t id_;
    std::uint64_t size_ = 0;
    std::optional<std::uint64_t> throw_at_;
    std::vector<nested_call> nested_at_;
    int shape_ = 0;
};

class Stress : public ::testing::TestWithParam<unsigned> {};

TEST_P(Stress, RandomNestedThrowingCallsFromSeveralThreads) {
    std::cout << "stress seed " << seed << ", " << GetParam() << " workers" << std::endl;
    Concurrency::scheduler pool(GetParam());
    // Adding the worker count gives each scheduler different plans that can still be repeated.
    std::mt19937_64 rng(seed + GetParam());
    checker check;
    const auto deadline = std::chrono::steady_clock::now() + budget_per_scheduler;
    int rounds = 0;
    // The deadline is tested between rounds only, so a round that has begun is always finished and
    // checked.
    for (; rounds < rounds_per_scheduler && std::chrono::steady_clock::now() < deadline; ++rounds) {
        const std::uint64_t threads = 1 + rng() % 4;
        std::vector<std::thread> users;
        for (std::uint64_t t = 0; t < threads; ++t) {
            // The seed is drawn as the lambda is created, on the test's thread, so the user
            // threads don't share rng and their seeds don't depend on timing.
            users.emplace_back([&pool, &check, call_seed = rng()] {
                Concurrency::scoped_scheduler use(pool);
                std::mt19937_64 calls(call_seed);
                for (int c = 0; c < 4; ++c) random_call(calls(), 0, check).run();
            });
        }
        // Joining comes before the failures are read, and before pool and check, which the threads
        // hold by reference, can go away.
        for (auto& u : users) u.join();
        if (check.failures() != 0) break;
    }
    std::cout << rounds << " rounds, " << check.calls.load() << " calls" << std::endl;
    EXPECT_EQ(check.failures(), 0) << "first: " << check.first() << " (seed " << seed << ")";
}

INSTANTIATE_TEST_SUITE_P(Schedulers, Stress, ::testing::ValuesIn(test_support::worker_counts()),
                         test_support::worker_count_name);

}  // namespace
