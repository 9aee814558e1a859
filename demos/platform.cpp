/*
 * Supplies the clock readings, number texts and watch calls that the demonstrations use around and
 * inside their timed runs.
 */
#include "demos/platform.h"

#include "demos/demos.h"

#include <charconv>
#include <chrono>

namespace {

parallel_run_watch run_watch = nullptr;

}  // namespace

void watch_parallel_runs_with(parallel_run_watch watch) noexcept { run_watch = watch; }

void tell_parallel_run_watch(bool starting) {
    if (run_watch != nullptr) run_watch(starting);
}

// Keeps the low 32 bits, so differences survive a wrap: from 4,294,967,290 to 10 is 16 ms.
std::uint32_t GetTickCount() {
    const auto since_start = std::chrono::steady_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count();
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

std::size_t format_decimal(char (&buffer)[64], int value) noexcept {
    // to_chars gives the digits of "%d" at a fraction of a formatted print's cost.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer - 1, value);
    *result.ptr = '\0';
    // The length leaves out the closing zero: -120 gives 4.
    return static_cast<std::size_t>(result.ptr - buffer);
}
