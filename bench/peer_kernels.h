// The demonstrations' parallel computations as a user of a peer runtime
// would write them, built into each peer program with that program's flags:
// option 1 into plain std::vector lists, the schedule, partitioner or (for
// option 3) construct picked by name from bench/peer_settings.h. threads: the
// team size, or 0 for the runtime's default. The serial runs are the
// demonstrations' own, compiled into the same program. One definition per
// peer: openmp_kernels.cpp and tbb_kernels.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "demos/kernels.h"

namespace peer {

// Whether `setting` is one of the peer's for `option`.
bool valid(int option, const std::string& setting);

// Makes the runtime's threads, as the program makes ours at start.
void start_threads();

// Option 1's per-thread lists, of the peer's own kind. They outlive the call,
// as our per-thread lists do, and go when the caller drops them.
struct sum_lists;
struct sum_lists_deleter {
    void operator()(sum_lists* lists) const;
};
using sum_lists_ptr = std::unique_ptr<sum_lists, sum_lists_deleter>;
sum_lists_ptr make_sum_lists();

// The lists' lengths, one per thread that made a list.
std::vector<std::size_t> lengths(const sum_lists& lists);

// Option 1: each thread a private sum and its own list in `lists`; returns
// the total of the lists' lengths.
std::uint64_t sum(std::uint64_t n, int threads, const std::string& setting, sum_lists& lists,
                  std::uint64_t& total);

// Option 2: the count of the list's numbers that pass is_prime.
int primes(const std::vector<int>& list, int threads, const std::string& setting);

// Option 3: the three tasks at once.
void even_odd_primes(const even_odd_prime_items& items, int threads, const std::string& setting);

}  // namespace peer
