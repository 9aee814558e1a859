// The console's character set. The program writes through std::wcout in the
// "C" locale, which has ASCII only: a block character would fail the stream.
#pragma once

// When the environment names a UTF-8 locale (LC_ALL, else LC_CTYPE, else
// LANG), sets the character type of the C library and of std::wcout's locale
// to UTF-8, so that std::wcout writes any character as UTF-8, and returns
// true; otherwise changes nothing and returns false. Call it before the first
// output: the C library fixes stdout's conversion at its first wide write.
bool use_utf8_console();

// Characters a line of the terminal holds: the window's width when standard
// output is a terminal, else COLUMNS when it holds a number, else 80.
int terminal_width();
