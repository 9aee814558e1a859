#include "detail/thread_identity.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <new>
#include <vector>

namespace Concurrency::detail {
namespace {

// Indices of ended threads, handed out again so that slot tables stay as
// small as the number of threads alive at once; the value caches of the
// threads alive, for a combinable that goes to clear its position in; and the
// positions free. Never destroyed: threads may still end (and give back their
// index) while statics are torn down.
struct index_registry {
    std::mutex mutex;
    std::vector<std::uint32_t> free;
    std::uint32_t next = 0;
    std::vector<void**> caches;
    std::uint64_t positions_taken = 0;  // one bit per cache position
};
static_assert(cache_positions <= 64, "positions_taken has a bit per position");

index_registry& registry() {
    static auto* r = new index_registry;
    return *r;
}

std::atomic<std::uint64_t> serials{0};

struct identity_holder {
    thread_identity identity{};

    identity_holder() {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        if (r.free.empty()) {
            identity.index = r.next++;
        } else {
            identity.index = r.free.back();
            r.free.pop_back();
        }
        identity.serial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
        r.caches.push_back(local_values);
    }

    ~identity_holder() {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        // This thread's cache goes with it; nobody clears it from now on.
        r.caches.erase(std::find(r.caches.begin(), r.caches.end(), local_values));
        try {
            r.free.push_back(identity.index);
        } catch (const std::bad_alloc&) {
            // the index is not reused; nothing else depends on it
        }
    }

    identity_holder(const identity_holder&) = delete;
    identity_holder& operator=(const identity_holder&) = delete;
};

}  // namespace

const thread_identity& this_thread_identity() {
    thread_local identity_holder holder;
    return holder.identity;
}

std::size_t claim_cache_position() noexcept {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (~r.positions_taken == 0) return no_position;
    const auto position = static_cast<std::size_t>(std::countr_one(r.positions_taken));
    r.positions_taken |= std::uint64_t{1} << position;
    return position;
}

void release_cache_position(std::size_t position) noexcept {
    if (position == no_position) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Each thread reads only the positions of combinables it uses, and none
    // uses this one any more, so clearing another thread's entry races with
    // nothing; the mutex orders it before the position's next owner.
    for (void** cache : r.caches) cache[position] = nullptr;
    r.positions_taken &= ~(std::uint64_t{1} << position);
}

}  // namespace Concurrency::detail
