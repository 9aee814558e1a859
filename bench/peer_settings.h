// What a user of each peer runtime can choose for each demonstration: the
// build's optimisation level, the loop schedule or partitioner (or, for
// option 3, the construct), and at run time the malloc: glibc's as it comes,
// glibc's with transparent huge pages, jemalloc preloaded with huge pages, and
// for oneTBB its own scalable allocator preloaded; for OpenMP also
// OMP_PROC_BIND=close. The drivers try them all; the children run the one
// they are given.
#pragma once

#include <string>
#include <vector>

namespace peer_settings {

// The peer programs beside the drivers: openmp_O2, openmp_O3, tbb_O2, tbb_O3.
enum class peer { openmp, tbb };
inline const std::vector<peer> peers = {peer::openmp, peer::tbb};
inline const std::vector<std::string> builds = {"O2", "O3"};

inline const char* name(peer p) { return p == peer::openmp ? "OpenMP" : "oneTBB"; }
inline std::string program(peer p, const std::string& build) {
    return (p == peer::openmp ? "openmp_" : "tbb_") + build;
}

// OpenMP, option 1: chunks of 8192 indices take about 25 us, so claims stay
// rare and tails short; 65536 claims less often still, at longer tails.
// guided's chunk is only its smallest, so one size of it is enough.
inline const std::vector<std::string> openmp_sum = {"static", "dynamic,8192", "dynamic,65536",
                                                    "guided,8192"};
// Option 2: chunks of 16 numbers take 1-2 us, the fastest of 1, 16, 64 and 256.
inline const std::vector<std::string> openmp_primes = {"static", "dynamic,16", "guided,16"};
// Option 3: three tasks as "sections" or as explicit tasks.
inline const std::vector<std::string> openmp_tasks = {"sections", "tasks"};

// oneTBB: each partitioner over a blocked_range; "simple,G" splits down to
// G indices (the chunks of OpenMP's dynamic schedule above), the others
// choose their own chunks. Option 3: parallel_invoke or a task_group.
inline const std::vector<std::string> tbb_sum = {"auto", "affinity", "static", "simple,8192"};
inline const std::vector<std::string> tbb_primes = {"auto", "affinity", "static", "simple,16"};
inline const std::vector<std::string> tbb_tasks = {"invoke", "task_group"};

inline const std::vector<std::string>& for_option(peer p, int option) {
    if (p == peer::openmp)
        return option == 1 ? openmp_sum : option == 2 ? openmp_primes : openmp_tasks;
    return option == 1 ? tbb_sum : option == 2 ? tbb_primes : tbb_tasks;
}

// Whether OMP_PROC_BIND is one of the peer's settings.
inline bool binds(peer p) { return p == peer::openmp; }

// Where a peer child's memory comes from.
enum class heap {
    glibc,       // glibc's malloc as it comes
    glibc_huge,  // glibc's malloc with transparent huge pages (GLIBC_TUNABLES)
    jemalloc,    // jemalloc preloaded (LD_PRELOAD), its extents on huge pages (MALLOC_CONF)
    tbbmalloc,   // oneTBB's scalable allocator preloaded, on huge pages
};

// " +huge", " +jemalloc", " +tbbmalloc", or nothing for glibc as it comes:
// the end of a label.
inline const char* heap_suffix(heap h) {
    switch (h) {
    case heap::glibc_huge:
        return " +huge";
    case heap::jemalloc:
        return " +jemalloc";
    case heap::tbbmalloc:
        return " +tbbmalloc";
    default:
        return "";
    }
}

// Whether a peer's users would take this heap: oneTBB's own allocator is for
// oneTBB's.
inline bool offered(peer p, heap h) { return h != heap::tbbmalloc || p == peer::tbb; }

// The environment setting that asks glibc's malloc for transparent huge pages.
inline constexpr const char* huge_pages_tunable = "glibc.malloc.hugetlb=1";

// Debian's jemalloc (package libjemalloc2), found by the dynamic loader's own
// search, with the program's own settings (app/jemalloc_conf.cpp): huge pages
// on data and metadata alike, freed pages kept for reuse, so that a peer's
// repeated call meets its memory as ours does.
inline constexpr const char* jemalloc_library = "libjemalloc.so.2";
inline constexpr const char* jemalloc_conf =
    "thp:always,metadata_thp:auto,dirty_decay_ms:-1,muzzy_decay_ms:-1";

// oneTBB's allocator in place of malloc (package libtbbmalloc2), and the
// setting that puts its large blocks on huge pages.
inline constexpr const char* tbbmalloc_library = "libtbbmalloc_proxy.so.2";
inline constexpr const char* tbbmalloc_huge_pages = "TBB_MALLOC_USE_HUGE_PAGES";

}  // namespace peer_settings
