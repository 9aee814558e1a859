#include "parallel/trace.h"

#include <algorithm>
#include <exception>

#include "parallel/call.h"

namespace Concurrency {
namespace detail {
namespace {

// Turns lane k's pieces into slices on `thread_of(k)`: own when they came
// from lane k itself, stolen from the thread holding their lane otherwise.
template <typename ThreadOf>
void collect(const call_trace& trace, std::uint32_t lanes, ThreadOf thread_of,
             std::vector<trace_slice>& slices) {
    for (std::uint32_t k = 0; k < lanes; ++k) {
        for (const lane_log::piece& p : trace.lanes[k].pieces) {
            trace_slice s;
            s.thread = thread_of(k);
            if (p.origin != k) {
                s.kind = trace_kind::stolen;
                s.from = p.origin < lanes ? thread_of(p.origin) : no_trace_thread;
            }
            s.call = trace.index;
            s.first = p.first;
            s.last = p.last;
            s.start = p.start;
            s.end = p.end;
            slices.push_back(s);
        }
    }
}

}  // namespace

call_trace* call_trace::begin(std::uint64_t count, bool invoke, unsigned threads,
                              std::uint32_t lane_capacity) {
    const call_trace* parent = running_trace;
    trace_recorder* recorder = parent != nullptr ? parent->recorder : active_trace;
    auto trace = std::make_unique<call_trace>();
    trace->recorder = recorder;
    trace->invoke = invoke;
    trace->lanes = std::make_unique<lane_log[]>(lane_capacity);
    for (std::uint32_t k = 0; k < lane_capacity; ++k) trace->lanes[k].origin = k;
    trace_call record;
    record.count = count;
    record.invoke = invoke;
    record.parent = parent != nullptr ? parent->index : no_trace_call;
    record.caller = this_worker_number();
    record.threads = threads;
    add_to(*recorder, [&](trace_log& log) {
        trace->index = static_cast<std::uint32_t>(log.calls.size());
        record.start = trace_clock();
        log.calls.push_back(record);
    });
    return trace.release();
}

void trace_piece(call_trace& trace, std::uint32_t lane, std::uint64_t first, std::uint64_t last,
                 trace_time start, bool continues) {
    const trace_time now = trace_clock();
    lane_log& log = trace.lanes[lane];
    // Each function of parallel_invoke stays a slice of its own.
    if (continues && !trace.invoke && !log.pieces.empty()) {
        lane_log::piece& previous = log.pieces.back();
        if (previous.last == first && previous.origin == log.origin) {
            previous.last = last;
            previous.end = now;
            return;
        }
    }
    log.pieces.push_back({first, last, start, now, log.origin});
}

void end_call_trace(call_trace* trace, const call& c, trace_time waited_from) {
    const std::unique_ptr<call_trace> owned(trace);
    const trace_time now = trace_clock();
    const std::uint32_t lanes =
        std::min(c.lane_capacity, c.lanes_taken.load(std::memory_order_relaxed));
    call_trace::add_to(*trace->recorder, [&](trace_log& log) {
        trace_call& record = log.calls[trace->index];
        collect(
            *trace, lanes, [&c](std::uint32_t k) { return c.lanes[k].thread; }, log.slices);
        trace_slice wait;
        wait.kind = trace_kind::waiting;
        wait.thread = record.caller;
        wait.call = trace->index;
        wait.start = waited_from;
        wait.end = now;
        log.slices.push_back(wait);
        record.end = now;
    });
}

void work_through_traced(call& c, lane& mine) {
    const running_trace_scope scope(c.trace);
    work_pieces<true>(c, mine);
}

void run_traced_first(call& c, const caller_work& first) {
    const running_trace_scope scope(c.trace);
    const trace_time start = trace_clock();
    try {
        first.call(first.object);
    } catch (...) {
        fail(c);
    }
    trace_piece(*c.trace, 0, c.count, c.count + 1, start, false);
}

void run_traced_alone(call_trace* trace, range_runner run, const void* context, std::uint64_t count,
                      const caller_work* first) {
    const std::unique_ptr<call_trace> owned(trace);
    const auto end = [trace] {
        call_trace::add_to(*trace->recorder, [trace](trace_log& log) {
            trace_call& record = log.calls[trace->index];
            collect(
                *trace, 1, [&record](std::uint32_t) { return record.caller; }, log.slices);
            record.end = trace_clock();
        });
    };
    const running_trace_scope scope(trace);
    try {
        if (first != nullptr) {
            const trace_time start = trace_clock();
            first->call(first->object);
            trace_piece(*trace, 0, count, count + 1, start, false);
        }
        const std::uint64_t step = trace->invoke ? 1 : count;
        for (std::uint64_t begin = 0; begin < count; begin += step) {
            const trace_time start = trace_clock();
            run(context, begin, begin + step);
            trace_piece(*trace, 0, begin, begin + step, start, false);
        }
    } catch (...) {
        end();
        throw;
    }
    end();
}

}  // namespace detail

trace_recorder::trace_recorder() : previous_(detail::active_trace) { detail::active_trace = this; }

trace_recorder::~trace_recorder() { detail::active_trace = previous_; }

trace_log trace_recorder::log() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return log_;
}

trace_region::trace_region(const char* name) noexcept
    : recorder_(detail::active_trace), name_(name) {
    if (recorder_ != nullptr) start_ = detail::trace_clock();
}

trace_region::~trace_region() {
    if (recorder_ == nullptr) return;
    trace_slice s;
    s.kind = trace_kind::region;
    s.thread = this_worker_number();
    s.start = start_;
    s.end = detail::trace_clock();
    s.name = name_;
    try {
        detail::call_trace::add_to(*recorder_, [&s](trace_log& log) { log.slices.push_back(s); });
    } catch (...) {
        // Out of memory while a failed run unwinds: the region is lost, and
        // such a run's trace is not written anyway.
    }
}

}  // namespace Concurrency
