// What the instruments and the benchmarks measure runs with: the CPU time of
// the process's threads, for the figure of cores kept busy, and the median of
// a set of runs.
#pragma once

#include <vector>

// The CPU time in milliseconds that all of this process's threads have used,
// each counted up to the moment it is read, running or not.
double threads_cpu_ms();

// The middle value of `values`, or the mean of the two middle ones when their
// count is even; 0 for none.
double median(std::vector<double> values);
