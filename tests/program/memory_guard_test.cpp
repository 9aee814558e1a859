// The memory check of option 1: what both runs need, and the control-group
// memory left, on fake /proc and /sys trees.
#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#ifdef PROGRAM_ALLOCATOR_JEMALLOC
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include <jemalloc/jemalloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "app/memory_guard.h"
#include "parallel/detail/system.h"
#include "tests/fake_root.h"

namespace {

using test_support::fake_root;

constexpr std::uint64_t mib = std::uint64_t{1} << 20;
constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();

struct fit_row {
    std::uint64_t n;
    unsigned threads;
    std::uint64_t available;
    bool fits;
};

TEST(MemoryGuard, FitsInMemoryOnlyWhenBothRunsCanHoldTheirLists) {
    const fit_row rows[] = {
        {0, 15, 0, true},
        {6, 15, 0, true},
        {10'000'000, 15, 200 * mib, true},  // 1,428,571 multiples: about 56 MiB with its margin
        {10'000'000, 15, 50 * mib, false},
        // Each thread's list may take two huge pages more than its length.
        {10'000'000, 1, 100 * mib, true},
        {10'000'000, 64, 100 * mib, false},
        // But only threads that meet a multiple make a list: 7 makes one.
        {7, 256, 16 * mib, true},
        {7 * 255, 256, 16 * mib, false},
        {100'000'000, 15, 200 * mib, false},  // about 600 MiB
        {max, 15, max, false},
        {max / 2, 15, 24'000 * mib, false},
        {1'000'000'000, 15, 24'000 * mib, true},
        {300'000'000, 2, 2'000 * mib, true},  // about 1,630 MiB
    };
    for (const auto& r : rows) {
        EXPECT_EQ(sum_fits_in_memory(r.n, r.threads, r.available), r.fits)
            << r.n << " on " << r.threads << " threads in " << r.available;
        // The address space a list takes is at least the memory it touches.
        if (!r.fits) {
            EXPECT_FALSE(sum_fits_in_address_space(r.n, r.threads, r.available)) << r.n;
        }
    }
}

// jemalloc keeps the address space of the blocks it frees: under a limit on
// it, a serial list's and the per-thread lists' smaller capacities before
// their last stay mapped. The C library's malloc unmaps a block of that size
// when it is freed. With their pages kept for reuse, they are held in memory
// too, whichever the allocator.
TEST(MemoryGuard, FitsCountingTheFreedBlocksTheAllocatorKeeps) {
#ifdef PROGRAM_ALLOCATOR_JEMALLOC
    constexpr bool kept = true;
#else
    constexpr bool kept = false;
#endif
    struct row {
        std::uint64_t n;
        unsigned threads;
        std::uint64_t available;
        bool fits_in_address_space;
        bool fits_keeping_pages;
    };
    const row rows[] = {
        {0, 15, 0, true, true},
        {max, 15, max, false, false},
        {1'000'000'000, 15, 24'000 * mib, true, true},
        {300'000'000, 2, 2'000 * mib, !kept, false},  // about 1,630 MiB, and 2,470 when kept
        {300'000'000, 2, 2'500 * mib, true, true},
        {1'000'000'000, 15, 7'000 * mib, !kept, false},  // about 5,790 MiB, and 8,930 when kept
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message()
                     << r.n << " on " << r.threads << " threads in " << r.available);
        EXPECT_EQ(sum_fits_in_address_space(r.n, r.threads, r.available), r.fits_in_address_space);
        EXPECT_EQ(sum_fits_in_memory_keeping_freed_pages(r.n, r.threads, r.available),
                  r.fits_keeping_pages);
        // Keeping pages never needs less than giving them back.
        if (r.fits_keeping_pages) {
            EXPECT_TRUE(sum_fits_in_memory(r.n, r.threads, r.available));
        }
    }
}

#ifdef PROGRAM_ALLOCATOR_JEMALLOC
// How far jemalloc may grow the address space of the arena that holds large
// blocks in one step, in a child that first has `limit` (0: none) set on its
// address space and fits its allocator to it; 0 when it cannot be read.
std::size_t growth_cap_of_large_blocks_in_child(rlim_t limit) {
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit as{limit, limit};
        if (limit != 0 && setrlimit(RLIMIT_AS, &as) != 0) _exit(1);
        fit_allocator_to_address_limit();
        void* block = std::malloc(std::size_t{64} << 20);
        unsigned arena = 0;
        std::size_t size = sizeof arena;
        std::size_t cap = 0;
        if (mallctl("arenas.lookup", &arena, &size, &block, sizeof block) == 0) {
            const std::string name = "arena." + std::to_string(arena) + ".retain_grow_limit";
            size = sizeof cap;
            if (mallctl(name.c_str(), &cap, &size, nullptr, 0) != 0) cap = 0;
        }
        _exit(static_cast<int>(std::min<std::size_t>(cap >> 20, 255)));  // in MiB; 255: none
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? static_cast<std::size_t>(WEXITSTATUS(status)) : 0;
}

// Pages the process holds, from /proc/self/statm.
std::uint64_t resident_bytes() {
    std::ifstream in("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    in >> size >> resident;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// In a child: a 64 MiB block touched and freed after keep_freed_pages(keep),
// with one such block taken and freed before it when `arena_made_before` (the
// arena of large blocks is then made with the program's settings), and then,
// when `returned`, return_freed_memory(). Its status: 0 when what stays held
// of the block is what `expect_held` says (most of it, or little), 1 when not.
int child_holds_freed_block(bool arena_made_before, bool keep, bool returned, bool expect_held) {
    const pid_t pid = fork();
    if (pid == 0) {
        constexpr std::size_t block_size = std::size_t{64} << 20;
        const auto touch_and_free = [] {
            auto* block = static_cast<char*>(std::malloc(block_size));
            if (block == nullptr) _exit(2);
            for (std::size_t at = 0; at < block_size; at += 4096) block[at] = 1;
            // Seen, so that the compiler keeps the block and its writes.
            asm volatile("" : : "r"(block) : "memory");
            std::free(block);
        };
        if (arena_made_before) touch_and_free();
        keep_freed_pages(keep);
        return_freed_memory();
        const std::uint64_t before = resident_bytes();
        touch_and_free();
        if (returned) return_freed_memory();
        const std::uint64_t after = resident_bytes();
        const std::uint64_t held = after > before ? after - before : 0;
        const bool most = held > block_size / 2;
        _exit(most == expect_held ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

// The program keeps freed pages for the next run, gives them back when the
// memory check has it do so (in every arena, made before it or after), and
// gives them back on request either way.
TEST(MemoryGuard, FreedPagesAreKeptOrGivenBackAsTheCheckSets) {
    struct row {
        bool arena_made_before;
        bool keep;
        bool returned;
        bool held;
    };
    const row rows[] = {
        {false, true, false, true},  {true, true, false, true},  {false, false, false, false},
        {true, false, false, false}, {false, true, true, false}, {true, true, true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << "arena made before: " << r.arena_made_before
                                          << ", kept: " << r.keep << ", returned: " << r.returned);
        EXPECT_EQ(child_holds_freed_block(r.arena_made_before, r.keep, r.returned, r.held), 0)
            << (r.held ? "given back" : "still held");
    }
}

// jemalloc's decay of dirty pages in a child after require_memory_for_sum(n,
// 2): -1 (kept), 0 (given back as freed), -2 when the check threw or the
// decay could not be read.
int decay_after_check_in_child(std::uint64_t n) {
    const pid_t pid = fork();
    if (pid == 0) {
        try {
            require_memory_for_sum(n, 2);
        } catch (const number_too_large&) {
            _exit(100);
        }
        ssize_t decay = -2;
        std::size_t size = sizeof decay;
        if (mallctl("arenas.dirty_decay_ms", &decay, &size, nullptr, 0) != 0) _exit(101);
        _exit(static_cast<int>(decay + 2));  // 1: kept, 2: given back
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) <= 2 ? WEXITSTATUS(status) - 2 : -2;
}

// The check keeps freed pages where the runs fit with them held, and has them
// given back as they are freed where the memory left holds the runs only so.
// The number is chosen from the memory this machine has now, with the widest
// margins found on both sides: its runs fit in part of it with pages given
// back, and not in more than all of it with them kept.
TEST(MemoryGuard, TheCheckHasFreedPagesGivenBackWhereKeepingThemWouldNotFit) {
    const auto available = available_memory();
    if (!available || Concurrency::detail::address_space_left()) {
        GTEST_SKIP() << "needs the memory available, and no limit on the address space";
    }
    const auto share = [&](double f) {
        return static_cast<std::uint64_t>(static_cast<double>(*available) * f);
    };
    std::uint64_t chosen = 0;
    for (const double margin : {0.2, 0.15, 0.1, 0.05}) {
        // Multiples whose lists take an eighth to a third of the memory.
        for (std::uint64_t step = 0; step < 4096 && chosen == 0; ++step) {
            const std::uint64_t multiples =
                *available / 64 + step * (*available / 24 - *available / 64) / 4096;
            const std::uint64_t n = 7 * multiples;
            if (sum_fits_in_memory(n, 2, share(1 - margin)) &&
                !sum_fits_in_memory_keeping_freed_pages(n, 2, share(1 + margin)))
                chosen = n;
        }
        if (chosen != 0) break;
    }
    ASSERT_NE(chosen, 0u) << "no number between the two needs for " << *available << " bytes";
    EXPECT_EQ(decay_after_check_in_child(chosen), 0) << "N = " << chosen << " near the boundary";
    EXPECT_EQ(decay_after_check_in_child(1'000'000), -1) << "N = 1e6";
}

// Under a limit on the address space, jemalloc's arena of large blocks grows
// by about what is asked, which the count of what it keeps mapped assumes;
// without one, by ever larger steps, as jemalloc sets it.
TEST(MemoryGuard, UnderAnAddressSpaceLimitLargeBlocksGrowByAboutWhatIsAsked) {
    EXPECT_EQ(growth_cap_of_large_blocks_in_child(rlim_t{64} << 30), 2u);
    EXPECT_EQ(growth_cap_of_large_blocks_in_child(0), 255u);
}
#endif

TEST(MemoryGuard, TheLeastLeftUnderAnyLimitOfGroupOrAncestor) {
    {
        const fake_root root;
        root.write("proc/self/cgroup", "4:memory:/outer/inner\n");
        root.write("sys/fs/cgroup/memory/cgroup.procs", "");
        root.write("sys/fs/cgroup/memory/outer/inner/memory.limit_in_bytes", "9223372036854771712");
        root.write("sys/fs/cgroup/memory/outer/inner/memory.usage_in_bytes", "1000");
        root.write("sys/fs/cgroup/memory/outer/memory.limit_in_bytes", "5000");
        root.write("sys/fs/cgroup/memory/outer/memory.usage_in_bytes", "3000");
        EXPECT_EQ(cgroup_memory_left(root.path()), std::optional<std::uint64_t>(2000));
    }
    {
        const fake_root root;
        root.write("proc/self/cgroup", "0::/a\n");
        root.write("sys/fs/cgroup/cgroup.controllers", "memory");
        root.write("sys/fs/cgroup/a/memory.max", "8000");
        root.write("sys/fs/cgroup/a/memory.current", "9000");  // over its limit: nothing left
        EXPECT_EQ(cgroup_memory_left(root.path()), std::optional<std::uint64_t>(0));
    }
    {
        const fake_root root;
        root.write("proc/self/cgroup", "0::/a\n");
        root.write("sys/fs/cgroup/cgroup.controllers", "memory");
        root.write("sys/fs/cgroup/a/memory.max", "max");
        root.write("sys/fs/cgroup/a/memory.current", "9000");
        EXPECT_EQ(cgroup_memory_left(root.path()), std::nullopt);
    }
}

}  // namespace
