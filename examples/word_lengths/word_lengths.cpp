// How many of n made-up words have each length from 1 to 12: counted
// serially, then in parallel with what a program of one's own may use:
//  - parallel_for_each over a whole container, with a member function of the
//    elements as the body;
//  - one combinable per length, each made by a function that returns it and
//    kept in a vector; the vector copied before the counts are cleared;
//  - local(exists), which says whether a thread has its value yet;
//  - a grain: with a second argument, every loop in pieces of that many calls;
//  - PARALLEL_DEMO_THREADS=N in the environment: N threads, with no change here.
//
//   word_lengths [n [grain]]   n from 1 to 10^9 (10,000,000 when not given),
//                              grain from 1 up
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "parallel/parallel.h"

namespace {

constexpr std::size_t longest = 12;
using tally = std::array<std::uint64_t, longest + 1>;
using steady = std::chrono::steady_clock;

struct word {
    std::string text;
    std::size_t length = 0;
    void measure() { length = text.size(); }
};

// n words of 1 to 12 letters, the same ones every run.
std::vector<word> made_up_words(std::uint64_t n) {
    std::vector<word> words(n);
    std::uint64_t state = 12345;
    for (word& w : words) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        w.text.assign(1 + (state >> 33) % longest, 'a');
    }
    return words;
}

// A count for each thread, starting at zero.
Concurrency::combinable<std::uint64_t> new_counter() {
    return Concurrency::combinable<std::uint64_t>([] { return std::uint64_t{0}; });
}

double milliseconds(steady::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The whole argument as a number from 1 to `most`, else 0.
std::uint64_t parse(std::string_view text, std::uint64_t most) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return value <= most ? value : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t n = argc > 1 ? parse(argv[1], 1'000'000'000) : 10'000'000;
    const std::uint64_t grain = argc > 2 ? parse(argv[2], UINT64_MAX) : 0;
    if (n == 0 || (argc > 2 && grain == 0) || argc > 3) {
        std::cerr << "usage: word_lengths [n [grain]], n from 1 to 10^9, grain from 1 up\n";
        return 2;
    }
    std::optional<Concurrency::scoped_grain> pieces;
    if (grain != 0) pieces.emplace(grain);
    // The default scheduler starts its workers here, outside the timed runs.
    Concurrency::CurrentScheduler::Get();
    std::vector<word> words = made_up_words(n);

    const steady::time_point serial_start = steady::now();
    tally serial{};
    for (word& w : words) {
        w.measure();
        ++serial[w.length];
    }
    const steady::duration serial_time = steady::now() - serial_start;
    for (word& w : words) w.length = 0;

    const steady::time_point parallel_start = steady::now();
    Concurrency::parallel_for_each(words, &word::measure);
    std::vector<Concurrency::combinable<std::uint64_t>> by_length;
    for (std::size_t length = 0; length <= longest; ++length) by_length.push_back(new_counter());
    Concurrency::combinable<int> joined;
    std::atomic<int> first_calls{0};
    Concurrency::parallel_for_each(std::as_const(words), [&](const word& w) {
        bool exists = false;
        joined.local(exists);
        if (!exists) ++first_calls;  // this thread's first word
        ++by_length[w.length].local();
    });
    const std::vector<Concurrency::combinable<std::uint64_t>> kept = by_length;
    for (auto& counter : by_length) counter.clear();
    tally parallel{};
    std::uint64_t left_after_clear = 0;
    for (std::size_t length = 0; length <= longest; ++length) {
        parallel[length] = kept[length].combine(std::plus<std::uint64_t>());
        left_after_clear += by_length[length].combine(std::plus<std::uint64_t>());
    }
    const steady::duration parallel_time = steady::now() - parallel_start;
    int threads_with_a_value = 0;
    joined.combine_each([&threads_with_a_value](int) { ++threads_with_a_value; });
    const unsigned threads = Concurrency::CurrentScheduler::Get()->concurrency();

    std::cout << "Words of each length, of " << n << ":\n";
    for (std::size_t length = 1; length <= longest; ++length) {
        std::cout << "  " << std::setw(2) << length << ": " << serial[length];
        if (parallel[length] != serial[length])
            std::cout << " (parallel: " << parallel[length] << ')';
        std::cout << '\n';
    }
    std::cout << std::fixed << std::setprecision(1) << "Serial:   " << milliseconds(serial_time)
              << " ms\n"
              << "Parallel: " << milliseconds(parallel_time) << " ms on " << threads
              << (threads == 1 ? " thread\n" : " threads\n");
    const bool agree =
        parallel == serial && left_after_clear == 0 && first_calls.load() == threads_with_a_value;
    if (!agree) {
        std::cout << "The serial and parallel answers differ.\n";
        return 1;
    }
    std::cout << "The serial and parallel answers agree.\n";
    return 0;
}
