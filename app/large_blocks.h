// Large blocks on huge pages. Built with PROGRAM_ALLOCATOR=large_blocks, the
// program replaces the global operator new and delete, every form of each: a
// block of 2 MiB or more is mapped on its own, on a 2 MiB boundary, advised to
// use huge pages where the system offers them (on Linux, transparent huge
// pages in "madvise" or "always" mode) and unmapped when freed; smaller blocks
// come from malloc. Option 1's lists, a billion numbers' multiples, then take
// one page fault per 2 MiB instead of one per 4 KiB, and as plain std::vectors
// they still grow by memmove, which a vector with an allocator of its own
// would not do.
//
// Size limits: a size above PTRDIFF_MAX (which malloc refuses too) or an
// alignment that is not a power of two is refused like any allocation that
// fails, before a rounding up to a huge page or a mapping's padding could
// wrap: the throwing forms call the new handler and then throw
// std::bad_alloc, the nothrow forms return null.
//
// Fork: the table of mapped blocks is guarded by a lock that fork() would copy
// into the child as it stood; handlers registered with pthread_atfork take it
// before the fork and release it on both sides, so the child's one thread can
// allocate whatever the parent's other threads were doing, as malloc can.
#pragma once

#include <cstddef>

namespace large_blocks {

// Blocks from this size up are mapped on their own, rounded up to it.
inline constexpr std::size_t huge_page = std::size_t{2} << 20;

// Maps `bytes` (a multiple of huge_page, not 0) on a boundary of `alignment`
// (a power of two, at least huge_page), advised for huge pages; throws
// std::bad_alloc when the system refuses or the mapping with its padding
// would not fit in a size_t.
void* map(std::size_t bytes, std::size_t alignment = huge_page);
void unmap(void* block, std::size_t bytes) noexcept;

}  // namespace large_blocks
