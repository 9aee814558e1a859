// parallel_invoke: run a few independent functions at once.
//
// All but the last are handed to the scheduler's workers in the order given;
// the last runs on the calling thread. Whatever no worker has taken by the
// time the last is done, the caller runs itself, so each function runs exactly
// once whatever the number of workers. The call returns once all have finished.
// If one throws, those not yet started are skipped and the first exception is
// rethrown here once none runs any more.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <type_traits>

#include "detail/execute.h"
#include "detail/language.h"

namespace Concurrency {

// What parallel_invoke takes: a function object whose call operator is const,
// or a function, that std::invoke calls with no arguments. A call that gives
// it anything else is refused where it is made, with one error whose notes
// name this concept.
template <typename Function>
concept callable_as_const_with_no_arguments = std::invocable<const Function&>;

// Two or more, each run once.
// Serial equivalent: f1(); f2(); ...; fn(); (in some order).
template <callable_as_const_with_no_arguments... Functions>
requires(sizeof...(Functions) >= 2) void parallel_invoke(const Functions&... functions);

// ---------------------------------------------------------------------------

namespace detail {

// A function becomes a pointer to it, an object like the others; an object
// stays as it is.
template <typename Function>
constexpr decltype(auto) as_object(const Function& f) noexcept {
    if constexpr (std::is_function_v<Function>) {
        return &f;
    } else {
        return (f);
    }
}

template <typename Function>
task_ref task_of(const Function& f) noexcept {
    return {[](const void* object) { std::invoke(*static_cast<const Function*>(object)); }, &f};
}

inline void run_tasks(const void* context, std::uint64_t begin, std::uint64_t end) {
    const auto* tasks = static_cast<const task_ref*>(context);
    for (std::uint64_t i = begin; i != end; ++i) tasks[i].call(tasks[i].object);
}

}  // namespace detail

template <callable_as_const_with_no_arguments... Functions>
requires(sizeof...(Functions) >= 2) void parallel_invoke(const Functions&... functions) {
    if constexpr ((std::is_function_v<Functions> || ...)) {
        // The pointers live until this call returns.
        parallel_invoke(detail::as_object(functions)...);
    } else {
        const detail::task_ref tasks[] = {detail::task_of(functions)...};
        constexpr std::uint64_t handed_out = sizeof...(Functions) - 1;
        detail::execute(&detail::run_tasks, tasks, handed_out, &tasks[handed_out]);
    }
}

}  // namespace Concurrency
