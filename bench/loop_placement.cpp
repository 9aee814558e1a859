// Option 1's parallel run on one thread, four times, with the demonstration's
// own body: what bench/loop_placement.sh times in builds that differ only in
// where the linker puts the body's loop.
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "demos/kernels.h"
#include "parallel/parallel.h"

int main() {
    const std::uint64_t n = 100000000;
    Concurrency::scheduler pool(0);
    Concurrency::scoped_scheduler use(pool);
    for (int run = 0; run < 4; ++run) {
        Concurrency::combinable<std::uint64_t> sums(init_sum);
        Concurrency::combinable<sum_list> lists(init_list);
        const auto start = std::chrono::steady_clock::now();
        const int count = accumulate_in_parallel(n, sums, lists);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        if (count != 14285714) return 1;
        if (run > 0) std::printf("%.1f ", took.count());
    }
    std::printf("\n");
    return 0;
}
