// --trace and --report, the two options that write a file, through the built
// program: the paths each refuses before the run, a run that fails, and what
// each needs beside it. One table, run for both.
#include <sys/stat.h>
#include <algorithm>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/program/program.h"

namespace {

using test_support::exited_with;
using test_support::file_contents;
using test_support::run_command;

struct file_option {
    const char* flag;  // on the command line
    const char* what;  // as its messages name what it writes
    const char* file;  // a name for the file
    // Whether `text` is what a run that succeeds writes.
    bool (*written)(const std::string& text);
};

const file_option options[] = {
    {"--trace", "trace", "trace.json",
     [](const std::string& text) { return nlohmann::json::accept(text); }},
    {"--report", "report", "run.html",
     [](const std::string& text) { return text.rfind("<!DOCTYPE html>", 0) == 0; }},
};

void PrintTo(const file_option& option, std::ostream* out) { *out << option.flag; }

class FileOption : public ::testing::TestWithParam<file_option> {
protected:
    const file_option& option_ = GetParam();
    const std::string other_ = option_.what == std::string("trace") ? "report" : "trace";
};

TEST_P(FileOption, AnUnwritablePathIsRefusedBeforeTheRunAndNothingIsWritten) {
    const test_support::scratch_dir dir;
    const std::string file = option_.file;
    struct row {
        std::string name;
        std::string path;
        std::string shown = "";  // how the line shows the path, when not as it is
    };
    const row rows[] = {
        {"a missing directory", dir.file("missing/" + file)},
        {"a directory", dir.path()},
        {"a path ending in a slash", dir.file("new/")},
        {"a file system that takes no files", "/proc/" + file},
        {"an empty path", ""},
        // Printed raw: the newline split the line, the escape reached the terminal.
        {"a newline and an escape sequence in the path", dir.file("new\n\x1b[2J/" + file),
         dir.file("new\\n\\x1b[2J/" + file)},
        {"a C1 control and a byte that is not UTF-8",
         dir.file("new\xc2\x9b"
                  "2J\xff/" +
                  file),
         dir.file("new\\xc2\\x9b"
                  "2J\\xff/" +
                  file)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto result = run_command({"--option", "2", option_.flag, r.path});
        EXPECT_TRUE(exited_with(result.status, 1));
        EXPECT_EQ(result.output, "") << "no run";
        ASSERT_FALSE(result.errors.empty());
        EXPECT_EQ(result.errors.find('\n'), result.errors.size() - 1) << result.errors;
        EXPECT_NE(result.errors.find("cannot write the " + std::string(option_.what) + " to '" +
                                     (r.shown.empty() ? r.path : r.shown) + "'"),
                  std::string::npos)
            << result.errors;
        EXPECT_EQ(result.errors.find(other_), std::string::npos) << result.errors;
        const auto control =
            std::find_if(result.errors.begin(), result.errors.end() - 1, [](char c) {
                const auto byte = static_cast<unsigned char>(c);
                return byte < 0x20 || byte == 0x7f || byte >= 0x80;
            });
        EXPECT_EQ(control - result.errors.begin(), result.errors.end() - 1 - result.errors.begin())
            << "the offset of a control character or a non-ASCII byte in: " << result.errors;
    }
    EXPECT_TRUE(dir.names().empty());
    struct stat s {};
    EXPECT_NE(stat(("/proc/" + file).c_str(), &s), 0);
}

TEST_P(FileOption, ARunThatFailsLeavesTheFileAsItWas) {
    const test_support::scratch_dir dir;
    const std::string path = dir.file(option_.file);
    std::ofstream(path) << "earlier";
    const auto too_large =
        run_command({"--option", "1", "--number", "18446744073709551615", option_.flag, path});
    EXPECT_TRUE(exited_with(too_large.status, 1));
    EXPECT_EQ(too_large.output, "\n**The number is too large for this machine's memory.\n");
    EXPECT_EQ(too_large.errors, "parallel-demo: the run did not succeed; no " +
                                    std::string(option_.what) + " written to '" + path + "'\n");
    EXPECT_EQ(file_contents(path), "earlier");
    EXPECT_EQ(dir.names(), std::vector<std::string>{option_.file});

    // The same path after a run that succeeds: replaced.
    const auto ran = run_command({"--option", "1", "--number", "100", option_.flag, path});
    EXPECT_TRUE(exited_with(ran.status, 0)) << ran.errors;
    EXPECT_TRUE(option_.written(file_contents(path))) << file_contents(path).substr(0, 200);
    EXPECT_EQ(dir.names(), std::vector<std::string>{option_.file});
}

TEST_P(FileOption, NeedsAnOptionAndAFile) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{option_.flag, option_.file}, {"--option", "2", option_.flag}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // A program that took the wrong line for a menu would wait for Enter.
        const auto result = run_command(args, {}, std::chrono::seconds(20));
        EXPECT_TRUE(exited_with(result.status, 2));
        EXPECT_EQ(result.output, "");
        EXPECT_NE(result.errors.find(option_.flag), std::string::npos) << result.errors;
        EXPECT_EQ(result.errors.find('\n'), result.errors.size() - 1) << result.errors;
    }
    EXPECT_NE(run_command({"--help"}).output.find(option_.flag), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Options, FileOption, ::testing::ValuesIn(options),
                         [](const ::testing::TestParamInfo<file_option>& row) {
                             return std::string(row.param.what);
                         });

}  // namespace
