// Where --trace writes: checked before the run, so that a bad path is known
// at once, and written only after it, so that a failed or interrupted run
// leaves whatever was at the path as it was.
#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

class trace_file {
public:
    // The target at `path`, or nothing, with `problem` set to a line saying
    // why the trace could not be written there (a missing or unwritable
    // directory, a directory at the path, a file that may not be written).
    static std::optional<trace_file> check(const std::string& path, std::string& problem);

    // Writes `contents`: for a regular file (or none yet) into a new file in
    // the same directory, renamed over the path once complete; a pipe, a
    // device or a symbolic link is written as it is. False, with `problem`
    // set, when that fails; the path is then unchanged.
    bool write(const std::string& contents, std::string& problem) const;

    [[nodiscard]] const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
    bool in_place_ = false;  // written through the path itself, not renamed over it
    std::string directory_;
    std::string base_;
    mode_t mode_ = 0644;  // of the new file
};
