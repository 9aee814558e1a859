#include "bench/openmp_kernels.h"

#include <omp.h>

#include "demos/demos.h"

namespace {

template <typename T>
struct alignas(64) padded {
    T value;
};

int team(int threads) { return threads > 0 ? threads : omp_get_max_threads(); }

}  // namespace

void openmp_sum(std::uint64_t n, int threads, const std::string& schedule, std::uint64_t& sum,
                std::uint64_t& count) {
    std::vector<padded<sum_list>> lists(static_cast<std::size_t>(team(threads)));
    std::uint64_t total = 0;
#pragma omp parallel num_threads(team(threads)) reduction(+ : total)
    {
        sum_list& mine = lists[static_cast<std::size_t>(omp_get_thread_num())].value;
        const auto body = [&](std::uint64_t i) {
            if (i % 7 == 0) {
                total += i;
                mine.push_back(i);
            }
        };
        // Chunks of 8192 indices take about 25 us: claims stay rare, tails short.
        if (schedule == "static") {
#pragma omp for schedule(static)
            for (std::uint64_t i = 1; i <= n; ++i) body(i);
        } else if (schedule == "dynamic") {
#pragma omp for schedule(dynamic, 8192)
            for (std::uint64_t i = 1; i <= n; ++i) body(i);
        } else {
#pragma omp for schedule(guided, 8192)
            for (std::uint64_t i = 1; i <= n; ++i) body(i);
        }
    }
    sum = total;
    count = 0;
    for (const auto& list : lists) count += list.value.size();
}

int openmp_primes(const std::vector<int>& list, int threads, const std::string& schedule) {
    int count = 0;
    const auto size = static_cast<std::int64_t>(list.size());
    const auto passes = [&list](std::int64_t i) {
        return is_prime(list[static_cast<std::size_t>(i)]) ? 1 : 0;
    };
    // Chunks of 16 numbers take 1-2 us: the fastest of 1, 16, 64 and 256 here.
    if (schedule == "static") {
#pragma omp parallel for num_threads(team(threads)) schedule(static) reduction(+ : count)
        for (std::int64_t i = 0; i < size; ++i) count += passes(i);
    } else if (schedule == "dynamic") {
#pragma omp parallel for num_threads(team(threads)) schedule(dynamic, 16) reduction(+ : count)
        for (std::int64_t i = 0; i < size; ++i) count += passes(i);
    } else {
#pragma omp parallel for num_threads(team(threads)) schedule(guided, 16) reduction(+ : count)
        for (std::int64_t i = 0; i < size; ++i) count += passes(i);
    }
    return count;
}

void openmp_even_odd_primes(const even_odd_prime_items& items, int threads,
                            const std::string& construct) {
    if (construct == "sections") {
#pragma omp parallel sections num_threads(team(threads))
        {
#pragma omp section
            items.evens();
#pragma omp section
            items.odds();
#pragma omp section
            items.primes();
        }
    } else {
#pragma omp parallel num_threads(team(threads))
#pragma omp single
        {
#pragma omp task
            items.evens();
#pragma omp task
            items.odds();
            items.primes();
#pragma omp taskwait
        }
    }
}
