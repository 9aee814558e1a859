/*
 * Sums the even and the odd numbers and collects decimal texts in three tasks, run one after the
 * other or together through parallel_invoke. Each task writes only the items its own references
 * name, so the parallel run needs no lock. The tasks append to their lists without emptying them,
 * so clear() has to come between two runs on the same items. The dialogue times one run of each
 * kind, and task_runs offers the same runs for repetition and checks their results.
 */
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "demos/demos.h"
#include "demos/kernels.h"
#include "demos/platform.h"

namespace {

// The caller lends the buffer, so one array serves a whole loop. The text is built in place from
// the returned length, without a search for the closing zero.
void append_decimal(std::vector<std::string>& list, char (&buffer)[64], int n) {
    const std::size_t length = format_decimal(buffer, n);
    list.emplace_back(buffer, length);
}

// A lowest_bit of 0 selects the even numbers and 1 the odd ones: 6 & 1 is 0, 7 & 1 is 1.
void sum_and_collect(std::uint64_t& sum, std::vector<std::string>& list, int lowest_bit) {
    char buffer[64];
    sum = 0;
    for (int n = 1; n <= even_odd_limit; ++n) {
        if ((n & 1) == lowest_bit) {
            // The sum needs 64 bits: the even numbers up to 5,000,000 alone add up to
            // 6,250,002,500,000.
            sum += static_cast<std::uint64_t>(n);
            append_decimal(list, buffer, n);
        }
    }
}

void write_report(const char* heading, std::uint32_t elapsed, const even_odd_prime_items& items) {
    std::wcout << heading << elapsed << "ms\nEven sum: " << items.even_sum
               << "\nOdd sum: " << items.odd_sum
               << "\nPrimes count: " << static_cast<std::uint32_t>(items.prime_list.size());
}

}  // namespace

void even_task::operator()() const { sum_and_collect(sum, list, 0); }

void odd_task::operator()() const { sum_and_collect(sum, list, 1); }

void prime_task::operator()() const {
    // Local to the call, so tasks running at once never format into the same buffer.
    char buffer[64];
    for (int n = 1; n <= prime_task_limit; ++n) {
        if (is_prime(n)) append_decimal(list, buffer, n);
    }
}

// The sums need no reset here because sum_and_collect starts them at 0. Without this call a second
// run would append to the first one's texts and double the lengths.
void even_odd_prime_items::clear() {
    prime_list.clear();
    odd_list.clear();
    even_list.clear();
}

// Can be const although it changes the items, because the tasks write through references they
// hold.
void even_odd_prime_items::run_serially() const {
    const Concurrency::trace_region region(serial_run_region);
    evens();
    odds();
    primes();
}

void even_odd_prime_items::run_in_parallel() const {
    const Concurrency::trace_region region(parallel_run_region);
    // Returns only when all three tasks have finished, so the caller may read the items straight
    // away.
    Concurrency::parallel_invoke(evens, odds, primes);
}

namespace {

// What a run gave: the two sums and the three lists' lengths.
struct task_results {
    std::uint64_t even_sum;
    std::uint64_t odd_sum;
    std::size_t evens;
    std::size_t odds;
    std::size_t primes;
    bool operator==(const task_results&) const = default;
};

class task_runs final : public repeated_run {
public:
    // Emptied, not released, as between the demonstration's runs.
    void prepare() override { items_.clear(); }
    void run_serially() override { items_.run_serially(); }
    void run_in_parallel() override { items_.run_in_parallel(); }

    // Compares the sums and the lists' lengths, not the texts. The first result seen becomes the
    // reference for all later ones, so the first run has to be a serial one for the message's
    // wording to hold.
    [[nodiscard]] std::string difference() override {
        const task_results got{items_.even_sum, items_.odd_sum, items_.even_list.size(),
                               items_.odd_list.size(), items_.prime_list.size()};
        if (!first_) first_ = got;
        if (got == *first_) return {};
        return "gave the sums " + std::to_string(got.even_sum) + " and " +
               std::to_string(got.odd_sum) + " with " + std::to_string(got.evens) + ", " +
               std::to_string(got.odds) + " and " + std::to_string(got.primes) +
               " texts, the serial run " + std::to_string(first_->even_sum) + " and " +
               std::to_string(first_->odd_sum) + " with " + std::to_string(first_->evens) + ", " +
               std::to_string(first_->odds) + " and " + std::to_string(first_->primes);
    }

private:
    even_odd_prime_items items_;
    std::optional<task_results> first_;
};

}  // namespace

std::unique_ptr<repeated_run> repeat_even_odd_primes() { return std::make_unique<task_runs>(); }

void even_odd_primes() {
    even_odd_prime_items items;  // the five items and the three tasks, locals of this call

    std::wcout << "\nExecuting serially..." << std::flush;
    const std::uint32_t serial_start = GetTickCount();
    items.run_serially();
    const std::uint32_t serial_end = GetTickCount();
    // The unsigned difference stays right when the tick count wraps between the readings: from
    // 4294967290 to 10 it gives 16.
    write_report("\nSerial execution took :", serial_end - serial_start, items);

    // Emptied, not released: the parallel run appends into the storage the
    // serial run reserved.
    items.clear();

    std::wcout << "\n\nExecuting parallelly..." << std::flush;
    tell_parallel_run_watch(true);
    const std::uint32_t parallel_start = GetTickCount();
    items.run_in_parallel();
    const std::uint32_t parallel_end = GetTickCount();
    tell_parallel_run_watch(false);
    write_report("\nParallel execution took :", parallel_end - parallel_start, items);
}
