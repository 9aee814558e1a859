// How often each decimal digit appears in the numbers 1 to n: counted serially,
// then with parallel_for, each thread adding into its own histogram in a
// combinable; the histograms are summed once the loop has returned.
//
//   digit_histogram [n]     n from 1 to 10^12; 50,000,000 when not given
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <string_view>
#include <system_error>

#include "parallel/parallel.h"

namespace {

using histogram = std::array<std::uint64_t, 10>;
using steady = std::chrono::steady_clock;

// The body's work for one number: its digits into `counts`.
void count_digits(std::uint64_t number, histogram& counts) {
    do {
        ++counts[number % 10];
        number /= 10;
    } while (number != 0);
}

histogram add(const histogram& a, const histogram& b) {
    histogram sum{};
    for (std::size_t digit = 0; digit < sum.size(); ++digit) sum[digit] = a[digit] + b[digit];
    return sum;
}

double milliseconds(steady::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The whole argument as a number from 1 to 10^12, else 0.
std::uint64_t parse_count(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return value <= 1'000'000'000'000 ? value : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t n = argc > 1 ? parse_count(argv[1]) : 50'000'000;
    if (n == 0) {
        std::cerr << "usage: digit_histogram [n], n from 1 to 10^12\n";
        return 2;
    }

    // The default scheduler starts its workers here, outside the timed runs.
    Concurrency::CurrentScheduler::Get();

    const steady::time_point serial_start = steady::now();
    histogram serial{};
    for (std::uint64_t i = 1; i <= n; ++i) count_digits(i, serial);
    const steady::duration serial_time = steady::now() - serial_start;

    const steady::time_point parallel_start = steady::now();
    Concurrency::combinable<histogram> counts;  // each thread's starts as histogram{}: zeros
    Concurrency::parallel_for(std::uint64_t{1}, n + 1,
                              [&counts](std::uint64_t i) { count_digits(i, counts.local()); });
    const histogram parallel = counts.combine(add);
    const steady::duration parallel_time = steady::now() - parallel_start;
    // The scheduler the parallel run was on: this thread's current one, the
    // default or the one a scoped_scheduler chose (see examples/README.md).
    const unsigned threads = Concurrency::CurrentScheduler::Get()->concurrency();

    std::cout << "Digits of the numbers 1 to " << n << ":\n";
    for (std::size_t digit = 0; digit < serial.size(); ++digit) {
        std::cout << "  " << digit << ": " << serial[digit];
        if (parallel[digit] != serial[digit]) std::cout << " (parallel: " << parallel[digit] << ')';
        std::cout << '\n';
    }
    std::cout << std::fixed << std::setprecision(1) << "Serial:   " << milliseconds(serial_time)
              << " ms\n"
              << "Parallel: " << milliseconds(parallel_time) << " ms on " << threads
              << (threads == 1 ? " thread\n" : " threads\n");
    if (parallel != serial) {
        std::cout << "The serial and parallel answers differ.\n";
        return 1;
    }
    std::cout << "The serial and parallel answers agree.\n";
    return 0;
}
