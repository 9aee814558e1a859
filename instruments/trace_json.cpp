/*
 * Turns recorded groups of runs into one JSON document of trace events. write_trace_json finds the
 * earliest recorded time, builds a writer on it and the labels, adds the groups in order and dumps
 * what finish returns. For each group, metadata comes first, then its calls, then its slices,
 * which are sorted by kind into region, wait and work events. All of these are appended to one
 * array, which finish moves out, so finish has to come last.
 */
#include "instruments/trace_json.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;
using Concurrency::trace_call;
using Concurrency::trace_kind;
using Concurrency::trace_slice;
using Concurrency::trace_time;

std::string thread_name(unsigned thread) {
    if (thread == 0) return "caller";
    return thread_label(thread) + " (" + Concurrency::worker_thread_name(thread) + ")";
}

// The no_trace_thread marker is caught first, since it is not a thread number that thread_label
// could name.
std::string lender(unsigned from) {
    return from == Concurrency::no_trace_thread ? "a lane no thread had taken yet"
                                                : thread_label(from);
}

// A complete event: microseconds from `origin`, to the nanosecond.
json complete(const std::string& name, const char* category, int pid, unsigned thread,
              trace_time start, trace_time end, trace_time origin) {
    // Times are subtracted before the conversion to double, so a large clock reading costs no
    // digits: a start 1,234,567 ns after the origin becomes 1234.567.
    return {{"name", name},
            {"cat", category},
            {"ph", "X"},
            {"ts", static_cast<double>(start - origin) / 1e3},
            {"dur", static_cast<double>(end - start) / 1e3},
            {"pid", pid},
            {"tid", thread}};
}

// An event without a time, which tells the viewer the name or the order of a process or thread.
json metadata(const char* name, int pid, unsigned thread, json args) {
    return {{"name", name}, {"ph", "M"}, {"pid", pid}, {"tid", thread}, {"args", std::move(args)}};
}

class writer {
public:
    writer(const trace_labels& labels, trace_time origin) : labels_(labels), origin_(origin) {}

    void add_group(const trace_group& group, int pid) {
        const auto& calls = group.log.calls;
        // Threads that did nothing are named too, and so is a slice's thread numbered past
        // group.threads: 4 threads and a slice on thread 6 give 0, 1, 2, 3 and 6. The set drops
        // duplicates.
        std::set<unsigned> threads;
        for (unsigned t = 0; t < group.threads; ++t) threads.insert(t);
        for (const auto& s : group.log.slices) threads.insert(s.thread);
        events_.push_back(metadata("process_name", pid, 0, {{"name", group.name}}));
        events_.push_back(metadata("process_sort_index", pid, 0, {{"sort_index", pid}}));
        for (const unsigned t : threads) {
            events_.push_back(metadata("thread_name", pid, t, {{"name", thread_name(t)}}));
            events_.push_back(metadata("thread_sort_index", pid, t, {{"sort_index", t}}));
        }
        // k is the number that slices carry in `call` and nested calls in `parent`, so the events
        // can be matched by it.
        for (std::uint32_t k = 0; k < calls.size(); ++k) add_call(calls, k, pid);
        for (const auto& s : group.log.slices) {
            if (s.kind == trace_kind::region) {
                add_region(group.log, s, pid);
            } else if (s.kind == trace_kind::waiting) {
                json e = complete("waiting for the other threads", "wait", pid, s.thread, s.start,
                                  s.end, origin_);
                e["args"] = {{"call", s.call}};
                events_.push_back(std::move(e));
            } else {
                add_work(calls, s, pid);
            }
        }
    }

    json finish(const std::string& title) {
        return {{"traceEvents", std::move(events_)},
                {"displayTimeUnit", "ms"},
                {"otherData", {{"run", title}}}};
    }

private:
    bool nested(const trace_call& c) const { return c.parent != Concurrency::no_trace_call; }

    void add_call(const std::vector<trace_call>& calls, std::uint32_t k, int pid) {
        const trace_call& c = calls[k];
        json args = {{"call", k}, {"threads", c.threads}};
        std::string name;
        if (nested(c)) {
            name = "nested call " + std::to_string(k);
            args["nested in"] = c.parent;
            args["offsets"] = c.count;
        } else if (c.invoke) {
            name = labels_.call_name;
            // For an invoke the recorded count is one less than the functions reported: a count of
            // 3 gives 4.
            args["functions"] = c.count + 1;
        } else {
            name = labels_.call_name;
            args["first"] = labels_.first_index;
            // The last index is inclusive: a first_index of 1 and a count of 100 give 1 to 100.
            args["last"] = labels_.first_index + (c.count - 1);
        }
        json e = complete(name, "call", pid, c.caller, c.start, c.end, origin_);
        e["args"] = std::move(args);
        events_.push_back(std::move(e));
    }

    void add_region(const Concurrency::trace_log& log, const trace_slice& s, int pid) {
        json e = complete(s.name, "region", pid, s.thread, s.start, s.end, origin_);
        // A call counts only if the region's own thread made it and it lies wholly within the
        // region, equal end times included.
        const bool any_call = std::any_of(log.calls.begin(), log.calls.end(), [&s](const auto& c) {
            return c.caller == s.thread && s.start <= c.start && c.end <= s.end;
        });
        // Other regions may well hold no call, so only the parallel run's gets the note.
        if (!any_call && s.name == std::string(parallel_run_region)) {
            e["args"] = {{"note",
                          "no parallel call: a range of one index or none runs on the "
                          "caller without the scheduler"}};
        }
        events_.push_back(std::move(e));
    }

    void add_work(const std::vector<trace_call>& calls, const trace_slice& s, int pid) {
        // The slice's `call` must be a valid index into `calls`; it is not checked here.
        const trace_call& c = calls[s.call];
        const bool stolen = s.kind == trace_kind::stolen;
        json args = {{"call", s.call}, {"lane", stolen ? "stolen" : "own"}};
        if (stolen) args["from"] = lender(s.from);
        std::string name;
        // In a traced invoke each piece is one function, so s.first alone identifies it. A nested
        // invoke takes the other branch and is described by its offsets.
        if (c.invoke && !nested(c)) {
            name = task_name(labels_, s.first);
            args["function"] = s.first;
        } else {
            // Indices in the demonstration's terms; a nested call's own offsets.
            const std::uint64_t base = nested(c) ? 0 : labels_.first_index;
            args["first"] = base + s.first;
            // s.last is one past the end: with a base of 1, offsets 10 to 20 are written as 11 to
            // 20.
            args["last"] = base + (s.last - 1);
            name = stolen ? "stolen from " + lender(s.from) : "own lane";
            if (nested(c)) name = "nested call " + std::to_string(s.call) + ": " + name;
        }
        json e = complete(name, "work", pid, s.thread, s.start, s.end, origin_);
        e["args"] = std::move(args);
        events_.push_back(std::move(e));
    }

    // Held by reference, so the labels must outlive the writer.
    const trace_labels& labels_;
    const trace_time origin_;
    // Begins as an array because a default json is null, which is what a trace of no groups would
    // then write.
    json events_ = json::array();
};

// One origin over all groups keeps them on a common time scale and no event starts before zero.
// With nothing recorded the starting maximum is left over, and 0 is returned instead.
trace_time earliest(const std::vector<trace_group>& groups) {
    trace_time first = std::numeric_limits<trace_time>::max();
    for (const auto& g : groups) {
        for (const auto& c : g.log.calls) first = std::min(first, c.start);
        for (const auto& s : g.log.slices) first = std::min(first, s.start);
    }
    return first == std::numeric_limits<trace_time>::max() ? 0 : first;
}

}  // namespace

void write_trace_json(std::ostream& out, const std::vector<trace_group>& groups,
                      const trace_labels& labels, const std::string& title) {
    writer w(labels, earliest(groups));
    // Process ids count from 1 in the order of `groups`, and add_group also uses them as the sort
    // index.
    int pid = 1;
    for (const auto& g : groups) w.add_group(g, pid++);
    // A title from the command line may hold bytes that are not UTF-8 (a file
    // name): replaced by U+FFFD, where the strict dump would throw.
    out << w.finish(title).dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}
