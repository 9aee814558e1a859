/*
 * Counts the numbers of a shuffled list that pass is_prime, serially into one int and in parallel
 * into a combinable with a count per thread. Both runs only read the list, so it can be filled
 * once and shared between them, and their counts should agree whatever its order. The parallel
 * function returns with the counts still separate, and its callers add them up afterwards.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "demos/demos.h"
#include "demos/kernels.h"
#include "demos/platform.h"

namespace {

// A uniform random bit generator drawing on the C library's rand(), which the
// program never seeds: the shuffled order is the same on every run.
struct rand_source {
    using result_type = unsigned;
    // Both bounds are inclusive and known at compile time, as std::shuffle requires of a generator
    // in order to scale its draws to list positions.
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return RAND_MAX; }
    result_type operator()() const { return static_cast<result_type>(std::rand()); }
};

// std::for_each takes its function object by value, so the count is held by reference; a plain
// member would be incremented in a copy and the caller's count would stay 0.
struct count_serial_body {
    int& count;
    void operator()(int n) const {
        if (is_prime(n)) ++count;
    }
};

// Fetches the thread's count only for a number that passes.
struct count_parallel_body {
    Concurrency::combinable<int>& counts;
    void operator()(int n) const {
        if (is_prime(n)) ++counts.local();
    }
};

}  // namespace

// Gives each thread's count its starting value. It has to be 0, since combining adds every
// thread's value: starting at 1, four threads would add 4 to the total.
int init_count() { return 0; }

// Overwrites whatever the list held. Each call continues the rand() sequence, so a second call in
// the same process generally gives another order, though the same numbers.
void fill_shuffled(std::vector<int>& list) {
    list.resize(prime_list_size);
    int next = 1;
    for (int& element : list) element = next++;
    std::shuffle(list.begin(), list.end(), rand_source{});
}

int count_primes_serially(const std::vector<int>& list) {
    const Concurrency::trace_region region(serial_run_region);
    int count = 0;
    std::for_each(list.begin(), list.end(), count_serial_body{count});
    return count;
}

// Adds to what counts already holds, so each run needs a fresh combinable.
void count_primes_in_parallel(const std::vector<int>& list, Concurrency::combinable<int>& counts) {
    const Concurrency::trace_region region(parallel_run_region);
    Concurrency::parallel_for_each(list.begin(), list.end(), count_parallel_body{counts});
}

namespace {

class prime_runs final : public repeated_run {
public:
    // Filled once here, so every repeated run goes over the same order.
    prime_runs() { fill_shuffled(list_); }

    // Has to come before the first parallel run, which uses counts_. A new combinable also drops
    // the last run's counts; if they were kept, a second parallel run would give 177,122 instead
    // of 88,561.
    void prepare() override {
        counts_ = std::make_unique<Concurrency::combinable<int>>(init_count);
        parallel_ = false;
    }

    void run_serially() override { serial_count_ = count_primes_serially(list_); }

    void run_in_parallel() override {
        count_primes_in_parallel(list_, *counts_);
        parallel_ = true;
    }

    [[nodiscard]] std::string difference() override {
        // The flag tells which kind of run came last. Combining here keeps that work out of the
        // run itself.
        const int got = parallel_ ? counts_->combine(std::plus<int>()) : serial_count_;
        // The first result becomes the reference, so a serial run has to come first for the
        // message to be true.
        if (!first_) first_ = got;
        if (got == *first_) return {};
        return "counted " + std::to_string(got) + " primes, the serial run " +
               std::to_string(*first_);
    }

private:
    std::vector<int> list_;
    int serial_count_ = 0;
    std::unique_ptr<Concurrency::combinable<int>> counts_;
    bool parallel_ = false;
    std::optional<int> first_;
};

}  // namespace

std::unique_ptr<repeated_run> repeat_find_primes() { return std::make_unique<prime_runs>(); }

void find_primes() {
    std::vector<int> list;
    Concurrency::combinable<int> counts(init_count);
    fill_shuffled(list);

    std::wcout << "Finding primes serially..." << std::flush;
    const std::uint32_t serial_start = GetTickCount();
    const int serial_count = count_primes_serially(list);
    const std::uint32_t serial_end = GetTickCount();
    std::wcout << "\nPrimes found: " << serial_count << "\nWhich took "
               << (serial_end - serial_start) << "ms.";

    std::wcout << "\nFinding primes parallelly..." << std::flush;
    tell_parallel_run_watch(true);
    const std::uint32_t parallel_start = GetTickCount();
    count_primes_in_parallel(list, counts);
    const std::uint32_t parallel_end = GetTickCount();
    tell_parallel_run_watch(false);
    // Stands after the end tick and the watch call, so adding up the threads' counts is not part
    // of the printed time.
    const int parallel_count = counts.combine(std::plus<int>());
    std::wcout << "\nPrimes found: " << parallel_count << "\nWhich took "
               << (parallel_end - parallel_start) << "ms.";
}
