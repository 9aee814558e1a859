// The trace recorder: what it records of each call, and that it agrees with
// what ran where.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <latch>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/detail/observer.h"
#include "parallel/parallel.h"
#include "tests/support.h"

namespace {

using Concurrency::no_trace_call;
using Concurrency::no_trace_thread;
using Concurrency::trace_kind;
using Concurrency::trace_log;
using Concurrency::trace_recorder;
using Concurrency::trace_slice;

// The tests run parallel calls while a recorder is alive, then take its log and compare the slices
// with what the bodies saw. The helpers above the tests look at work slices, own or stolen: one
// checks that they tile a call's range, another that they fit together in time on each thread.
// Latches force particular schedules where a test needs a steal or help during a wait, and one
// test feeds the recorder's hooks by hand with chosen times.
bool is_work(const trace_slice& s) {
    return s.kind == trace_kind::own || s.kind == trace_kind::stolen;
}

// Copies the call's work slices and sorts them by first offset, so that callers can walk the range
// from its start whatever order they were logged in.
std::vector<trace_slice> work_of(const trace_log& log, std::uint32_t call) {
    std::vector<trace_slice> work;
    for (const auto& s : log.slices) {
        if (is_work(s) && s.call == call) work.push_back(s);
    }
    std::sort(work.begin(), work.end(),
              [](const trace_slice& a, const trace_slice& b) { return a.first < b.first; });
    return work;
}

// Empty when the work slices of `call` cover [0, end) exactly once, else what is wrong.
std::string coverage_fault(const trace_log& log, std::uint32_t call, std::uint64_t end) {
    // The first offset not yet covered. With slices [0, 10) and [12, 20) it is 10 when the second
    // is reached, and the gap is reported; an overlap fails the same comparison.
    std::uint64_t next = 0;
    for (const auto& s : work_of(log, call)) {
        if (s.first != next) {
            return "offset " + std::to_string(next) + ": next slice starts at " +
                   std::to_string(s.first);
        }
        // An empty slice such as [10, 10) would leave next unchanged and pass unnoticed.
        if (s.last <= s.first) return "an empty slice at " + std::to_string(s.first);
        next = s.last;
    }
    // Catches a missing tail: slices up to 25 in a range of 30 give "covered up to 25". An empty
    // range without slices is fine.
    return next == end ? "" : "covered up to " + std::to_string(next);
}

// Checks what holds for every log: no two work slices of a thread overlap in
// time, each lies within its call, and pieces a thread ran back to back from
// one lane are one slice.
void expect_consistent(const trace_log& log) {
    std::map<unsigned, std::vector<trace_slice>> by_thread;
    for (const auto& s : log.slices) {
        EXPECT_LE(s.start, s.end);
        // Waits and regions stop here. A region may belong to no call, so its call number must not
        // be used as an index below.
        if (!is_work(s)) continue;
        ASSERT_LT(s.call, log.calls.size());
        const auto& c = log.calls[s.call];
        EXPECT_LT(s.thread, c.threads);
        EXPECT_GE(s.start, c.start);
        EXPECT_LE(s.end, c.end);
        if (s.kind == trace_kind::stolen && s.from != no_trace_thread) {
            EXPECT_LT(s.from, c.threads);
        }
        by_thread[s.thread].push_back(s);
    }
    // Walks up the parents until a call without one. A call does not count as its own ancestor, so
    // two overlapping slices of the same call are still an error.
    const auto descends = [&log](std::uint32_t call, std::uint32_t ancestor) {
        for (std::uint32_t p = log.calls[call].parent; p != no_trace_call;
             p = log.calls[p].parent) {
            if (p == ancestor) return true;
        }
        return false;
    };
    for (auto& [thread, slices] : by_thread) {
        // Sorted by start, a later slice b overlaps an earlier slice a exactly when a ends after b
        // starts.
        std::sort(slices.begin(), slices.end(),
                  [](const trace_slice& a, const trace_slice& b) { return a.start < b.start; });
        for (std::size_t i = 0; i < slices.size(); ++i) {
            // Compares all pairs, not just neighbours, because one outer slice can contain many
            // slices of nested calls.
            for (std::size_t j = i + 1; j < slices.size(); ++j) {
                const auto& a = slices[i];
                const auto& b = slices[j];
                SCOPED_TRACE(::testing::Message() << "thread " << thread << ", slices at offsets "
                                                  << a.first << " and " << b.first);
                // Only a nested call's slices lie inside another: the one whose body made it.
                if (a.end > b.start) {
                    EXPECT_TRUE(descends(b.call, a.call)) << "overlap";
                    // The nested slice must also end within the outer one; slices that merely
                    // cross are wrong.
                    EXPECT_LE(b.end, a.end);
                }
                // (Offsets from two lanes nobody had taken look alike, but are not one lane's.)
                const bool same_source = a.call == b.call && a.kind == b.kind && a.from == b.from &&
                                         (a.kind == trace_kind::own || a.from != no_trace_thread);
                // Only for direct neighbours, as work in between rightly splits a stretch: [10,
                // 20) followed at once by [20, 25) should have been logged as [10, 25). Invokes
                // are exempt, since each of their functions keeps its own slice.
                if (j == i + 1 && !log.calls[a.call].invoke && same_source) {
                    EXPECT_NE(a.last, b.first) << "pieces run back to back were not merged";
                }
            }
        }
    }
}

// Runs each test's calls on a scheduler with the given number of workers, from 0 or more, with the
// test's thread as an additional thread numbered 0.
class TraceCalls : public ::testing::TestWithParam<unsigned> {
protected:
    // Declared before use_, which is built from it, and so destroyed after it.
    Concurrency::scheduler pool_{GetParam()};
    Concurrency::scoped_scheduler use_{pool_};
};

TEST_P(TraceCalls, ALoopsSlicesCoverItsRangeOnceAndAgreeWithWhereEachIndexRan) {
    // Widened so that the counts below all have one type, as the braced list requires. With 3
    // workers, and so 4 threads, they include 5 and 6, just above the number of threads.
    const std::uint64_t workers = GetParam();
    // From 2: a single index runs on the caller without the scheduler.
    for (const std::uint64_t count : {std::uint64_t{2}, workers + 2, workers + 3,
                                      std::uint64_t{1'000'003}, std::uint64_t{1} << 22}) {
        SCOPED_TRACE(count);
        // Each index writes only its own element, so the bodies need no lock.
        std::vector<unsigned> ran_on(count);
        trace_recorder recorder;
        Concurrency::parallel_for(std::uint64_t{0}, count, [&](std::uint64_t i) {
            ran_on[i] = Concurrency::this_worker_number();
        });
        const trace_log log = recorder.log();
        ASSERT_EQ(log.calls.size(), 1u);
        EXPECT_EQ(log.calls[0].count, count);
        EXPECT_FALSE(log.calls[0].invoke);
        EXPECT_EQ(log.calls[0].parent, no_trace_call);
        EXPECT_EQ(log.calls[0].caller, 0u);
        EXPECT_EQ(log.calls[0].threads, workers + 1);
        EXPECT_EQ(coverage_fault(log, 0, count), "");
        expect_consistent(log);
        for (const auto& s : work_of(log, 0)) {
            for (std::uint64_t i = s.first; i < s.last; ++i) {
                // Ties the log to reality: a slice could cover the right offsets and still name
                // the wrong thread.
                ASSERT_EQ(ran_on[i], s.thread) << "index " << i;
            }
        }
        const auto waits = std::count_if(log.slices.begin(), log.slices.end(), [](const auto& s) {
            return s.kind == trace_kind::waiting && s.thread == 0;
        });
        // Without workers the caller runs the whole loop itself and has nothing to wait for, so no
        // waiting slice may appear.
        EXPECT_EQ(waits, workers == 0 ? 0 : 1) << "the caller waits only for other threads";
    }
}

TEST_P(TraceCalls, EachFunctionOfParallelInvokeIsASliceAtItsPosition) {
    std::atomic<int> calls{0};
    const auto f = [&calls] { ++calls; };
    for (int round = 0; round < 20; ++round) {
        trace_recorder recorder;
        Concurrency::parallel_invoke(f, f, f, f, f, f, f);
        const trace_log log = recorder.log();
        ASSERT_EQ(log.calls.size(), 1u);
        EXPECT_TRUE(log.calls[0].invoke);
        // The count leaves out the last function, which the caller keeps for itself, yet the log
        // has a work slice for all seven, at offsets 0 to 6.
        EXPECT_EQ(log.calls[0].count, 6u) << "the handed-out ones";
        const auto work = work_of(log, 0);
        // Must hold before the loop below may index work up to 6.
        ASSERT_EQ(work.size(), 7u);
        for (std::uint64_t k = 0; k < 7; ++k) {
            EXPECT_EQ(work[k].first, k);
            EXPECT_EQ(work[k].last, k + 1);
        }
        EXPECT_EQ(work[6].thread, 0u) << "the last runs on the caller";
        EXPECT_EQ(work[6].kind, trace_kind::own);
        expect_consistent(log);
    }
    // 20 rounds of seven functions each.
    EXPECT_EQ(calls.load(), 140);
}

TEST_P(TraceCalls, NestedCallsNameTheirParentAndRunInsideTheSliceThatMadeThem) {
    constexpr int outer = 6;
    trace_recorder recorder;
    Concurrency::parallel_for(0, outer,
                              [](int) { Concurrency::parallel_for(0, 1000, [](int) {}); });
    const trace_log log = recorder.log();
    // One outer call and one inner call per outer index, seven in all. The outer one starts first
    // and so is call 0.
    ASSERT_EQ(log.calls.size(), 1u + outer);
    EXPECT_EQ(coverage_fault(log, 0, outer), "");
    // Which outer index made inner call k depends on timing, so only what holds for every inner
    // call is checked.
    for (std::uint32_t k = 1; k <= outer; ++k) {
        SCOPED_TRACE(k);
        const auto& inner = log.calls[k];
        EXPECT_EQ(inner.parent, 0u);
        EXPECT_EQ(coverage_fault(log, k, 1000), "");
        // Made inside one of its caller's slices of the outer call.
        const auto outer_work = work_of(log, 0);
        // The thread has to match as well as the times, because slices of other threads may span
        // the same moments.
        EXPECT_TRUE(std::any_of(outer_work.begin(), outer_work.end(), [&](const auto& s) {
            return s.thread == inner.caller && s.start <= inner.start && inner.end <= s.end;
        }));
    }
    expect_consistent(log);
}

// A call stopped by an exception is recorded as far as it ran: each body that
// ran, the one that threw among them, lies in a slice of the thread that ran
// it; a slice holds no offset that did not run but those the throwing piece
// skipped after the throw; and the caller's wait is there.
TEST_P(TraceCalls, ACallThatThrowsIsStillRecordedWhole) {
    constexpr int count = 100'000;
    constexpr std::uint64_t thrower = 777;
    std::vector<unsigned> ran_on(count, no_trace_thread);
    trace_recorder recorder;
    EXPECT_THROW(Concurrency::parallel_for(0, count,
                                           [&](int i) {
                                               ran_on[static_cast<std::size_t>(i)] =
                                                   Concurrency::this_worker_number();
                                               if (i == static_cast<int>(thrower))
                                                   throw std::runtime_error("777");
                                           }),
                 std::runtime_error);
    const trace_log log = recorder.log();
    ASSERT_EQ(log.calls.size(), 1u);
    expect_consistent(log);
    std::vector<bool> recorded(count, false);
    std::string fault;
    for (const auto& s : work_of(log, 0)) {
        for (std::uint64_t i = s.first; i < s.last && i < count && fault.empty(); ++i) {
            const unsigned ran = ran_on[i];
            if (recorded[i]) {
                fault = "offset " + std::to_string(i) + " in two slices";
            } else if (ran == no_trace_thread && !(s.first <= thrower && thrower < i)) {
                fault = "offset " + std::to_string(i) + " never ran";
            } else if (ran != no_trace_thread && ran != s.thread) {
                fault = "offset " + std::to_string(i) + " on thread " + std::to_string(s.thread) +
                        ", ran on " + std::to_string(ran);
            }
            recorded[i] = true;
        }
    }
    EXPECT_EQ(fault, "");
    std::uint64_t ran_unrecorded = 0;
    for (std::size_t i = 0; i < ran_on.size(); ++i) {
        ran_unrecorded += ran_on[i] != no_trace_thread && !recorded[i] ? 1u : 0u;
    }
    EXPECT_TRUE(recorded[thrower]) << "the piece that threw";
    EXPECT_EQ(ran_unrecorded, 0u) << "offsets that ran and are in no slice";
    const auto waits = std::count_if(log.slices.begin(), log.slices.end(), [](const auto& s) {
        return s.kind == trace_kind::waiting && s.thread == 0;
    });
    EXPECT_EQ(waits, GetParam() == 0 ? 0 : 1) << "the caller's wait";
    // The recorder goes on recording.
    Concurrency::parallel_for(0, 10, [](int) {});
    EXPECT_EQ(recorder.log().calls.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Workers, TraceCalls, ::testing::ValuesIn(test_support::worker_counts()),
                         test_support::worker_count_name);

TEST(TraceRecorder, RecordsOnlyTheCallsOfItsOwnThreadAndTheInnermostRecorder) {
    trace_recorder outer;
    Concurrency::parallel_for(0, 10, [](int) {});
    // Joined before the log is read, so if this call were recorded by mistake it would show up in
    // the count.
    std::thread([] { Concurrency::parallel_for(0, 10, [](int) {}); }).join();
    {
        // While it lives, inner takes over the recording on this thread; at the closing brace
        // outer resumes. So outer ends up with the loops of 10 and 30, but not the one of 20.
        trace_recorder inner;
        Concurrency::parallel_for(0, 20, [](int) {});
        ASSERT_EQ(inner.log().calls.size(), 1u);
        EXPECT_EQ(inner.log().calls[0].count, 20u);
    }
    Concurrency::parallel_for(0, 30, [](int) {});
    const trace_log log = outer.log();
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[0].count, 10u);
    EXPECT_EQ(log.calls[1].count, 30u);
}

TEST(TraceRecorder, ARegionIsASliceOnItsThreadAroundWhatItMarks) {
    trace_recorder recorder;
    {
        // Needs a name: an unnamed temporary would be destroyed at the semicolon, before the call
        // it should surround. The log is taken after the block, when the region has ended.
        const Concurrency::trace_region region("parallel run");
        Concurrency::parallel_for(0, 1000, [](int) {});
    }
    const trace_log log = recorder.log();
    const auto region = std::find_if(log.slices.begin(), log.slices.end(),
                                     [](const auto& s) { return s.kind == trace_kind::region; });
    ASSERT_NE(region, log.slices.end());
    EXPECT_EQ(std::string(region->name), "parallel run");
    EXPECT_EQ(region->thread, 0u);
    EXPECT_EQ(region->call, no_trace_call);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_LE(region->start, log.calls[0].start);
    EXPECT_GE(region->end, log.calls[0].end);
}

// Index 0 holds the caller until index 1 has run, which only the worker can
// do: by taking it from the caller's lane.
TEST(TraceRecorder, AStolenRangeNamesTheThreadWhoseLaneItCameFrom) {
    Concurrency::scheduler pool(1);
    Concurrency::scoped_scheduler use(pool);
    trace_recorder recorder;
    std::latch one_done(1);
    Concurrency::parallel_for(0, 4, [&](int i) {
        if (i == 0) one_done.wait();
        if (i == 1) one_done.count_down();
    });
    const trace_log log = recorder.log();
    const auto work = work_of(log, 0);
    const auto one = std::find_if(work.begin(), work.end(),
                                  [](const auto& s) { return s.first <= 1 && 1 < s.last; });
    ASSERT_NE(one, work.end());
    EXPECT_EQ(one->kind, trace_kind::stolen);
    EXPECT_EQ(one->thread, 1u);
    EXPECT_EQ(one->from, 0u);
    // Under load the worker may steal the caller's lane whole before the
    // caller starts: whatever the caller ran of its lane (offsets 0 and 1) is
    // its own, and what it took from the worker's names the worker.
    for (const auto& s : work) {
        if (s.thread != 0) continue;
        if (s.last <= 2) {
            EXPECT_EQ(s.kind, trace_kind::own);
        } else {
            EXPECT_EQ(s.kind, trace_kind::stolen);
            EXPECT_EQ(s.from, 1u);
        }
    }
    expect_consistent(log);
}

// The worker's inner call holds it until the inner call's other index has
// run, which only the outer caller can do, while it waits for its own call.
TEST(TraceRecorder, HelpToANestedCallShowsInsideTheCallersWait) {
    Concurrency::scheduler pool(1);
    Concurrency::scoped_scheduler use(pool);
    trace_recorder recorder;
    // Keeps the caller inside index 0 until the worker has begun index 1, so that the caller can't
    // run both.
    std::latch outer_one_started(1);
    Concurrency::parallel_for(0, 2, [&](int i) {
        if (i == 0) {
            outer_one_started.wait();
            return;
        }
        outer_one_started.count_down();
        // Lives on the stack of the outer body, which is safe to reference because the inner call
        // returns only after both of its bodies have finished.
        std::latch inner_one_done(1);
        Concurrency::parallel_for(0, 2, [&](int k) {
            // Holds whoever runs inner index 0, so index 1 needs the other thread.
            if (k == 0) inner_one_done.wait();
            if (k == 1) inner_one_done.count_down();
        });
    });
    const trace_log log = recorder.log();
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[1].parent, 0u);
    EXPECT_EQ(log.calls[1].caller, 1u);
    const auto inner = work_of(log, 1);
    // The two indices ran on different threads, so they can't have been merged into one slice.
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_EQ(inner[1].thread, 0u) << "the outer caller ran the inner index 1";
    // Picks the wait for call 0, as the inner call's caller may have a wait of its own.
    const auto wait = std::find_if(log.slices.begin(), log.slices.end(), [](const auto& s) {
        return s.kind == trace_kind::waiting && s.call == 0;
    });
    ASSERT_NE(wait, log.slices.end());
    EXPECT_EQ(wait->thread, 0u);
    EXPECT_LE(wait->start, inner[1].start);
    EXPECT_GE(wait->end, inner[1].end);
    expect_consistent(log);
}

// The recorder's side of the hooks, driven by hand. A caller once stole, while
// it waited for the others, grains that continued the range of its last
// stretch from the same lane; the stretch ran on into the wait, and the two
// slices crossed, which a viewer cannot stack.
TEST(TraceRecorder, TheCallersWaitNeverCrossesAStretchOfItsWork) {
    trace_recorder recorder;
    auto* call = Concurrency::detail::observe_call(nullptr, {30, false, 0, 2, 2});
    ASSERT_NE(call, nullptr);
    // Says that thread 0 takes its next pieces from lane 1, which lane_threads below assigns to
    // thread 1.
    call->stole(0, 1);
    // The arguments are the thread, the offsets [10, 20) and the times 100 to 200. The next piece
    // continues both, so the two form one stretch, [10, 25) from 100 to 250.
    call->piece_ran(0, 10, 20, 100, 200);
    call->piece_ran(0, 20, 25, 200, 250);
    call->stole(0, 1);  // waiting from 300, it takes more that continues [10, 25)
    call->piece_ran(0, 25, 30, 400, 500);
    // The other thread's piece fills in [0, 10), so together the pieces cover all 30 offsets.
    call->piece_ran(1, 0, 10, 100, 280);
    const unsigned lane_threads[] = {0, 1};
    // The caller's wait starts at 300, between its pieces ending at 250 and starting at 400.
    // Merging these into one slice from 100 to 500 would cross that start.
    call->ended(lane_threads, 2, 300);
    const trace_log log = recorder.log();
    const auto wait = std::find_if(log.slices.begin(), log.slices.end(), [](const trace_slice& s) {
        return s.kind == trace_kind::waiting;
    });
    ASSERT_NE(wait, log.slices.end());
    for (const trace_slice& s : log.slices) {
        // Thread 1 has its own row in time, so its slice may span the start of the caller's wait.
        if (s.thread != 0 || s.kind == trace_kind::waiting) continue;
        EXPECT_TRUE(s.end <= wait->start || s.start >= wait->start)
            << "[" << s.first << ", " << s.last << ") crosses the start of the wait";
    }
    // Splitting the stretch at the wait must not lose or repeat an offset.
    EXPECT_EQ(coverage_fault(log, 0, 30), "");
}

}  // namespace
