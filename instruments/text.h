// Text the instruments write: UTF-8 read one character at a time, HTML made
// inert, numbers as the report page prints them, and lines that fit a
// terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The character whose UTF-8 sequence starts at byte `at` of `text`: its code
// point and length. Where the bytes there start no well-formed sequence (a
// stray continuation byte, an overlong form, a surrogate, a value past
// U+10FFFF, a sequence cut short by another byte or by the end of `text`),
// `length` is 0 and `invalid` the length of the maximal invalid subpart, the
// bytes that one U+FFFD replaces. No byte at or past the end is read.
struct utf8_char {
    std::uint32_t code_point = 0;
    std::size_t length = 0;
    std::size_t invalid = 0;
};
utf8_char utf8_at(std::string_view text, std::size_t at);

// Appends `code_point` (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, std::uint32_t code_point);

// `text` fit for HTML text and for double-quoted attribute values: & < > " '
// as character references; control characters other than tab and line feed
// as visible escapes (\x1b, \u0085); noncharacters and each maximal invalid
// UTF-8 sequence as U+FFFD. Every name and string on the page goes through it.
std::string html_escaped(std::string_view text);

// `value` with `decimals` digits after the point, as printf's %.*f.
std::string fixed(double value, int decimals);

// A coordinate to a tenth of a pixel, without a needless ".0": "12", "12.5".
std::string px(double value);

// "1,234,567".
std::string grouped(std::uint64_t value);

// Milliseconds to a precision that suits their size: "0.125 ms", "12.50 ms",
// "125.0 ms".
std::string ms_text(double ms);

// The smallest of 1, 2, 5 times a power of ten that is at least `least`
// (within a billionth of it); 1 for a `least` that is not above 0.
double nice_step(double least);

// `units` joined by `separator` into lines of at most `width` characters,
// broken only between units: the first line indented by `first` blanks, the
// others by `rest`, each ending in '\n'. A unit too long for a line has one
// of its own; blanks at a line's end, and empty units at its start, are left
// out.
std::wstring wrapped(const std::vector<std::wstring>& units, std::wstring_view separator,
                     std::size_t width, std::size_t first, std::size_t rest);
// `text` so wrapped, broken at its blanks; a run of blanks inside a line
// stays as it is.
std::wstring wrapped(std::wstring_view text, std::size_t width, std::size_t first,
                     std::size_t rest);
