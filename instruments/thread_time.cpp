/*
 * Splits the thread-time of a recorded parallel run into five parts that sum to the whole, and
 * words the result. split_thread_time measures, from trace slices clipped to the run;
 * thread_time_parts fixes the parts' order, and thread_time_tenths returns its shares in that same
 * order, so write_thread_time can pair the two by index. Times are summed in whole nanoseconds and
 * turned into milliseconds or shares for printing. write_thread_time shows one split in full,
 * write_thread_time_table a row for each group that has one.
 */
#include "instruments/thread_time.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <set>
#include <sstream>
#include <utility>

#include "instruments/text.h"

namespace {

using Concurrency::trace_kind;
using Concurrency::trace_time;

// Each byte becomes one wide character, which is right for ASCII text only.
std::wstring widened(const std::string& text) { return std::wstring(text.begin(), text.end()); }

double to_ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

std::string ratio(double value) { return fixed(value, 3); }

// `text` wrapped to `width`, as the terminal shows it.
std::wstring wrapped_text(const std::string& text, int width, std::size_t first, std::size_t rest) {
    return wrapped(widened(text), static_cast<std::size_t>(width), first, rest);
}

}  // namespace

// Gathers each thread's work as intervals, then merges them thread by thread. A thread's first
// gap, busy time, inner gaps and last gap add up to the run's length, so the totals add up to
// threads x wall.
std::optional<thread_time_split> split_thread_time(const trace_group& group, trace_time serial) {
    const auto run = last_parallel_run(group.log);
    if (!run || run->calls.empty()) return std::nullopt;
    const std::set<std::uint32_t> calls(run->calls.begin(), run->calls.end());
    // Threads that recorded nothing still count: the whole run is idle time for them.
    unsigned threads = group.threads;
    for (const std::uint32_t k : calls) threads = std::max(threads, group.log.calls[k].threads);
    // Each thread's pieces, clipped to the run, and how many it ran.
    std::vector<std::vector<std::pair<trace_time, trace_time>>> pieces;
    std::vector<std::uint64_t> counts;
    for (const auto& s : group.log.slices) {
        if (calls.count(s.call) == 0 || (s.kind != trace_kind::own && s.kind != trace_kind::stolen))
            continue;
        threads = std::max(threads, s.thread + 1);
        // A slice wholly outside the run shrinks to nothing and adds no interval.
        const trace_time from = std::clamp(s.start, run->region.start, run->region.end);
        const trace_time to = std::clamp(s.end, run->region.start, run->region.end);
        if (pieces.size() <= s.thread) pieces.resize(s.thread + 1);
        if (to > from) pieces[s.thread].emplace_back(from, to);
        if (counts.size() <= s.thread) counts.resize(s.thread + 1);
        counts[s.thread] += s.pieces;
    }
    // Gives a thread without work an empty list and a count of 0, which makes `fewest_pieces` 0.
    pieces.resize(threads);
    counts.resize(threads);
    thread_time_split split;
    split.threads = threads;
    split.wall = run->region.end - run->region.start;
    split.serial = serial;
    for (const std::uint64_t n : counts) split.pieces += n;
    if (!counts.empty()) {
        split.fewest_pieces = *std::min_element(counts.begin(), counts.end());
        split.most_pieces = *std::max_element(counts.begin(), counts.end());
    }
    for (auto& mine : pieces) {
        if (mine.empty()) {
            split.start += split.wall;
            continue;
        }
        std::sort(mine.begin(), mine.end());
        // A nested call's pieces lie within its caller's: busy time counted once.
        std::int64_t busy = 0;
        // `covered` is the latest end so far. Pieces 0-10, 2-5 and 12-20 add 10, nothing and 8:
        // busy is 18 and the gap inside is 2.
        trace_time covered = mine.front().first;
        for (const auto& [from, to] : mine) {
            if (to <= covered) continue;
            busy += to - std::max(from, covered);
            covered = to;
        }
        const trace_time first = mine.front().first;
        // Not the end of the last piece in the sorted order: a nested one that starts late can end
        // before its caller's.
        const trace_time last = covered;
        split.busy += busy;
        split.start += first - run->region.start;
        split.end += run->region.end - last;
        split.between += (last - first) - busy;
    }
    return split;
}

// serial + extra is the busy time, so the five add up to the thread-time. The order matters: the
// column headings of write_thread_time_table and the tie rule of thread_time_tenths rest on it.
std::vector<thread_time_part> thread_time_parts(const thread_time_split& s) {
    return {
        {"serial", "serial work", "the serial run's time, S", s.serial},
        {"extra", "extra work", "busy time above S", s.extra()},
        {"start", "start", "from the start to each thread's first piece", s.start},
        {"end", "end", "from each thread's last piece to the end", s.end},
        {"between", "between", "gaps inside a thread's work", s.between},
    };
}

std::vector<std::int64_t> thread_time_tenths(const thread_time_split& split) {
    const auto parts = thread_time_parts(split);
    const auto total = static_cast<double>(split.thread_time());
    std::vector<std::int64_t> tenths;
    std::vector<std::pair<double, std::size_t>> remainders;
    std::int64_t sum = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const double exact = total > 0 ? 1000.0 * static_cast<double>(parts[k].ns) / total : 0;
        // floor, not a cast, because extra can be negative: -4.2 goes down to -5 with a remainder
        // of 0.8. A cast would give -4 and a remainder below 0.
        const double down = std::floor(exact);
        tenths.push_back(static_cast<std::int64_t>(down));
        remainders.emplace_back(exact - down, k);
        sum += tenths.back();
    }
    if (total <= 0) return tenths;
    std::stable_sort(remainders.begin(), remainders.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // With exact shares of 900.5, 50.3, 20.6, 18.4 and 10.2 the rounded-down sum is 998, so the
    // third and the first go up, giving 901, 50, 21, 18 and 10.
    for (std::size_t k = 0; sum < 1000 && k < remainders.size(); ++k, ++sum)
        ++tenths[remainders[k].second];
    return tenths;
}

// write_thread_time_table cuts the last two characters off again, so the ending must stay two
// characters long.
std::string share_text(std::int64_t tenths) {
    return fixed(static_cast<double>(tenths) / 10, 1) + " %";
}

std::string thread_time_identity(const thread_time_split& s) {
    const double serial = static_cast<double>(s.serial);
    const double busy = static_cast<double>(s.busy);
    const double total = static_cast<double>(s.thread_time());
    std::string text = "speedup = P x (S / busy) x (busy / thread-time)";
    // A thread-time above 0 implies a wall time above 0, so the division by `wall` is defined.
    // With P 4, S 100, W 30 and busy 110 the figures read 3.33 = 4 x 0.909 x 0.917.
    if (busy > 0 && total > 0) {
        text += ": " + fixed(serial / static_cast<double>(s.wall), 2) + " = " +
                std::to_string(s.threads) + " x " + ratio(serial / busy) + " x " +
                ratio(busy / total);
    }
    return text;
}

std::string pieces_text(const thread_time_split& split) {
    std::string text = "Pieces: " + grouped(split.pieces) + " in all, ";
    if (split.fewest_pieces == split.most_pieces) {
        text += grouped(split.most_pieces);
    } else {
        text += grouped(split.fewest_pieces) + " to " + grouped(split.most_pieces);
    }
    return text + (split.threads == 1 ? " on the thread." : " a thread.");
}

std::string off_cpu_text(const off_cpu_time& off, const thread_time_split& split) {
    std::string text = "Waiting for a CPU while runnable: " + ms_text(to_ms(off.total));
    if (split.busy > 0) {
        text += ", " +
                fixed(100.0 * static_cast<double>(off.total) / static_cast<double>(split.busy), 1) +
                " % of the busy time";
    }
    if (off.most > 0) text += "; the most, " + off.most_thread + ": " + ms_text(to_ms(off.most));
    return text + ".";
}

void write_thread_time(std::wostream& out, const thread_time_split& split,
                       const std::optional<off_cpu_time>& off, int width) {
    width = std::max(width, 40);
    out << L'\n'
        << wrapped_text("Where the thread-time went: " + std::to_string(split.threads) +
                            (split.threads == 1 ? " thread x " : " threads x ") +
                            ms_text(to_ms(split.wall)) + " = " +
                            ms_text(to_ms(split.thread_time())) + ":",
                        width, 0, 0);
    const auto parts = thread_time_parts(split);
    const auto tenths = thread_time_tenths(split);
    for (std::size_t k = 0; k < parts.size(); ++k) {
        // Built apart so that its length is known before the gloss is placed: 34 characters unless
        // a figure outgrows its column, so a gloss of 24 fits beside it from a width of 60.
        std::ostringstream row;
        row << "  " << std::left << std::setw(12) << parts[k].name << std::right << std::setw(11)
            << ms_text(to_ms(parts[k].ns)) << std::setw(9) << share_text(tenths[k]);
        const std::string line = row.str();
        const std::string gloss = parts[k].gloss;
        if (line.size() + 2 + gloss.size() <= static_cast<std::size_t>(width)) {
            out << widened(line + "  " + gloss) << L'\n';
        } else {
            out << widened(line) << L'\n' << wrapped_text(gloss, width, 6, 6);
        }
    }
    out << wrapped_text(thread_time_identity(split), width, 2, 4);
    out << wrapped_text(pieces_text(split), width, 2, 4);
    if (off) out << wrapped_text(off_cpu_text(*off, split), width, 2, 4);
}

void write_thread_time_table(std::wostream& out, trace_time serial,
                             const std::vector<trace_group>& groups,
                             const std::vector<std::optional<off_cpu_time>>& off) {
    out << L"\nWhere the thread-time went, in % of the threads x the run's time:\n"
        << L"threads   serial    extra    start      end  between   off CPU\n";
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const auto split = split_thread_time(groups[g], serial);
        // A group without a split gets no row; `g` still counts it, so `off` stays in step.
        if (!split) continue;
        out << std::setw(7) << split->threads;
        // The shares come in the order of the headings, and both are 9 wide.
        for (const std::int64_t t : thread_time_tenths(*split)) {
            const std::string share = share_text(t);
            out << std::setw(9) << widened(share.substr(0, share.size() - 2));  // no " %"
        }
        // `off` may be shorter than `groups` or hold nothing for one of them; the row then ends
        // after the five shares.
        if (g < off.size() && off[g] && split->busy > 0) {
            out << std::setw(8)
                << widened(fixed(100.0 * static_cast<double>(off[g]->total) /
                                     static_cast<double>(split->busy),
                                 1))
                << L" %";
        }
        out << L'\n';
    }
    out << L"  serial: the serial run's time; extra: busy time above it; start, end: before a\n"
           L"  thread's first piece and after its last; between: gaps in its work. off CPU:\n"
           L"  waiting for a CPU while runnable, as a share of the busy time.\n";
}
