// Calls the runtime's concepts must let through, each the way a user may
// write it; compile_check.cmake only compiles it.
#include <forward_list>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "parallel/parallel.h"

namespace {

void by_name(int) {}
void element_by_name(const std::string&) {}
void task_by_name() {}

struct const_body {
    void operator()(int) const {}
    void operator()(long long) const {}
};

struct widget {
    void update() {}
    void look() const {}
};

// An iterator of the older kind: its category says forward, with no C++20
// iterator_concept.
struct old_forward_iterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = int;
    using difference_type = std::ptrdiff_t;
    using pointer = const int*;
    using reference = const int&;
    const int* at;
    reference operator*() const { return *at; }
    old_forward_iterator& operator++() {
        ++at;
        return *this;
    }
    old_forward_iterator operator++(int) { return {at++}; }
    bool operator==(const old_forward_iterator&) const = default;
};

// Run once, and not copyable: parallel_invoke takes it by reference.
struct not_copyable {
    std::unique_ptr<int> owned;
    void operator()() const {}
};

}  // namespace

void accepted(std::vector<int>& numbers, std::vector<widget>& widgets,
              const std::vector<std::string>& names) {
    // Indices of every built-in integer type, bodies of every kind.
    Concurrency::parallel_for(0, 10, by_name);
    Concurrency::parallel_for(0, 10, &by_name);
    Concurrency::parallel_for(short{0}, short{10}, [](short) {});
    Concurrency::parallel_for(0u, 10u, 3u, [](unsigned) {});
    Concurrency::parallel_for(0LL, 10LL, const_body{});
    Concurrency::parallel_for(std::size_t{0}, numbers.size(), [&](std::size_t i) { ++numbers[i]; });
    Concurrency::parallel_for(0, 10, [](long) {});        // converted to the parameter
    Concurrency::parallel_for(0, 10, [](const int&) {});  // by const reference
    Concurrency::parallel_for(0, 10, [](auto) {});
    Concurrency::parallel_for(0, 10, std::function<void(int)>([](int) {}));
    int total = 0;
    Concurrency::parallel_for(0, 10, [&total](int i) { total += i; });  // a reference it changes

    // Elements by reference, by value, converted; member functions; iterators
    // of every forward kind; ranges.
    Concurrency::parallel_for_each(numbers.begin(), numbers.end(), [](int& n) { ++n; });
    Concurrency::parallel_for_each(numbers.cbegin(), numbers.cend(), [](long) {});
    Concurrency::parallel_for_each(names.begin(), names.end(), element_by_name);
    Concurrency::parallel_for_each(widgets.begin(), widgets.end(), &widget::update);
    Concurrency::parallel_for_each(widgets, &widget::look);
    Concurrency::parallel_for_each(std::as_const(widgets), &widget::look);
    const std::list<int> linked(3);
    Concurrency::parallel_for_each(linked.begin(), linked.end(), [](int) {});
    Concurrency::parallel_for_each(linked, [](const int&) {});
    std::forward_list<int> singly(3);
    Concurrency::parallel_for_each(singly, [](int& n) { n = 1; });
    const int plain[] = {1, 2, 3};
    Concurrency::parallel_for_each(plain, [](int) {});
    Concurrency::parallel_for_each(std::begin(plain), std::end(plain), [](int) {});
    Concurrency::parallel_for_each(old_forward_iterator{plain}, old_forward_iterator{plain + 3},
                                   [](int) {});
    Concurrency::parallel_for_each(std::span<int>(numbers), [](int& n) { n = 0; });
    Concurrency::parallel_for_each(std::vector<int>(4), [](int) {});

    // Functions by name and by pointer, lambdas, objects that cannot be copied,
    // bound member functions, a function returning a value.
    widget w;
    const not_copyable once;
    Concurrency::parallel_invoke(task_by_name, &task_by_name);
    Concurrency::parallel_invoke([] {}, once, std::bind_front(&widget::update, &w),
                                 [] { return 42; }, std::function<void()>(task_by_name));
}
