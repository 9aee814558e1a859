// How much memory the program may still take, and the check that keeps option
// 1 from starting runs whose lists cannot be held.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

// Thrown, before either run of option 1, for a number whose lists cannot be
// held in this machine's memory.
class number_too_large : public std::exception {
public:
    [[nodiscard]] const char* what() const noexcept override;
};

// Bytes the process can still allocate and touch: the smaller of the memory
// the system has available and what its control groups' limits leave. Empty
// when neither can be read. (The address space left under a limit on it is
// Concurrency::detail::address_space_left(), from the runtime's reading of
// the system, whose walk over the control groups this file shares.)
std::optional<std::uint64_t> available_memory();

// Bytes the tightest memory limit of the process's control group and the
// groups above it leaves (limit minus usage); empty when none is set. `root`
// is put before every path read, so that a test can point the lookup at a
// /proc and /sys tree of its own; "" reads the system's.
std::optional<std::uint64_t> cgroup_memory_left(const std::string& root = "");

// Under a limit on the address space, keeps the program's allocator from
// spending it ahead of need, before any thread but the caller allocates. With
// the C library's malloc, all threads allocate from one arena, instead of
// reserving 64 MiB of address space for each thread that allocates. With jemalloc, the arenas of
// the calling thread and of large blocks grow their address space by about what is asked, not by
// ever larger steps. No effect without a limit.
void fit_allocator_to_address_limit();

// Gives back to the system the pages of freed blocks that the program's
// allocator keeps for reuse (jemalloc keeps them all, as the program sets it
// up, so that a repeated run does not fault its lists in again).
void return_freed_memory();

// Whether the program's allocator keeps the pages of the blocks freed from now
// on for reuse (true, as the program starts) or gives them back as they are
// freed. No effect with the C library's malloc, which has its own thresholds.
void keep_freed_pages(bool keep);

// Whether both runs of option 1 for n, the parallel one on `threads` threads,
// can hold their lists at once in `available` bytes, counting the lists' spare
// capacity, the copies made while they grow and their huge pages.
bool sum_fits_in_memory(std::uint64_t n, unsigned threads, std::uint64_t available);

// The same with the pages of the blocks the runs free kept for reuse: the
// serial list's smaller capacities before its last, and the per-thread
// lists' before the one a growth copies.
bool sum_fits_in_memory_keeping_freed_pages(std::uint64_t n, unsigned threads,
                                            std::uint64_t available);

// The same for `left` bytes of address space under a limit on it, counting
// also what the program's allocator keeps mapped of the blocks it freed.
bool sum_fits_in_address_space(std::uint64_t n, unsigned threads, std::uint64_t left);

// Throws number_too_large when both runs of option 1 for n, on `threads`
// threads, cannot hold their lists in the memory available now, or in the
// address space left under a limit on it. Pages freed earlier and kept for
// reuse are given back first, so that they count as available. Where the
// runs fit only if the pages they free are given back, from then on they are.
void require_memory_for_sum(std::uint64_t n, unsigned threads);

// The same on the calling thread's scheduler: the check the program has
// sum_of_numbers make of the number it reads.
void require_memory_for_sum(std::uint64_t n);
