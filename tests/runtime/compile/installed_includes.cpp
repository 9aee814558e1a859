// A program of one's own against the runtime's headers as they are installed,
// included by either path: the package's include directory with
// "parallel/parallel.h", or the system's with <parallel_demo/parallel/...>.
#include <functional>

#ifdef SYSTEM_PATH
#include <parallel_demo/parallel/parallel.h>
#else
#include "parallel/parallel.h"
#endif

int sum_of_squares() {
    Concurrency::combinable<int> sums;
    Concurrency::parallel_for(0, 10, [&](int i) { sums.local() += i * i; });
    Concurrency::parallel_invoke([] {}, [] {});
    return sums.combine(std::plus<int>());
}
