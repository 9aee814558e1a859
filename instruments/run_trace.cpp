/*
 * Narrows a trace log to the calls of one run and puts threads and functions into words.
 * last_parallel_run uses last_region to find the run's time span and gathers the calls inside it
 * as indices; shares_of must get that result with the same log, since the indices mean nothing in
 * another. Nothing here keeps state or changes the log passed in.
 */
#include "instruments/run_trace.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

// Widens byte by byte without decoding, so only ASCII text comes through intact.
std::wstring widened(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

trace_labels labels_of(const demonstration& d) {
    return {d.pattern, d.first_index, std::vector<std::string>(d.tasks.begin(), d.tasks.end())};
}

trace_labels labels_for_option(int option) {
    const demonstration* d = find_demonstration(option);
    if (d == nullptr) throw std::invalid_argument("no demonstration " + std::to_string(option));
    return labels_of(*d);
}

std::string task_name(const trace_labels& labels, std::uint64_t offset) {
    // With three tasks, offset 2 gives the third task's name and offset 3 gives "function 4".
    return offset < labels.tasks.size() ? labels.tasks[offset]
                                        : "function " + std::to_string(offset + 1);
}

std::string thread_label(unsigned thread) {
    return thread == 0 ? std::string("caller") : "worker " + std::to_string(thread);
}

std::optional<Concurrency::trace_slice> last_region(const Concurrency::trace_log& log,
                                                    const char* name) {
    std::optional<Concurrency::trace_slice> found;
    for (const auto& s : log.slices) {
        if (s.kind != Concurrency::trace_kind::region || s.thread != 0 ||
            std::strcmp(s.name, name) != 0) {
            continue;
        }
        // Compares start times, so the order of the slices does not matter; of equal starts the
        // first met stays.
        if (!found || s.start > found->start) found = s;
    }
    return found;
}

std::optional<recorded_run> last_parallel_run(const Concurrency::trace_log& log) {
    const auto region = last_region(log, parallel_run_region);
    if (!region) return std::nullopt;
    recorded_run run{*region, {}};
    for (std::uint32_t k = 0; k < log.calls.size(); ++k) {
        const auto& c = log.calls[k];
        // Both ends are inclusive. Indices go in ascending, which the binary search in shares_of
        // relies on.
        if (region->start <= c.start && c.end <= region->end) run.calls.push_back(k);
    }
    return run;
}

std::vector<Concurrency::work_share> shares_of(const Concurrency::trace_log& log,
                                               const recorded_run& run) {
    // Filters a copy, and only its slices: removing calls would shift the indices the slices hold.
    Concurrency::trace_log only = log;
    std::erase_if(only.slices, [&run](const Concurrency::trace_slice& s) {
        return !std::binary_search(run.calls.begin(), run.calls.end(), s.call);
    });
    return Concurrency::work_shares(only);
}

std::wstring where_tasks_ran(const Concurrency::trace_log& log, std::uint32_t call,
                             const trace_labels& labels) {
    std::vector<std::pair<std::uint64_t, unsigned>> ran;  // function, thread
    for (const auto& s : log.slices) {
        if (s.call == call &&
            (s.kind == Concurrency::trace_kind::own || s.kind == Concurrency::trace_kind::stolen))
            ran.emplace_back(s.first, s.thread);
    }
    // Pairs sort by function first, then thread, so the text follows the functions' order, not the
    // recording's.
    std::sort(ran.begin(), ran.end());
    std::wstring text;
    for (std::size_t k = 0; k < ran.size(); ++k) {
        // For three entries: nothing before the first, a comma before the second, "and" before the
        // third.
        if (k != 0) text += k + 1 == ran.size() ? L" and " : L", ";
        text += widened(task_name(labels, ran[k].first)) + L" on " +
                (ran[k].second == 0 ? L"the caller" : widened(thread_label(ran[k].second)));
    }
    return text;
}
