// The trace recorder: the instrument behind the scheduler's hooks
// (detail/observer.h). Each recorded call has a log per lane, which only the
// thread holding the lane writes while the call runs; the caller turns them
// into slices of the recorder's log when the call ends, after everyone has left.
#include "trace.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "detail/observer.h"
#include "scheduler.h"

namespace Concurrency {
namespace detail {

class recording;

namespace {

// The recording of the calls made on this thread, for its trace_regions; set
// beside watch_of_this_thread.
thread_local recording* recording_here = nullptr;

// What one lane's holder ran, in the order it ran it.
struct lane_log {
    struct piece {
        std::uint64_t first;
        std::uint64_t last;
        trace_time start;
        trace_time end;
        std::uint32_t origin;  // the lane they were taken from: this one, unless stolen
        std::uint64_t pieces;  // joined into this one
    };
    std::vector<piece> pieces;
    std::uint32_t origin = 0;  // where the grains now in the lane came from
};

}  // namespace

class recording final : public call_watch {
public:
    call_observer* call_began(const call_facts& facts) override {
        return begin(facts, no_trace_call);
    }

    // A call record in the log, and the observer that fills in its slices.
    call_observer* begin(const call_facts& facts, std::uint32_t parent);

    // Adds to the log under its lock.
    template <typename Add>
    void add(Add add_to) {
        const std::lock_guard hold(lock_);
        add_to(log_);
    }

    [[nodiscard]] trace_log log() const {
        const std::lock_guard hold(lock_);
        return log_;
    }

    // Who records on this thread, kept while this recording does.
    call_watch* outer_watch = nullptr;
    recording* outer_recording = nullptr;

private:
    mutable std::mutex lock_;
    trace_log log_;
};

namespace {

class recorded_call final : public call_observer {
public:
    recorded_call(recording& into, std::uint32_t index, const call_facts& facts)
        : into_(into),
          index_(index),
          invoke_(facts.invoke),
          caller_(facts.caller),
          lanes_(std::make_unique<lane_log[]>(facts.lanes)) {
        for (std::uint32_t k = 0; k < facts.lanes; ++k) lanes_[k].origin = k;
    }

    call_observer* nested_call(const call_facts& facts) override {
        return into_.begin(facts, index_);
    }

    // Joined to the lane's previous piece when the two are contiguous and
    // came from the same lane; each function of parallel_invoke stays a slice
    // of its own.
    void piece_ran(std::uint32_t lane, std::uint64_t first, std::uint64_t last, trace_time start,
                   trace_time end) noexcept override {
        lane_log& log = lanes_[lane];
        if (!invoke_ && !log.pieces.empty()) {
            lane_log::piece& previous = log.pieces.back();
            if (previous.last == first && previous.origin == log.origin) {
                previous.last = last;
                previous.end = end;
                ++previous.pieces;
                return;
            }
        }
        try {
            log.pieces.push_back({first, last, start, end, log.origin, 1});
        } catch (...) {
            // Out of memory: the piece goes unrecorded; the call goes on.
        }
    }

    void stole(std::uint32_t thief, std::uint32_t victim) noexcept override {
        lanes_[thief].origin = victim;
    }

    // Lane k's pieces become slices on its holder's thread: own when they came
    // from lane k itself, stolen from the thread holding their lane otherwise.
    void ended(const unsigned* lane_threads, std::uint32_t lanes,
               std::optional<trace_time> waited_from) noexcept override {
        const std::unique_ptr<recorded_call> gone(this);
        const trace_time now = observer_clock();
        try {
            into_.add([&](trace_log& log) {
                for (std::uint32_t k = 0; k < lanes; ++k) {
                    for (const lane_log::piece& p : lanes_[k].pieces) {
                        trace_slice s;
                        s.thread = lane_threads[k];
                        if (p.origin != k) {
                            s.kind = trace_kind::stolen;
                            s.from = p.origin < lanes ? lane_threads[p.origin] : no_trace_thread;
                        }
                        s.call = index_;
                        s.first = p.first;
                        s.last = p.last;
                        s.start = p.start;
                        s.end = p.end;
                        s.pieces = p.pieces;
                        log.slices.push_back(s);
                    }
                }
                if (waited_from) {
                    // Grains the caller takes while it waits may continue its
                    // last stretch, which then runs into the wait: the wait
                    // starts where that stretch ends.
                    trace_time wait_start = *waited_from;
                    for (const lane_log::piece& p : lanes_[0].pieces) {
                        if (p.start < *waited_from && p.end > wait_start) wait_start = p.end;
                    }
                    trace_slice wait;
                    wait.kind = trace_kind::waiting;
                    wait.thread = caller_;
                    wait.call = index_;
                    wait.start = wait_start;
                    wait.end = now;
                    log.slices.push_back(wait);
                }
                log.calls[index_].end = now;
            });
        } catch (...) {
            // Out of memory: the call's slices are lost; such a run's trace
            // is not written anyway.
        }
    }

private:
    recording& into_;
    const std::uint32_t index_;  // of the call in the log
    const bool invoke_;
    const unsigned caller_;
    std::unique_ptr<lane_log[]> lanes_;
};

}  // namespace

call_observer* recording::begin(const call_facts& facts, std::uint32_t parent) {
    trace_call record;
    record.count = facts.count;
    record.invoke = facts.invoke;
    record.parent = parent;
    record.caller = facts.caller;
    record.threads = facts.threads;
    std::uint32_t index = 0;
    add([&](trace_log& log) {
        index = static_cast<std::uint32_t>(log.calls.size());
        record.start = observer_clock();
        log.calls.push_back(record);
    });
    return new recorded_call(*this, index, facts);
}

}  // namespace detail

trace_recorder::trace_recorder() : recording_(std::make_unique<detail::recording>()) {
    recording_->outer_watch = detail::watch_of_this_thread;
    recording_->outer_recording = detail::recording_here;
    detail::watch_of_this_thread = recording_.get();
    detail::recording_here = recording_.get();
}

trace_recorder::~trace_recorder() {
    detail::watch_of_this_thread = recording_->outer_watch;
    detail::recording_here = recording_->outer_recording;
}

trace_log trace_recorder::log() const { return recording_->log(); }

trace_region::trace_region(const char* name) noexcept
    : recording_(detail::recording_here), name_(name) {
    if (recording_ != nullptr) start_ = detail::observer_clock();
}

trace_region::~trace_region() {
    if (recording_ == nullptr) return;
    trace_slice s;
    s.kind = trace_kind::region;
    s.thread = this_worker_number();
    s.start = start_;
    s.end = detail::observer_clock();
    s.name = name_;
    try {
        recording_->add([&s](trace_log& log) { log.slices.push_back(s); });
    } catch (...) {
        // Out of memory while a failed run unwinds: the region is lost, and
        // such a run's trace is not written anyway.
    }
}

std::vector<work_share> work_shares(const trace_log& log) {
    std::vector<work_share> shares;
    for (const trace_slice& s : log.slices) {
        if (s.kind != trace_kind::own && s.kind != trace_kind::stolen) continue;
        const trace_call& c = log.calls[s.call];
        if (c.parent != no_trace_call || s.first >= c.count) continue;
        const auto mine = std::find_if(shares.begin(), shares.end(),
                                       [&s](const work_share& w) { return w.thread == s.thread; });
        if (mine != shares.end()) {
            mine->offsets += s.last - s.first;
        } else {
            shares.push_back({s.thread, s.last - s.first});
        }
    }
    std::sort(shares.begin(), shares.end(),
              [](const work_share& a, const work_share& b) { return a.thread < b.thread; });
    return shares;
}

}  // namespace Concurrency
