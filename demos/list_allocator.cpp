#include "demos/list_allocator.h"

#include <sys/mman.h>

namespace list_memory {

void* map(std::size_t bytes) {
    // Map a huge page more than asked, then give back the ends that lie off
    // the boundary.
    const std::size_t padded = bytes + huge_page;
    void* mapped =
        mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + huge_page - 1) & ~(std::uintptr_t{huge_page} - 1);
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

}  // namespace list_memory
