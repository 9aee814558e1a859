// Small stand-ins for what the demonstrations take from the platform: the
// millisecond tick counter, the decimal formatter, and how much memory the
// process may still take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// Milliseconds of a monotonic clock, as an unsigned 32-bit count that wraps;
// the unsigned difference of two readings is the time between them.
std::uint32_t GetTickCount();

// Writes the decimal text of `value`, as "%d" gives it, followed by a zero
// into `buffer`; returns its length. Safe to call from many threads at once.
std::size_t format_decimal(char (&buffer)[64], int value) noexcept;

// Bytes the process can still allocate and touch: the smallest of the memory
// the system has available, the control group's remaining limit and the
// address space left under its limit. Empty when none can be read.
std::optional<std::uint64_t> available_memory();

// Under a limit on the address space, has all threads allocate from one
// arena. The allocator otherwise reserves 64 MiB of address space for each
// thread that allocates, which a limit cannot spare and which would make
// available_memory() promise space that is gone. No effect without a limit.
void fit_allocator_to_address_limit();
