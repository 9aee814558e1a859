// parallel_for and parallel_for_each: a loop whose body calls run on the
// threads of the calling thread's scheduler, the caller among them.
//
// The range is split evenly among the threads, or among fewer when the last
// call of the same body showed the work worth fewer (the caller alone below a
// few microseconds); each works through its share from the front in pieces of
// about 13 us, and a thread with nothing left takes half of the largest share
// left, so uneven bodies and slow threads even out. Nothing is allocated,
// locked or counted per body call. Each call returns once every body call has
// finished; what the bodies wrote is then visible to the caller. If a body
// throws, the pieces not yet started are skipped and the first exception is
// rethrown here once no body runs any more.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <iterator>
#include <ranges>
#include <type_traits>
#include <vector>

#include "detail/execute.h"
#include "detail/language.h"

namespace Concurrency {

// What the loops take. A call that breaks one of these is refused where it is
// made, with one error whose notes name the concept it breaks.

// A built-in integer type of at most 64 bits. A class that acts as an integer
// (a wider or checked integer, a wrapped int) is refused, however many
// operators it has: the loops count in 64-bit unsigned arithmetic.
template <typename Index>
concept builtin_integral_index = std::integral<Index> && sizeof(Index) <= sizeof(std::uint64_t);

// A body std::invoke can call through a const reference with the argument:
// a function object whose call operator is const, a function, a member-function
// pointer with the element as its object. Several threads call one body at
// once, so a body that changes itself (a call operator that is not const) is
// refused.
template <typename Function, typename Argument>
concept body_callable_as_const_with = std::invocable<const Function&, Argument>;

// Iterators that may be read more than once: forward iterators, by C++20's
// concept or by their older category. Input iterators are refused, as the
// elements are reached again after the range is walked.
template <typename Iterator>
concept multi_pass_iterator = std::forward_iterator<Iterator> ||
    std::derived_from<typename std::iterator_traits<Iterator>::iterator_category,
                      std::forward_iterator_tag>;

// body(i) once for each i = first, first + step, ... below last; never when
// last <= first. Throws std::invalid_argument when step is not positive. The
// body is anything std::invoke calls: a function object, a function.
// Serial equivalent: for (Index i = first; i < last; i += step) body(i);
template <builtin_integral_index Index, typename Function>
requires body_callable_as_const_with<Function, Index>
void parallel_for(Index first, Index last, Index step, const Function& body);

// parallel_for with step 1.
template <builtin_integral_index Index, typename Function>
requires body_callable_as_const_with<Function, Index>
void parallel_for(Index first, Index last, const Function& body);

// body(element) once for each element of [first, last).
// Serial equivalent: std::for_each(first, last, body);
template <multi_pass_iterator Iterator, typename Function>
requires body_callable_as_const_with<Function, std::iter_reference_t<Iterator>>
void parallel_for_each(Iterator first, Iterator last, const Function& body);

// body(element) once for each element of a forward range: a container, a
// view, anything std::ranges::begin and end take whose elements can be
// reached more than once.
// Serial equivalent: std::ranges::for_each(range, body);
template <std::ranges::forward_range Range, typename Function>
requires body_callable_as_const_with<Function, std::ranges::range_reference_t<Range>>
void parallel_for_each(Range&& range, const Function& body);

// ---------------------------------------------------------------------------

namespace detail {

// A piece works on its own copy of a small body (the runtime may copy it),
// so the compiler can keep what the body refers to in registers instead of
// reloading it after every store the body makes.
template <typename Function>
using piece_body =
    std::conditional_t<std::is_trivially_copyable_v<Function> && sizeof(Function) <= 64,
                       const Function, const Function&>;

template <typename Index, typename Function>
struct index_loop {
    std::uint64_t first;
    std::uint64_t step;
    std::uint64_t longest_run;  // offsets whose indices span less than 2^64
    const Function& body;

    // Index arithmetic is done unsigned, so a signed Index cannot overflow.
    // One loop for every step: a second copy of the body (say for step 1)
    // can exhaust the compiler's inlining budget, and the copy that misses
    // out then calls the body's own callees (a vector's push_back) out of line.
    // The loop counts by the index itself, which saves a counter; a run whose
    // indices would wrap round to its first (a step near 2^64 / count) is cut
    // in two.
    static void run(const void* context, std::uint64_t begin, std::uint64_t end) {
        const auto& loop = *static_cast<const index_loop*>(context);
        piece_body<Function> body = loop.body;
        const std::uint64_t step = loop.step;
        while (begin != end) {
            const std::uint64_t n = std::min(end - begin, loop.longest_run);
            std::uint64_t value = loop.first + begin * step;
            for (const std::uint64_t stop = value + n * step; value != stop; value += step) {
                std::invoke(body, static_cast<Index>(value));
            }
            begin += n;
        }
    }
};

template <typename Iterator, typename Function>
struct element_loop {
    Iterator first;
    const Function& body;

    static void run(const void* context, std::uint64_t begin, std::uint64_t end) {
        const auto& loop = *static_cast<const element_loop*>(context);
        piece_body<Function> body = loop.body;
        Iterator it = loop.first + static_cast<std::iter_difference_t<Iterator>>(begin);
        for (std::uint64_t i = begin; i != end; ++i, ++it) std::invoke(body, *it);
    }
};

// The elements from random-access `first`, count > 0 of them.
template <typename Iterator, typename Function>
void for_each_counted(Iterator first, std::uint64_t count, const Function& body) {
    using loop = element_loop<Iterator, Function>;
    const loop context{first, body};
    execute(&loop::run, &context, count);
}

// Without random access, the elements are indexed through a list of iterators.
template <typename Iterator, typename Sentinel, typename Function>
void for_each_listed(Iterator first, Sentinel last, const Function& body) {
    std::vector<Iterator> positions;
    for (; first != last; ++first) positions.push_back(first);
    if (positions.empty()) return;
    const auto through = [&body](const Iterator& it) { std::invoke(body, *it); };
    for_each_counted(positions.begin(), positions.size(), through);
}

}  // namespace detail

template <builtin_integral_index Index, typename Function>
requires body_callable_as_const_with<Function, Index>
void parallel_for(Index first, Index last, Index step, const Function& body) {
    if constexpr (std::is_function_v<Function>) {
        parallel_for(first, last, step, &body);  // a function, as a pointer to it
    } else {
        if (!(step > Index{0})) detail::throw_step_not_positive();
        if (!(first < last)) return;
        const auto ustep = static_cast<std::uint64_t>(step);
        const std::uint64_t span =
            static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first);
        const std::uint64_t count = span / ustep + (span % ustep != 0 ? 1 : 0);
        if (count == 1) {
            std::invoke(body, first);  // one body call: nothing to share
            return;
        }
        using loop = detail::index_loop<Index, Function>;
        const loop context{static_cast<std::uint64_t>(first), ustep, ~std::uint64_t{0} / ustep,
                           body};
        detail::execute(&loop::run, &context, count);
    }
}

template <builtin_integral_index Index, typename Function>
requires body_callable_as_const_with<Function, Index>
void parallel_for(Index first, Index last, const Function& body) {
    parallel_for(first, last, Index{1}, body);
}

template <multi_pass_iterator Iterator, typename Function>
requires body_callable_as_const_with<Function, std::iter_reference_t<Iterator>>
void parallel_for_each(Iterator first, Iterator last, const Function& body) {
    if constexpr (std::is_function_v<Function>) {
        parallel_for_each(first, last, &body);  // a function, as a pointer to it
    } else if constexpr (std::random_access_iterator<Iterator>) {
        if (!(first < last)) return;
        detail::for_each_counted(first, static_cast<std::uint64_t>(last - first), body);
    } else {
        detail::for_each_listed(first, last, body);
    }
}

template <std::ranges::forward_range Range, typename Function>
requires body_callable_as_const_with<Function, std::ranges::range_reference_t<Range>>
void parallel_for_each(Range&& range, const Function& body) {
    if constexpr (std::is_function_v<Function>) {
        parallel_for_each(range, &body);  // a function, as a pointer to it
    } else if constexpr (std::ranges::random_access_range<Range> &&
                         std::ranges::sized_range<Range>) {
        const auto count = static_cast<std::uint64_t>(std::ranges::size(range));
        if (count != 0) detail::for_each_counted(std::ranges::begin(range), count, body);
    } else {
        detail::for_each_listed(std::ranges::begin(range), std::ranges::end(range), body);
    }
}

}  // namespace Concurrency
