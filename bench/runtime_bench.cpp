// The runtime's own costs beside OpenMP's nearest equivalents, on every CPU
// this process may use: tiny loops, three empty invoked tasks, local() in a
// hot loop, and the wake-up of sleeping workers. Then what recording a trace
// adds to a call that does next to nothing.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <omp.h>

#include "parallel/parallel.h"

namespace {

using clock_type = std::chrono::steady_clock;

int threads() { return static_cast<int>(Concurrency::CurrentScheduler::Get()->concurrency()); }

void ours_empty_for(benchmark::State& state) {
    for (auto _ : state) {
        Concurrency::parallel_for(0, 0, [](int) {});
    }
}
BENCHMARK(ours_empty_for)->UseRealTime();

void openmp_empty_for(benchmark::State& state) {
    const int n = threads();
    for (auto _ : state) {
        int zero = 0;
        benchmark::DoNotOptimize(zero);
#pragma omp parallel for num_threads(n)
        for (int i = 0; i < zero; ++i) benchmark::DoNotOptimize(i);
    }
}
BENCHMARK(openmp_empty_for)->UseRealTime();

void ours_one_index_for(benchmark::State& state) {
    int sink = 0;
    for (auto _ : state) {
        Concurrency::parallel_for(0, 1, [&sink](int i) { benchmark::DoNotOptimize(sink += i); });
    }
}
BENCHMARK(ours_one_index_for)->UseRealTime();

void openmp_one_index_for(benchmark::State& state) {
    const int n = threads();
    int sink = 0;
    for (auto _ : state) {
        int one = 1;
        benchmark::DoNotOptimize(one);
#pragma omp parallel for num_threads(n)
        for (int i = 0; i < one; ++i) benchmark::DoNotOptimize(sink += i);
    }
}
BENCHMARK(openmp_one_index_for)->UseRealTime();

void ours_invoke_three_empty(benchmark::State& state) {
    Concurrency::CurrentScheduler::Get();
    for (auto _ : state) {
        Concurrency::parallel_invoke([] {}, [] {}, [] {});
    }
}
BENCHMARK(ours_invoke_three_empty)->UseRealTime();

void openmp_sections_three_empty(benchmark::State& state) {
    const int n = threads();
    for (auto _ : state) {
#pragma omp parallel sections num_threads(n)
        {
#pragma omp section
            benchmark::ClobberMemory();
#pragma omp section
            benchmark::ClobberMemory();
#pragma omp section
            benchmark::ClobberMemory();
        }
    }
}
BENCHMARK(openmp_sections_three_empty)->UseRealTime();

constexpr int hot_loop = 1'000'000;

void ours_local_hot_loop(benchmark::State& state) {
    Concurrency::combinable<std::uint64_t> sums;
    for (auto _ : state) {
        for (int i = 0; i < hot_loop; ++i) {
            sums.local() += static_cast<std::uint64_t>(i);
            benchmark::ClobberMemory();
        }
    }
    benchmark::DoNotOptimize(sums.combine([](std::uint64_t a, std::uint64_t b) { return a + b; }));
    state.SetItemsProcessed(state.iterations() * hot_loop);
}
BENCHMARK(ours_local_hot_loop)->UseRealTime();

// OpenMP's way to a thread's own value: its thread number into padded slots.
void openmp_own_slot_hot_loop(benchmark::State& state) {
    struct alignas(64) slot {
        std::uint64_t value = 0;
    };
    std::vector<slot> sums(static_cast<std::size_t>(omp_get_max_threads()));
    for (auto _ : state) {
        for (int i = 0; i < hot_loop; ++i) {
            sums[static_cast<std::size_t>(omp_get_thread_num())].value +=
                static_cast<std::uint64_t>(i);
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * hot_loop);
}
BENCHMARK(openmp_own_slot_hot_loop)->UseRealTime();

// From a call made after 100 ms of idleness to the moment every thread holds
// a piece of it: each body waits until all have arrived.
template <typename Call>
void measure_wake_up(benchmark::State& state, Call call) {
    const int n = threads();
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::atomic<int> arrived{0};
        std::atomic<clock_type::rep> last{0};
        const auto start = clock_type::now();
        call(n, [&] {
            if (arrived.fetch_add(1) + 1 == n) last = clock_type::now().time_since_epoch().count();
            while (arrived.load() < n) {
            }
        });
        const auto end = clock_type::time_point(clock_type::duration(last.load()));
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

void ours_wake_up(benchmark::State& state) {
    measure_wake_up(
        state, [](int n, auto&& piece) { Concurrency::parallel_for(0, n, [&](int) { piece(); }); });
}
BENCHMARK(ours_wake_up)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

void openmp_wake_up(benchmark::State& state) {
    measure_wake_up(state, [](int n, auto&& piece) {
#pragma omp parallel num_threads(n)
        piece();
    });
}
BENCHMARK(openmp_wake_up)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

// Uneven work: 1 % of a million indices spin 1 ms each, the rest do nothing.
// The ratio is the run's time against the ideal, that work shared evenly
// (10 s / threads): what a thread holding too many expensive indices at once
// costs. Arg: where the expensive ones lie, 0 first, 1 in the middle, 2 last.
template <typename Loop>
void measure_uneven(benchmark::State& state, Loop loop) {
    constexpr int count = 1'000'000;
    constexpr int expensive = count / 100;
    const int from = static_cast<int>(state.range(0)) * (count - expensive) / 2;
    const auto body = [from](int i) {
        if (i < from || i >= from + expensive) return;
        const auto until = clock_type::now() + std::chrono::milliseconds(1);
        while (clock_type::now() < until) {
        }
    };
    double seconds = 0;
    for (auto _ : state) {
        const auto start = clock_type::now();
        loop(count, body);
        seconds += std::chrono::duration<double>(clock_type::now() - start).count();
    }
    const double ideal = expensive * 1e-3 / threads();
    state.counters["ideal_ms"] = ideal * 1e3;
    state.counters["ratio"] = seconds / static_cast<double>(state.iterations()) / ideal;
}

void ours_uneven(benchmark::State& state) {
    measure_uneven(state,
                   [](int count, const auto& body) { Concurrency::parallel_for(0, count, body); });
}
BENCHMARK(ours_uneven)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// Recording a trace: a loop of 10,000 empty bodies and three empty tasks,
// each call without and with a recorder living on the calling thread. Whole
// runs, whose time is mostly memory, are compared in fresh processes by
// first_run --trace-cost.
template <bool Record>
void trace_small_loop(benchmark::State& state) {
    for (auto _ : state) {
        std::optional<Concurrency::trace_recorder> recorder;  // one a call, or the log grows
        if (Record) recorder.emplace();
        Concurrency::parallel_for(0, 10'000, [](int i) { benchmark::DoNotOptimize(i); });
    }
}
BENCHMARK(trace_small_loop<false>)->Name("trace_off_small_loop")->UseRealTime();
BENCHMARK(trace_small_loop<true>)->Name("trace_on_small_loop")->UseRealTime();

template <bool Record>
void trace_invoke_three_empty(benchmark::State& state) {
    for (auto _ : state) {
        std::optional<Concurrency::trace_recorder> recorder;
        if (Record) recorder.emplace();
        Concurrency::parallel_invoke([] {}, [] {}, [] {});
    }
}
BENCHMARK(trace_invoke_three_empty<false>)->Name("trace_off_invoke_three_empty")->UseRealTime();
BENCHMARK(trace_invoke_three_empty<true>)->Name("trace_on_invoke_three_empty")->UseRealTime();

}  // namespace
