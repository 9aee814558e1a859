/*
 * Sorts a setting's run times, splits them in two when the slowest is far from the fastest, and
 * formats the result for a report. summarise builds the groups from one sorted copy, and describe
 * turns them into text.
 */
#include "bench/run_summary.h"

#include <algorithm>
#include <cstdio>

#include "instruments/cpu_time.h"

namespace bench {

namespace {

run_group group_of(std::vector<double>::const_iterator first,
                   std::vector<double>::const_iterator last) {
    // The range must be sorted, as its ends serve as min and max; an empty one has no ends to read
    // and gives all zeros.
    if (first == last) return {};
    return {static_cast<std::size_t>(last - first), median({first, last}), *first, *(last - 1)};
}

std::string number(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string range(const run_group& g, int decimals) {
    if (g.count == 1) return number(g.median, decimals);
    return number(g.median, decimals) + " (" + number(g.min, decimals) + "-" +
           number(g.max, decimals) + ")";
}

}  // namespace

std::string two_modes_footnote() {
    return std::string(two_modes_mark) + " Two modes: a setting's slowest run took more than " +
           number(two_modes_spread, 0) +
           " times its fastest. Its fast and\n"
           "slow runs are shown apart, split at the widest gap between two runs in order of\n"
           "time, and the row's ratios compare medians of mixed runs: not speed figures.";
}

run_summary summarise(const std::vector<double>& ms) {
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    run_summary out;
    out.all = group_of(sorted.begin(), sorted.end());
    // The bound is strict: 80 and 160 stay one mode, 80 and 161 make two.
    if (sorted.size() < 2 || !(out.all.max > two_modes_spread * out.all.min)) return out;
    out.two_modes = true;
    // The widest gap by ratio, since the two modes differ by a factor.
    std::size_t cut = 1;
    // cut is the first slow run; starting at 1 leaves neither group empty. The ratios are compared
    // by cross-multiplying, which avoids dividing by a zero time. For 10, 12, 30, 33, k = 2 gives
    // 300 > 144 and moves cut to 2, then k = 3 gives 396 against 900 and leaves it.
    for (std::size_t k = 2; k < sorted.size(); ++k) {
        if (sorted[k] * sorted[cut - 1] > sorted[cut] * sorted[k - 1]) cut = k;
    }
    const auto at = sorted.begin() + static_cast<std::ptrdiff_t>(cut);
    out.fast = group_of(sorted.begin(), at);
    out.slow = group_of(at, sorted.end());
    return out;
}

std::string describe(const run_summary& runs, int decimals) {
    if (!runs.two_modes) return range(runs.all, decimals);
    return "fast " + std::to_string(runs.fast.count) + ": " + range(runs.fast, decimals) +
           ", slow " + std::to_string(runs.slow.count) + ": " + range(runs.slow, decimals) + " " +
           two_modes_mark;
}

std::string describe_spread(double spread) {
    // The unrounded spread decides the mark, so 2.004 prints as "2.00" with it.
    return number(spread, 2) + (spread > two_modes_spread ? std::string(" ") + two_modes_mark : "");
}

}  // namespace bench
