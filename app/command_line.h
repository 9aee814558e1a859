// The program's command line. Without arguments the program runs its menu, as
// it always has; the options are an extension for scripts and for exploring
// how the speedup grows with the number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

struct command_line {
    std::optional<unsigned> threads;      // --threads: the scheduler's threads, caller included
    std::optional<std::uint64_t> grain;   // --grain: body calls in each piece of every loop
    int option = 0;                       // --option: run it without the menu; 0 for the menu
    std::optional<std::uint64_t> number;  // --number: option 1's number
    bool scaling = false;                 // --scaling: the curve over thread counts
    bool contrast = false;                // --contrast: the loop done the ways learners try first
    std::optional<std::string> trace;     // --trace: the file the run's trace goes to
    bool timeline = false;                // --timeline: the parallel run drawn in the terminal
    std::optional<std::string> report;    // --report: the file the run's HTML page goes to
};

// Largest --threads accepted, as for the runtime's PARALLEL_DEMO_THREADS.
inline constexpr unsigned max_threads = 256;

// The parsed command line, or the exit status the program ends with at once:
// 0 after --help or --version (printed to standard output), 2 after a wrong
// command line (one line on standard error naming the argument).
std::variant<command_line, int> parse_command_line(int argc, char** argv);
