#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <forward_list>
#include <latch>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/parallel.h"
#include "tests/support.h"

namespace {

using Concurrency::parallel_for;
using Concurrency::parallel_for_each;

constexpr std::uint64_t max_index = std::numeric_limits<std::uint64_t>::max();

// Counts the calls for each index of [first, first + size) and any call outside it.
class visit_counter {
public:
    visit_counter(std::uint64_t first, std::uint64_t size)
        : first_(first), size_(size), counts_(new std::atomic<unsigned>[size]) {
        for (std::uint64_t i = 0; i < size; ++i) counts_[i] = 0;
    }

    void visit(std::uint64_t index) const {
        const std::uint64_t offset = index - first_;
        if (offset < size_) {
            counts_[offset].fetch_add(1, std::memory_order_relaxed);
        } else {
            outside_.store(true);
        }
    }

    // Every index counted exactly once, and nothing outside.
    [[nodiscard]] bool each_once() const {
        for (std::uint64_t i = 0; i < size_; ++i) {
            if (counts_[i].load() != 1) return false;
        }
        return !outside_.load();
    }

private:
    std::uint64_t first_;
    std::uint64_t size_;
    std::unique_ptr<std::atomic<unsigned>[]> counts_;
    mutable std::atomic<bool> outside_{false};
};

class ParallelFor : public ::testing::TestWithParam<unsigned> {
protected:
    Concurrency::scheduler pool_{GetParam()};
    Concurrency::scoped_scheduler use_{pool_};
};

TEST_P(ParallelFor, CallsEachIndexExactlyOnce) {
    const std::uint64_t threads = pool_.concurrency();
    struct range {
        std::uint64_t first;
        std::uint64_t last;
        std::uint64_t size;  // indices the range holds
    };
    const range ranges[] = {
        {0, 0, 0},
        {5, 4, 0},
        {1, 0, 0},  // the wrapped end of N = 2^64 - 1: empty
        {0, 1, 1},
        {1, 4, 3},
        {0, threads - 1, threads - 1},
        {0, threads, threads},
        {0, threads + 1, threads + 1},
        {3, 3 + 7 * threads + 5, 7 * threads + 5},
        {1, 1'000'004, 1'000'003},
        {max_index - 1, max_index, 1},
        {max_index - 100'000, max_index, 100'000},
    };
    for (const auto& r : ranges) {
        SCOPED_TRACE(::testing::Message() << "[" << r.first << ", " << r.last << ")");
        const visit_counter counter(r.first, r.size);
        parallel_for(r.first, r.last, std::uint64_t{1},
                     [&counter](std::uint64_t i) { counter.visit(i); });
        EXPECT_TRUE(counter.each_once());
    }
}

TEST_P(ParallelFor, StepsOverSignedAndUnsignedIndices) {
    std::mutex mutex;
    std::multiset<int> seen;
    parallel_for(-10, 11, 3, [&](int i) {
        std::lock_guard lock(mutex);
        seen.insert(i);
    });
    EXPECT_EQ(seen, (std::multiset<int>{-10, -7, -4, -1, 2, 5, 8}));

    // A step that would carry the index past the largest value ends in time.
    std::atomic<int> calls{0};
    parallel_for(max_index - 10, max_index, std::uint64_t{4}, [&calls](std::uint64_t i) {
        ++calls;
        EXPECT_EQ((i - (max_index - 10)) % 4, 0u);
    });
    EXPECT_EQ(calls.load(), 3);

    // Steps whose indices, counted on, would come round to the first one.
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    std::multiset<std::int64_t> wide;
    parallel_for(lowest, std::numeric_limits<std::int64_t>::max(), std::int64_t{1} << 62,
                 [&](std::int64_t i) {
                     std::lock_guard lock(mutex);
                     wide.insert(i);
                 });
    EXPECT_EQ(wide, (std::multiset<std::int64_t>{lowest, lowest / 2, 0, -(lowest / 2)}));
    const visit_counter two(0, 2);
    parallel_for(std::uint64_t{0}, max_index, std::uint64_t{1} << 63, [&two](std::uint64_t i) {
        two.visit(i == 0 ? 0 : i == std::uint64_t{1} << 63 ? 1 : 2);
    });
    EXPECT_TRUE(two.each_once());

    EXPECT_THROW(parallel_for(0, 10, 0, [](int) {}), std::invalid_argument);
    EXPECT_THROW(parallel_for(0, 10, -1, [](int) {}), std::invalid_argument);
}

// A stretch of expensive indices once went to one thread as one piece, when
// the piece size had grown on cheap ones before it (by the caller on its own
// lane, or by a thief that carried its size into a stolen range). Here the
// last 400 indices of the caller's lane of 100,000 / 4 are expensive, and the
// first thread to reach one holds it until another thread has reached one
// too: that happens only if the rest of the stretch can still be taken from
// it. (Counting how many each thread ran instead depends on which threads the
// machine lets run.)
TEST(ParallelForUneven, ExpensiveIndicesAreSharedOutAmongTheThreads) {
    Concurrency::scheduler pool(3);
    Concurrency::scoped_scheduler use(pool);
    constexpr int expensive_from = 25'000 - 400;
    constexpr int expensive_to = 25'000;
    std::mutex mutex;
    std::condition_variable another_came;
    std::set<std::thread::id> ran_expensive;
    parallel_for(0, 100'000, [&](int i) {
        if (i < expensive_from || i >= expensive_to) return;
        std::unique_lock lock(mutex);
        const bool first = ran_expensive.empty();
        ran_expensive.insert(std::this_thread::get_id());
        if (first) {
            another_came.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return ran_expensive.size() >= 2; });
        } else {
            another_came.notify_all();
        }
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
        while (std::chrono::steady_clock::now() < until) {
        }
    });
    EXPECT_GE(ran_expensive.size(), 2u) << "threads that ran an expensive index";
}

TEST_P(ParallelFor, EveryThreadOfTheSchedulerTakesPartCallerIncluded) {
    // Each body waits for all the others, so the call can finish only when
    // every thread, the caller among them, holds one index at once.
    const unsigned threads = pool_.concurrency();
    std::latch all_in(threads);
    std::mutex mutex;
    std::set<std::thread::id> ids;
    parallel_for(0u, threads, [&](unsigned) {
        {
            std::lock_guard lock(mutex);
            ids.insert(std::this_thread::get_id());
        }
        all_in.arrive_and_wait();
    });
    EXPECT_EQ(ids.size(), threads);
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 1u);
}

TEST_P(ParallelFor, ForEachVisitsEachElementOnceWithAnyIterator) {
    std::vector<int> numbers(100'003);
    for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<int>(i);
    const visit_counter from_vector(0, numbers.size());
    parallel_for_each(numbers.begin(), numbers.end(),
                      [&](int n) { from_vector.visit(static_cast<std::uint64_t>(n)); });
    EXPECT_TRUE(from_vector.each_once());

    const std::list<int> linked(numbers.begin(), numbers.begin() + 1000);
    const visit_counter from_list(0, 1000);
    parallel_for_each(linked.begin(), linked.end(),
                      [&](int n) { from_list.visit(static_cast<std::uint64_t>(n)); });
    EXPECT_TRUE(from_list.each_once());

    int calls = 0;
    parallel_for_each(numbers.begin(), numbers.begin(), [&calls](int) { ++calls; });
    EXPECT_EQ(calls, 0);
}

// The numbers [0, end): a forward range whose end is a sentinel of a type of
// its own, as C++20 allows (the standard's views would do, but clang++ 14
// cannot compile those of libstdc++ 12).
struct numbers_below {
    struct sentinel {
        int end;
    };
    struct iterator {
        using value_type = int;
        using difference_type = std::ptrdiff_t;
        int at = 0;
        int operator*() const { return at; }
        iterator& operator++() {
            ++at;
            return *this;
        }
        iterator operator++(int) { return {at++}; }
        bool operator==(const iterator&) const = default;
        bool operator==(sentinel s) const { return at == s.end; }
    };
    int last;
    [[nodiscard]] iterator begin() const { return {0}; }
    [[nodiscard]] sentinel end() const { return {last}; }
};
static_assert(std::forward_iterator<numbers_below::iterator>);

// A range given whole: containers by reference, const or a temporary, a view
// with random access, a range whose end is a sentinel of another type, and
// empty ones. Each element once, and written through where the body takes it
// by reference.
TEST_P(ParallelFor, ForEachOverARangeVisitsEachElementOnce) {
    std::vector<int> numbers(10'007);
    for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<int>(i);
    const auto visit_each = [](const auto& name, auto&& range, std::uint64_t size) {
        SCOPED_TRACE(name);
        const visit_counter counter(0, size);
        parallel_for_each(std::forward<decltype(range)>(range),
                          [&](int n) { counter.visit(static_cast<std::uint64_t>(n)); });
        EXPECT_TRUE(counter.each_once());
    };
    visit_each("vector", numbers, numbers.size());
    visit_each("const vector", std::as_const(numbers), numbers.size());
    visit_each("temporary vector", std::vector<int>(numbers.begin(), numbers.begin() + 77), 77);
    visit_each("list", std::list<int>(numbers.begin(), numbers.begin() + 500), 500);
    visit_each("forward_list", std::forward_list<int>(numbers.begin(), numbers.begin() + 300), 300);
    visit_each("span", std::span<const int>(numbers).first(9'000), 9'000);
    visit_each("sentinel of its own", numbers_below{999}, 999);
    visit_each("empty vector", std::vector<int>{}, 0);
    visit_each("empty list", std::list<int>{}, 0);

    parallel_for_each(numbers, [](int& n) { n = -n; });
    std::list<int> linked(100, 1);
    parallel_for_each(linked, [](int& n) { n *= 3; });
    for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], -static_cast<int>(i));
    for (const int n : linked) ASSERT_EQ(n, 3);
}

// A member function as the body: each element's own, called as std::invoke
// calls it, through each kind of iterator and over a whole range.
struct tally {
    int calls = 0;
    void bump() { ++calls; }
};

TEST_P(ParallelFor, AMemberFunctionAsTheBodyRunsOnEachElement) {
    std::vector<tally> in_vector(5'000);
    std::list<tally> in_list(300);
    parallel_for_each(in_vector.begin(), in_vector.end(), &tally::bump);
    parallel_for_each(in_list.begin(), in_list.end(), &tally::bump);
    parallel_for_each(in_vector, &tally::bump);
    parallel_for_each(in_list, &tally::bump);
    for (const tally& t : in_vector) ASSERT_EQ(t.calls, 2);
    for (const tally& t : in_list) ASSERT_EQ(t.calls, 2);
}

// A body given by its name: a function, not an object. It once did not
// compile under clang++ ("sizeof to a function type"), nor under g++ with
// warnings as errors.
std::atomic<unsigned> visits_by_name[1000];
void visit_by_name(int i) { visits_by_name[i].fetch_add(1, std::memory_order_relaxed); }

TEST_P(ParallelFor, AFunctionNamedAsTheBodyRunsAsALambdaDoes) {
    const std::vector<int> numbers = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::list<int> linked = {10, 11, 12};
    for (auto& v : visits_by_name) v = 0;
    parallel_for(0, 500, visit_by_name);
    parallel_for(500, 1000, 2, visit_by_name);
    parallel_for_each(numbers.begin(), numbers.end(), visit_by_name);
    parallel_for_each(linked.begin(), linked.end(), visit_by_name);
    for (int i = 0; i < 1000; ++i) {
        const unsigned expected = (i < 13 ? 2u : 1u) - (i >= 500 && i % 2 != 0 ? 1u : 0u);
        ASSERT_EQ(visits_by_name[i].load(), expected) << i;
    }
}

void spin_for_us(int us) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Bodies long enough (a piece each), and of uneven lengths so that the
// threads do not keep in step, that the other threads are inside one when the
// throw comes: each must have ended before the exception reaches the caller,
// and none may start after it has. The throwers: one of the caller's first
// bodies, one in the middle of the range, and the last index.
TEST_P(ParallelFor, BodyExceptionReachesTheCallerAfterEveryBodyHasEnded) {
    constexpr int count = 2'000;
    for (const int thrower : {10, count / 2, count - 1}) {
        SCOPED_TRACE(thrower);
        std::atomic<int> started{0};
        std::atomic<int> ended{0};
        struct counts_at_end {
            std::atomic<int>& ended;
            ~counts_at_end() { ++ended; }
        };
        int started_by_then = -1;
        int ended_by_then = -2;
        try {
            parallel_for(0, count, [&](int i) {
                ++started;
                const counts_at_end at_end{ended};
                if (i == thrower) throw std::runtime_error("body " + std::to_string(i));
                spin_for_us(20 + i % 7 * 10);
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            started_by_then = started.load();
            ended_by_then = ended.load();
            EXPECT_EQ(std::string(e.what()), "body " + std::to_string(thrower));
        }
        EXPECT_EQ(ended_by_then, started_by_then) << "bodies still running at the rethrow";
        EXPECT_GE(started_by_then, 1);
        // A thread still at work on the call would start more.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(started.load(), started_by_then) << "bodies started after the rethrow";
    }
}

// Bodies still running on other threads when one throws must have ended
// before the exception reaches the caller. One index per thread: the caller's
// body throws once a worker's body has started, and each worker's body, once
// the caller's has started (so none can finish early and take the caller's
// index), takes a while.
TEST_P(ParallelFor, TheRethrowWaitsForSlowBodiesOnOtherThreads) {
    if (GetParam() == 0) GTEST_SKIP() << "needs a second thread";
    std::latch caller_in(1);
    std::latch worker_in(1);
    std::atomic<bool> first_worker{true};
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    test_support::finish_within(std::chrono::seconds(60), [&] {
        Concurrency::scoped_scheduler use(pool_);
        const std::thread::id caller = std::this_thread::get_id();
        EXPECT_THROW(parallel_for(0u, pool_.concurrency(),
                                  [&](unsigned) {
                                      if (std::this_thread::get_id() == caller) {
                                          caller_in.count_down();
                                          worker_in.wait();
                                          throw std::runtime_error("the caller's body");
                                      }
                                      ++started;
                                      if (first_worker.exchange(false)) worker_in.count_down();
                                      caller_in.wait();
                                      std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                      ++ended;
                                  }),
                     std::runtime_error);
        EXPECT_GE(started.load(), 1);
        EXPECT_EQ(ended.load(), started.load());
    });
}

TEST_P(ParallelFor, FirstOfManyExceptionsWinsAndTheRestAreSkipped) {
    // Every body throws an error of its own: each thread runs at most the body
    // that threw before it sees the failure.
    std::atomic<int> thrown{0};
    try {
        parallel_for(0, 100'000, [&](int i) {
            ++thrown;
            throw std::runtime_error("body " + std::to_string(i));
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("body ", 0), 0u) << e.what();
    }
    EXPECT_LE(thrown.load(), static_cast<int>(pool_.concurrency()));

    // Index 1's body throws first, once index 0's has started. Index 0's, on
    // another thread, throws its own only once the thread that threw first
    // has gone to sleep, which it does after the runtime has taken its
    // exception and it has left the call.
    if (GetParam() == 0) return;  // one thread runs both in turn
    std::atomic<bool> second_started{false};
    std::atomic<pid_t> first_thrower{0};
    const auto first_has_slept = [&first_thrower] {
        // Asleep twice, 10 ms apart: not a moment's wait inside the throw.
        const auto asleep = [&first_thrower] {
            const pid_t thread = first_thrower.load();
            return thread != 0 && test_support::thread_state(thread) == 'S';
        };
        if (!asleep()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return asleep();
    };
    test_support::finish_within(std::chrono::seconds(60), [&] {
        Concurrency::scoped_scheduler use(pool_);
        try {
            parallel_for(0, 2, [&](int i) {
                if (i == 1) {
                    EXPECT_TRUE(test_support::eventually(std::chrono::seconds(10),
                                                         [&] { return second_started.load(); }));
                    first_thrower = test_support::this_thread_id();
                    throw std::runtime_error("first");
                }
                second_started = true;
                EXPECT_TRUE(test_support::eventually(std::chrono::seconds(10), first_has_slept))
                    << "state " << test_support::thread_state(first_thrower.load());
                throw std::runtime_error("second");
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "first");
        }
    });
}

TEST_P(ParallelFor, RecordedSharesAddUpToTheRangeWithEveryIndexOnce) {
    constexpr std::uint64_t size = 1'000'003;
    const visit_counter counter(0, size);
    Concurrency::trace_recorder recorder;
    parallel_for(std::uint64_t{0}, size, [&counter](std::uint64_t i) { counter.visit(i); });
    EXPECT_TRUE(counter.each_once());
    std::uint64_t total = 0;
    std::set<unsigned> threads;
    for (const auto& share : Concurrency::work_shares(recorder.log())) {
        total += share.offsets;
        EXPECT_TRUE(threads.insert(share.thread).second) << "thread " << share.thread << " twice";
        EXPECT_LE(share.thread, pool_.worker_count());
    }
    EXPECT_EQ(total, size);

    // A second call adds to the same shares.
    parallel_for(0, 10, [](int) {});
    std::uint64_t after = 0;
    for (const auto& share : Concurrency::work_shares(recorder.log())) after += share.offsets;
    EXPECT_EQ(after, size + 10);
}

// The pieces each recorded call of `log` was cut into, by call: from the
// count of pieces the recorder joined into each slice.
std::map<std::uint32_t, std::uint64_t> pieces_by_call(const Concurrency::trace_log& log) {
    std::map<std::uint32_t, std::uint64_t> pieces;
    for (const Concurrency::trace_slice& s : log.slices) {
        if (s.kind == Concurrency::trace_kind::own || s.kind == Concurrency::trace_kind::stolen) {
            pieces[s.call] += s.pieces;
        }
    }
    return pieces;
}

// Under a scoped_grain of g, a loop of n indices is cut into ceil(n / g)
// pieces, each starting at a multiple of g: one index a piece at g = 1, one
// piece on one thread at g = n or more. The calls nested in its bodies are cut
// alike, parallel_invoke's functions stay a piece each, and an inner scope
// gives way to the outer one as it ends.
TEST_P(ParallelFor, AScopedGrainCutsEveryLoopIntoPiecesOfThatSize) {
    constexpr std::uint64_t n = 10'000;
    struct row {
        std::uint64_t grain;
        std::uint64_t pieces;
    };
    const row rows[] = {{1, n}, {7, 1'429}, {n / 2, 2}, {n, 1}, {~std::uint64_t{0}, 1}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.grain);
        const visit_counter counter(0, n);
        Concurrency::trace_recorder recorder;
        {
            const Concurrency::scoped_grain grain(r.grain);
            parallel_for(std::uint64_t{0}, n, [&](std::uint64_t i) { counter.visit(i); });
        }
        EXPECT_TRUE(counter.each_once());
        const Concurrency::trace_log log = recorder.log();
        EXPECT_EQ(pieces_by_call(log)[0], r.pieces);
        std::set<unsigned> threads;
        for (const Concurrency::trace_slice& s : log.slices) {
            if (s.call != 0 || s.kind == Concurrency::trace_kind::waiting) continue;
            threads.insert(s.thread);
            EXPECT_EQ(s.first % std::min(r.grain, n), 0u) << s.first;
        }
        if (r.pieces == 1) {
            EXPECT_EQ(threads.size(), 1u);
        }
    }

    Concurrency::trace_recorder recorder;
    {
        const Concurrency::scoped_grain outer(100);
        Concurrency::parallel_invoke([] { parallel_for(0, 1'000, [](int) {}); },
                                     [] { parallel_for(0, 450, [](int) {}); }, [] {});
        {
            const Concurrency::scoped_grain inner(1);
            parallel_for(0, 30, [](int) {});
        }
        parallel_for(0, 1'000, [](int) {});
    }
    const Concurrency::trace_log log = recorder.log();
    ASSERT_EQ(log.calls.size(), 5u);
    std::map<std::uint64_t, std::vector<std::uint64_t>> pieces_by_count;
    const auto pieces = pieces_by_call(log);
    for (std::uint32_t k = 0; k < log.calls.size(); ++k) {
        const auto found = pieces.find(k);
        pieces_by_count[log.calls[k].count].push_back(found != pieces.end() ? found->second : 0);
    }
    // The two functions handed out, a piece each (and, where nobody shares
    // the call, the caller's own too).
    ASSERT_EQ(pieces_by_count[2].size(), 1u);
    EXPECT_EQ(pieces_by_count[2][0], GetParam() == 0 ? 3u : 2u);
    EXPECT_EQ(pieces_by_count[1'000], (std::vector<std::uint64_t>{10, 10}));
    EXPECT_EQ(pieces_by_count[450], std::vector<std::uint64_t>{5});
    EXPECT_EQ(pieces_by_count[30], std::vector<std::uint64_t>{30});
}

INSTANTIATE_TEST_SUITE_P(Schedulers, ParallelFor,
                         ::testing::ValuesIn(test_support::worker_counts()),
                         test_support::worker_count_name);

}  // namespace
