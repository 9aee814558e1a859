// What the processor-specific parts of the runtime (parallel/detail/cpu.h) cost:
//
//   cpu_costs ticks   nanoseconds per ticks(), per steady_clock::now() and per
//                     cpu_relax(), each the median of 5 loops of 1,000,000 turns
//   cpu_costs idle    a scheduler of one worker, which runs a function of
//                     some milliseconds and calls getppid() at its end; the
//                     caller calls getppid() again 100 ms after that, so that a
//                     system call tracer can count what the idle worker does
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "parallel/detail/cpu.h"
#include "parallel/parallel.h"

namespace {

using clock_type = std::chrono::steady_clock;

volatile std::uint64_t sink = 0;

template <typename Turn>
double nanoseconds_per_turn(Turn turn) {
    constexpr int turns = 1'000'000;
    std::vector<double> rounds;
    for (int round = 0; round < 5; ++round) {
        std::uint64_t sum = 0;
        const auto start = clock_type::now();
        for (int i = 0; i < turns; ++i) sum += turn();
        const std::chrono::duration<double, std::nano> took = clock_type::now() - start;
        sink = sink + sum;
        rounds.push_back(took.count() / turns);
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

int measure_ticks() {
    using namespace Concurrency::detail;
    const double tick = nanoseconds_per_turn([] { return ticks(); });
    const double now = nanoseconds_per_turn(
        [] { return static_cast<std::uint64_t>(clock_type::now().time_since_epoch().count()); });
    const double relax = nanoseconds_per_turn([] {
        cpu_relax();
        return std::uint64_t{1};
    });
    std::printf("ticks()               %8.1f ns per read\n", tick);
    std::printf("steady_clock::now()   %8.1f ns per read\n", now);
    std::printf("cpu_relax()           %8.1f ns per turn\n", relax);
    std::printf("piece_ticks           %8llu\n", static_cast<unsigned long long>(piece_ticks));
#if defined(__aarch64__)
    std::printf("counter frequency     %8llu Hz\n",
                static_cast<unsigned long long>(tick_frequency()));
#endif
    return 0;
}

int measure_idle() {
    Concurrency::scheduler one(1);
    const Concurrency::scoped_scheduler scope(one);
    std::atomic<bool> started{false};
    unsigned ran_on = 0;
    Concurrency::parallel_invoke(
        [&] {
            ran_on = Concurrency::this_worker_number();
            started.store(true);
            std::uint64_t x = 1;
            for (int k = 0; k < 20'000'000; ++k)
                x = x * 6364136223846793005u + 1442695040888963407u;
            sink = sink + x;
            getppid();  // the worker's idle time starts
        },
        [&] {
            // Holds the caller until the worker has taken the first function.
            while (!started.load()) {
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    getppid();  // and ends
    std::printf("the first function ran on worker %u\n", ran_on);
    return ran_on == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "ticks") return measure_ticks();
    if (mode == "idle") return measure_idle();
    std::fputs("usage: cpu_costs ticks | idle\n", stderr);
    return 2;
}
