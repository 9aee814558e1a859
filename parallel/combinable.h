// combinable<T>: one value per thread, combined once the parallel work is done.
//
// Any thread may call local(), workers or not, for as long as it runs code:
// in its thread_local destructors too, and in the process's exit handlers
// and the destructors of statics. A thread's value is made by the initializer
// at that thread's first local(), lives until the combinable is destroyed,
// and sits on cache lines of its own. combine() and combine_each() must not
// overlap a parallel call that still writes the values. No operation takes a
// lock that fork() could leave held in a child.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <utility>

#include "detail/language.h"
#include "detail/thread_identity.h"

namespace Concurrency {

template <typename T>
class combinable {
public:
    // Values start as T().
    combinable() : combinable([] { return T(); }) {}

    // Values start as init(), called on the thread that will own the value.
    template <typename Init>
    explicit combinable(Init init) : init_(std::move(init)) {}

    ~combinable();

    combinable(const combinable&) = delete;
    combinable& operator=(const combinable&) = delete;

    // The calling thread's own value, made by the initializer on its first call.
    // A thread that already has its value gets it without a lock or a search.
    T& local();

    // op(op(v1, v2), v3)... over every thread's value, in no set order;
    // init() when no thread has made one.
    template <typename BinaryOp>
    [[nodiscard]] T combine(BinaryOp op) const;

    // f(value) once for each thread's value; never when no thread has made one.
    template <typename Function>
    void combine_each(Function f) const;

private:
    // A cache line or more of its own, as T's alignment asks.
    struct alignas(alignof(T) > 64 ? alignof(T) : 64) node {
        T value;
        std::uint64_t owner;  // serial of the thread that made it
        node* next;
    };

    T& local_slow();
    node*& slot(std::uint32_t thread_index);

    // Threads are numbered densely; thread t's value is found at slots
    // segments_[s][t - first index of s], a segment of 64 << s slots made on
    // demand, so that no lookup hashes and nothing takes a lock.
    static constexpr unsigned segment_count = 26;

    std::function<T()> init_;
    // Where this combinable's values are in each thread's cache.
    const std::size_t position_ = detail::claim_cache_position();

    std::atomic<node**> segments_[segment_count] = {};
    // Every value, newest first: a new one is pushed by a compare and swap
    // (release), and combine reads the list from an acquire load.
    std::atomic<node*> values_{nullptr};
};

// ---------------------------------------------------------------------------

template <typename T>
combinable<T>::~combinable() {
    detail::release_cache_position(position_);
    for (node* n = values_.load(std::memory_order_relaxed); n != nullptr;) {
        node* next = n->next;
        delete n;
        n = next;
    }
    for (auto& segment : segments_) delete[] segment.load(std::memory_order_relaxed);
}

template <typename T>
inline T& combinable<T>::local() {
    if (void* mine = detail::local_values[position_]) [[likely]]
        return *static_cast<T*>(mine);
    return local_slow();
}

template <typename T>
typename combinable<T>::node*& combinable<T>::slot(std::uint32_t thread_index) {
    const std::uint64_t group = std::uint64_t{thread_index} / 64 + 1;
    const unsigned s = static_cast<unsigned>(std::bit_width(group)) - 1;
    const std::uint64_t offset = thread_index - 64 * ((std::uint64_t{1} << s) - 1);
    node** segment = segments_[s].load(std::memory_order_acquire);
    if (segment == nullptr) {
        // Threads that race to make it keep the first one made.
        node** made = new node*[std::size_t{64} << s]();
        if (segments_[s].compare_exchange_strong(segment, made, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
            segment = made;
        } else {
            delete[] made;
        }
    }
    // Only the thread with this index reads or writes this slot.
    return segment[offset];
}

template <typename T>
[[gnu::noinline, gnu::cold]] T& combinable<T>::local_slow() {
    const detail::thread_identity& me = detail::this_thread_identity();
    node*& mine = slot(me.index);
    if (mine == nullptr || mine->owner != me.serial) {
        // A first value for this thread (the slot may hold one of a thread
        // that ended; that value stays and is still combined).
        node* made = new node{init_(), me.serial, values_.load(std::memory_order_relaxed)};
        while (!values_.compare_exchange_weak(made->next, made, std::memory_order_release,
                                              std::memory_order_relaxed)) {
        }
        mine = made;
    }
    if (position_ != detail::no_position) detail::local_values[position_] = &mine->value;
    return mine->value;
}

template <typename T>
template <typename BinaryOp>
T combinable<T>::combine(BinaryOp op) const {
    const node* first = values_.load(std::memory_order_acquire);
    if (first == nullptr) return init_();
    T result = first->value;
    for (const node* n = first->next; n != nullptr; n = n->next) result = op(result, n->value);
    return result;
}

template <typename T>
template <typename Function>
void combinable<T>::combine_each(Function f) const {
    for (node* n = values_.load(std::memory_order_acquire); n != nullptr; n = n->next) f(n->value);
}

}  // namespace Concurrency
