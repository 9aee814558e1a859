// A shared library that carries a copy of the runtime, loaded beside others
// by shared_library_test.
#include <cstdint>
#include <functional>

#include "parallel/parallel.h"

using counts = Concurrency::combinable<long>;

extern "C" {

// A combinable of this copy's, `amount` added on the calling thread.
void* plugin_make(long amount) {
    auto* made = new counts;
    made->local() += amount;
    return made;
}

void plugin_add(void* made, long amount) { static_cast<counts*>(made)->local() += amount; }

long plugin_total(void* made) { return static_cast<counts*>(made)->combine(std::plus<long>()); }

void plugin_drop(void* made) { delete static_cast<counts*>(made); }

// 1 + 2 + ... + n by a parallel loop into a combinable of this copy's.
std::uint64_t plugin_sum(std::uint64_t n) {
    Concurrency::combinable<std::uint64_t> sums;
    Concurrency::parallel_for(std::uint64_t{1}, n + 1, [&](std::uint64_t i) { sums.local() += i; });
    return sums.combine(std::plus<std::uint64_t>());
}

}  // extern "C"
