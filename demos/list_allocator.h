// The allocator of option 1's lists. Large blocks are mapped on 2 MiB
// boundaries and advised to use huge pages where the system offers them (on
// Linux, transparent huge pages in "madvise" or "always" mode): a list of a
// billion numbers' multiples then takes one page fault per 2 MiB instead of
// one per 4 KiB. Small blocks come from the ordinary allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace list_memory {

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

}  // namespace list_memory

template <typename T>
struct list_allocator {
    using value_type = T;

    list_allocator() noexcept = default;
    template <typename U>
    list_allocator(const list_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < list_memory::huge_page) return static_cast<T*>(::operator new(bytes));
        return static_cast<T*>(list_memory::map(list_memory::footprint(bytes)));
    }

    void deallocate(T* block, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < list_memory::huge_page) {
            ::operator delete(block);
        } else {
            list_memory::unmap(block, list_memory::footprint(bytes));
        }
    }

    template <typename U>
    bool operator==(const list_allocator<U>&) const noexcept {
        return true;
    }
};
