// How the drivers report a setting's runs: their median with the fastest and
// the slowest, or, where they fall into two modes, the fast and the slow runs
// apart with their counts. On this kind of virtual machine the first touch of
// memory comes in two speeds several times apart, and a median of draws from
// both says more about how many slow draws a setting got than about its speed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// Runs whose slowest took more than this many times the fastest are read as
// two modes of the machine, not one speed.
inline constexpr double two_modes_spread = 2.0;

// The mark of a row that has a setting in two modes, and its footnote.
inline constexpr const char* two_modes_mark = "†";
std::string two_modes_footnote();

struct run_group {
    std::size_t count = 0;
    double median = 0;
    double min = 0;
    double max = 0;
};

struct run_summary {
    run_group all;
    bool two_modes = false;  // all.max > two_modes_spread * all.min
    run_group fast;          // with two modes: the runs below the widest gap between two
    run_group slow;          // runs in order of time, and those above it; else empty

    // The slowest over the fastest; 1 for a single run, 0 for none.
    double spread() const { return all.min > 0 ? all.max / all.min : 0; }
};

run_summary summarise(const std::vector<double>& ms);

// "85.1 (80.0-90.2)", or "85.1" for a single run; with two modes "fast 7:
// 85.1 (80.0-90.2), slow 4: 202.0 (190.0-215.0) †". `decimals` digits after
// the point.
std::string describe(const run_summary& runs, int decimals = 1);

// "1.12", or "2.45 †" past two_modes_spread.
std::string describe_spread(double spread);

}  // namespace bench
