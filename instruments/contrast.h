// --contrast: a demonstration's loop done the ways a learner tries first, each
// timed beside the serial run and checked against it, and the lesson's way
// with them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "demos/contrast.h"
#include "demos/demonstrations.h"

// One way's figures: the median of its runs, and what they gave.
struct contrast_row {
    contrast_way way = contrast_way::combinable_totals;
    std::string name;    // contrast_way_name(way)
    double ms = 0;       // median of its runs
    double speedup = 0;  // median over the rounds of the serial time over its own
    int wrong_runs = 0;  // of the rounds
    tally worst;         // the result furthest from the serial one; that one when right
};

// The whole table, as plain data for whatever draws it.
struct contrast_figures {
    int option = 0;                  // the demonstration's number
    std::string title;               // "the multiples of seven from 1 to 100"
    std::string left_out;            // contrast_loop::left_out(): empty, or why only totals
    unsigned threads = 0;            // of the scheduler the ways ran on, the caller included
    int rounds = 0;                  // each a serial run and a run of every way, in turn
    bool sums = false;               // whether the totals hold a sum besides the count
    tally serial;                    // what the serial run gave
    double serial_ms = 0;            // median of the serial runs
    std::vector<contrast_row> rows;  // in the order of contrast_ways()
};

// "Option 1: the multiples of seven from 1 to 100, on 4 threads, done the
// ways a learner tries first."
std::string contrast_heading(const contrast_figures& figures);

// What the table's figures are: the medians of how many rounds, and what the
// serial run gave that each way is checked against.
std::string contrast_table_note(const contrast_figures& figures);

// What the table shows, a paragraph each: whether the shared total lost
// updates (and, when it did not, that nothing makes it right), then on more
// than one thread what the shared line and the shared cache lines cost and
// what combinable does instead. The terminal and the report page say these.
std::vector<std::string> contrast_lessons(const contrast_figures& figures);

// "right", or "wrong by 12 (2 of 3 runs)": how far the count of a row's worst
// run was short of, or over, the serial run's.
std::string contrast_result_text(const contrast_figures& figures, const contrast_row& row);

// What the slots side by side cost against slots on lines of their own; where
// they took less than 1.5 times as long, the updates were too few to show it,
// and the text says so rather than claim a cost that was not seen.
std::string contrast_false_sharing_text(double packed_ms, double padded_ms);

// Runs the contrast of `d` (which has one) for `n` on the calling thread's
// scheduler: rounds of the serial run and of every way in turn, then writes
// the table (ms, speedup over the serial run, the result) and what it shows,
// saying so when a way that loses updates came out right. On a terminal,
// standard error shows which way is running once it has taken a second. With
// `figures`, the table is kept in it too. Returns false only when a way that
// cannot lose updates gave a wrong result.
bool show_contrast(const demonstration& d, std::uint64_t n, contrast_figures* figures = nullptr);
