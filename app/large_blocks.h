// Large blocks on huge pages. The program replaces the global operator new and
// delete: a block of 2 MiB or more is mapped on its own, on a 2 MiB boundary,
// and advised to use huge pages where the system offers them (on Linux,
// transparent huge pages in "madvise" or "always" mode); smaller blocks come
// from malloc as before. Option 1's lists, a billion numbers' multiples, then
// take one page fault per 2 MiB instead of one per 4 KiB, and as plain
// std::vectors they still grow by memmove, which a vector with an allocator of
// its own would not do.
#pragma once

#include <cstddef>

namespace large_blocks {

// Blocks from this size up are mapped on their own, rounded up to it.
inline constexpr std::size_t huge_page = std::size_t{2} << 20;

// Maps `bytes` (a multiple of huge_page) on a huge_page boundary; throws
// std::bad_alloc when the system refuses.
void* map(std::size_t bytes);
void unmap(void* block, std::size_t bytes) noexcept;

// What a block of `bytes` really takes.
constexpr std::size_t footprint(std::size_t bytes) noexcept {
    return bytes < huge_page ? bytes : (bytes + huge_page - 1) / huge_page * huge_page;
}

}  // namespace large_blocks
