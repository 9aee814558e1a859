// Small helpers the benchmark programs share: timing, medians, and stopping
// at a wrong answer.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

using clock_type = std::chrono::steady_clock;

inline double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// A benchmark that computes a wrong answer measures nothing: it stops.
[[noreturn]] inline void wrong(const std::string& what) {
    std::fprintf(stderr, "WRONG ANSWER: %s\n", what.c_str());
    std::exit(1);
}

inline void expect(bool ok, const std::string& what) {
    if (!ok) wrong(what);
}

}  // namespace bench
