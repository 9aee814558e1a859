#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/parallel.h"
#include "tests/support.h"

namespace {

using Concurrency::parallel_invoke;

class ParallelInvoke : public ::testing::TestWithParam<unsigned> {
protected:
    Concurrency::scheduler pool_{GetParam()};
    Concurrency::scoped_scheduler use_{pool_};
};

TEST_P(ParallelInvoke, RunsEachOnceAndTheLastOnTheCallingThread) {
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> first{0};
        std::atomic<int> second{0};
        int third = 0;
        std::thread::id third_on;
        parallel_invoke([&] { ++first; }, [&] { ++second; },
                        [&] {
                            ++third;
                            third_on = std::this_thread::get_id();
                        });
        ASSERT_EQ(first.load(), 1);
        ASSERT_EQ(second.load(), 1);
        ASSERT_EQ(third, 1);
        ASSERT_EQ(third_on, std::this_thread::get_id());
    }
}

TEST_P(ParallelInvoke, TwoAndManyFunctions) {
    std::atomic<int> calls{0};
    auto count = [&calls] { ++calls; };
    parallel_invoke(count, count);
    EXPECT_EQ(calls.load(), 2);
    parallel_invoke(count, count, count, count, count, count, count);
    EXPECT_EQ(calls.load(), 9);
}

// Functions by name once did not compile with either compiler ("invalid
// static_cast from 'const void*' to 'void (*)()'").
std::atomic<int> first_runs{0};
std::atomic<int> second_runs{0};
void first_task() { ++first_runs; }
int second_task() { return ++second_runs; }

TEST_P(ParallelInvoke, FunctionsByNameRunAsLambdasDo) {
    first_runs = 0;
    second_runs = 0;
    parallel_invoke(first_task, second_task);
    int lambda_runs = 0;
    parallel_invoke(first_task, &second_task, [&lambda_runs] { ++lambda_runs; });
    EXPECT_EQ(first_runs.load(), 2);
    EXPECT_EQ(second_runs.load(), 2);
    EXPECT_EQ(lambda_runs, 1);
}

TEST(ParallelInvokeOneWorker, CallerRunsWhatNoWorkerHasTaken) {
    Concurrency::scheduler pool(1);
    // The first waits for the second. With one worker it is the caller, once
    // the third is done, that must run the second: the worker may hold the first.
    std::latch second_done(1);
    std::thread::id caller;
    std::thread::id second_on;
    int calls = 0;
    test_support::finish_within(std::chrono::seconds(60), [&] {
        Concurrency::scoped_scheduler use(pool);
        caller = std::this_thread::get_id();
        parallel_invoke([&] { second_done.wait(); },
                        [&] {
                            second_on = std::this_thread::get_id();
                            ++calls;
                            second_done.count_down();
                        },
                        [] {});
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(second_on, caller);
}

TEST(ParallelInvokeOneWorker, HandsTheFirstTwoToWorkersInOrder) {
    Concurrency::scheduler pool(1);
    Concurrency::scoped_scheduler use(pool);
    // The third holds the caller until both others are done, so the one
    // worker runs both, in the order given.
    std::vector<int> order;
    std::latch both(2);
    parallel_invoke(
        [&] {
            order.push_back(1);
            both.count_down();
        },
        [&] {
            order.push_back(2);
            both.count_down();
        },
        [&] { both.wait(); });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// The exception of the function that threw reaches the caller, which ran it
// once; the others are skipped or run once, never twice, and the caller's own
// (the last) always runs. The caller alone runs its own first and then the
// rest in order, so there the functions after the thrower are skipped.
TEST_P(ParallelInvoke, ExceptionOfAnyFunctionReachesTheCaller) {
    for (int thrower = 0; thrower < 3; ++thrower) {
        SCOPED_TRACE(::testing::Message() << "function " << thrower + 1 << " throws");
        std::atomic<int> ran[3] = {};
        const auto function = [&](int k) {
            return [&ran, k, thrower] {
                ++ran[k];
                if (k == thrower) throw std::runtime_error("function " + std::to_string(k + 1));
            };
        };
        try {
            parallel_invoke(function(0), function(1), function(2));
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "function " + std::to_string(thrower + 1));
        }
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(::testing::Message() << "function " << k + 1);
            if (k == thrower || k == 2) {
                EXPECT_EQ(ran[k].load(), 1);
            } else if (GetParam() == 0) {
                EXPECT_EQ(ran[k].load(), thrower != 2 && k < thrower ? 1 : 0);
            } else {
                EXPECT_LE(ran[k].load(), 1);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Schedulers, ParallelInvoke,
                         ::testing::ValuesIn(test_support::worker_counts()),
                         test_support::worker_count_name);

}  // namespace
