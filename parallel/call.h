// A published parallel call and how its range is shared among the threads
// that take part: the machinery of the scheduler, not for the demonstrations.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include "parallel/scheduler.h"

namespace Concurrency::detail {

class pool;

// A call's range is cut into grains, one offset each unless the range has more
// than 2^31 offsets, so that a range of grains packs into one 64-bit word.
// Each participant owns a lane: a range of grains it works through from the
// front, while a thread with nothing left takes the back half of the fullest
// lane. Both move the lane's bounds with one compare and swap, so every grain
// is run exactly once, and a slow thread never holds more than the piece it is
// running.
struct alignas(64) lane {
    // begin << 32 | end, in grains. Changed only by compare and swap, except by
    // its owner right after a steal (an empty lane is touched by nobody else).
    std::atomic<std::uint64_t> grains{0};
    // Written by the owner only; the caller reads them once everyone has left.
    std::uint64_t ran = 0;
    unsigned thread = 0;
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
constexpr std::uint32_t max_grains = std::uint32_t{1} << 31;

// One published parallel call. The caller fills it in before it opens the
// slot; a thread that joins afterwards reads it (the open is a release, the
// join an acquire). Only `root` and `depth` are read before joining, as hints.
struct call {
    // Where the call lives, fixed when the pool is made.
    const pool* owner = nullptr;
    unsigned slot_index = 0;

    chunk_runner run = nullptr;
    const void* context = nullptr;
    std::uint64_t count = 0;
    std::uint64_t grain = 1;   // offsets per grain
    std::uint32_t grains = 0;  // grains in the range

    // The call whose work made this one, and the top of that chain. While this
    // call runs its parent cannot end, so the chain is stable to whoever has
    // joined it.
    const call* parent = nullptr;
    std::atomic<std::uint64_t> root{0};
    std::atomic<std::uint32_t> depth{0};

    lane* lanes = nullptr;
    std::uint32_t lane_capacity = 0;
    std::uint32_t lanes_split = 0;  // lanes a range is split over: the pool's threads
    std::atomic<std::uint32_t> lanes_taken{0};  // lane 0 is the caller's

    // The first exception a piece threw: written once by the thread that sets
    // `failed`, read by the caller after every participant has left.
    std::atomic<bool> failed{false};
    std::exception_ptr error;
};

// Set when the process starts to exit: no thread takes new work after it, and
// a caller never returns from a call whose work was cut short.
extern std::atomic<bool> process_exiting;

// Keeps the first exception and makes every participant stop taking pieces.
void fail(call& c) noexcept;

// Whether the call has failed or the process is exiting: nobody takes work then.
bool stopped(const call& c) noexcept;

// Moves the back half of the fullest other lane into the thread's own (empty)
// lane; false when every lane is empty.
bool steal_into(call& c, lane& mine) noexcept;

// Runs pieces from the thread's own lane, then from others', until none is
// left anywhere or the call has stopped.
void work_through(call& c, lane& mine);

// Whether c was made, directly or not, by work of `ancestor`. Only for a
// thread that has joined c: its chain of parents then cannot change.
bool descends(const call& c, const call& ancestor) noexcept;

}  // namespace Concurrency::detail
