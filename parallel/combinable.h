// combinable<T>: one value per thread, combined once the parallel work is done.
//
// Any thread may call local(), workers or not, for as long as it runs code:
// in its thread_local destructors too, and in the process's exit handlers
// and the destructors of statics. A thread's value is made by the initializer
// at that thread's first local(), lives until the combinable is cleared or
// destroyed, and sits on cache lines of its own. combine(), combine_each(),
// clear(), copying, moving and assigning must not overlap a parallel call that
// still uses the values. No operation takes a lock that fork() could leave
// held in a child.
//
// A combinable is a value: a copy holds a copy of every thread's value (and
// of the initializer), each still the value of the thread that made it; a
// move takes the values and leaves the source empty, with its initializer,
// ready for use. So combinables can be returned from functions and kept in
// containers.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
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
    explicit combinable(Init init);

    // Every thread's value copied, each still that thread's own.
    combinable(const combinable& other) requires std::copy_constructible<T>;
    // Takes the values; `other` is left empty, keeping its initializer.
    combinable(combinable&& other) noexcept;
    combinable& operator=(const combinable& other) requires std::copy_constructible<T>;
    combinable& operator=(combinable&& other) noexcept;

    ~combinable();

    // The calling thread's own value, made by the initializer on its first call.
    // A thread that already has its value gets it without a lock or a search.
    T& local();

    // local(), and whether the calling thread had its value already (false
    // when this call made it).
    T& local(bool& exists);

    // Drops every thread's value; each thread's next local() makes a new one.
    void clear() noexcept;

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
        std::uint32_t index;  // and its index then, which finds the node's slot
        node* next;
    };

    struct initializer_only {};
    // A combinable with no values and a copy of other's initializer.
    combinable(const combinable& other, initializer_only);

    T& local_slow(bool& exists);
    node*& slot(std::uint32_t thread_index);
    // Frees every value and empties the slots; the caches must hold none of them.
    void drop_values() noexcept;
    // What the destructor does: gives back the position and frees everything.
    void destroy() noexcept;

    // Threads are numbered densely; thread t's value is found at slots
    // segments_[s][t - first index of s], a segment of 64 << s slots made on
    // demand, so that no lookup hashes and nothing takes a lock.
    static constexpr unsigned segment_count = 26;

    T make_value() const { return function_ != nullptr ? function_() : (*object_)(); }

    // The initializer: a function or a lambda that captures nothing as a
    // pointer, so that making a combinable allocates nothing (a child of
    // fork() may make one where allocating is not safe); anything else in a
    // box that a combinable shares with the one it was moved from, so that a
    // move neither allocates nor leaves the source without one. A copy has a
    // box of its own.
    T (*function_)() = nullptr;
    std::shared_ptr<std::function<T()>> object_;
    // Where this combinable's values are in each thread's cache. A move hands
    // it to the destination with the values, whose cached addresses stay
    // right, and gives the source a fresh one.
    std::size_t position_ = detail::claim_cache_position();

    std::atomic<node**> segments_[segment_count] = {};
    // Every value, newest first: a new one is pushed by a compare and swap
    // (release), and combine reads the list from an acquire load.
    std::atomic<node*> values_{nullptr};
};

// ---------------------------------------------------------------------------

template <typename T>
template <typename Init>
combinable<T>::combinable(Init init) {
    if constexpr (std::is_convertible_v<Init, T (*)()>) {
        function_ = init;
    } else {
        object_ = std::make_shared<std::function<T()>>(std::move(init));
    }
}

template <typename T>
combinable<T>::combinable(const combinable& other, initializer_only)
    : function_(other.function_),
      object_(other.object_ != nullptr ? std::make_shared<std::function<T()>>(*other.object_)
                                       : nullptr) {}

// Without a try, which a program built without exceptions could not compile:
// once the constructor it delegates to has returned, the object is whole,
// and a copy that throws leaves the destructor to free those made before it.
template <typename T>
combinable<T>::combinable(const combinable& other) requires std::copy_constructible<T>
    : combinable(other, initializer_only{}) {
    // Copies kept in the source's order, newest first; the first copy met
    // for an index is the one its slot held.
    node* last = nullptr;
    for (const node* n = other.values_.load(std::memory_order_acquire); n != nullptr; n = n->next) {
        node*& at = slot(n->index);
        node* made = new node{n->value, n->owner, n->index, nullptr};
        if (last == nullptr) {
            values_.store(made, std::memory_order_release);
        } else {
            last->next = made;
        }
        last = made;
        if (at == nullptr) at = made;
    }
}

template <typename T>
combinable<T>::combinable(combinable&& other) noexcept
    : function_(other.function_),
      object_(other.object_),
      position_(std::exchange(other.position_, detail::claim_cache_position())) {
    for (unsigned s = 0; s < segment_count; ++s) {
        segments_[s].store(other.segments_[s].exchange(nullptr, std::memory_order_relaxed),
                           std::memory_order_relaxed);
    }
    values_.store(other.values_.exchange(nullptr, std::memory_order_acquire),
                  std::memory_order_release);
}

template <typename T>
combinable<T>& combinable<T>::operator=(
    const combinable& other) requires std::copy_constructible<T> {
    if (this != &other) *this = combinable(other);
    return *this;
}

template <typename T>
combinable<T>& combinable<T>::operator=(combinable&& other) noexcept {
    if (this == &other) return *this;
    // This one's values go, and with them its position, cleared in every
    // thread's cache; it takes the source's position with the source's values.
    destroy();
    function_ = other.function_;
    object_ = other.object_;
    position_ = std::exchange(other.position_, detail::claim_cache_position());
    for (unsigned s = 0; s < segment_count; ++s) {
        segments_[s].store(other.segments_[s].exchange(nullptr, std::memory_order_relaxed),
                           std::memory_order_relaxed);
    }
    values_.store(other.values_.exchange(nullptr, std::memory_order_acquire),
                  std::memory_order_release);
    return *this;
}

template <typename T>
combinable<T>::~combinable() {
    destroy();
}

template <typename T>
void combinable<T>::drop_values() noexcept {
    for (node* n = values_.exchange(nullptr, std::memory_order_acquire); n != nullptr;) {
        node* next = n->next;
        delete n;
        n = next;
    }
    for (unsigned s = 0; s < segment_count; ++s) {
        if (node** segment = segments_[s].load(std::memory_order_relaxed)) {
            std::fill_n(segment, std::size_t{64} << s, nullptr);
        }
    }
}

template <typename T>
void combinable<T>::destroy() noexcept {
    detail::release_cache_position(position_);
    for (node* n = values_.load(std::memory_order_relaxed); n != nullptr;) {
        node* next = n->next;
        delete n;
        n = next;
    }
    for (auto& segment : segments_) delete[] segment.load(std::memory_order_relaxed);
}

template <typename T>
void combinable<T>::clear() noexcept {
    // No thread's cache may keep the address of a value that goes.
    detail::forget_cached_values(position_);
    drop_values();
}

template <typename T>
inline T& combinable<T>::local() {
    if (void* mine = detail::local_values[position_]) [[likely]]
        return *static_cast<T*>(mine);
    bool exists = false;
    return local_slow(exists);
}

template <typename T>
inline T& combinable<T>::local(bool& exists) {
    if (void* mine = detail::local_values[position_]) [[likely]] {
        exists = true;
        return *static_cast<T*>(mine);
    }
    return local_slow(exists);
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
[[gnu::noinline, gnu::cold]] T& combinable<T>::local_slow(bool& exists) {
    const detail::thread_identity& me = detail::this_thread_identity();
    node*& mine = slot(me.index);
    exists = mine != nullptr && mine->owner == me.serial;
    if (!exists) {
        // A first value for this thread (the slot may hold one of a thread
        // that ended; that value stays and is still combined).
        node* made =
            new node{make_value(), me.serial, me.index, values_.load(std::memory_order_relaxed)};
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
    if (first == nullptr) return make_value();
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
