#include "app/large_blocks.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include <sys/mman.h>

namespace large_blocks {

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

namespace {

// The mapped blocks alive, for delete to tell them from malloc's and to know
// their size: a delete of a block not on a huge-page boundary, which no mapped
// block is, never looks. A fixed table, so that neither side allocates, or
// frees, while it holds the lock; a large block finding it full comes from
// malloc instead. Never destroyed: statics may free blocks while others are
// torn down.
struct mapped_blocks {
    struct block {
        void* at;
        std::size_t bytes;
    };
    static constexpr std::size_t most = 4096;
    std::mutex mutex;
    block alive[most];
    std::size_t count = 0;
};

mapped_blocks& blocks() {
    static auto* b = new mapped_blocks;
    return *b;
}

// A block of `size` (at least a huge page) mapped and noted, or null when the
// table is full.
void* map_noted(std::size_t size) {
    const std::size_t bytes = footprint(size);
    void* block = map(bytes);
    mapped_blocks& b = blocks();
    {
        const std::lock_guard lock(b.mutex);
        if (b.count != mapped_blocks::most) {
            b.alive[b.count++] = {block, bytes};
            return block;
        }
    }
    unmap(block, bytes);
    return nullptr;
}

void* allocate(std::size_t size) {
    for (;;) {
        try {
            if (size >= huge_page) {
                if (void* block = map_noted(size)) return block;
            }
            if (void* block = std::malloc(size != 0 ? size : 1)) return block;
        } catch (const std::bad_alloc&) {
        }
        // As the standard operator new does: the handler may free memory, or throw.
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void release(void* block) noexcept {
    if (block == nullptr) return;
    if (reinterpret_cast<std::uintptr_t>(block) % huge_page == 0) {
        mapped_blocks& b = blocks();
        std::size_t bytes = 0;
        {
            const std::lock_guard lock(b.mutex);
            for (std::size_t k = 0; k < b.count; ++k) {
                if (b.alive[k].at == block) {
                    bytes = b.alive[k].bytes;
                    b.alive[k] = b.alive[--b.count];
                    b.alive[b.count] = {};
                    break;
                }
            }
        }
        if (bytes != 0) {
            unmap(block, bytes);
            return;
        }
    }
    std::free(block);
}

}  // namespace
}  // namespace large_blocks

// The replaceable global allocation functions. The nothrow and the aligned
// forms keep the standard library's definitions, which call these or malloc's
// aligned allocation with its free.
void* operator new(std::size_t size) { return large_blocks::allocate(size); }
void* operator new[](std::size_t size) { return large_blocks::allocate(size); }
void operator delete(void* block) noexcept { large_blocks::release(block); }
void operator delete[](void* block) noexcept { large_blocks::release(block); }
void operator delete(void* block, std::size_t) noexcept { large_blocks::release(block); }
void operator delete[](void* block, std::size_t) noexcept { large_blocks::release(block); }
