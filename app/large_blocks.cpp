#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <type_traits>

#include <pthread.h>

#include "app/large_blocks.h"

namespace large_blocks {
namespace {

// No block may be larger, as malloc holds; within it no footprint or padded
// mapping wraps.
constexpr std::size_t largest = PTRDIFF_MAX;

// What a block of `size` (at most `largest`) really takes.
constexpr std::size_t footprint(std::size_t size) noexcept {
    return size < huge_page ? size : (size + huge_page - 1) / huge_page * huge_page;
}

// The mapped blocks alive, for delete to tell them from malloc's and to know
// their size: a delete of a block not on a huge-page boundary, which no mapped
// block is, never looks. A fixed table, so that neither side allocates, or
// frees, while it holds the lock; a large block finding it full comes from
// malloc instead. Constant-initialized and never destroyed: operator new may
// run before any constructor, and statics may free blocks while others are
// torn down.
struct mapped_blocks {
    struct block {
        void* at;
        std::size_t bytes;
    };
    static constexpr std::size_t most = 4096;
    std::mutex mutex;
    block alive[most] = {};
    std::size_t count = 0;
};
static_assert(std::is_trivially_destructible_v<mapped_blocks>);

constinit mapped_blocks blocks;

// A child of fork() has only the thread that forked, so a lock another thread
// held at the fork would never be released there. Taking it around the fork
// leaves it free on both sides. Registered before main, while the program has
// one thread.
[[maybe_unused]] const int fork_handlers = pthread_atfork(
    [] { blocks.mutex.lock(); }, [] { blocks.mutex.unlock(); }, [] { blocks.mutex.unlock(); });

// A block of `size` (at least a huge page) mapped on a boundary of
// `alignment` (at least a huge page) and noted, or null when the table is full.
void* map_noted(std::size_t size, std::size_t alignment) {
    const std::size_t bytes = footprint(size);
    void* block = map(bytes, alignment);
    {
        const std::lock_guard lock(blocks.mutex);
        if (blocks.count != mapped_blocks::most) {
            blocks.alive[blocks.count++] = {block, bytes};
            return block;
        }
    }
    unmap(block, bytes);
    return nullptr;
}

// One attempt at a block of `size` on a boundary of `alignment` (a power of
// two); null when it failed.
void* try_allocate(std::size_t size, std::size_t alignment) {
    if (size > largest) return nullptr;
    try {
        if (size >= huge_page) {
            if (void* block = map_noted(size, alignment > huge_page ? alignment : huge_page)) {
                return block;
            }
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (size == 0) size = 1;
    if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return std::malloc(size);
    void* block = nullptr;
    return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
}

void* allocate(std::size_t size, std::size_t alignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    if ((alignment & (alignment - 1)) != 0) throw std::bad_alloc();
    for (;;) {
        if (void* block = try_allocate(size, alignment)) return block;
        // As the standard operator new does: the handler may free memory, or throw.
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* allocate_or_null(std::size_t size,
                       std::size_t alignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__) noexcept {
    try {
        return allocate(size, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void release(void* block) noexcept {
    if (block == nullptr) return;
    if (reinterpret_cast<std::uintptr_t>(block) % huge_page == 0) {
        std::size_t bytes = 0;
        {
            const std::lock_guard lock(blocks.mutex);
            for (std::size_t k = 0; k < blocks.count; ++k) {
                if (blocks.alive[k].at == block) {
                    bytes = blocks.alive[k].bytes;
                    blocks.alive[k] = blocks.alive[--blocks.count];
                    blocks.alive[blocks.count] = {};
                    break;
                }
            }
        }
        if (bytes != 0) {
            unmap(block, bytes);
            return;
        }
    }
    std::free(block);  // malloc's, posix_memalign's, or a large one the full table sent there
}

}  // namespace
}  // namespace large_blocks

// The replaceable global allocation functions, every form: the nothrow forms
// return null where the others throw, and the aligned forms keep their
// alignment. Every delete frees through one path, which tells the blocks apart.
using large_blocks::allocate;
using large_blocks::allocate_or_null;
using large_blocks::release;
using std::align_val_t;
using std::nothrow_t;
using std::size_t;

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](size_t size, const nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new(size_t size, align_val_t a) { return allocate(size, static_cast<size_t>(a)); }
void* operator new[](size_t size, align_val_t a) { return allocate(size, static_cast<size_t>(a)); }
void* operator new(size_t size, align_val_t a, const nothrow_t&) noexcept {
    return allocate_or_null(size, static_cast<size_t>(a));
}
void* operator new[](size_t size, align_val_t a, const nothrow_t&) noexcept {
    return allocate_or_null(size, static_cast<size_t>(a));
}

void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, size_t) noexcept { release(block); }
void operator delete[](void* block, size_t) noexcept { release(block); }
void operator delete(void* block, const nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const nothrow_t&) noexcept { release(block); }
void operator delete(void* block, align_val_t) noexcept { release(block); }
void operator delete[](void* block, align_val_t) noexcept { release(block); }
void operator delete(void* block, size_t, align_val_t) noexcept { release(block); }
void operator delete[](void* block, size_t, align_val_t) noexcept { release(block); }
void operator delete(void* block, align_val_t, const nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, align_val_t, const nothrow_t&) noexcept { release(block); }
