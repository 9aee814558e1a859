// The scheduler's hooks for an instrument: one per step of a parallel call.
// A trace_recorder (parallel/trace.h) is the instrument; the scheduler knows
// only this interface, and a call that nobody records costs it tests of a
// null pointer and no clock reading: a few per call, two per piece (before
// and after it) and one per steal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace Concurrency {

// Nanoseconds of std::chrono::steady_clock since its epoch: when a step of a
// call was observed, and the times of a trace.
using trace_time = std::int64_t;

namespace detail {

inline trace_time observer_clock() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What is known of a call as it begins.
struct call_facts {
    std::uint64_t count;  // offsets in its range
    bool invoke;          // parallel_invoke: the caller also runs one function of its own
    unsigned caller;      // the worker number of the thread that made it
    unsigned threads;     // of its scheduler, the caller included
    std::uint32_t lanes;  // lanes it may have
};

// The instrument's side of one call. Each hook runs on the thread that did
// the step; piece_ran and stole for a lane only on the thread holding it. Only
// a call's beginning may throw (the call then does not run); an observer that
// cannot keep a later step loses it, and the call goes on.
class call_observer {
public:
    // Call begins: the observer of a call that a body of this call makes.
    virtual call_observer* nested_call(const call_facts& facts) = 0;

    // A piece ran: offsets [first, last) from lane `lane`, between `start` and `end`.
    virtual void piece_ran(std::uint32_t lane, std::uint64_t first, std::uint64_t last,
                           trace_time start, trace_time end) noexcept = 0;

    // A steal: lane `thief` now holds grains taken from lane `victim`.
    virtual void stole(std::uint32_t thief, std::uint32_t victim) noexcept = 0;

    // Call ends, every participant gone: lane k was held by thread
    // lane_threads[k] (lane 0 by the caller), and the caller waited for the
    // others from `waited_from` (none when it ran the call alone). The
    // observer is gone after this.
    virtual void ended(const unsigned* lane_threads, std::uint32_t lanes,
                       std::optional<trace_time> waited_from) noexcept = 0;

protected:
    ~call_observer() = default;
};

// What observes the calls a thread makes outside any observed call.
class call_watch {
public:
    // Call begins: the observer of a call the watched thread makes.
    virtual call_observer* call_began(const call_facts& facts) = 0;

protected:
    ~call_watch() = default;
};

// The watch of the calls made on this thread: set by a trace_recorder living
// on it, null otherwise. Defined in scheduler.cpp.
extern thread_local constinit call_watch* watch_of_this_thread;

// The observer of a call this thread makes now: part of `parent`'s recording
// when a body of that observed call makes it, else of this thread's watch.
// Null when neither records, which is all a call pays then.
inline call_observer* observe_call(call_observer* parent, const call_facts& facts) {
    if (parent != nullptr) return parent->nested_call(facts);
    if (watch_of_this_thread != nullptr) return watch_of_this_thread->call_began(facts);
    return nullptr;
}

}  // namespace detail
}  // namespace Concurrency
