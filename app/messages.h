// What every message of the program shares: the name it starts with, and the
// escaping that keeps outside text (an argument, a path) on one line.
#pragma once

#include <string>

// The name the program's messages start with.
inline constexpr const char* program_name = "parallel-demo";

// `text` fit for one line of a message on a terminal: backslashes, control
// characters (C1 ones included) and bytes that are not UTF-8 written as C
// escapes, so that an argument or a path holding a newline or an escape
// sequence can neither break the line nor reach the terminal as a command.
std::string escaped(const std::string& text);
