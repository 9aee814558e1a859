// A timeline of the parallel calls made on a thread: which thread ran which
// part of each call's range, and when.
//
// While a trace_recorder lives on a thread, every parallel call made on it, and
// every call nested in their bodies, is recorded: the call itself, and each
// stretch of its range a thread ran, with steady_clock times in nanoseconds
// (trace_time, from the scheduler's hooks for an instrument). Without a
// recorder the runtime reads no clock for it and keeps nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "detail/observer.h"

namespace Concurrency {

inline constexpr std::uint32_t no_trace_call = ~std::uint32_t{0};
inline constexpr unsigned no_trace_thread = ~0u;

// One parallel call that reached the scheduler: every parallel_invoke, and
// every loop with a range that is not empty, but for a parallel_for of one
// index, which runs its body on the caller without the scheduler.
struct trace_call {
    // Offsets of the range: a loop's indices or elements, or the functions that
    // parallel_invoke hands out; its last function, which the caller runs
    // itself, is at offset `count`.
    std::uint64_t count = 0;
    bool invoke = false;
    std::uint32_t parent = no_trace_call;  // the call whose body made it
    unsigned caller = 0;                   // the thread that made it
    unsigned threads = 0;                  // of its scheduler, the caller included
    trace_time start = 0;
    trace_time end = 0;
};

enum class trace_kind : std::uint8_t {
    own,      // offsets from the thread's own lane of the call
    stolen,   // offsets taken from another lane: `from`
    waiting,  // the caller waiting for the other threads to leave its call
    region,   // a trace_region: `name`
};

// A stretch of time on one thread. Offsets [first, last) of the call's range;
// consecutive pieces of one lane are one slice, which counts them.
struct trace_slice {
    trace_kind kind = trace_kind::own;
    unsigned thread = 0;  // 0 for a thread that is no worker, k for worker k (parallel-wk)
    // For `stolen`: the thread that took the lane the offsets came from, or
    // no_trace_thread when no thread had taken that lane when the call ended.
    unsigned from = no_trace_thread;
    std::uint32_t call = no_trace_call;  // index into trace_log::calls; none for a region
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    trace_time start = 0;
    trace_time end = 0;
    const char* name = nullptr;  // for a region
    std::uint64_t pieces = 1;    // the thread's pieces joined into this slice
};

struct trace_log {
    std::vector<trace_call> calls;  // in the order they were made
    std::vector<trace_slice> slices;
};

namespace detail {
class recording;
}  // namespace detail

// Records the calls made on the thread that creates it, until it is
// destroyed; recorders nest, the innermost one records. The threads of a
// call add to it while the call runs, so it locks; its log() is complete once
// those calls have returned.
class trace_recorder {
public:
    trace_recorder();
    ~trace_recorder();
    trace_recorder(const trace_recorder&) = delete;
    trace_recorder& operator=(const trace_recorder&) = delete;

    [[nodiscard]] trace_log log() const;

private:
    friend class trace_region;
    std::unique_ptr<detail::recording> recording_;
};

// Marks a named stretch on the calling thread, from construction to
// destruction, when a trace_recorder lives there; otherwise it costs one
// thread-local check. `name` must outlive the recorder (a string literal).
class trace_region {
public:
    explicit trace_region(const char* name) noexcept;
    ~trace_region();
    trace_region(const trace_region&) = delete;
    trace_region& operator=(const trace_region&) = delete;

private:
    detail::recording* recording_;
    const char* name_;
    trace_time start_ = 0;
};

// How much of the calls a recorder's thread made each thread ran, summed over
// them: offsets of their ranges (loop indices or elements, or the functions
// parallel_invoke hands out; its last function, which the caller runs itself,
// is not counted). Calls nested in others are left out, as their offsets count
// something else. One entry per thread that ran any, the caller first.
struct work_share {
    unsigned thread;  // 0 for the calling thread, k for worker k (named parallel-wk)
    std::uint64_t offsets;
};
[[nodiscard]] std::vector<work_share> work_shares(const trace_log& log);

}  // namespace Concurrency
