#include <iostream>
#include <new>
#include <stdexcept>

#include "demos/demos.h"
#include "demos/memory_guard.h"
#include "parallel/parallel.h"

namespace {

// Runs the chosen demonstration; false when it could not be carried out for
// lack of memory. By the time a failure arrives here every list the
// demonstration held has been released, so there is memory to say so.
bool run_option(int option) {
    try {
        switch (option) {
        case 1:
            sum_of_numbers();
            break;
        case 2:
            find_primes();
            break;
        case 3:
            even_odd_primes();
            break;
        default:
            std::wcout << "\n**Not valid option...\n";
            break;
        }
        return true;
    } catch (const number_too_large&) {
        std::wcout << "\n**The number is too large for this machine's memory.\n";
    } catch (const std::bad_alloc&) {
        std::wcout << "\n**The machine ran out of memory; the demonstration was stopped.\n";
    } catch (const std::length_error&) {
        std::wcout << "\n**The machine ran out of memory; the demonstration was stopped.\n";
    }
    return false;
}

}  // namespace

int main() {
    fit_allocator_to_address_limit();
    Concurrency::CurrentScheduler::Get();

    std::wcout
        << "Sample Console Application to demonstrate Concurrency Runtime."
        << "\nPlease select one of the options:\n"
        << "\n\t1. Sum of numbers in Parallel\n\t   (parallel_for, combinable)."
        << "\n\t2. Find primes from vector in Parallel\n\t   (parallel_for_each, combinable)."
        << "\n\t3. Find even, odd and primes \n\t   (parallel_invoke)."
        << "\n\n -- Your option: ";

    int option = 0;  // stays 0, not valid, when the read fails
    std::wcin >> option;
    const bool done = run_option(option);

    std::wcout << "\n ** Done. Press Enter to exit";
    std::wcin.ignore(80, L'\n');
    std::wcin.get();
    return done ? 0 : 1;
}
