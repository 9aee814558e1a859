#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "demos/demos.h"
#include "demos/kernels.h"
#include "demos/platform.h"

namespace {

// The parallel body: it sees only the per-thread sums and lists.
struct sum_body {
    Concurrency::combinable<std::uint64_t>& sums;
    Concurrency::combinable<sum_list>& lists;

    void operator()(std::uint64_t i) const {
        if (i % 7 == 0) {
            sums.local() += i;
            lists.local().push_back(i);
        }
    }
};

// Adds one thread's list length to the parallel count.
struct count_lengths {
    int& count;
    void operator()(const sum_list& list) const { count += static_cast<int>(list.size()); }
};

number_check check_number = nullptr;

}  // namespace

void check_sum_numbers_with(number_check check) noexcept { check_number = check; }

std::uint64_t init_sum() { return 0; }

sum_list init_list() { return {}; }

void accumulate_serially(std::uint64_t n, std::uint64_t& sum, sum_list& list) {
    const Concurrency::trace_region region(serial_run_region);
    sum = 0;
    if (n == 0) return;
    // Stops at i == n rather than testing i <= n, which holds for every i
    // when n is the largest value.
    for (std::uint64_t i = 1;; ++i) {
        if (i % 7 == 0) {
            sum += i;
            list.push_back(i);
        }
        if (i == n) break;
    }
}

int accumulate_in_parallel(std::uint64_t n, Concurrency::combinable<std::uint64_t>& sums,
                           Concurrency::combinable<sum_list>& lists) {
    const Concurrency::trace_region region(parallel_run_region);
    // n + 1 would wrap to 0 for the largest n; that value is not a multiple of
    // seven (2^64 = 2 mod 7), so ending the range just before it loses nothing.
    const std::uint64_t end = n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
    Concurrency::parallel_for(std::uint64_t{1}, end, std::uint64_t{1}, sum_body{sums, lists});
    int count = 0;
    lists.combine_each(count_lengths{count});
    return count;
}

namespace {

// Both runs for n, from the memory check to the parallel report, into the
// demonstration's own containers.
void accumulate_and_report(std::uint64_t n, Concurrency::combinable<std::uint64_t>& sums,
                           Concurrency::combinable<sum_list>& lists, sum_list& serial_list) {
    if (check_number != nullptr)
        check_number(n, Concurrency::CurrentScheduler::Get()->concurrency());

    // The announcement is flushed before the start tick, so it is on the
    // screen while the run it announces works.
    std::wcout << "\nAccumulating serially (check that only 1 CPU-core is utilized)..."
               << std::flush;
    const std::uint32_t serial_start = GetTickCount();
    std::uint64_t serial_sum = 0;
    accumulate_serially(n, serial_sum, serial_list);
    const std::uint32_t serial_end = GetTickCount();
    std::wcout << "\nThe sum is: " << serial_sum << "\nWhich took " << (serial_end - serial_start)
               << "ms."
               << "\nTotal numbers: " << serial_list.size();

    std::wcout << "\nAccumulating parallelly (Multiple cores are being utilized)..." << std::flush;
    tell_parallel_run_watch(true);
    const std::uint32_t parallel_start = GetTickCount();
    const int parallel_count = accumulate_in_parallel(n, sums, lists);
    const std::uint32_t parallel_end = GetTickCount();
    tell_parallel_run_watch(false);
    const std::uint64_t parallel_sum = sums.combine(std::plus<std::uint64_t>());
    std::wcout << "\nThe sum is: " << parallel_sum << "\nWhich took "
               << (parallel_end - parallel_start) << "ms."
               << "\nTotal numbers: " << parallel_count;
}

// What a run gave: its sum and how many numbers it collected.
struct sum_result {
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
    bool operator==(const sum_result&) const = default;
};

class sum_runs final : public repeated_run {
public:
    explicit sum_runs(std::uint64_t n) : n_(n) {}

    void prepare() override {
        serial_list_ = sum_list();
        lists_.reset();
        sums_.reset();
        sums_ = std::make_unique<Concurrency::combinable<std::uint64_t>>(init_sum);
        lists_ = std::make_unique<Concurrency::combinable<sum_list>>(init_list);
        parallel_ = false;
    }

    void run_serially() override { accumulate_serially(n_, serial_sum_, serial_list_); }

    void run_in_parallel() override {
        parallel_count_ = accumulate_in_parallel(n_, *sums_, *lists_);
        parallel_ = true;
    }

    [[nodiscard]] std::string difference() override {
        const sum_result got = parallel_ ? sum_result{sums_->combine(std::plus<std::uint64_t>()),
                                                      static_cast<std::uint64_t>(parallel_count_)}
                                         : sum_result{serial_sum_, serial_list_.size()};
        if (!first_) first_ = got;
        if (got == *first_) return {};
        return "gave the sum " + std::to_string(got.sum) + " of " + std::to_string(got.count) +
               " numbers, the serial run " + std::to_string(first_->sum) + " of " +
               std::to_string(first_->count);
    }

private:
    std::uint64_t n_;
    std::uint64_t serial_sum_ = 0;
    sum_list serial_list_;
    std::unique_ptr<Concurrency::combinable<std::uint64_t>> sums_;
    std::unique_ptr<Concurrency::combinable<sum_list>> lists_;
    int parallel_count_ = 0;
    bool parallel_ = false;  // which run the last one was
    std::optional<sum_result> first_;
};

}  // namespace

std::unique_ptr<repeated_run> repeat_sum_of_numbers(std::uint64_t n, unsigned threads) {
    if (check_number != nullptr) check_number(n, threads);
    return std::make_unique<sum_runs>(n);
}

void sum_of_numbers() {
    Concurrency::combinable<std::uint64_t> sums(init_sum);
    Concurrency::combinable<sum_list> lists(init_list);
    sum_list serial_list;

    std::wcout << "Enter the number to sum from 1 to 'number' :";
    std::uint64_t n = 0;  // stays 0 when the read fails
    std::wcin >> n;
    accumulate_and_report(n, sums, lists, serial_list);
}

void sum_of_numbers(std::uint64_t n) {
    Concurrency::combinable<std::uint64_t> sums(init_sum);
    Concurrency::combinable<sum_list> lists(init_list);
    sum_list serial_list;
    accumulate_and_report(n, sums, lists, serial_list);
}
