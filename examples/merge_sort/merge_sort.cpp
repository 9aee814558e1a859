// Sorting n pseudo-random numbers by merge sort. The parallel sort sorts the
// two halves of a range at once with parallel_invoke, and each half again in
// two (the calls nest), then merges them; ranges of up to `grain` numbers are
// sorted with std::sort. The serial sort is the same with plain calls, and
// both must give the same list.
//
//   merge_sort [n]     n from 1 to 500,000,000; 10,000,000 when not given
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <random>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "parallel/parallel.h"

namespace {

using values = std::span<std::uint32_t>;
using steady = std::chrono::steady_clock;

// Ranges no longer than this are not split further.
constexpr std::size_t grain = std::size_t{1} << 14;

// The two sorted halves of `range` into one sorted range, through `buffer`
// (as long as `range`).
void merge_halves(values range, values buffer) {
    const auto middle = range.begin() + static_cast<std::ptrdiff_t>(range.size() / 2);
    std::merge(range.begin(), middle, middle, range.end(), buffer.begin());
    std::copy(buffer.begin(), buffer.end(), range.begin());
}

void sort_serially(values range, values buffer) {
    if (range.size() <= grain) {
        std::sort(range.begin(), range.end());
        return;
    }
    const std::size_t half = range.size() / 2;
    sort_serially(range.first(half), buffer.first(half));
    sort_serially(range.subspan(half), buffer.subspan(half));
    merge_halves(range, buffer);
}

// The two halves write only their own parts of `range` and `buffer`, so
// they may run at once.
void sort_in_parallel(values range, values buffer) {
    if (range.size() <= grain) {
        std::sort(range.begin(), range.end());
        return;
    }
    const std::size_t half = range.size() / 2;
    Concurrency::parallel_invoke(
        [&] { sort_in_parallel(range.first(half), buffer.first(half)); },
        [&] { sort_in_parallel(range.subspan(half), buffer.subspan(half)); });
    merge_halves(range, buffer);
}

double milliseconds(steady::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The whole argument as a number from 1 to 500,000,000, else 0.
std::size_t parse_count(std::string_view text) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return value <= 500'000'000 ? value : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? parse_count(argv[1]) : 10'000'000;
    if (n == 0) {
        std::cerr << "usage: merge_sort [n], n from 1 to 500,000,000\n";
        return 2;
    }

    // A fixed seed: every run sorts the same numbers.
    std::mt19937 random(2024);
    std::vector<std::uint32_t> serial(n);
    std::generate(serial.begin(), serial.end(), [&random] { return random(); });
    std::vector<std::uint32_t> parallel = serial;
    std::vector<std::uint32_t> buffer(n);

    // The default scheduler starts its workers here, outside the timed runs.
    Concurrency::CurrentScheduler::Get();

    const steady::time_point serial_start = steady::now();
    sort_serially(serial, buffer);
    const steady::duration serial_time = steady::now() - serial_start;

    const steady::time_point parallel_start = steady::now();
    sort_in_parallel(parallel, buffer);
    const steady::duration parallel_time = steady::now() - parallel_start;
    // The scheduler the parallel run was on: this thread's current one, the
    // default or the one a scoped_scheduler chose (see examples/README.md).
    const unsigned threads = Concurrency::CurrentScheduler::Get()->concurrency();

    std::cout << "Sorted " << n << " numbers: smallest " << serial.front() << ", median "
              << serial[n / 2] << ", largest " << serial.back() << '\n';
    std::cout << std::fixed << std::setprecision(1) << "Serial:   " << milliseconds(serial_time)
              << " ms\n"
              << "Parallel: " << milliseconds(parallel_time) << " ms on " << threads
              << (threads == 1 ? " thread\n" : " threads\n");
    if (!std::is_sorted(serial.begin(), serial.end())) {
        std::cout << "The serial sort left the numbers out of order.\n";
        return 1;
    }
    if (parallel != serial) {
        std::cout << "The serial and parallel answers differ.\n";
        return 1;
    }
    std::cout << "The serial and parallel answers agree.\n";
    return 0;
}
