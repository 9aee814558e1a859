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
//    the range is split evenly into one lane per thread the call's work is
//    worth (every thread's, unless an earlier call of the same body found it
//    cheap: see pool::lanes_worth), and worker k takes lane k when it can;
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
#include <bit>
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
    // The generation of the last call whose thread took the lane: a lane is
    // taken by one compare and swap to the current call's, never cleared.
    std::atomic<std::uint32_t> holder{0};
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
    std::uint32_t generation = 0;  // the slot's, as its caller claimed it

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
    // the range (see work_through); and the size of a lane's first piece,
    // which is that most once the body's cost is known from an earlier call.
    std::uint32_t most_per_piece = 1;
    std::uint32_t first_piece = 1;

    lane* lanes = nullptr;
    unsigned* lane_threads = nullptr;  // the worker number of each lane's holder
    std::uint32_t lane_capacity = 0;
    std::uint32_t lanes_split = 0;  // lanes the range is split over
    // Lanes a thread may take: all of them, or as many as a call worth little
    // has work for, until its caller finds it running long and opens the rest.
    std::atomic<std::uint32_t> lanes_open{~std::uint32_t{0}};
    // A stolen stretch holds at least this many grains: fewer are left to
    // their holder, as moving them would cost more than running them. Atomic
    // only because a caller that finds its body far costlier than its last
    // call said lowers it to one while thieves may read it.
    std::atomic<std::uint32_t> least_stolen{1};

    // Set, and `error` written, once by the first piece that throws; read
    // at every piece, so it shares its line with what is only read.
    std::atomic<bool> failed{false};

    // What records the call's steps, or null: set by the caller before it
    // opens the slot, like the rest.
    call_observer* observer = nullptr;

    // What each participant writes once, on a line of its own, so that
    // reading the fields above does not miss in every thread's cache when
    // one of them joins or leaves.
    alignas(64) std::atomic<std::uint32_t> lanes_taken{0};  // lane 0 is the caller's: a hint
    // A bit for each of the first 64 lanes that may hold grains, read by a
    // thief before it reads any lane's line. Set for a lane filled by the
    // split or a steal, cleared by the thread that finds it empty: a set bit
    // may be stale, a lane nobody holds never has grains under a clear one.
    std::atomic<std::uint64_t> lanes_with_grains{~std::uint64_t{0}};
    // Ticks the threads spent in the call's bodies, added by each as it
    // leaves off working: what the next call of the same body expects.
    std::atomic<std::uint64_t> busy_ticks{0};
    std::exception_ptr error;  // the first exception, read by the caller once all have left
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

// The lanes a thread may take now.
inline std::uint32_t lanes_open(const call& c) noexcept {
    return std::min(c.lane_capacity, c.lanes_open.load(std::memory_order_relaxed));
}

inline bool holds(const call& c, const lane& l) noexcept {
    return l.holder.load(std::memory_order_relaxed) == c.generation;
}

// Takes a free lane, as k: lane `preferred` if it is open and free, so that a
// worker runs the same grains call after call and finds their memory in its
// cache, else the first free one; false when every open lane is taken.
inline bool take_lane(call& c, std::uint32_t preferred, std::uint32_t& k) noexcept {
    const std::uint32_t open = lanes_open(c);
    const auto take = [&c](std::uint32_t i) {
        std::uint32_t seen = c.lanes[i].holder.load(std::memory_order_relaxed);
        return seen != c.generation && c.lanes[i].holder.compare_exchange_strong(
                                           seen, c.generation, std::memory_order_relaxed);
    };
    k = preferred;
    if (preferred == 0 || preferred >= open || !take(preferred)) {
        for (k = 1; k < open && !take(k); ++k) {
        }
        if (k >= open) return false;
    }
    c.lanes_taken.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Moves the back half of the fullest other lane into the thread's own (empty)
// lane; false when every lane is empty, or holds too little to move (see
// least_stolen) and has a holder to run it.
constexpr std::uint64_t lane_bit(std::uint32_t k) noexcept {
    return k < 64 ? std::uint64_t{1} << k : 0;
}

inline bool steal_into(call& c, lane& mine) noexcept {
    const std::uint32_t me = lane_index(c, mine);
    for (;;) {
        const std::uint32_t lanes = lanes_open(c);
        lane* victim = nullptr;
        std::uint64_t seen = 0;
        std::uint32_t most = 0;
        const auto consider = [&](std::uint32_t k) {
            lane& l = c.lanes[k];
            const std::uint64_t b = l.bounds.load(std::memory_order_relaxed);
            const std::uint32_t size = end_of(b) - begin_of(b);
            // A lane nobody took has nobody to run what is left in it.
            if (begin_of(b) < end_of(b) && size > most &&
                (size >= c.least_stolen.load(std::memory_order_relaxed) || !holds(c, l))) {
                most = size;
                victim = &l;
                seen = b;
            }
        };
        // The lanes whose bit is set, then any past the first 64.
        std::uint64_t bits = c.lanes_with_grains.load(std::memory_order_relaxed) & ~lane_bit(me);
        if (lanes < 64) bits &= lane_bit(lanes) - 1;
        for (; bits != 0; bits &= bits - 1)
            consider(static_cast<std::uint32_t>(std::countr_zero(bits)));
        for (std::uint32_t k = 64; k < lanes; ++k) {
            if (k != me) consider(k);
        }
        if (victim == nullptr) return false;
        const std::uint32_t begin = begin_of(seen);
        const std::uint32_t end = end_of(seen);
        // A single grain is taken whole, and so is a lane nobody took once its
        // half would be too little to steal again: halved down to single
        // grains, a late worker's lane kept every other thread stealing.
        // Otherwise the holder keeps the front half.
        const bool whole =
            most == 1 ||
            (most / 2 < c.least_stolen.load(std::memory_order_relaxed) && !holds(c, *victim));
        const std::uint32_t split = whole ? begin : begin + most / 2;
        const std::uint64_t left = whole ? pack(end, end) : pack(begin, split);
        if (victim->bounds.compare_exchange_strong(seen, left, std::memory_order_relaxed)) {
            // Nobody else writes an empty lane, so a plain store does.
            assert(begin_of(mine.bounds.load(std::memory_order_relaxed)) >=
                   end_of(mine.bounds.load(std::memory_order_relaxed)));
            mine.bounds.store(pack(split, end), std::memory_order_relaxed);
            c.lanes_with_grains.fetch_or(lane_bit(me), std::memory_order_relaxed);
            // The victim emptied: nobody need read its line again.
            if (whole) {
                c.lanes_with_grains.fetch_and(~lane_bit(lane_index(c, *victim)),
                                              std::memory_order_relaxed);
            }
            if (c.observer != nullptr) c.observer->stole(me, lane_index(c, *victim));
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

// How a call's lanes are cut into pieces (see work_through): `most` grains a
// piece at most, `first` in a lane's first piece, and at least
// `least_stolen` in a stretch a thief moves.
struct piece_rules {
    std::uint32_t most = 1;
    std::uint32_t first = 1;
    std::uint32_t least_stolen = 1;
};

// The rules for lanes of `per_lane` grains over `lanes` lanes, given what a
// grain of the body cost in its last call (in 1/256 ticks, 0 when unknown).
//
// A piece may hold 1/512 of a lane: a stretch of expensive offsets then holds
// its taker back by at most that much of a share, while a body too cheap to
// time stays in pieces long beside their cost once a lane has a few hundred
// thousand grains. A smaller lane may still hold an eighth of itself in a
// piece: up to 64 grains while the cost is unknown (at 1/512 a lane of a few
// thousand cheap grains ran one grain a piece, its time all in taking them),
// and once it is known as many as fit in an eighth of piece_ticks at that
// cost, so that a cluster of slow offsets after cheap ones meets pieces of a
// few of them, not 64, and a thread preempted in a piece holds back a couple
// of microseconds of cheap work (pieces of piece_ticks made 10^6 cheap indices
// on four loaded CPUs 1.4 times slower). A lane alone has nobody to share with until its caller
// opens the rest, which it does between pieces. Each function of parallel_invoke is a piece of its
// own: a second one in the same piece would wait for the first while another thread may be idle.
inline piece_rules piece_rules_for(std::uint32_t per_lane, std::uint32_t lanes, std::uint64_t cost,
                                   bool tasks) noexcept {
    if (tasks) return {};
    const std::uint32_t fits = cost == 0 ? 64u
                                         : static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
                                               piece_ticks / 8 * 256 / cost, 1, max_grains));
    const std::uint32_t eighth = lanes == 1 ? per_lane : std::max<std::uint32_t>(1, per_lane / 8);
    piece_rules r;
    r.most = std::max({1u, per_lane / 512, std::min(eighth, fits)});
    // Grown from one grain while the cost is unknown; from a 256th of what
    // fits when it is known (16 ticks of work at its old cost), so that a
    // body turned far more expensive since its last call ends its first
    // piece soon, and a caller running a call alone can open the lanes. At
    // most 64 grains even so: a body whose early return cost next to nothing
    // would otherwise start with its whole lane, and a caller alone would run
    // it all before it could look at the clock.
    r.first = cost == 0 ? 1 : std::max(1u, std::min({r.most, fits / 256, 64u}));
    // A steal moves a few cache lines between threads, about a microsecond:
    // a stretch worth less stays with its holder.
    r.least_stolen = cost == 0 ? 1
                               : static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
                                     piece_ticks / 16 * 256 / cost, 1, max_grains));
    return r;
}

// Runs pieces from the thread's own lane, then from others', until none is
// left anywhere or the call has stopped. Each piece is sized by what the last
// one cost, so the same code suits a body of a few nanoseconds and one of a
// hundred microseconds. What the next grains cost is only guessed from the
// last ones, and a piece once taken is the taker's alone, so where cheap
// offsets turn expensive a piece sized on the cheap ones runs long. Two rules
// bound that: grains taken from another lane start again from a lane's first
// piece (one grain while the body's cost is unknown), and no piece holds more
// than most_per_piece grains.
//
// With `stop_at`, it returns true at the end of the first piece that ends
// at or after that tick, whatever is left; otherwise false when nothing is.
inline bool work_through(call& c, lane& mine, std::uint64_t stop_at = ~std::uint64_t{0}) {
    std::uint32_t piece = c.first_piece;
    std::uint64_t busy = 0;
    const auto done = [&c, &busy](bool at_stop) {
        c.busy_ticks.fetch_add(busy, std::memory_order_relaxed);
        return at_stop;
    };
    for (;;) {
        if (stopped(c)) {
            // A body that forked: the child must not go on with the call.
            if (forked_since(c.pool_birth)) [[unlikely]]
                stop_forked_child();
            return done(false);
        }
        std::uint32_t begin = 0;
        std::uint32_t end = 0;
        if (!take_front(mine, piece, begin, end)) {
            c.lanes_with_grains.fetch_and(~lane_bit(lane_index(c, mine)),
                                          std::memory_order_relaxed);
            if (!steal_into(c, mine)) return done(false);
            piece = c.first_piece;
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
        busy += took;
        piece = std::min(next_piece(piece, took), c.most_per_piece);
        if (start + took >= stop_at) return done(true);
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
