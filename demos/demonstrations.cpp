/*
 * Keeps one constant row per demonstration, through which callers reach its dialogue, its runs and
 * its headings by plain function pointers. One function hands out the whole table and the other
 * searches it by option number; both give views into the static array, so nothing is copied or
 * freed. Lambdas without captures fit functions of other signatures to the row's pointer types,
 * dropping the arguments a demonstration has no use for.
 */
#include "demos/demonstrations.h"

#include <cstdint>
#include <memory>
#include <string>

#include "demos/contrast.h"
#include "demos/demos.h"
#include "demos/kernels.h"

namespace {

// The order must match that of the functions even_odd_prime_items::run_in_parallel passes to
// parallel_invoke, since the names carry no other link to them. The row's span only refers to this
// array, which therefore has to outlive the table's users.
constexpr const char* even_odd_prime_tasks[] = {"even_task", "odd_task", "prime_task"};

const demonstration table[] = {
    {
        .option = 1,
        .menu_lines = "\n\t1. Sum of numbers in Parallel\n\t   (parallel_for, combinable).",
        .summary = "sum of numbers",
        .takes_number = true,
        .dialogue = [] { sum_of_numbers(); },
        .run_alone = [](std::uint64_t number) { sum_of_numbers(number); },
        .pattern = "parallel_for",
        .first_index = 1,
        .tasks = {},
        .share_unit = "indices",
        .title =
            [](std::uint64_t n) { return "the multiples of seven from 1 to " + std::to_string(n); },
        .repeat = repeat_sum_of_numbers,
        .contrast = contrast_sum_of_numbers,
    },
    {
        .option = 2,
        .menu_lines =
            "\n\t2. Find primes from vector in Parallel\n\t   (parallel_for_each, combinable).",
        .summary = "find primes",
        .takes_number = false,
        .dialogue = find_primes,
        .run_alone = [](std::uint64_t) { find_primes(); },
        .pattern = "parallel_for_each",
        .first_index = 0,
        .tasks = {},
        .share_unit = "numbers",
        .title =
            [](std::uint64_t) {
                // Takes the size from the constant that fill_shuffled uses, so the heading follows
                // the list if the size changes.
                return "the numbers of a shuffled list of 1 to " + std::to_string(prime_list_size) +
                       " that pass the prime test";
            },
        .repeat = [](std::uint64_t, unsigned) { return repeat_find_primes(); },
        .contrast = [](std::uint64_t) { return contrast_find_primes(); },
    },
    {
        .option = 3,
        .menu_lines = "\n\t3. Find even, odd and primes \n\t   (parallel_invoke).",
        .summary = "even, odd and primes",
        .takes_number = false,
        .dialogue = even_odd_primes,
        .run_alone = [](std::uint64_t) { even_odd_primes(); },
        .pattern = "parallel_invoke",
        .first_index = 0,
        .tasks = even_odd_prime_tasks,
        .share_unit = nullptr,
        .title = [](std::uint64_t) { return std::string("even, odd and primes as three tasks"); },
        .repeat = [](std::uint64_t, unsigned) { return repeat_even_odd_primes(); },
        .contrast = nullptr,
    },
};

}  // namespace

// The span takes its length from the array, so a new row is counted without further change.
std::span<const demonstration> demonstrations() { return table; }

// Compares the rows in turn: option 3 passes the first two and returns the third, while 0 or 4
// matches none and gives null, which the caller must test for.
const demonstration* find_demonstration(int option) {
    for (const demonstration& d : table) {
        if (d.option == option) return &d;
    }
    return nullptr;
}
