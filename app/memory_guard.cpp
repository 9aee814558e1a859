#include "app/memory_guard.h"

#include <algorithm>
#include <bit>
#include <fstream>
#include <limits>
#include <string>

#ifdef PROGRAM_ALLOCATOR_JEMALLOC
#include <cstdlib>

#include <jemalloc/jemalloc.h>
#include <sys/types.h>
#else
#include <malloc.h>
#endif

#include "parallel/detail/system.h"
#include "parallel/scheduler.h"

namespace {

// The transparent huge pages the program's large blocks lie on.
constexpr std::size_t huge_page = std::size_t{2} << 20;

std::optional<std::uint64_t> meminfo_available() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (in >> key >> kib >> unit) {
        if (key == "MemAvailable:") return kib * 1024;
    }
    return std::nullopt;
}

}  // namespace

const char* number_too_large::what() const noexcept {
    return "the number is too large for this machine's memory";
}

std::optional<std::uint64_t> cgroup_memory_left(const std::string& root) {
    using Concurrency::detail::read_number;
    std::optional<std::uint64_t> least;
    for (const auto& dir : Concurrency::detail::cgroup_directories("memory", root)) {
        const auto limit =
            read_number(dir.path + (dir.v2 ? "/memory.max" : "/memory.limit_in_bytes"));
        const auto used =
            read_number(dir.path + (dir.v2 ? "/memory.current" : "/memory.usage_in_bytes"));
        if (!limit || !used) continue;
        const std::uint64_t left = *limit > *used ? *limit - *used : 0;
        if (!least || left < *least) least = left;
    }
    return least;
}

std::optional<std::uint64_t> available_memory() {
    std::optional<std::uint64_t> least;
    for (const auto& bound : {meminfo_available(), cgroup_memory_left()}) {
        if (bound && (!least || *bound < *least)) least = bound;
    }
    return least;
}

#ifdef PROGRAM_ALLOCATOR_JEMALLOC

namespace {

// Caps how far the arena of `block` grows its address space ahead of need:
// each growth otherwise maps more than the last, and what a growth maps stays
// mapped, for reuse, after the blocks in it are freed.
void cap_growth_of_arena_of(void* block) {
    unsigned arena = 0;
    std::size_t size = sizeof arena;
    if (mallctl("arenas.lookup", &arena, &size, &block, sizeof block) != 0) return;
    std::size_t limit = huge_page;
    const std::string name = "arena." + std::to_string(arena) + ".retain_grow_limit";
    mallctl(name.c_str(), nullptr, nullptr, &limit, sizeof limit);
}

}  // namespace

void fit_allocator_to_address_limit() {
    if (!Concurrency::detail::address_space_left()) return;
    // Blocks from the oversize threshold up, option 1's lists among them, come
    // from an arena of their own, made on the first such block.
    std::size_t oversize = 0;
    std::size_t size = sizeof oversize;
    if (mallctl("opt.oversize_threshold", &oversize, &size, nullptr, 0) != 0) return;
    void* small = std::malloc(1);
    void* large = std::malloc(oversize);
    if (small != nullptr) cap_growth_of_arena_of(small);
    if (large != nullptr) cap_growth_of_arena_of(large);
    std::free(large);
    std::free(small);
}

void return_freed_memory() {
    const std::string name = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
    mallctl(name.c_str(), nullptr, nullptr, nullptr, 0);
}

void keep_freed_pages(bool keep) {
    // -1: never given back by time; 0: given back as they are freed. The
    // default is for arenas made later (the one of large blocks is made on
    // the first such block); each arena made already has its own.
    ssize_t decay = keep ? -1 : 0;
    for (const char* kind : {"dirty_decay_ms", "muzzy_decay_ms"}) {
        const std::string default_name = std::string("arenas.") + kind;
        mallctl(default_name.c_str(), nullptr, nullptr, &decay, sizeof decay);
        unsigned arenas = 0;
        std::size_t size = sizeof arenas;
        if (mallctl("arenas.narenas", &arenas, &size, nullptr, 0) != 0) continue;
        for (unsigned arena = 0; arena < arenas; ++arena) {
            // Fails, harmlessly, for an arena not made yet.
            const std::string name = "arena." + std::to_string(arena) + "." + kind;
            mallctl(name.c_str(), nullptr, nullptr, &decay, sizeof decay);
        }
    }
}

#else

void fit_allocator_to_address_limit() {
    if (Concurrency::detail::address_space_left()) mallopt(M_ARENA_MAX, 1);
}

void return_freed_memory() { malloc_trim(0); }

void keep_freed_pages(bool) {}

#endif

void require_memory_for_sum(std::uint64_t n, unsigned threads) {
    // Pages an earlier run freed are the process's to reuse, but the memory
    // left under a control group's limit counts them as used.
    return_freed_memory();
    const auto memory = available_memory();
    const auto address_space = Concurrency::detail::address_space_left();
    if ((memory && !sum_fits_in_memory(n, threads, *memory)) ||
        (address_space && !sum_fits_in_address_space(n, threads, *address_space))) {
        throw number_too_large();
    }
    keep_freed_pages(!memory || sum_fits_in_memory_keeping_freed_pages(n, threads, *memory));
}

void require_memory_for_sum(std::uint64_t n) {
    require_memory_for_sum(n, Concurrency::CurrentScheduler::Get()->concurrency());
}

namespace {

constexpr std::uint64_t element = sizeof(std::uint64_t);

// What both runs of option 1 for n hold at most, with `retained` for the
// freed blocks the allocator keeps (their address space, or their pages);
// empty when it is more than a 64-bit count can hold.
std::optional<std::uint64_t> sum_needs(std::uint64_t n, unsigned threads, bool retained) {
    const std::uint64_t multiples = n / 7;
    if (multiples == 0) return 0;
    if (multiples > std::numeric_limits<std::uint64_t>::max() / 16 / element) return std::nullopt;
    // While the parallel run grows its lists, the serial list is held at its
    // full capacity; each per-thread list has up to twice its length reserved,
    // and half as much again while a growth copies it.
    const std::uint64_t parallel_peak = 3 * element * multiples;
    const std::uint64_t serial_capacity = element * std::bit_ceil(multiples);
    // Room for the allocator's own bookkeeping and the program's smaller needs,
    // and for each list (the serial one and one per thread that meets a
    // multiple: no more lists than multiples) a huge page it may touch beyond
    // its end and one its mapping is padded by while it grows.
    const std::uint64_t lists = 1 + std::min<std::uint64_t>(threads, multiples);
    const std::uint64_t reserve =
        (std::uint64_t{1} << 20) + parallel_peak / 8 + 2 * lists * huge_page;
    std::uint64_t need = parallel_peak + serial_capacity + reserve;
    // Freed blocks kept: the serial list's smaller capacities before its last,
    // and the per-thread lists' before the one a growth copies.
    if (retained) need += serial_capacity + element * multiples;
    return need;
}

#ifdef PROGRAM_ALLOCATOR_JEMALLOC
// jemalloc keeps the address space of the blocks it frees for reuse, whether
// it keeps their pages or gives them back.
constexpr bool address_space_retained = true;
#else
constexpr bool address_space_retained = false;
#endif

}  // namespace

bool sum_fits_in_memory(std::uint64_t n, unsigned threads, std::uint64_t available) {
    const auto need = sum_needs(n, threads, false);
    return need && *need <= available;
}

bool sum_fits_in_memory_keeping_freed_pages(std::uint64_t n, unsigned threads,
                                            std::uint64_t available) {
    const auto need = sum_needs(n, threads, true);
    return need && *need <= available;
}

bool sum_fits_in_address_space(std::uint64_t n, unsigned threads, std::uint64_t left) {
    const auto need = sum_needs(n, threads, address_space_retained);
    return need && *need <= left;
}
