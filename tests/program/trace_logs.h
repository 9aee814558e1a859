// Hand-made trace logs for the instruments' tests: slices, regions and calls
// built field by field, on a clock of nanoseconds from an arbitrary epoch.
#pragma once

#include <cstdint>

#include "parallel/trace.h"

namespace trace_logs {

using Concurrency::no_trace_call;
using Concurrency::no_trace_thread;
using Concurrency::trace_call;
using Concurrency::trace_kind;
using Concurrency::trace_log;
using Concurrency::trace_slice;
using Concurrency::trace_time;

inline constexpr trace_time ms = 1'000'000;
inline constexpr trace_time t0 = 5'000 * ms;  // steady_clock's epoch is arbitrary

inline trace_slice slice(trace_kind kind, unsigned thread, std::uint32_t call, std::uint64_t first,
                         std::uint64_t last, trace_time start, trace_time end,
                         unsigned from = no_trace_thread) {
    trace_slice s;
    s.kind = kind;
    s.thread = thread;
    s.from = from;
    s.call = call;
    s.first = first;
    s.last = last;
    s.start = start;
    s.end = end;
    return s;
}

inline trace_slice region(const char* name, trace_time start, trace_time end) {
    trace_slice s = slice(trace_kind::region, 0, no_trace_call, 0, 0, start, end);
    s.name = name;
    return s;
}

inline trace_call call_of(std::uint64_t count, unsigned threads, trace_time start, trace_time end,
                          bool invoke = false) {
    trace_call c;
    c.count = count;
    c.threads = threads;
    c.start = start;
    c.end = end;
    c.invoke = invoke;
    return c;
}

}  // namespace trace_logs
