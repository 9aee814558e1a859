// The seam --report writes through: the program's deferred_file, a class
// with its interface (check takes what the file is; not_written of its own),
// and one like the earlier trace_file, whose messages say "the trace".
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/report_file.h"

namespace {

// Stands in for the coming class: it records what it was asked.
class file_that_says_what {
public:
    static std::optional<file_that_says_what> check(const std::string& path,
                                                    const std::string& what, std::string& problem) {
        if (path.empty()) {
            problem = "cannot write the " + what + " to an empty path";
            return std::nullopt;
        }
        return file_that_says_what(path, what);
    }
    // Sets problem on every call, success included, so only the returned bool tells whether the
    // write failed. The contents "fail" choose the failing outcome, and no real file is touched.
    bool write(const std::string& contents, std::string& problem) {
        written = contents;
        problem = "cannot write the " + what_ + " to '" + path_ + "': full";
        return contents != "fail";
    }
    [[nodiscard]] std::string not_written(const std::string& reason) const {
        return "own words: " + reason;
    }
    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    std::string written;

private:
    // Private, so a path becomes an object only through check, which has already turned an empty
    // one away.
    file_that_says_what(std::string path, std::string what)
        : path_(std::move(path)), what_(std::move(what)) {}
    std::string path_;
    std::string what_;
};

// Says "the trace" in every message, and has no not_written.
class file_of_traces {
public:
    // Takes no word for the kind of file, unlike the class above. The seam is still called with
    // "report", so it has to bridge the two shapes of check.
    static std::optional<file_of_traces> check(const std::string& path, std::string& problem) {
        if (path.empty()) {
            problem = "cannot write the trace to an empty path";
            return std::nullopt;
        }
        return file_of_traces(path);
    }
    bool write(const std::string& contents, std::string& problem) const {
        problem = "cannot write the trace to '" + path_ + "': full";
        return contents != "fail";
    }
    [[nodiscard]] const std::string& path() const noexcept { return path_; }

private:
    explicit file_of_traces(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

TEST(ReportFileSeam, TheProgramsFileSpeaksOfTheReport) {
    std::string problem;
    EXPECT_FALSE(report_file::check("", "report", problem));
    EXPECT_NE(problem.find("report"), std::string::npos) << problem;
    EXPECT_EQ(problem.find("trace"), std::string::npos) << problem;
    const auto file = report_file::check("/dev/null", "report", problem);
    ASSERT_TRUE(file);
    // No write comes before this call: the message needs only the reason, the word given to check
    // and the path.
    EXPECT_EQ(file->not_written("the run did not succeed"),
              "the run did not succeed; no report written to '/dev/null'");
}

TEST(ReportFileSeam, AClassThatSaysTraceIsReworded) {
    using seam = after_run_file<file_of_traces>;
    std::string problem;
    EXPECT_FALSE(seam::check("", "report", problem));
    // The class itself says "the trace" here. The whole string is compared, so the seam may change
    // that word and nothing else.
    EXPECT_EQ(problem, "cannot write the report to an empty path");
    auto file = seam::check("run.html", "report", problem);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->write("fail", problem));
    EXPECT_EQ(problem, "cannot write the report to 'run.html': full");
    // file_of_traces has no not_written, so the seam supplies these words, in the same form that
    // report_file gives above.
    EXPECT_EQ(file->not_written("why"), "why; no report written to 'run.html'");
}

TEST(ReportFileSeam, AClassThatTakesWhatTheFileIsIsUsedAsItIs) {
    using seam = after_run_file<file_that_says_what>;
    std::string problem;
    EXPECT_FALSE(seam::check("", "report", problem));
    EXPECT_EQ(problem, "cannot write the report to an empty path");
    auto file = seam::check("run.html", "report", problem);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path(), "run.html");
    // Only the class's own not_written writes the prefix "own words: ", so finding it shows that
    // the seam passed the call on instead of using its default wording.
    EXPECT_EQ(file->not_written("why"), "own words: why");
    EXPECT_TRUE(file->write("page", problem));
    EXPECT_FALSE(file->write("fail", problem));
    EXPECT_EQ(problem, "cannot write the report to 'run.html': full");
}

}  // namespace
