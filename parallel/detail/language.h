// The runtime's headers are C++20 (concepts, std::bit_width, [[likely]]): a
// compiler set to an older standard is told so in one line, before the
// errors it would give on them.
#pragma once

#if __cplusplus < 202002L
#error "the parallel runtime needs C++20: compile with -std=c++20 or later"
#endif
