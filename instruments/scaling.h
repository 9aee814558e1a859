// The scaling curve of one demonstration: its computation once serially, then
// in parallel on schedulers of 1, 2, 4, ... threads and of `max_threads`.
#pragma once

#include <cstdint>
#include <vector>

#include "instruments/run_trace.h"

// Writes a table of each parallel run (threads, milliseconds, speedup over the
// serial run, efficiency, cores kept busy) with a bar scaled to the best
// speedup, then how the threads of the largest run shared its work. Every
// run's result is checked against the serial one: on a difference it says so
// and returns false, without writing the table. `n` is option 1's number.
//
// The serial run is timed after an untimed one, so that it finds the process's
// memory (and option 3 its lists' storage) as the parallel runs do: the first
// pass over fresh memory takes about twice as long.
//
// With `trace`, every run is recorded into it: a group for the serial runs,
// then one per thread count, in that order. With `figures`, the table's
// figures are kept in it as well.
struct scaling_row {
    unsigned threads;
    double ms;     // median of the runs on this count
    double cores;  // median of the cores kept busy
};
struct scaling_figures {
    double serial_ms = 0;
    std::vector<scaling_row> rows;  // in the order of the table
};
bool show_scaling(const demonstration& d, std::uint64_t n, unsigned max_threads,
                  std::vector<trace_group>* trace = nullptr, scaling_figures* figures = nullptr);
