// The layout of --help: wrapping, the two columns, the footer's sections, and
// the width it is laid out for.
#include "app/help_format.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(HelpFormat, WrapsAtWordsIndentsAndNeverStartsALineWithADash) {
    struct row {
        std::string text;
        std::size_t width;
        std::size_t indent;
        std::string wrapped;
    };
    const row rows[] = {
        {"", 10, 0, ""},
        {"one two three", 13, 0, "one two three"},
        {"one two three", 12, 0, "one two\nthree"},
        {"one  two\n three", 80, 0, "one two three"},
        {"one two three", 7, 4, "one two\n    three"},
        // A word longer than the line runs past it, alone.
        {"a 18446744073709551615 b", 10, 0, "a\n18446744073709551615\nb"},
        // Paragraphs keep their empty line, and the indent.
        {"one\n\ntwo", 80, 2, "one\n\n  two"},
        // A dash word takes the word before it to the next line.
        {"the curve (needs --option)", 22, 0, "the curve\n(needs --option)"},
        {"a b --c", 4, 0, "a\nb --c"},
        {"a b c --d --e", 10, 0, "a b\nc --d --e"},
        // Columns, not bytes.
        {"\xc3\xa9t\xc3\xa9 caf\xc3\xa9", 8, 0, "\xc3\xa9t\xc3\xa9 caf\xc3\xa9"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(wrapped(r.text, r.width, r.indent), r.wrapped);
    }
}

// An app shaped like the program's: long descriptions, a value with a range,
// an option that needs another, and a footer of two sections.
std::string help_at(std::size_t width) {
    CLI::App app(
        "A description long enough to be wrapped at every width the test tries, and then "
        "some more words, so that it takes a few lines even at a wide terminal's width.",
        "program");
    app.formatter(help_formatter(width));
    std::string value;
    auto* first =
        app.add_option("--first", value, "what the first option does, at length")
            ->type_name("N")
            ->check(CLI::Validator([](std::string&) { return std::string(); }, "1 to 256"));
    app.add_option("--second", value, "a file this option writes once the run has succeeded")
        ->type_name("FILE")
        ->needs(first);
    app.footer(
        "Exit status:\n"
        "0\tit ran\n"
        "2\ta wrong command line, with enough words to be wrapped at forty columns\n"
        "Examples:\n"
        "program --first 3 --second out.txt\tthe first option, and the second\n");
    return app.help();
}

TEST(HelpFormat, EveryLineFitsTheWidthAndTheLayoutIsTheConventionalOne) {
    for (const std::size_t width : {40u, 80u, 200u}) {
        SCOPED_TRACE(width);
        const std::string help = help_at(width);
        const auto lines = lines_of(help);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "Usage: program [OPTIONS]");
        for (const std::string& line : lines) {
            EXPECT_LE(line.size(), width) << line;
            EXPECT_EQ(line.find_first_not_of(' ') == std::string::npos, line.empty())
                << "trailing blanks: '" << line << "'";
        }
        // The value's name beside the option, its range and its needs after
        // the description, never CLI11's "N:1 to 256" or "Needs:" there.
        EXPECT_NE(help.find("\n  --first N "), std::string::npos) << help;
        EXPECT_NE(help.find("\n  --second FILE "), std::string::npos) << help;
        EXPECT_EQ(help.find("Needs"), std::string::npos) << help;
        EXPECT_EQ(help.find("N:1"), std::string::npos) << help;
        EXPECT_NE(help.find("(needs --first)"), std::string::npos) << help;
        EXPECT_NE(help.find("\nExit status:\n  0  it ran\n  2  a wrong"), std::string::npos)
            << help;
        EXPECT_NE(help.find("\nExamples:\n  program --first 3 --second out.txt"), std::string::npos)
            << help;
    }
    // At 200 columns nothing of this wraps: one line per option.
    const std::string wide = help_at(200);
    EXPECT_NE(wide.find("\n  --first N      what the first option does, at length (N: 1 to 256)\n"),
              std::string::npos)
        << wide;
}

// A pipe or a file gets 80 columns, a terminal its window's width.
TEST(HelpFormat, TheWidthIsEightyUnlessStandardOutputIsATerminal) {
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    std::fflush(stdout);

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    dup2(ends[1], STDOUT_FILENO);
    const std::size_t piped = help_width();

    std::size_t on_terminal[2] = {0, 0};
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    const bool have_terminal = master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0;
    if (have_terminal) {
        const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
        dup2(terminal, STDOUT_FILENO);
        const unsigned short widths[] = {132, 20};
        for (int k = 0; k < 2; ++k) {
            winsize size{};
            size.ws_row = 24;
            size.ws_col = widths[k];
            ioctl(STDOUT_FILENO, TIOCSWINSZ, &size);
            on_terminal[k] = help_width();
        }
        close(terminal);
    }
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(ends[0]);
    close(ends[1]);
    if (master >= 0) close(master);

    EXPECT_EQ(piped, 80u);
    if (!have_terminal) GTEST_SKIP() << "no pseudo-terminal to be had";
    EXPECT_EQ(on_terminal[0], 132u);
    EXPECT_EQ(on_terminal[1], 40u) << "narrower than 40 is laid out at 40";
}

}  // namespace
