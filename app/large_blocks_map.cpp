#include <cstdint>
#include <limits>
#include <new>

#include <sys/mman.h>

#include "app/large_blocks.h"

namespace large_blocks {

void* map(std::size_t bytes, std::size_t alignment) {
    // Map `alignment` more than asked, then give back the ends that lie off
    // the boundary.
    if (bytes == 0 || bytes > std::numeric_limits<std::size_t>::max() - alignment) {
        throw std::bad_alloc();
    }
    const std::size_t padded = bytes + alignment;
    void* mapped =
        mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
    if (aligned != start) munmap(mapped, aligned - start);
    const std::size_t tail = padded - (aligned - start) - bytes;
    if (tail != 0) munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    void* block = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    madvise(block, bytes, MADV_HUGEPAGE);  // a hint: without huge pages it still works
#endif
    return block;
}

void unmap(void* block, std::size_t bytes) noexcept { munmap(block, bytes); }

}  // namespace large_blocks
