// How --help lays out its text, in the common shape of a console tool's help:
// the usage line first, then the description, the options with their
// descriptions in a second column, and the footer's sections, every line
// wrapped at word boundaries to the width.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace CLI {
class FormatterBase;
}

// The columns --help fills: the window's width when standard output is a
// terminal (40 at least), else 80, so that a pipe or a file, and the manual
// page made from them, always get the same text.
std::size_t help_width();

// `text` in lines of at most `width` columns, every line after the first
// starting with `indent` blanks; only a word longer than the line runs past
// it. Paragraphs are separated by an empty line ("\n\n" in `text`).
std::string wrapped(const std::string& text, std::size_t width, std::size_t indent = 0);

// The formatter for CLI::App::formatter(). An option's value range (its
// validator's description) and the options it needs go at the end of its
// description, never beside its name. The footer is sections: a line with no
// tab is a heading ("Examples:"), and every line under it a row of a tag, a
// tab and the tag's text, laid out in two columns like the options.
std::shared_ptr<CLI::FormatterBase> help_formatter(std::size_t width);
