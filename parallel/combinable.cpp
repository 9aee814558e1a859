#include "parallel/combinable.h"

#include <vector>

namespace Concurrency::detail {
namespace {

// Indices of ended threads, handed out again so that slot tables stay as
// small as the number of threads alive at once. Never destroyed: threads may
// still end (and give back their index) while statics are torn down.
struct index_registry {
    std::mutex mutex;
    std::vector<std::uint32_t> free;
    std::uint32_t next = 0;
};

index_registry& registry() {
    static auto* r = new index_registry;
    return *r;
}

std::atomic<std::uint64_t> serials{0};
std::atomic<std::uint64_t> combinable_ids{0};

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
    }

    ~identity_holder() {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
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

std::uint64_t next_combinable_id() noexcept {
    return combinable_ids.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace Concurrency::detail
