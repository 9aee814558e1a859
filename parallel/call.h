// A published parallel call and how its range is shared among the threads
// that take part: the machinery of the scheduler, not for the demonstrations.
//
// The words for parts of a range, used the same way everywhere:
//  - offset: the position of one body call in the call's range [0, count);
//    parallel_for's index is first + offset * step, parallel_for_each's
//    element is *(first + offset), parallel_invoke's function is functions[offset];
//  - grain: the unit lanes count in, one offset, or several when a range has
//    more offsets than a lane's 32-bit bounds can count;
//  - lane: the grains one thread works through, from the front; at the start
//    the range is split evenly into one lane per thread;
//  - piece: the grains a thread takes from the front of its lane and runs
//    in one go, between two looks at the lane.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <exception>

#include "parallel/cpu.h"
#include "parallel/scheduler.h"
#include "parallel/trace.h"

namespace Concurrency::detail {

class pool;

// A thread's lane. Its owner takes pieces from the front while a thread with
// nothing left takes the back half of the fullest lane; both move the bounds
// with one compare and swap, so every grain is run exactly once, and a slow
// thread never holds more than the piece it is running.
struct alignas(64) lane {
    // begin << 32 | end, in grains. Changed only by compare and swap, except by
    // its owner right after a steal (an empty lane is touched by nobody else).
    std::atomic<std::uint64_t> grains{0};
    // Written by the owner only; the caller reads them once everyone has left.
    std::uint64_t ran = 0;  // offsets run from this lane
    unsigned thread = 0;    // its owner's worker number (0 for a thread that is none)
};

constexpr std::uint64_t pack(std::uint64_t begin, std::uint64_t end) noexcept {
    return begin << 32 | end;
}
constexpr std::uint32_t begin_of(std::uint64_t grains) noexcept {
    return static_cast<std::uint32_t>(grains >> 32);
}
constexpr std::uint32_t end_of(std::uint64_t grains) noexcept {
    return static_cast<std::uint32_t>(grains);
}
// Grains in a range at most, so that piece sizes double without wrapping.
constexpr std::uint32_t max_grains = std::uint32_t{1} << 31;

// One published parallel call. The caller fills it in before it publishes the
// slot; a thread that joins afterwards reads it (the publish is a release,
// the join an acquire). Only `root` and `depth` are read before joining, as hints.
struct call {
    // Where the call lives, fixed when the pool is made.
    const pool* owner = nullptr;
    unsigned slot_index = 0;

    range_runner run = nullptr;
    const void* context = nullptr;
    std::uint64_t count = 0;   // offsets in the range
    std::uint64_t grain = 1;   // offsets per grain
    std::uint32_t grains = 0;  // grains in the range

    // The call whose work made this one, and the top of that chain. While this
    // call runs its parent cannot end, so the chain is stable to whoever has
    // joined it.
    const call* parent = nullptr;
    std::atomic<std::uint64_t> root{0};
    std::atomic<std::uint32_t> depth{0};

    // The most grains a piece may hold: a small part of one thread's share of
    // the range (see work_through).
    std::uint32_t most_per_piece = 1;

    lane* lanes = nullptr;
    std::uint32_t lane_capacity = 0;
    std::uint32_t lanes_split = 0;              // lanes a range is split over: the pool's threads
    std::atomic<std::uint32_t> lanes_taken{0};  // lane 0 is the caller's

    // The first exception a piece threw: written once by the thread that sets
    // `failed`, read by the caller after every participant has left.
    std::atomic<bool> failed{false};
    std::exception_ptr error;

    // The call's recording (trace.h) while a trace_recorder records it, null
    // otherwise: set by the caller before it opens the slot, like the rest.
    call_trace* trace = nullptr;
};

// Set when the process starts to exit: no thread takes new work after it, a
// caller never returns from a call whose work was cut short, and a call made
// after it runs on its calling thread alone.
inline std::atomic<bool> process_exiting{false};

// ---------------------------------------------------------------------------
// Defined here rather than in a .cpp of their own, so that the pool's code
// inlines them.

// Offsets of the grains [begin, end) of c.
inline void offsets_of(const call& c, std::uint32_t begin, std::uint32_t end, std::uint64_t& first,
                       std::uint64_t& last) noexcept {
    first = begin * c.grain;
    last = end == c.grains ? c.count : end * c.grain;  // the last grain may be short
}

inline std::uint32_t lane_index(const call& c, const lane& l) noexcept {
    return static_cast<std::uint32_t>(&l - c.lanes);
}

// Takes up to `want` grains from the front of the thread's own lane.
inline bool take_front(lane& mine, std::uint32_t want, std::uint32_t& begin,
                       std::uint32_t& end) noexcept {
    std::uint64_t seen = mine.grains.load(std::memory_order_relaxed);
    for (;;) {
        begin = begin_of(seen);
        const std::uint32_t lane_end = end_of(seen);
        if (begin >= lane_end) return false;
        end = begin + std::min(want, lane_end - begin);
        if (mine.grains.compare_exchange_weak(seen, pack(end, lane_end),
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
            const std::uint64_t g = l.grains.load(std::memory_order_relaxed);
            const std::uint32_t size = end_of(g) - begin_of(g);
            if (begin_of(g) < end_of(g) && size > most) {
                most = size;
                victim = &l;
                seen = g;
            }
        }
        if (victim == nullptr) return false;
        const std::uint32_t begin = begin_of(seen);
        const std::uint32_t end = end_of(seen);
        // A single grain is taken whole; otherwise the owner keeps the front half.
        const std::uint32_t split = most == 1 ? begin : begin + most / 2;
        const std::uint64_t left = most == 1 ? pack(end, end) : pack(begin, split);
        if (victim->grains.compare_exchange_strong(seen, left, std::memory_order_relaxed)) {
            // Nobody else writes an empty lane, so a plain store does.
            assert(begin_of(mine.grains.load(std::memory_order_relaxed)) >=
                   end_of(mine.grains.load(std::memory_order_relaxed)));
            mine.grains.store(pack(split, end), std::memory_order_relaxed);
            if (c.trace != nullptr)
                trace_steal(*c.trace, lane_index(c, mine), lane_index(c, *victim));
            return true;
        }
    }
}

// Keeps the first exception and makes every participant stop taking pieces.
inline void fail(call& c) noexcept {
    if (!c.failed.exchange(true, std::memory_order_relaxed)) c.error = std::current_exception();
}

// Whether the call has failed or the process is exiting: nobody takes work then.
inline bool stopped(const call& c) noexcept {
    return c.failed.load(std::memory_order_relaxed) ||
           process_exiting.load(std::memory_order_relaxed);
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
// and no piece holds more than most_per_piece grains. Traced, it also logs
// each piece with its steady_clock times.
template <bool Traced>
inline void work_pieces(call& c, lane& mine) {
    std::uint32_t piece = 1;
    [[maybe_unused]] bool continues = false;  // the lane's last logged piece was this loop's
    for (;;) {
        if (stopped(c)) return;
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
        [[maybe_unused]] trace_time traced_start = 0;
        if constexpr (Traced) traced_start = trace_clock();
        const std::uint64_t start = ticks();
        try {
            c.run(c.context, first, last);
        } catch (...) {
            fail(c);
        }
        const std::uint64_t took = ticks() - start;
        if constexpr (Traced) {
            trace_piece(*c.trace, lane_index(c, mine), first, last, traced_start, continues);
            continues = true;
        }
        mine.ran += last - first;
        piece = std::min(next_piece(piece, took), c.most_per_piece);
        if constexpr (Traced) {
            if (c.trace->invoke) piece = 1;  // one function a piece: each its own slice
        }
    }
}

// work_pieces<true>, out of line (trace.cpp): the untraced loop stays inlined
// where it was, and pays one branch for tracing, not one per piece.
void work_through_traced(call& c, lane& mine);

inline void work_through(call& c, lane& mine) {
    if (c.trace != nullptr) [[unlikely]] {
        work_through_traced(c, mine);
        return;
    }
    work_pieces<false>(c, mine);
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
