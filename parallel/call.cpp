#include "parallel/call.h"

#include <algorithm>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace Concurrency::detail {

std::atomic<bool> process_exiting{false};

namespace {

// A piece (what a thread runs between two looks at its lane) aims at this many
// ticks, about 13 us here: long enough that the claim and the two clock
// readings cost 0.2 %, short enough that a thread slowed or preempted in the
// middle of one holds back little of the call.
#if defined(__x86_64__) || defined(__i386__)
std::uint64_t ticks() noexcept { return __rdtsc(); }
constexpr std::uint64_t piece_ticks = 32'768;
#else
std::uint64_t ticks() noexcept {
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}
constexpr std::uint64_t piece_ticks = 13'000;  // nanoseconds
#endif

// Offsets of the grains [begin, end) of c.
void offsets_of(const call& c, std::uint32_t begin, std::uint32_t end, std::uint64_t& first,
                std::uint64_t& last) noexcept {
    first = begin * c.grain;
    last = end == c.grains ? c.count : end * c.grain;  // the last grain may be short
}

// Takes up to `want` grains from the front of the thread's own lane.
bool take_front(lane& mine, std::uint32_t want, std::uint32_t& begin, std::uint32_t& end) noexcept {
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

}  // namespace

bool steal_into(call& c, lane& mine) noexcept {
    for (;;) {
        const std::uint32_t lanes = std::min(
            c.lane_capacity, std::max(c.lanes_split, c.lanes_taken.load(std::memory_order_relaxed)));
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
            mine.grains.store(pack(split, end), std::memory_order_relaxed);
            return true;
        }
    }
}

void fail(call& c) noexcept {
    if (!c.failed.exchange(true, std::memory_order_relaxed)) c.error = std::current_exception();
}

bool stopped(const call& c) noexcept {
    return c.failed.load(std::memory_order_relaxed) ||
           process_exiting.load(std::memory_order_relaxed);
}

// Pieces are sized to take about piece_ticks each: doubled after a short one,
// halved after a long one, so the same code suits a body of a few nanoseconds
// and one of a hundred microseconds.
void work_through(call& c, lane& mine) {
    std::uint32_t piece = 1;
    for (;;) {
        if (stopped(c)) return;
        std::uint32_t begin = 0;
        std::uint32_t end = 0;
        if (!take_front(mine, piece, begin, end)) {
            if (!steal_into(c, mine)) return;
            continue;
        }
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        offsets_of(c, begin, end, first, last);
        const std::uint64_t start = ticks();
        try {
            c.run(c.context, first, last);
        } catch (...) {
            fail(c);
        }
        const std::uint64_t took = ticks() - start;
        mine.ran += last - first;
        if (took < piece_ticks / 2) {
            if (piece < max_grains) piece *= 2;  // max_grains * 2 would wrap to 0
        } else if (took > piece_ticks * 2 && piece > 1) {
            piece /= 2;
        }
    }
}

bool descends(const call& c, const call& ancestor) noexcept {
    for (const call* p = c.parent; p != nullptr; p = p->parent) {
        if (p == &ancestor) return true;
    }
    return false;
}

}  // namespace Concurrency::detail
