#include <dirent.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <gtest/gtest.h>

#include "parallel/parallel.h"
#include "tests/support.h"

namespace {

using Concurrency::parallel_for;
using Concurrency::scheduler;

// Names of this process's threads, as top -H shows them.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return names;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(tasks);
    return names;
}

// A worker of the calling thread's scheduler, as the system knows it.
struct worker_thread {
    unsigned number;  // this_worker_number()
    pid_t id;
    pthread_t handle;
};

// Every worker of the calling thread's scheduler, in the order of their
// numbers, from a call in which each of its `threads` holds one index at once.
std::vector<worker_thread> workers_of_a_call(unsigned threads) {
    std::latch all_in(threads);
    std::mutex mutex;
    std::vector<worker_thread> found;
    parallel_for(0u, threads, [&](unsigned) {
        if (const unsigned number = Concurrency::this_worker_number(); number != 0) {
            const std::lock_guard hold(mutex);
            found.push_back({number, test_support::this_thread_id(), pthread_self()});
        }
        all_in.arrive_and_wait();
    });
    std::sort(found.begin(), found.end(),
              [](const worker_thread& a, const worker_thread& b) { return a.number < b.number; });
    return found;
}

bool all_asleep(const std::vector<worker_thread>& workers) {
    return std::all_of(workers.begin(), workers.end(), [](const worker_thread& w) {
        return test_support::thread_state(w.id) == 'S';
    });
}

std::string states_of(const std::vector<worker_thread>& workers) {
    std::string states;
    for (const auto& w : workers) states += test_support::thread_state(w.id);
    return states;
}

TEST(Scheduler, MakesTheWorkersAskedForAndNamesThem) {
    const auto named_workers = [] {
        int count = 0;
        for (const auto& name : thread_names()) count += name.rfind("parallel-w", 0) == 0 ? 1 : 0;
        return count;
    };
    Concurrency::CurrentScheduler::Get();  // the default's workers are counted too
    const int before = named_workers();
    {
        scheduler pool(5);
        EXPECT_EQ(pool.worker_count(), 5u);
        EXPECT_EQ(pool.concurrency(), 6u);
        EXPECT_EQ(named_workers(), before + 5);
    }
    // Joined. A joined thread may stay listed in /proc for a moment while the
    // kernel finishes removing it, so the count is given a while to drop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (named_workers() != before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(named_workers(), before);
    EXPECT_EQ(scheduler(0).worker_count(), 0u);
}

TEST(Scheduler, DefaultIsSizedToTheCpusTheProcessMayUse) {
    const scheduler* s = Concurrency::CurrentScheduler::Get();
    EXPECT_EQ(s, Concurrency::CurrentScheduler::Get());
    EXPECT_EQ(s->concurrency(), scheduler::available_cpus());

    // The affinity mask is per thread: a thread confined to one CPU sees one.
    unsigned confined = 0;
    std::thread([&confined] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) confined = scheduler::available_cpus();
    }).join();
    EXPECT_EQ(confined, 1u);
}

TEST(Scheduler, ScopedSchedulerRoutesCallsAndRestoresThePrevious) {
    scheduler* const before = Concurrency::CurrentScheduler::Get();
    scheduler pool(2);
    {
        Concurrency::scoped_scheduler use(pool);
        EXPECT_EQ(Concurrency::CurrentScheduler::Get(), &pool);
        // A worker's own scheduler is the one it belongs to.
        std::atomic<int> on_pool{0};
        std::latch all_in(3);
        parallel_for(0, 3, [&](int) {
            on_pool += Concurrency::CurrentScheduler::Get() == &pool ? 1 : 0;
            all_in.arrive_and_wait();
        });
        EXPECT_EQ(on_pool.load(), 3);
    }
    EXPECT_EQ(Concurrency::CurrentScheduler::Get(), before);
}

TEST(SchedulerDeathTest, ADebugBuildStopsAtASchedulerDestroyedWhileAScopeNamesIt) {
#ifdef NDEBUG
    GTEST_SKIP() << "checked in debug builds only";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto* s = new scheduler(1);
            const Concurrency::scoped_scheduler use(*s);
            delete s;
        },
        "destroyed while a scoped_scheduler names it");
#endif
}

class SchedulerCalls : public ::testing::TestWithParam<unsigned> {
protected:
    scheduler pool_{GetParam()};
    Concurrency::scoped_scheduler use_{pool_};
};

TEST_P(SchedulerCalls, NestedCallsComplete) {
    std::atomic<std::uint64_t> total{0};
    parallel_for(0, 20, [&](int) {
        parallel_for(0, 50, [&](int) {
            Concurrency::parallel_invoke([&] { parallel_for(0, 10, [&](int) { ++total; }); },
                                         [&] { ++total; }, [&] { ++total; });
        });
    });
    EXPECT_EQ(total.load(), 20u * 50u * 12u);
}

TEST_P(SchedulerCalls, CallsFromSeveralUserThreadsAtOnceComplete) {
    constexpr int threads = 4;
    std::vector<std::uint64_t> sums(threads);
    std::vector<std::thread> users;
    for (int t = 0; t < threads; ++t) {
        users.emplace_back([&, t] {
            Concurrency::scoped_scheduler use(pool_);
            for (int round = 0; round < 50; ++round) {
                Concurrency::combinable<std::uint64_t> partial;
                parallel_for(std::uint64_t{0}, std::uint64_t{20'000},
                             [&](std::uint64_t i) { partial.local() += i; });
                sums[static_cast<std::size_t>(t)] += partial.combine(std::plus<std::uint64_t>());
            }
        });
    }
    for (auto& u : users) u.join();
    for (const auto sum : sums) EXPECT_EQ(sum, std::uint64_t{50} * (20'000u * 19'999u / 2));
}

void spin_for_us(int us) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// A body cheap in its last calls runs on the caller alone; when it turns
// slow, the caller must open the call to the workers rather than run it all.
// Once well into the slow call, the caller's body holds it until a worker has
// run a body: were the lanes never opened, it would wait in vain.
TEST_P(SchedulerCalls, ABodyTurnedSlowAfterCheapCallsIsSharedWithTheWorkers) {
    if (GetParam() == 0) GTEST_SKIP() << "needs a worker";
    std::atomic<bool> slow{false};
    std::atomic<bool> worker_ran{false};
    std::atomic<bool> waited{false};
    std::atomic<bool> caller_waited_in_vain{false};
    const auto body = [&](int i) {
        if (!slow.load(std::memory_order_relaxed)) return;
        spin_for_us(20);
        if (Concurrency::this_worker_number() != 0) {
            worker_ran = true;
        } else if (i >= 100 && !waited.exchange(true) && !worker_ran.load() &&
                   !test_support::eventually(std::chrono::seconds(5),
                                             [&] { return worker_ran.load(); })) {
            caller_waited_in_vain = true;
        }
    };
    for (int call = 0; call < 20; ++call) parallel_for(0, 2'000, body);
    slow = true;
    parallel_for(0, 2'000, body);
    EXPECT_FALSE(caller_waited_in_vain.load()) << "the slow call was never opened to the workers";
    EXPECT_TRUE(worker_ran.load());
}

// Back-to-back calls find the workers awake; after an idle gap they are
// asleep, and the call must wake them. Were a wake-up lost, the caller would
// run everything and the sum would still be right, so the first body of a
// call after a gap holds the caller until a worker has run a body. Each body
// takes a couple of microseconds, so that the pool finds every call worth all
// its threads (a call of cheap bodies runs on its caller alone).
TEST_P(SchedulerCalls, BackToBackCallsAndCallsAfterIdleGapsAllFinish) {
    const auto workers = workers_of_a_call(pool_.concurrency());
    std::atomic<std::uint64_t> total{0};
    for (int call = 0; call < 3000; ++call) {
        const bool after_gap = call % 100 == 0 && !workers.empty();
        if (after_gap) {
            ASSERT_TRUE(test_support::eventually(std::chrono::seconds(5), [&] {
                return all_asleep(workers);
            })) << states_of(workers);
        }
        std::atomic<bool> worker_ran{false};
        std::atomic<bool> caller_waited_in_vain{false};
        parallel_for(0, 64, [&](int i) {
            ++total;
            spin_for_us(2);
            if (Concurrency::this_worker_number() != 0) {
                worker_ran = true;
            } else if (after_gap && i == 0 &&
                       !test_support::eventually(std::chrono::seconds(5),
                                                 [&] { return worker_ran.load(); })) {
                caller_waited_in_vain = true;
            }
        });
        ASSERT_FALSE(caller_waited_in_vain.load()) << "no worker joined call " << call;
    }
    EXPECT_EQ(total.load(), 3000u * 64u);
}

// A thread waiting for its inner loop once took another outer iteration,
// which then blocked on the mutex that very thread held (after about 127
// outer loops, every time).
TEST_P(SchedulerCalls, ABodyMayHoldALockAcrossAnInnerCall) {
    auto run = std::async(std::launch::async, [this] {
        Concurrency::scoped_scheduler use(pool_);
        std::mutex m;
        std::atomic<int> inner{0};
        parallel_for(0, 1000, [&](int i) {
            if (i % 10 != 0) {
                spin_for_us(5);
                return;
            }
            std::lock_guard g(m);
            parallel_for(0, 64, [&](int) {
                spin_for_us(20);
                ++inner;
            });
        });
        return inner.load();
    });
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "deadlocked";
        std::_Exit(1);  // the stuck threads cannot be joined
    }
    EXPECT_EQ(run.get(), 100 * 64);
}

// A thread stalled in a body holds back that body and nothing else: the rest
// of the range, the rest of its own lane included, finishes on the other
// threads. The stalled body waits until every other index has run, so the call
// can end only if the other threads take its lane from it. The first index is
// the caller's first piece, one index long; the last index is the last of
// whichever piece holds it, so its thread has nothing else left undone.
TEST_P(SchedulerCalls, AThreadStalledInABodyHoldsBackOnlyThatBody) {
    if (GetParam() == 0) GTEST_SKIP() << "with no worker, the stalled caller is the only thread";
    constexpr int count = 200'000;
    for (const int stalled : {0, count - 1}) {
        SCOPED_TRACE(::testing::Message() << "index " << stalled << " stalled");
        std::atomic<int> done{0};
        test_support::finish_within(std::chrono::seconds(60), [&] {
            Concurrency::scoped_scheduler use(pool_);
            parallel_for(0, count, [&](int i) {
                if (i == stalled) {
                    while (done.load() != count - 1) std::this_thread::yield();
                }
                ++done;
            });
        });
        EXPECT_EQ(done.load(), count);
    }
}

// The lowest stack address this chain of calls reached.
void nest(int depth, std::uintptr_t& lowest) {
    const volatile char here = 0;
    lowest = std::min(lowest, reinterpret_cast<std::uintptr_t>(&here));
    if (depth == 0) return;
    // The last function runs on the calling thread, so the chain stays on one stack.
    Concurrency::parallel_invoke([] {}, [&] { nest(depth - 1, lowest); });
}

// Each nested call takes a few hundred bytes of stack, and a chain of a few
// thousand, harmless on the main thread, once ended in SIGSEGV on a worker's
// 1 MiB stack.
TEST(SchedulerStack, AChainOfNestedCallsDeeperThanAMegabyteRunsOnAWorker) {
    scheduler pool(1);
    Concurrency::scoped_scheduler use(pool);
    std::uintptr_t top = 0;
    std::uintptr_t per_level = 0;
    std::uintptr_t used = 0;
    std::thread::id ran_on;
    std::latch started(1);
    // The caller waits until the first function has started, so the one
    // worker is the thread that runs it.
    Concurrency::parallel_invoke(
        [&] {
            ran_on = std::this_thread::get_id();
            started.count_down();
            const volatile char here = 0;
            top = reinterpret_cast<std::uintptr_t>(&here);
            // A short chain first tells what a level costs in this build
            // (sanitizers make frames larger), then one that needs 2 MiB.
            std::uintptr_t lowest = top;
            nest(100, lowest);
            per_level = std::max<std::uintptr_t>(1, (top - lowest) / 100);
            lowest = top;
            nest(static_cast<int>((std::uintptr_t{2} << 20) / per_level), lowest);
            used = top - lowest;
        },
        [&] { started.wait(); });
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_GT(used, std::uintptr_t{1} << 20) << per_level << " bytes a level";
}

// The rule behind it: while a thread waits for an inner call, it runs no body
// of the outer call that made it, whatever the timing.
TEST_P(SchedulerCalls, AWaitingThreadRunsOnlyWorkItsOwnCallMade) {
    thread_local int inner_calls_open = 0;
    std::atomic<int> outer_inside_inner{0};
    for (int round = 0; round < 20; ++round) {
        parallel_for(0, 200, [&](int i) {
            if (inner_calls_open != 0) ++outer_inside_inner;
            if (i % 4 != 0) return;
            ++inner_calls_open;
            parallel_for(0, 8, [](int) { spin_for_us(300); });
            --inner_calls_open;
        });
    }
    EXPECT_EQ(outer_inside_inner.load(), 0);
}

// The (begin, end) pairs a runner was given, from any thread.
struct recorded_ranges {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;

    static void record(const void* context, std::uint64_t begin, std::uint64_t end) {
        auto& self = *const_cast<recorded_ranges*>(static_cast<const recorded_ranges*>(context));
        const std::lock_guard hold(self.mutex);
        self.ranges.emplace_back(begin, end);
    }

    // Whether the ranges, put in order, tile [0, count) with no gap or overlap.
    bool tile(std::uint64_t count) {
        std::sort(ranges.begin(), ranges.end());
        std::uint64_t next = 0;
        for (const auto& [begin, end] : ranges) {
            if (begin != next || end <= begin) return false;
            next = end;
        }
        return next == count;
    }
};

// A range of more offsets than a lane's 32-bit bounds can count is split in
// grains of several offsets, the last one short: the runner must still be
// given every offset exactly once, up to the last.
TEST_P(SchedulerCalls, ARangeOfMoreThanTwoToTheThirtyOneOffsetsIsTiledExactlyOnce) {
    for (const std::uint64_t count : {(std::uint64_t{1} << 31) + 1, (std::uint64_t{3} << 31) + 2,
                                      (std::uint64_t{1} << 33) - 1}) {
        SCOPED_TRACE(count);
        recorded_ranges recorded;
        Concurrency::detail::execute(&recorded_ranges::record, &recorded, count);
        EXPECT_TRUE(recorded.tile(count)) << recorded.ranges.size() << " ranges";
    }
}

// More calls open at once than the pool has slots: those beyond run on their
// callers alone. Every call waits in its first body until all are open.
TEST(SchedulerSlots, MoreCallsOpenAtOnceThanSlotsAllComplete) {
    constexpr int callers = 140;  // the pool has 128 slots
    scheduler pool(1);
    std::latch all_open(callers);
    std::vector<std::array<std::atomic<int>, 4>> visits(callers);
    test_support::finish_within(std::chrono::seconds(60), [&] {
        std::vector<std::thread> threads;
        for (int c = 0; c < callers; ++c) {
            threads.emplace_back([&, c] {
                Concurrency::scoped_scheduler use(pool);
                parallel_for(0, 4, [&](int i) {
                    if (i == 0) all_open.arrive_and_wait();
                    ++visits[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)];
                });
            });
        }
        for (auto& t : threads) t.join();
    });
    for (const auto& call : visits) {
        for (const auto& visited : call) EXPECT_EQ(visited.load(), 1);
    }
}

// The most threads one call can have: its caller from outside the pool (a
// worker of another scheduler that a body of the pool's call went to), the
// outside thread that waits for the outermost call and helps with what it
// made, and the pool's workers that are not held up in the chain. Each needs a
// lane of its own: the outside waiter must get one, or the call below, which
// waits for it, never ends. Whichever thread a body lands on, only the first
// body of each call that may go a level deeper does.
TEST(SchedulerLanes, TwoThreadsFromOutsideThePoolBothTakePartInOneCall) {
    scheduler outer(1);
    scheduler other(1);
    const auto set = [](std::atomic<bool>& flag) {
        flag = true;
        flag.notify_all();
    };
    std::atomic<bool> worker_in_outer{false};
    std::atomic<bool> other_worker_in{false};
    std::atomic<bool> main_took_part{false};
    std::atomic<bool> went_to_other{false};
    std::atomic<bool> came_back{false};
    std::atomic<int> innermost_visits[2] = {};
    test_support::finish_within(std::chrono::seconds(60), [&] {
        Concurrency::scoped_scheduler use(outer);
        const std::thread::id caller = std::this_thread::get_id();
        // On outer: the caller waits (and then helps) while outer's worker
        // takes a body into a call on `other`.
        parallel_for(0, 2, [&](int) {
            if (std::this_thread::get_id() == caller) {
                worker_in_outer.wait(false);
                return;
            }
            if (went_to_other.exchange(true)) return;
            set(worker_in_outer);
            Concurrency::scoped_scheduler to_other(other);
            const std::thread::id outer_worker = std::this_thread::get_id();
            parallel_for(0, 2, [&](int) {
                if (std::this_thread::get_id() == outer_worker) {
                    other_worker_in.wait(false);  // so other's worker takes a body
                    return;
                }
                if (came_back.exchange(true)) return;
                set(other_worker_in);
                // On other's worker: a call back on outer, which only the
                // waiting caller of the outermost call is free to join.
                Concurrency::scoped_scheduler back(outer);
                const std::thread::id innermost_caller = std::this_thread::get_id();
                parallel_for(0, 2, [&](int i) {
                    ++innermost_visits[i];
                    if (std::this_thread::get_id() == innermost_caller) {
                        main_took_part.wait(false);
                    } else if (std::this_thread::get_id() == caller) {
                        set(main_took_part);
                    }
                });
            });
        });
    });
    EXPECT_TRUE(main_took_part.load());
    EXPECT_EQ(innermost_visits[0].load(), 1);
    EXPECT_EQ(innermost_visits[1].load(), 1);
}

// A worker polls for the next call for about a millisecond after it last
// worked, then sleeps: the serial run a moment after a parallel one has the
// machine's other cores to itself. The bounds are generous: what fails them
// is a worker that never goes to sleep, or one that wakes while nothing is
// published.
TEST(SchedulerIdle, WorkersThatHaveWorkedFallAsleepAndStayAsleep) {
    scheduler pool(4);
    Concurrency::scoped_scheduler use(pool);
    std::atomic<std::uint64_t> sum{0};
    for (int call = 0; call < 100; ++call) {
        parallel_for(0, 10'000, [&](int i) { sum += static_cast<std::uint64_t>(i); });
    }
    const auto workers = workers_of_a_call(pool.concurrency());
    ASSERT_EQ(workers.size(), 4u);
    EXPECT_TRUE(test_support::eventually(std::chrono::seconds(5), [&] {
        return all_asleep(workers);
    })) << states_of(workers);
    const auto cpu_time = [&workers] {
        std::chrono::nanoseconds total{0};
        for (const auto& w : workers) {
            clockid_t clock{};
            timespec t{};
            if (pthread_getcpuclockid(w.handle, &clock) == 0 && clock_gettime(clock, &t) == 0)
                total += std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
        }
        return total;
    };
    std::vector<std::uint64_t> sleeps;
    for (const auto& w : workers) sleeps.push_back(test_support::times_asleep(w.id));
    const auto cpu_before = cpu_time();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LT(cpu_time() - cpu_before, std::chrono::milliseconds(10)) << "of CPU in 100 ms idle";
    for (std::size_t k = 0; k < workers.size(); ++k) {
        EXPECT_EQ(test_support::times_asleep(workers[k].id), sleeps[k])
            << "worker " << workers[k].number << " woke while idle";
    }
    EXPECT_EQ(sum.load(), std::uint64_t{100} * (10'000u * 9'999u / 2));
}

// A call wakes as many sleeping workers as it has lanes with grains for: one
// woken for nothing would only look, find nothing and sleep again. The
// workers woken are those that went to sleep once more.
TEST(SchedulerIdle, ACallWakesOnlyAsManySleepingWorkersAsItHasGrainsFor) {
    constexpr unsigned worker_count = 8;
    scheduler pool(worker_count);
    Concurrency::scoped_scheduler use(pool);
    const auto workers = workers_of_a_call(pool.concurrency());
    ASSERT_EQ(workers.size(), worker_count);
    const auto nothing = [] {};
    struct row {
        const char* name;
        std::function<void()> call;
        unsigned woken;
    };
    const row rows[] = {
        {"parallel_invoke of two", [&] { Concurrency::parallel_invoke(nothing, nothing); }, 1},
        {"parallel_invoke of three",
         [&] { Concurrency::parallel_invoke(nothing, nothing, nothing); }, 2},
        {"parallel_invoke of six",
         [&] {
             Concurrency::parallel_invoke(nothing, nothing, nothing, nothing, nothing, nothing);
         },
         5},
        {"a loop of three indices", [] { parallel_for(0, 3, [](int) {}); }, 2},
        {"a loop of as many indices as threads", [] { parallel_for(0, 9, [](int) {}); }, 8},
        {"a loop of a thousand indices", [] { parallel_for(0, 1000, [](int) {}); }, 8},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(test_support::eventually(std::chrono::seconds(5), [&] {
            return all_asleep(workers);
        })) << states_of(workers);
        std::vector<std::uint64_t> sleeps;
        for (const auto& w : workers) sleeps.push_back(test_support::times_asleep(w.id));
        r.call();
        ASSERT_TRUE(test_support::eventually(std::chrono::seconds(5), [&] {
            return all_asleep(workers);
        })) << states_of(workers);
        unsigned woken = 0;
        for (std::size_t k = 0; k < workers.size(); ++k)
            woken += test_support::times_asleep(workers[k].id) != sleeps[k] ? 1u : 0u;
        EXPECT_EQ(woken, r.woken);
    }
}

// Workers are pinned one to a CPU when they and the thread that makes them
// fill the CPUs it may use, each on a CPU of its own; a pool smaller or larger
// than that is left to the kernel, each worker free to run where its maker may.
TEST(SchedulerPinning, WorkersArePinnedOneToACpuOnlyWhenThePoolFillsTheCpuSet) {
    const std::vector<unsigned> allowed = scheduler::allowed_cpus();
    if (allowed.size() < 2) GTEST_SKIP() << "needs two CPUs";
    // A thread of its own, confined to a few of them, makes the pools.
    const std::vector<unsigned> cpus(
        allowed.begin(), allowed.begin() + std::min<std::ptrdiff_t>(4, std::ssize(allowed)));
    const auto affinity_of = [](pid_t thread) {
        std::vector<unsigned> found;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(thread, sizeof set, &set) != 0) return found;
        for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) found.push_back(cpu);
        }
        return found;
    };
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (const unsigned cpu : cpus) CPU_SET(cpu, &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        ASSERT_EQ(scheduler::allowed_cpus(), cpus);
        const auto filled = static_cast<unsigned>(cpus.size() - 1);
        for (const unsigned workers : {filled, filled - 1, filled + 1, filled + 4}) {
            if (workers == 0) continue;
            SCOPED_TRACE(::testing::Message()
                         << workers << " workers on " << cpus.size() << " CPUs");
            scheduler pool(workers);
            Concurrency::scoped_scheduler use(pool);
            std::vector<unsigned> pinned_to;
            for (const auto& w : workers_of_a_call(pool.concurrency())) {
                const auto mask = affinity_of(w.id);
                if (workers != filled) {
                    EXPECT_EQ(mask, cpus) << "worker " << w.number;
                    continue;
                }
                ASSERT_EQ(mask.size(), 1u) << "worker " << w.number;
                EXPECT_TRUE(std::find(cpus.begin(), cpus.end(), mask[0]) != cpus.end());
                pinned_to.push_back(mask[0]);
            }
            std::sort(pinned_to.begin(), pinned_to.end());
            EXPECT_EQ(std::adjacent_find(pinned_to.begin(), pinned_to.end()), pinned_to.end())
                << "two workers on one CPU";
        }
    }).join();
}

// Workers get the main thread's stack (the soft limit), between 8 MiB and 256
// MiB. With no limit they once got 8 MiB, less than a limit of 64 MiB gave.
TEST(SchedulerStack, WorkerStacksFollowTheSoftLimitWithinTheirBounds) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &saved), 0);
    constexpr rlim_t mib = rlim_t{1} << 20;
    struct row {
        rlim_t soft;
        std::size_t stack;
    };
    const row rows[] = {{4 * mib, 8u << 20},
                        {64 * mib, 64u << 20},
                        {1024 * mib, 256u << 20},
                        {RLIM_INFINITY, 256u << 20}};
    for (const row& r : rows) {
        if (saved.rlim_max != RLIM_INFINITY && r.soft > saved.rlim_max) continue;
        SCOPED_TRACE(r.soft);
        const rlimit limit{r.soft, saved.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_STACK, &limit), 0);
        EXPECT_EQ(scheduler::worker_stack_size(), r.stack);
    }
    ASSERT_EQ(setrlimit(RLIMIT_STACK, &saved), 0);
}

INSTANTIATE_TEST_SUITE_P(Schedulers, SchedulerCalls,
                         ::testing::ValuesIn(test_support::worker_counts()),
                         test_support::worker_count_name);

// What PARALLEL_DEMO_THREADS may hold: decimal digits for 1 to 256, nothing
// else, and an empty value is no value.
TEST(ThreadsVariable, TakesOnlyANumberFrom1To256) {
    const char* before = std::getenv(Concurrency::threads_variable);
    const std::string kept = before != nullptr ? before : "";
    struct row {
        const char* value;
        std::optional<unsigned> threads;
        bool refused;
    };
    const row rows[] = {
        {"1", 1, false},
        {"256", 256, false},
        {"0008", 8, false},
        {"", std::nullopt, false},
        {"0", std::nullopt, true},
        {"257", std::nullopt, true},
        {"-2", std::nullopt, true},
        {"+4", std::nullopt, true},
        {" 4", std::nullopt, true},
        {"4 ", std::nullopt, true},
        {"4.0", std::nullopt, true},
        {"0x10", std::nullopt, true},
        {"four", std::nullopt, true},
        {"4294967297", std::nullopt, true},
        {"99999999999999999999", std::nullopt, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.value);
        setenv(Concurrency::threads_variable, r.value, 1);
        const Concurrency::threads_setting setting = Concurrency::threads_from_environment();
        EXPECT_EQ(setting.threads, r.threads);
        if (r.refused) {
            EXPECT_EQ(setting.refusal, "PARALLEL_DEMO_THREADS is \"" + std::string(r.value) +
                                           "\", not a number of threads from 1 to 256");
        } else {
            EXPECT_EQ(setting.refusal, "");
        }
    }
    unsetenv(Concurrency::threads_variable);
    const Concurrency::threads_setting unset = Concurrency::threads_from_environment();
    EXPECT_EQ(unset.threads, std::nullopt);
    EXPECT_EQ(unset.refusal, "");
    if (before != nullptr) setenv(Concurrency::threads_variable, kept.c_str(), 1);
}

}  // namespace
