// The demonstrations the program offers, one row each in the menu's order:
// all that the menu, the command line and the instruments know of one. A new
// demonstration is a new row here and a file of its own in demos/.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

class repeated_run;
class contrast_loop;

struct demonstration {
    int option;              // its number in the menu and after --option
    const char* menu_lines;  // what the menu writes for it, as it writes it
    const char* summary;     // --help's words for it: "sum of numbers"
    bool takes_number;       // whether it asks for a number (--number on the command line)

    // The menu's call: its whole dialogue, the number read where it takes one.
    void (*dialogue)();
    // --option's call: the same lines without the prompt and the read; `number`
    // is --number's value where it takes one, and 0 otherwise.
    void (*run_alone)(std::uint64_t number);

    // How a recorded run reads in its own terms: the pattern its parallel run
    // calls, the loop index at offset 0, and parallel_invoke's functions.
    const char* pattern;
    std::uint64_t first_index;
    std::span<const char* const> tasks;
    // What --scaling counts each thread's share of the work in ("indices");
    // null where the run is parallel_invoke's, whose tasks are named instead.
    const char* share_unit;

    // What its runs compute, for the instruments' headings, for `number`
    // where it takes one: "the multiples of seven from 1 to 100".
    std::string (*title)(std::uint64_t number);
    // Its computation as --scaling repeats it, for `number` where it takes one,
    // with parallel runs on at most `most_threads` threads. It may throw what
    // the demonstration throws before its runs (a number too large).
    std::unique_ptr<repeated_run> (*repeat)(std::uint64_t number, unsigned most_threads);
    // Its loop done the ways a learner tries first, for --contrast; null for a
    // demonstration that has none.
    std::unique_ptr<contrast_loop> (*contrast)(std::uint64_t number);
};

// Every demonstration, in the menu's order.
std::span<const demonstration> demonstrations();

// The demonstration of menu option `option`; null for a number no row has.
const demonstration* find_demonstration(int option);

// A demonstration's computation without its dialogue, for an instrument that
// repeats it: prepare(), then either run, then difference(), as often as the
// instrument likes. Nothing of what prepare() and difference() do falls in the
// run between them, so the run alone can be timed.
class repeated_run {
public:
    virtual ~repeated_run() = default;

    // What a run starts from, as the demonstration starts it (fresh per-thread
    // values, the lists emptied); what the last run held is released here.
    virtual void prepare() = 0;
    virtual void run_serially() = 0;
    virtual void run_in_parallel() = 0;

    // After a run: empty when it gave what the first serial run gave, else
    // what it gave and what that run gave ("gave the sum 7 of 1 numbers, the
    // serial run 21 of 2").
    [[nodiscard]] virtual std::string difference() = 0;
};
