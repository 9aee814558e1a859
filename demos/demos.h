// The three demonstrations the menu offers and the prime test two of them
// share. Each demonstration does its own console dialogue, runs its
// computation serially and then in parallel, and returns when all is done.
#pragma once

#include <cstdint>

// Option 1: the sum and count of the multiples of seven from 1 to a number typed.
void sum_of_numbers();

// Option 1 for n, without asking for it (the command line's --number).
void sum_of_numbers(std::uint64_t n);

// Option 2: the numbers of a shuffled list of 1 to 500,000 that pass is_prime.
void find_primes();

// Option 3: even and odd sums and texts up to 5,000,000 and the texts of the
// numbers up to 500,000 that pass is_prime, as three tasks.
void even_odd_primes();

// Trial division by the odd numbers from 3 up to the single-precision square
// root. Deliberately no test for 2: 1, 2 and even numbers without an odd
// divisor pass too (88,561 of 1 to 500,000). False for n below 1.
bool is_prime(int n);

// A check sum_of_numbers makes of its number before either run, with the
// threads its parallel run will have, which may throw to refuse it: the
// program checks there that both runs' lists fit in memory. --scaling's runs
// make it too, with the most threads they will have. None until one is set;
// set it before any demonstration runs.
using number_check = void (*)(std::uint64_t n, unsigned threads);
void check_sum_numbers_with(number_check check) noexcept;

// Called, when set, just before a demonstration reads its parallel run's start
// tick (with true) and just after it reads the end tick (with false), so that
// what it does falls outside the time the demonstration prints: the program
// reads the threads' CPU clocks there for --report. None until one is set; set
// it before any demonstration runs.
using parallel_run_watch = void (*)(bool starting);
void watch_parallel_runs_with(parallel_run_watch watch) noexcept;
