// The scaling curve of one demonstration: its computation serially and in
// parallel on schedulers of 1, 2, 4, ... threads and of `max_threads`, the two
// runs measured alike and side by side.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "instruments/run_trace.h"

// After one untimed serial run, for each thread count: one untimed parallel
// run on the new scheduler, then 5 rounds of a serial run and a parallel run
// in turn (each after the workers have gone to sleep). A row of the table
// (threads, the serial and the parallel median, their spread, the speedup of
// one over the other round by round, the efficiency, the cores kept busy, a
// bar to the ideal)
// is written as soon as its count is done; a row whose runs differ by more
// than 2x, and an efficiency above 1, are marked and explained under the
// table. Then how the threads of the last run on the most threads shared its
// work. Every run's result is checked against the untimed serial run's: on a
// difference it says so after the rows written so far and returns false.
// `n` is option 1's number. On a terminal, standard error shows which run is
// under way once the curve has taken a second.
//
// With `trace`, the timed runs are recorded into it: a group for the serial
// runs, then one per thread count, in that order. With `figures`, the table's
// figures are kept in it as well.
struct scaling_row {
    unsigned threads;
    double ms;                 // median of the parallel runs on this count
    double cores;              // median of the cores they kept busy
    double serial_ms = 0;      // median of the serial runs in the same rounds
    double spread = 1;         // the slowest of its serial or its parallel runs over the fastest
    double speedup = 0;        // median over the rounds of the serial over the parallel time
    double least_speedup = 0;  // the least of the rounds'
};
struct scaling_figures {
    double serial_ms = 0;           // median of all serial runs
    std::vector<scaling_row> rows;  // in the order of the table
    int rounds = 0;                 // on each count
};
bool show_scaling(const demonstration& d, std::uint64_t n, unsigned max_threads,
                  std::vector<trace_group>* trace = nullptr, scaling_figures* figures = nullptr);

// The row of one thread count from its timed runs: round k's serial run took
// serial_ms[k] and its parallel run ms[k], keeping cores[k] busy.
scaling_row scaling_row_of(unsigned threads, const std::vector<double>& serial_ms,
                           const std::vector<double>& ms, const std::vector<double>& cores);

// What is written under the table: the serial runs (`serial_ms`, all of
// them), how the figures are formed, and what the rows' marks mean: a spread
// past 2x, and an efficiency above 1 either in some rounds only (noise) or in
// every round (a measurement fault).
void write_scaling_notes(std::wostream& out, const std::vector<scaling_row>& rows,
                         const std::vector<double>& serial_ms);
