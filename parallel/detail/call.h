// A published parallel call and how its range is shared among the threads
// that take part: the machinery of the scheduler, not for the demonstrations.
//
// The words for parts of a range, used the same way everywhere:
//  - offset: the position of one body call in the call's range [0, count);
//    parallel_for's index is first + offset * step, parallel_for_each's
//    element is *(first + offset), parallel_invoke's function is tasks[offset];
//  - grain: the unit lanes count in, one offset, or several when a range has
//    more offsets than a lane's 32-bit bounds can count, or as many as the
//    caller's scoped_grain asks (a piece is then one grain);
//  - lane: the grains one thread works through, from the front; at the start
//    the range is split evenly into one lane per thread;
//  - piece: the grains a thread takes from the front of its lane and runs
//    in one go, between two looks at the lane.
//
// How this differs from the work stealing of textbooks: there are no
// per-worker queues of tasks. A call is one range, split into lanes when it
// is published; an idle thread finds open calls through the pool's bits of
// active slots, and a thread whose lane is empty steals by halving another
// lane of the same call.
//
// Memory ordering of the lanes. A lane's bounds word carries only indices,
// and every change to it is one compare and swap (or, on an empty lane, a
// store by its holder), so whatever the order, each grain is taken exactly
// once: the bounds need atomicity, not ordering, and all their operations
// are relaxed. What the indices refer to travels on other edges: the call's
// fields reach a joining thread through publish (release) and join (acquire)
// on the slot's state, and what the bodies wrote reaches the caller through
// each participant's leave (release) and the caller's acquire load of the
// participant count.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <exception>

#include "cpu.h"
#include "execute.h"
#include "observer.h"
#include "process.h"

namespace Concurrency::detail {

class pool;

// A thread's lane. Its holder takes pieces from the front while a thread with
// nothing left takes the back half of the fullest lane; both move the bounds
// with one compare and swap, so every grain is run exactly once, and a slow
// thread never holds more than the piece it is running.
struct alignas(64) lane {
    // begin << 32 | end, in grains. Changed only by compare and swap, except by
    // its holder right after a steal (an empty lane is touched by nobody else).
    std::atomic<std::uint64_t> bounds{0};
#ifndef NDEBUG
    // Offsets run from this lane, for the caller's check once everyone has
    // left (debug builds): written by its holder only.
    std::uint64_t ran = 0;
#endif
};

constexpr std::uint64_t pack(std::uint64_t begin, std::uint64_t end) noexcept {
    return begin << 32 | end;
}
constexpr std::uint32_t begin_of(std::uint64_t bounds) noexcept {
    return static_cast<std::uint32_t>(bounds >> 32);
}
constexpr std::uint32_t end_of(std::uint64_t bounds) noexcept {
    return static_cast<std::uint32_t>(bounds);
}
// Grains in a range at most, so that piece sizes double without wrapping.
constexpr std::uint32_t max_grains = std::uint32_t{1} << 31;

// One parallel call. The caller fills it in before it publishes the slot; a
// thread that joins afterwards reads it (the publish is a release, the join an
// acquire). Only `root_id` and `depth` are read before joining, as hints.
struct call {
    // Where the call lives, fixed when the pool is made.
    const pool* owner = nullptr;
    unsigned slot_index = 0;
    std::uint32_t pool_birth = 0;  // the process as the pool was made: see process_moved_on

    range_runner run = nullptr;
    const void* context = nullptr;
    std::uint64_t count = 0;        // offsets in the range
    std::uint64_t grain = 1;        // offsets per grain
    std::uint32_t grain_count = 0;  // grains in the range
    // Offsets per piece the caller asked for by a scoped_grain, or that the
    // call this one is nested in had; 0 when none was asked for.
    std::uint64_t asked_grain = 0;

    // The call whose work made this one, and the number of the outermost call
    // of that chain. While this call runs its parent cannot end, so the chain
    // is stable to whoever has joined it.
    const call* parent = nullptr;
    std::atomic<std::uint64_t> root_id{0};
    std::atomic<std::uint32_t> depth{0};

    // The most grains a piece may hold: a small part of one thread's share of
    // the range (see work_through).
    std::uint32_t most_per_piece = 1;

    lane* lanes = nullptr;
    unsigned* lane_threads = nullptr;  // the worker number of each lane's holder
    std::uint32_t lane_capacity = 0;
    std::uint32_t lanes_split = 0;              // lanes a range is split over: the pool's threads
    std::atomic<std::uint32_t> lanes_taken{0};  // lane 0 is the caller's

    // The first exception a piece threw: written once by the thread that sets
    // `failed`, read by the caller after every participant has left.
    std::atomic<bool> failed{false};
    std::exception_ptr error;

    // What records the call's steps, or null: set by the caller before it
    // opens the slot, like the rest.
    call_observer* observer = nullptr;
};

// ---------------------------------------------------------------------------
// Defined here rather than in a .cpp of their own, so that the pool's code
// inlines them.

// Offsets of the grains [begin, end) of c.
inline void offsets_of(const call& c, std::uint32_t begin, std::uint32_t end, std::uint64_t& first,
                       std::uint64_t& last) noexcept {
    first = begin * c.grain;
    last = end == c.grain_count ? c.count : end * c.grain;  // the last grain may be short
}

inline std::uint32_t lane_index(const call& c, const lane& l) noexcept {
    return static_cast<std::uint32_t>(&l - c.lanes);
}

// Takes up to `want` grains from the front of the thread's own lane.
inline bool take_front(lane& mine, std::uint32_t want, std::uint32_t& begin,
                       std::uint32_t& end) noexcept {
    std::uint64_t seen = mine.bounds.load(std::memory_order_relaxed);
    for (;;) {
        begin = begin_of(seen);
        const std::uint32_t lane_end = end_of(seen);
        if (begin >= lane_end) return false;
        end = begin + std::min(want, lane_end - begin);
        if (mine.bounds.compare_exchange_weak(seen, pack(end, lane_end),
                                              std::memory_order_relaxed)) {
            return true;
        }
    }
}

// Moves the back half of the fullest other lane into the thread's own (empty)
// lane; false when every lane is empty.
inline bool steal_into(call& c, lane& mine) noexcept {
    for (;;) {
        const std::uint32_t lanes =
            std::min(c.lane_capacity,
                     std::max(c.lanes_split, c.lanes_taken.load(std::memory_order_relaxed)));
        lane* victim = nullptr;
        std::uint64_t seen = 0;
        std::uint32_t most = 0;
        for (std::uint32_t k = 0; k < lanes; ++k) {
            lane& l = c.lanes[k];
            if (&l == &mine) continue;
            const std::uint64_t b = l.bounds.load(std::memory_order_relaxed);
            const std::uint32_t size = end_of(b) - begin_of(b);
            if (begin_of(b) < end_of(b) && size > most) {
                most = size;
                victim = &l;
                seen = b;
            }
        }
        if (victim == nullptr) return false;
        const std::uint32_t begin = begin_of(seen);
        const std::uint32_t end = end_of(seen);
        // A single grain is taken whole; otherwise the holder keeps the front half.
        const std::uint32_t split = most == 1 ? begin : begin + most / 2;
        const std::uint64_t left = most == 1 ? pack(end, end) : pack(begin, split);
        if (victim->bounds.compare_exchange_strong(seen, left, std::memory_order_relaxed)) {
            // Nobody else writes an empty lane, so a plain store does.
            assert(begin_of(mine.bounds.load(std::memory_order_relaxed)) >=
                   end_of(mine.bounds.load(std::memory_order_relaxed)));
            mine.bounds.store(pack(split, end), std::memory_order_relaxed);
            if (c.observer != nullptr)
                c.observer->stole(lane_index(c, mine), lane_index(c, *victim));
            return true;
        }
    }
}

// Keeps the first exception and makes every participant stop taking pieces.
inline void fail(call& c) noexcept {
    if (!c.failed.exchange(true, std::memory_order_relaxed)) c.error = std::current_exception();
}

// Whether the call has failed, or the process has begun to exit or is a child
// of fork() (detail/process.h): nobody takes work then.
inline bool stopped(const call& c) noexcept {
    return c.failed.load(std::memory_order_relaxed) || process_moved_on(c.pool_birth);
}

// The size of the next piece, from what the last one cost: twice as many
// grains after a short piece, and after a long one as many as its cost per
// grain lets fit in piece_ticks. Halving alone would take a dozen long pieces
// to come down from a size that cheap offsets had grown it to.
inline std::uint32_t next_piece(std::uint32_t piece, std::uint64_t took) noexcept {
    if (took < piece_ticks / 2) return piece < max_grains ? piece * 2 : piece;
    if (took <= piece_ticks * 2) return piece;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, piece * piece_ticks / took));
}

// Runs pieces from the thread's own lane, then from others', until none is
// left anywhere or the call has stopped. Each piece is sized by what the last
// one cost, so the same code suits a body of a few nanoseconds and one of a
// hundred microseconds. What the next grains cost is only guessed from the
// last ones, and a piece once taken is the taker's alone, so where cheap
// offsets turn expensive a piece sized on the cheap ones runs long. Two rules
// bound that: grains taken from another lane start again from a piece of one,
// and no piece holds more than most_per_piece grains.
inline void work_through(call& c, lane& mine) {
    std::uint32_t piece = 1;
    for (;;) {
        if (stopped(c)) {
            // A body that forked: the child must not go on with the call.
            if (forked_since(c.pool_birth)) [[unlikely]]
                stop_forked_child();
            return;
        }
        std::uint32_t begin = 0;
        std::uint32_t end = 0;
        if (!take_front(mine, piece, begin, end)) {
            if (!steal_into(c, mine)) return;
            piece = 1;
            continue;
        }
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        offsets_of(c, begin, end, first, last);
        const trace_time observed_from = c.observer != nullptr ? observer_clock() : 0;
        const std::uint64_t start = ticks();
        try {
            c.run(c.context, first, last);
        } catch (...) {
            fail(c);
        }
        const std::uint64_t took = ticks() - start;
        if (c.observer != nullptr) {
            c.observer->piece_ran(lane_index(c, mine), first, last, observed_from,
                                  observer_clock());
        }
#ifndef NDEBUG
        mine.ran += last - first;
#endif
        piece = std::min(next_piece(piece, took), c.most_per_piece);
    }
}

// Whether c was made, directly or not, by work of `ancestor`. Only for a
// thread that has joined c: its chain of parents then cannot change.
inline bool descends(const call& c, const call& ancestor) noexcept {
    for (const call* p = c.parent; p != nullptr; p = p->parent) {
        if (p == &ancestor) return true;
    }
    return false;
}

}  // namespace Concurrency::detail
