/*
 * Runs one loop serially, or in parallel with a chosen way of gathering its results, so that the
 * ways can be compared on the same work. A loop type supplies the values through serially and
 * in_parallel, and takes the update to apply to each value as a callable. run_way picks the
 * storage for a way, passes in_parallel an update that writes there, and reduces the storage to
 * one tally after the loop has returned. The two contrast_loop classes at the end bind a loop type
 * to that template behind a virtual interface.
 */
#include "demos/contrast.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "demos/demos.h"
#include "demos/kernels.h"
#include "parallel/parallel.h"

namespace {

// The span handed out by contrast_ways follows this order. A new way needs an entry here, a case
// in run_way and a label in contrast_way_name.
constexpr contrast_way ways[] = {
    contrast_way::load_then_store, contrast_way::fetch_add,    contrast_way::mutex_per_update,
    contrast_way::packed_slots,    contrast_way::padded_slots, contrast_way::combinable_totals,
};

// Option 1's loop, as the lesson's serial and parallel runs go over it.
struct multiples_of_seven {
    // Read at compile time by run_way and add_to_slot, so that a loop without a sum pays nothing
    // for one in its update.
    static constexpr bool sums = true;
    std::uint64_t n;

    template <typename Update>
    void serially(Update update) const {
        // The loop below tests for the end after the body, so with n == 0 it would start at 1 and
        // run through nearly the whole 64-bit range before wrapping to 0.
        if (n == 0) return;
        // Stops at i == n: i <= n holds for every i when n is the largest value.
        for (std::uint64_t i = 1;; ++i) {
            if (i % 7 == 0) update(i);
            if (i == n) break;
        }
    }
    template <typename Update>
    void in_parallel(Update update) const {
        // As the lesson's range: the largest n is not a multiple of seven.
        const std::uint64_t end = n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
        // The end is exclusive: n == 20 gives [1, 21), so update sees 7 and 14, for a sum of 21
        // and a count of 2. The captured copy of update is const and called from several threads,
        // so update needs a const call operator and must reach its totals by reference.
        Concurrency::parallel_for(std::uint64_t{1}, end, std::uint64_t{1},
                                  [update](std::uint64_t i) {
                                      if (i % 7 == 0) update(i);
                                  });
    }
};

// Option 2's loop over its shuffled list; only the count is kept.
struct passing_primes {
    static constexpr bool sums = false;
    // Only a reference: the vector must outlive this object and stay unchanged while a loop runs.
    const std::vector<int>& list;

    template <typename Update>
    void serially(Update update) const {
        for (const int n : list) {
            if (is_prime(n)) update(static_cast<std::uint64_t>(n));
        }
    }
    template <typename Update>
    void in_parallel(Update update) const {
        Concurrency::parallel_for_each(list.begin(), list.end(), [update](int n) {
            if (is_prime(n)) update(static_cast<std::uint64_t>(n));
        });
    }
};

// Atomics only so that every update goes to memory (a plain total the
// compiler would keep in a register, and the shared lines would not show).
struct slot {
    // Two 8-byte counters make 16 bytes, so neighbouring threads' slots in a vector can share a
    // 64-byte cache line.
    std::atomic<std::uint64_t> sum{0};
    std::atomic<std::uint64_t> count{0};
};
// The alignment also rounds the size up to 64 bytes, so no two elements of a vector share a
// 64-byte line.
struct alignas(64) padded_slot {
    std::atomic<std::uint64_t> sum{0};
    std::atomic<std::uint64_t> count{0};
};

// The calling thread's slot of `slots`, one per thread of the scheduler.
template <typename Slot>
Slot& own_slot(std::vector<Slot>& slots) {
    const unsigned me = Concurrency::this_worker_number();
    // With 4 slots the valid numbers are 0 to 3; a larger one would write past the end of the
    // vector.
    if (me >= slots.size()) throw std::logic_error("a thread of another scheduler ran the loop");
    return slots[me];
}

// Each update a relaxed load and a separate relaxed store of the thread's own
// slot: nobody else writes it, so no update is lost.
template <bool sums, typename Slot>
void add_to_slot(Slot& s, std::uint64_t value) {
    if constexpr (sums) {
        s.sum.store(s.sum.load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
    }
    s.count.store(s.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

template <typename Loop, typename Slot>
tally run_in_slots(const Loop& loop) {
    // Sized once before the loop and never grown: atomics cannot be moved, and the threads hold
    // references into the vector.
    std::vector<Slot> slots(Concurrency::CurrentScheduler::Get()->concurrency());
    loop.in_parallel(
        [&slots](std::uint64_t value) { add_to_slot<Loop::sums>(own_slot(slots), value); });
    tally total;
    // Relaxed loads are enough here because the updates have ended once in_parallel returns.
    for (const Slot& s : slots) {
        total.sum += s.sum.load(std::memory_order_relaxed);
        total.count += s.count.load(std::memory_order_relaxed);
    }
    return total;
}

template <typename Loop>
tally run_way(const Loop& loop, contrast_way way) {
    constexpr bool sums = Loop::sums;
    switch (way) {
    case contrast_way::load_then_store: {
        std::atomic<std::uint64_t> sum{0};
        std::atomic<std::uint64_t> count{0};
        loop.in_parallel([&](std::uint64_t value) {
            if constexpr (sums) {
                // Load and store are separate steps on a total all threads share: two threads can
                // both read 5 and both store 6, so the tally may fall short of the serial one. The
                // atomics keep this from being a data race in the language's sense.
                sum.store(sum.load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
            }
            count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        });
        return {sum.load(), count.load()};
    }
    case contrast_way::fetch_add: {
        std::atomic<std::uint64_t> sum{0};
        std::atomic<std::uint64_t> count{0};
        loop.in_parallel([&](std::uint64_t value) {
            // Each fetch_add is indivisible, so neither total loses an update. The two are not
            // updated as a pair, which does not matter as they are read only after the loop.
            if constexpr (sums) sum.fetch_add(value);
            count.fetch_add(1);
        });
        return {sum.load(), count.load()};
    }
    case contrast_way::mutex_per_update: {
        std::mutex lock;
        tally total;
        loop.in_parallel([&lock, &total](std::uint64_t value) {
            // One lock covers both fields, so plain integers suffice, at the price of the threads
            // taking turns for every update.
            const std::lock_guard held(lock);
            if constexpr (sums) total.sum += value;
            ++total.count;
        });
        return total;
    }
    case contrast_way::packed_slots:
        return run_in_slots<Loop, slot>(loop);
    case contrast_way::padded_slots:
        return run_in_slots<Loop, padded_slot>(loop);
    case contrast_way::combinable_totals: {
        Concurrency::combinable<tally> totals;
        loop.in_parallel([&totals](std::uint64_t value) {
            // Looked up anew for every value, so this way's cost includes one local() call per
            // update.
            tally& mine = totals.local();
            if constexpr (sums) mine.sum += value;
            ++mine.count;
        });
        return totals.combine([](const tally& a, const tally& b) {
            return tally{a.sum + b.sum, a.count + b.count};
        });
    }
    }
    // Reached only by a value with no case above, since each case returns.
    throw std::invalid_argument("no such way");
}

class sum_contrast final : public contrast_loop {
public:
    explicit sum_contrast(std::uint64_t n) : loop_{n} {}

    // Has to agree with the sums constant of the loop type, which decides whether run_way fills in
    // the sum.
    [[nodiscard]] bool sums() const override { return true; }
    [[nodiscard]] std::string left_out() const override {
        return "Option 1's lists would need a lock or per-thread storage to be shared, so each "
               "way adds up only the sum and the count.";
    }
    [[nodiscard]] tally run_serially() const override {
        tally total;
        loop_.serially([&total](std::uint64_t value) {
            total.sum += value;
            ++total.count;
        });
        return total;
    }
    [[nodiscard]] tally run(contrast_way way) const override { return run_way(loop_, way); }

private:
    multiples_of_seven loop_;
};

class prime_contrast final : public contrast_loop {
public:
    // loop_ is already bound to list_ when this body runs, and sees the filled list through its
    // reference.
    prime_contrast() { fill_shuffled(list_); }

    [[nodiscard]] bool sums() const override { return false; }
    [[nodiscard]] std::string left_out() const override { return {}; }
    [[nodiscard]] tally run_serially() const override {
        tally total;
        loop_.serially([&total](std::uint64_t) { ++total.count; });
        return total;
    }
    [[nodiscard]] tally run(contrast_way way) const override { return run_way(loop_, way); }

private:
    std::vector<int> list_;
    // Refers to this object's own list_, so a memberwise copy would go on reading the list of the
    // object it was copied from.
    passing_primes loop_{list_};
};

}  // namespace

std::span<const contrast_way> contrast_ways() { return ways; }

const char* contrast_way_name(contrast_way way) {
    switch (way) {
    case contrast_way::load_then_store:
        return "one shared total, a load then a store";
    case contrast_way::fetch_add:
        return "one std::atomic total, fetch_add";
    case contrast_way::mutex_per_update:
        return "one total, a std::mutex per update";
    case contrast_way::packed_slots:
        return "a slot per thread, side by side";
    case contrast_way::padded_slots:
        return "a slot per thread, own cache line";
    case contrast_way::combinable_totals:
        return "combinable, the lesson's way";
    }
    // Unlike run_way, which throws, an unknown way gets a placeholder label here.
    return "?";
}

std::unique_ptr<contrast_loop> contrast_sum_of_numbers(std::uint64_t n) {
    return std::make_unique<sum_contrast>(n);
}

std::unique_ptr<contrast_loop> contrast_find_primes() { return std::make_unique<prime_contrast>(); }
