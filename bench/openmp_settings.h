// What a user of OpenMP can choose for each demonstration: the build's
// optimisation level, the loop schedule (or, for option 3, the construct), and
// at run time OMP_PROC_BIND=close and the malloc: glibc's as it comes, glibc's
// with transparent huge pages, or jemalloc preloaded with huge pages. The
// drivers try them all; the children run the one they are given.
#pragma once

#include <string>
#include <vector>

namespace openmp_settings {

// The OpenMP programs beside the drivers: openmp_O2 and openmp_O3.
inline const std::vector<std::string> builds = {"O2", "O3"};

// Option 1: chunks of 8192 indices take about 25 us, so claims stay rare and
// tails short; 65536 claims less often still, at longer tails. guided's chunk
// is only its smallest, so one size of it is enough.
inline const std::vector<std::string> sum_schedules = {"static", "dynamic,8192", "dynamic,65536",
                                                       "guided,8192"};

// Option 2: chunks of 16 numbers take 1-2 us, the fastest of 1, 16, 64 and 256.
inline const std::vector<std::string> prime_schedules = {"static", "dynamic,16", "guided,16"};

// Option 3: three tasks as "sections" or as explicit tasks.
inline const std::vector<std::string> task_constructs = {"sections", "tasks"};

inline const std::vector<std::string>& for_option(int option) {
    return option == 1 ? sum_schedules : option == 2 ? prime_schedules : task_constructs;
}

// Where an OpenMP child's memory comes from.
enum class heap {
    glibc,       // glibc's malloc as it comes
    glibc_huge,  // glibc's malloc with transparent huge pages (GLIBC_TUNABLES)
    jemalloc,    // jemalloc preloaded (LD_PRELOAD), its extents on huge pages (MALLOC_CONF)
};

// " +huge", " +jemalloc", or nothing for glibc as it comes: the end of a label.
inline const char* heap_suffix(heap h) {
    return h == heap::glibc_huge ? " +huge" : h == heap::jemalloc ? " +jemalloc" : "";
}

// The environment setting that asks glibc's malloc for transparent huge pages.
inline constexpr const char* huge_pages_tunable = "glibc.malloc.hugetlb=1";

// Debian's jemalloc (package libjemalloc2), found by the dynamic loader's own
// search, and its settings for huge pages on data and metadata alike.
inline constexpr const char* jemalloc_library = "libjemalloc.so.2";
inline constexpr const char* jemalloc_conf = "thp:always,metadata_thp:auto";

}  // namespace openmp_settings
