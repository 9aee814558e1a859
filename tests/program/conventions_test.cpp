// What people expect of a console program, end to end: --help in the usual
// shape within 80 columns.
#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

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

    const std::multiset<std::string> every = {"--help",   "--version",  "--threads",
                                              "--option", "--number",   "--scaling",
                                              "--trace",  "--timeline", "--report"};
    EXPECT_EQ(options_listed(help.output), every);
    // Only an option's own line starts with a dash: the shell's completion
    // takes every such line for one.
    for (const std::string& line : section(help.output, "Options:")) {
        const std::size_t first = line.find_first_not_of(' ');
        EXPECT_TRUE(first == 2 || line[first] != '-') << line;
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

}  // namespace
