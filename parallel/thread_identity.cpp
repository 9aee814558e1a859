// The registry of threads and cache positions. It takes no lock that fork()
// could leave held in a child, and needs no destructor of its own, neither
// for itself nor for a thread's record: a thread keeps its identity, and its
// values stay found, for as long as any of its code runs, its thread_local
// destructors and the process's exit handlers included.
#include "detail/thread_identity.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <pthread.h>

namespace Concurrency::detail {

thread_local constinit void* local_values[cache_positions + 2] = {};

namespace {

// What the registry holds of a thread, in the thread's own storage.
struct thread_record {
    thread_identity identity{0, 0};  // serial 0 until the thread enrolls
    void** cache = nullptr;          // its local_values
    thread_record* next = nullptr;   // in the registry's list
    int ends = 0;                    // times its end was seen
};

thread_local constinit thread_record this_thread;

// Constant-initialised, so that a static's initialiser may use it before any
// code of this file has run, and never destroyed, so that threads may still
// end (and leave the list) while statics are torn down.
struct registry {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    // Every enrolled thread, by increasing index: a new thread takes the
    // smallest index free, so that slot tables stay as small as the number
    // of threads alive at once.
    thread_record* threads = nullptr;
    std::uint64_t positions_taken = 0;  // one bit per cache position
    pthread_key_t end_key = 0;          // its destructor sees each thread end
    bool end_key_made = false;
};
static_assert(cache_positions <= 64, "positions_taken has a bit per position");

constinit registry the_registry;
std::atomic<std::uint64_t> serials{0};

class registry_lock {
public:
    registry_lock() noexcept { pthread_mutex_lock(&the_registry.mutex); }
    ~registry_lock() { pthread_mutex_unlock(&the_registry.mutex); }
    registry_lock(const registry_lock&) = delete;
    registry_lock& operator=(const registry_lock&) = delete;
};

[[noreturn]] void refuse(const char* why) {
    std::fprintf(stderr, "parallel: %s\n", why);
    std::abort();
}

// The destructor of the end key: runs as a thread ends, after the destructors
// of its thread_local objects (which may still use combinables). It does not
// run for the thread that calls exit(), whose identity then lasts to the end.
// A thread that uses a combinable again later (from the destructor of another
// thread-specific key) enrolls again, and is seen to end again.
void thread_ended(void* record) {
    auto& me = *static_cast<thread_record*>(record);
    {
        const registry_lock hold;
        for (thread_record** at = &the_registry.threads; *at != nullptr; at = &(*at)->next) {
            if (*at == &me) {
                *at = me.next;
                break;
            }
        }
    }
    std::fill(std::begin(local_values), std::end(local_values), nullptr);
    me.identity.serial = 0;
    ++me.ends;
}

void enroll(thread_record& me) {
    // The system calls the key's destructor only so many times over.
    if (me.ends >= PTHREAD_DESTRUCTOR_ITERATIONS) {
        refuse("a combinable was used by a thread after its end");
    }
    registry& r = the_registry;
    if (local_values[cache_owner] != nullptr && local_values[cache_owner] != &r) {
        refuse(
            "two copies of the runtime in this process share one thread's cache: a shared "
            "library bound to another copy's variables but not to its functions "
            "(-Bsymbolic-functions?)");
    }
    {
        const registry_lock hold;
        if (!r.end_key_made) {
            if (pthread_key_create(&r.end_key, thread_ended) != 0) {
                refuse("no thread-specific data key is left for combinable");
            }
            r.end_key_made = true;
        }
        std::uint32_t index = 0;
        thread_record** at = &r.threads;
        for (; *at != nullptr && (*at)->identity.index == index; at = &(*at)->next) ++index;
        me.next = *at;
        *at = &me;
        me.identity = {index, serials.fetch_add(1, std::memory_order_relaxed) + 1};
        me.cache = local_values;
        local_values[cache_owner] = &r;
    }
    if (pthread_setspecific(r.end_key, &me) != 0) refuse("thread-specific data cannot be set");
}

// fork() takes the lock first, so that the child has it free; the child has
// only the thread that forked.
void lock_for_fork() { pthread_mutex_lock(&the_registry.mutex); }
void unlock_after_fork() { pthread_mutex_unlock(&the_registry.mutex); }
void only_this_thread_in_child() {
    the_registry.threads = this_thread.identity.serial != 0 ? &this_thread : nullptr;
    this_thread.next = nullptr;
    pthread_mutex_unlock(&the_registry.mutex);
}
[[maybe_unused]] const int fork_handlers =
    pthread_atfork(lock_for_fork, unlock_after_fork, only_this_thread_in_child);

}  // namespace

const thread_identity& this_thread_identity() {
    thread_record& me = this_thread;
    if (me.identity.serial == 0) [[unlikely]]
        enroll(me);
    return me.identity;
}

std::size_t claim_cache_position() noexcept {
    const registry_lock hold;
    std::uint64_t& taken = the_registry.positions_taken;
    if (~taken == 0) return no_position;
    const auto position = static_cast<std::size_t>(std::countr_one(taken));
    taken |= std::uint64_t{1} << position;
    return position;
}

namespace {

// Under the registry's lock.
void empty_in_every_cache(std::size_t position) noexcept {
    // Each thread reads only the positions of combinables it uses, and none
    // uses this one meanwhile, so clearing another thread's entry races with
    // nothing; the lock orders it before the position's next owner.
    for (thread_record* t = the_registry.threads; t != nullptr; t = t->next) {
        t->cache[position] = nullptr;
    }
}

}  // namespace

void release_cache_position(std::size_t position) noexcept {
    if (position == no_position) return;
    const registry_lock hold;
    empty_in_every_cache(position);
    the_registry.positions_taken &= ~(std::uint64_t{1} << position);
}

void forget_cached_values(std::size_t position) noexcept {
    if (position == no_position) return;
    const registry_lock hold;
    empty_in_every_cache(position);
}

}  // namespace Concurrency::detail
