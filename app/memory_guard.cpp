#include "app/memory_guard.h"

#include <bit>
#include <fstream>
#include <string>

#include <malloc.h>

#include "app/large_blocks.h"
#include "parallel/scheduler.h"
#include "parallel/system.h"

namespace {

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
    using Concurrency::system::read_number;
    std::optional<std::uint64_t> least;
    for (const auto& dir : Concurrency::system::cgroup_directories("memory", root)) {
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
    for (const auto& bound :
         {meminfo_available(), cgroup_memory_left(), Concurrency::system::address_space_left()}) {
        if (bound && (!least || *bound < *least)) least = bound;
    }
    return least;
}

void fit_allocator_to_address_limit() {
    if (Concurrency::system::address_space_left()) mallopt(M_ARENA_MAX, 1);
}

void require_memory_for_sum(std::uint64_t n, unsigned threads) {
    const auto available = available_memory();
    if (available && !sum_fits_in_memory(n, threads, *available)) throw number_too_large();
}

void require_memory_for_sum(std::uint64_t n) {
    require_memory_for_sum(n, Concurrency::CurrentScheduler::Get()->concurrency());
}

bool sum_fits_in_memory(std::uint64_t n, unsigned threads, std::uint64_t available) {
    const std::uint64_t multiples = n / 7;
    if (multiples == 0) return true;
    constexpr std::uint64_t element = sizeof(std::uint64_t);
    // While the parallel run grows its lists, the serial list is held at its
    // full capacity; each per-thread list has up to twice its length reserved,
    // and half as much again while a growth copies it.
    if (multiples > available / (3 * element)) return false;
    const std::uint64_t parallel_peak = 3 * element * multiples;
    const std::uint64_t serial_capacity = element * std::bit_ceil(multiples);
    // Room for the allocator's own bookkeeping and the program's smaller needs,
    // and for each list (the serial one and one per thread) a huge page it may
    // touch beyond its end and one its mapping is padded by while it grows.
    const std::uint64_t reserve = (std::uint64_t{1} << 20) + parallel_peak / 8 +
                                  2 * (std::uint64_t{threads} + 1) * large_blocks::huge_page;
    const std::uint64_t rest = available - parallel_peak;
    return serial_capacity <= rest && reserve <= rest - serial_capacity;
}
