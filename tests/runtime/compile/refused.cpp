// What the runtime's headers refuse at compile time, one case per macro;
// compile_check.cmake compiles it with the flags of each test.
#include <iterator>
#include <sstream>

#include "parallel/parallel.h"

#if defined(INPUT_ITERATORS)
// Read once: the loop would reach each element again after walking them.
void count_letters(std::istringstream& in) {
    Concurrency::parallel_for_each(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>(), [](char) {});
}
#elif defined(WIDE_INDEX)
void wide_loop() {
    Concurrency::parallel_for(__int128{0}, __int128{10}, [](__int128) {});
}
#endif
