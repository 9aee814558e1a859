// What the instruments and the benchmarks measure runs with: the CPU time of
// the process's threads, for the figure of cores kept busy, and the median of
// a set of runs.
#pragma once

#include <optional>
#include <vector>

// The CPU time in milliseconds that all of this process's threads have used,
// each counted up to the moment it is read, running or not.
double threads_cpu_ms();

// The middle value of `values`, or the mean of the two middle ones when their
// count is even; 0 for none.
double median(std::vector<double> values);

// From now on, measures the cores each demonstration's parallel run keeps
// busy (its threads' CPU time over its wall time, read as --scaling reads
// them), from just before its start tick to just after its end tick, so that
// the times it prints do not include the readings.
void measure_parallel_run_cores();

// The figure of the last parallel run measured, if any.
std::optional<double> last_parallel_run_cores();
