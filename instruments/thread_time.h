// Where the thread-time of a parallel run went. A run on P threads that took
// W of wall time had P x W of thread-time; it splits into five parts that add
// up to all of it:
//   serial   S, the serial run's time: the work itself;
//   extra    the threads' busy time above S (the same work costing more on
//            many cores; negative when it cost less);
//   start    from the run's start to each thread's first piece of work;
//   end      from each thread's last piece to the run's end;
//   between  the gaps between a thread's pieces, where it looked for work.
// So speedup = S / W = P x (S / busy) x (busy / thread-time).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "instruments/cpu_time.h"
#include "instruments/run_trace.h"

// In nanoseconds, so that the parts add up exactly.
struct thread_time_split {
    unsigned threads = 0;     // P, the caller included
    std::int64_t wall = 0;    // W
    std::int64_t serial = 0;  // S
    std::int64_t busy = 0;    // the threads' pieces of work, summed (overlaps once)
    std::int64_t start = 0;   // summed over the threads, as are the two below
    std::int64_t end = 0;
    std::int64_t between = 0;  // busy + start + end + between = P x W
    // The pieces the threads ran (nested calls' included), and the fewest and
    // most one thread ran: what the size of the pieces did.
    std::uint64_t pieces = 0;
    std::uint64_t fewest_pieces = 0;
    std::uint64_t most_pieces = 0;

    [[nodiscard]] std::int64_t thread_time() const { return threads * wall; }
    [[nodiscard]] std::int64_t extra() const { return busy - serial; }
};

// The split of the last parallel run of `group` against a serial run of
// `serial` ns, from the pieces of its calls (nested ones included) clipped to
// the run. A thread that ran no piece spent all of the run waiting for its
// first: start. Nothing when no parallel run with a call was recorded.
std::optional<thread_time_split> split_thread_time(const trace_group& group,
                                                   Concurrency::trace_time serial);

// The five parts in the order above, each a share of the thread-time in tenths
// of a percent, rounded so that they add up to exactly 1000: each rounded
// down, then those with the largest remainders up (a tie to the part named
// first).
std::vector<std::int64_t> thread_time_tenths(const thread_time_split& split);

// Tenths of a percent as a share: "12.3 %", "-0.5 %".
std::string share_text(std::int64_t tenths);

// What one part is called, and what feeds it, for the page and the terminal.
struct thread_time_part {
    const char* key;   // "serial", "extra", "start", "end", "between"
    const char* name;  // "serial work"
    const char* gloss;
    std::int64_t ns;
};
std::vector<thread_time_part> thread_time_parts(const thread_time_split& split);

// "speedup = P x (S / busy) x (busy / thread-time): 13.07 = 15 x 0.957 x 0.910"
std::string thread_time_identity(const thread_time_split& split);

// "Pieces: 1,024 in all, 60 to 75 a thread."
std::string pieces_text(const thread_time_split& split);

// "Waiting for a CPU while runnable: 0.12 ms, 0.2 % of the busy time; the
// most, worker 3: 0.05 ms." for the threads' waits during the run.
std::string off_cpu_text(const off_cpu_time& off, const thread_time_split& split);

// The split for the terminal: a heading, a line per part, the identity, and
// the threads' time off their CPUs when `off` has it, every line at most
// `width` characters (40 or more).
void write_thread_time(std::wostream& out, const thread_time_split& split,
                       const std::optional<off_cpu_time>& off, int width);

// --scaling's table of the split for each thread count: the last recorded run
// of each of `groups` against the serial run of `serial` ns, with the share
// of busy time spent waiting for a CPU where `off` (one per group) has it.
void write_thread_time_table(std::wostream& out, Concurrency::trace_time serial,
                             const std::vector<trace_group>& groups,
                             const std::vector<std::optional<off_cpu_time>>& off);
