// A program built with -fno-exceptions on the runtime, run by process_test:
//
//   no_exceptions_probe sum    a loop into a combinable, copied, moved and
//                              cleared, and a parallel_invoke; prints the sums
//                              and the functions run
//   no_exceptions_probe step   a parallel_for with step 0, which ends the
//                              program with the reason, as an uncaught
//                              exception does
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include "parallel/parallel.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "sum") == 0) {
        Concurrency::combinable<long> sums;
        Concurrency::parallel_for(0, 1000, [&](int i) { sums.local() += i; });
        std::atomic<int> ran{0};
        Concurrency::parallel_invoke([&] { ++ran; }, [&] { ++ran; });
        // Every member of a combinable compiles without exceptions.
        Concurrency::combinable<long> copied(sums);
        Concurrency::combinable<long> moved(std::move(sums));
        copied = moved;
        moved.clear();
        bool exists = true;
        long& fresh = moved.local(exists);
        if (exists) fresh = 1;  // a value that survived the clear would show
        std::printf("sum %ld functions %d\n",
                    copied.combine(std::plus<long>()) + moved.combine(std::plus<long>()),
                    ran.load());
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "step") == 0) {
        Concurrency::parallel_for(0, 10, 0, [](int) {});
        return 0;
    }
    return 2;
}
