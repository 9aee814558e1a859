// Where --report writes: a file checked before the run and written after it,
// by the rules of --trace's file, so a bad path is refused at once and a
// failed run leaves the path as it was.
//
// The seam is the alias at the bottom: after_run_file adapts a file class. A
// class whose check takes what the file is ("report") and that says
// not_written itself (deferred_file) is used as it is; one that names "the
// trace" in every message and has no not_written (the earlier trace_file) is
// reworded.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "app/deferred_file.h"

template <typename File>
class after_run_file {
public:
    // The file at `path` for `what` ("report"), or nothing, with `problem`
    // set to one line saying why it could not be written there.
    static std::optional<after_run_file> check(const std::string& path, const std::string& what,
                                               std::string& problem) {
        std::optional<File> file;
        if constexpr (says_what) {
            file = File::check(path, what, problem);
        } else {
            file = File::check(path, problem);
            if (!file) problem = about(problem, what);
        }
        if (!file) return std::nullopt;
        return after_run_file(std::move(*file), what);
    }

    // Writes `contents` to the path; false, with `problem` set, when that
    // fails, the path then as it was.
    bool write(const std::string& contents, std::string& problem) {
        const bool written = file_.write(contents, problem);
        if constexpr (!says_what) {
            if (!written) problem = about(problem, what_);
        }
        return written;
    }

    // A line saying that nothing was written to the path, because of `reason`.
    [[nodiscard]] std::string not_written(const std::string& reason) const {
        if constexpr (requires(const File& f) { f.not_written(reason); }) {
            return file_.not_written(reason);
        } else {
            return reason + "; no " + what_ + " written to '" + file_.path() + "'";
        }
    }

    [[nodiscard]] const std::string& path() const noexcept { return file_.path(); }

private:
    // Whether File's check takes what the file is, and its messages say so.
    static constexpr bool says_what = requires(const std::string& text, std::string& problem) {
        File::check(text, text, problem);
    };

    after_run_file(File file, std::string what) : file_(std::move(file)), what_(std::move(what)) {}

    // A message of a class that says "the trace" for every file, about `what`.
    static std::string about(std::string message, const std::string& what) {
        const std::string said = "the trace";
        const std::size_t at = message.find(said);
        if (at != std::string::npos) message.replace(at, said.size(), "the " + what);
        return message;
    }

    File file_;
    std::string what_;
};

// The one line to change for another file class.
using report_file = after_run_file<deferred_file>;
