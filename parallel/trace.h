// A timeline of the parallel calls made on a thread: which thread ran which
// part of each call's range, and when.
//
// While a trace_recorder lives on a thread, every parallel call made on it, and
// every call nested in their bodies, is recorded: the call itself, and each
// stretch of its range a thread ran, with steady_clock times in nanoseconds.
// Without a recorder the runtime reads no clock for it and keeps nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "parallel/scheduler.h"

namespace Concurrency {

// Nanoseconds of std::chrono::steady_clock since its epoch.
using trace_time = std::int64_t;

inline constexpr std::uint32_t no_trace_call = ~std::uint32_t{0};
inline constexpr unsigned no_trace_thread = ~0u;

// One parallel call that reached the scheduler (a range of one index or none
// runs on the caller without it, and is not recorded).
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
// consecutive pieces of one lane are one slice.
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
};

struct trace_log {
    std::vector<trace_call> calls;  // in the order they were made
    std::vector<trace_slice> slices;
};

namespace detail {
struct call_trace;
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
    friend struct detail::call_trace;

    mutable std::mutex lock_;
    trace_log log_;
    trace_recorder* previous_;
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
    trace_recorder* recorder_;
    const char* name_;
    trace_time start_ = 0;
};

// ---------------------------------------------------------------------------
// The scheduler's side: what a traced call keeps while it runs.

namespace detail {

// The recorder of the calls made on this thread; set by trace_recorder.
inline thread_local trace_recorder* active_trace = nullptr;

// The recorded call whose work this thread is running: a call it makes is
// nested in that one, and recorded too.
inline thread_local call_trace* running_trace = nullptr;

class running_trace_scope {
public:
    explicit running_trace_scope(call_trace* trace) noexcept : outer_(running_trace) {
        running_trace = trace;
    }
    ~running_trace_scope() { running_trace = outer_; }
    running_trace_scope(const running_trace_scope&) = delete;
    running_trace_scope& operator=(const running_trace_scope&) = delete;

private:
    call_trace* outer_;
};

inline trace_time trace_clock() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What one lane's participant ran, in the order it ran it. Written only by
// the thread that holds the lane; read by the caller once all have left.
struct lane_log {
    struct piece {
        std::uint64_t first;
        std::uint64_t last;
        trace_time start;
        trace_time end;
        std::uint32_t origin;  // the lane they were taken from: this one, unless stolen
    };
    std::vector<piece> pieces;
    std::uint32_t origin = 0;  // where the offsets now in the lane came from
};

// A call being recorded. Made by its caller before the call is published,
// ended by it after the last participant has left.
struct call_trace {
    trace_recorder* recorder;
    std::uint32_t index;  // of the call in the recorder's log
    bool invoke;
    std::unique_ptr<lane_log[]> lanes;

    // A recorded call of `count` offsets, made on this thread on a scheduler
    // of `threads` threads.
    static call_trace* begin(std::uint64_t count, bool invoke, unsigned threads,
                             std::uint32_t lane_capacity);

    // Calls add(log) with the recorder's log locked.
    template <typename Add>
    static void add_to(trace_recorder& recorder, Add add) {
        const std::lock_guard<std::mutex> hold(recorder.lock_);
        add(recorder.log_);
    }
};

// The one check a call makes when nothing records: null then.
inline call_trace* begin_call_trace(std::uint64_t count, bool invoke, unsigned threads,
                                    std::uint32_t lane_capacity) {
    if (running_trace == nullptr && active_trace == nullptr) return nullptr;
    return call_trace::begin(count, invoke, threads, lane_capacity);
}

// Offsets [first, last) of lane `lane`, run from `start` until now; joined to
// the lane's previous piece when `continues` and the two are contiguous.
void trace_piece(call_trace& trace, std::uint32_t lane, std::uint64_t first, std::uint64_t last,
                 trace_time start, bool continues);

// Lane `thief` now holds offsets taken from lane `victim`.
inline void trace_steal(call_trace& trace, std::uint32_t thief, std::uint32_t victim) noexcept {
    trace.lanes[thief].origin = victim;
}

struct call;

// Ends the recording of c, whose caller waited for the others from
// `waited_from` until now, and frees the trace. Only after every participant
// has left, and before the slot is freed (it reads the lanes).
void end_call_trace(call_trace* trace, const call& c, trace_time waited_from);

// Runs the caller's own function of a recorded parallel_invoke, at offset
// c.count of the caller's lane.
void run_traced_first(call& c, const caller_work& first);

// Runs a call with nobody to share it (no worker, or no free slot) on the
// caller, recorded: each function of parallel_invoke a piece of its own. Ends
// the trace, and so does an exception, which it passes on.
void run_traced_alone(call_trace* trace, range_runner run, const void* context, std::uint64_t count,
                      const caller_work* first);

}  // namespace detail
}  // namespace Concurrency
