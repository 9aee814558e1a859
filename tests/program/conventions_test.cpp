// What people expect of a console program, end to end: --help in the usual
// shape within 80 columns, a manual page listing the same options, and output
// that could not be written reported in one line with status 1.
#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/program/program.h"

namespace {

using test_support::exited_with;
using test_support::run_command;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines of `help` under `heading`, up to the next empty line.
std::vector<std::string> section(const std::string& help, const std::string& heading) {
    const auto lines = lines_of(help);
    auto at = std::find(lines.begin(), lines.end(), heading);
    if (at == lines.end()) return {};
    const auto end = std::find(at + 1, lines.end(), "");
    return {at + 1, end};
}

// The long option names that start the lines of the options list: "--trace"
// of "  --trace FILE   write ...", both of "  -h, --help".
std::multiset<std::string> options_listed(const std::string& help) {
    std::multiset<std::string> names;
    for (const std::string& line : section(help, "Options:")) {
        if (line.rfind("  -", 0) != 0) continue;
        std::istringstream words(line);
        for (std::string word; words >> word && word[0] == '-';) {
            if (word.back() == ',') word.pop_back();
            if (word.rfind("--", 0) == 0) names.insert(word);
        }
    }
    return names;
}

TEST(Help, UsageFirstEveryLineWithinEightyColumnsFilesNamedFileExamplesAndStatuses) {
    const auto help = run_command({"--help"});
    ASSERT_TRUE(exited_with(help.status, 0));
    const auto lines = lines_of(help.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Usage: parallel-demo [OPTIONS]");
    for (const std::string& line : lines) EXPECT_LE(line.size(), 80u) << line;
    EXPECT_EQ(help.output.find("Needs:"), std::string::npos) << help.output;

    // Each once: the options list is read apart from the rest.
    const auto listed = options_listed(help.output);
    for (const char* option : {"--help", "--version", "--threads", "--option", "--number",
                               "--scaling", "--trace", "--timeline", "--report"}) {
        EXPECT_EQ(listed.count(option), 1u) << option;
    }
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size());
    // Only an option's own line starts with a dash: the shell's completion
    // takes every such line for one.
    const auto options = section(help.output, "Options:");
    for (const std::string& line : lines) {
        const std::size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos || line[first] != '-') continue;
        EXPECT_TRUE(first == 2 && std::find(options.begin(), options.end(), line) != options.end())
            << line;
    }
    for (const char* file_option : {"  --trace FILE ", "  --report FILE "}) {
        EXPECT_NE(help.output.find(file_option), std::string::npos) << file_option;
    }

    const auto statuses = section(help.output, "Exit status:");
    std::vector<std::string> codes;
    for (const std::string& line : statuses) {
        if (line.size() > 3 && line[2] != ' ') codes.push_back(line.substr(2, 1));
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"0", "1", "2"})) << help.output;
    const auto examples = section(help.output, "Examples:");
    EXPECT_GE(examples.size(), 3u) << help.output;
    for (const std::string& line : examples) {
        EXPECT_EQ(line.rfind("  parallel-demo", 0), 0u) << line;
    }
}

#ifdef MAN_PAGE_PATH
// The options of the manual page's OPTIONS section: ".TP" then the line that
// names them, "\fB\-\-trace\fR FILE".
std::multiset<std::string> options_in_man_page(const std::string& page) {
    std::multiset<std::string> names;
    const auto lines = lines_of(page);
    bool in_options = false;
    for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
        if (lines[k].rfind(".SH", 0) == 0) in_options = lines[k] == ".SH OPTIONS";
        if (!in_options || lines[k] != ".TP") continue;
        std::string tag = lines[k + 1];
        for (std::size_t at = tag.find("\\-"); at != std::string::npos; at = tag.find("\\-", at)) {
            tag.erase(at, 1);
        }
        for (std::size_t at = tag.find("\\fB--"); at != std::string::npos;
             at = tag.find("\\fB--", at + 1)) {
            names.insert(tag.substr(at + 3, tag.find("\\fR", at) - at - 3));
        }
    }
    return names;
}

TEST(ManPage, ListsTheOptionsOfHelpAndHasTheUsualSections) {
    const std::string page = test_support::file_contents(MAN_PAGE_PATH);
    ASSERT_FALSE(page.empty()) << MAN_PAGE_PATH;
    const auto help = run_command({"--help"});
    EXPECT_EQ(options_in_man_page(page), options_listed(help.output));
    for (const char* heading :
         {".SH NAME\n", ".SH SYNOPSIS\n", ".SH DESCRIPTION\n", ".SH OPTIONS\n",
          ".SH \"EXIT STATUS\"\n", ".SH ENVIRONMENT\n", ".SH EXAMPLES\n"}) {
        EXPECT_NE(page.find(heading), std::string::npos) << heading;
    }
}
#endif

// Output lost to a full disk was a silent status 1, and --help's a status 0.
TEST(WriteError, IsOneLineOnStandardErrorNamingTheErrorAndStatusOne) {
    struct row {
        std::vector<std::string> args;
        std::string input;
    };
    const row rows[] = {
        {{"--option", "2"}, ""}, {{"--option", "3", "--timeline", "--threads", "3"}, ""},
        {{"--help"}, ""},        {{"--version"}, ""},
        {{}, "2\n\n"},  // the menu
    };
    for (const row& r : rows) {
        std::string line;
        for (const auto& a : r.args) line += a + " ";
        SCOPED_TRACE(line);
        test_support::launch how;
        how.args = r.args;
        how.output_file = "/dev/full";
        how.capture_errors = true;
        test_support::child program(how);
        program.write(r.input);
        EXPECT_TRUE(exited_with(program.finish(), 1));
        EXPECT_EQ(program.errors, "parallel-demo: write error: No space left on device\n");
    }
    // A reader that went away, with SIGPIPE ignored: the menu waits for its
    // input, so the reader has gone before the demonstration writes.
    test_support::launch how;
    how.ignore_sigpipe = true;
    how.capture_errors = true;
    test_support::child program(how);
    program.close_output();
    program.write("2\n\n");
    EXPECT_TRUE(exited_with(program.finish(), 1));
    EXPECT_EQ(program.errors, "parallel-demo: write error: Broken pipe\n");
}

}  // namespace
