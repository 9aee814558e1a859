// A demonstration's loop done the ways a learner tries before the lesson's:
// every way runs the same loop on the calling thread's scheduler and adds the
// same updates, into totals all threads share or into slots of their own.
// Apart from the lessons, whose code takes no lock and no atomic operation.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

// What a loop added up: the sum of the numbers it took, and how many.
struct tally {
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
    bool operator==(const tally&) const = default;
};

enum class contrast_way {
    // One shared total, each update a relaxed atomic load and then a separate
    // store: no undefined behaviour, but two threads that load the same
    // value both store their own sum, and one update is lost.
    load_then_store,
    // One shared std::atomic total, each update a fetch_add.
    fetch_add,
    // One shared total, each update under one std::mutex.
    mutex_per_update,
    // One slot per thread, side by side in one array, each update a load and
    // a store through std::atomic_ref (relaxed), so that it goes to memory:
    // neighbouring threads' slots share cache lines.
    packed_slots,
    // The same, each slot on cache lines of its own.
    padded_slots,
    // The lesson's way: each thread's total in a combinable, combined once.
    combinable_totals,
};

// Every way, in the order of the contrast's table.
std::span<const contrast_way> contrast_ways();

// "one shared total, a load then a store".
const char* contrast_way_name(contrast_way way);

class contrast_loop {
public:
    virtual ~contrast_loop() = default;

    // Whether its updates add a number to the sum as well as 1 to the count.
    [[nodiscard]] virtual bool sums() const = 0;
    // Why the contrast adds up only the totals, if there is a reason to say:
    // "the lists ... need a lock or per-thread storage"; else empty.
    [[nodiscard]] virtual std::string left_out() const = 0;

    // The loop on the calling thread, into plain totals.
    [[nodiscard]] virtual tally run_serially() const = 0;
    // The loop on the calling thread's scheduler, done `way`.
    [[nodiscard]] virtual tally run(contrast_way way) const = 0;
};

// Option 1's loop: the multiples of seven from 1 to n, their sum and count.
std::unique_ptr<contrast_loop> contrast_sum_of_numbers(std::uint64_t n);

// Option 2's loop: the numbers of the shuffled list that pass is_prime, counted.
std::unique_ptr<contrast_loop> contrast_find_primes();
