// What the runtime's headers refuse at compile time, one case per macro;
// compile_check.cmake compiles it with the flags of each test, and checks that
// the one error is on the call below, naming what is wrong.
#include <iterator>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "parallel/parallel.h"

// Under an older standard the header's one line must be the only error.
#if __cplusplus >= 202002L
namespace {

// A class that acts as an integer, with every operator a loop would use.
struct counter {
    long value;
    auto operator<=>(const counter&) const = default;
    counter& operator+=(counter other) {
        value += other.value;
        return *this;
    }
    friend counter operator+(counter a, counter b) { return {a.value + b.value}; }
    friend long operator-(counter a, counter b) { return a.value - b.value; }
};

struct no_call_operator {};

// Changes itself: several threads may call one body at once.
struct changes_itself {
    int calls = 0;
    void operator()(int) { ++calls; }
    void operator()() { ++calls; }
};

// A range of iterators that can be read once.
struct read_once {
    std::istringstream* in;
    [[nodiscard]] std::istreambuf_iterator<char> begin() const { return {*in}; }
    [[nodiscard]] std::istreambuf_iterator<char> end() const { return {}; }
};

}  // namespace

void refused(std::istringstream& in, std::vector<int>& numbers, std::list<int>& linked) {
    static_cast<void>(in);
    static_cast<void>(numbers);
    static_cast<void>(linked);
#if defined(INPUT_ITERATORS)
    // Read once: the loop would reach each element again after walking them.
    Concurrency::parallel_for_each(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>(), [](char) {});
#elif defined(INPUT_RANGE)
    Concurrency::parallel_for_each(read_once{&in}, [](char) {});
#elif defined(WIDE_INDEX)
    Concurrency::parallel_for(__int128{0}, __int128{10}, [](__int128) {});
#elif defined(FLOATING_INDEX)
    Concurrency::parallel_for(0.0, 1.0, 0.1, [](double) {});
#elif defined(CLASS_INDEX)
    Concurrency::parallel_for(counter{0}, counter{10}, [](counter) {});
#elif defined(BODY_WITHOUT_CALL_OPERATOR)
    Concurrency::parallel_for(0, 10, no_call_operator{});
#elif defined(BODY_NOT_CONST)
    Concurrency::parallel_for(0, 10, 2, changes_itself{});
#elif defined(BODY_OF_ANOTHER_PARAMETER)
    Concurrency::parallel_for(0, 10, [](const std::string&) {});
#elif defined(BODY_OF_TWO_PARAMETERS)
    Concurrency::parallel_for(0, 10, [](int, int) {});
#elif defined(BODY_TAKING_A_REFERENCE)
    Concurrency::parallel_for(0, 10, [](int&) {});
#elif defined(ELEMENT_BODY_WITHOUT_CALL_OPERATOR)
    Concurrency::parallel_for_each(numbers.begin(), numbers.end(), no_call_operator{});
#elif defined(ELEMENT_BODY_NOT_CONST)
    Concurrency::parallel_for_each(linked.begin(), linked.end(), changes_itself{});
#elif defined(ELEMENT_BODY_OF_ANOTHER_PARAMETER)
    Concurrency::parallel_for_each(numbers.begin(), numbers.end(), [](const std::string&) {});
#elif defined(CONST_ELEMENTS_TO_A_BODY_THAT_CHANGES_THEM)
    const std::vector<int>& seen = numbers;
    Concurrency::parallel_for_each(seen, [](int& n) { ++n; });
#elif defined(RANGE_BODY_OF_ANOTHER_PARAMETER)
    Concurrency::parallel_for_each(linked, [](const std::string&) {});
#elif defined(INVOKED_WITH_AN_ARGUMENT)
    Concurrency::parallel_invoke([] {}, [](int) {});
#elif defined(INVOKED_NOT_CONST)
    Concurrency::parallel_invoke([] {}, changes_itself{});
#elif defined(INVOKED_WITHOUT_CALL_OPERATOR)
    Concurrency::parallel_invoke(no_call_operator{}, [] {});
#endif
}
#endif
