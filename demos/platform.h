// Small stand-ins for what the demonstrations take from the platform: the
// millisecond tick counter and the bounded decimal formatter; and the signal
// by which an instrument learns when a parallel run starts and ends.
#pragma once

#include <cstddef>
#include <cstdint>

// Milliseconds of a monotonic clock, as an unsigned 32-bit count that wraps;
// the unsigned difference of two readings is the time between them.
std::uint32_t GetTickCount();

// Writes the decimal text of `value`, as "%d" gives it, followed by a zero
// into `buffer`; returns its length. Safe to call from many threads at once.
std::size_t format_decimal(char (&buffer)[64], int value) noexcept;

// Tells the watch set by watch_parallel_runs_with, if any, that a parallel run
// is about to start (true) or has just ended (false).
void tell_parallel_run_watch(bool starting);
