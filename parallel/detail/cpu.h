// What the runtime needs from the processor itself: a cheap tick counter to
// size pieces by, and a hint for spin loops. Everything architecture-specific
// in the runtime is here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace Concurrency::detail {

// A piece (what a thread runs between two looks at its lane) aims at
// piece_ticks of ticks(), about 13 us: long enough that taking it and the two
// clock readings around it cost little beside the work, short enough that a
// thread slowed or preempted in the middle of one holds back little of the call.
//
// cpu_relax() goes in every turn of a spin loop: a short pause that leaves the
// core to its other hardware thread, if it has one, and slows the polling of a
// shared cache line. It never makes a system call: an idle worker spins a
// millisecond at a time.

#if defined(__x86_64__) || defined(__i386__)

// The time-stamp counter; 32768 ticks are about 13 us at 2.4 GHz. Its rate,
// the processor's nominal clock, is nowhere for a program to read (only some
// processors report it, and virtual machines seldom pass that on), so a
// constant stands: over 1.5 to 4 GHz it aims at 8 to 22 us, within which the
// cost of a piece's bookkeeping stays small. The Arm counter below states its
// rate, which varies from system to system by up to fifty times.
inline std::uint64_t ticks() noexcept { return __rdtsc(); }
inline constexpr std::uint64_t piece_ticks = 32'768;

inline void cpu_relax() noexcept { __builtin_ia32_pause(); }

#elif defined(__aarch64__)

// The generic timer's virtual count, readable from user space on Linux.
inline std::uint64_t ticks() noexcept {
    std::uint64_t count;
    __asm__ __volatile__("mrs %0, cntvct_el0" : "=r"(count));
    return count;
}

inline std::uint64_t tick_frequency() noexcept {
    std::uint64_t hertz;
    __asm__ __volatile__("mrs %0, cntfrq_el0" : "=r"(hertz));
    return hertz;
}

// The counter runs at a fixed rate that differs between systems (1 GHz is
// the rule from Armv8.6 on, so it stands in when firmware left the register
// unset). Set before main: a call made from another file's static
// initialiser may still read 0 and then run one grain per piece, slower but right.
inline const std::uint64_t piece_ticks = [] {
    const std::uint64_t hertz = tick_frequency();
    return (hertz != 0 ? hertz : 1'000'000'000) * 13 / 1'000'000;
}();

// isb rather than yield: yield only hints at a thread sharing the core, which
// most Arm cores have none of and retire as a no-op, so the loop would poll
// flat out; isb waits for the pipeline to drain, a short real pause like x86's.
inline void cpu_relax() noexcept { __asm__ __volatile__("isb" ::: "memory"); }

#else

inline std::uint64_t ticks() noexcept {
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}
inline constexpr std::uint64_t piece_ticks = 13'000;  // nanoseconds

// Only keeps the compiler from folding the loop; the polled load does the rest.
inline void cpu_relax() noexcept { std::atomic_signal_fence(std::memory_order_seq_cst); }

#endif

}  // namespace Concurrency::detail
