#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "demos/demos.h"
#include "demos/kernels.h"
#include "demos/platform.h"

namespace {

void append_decimal(std::vector<std::string>& list, char (&buffer)[64], int n) {
    const std::size_t length = format_decimal(buffer, n);
    list.emplace_back(buffer, length);
}

void sum_and_collect(std::uint64_t& sum, std::vector<std::string>& list, int lowest_bit) {
    char buffer[64];
    sum = 0;
    for (int n = 1; n <= even_odd_limit; ++n) {
        if ((n & 1) == lowest_bit) {
            sum += static_cast<std::uint64_t>(n);
            append_decimal(list, buffer, n);
        }
    }
}

void write_report(const char* heading, std::uint32_t elapsed, std::uint64_t even_sum,
                  std::uint64_t odd_sum, const std::vector<std::string>& prime_list) {
    std::wcout << heading << elapsed << "ms\nEven sum: " << even_sum << "\nOdd sum: " << odd_sum
               << "\nPrimes count: " << static_cast<std::uint32_t>(prime_list.size());
}

}  // namespace

void even_task::operator()() const { sum_and_collect(sum, list, 0); }

void odd_task::operator()() const { sum_and_collect(sum, list, 1); }

void prime_task::operator()() const {
    char buffer[64];
    for (int n = 1; n <= prime_task_limit; ++n) {
        if (is_prime(n)) append_decimal(list, buffer, n);
    }
}

void even_odd_primes() {
    // Each task's items on cache lines of their own: the three tasks write
    // them at once in the parallel run, and a shared line would halve its speed.
    alignas(64) std::uint64_t even_sum = 0;
    alignas(64) std::uint64_t odd_sum = 0;
    alignas(64) std::vector<std::string> even_list;
    alignas(64) std::vector<std::string> odd_list;
    alignas(64) std::vector<std::string> prime_list;
    const even_task evens{even_sum, even_list};
    const odd_task odds{odd_sum, odd_list};
    const prime_task primes{prime_list};

    std::wcout << "\nExecuting serially..." << std::flush;
    const std::uint32_t serial_start = GetTickCount();
    evens();
    odds();
    primes();
    const std::uint32_t serial_end = GetTickCount();
    write_report("\nSerial execution took :", serial_end - serial_start, even_sum, odd_sum,
                 prime_list);

    // Emptied, not released: the parallel run appends into the storage the
    // serial run reserved.
    prime_list.clear();
    odd_list.clear();
    even_list.clear();

    std::wcout << "\n\nExecuting parallelly..." << std::flush;
    const std::uint32_t parallel_start = GetTickCount();
    Concurrency::parallel_invoke(evens, odds, primes);
    const std::uint32_t parallel_end = GetTickCount();
    write_report("\nParallel execution took :", parallel_end - parallel_start, even_sum, odd_sum,
                 prime_list);
}
