#include <iostream>
#include <new>
#include <stdexcept>

#include "demos/demos.h"
#include "demos/memory_guard.h"
#include "parallel/parallel.h"

namespace {

constexpr const char* out_of_memory =
    "\n**The machine ran out of memory; the demonstration was stopped.\n";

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
        std::wcout << out_of_memory;
    } catch (const std::length_error&) {  // a list past the largest size a vector may have
        std::wcout << out_of_memory;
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
    // Output that could not be written (a full disk, a closed pipe) is a
    // failure, as for any console tool.
    std::wcout.flush();
    return done && std::wcout ? 0 : 1;
}
