// What combinable keeps for each thread: a number that indexes its values,
// and a cache of where its own values are. Defined in thread_identity.cpp.
//
// A shared library that links the runtime carries a copy of it. Copies loaded
// apart (dlopen's default) each keep their own threads, caches and registry,
// and each is right on its own; where the dynamic linker binds the copies to
// one another's names (RTLD_GLOBAL, a program that exports its own), they
// all use the first, as one runtime. The thread's cache says which copy fills
// it, so that copies bound to each other only in part (by
// -Bsymbolic-functions, say) are refused with a message, never left to mix
// each other's values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Concurrency::detail {

// A thread's dense index (reused after the thread ends) and its serial
// (never reused), which tells a value of a dead thread from one's own.
struct thread_identity {
    std::uint32_t index;
    std::uint64_t serial;
};
const thread_identity& this_thread_identity();

// Each thread keeps, at a position that each live combinable owns, where its
// own value of that combinable is: local() on a thread that has its value is
// then one load from the combinable and one from the thread's cache. A
// combinable clears its position in every thread's cache when it goes, before
// it gives the position back, so an entry never points at a value that is gone
// and needs no key. Combinables beyond cache_positions live at once get no
// position (no_position, whose entry stays empty) and find their values the
// slow way. The entry after it names the copy of the runtime that fills the
// cache. Not an inline variable, which a compiler may make one symbol for the
// whole process, shared by copies that share nothing else.
inline constexpr std::size_t cache_positions = 64;
inline constexpr std::size_t no_position = cache_positions;
inline constexpr std::size_t cache_owner = cache_positions + 1;
extern thread_local constinit void* local_values[cache_positions + 2];

// A free position, or no_position when all are taken.
std::size_t claim_cache_position() noexcept;
// Empties `position` in every live thread's cache and frees it.
void release_cache_position(std::size_t position) noexcept;
// Empties `position` in every live thread's cache and keeps it: for a
// combinable whose values go while it stays.
void forget_cached_values(std::size_t position) noexcept;

}  // namespace Concurrency::detail
