// A file the program writes once its run has succeeded, such as --trace's:
// checked before anything runs, so that a bad path is known at once, and
// written only after the run, so that a failed or interrupted run leaves
// whatever was at the path as it was.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <sys/types.h>

class deferred_file {
public:
    // The file at `path`, or nothing, with `problem` set to a line saying why
    // `what` ("trace", "report") could not be written there: a missing or
    // unwritable directory, a directory or a socket at the path, a file that
    // may not be written or, in a sticky directory, replaced, a symbolic link
    // another user left in a sticky shared directory, a name too long. Until
    // the file is written or dropped, a signal that ends the program removes
    // its temporary file and says so on standard error, then ends it as before.
    static std::optional<deferred_file> check(const std::string& path, const std::string& what,
                                              std::string& problem);

    // Flushes the program's output, then writes `contents`: a regular file, or
    // none yet, also at the end of symbolic links, into a new file beside it,
    // renamed over it once complete, with the mode of the file it replaces
    // and, where the system allows, its owner and group (a hard link to the
    // old file keeps the old contents, as with any writer that replaces by
    // rename); the program's own standard output or
    // error through that descriptor, after what the program wrote there; any
    // other device or pipe as it is, never truncated, first saying on standard
    // error when it waits for a pipe's reader. False, with `problem` set, when
    // that fails; a regular file is then as it was.
    bool write(const std::string& contents, std::string& problem);

    // A line saying that nothing was written to the path, because of `reason`.
    [[nodiscard]] std::string not_written(const std::string& reason) const;

    [[nodiscard]] const std::string& path() const noexcept { return path_; }

    deferred_file(deferred_file&& other) noexcept;
    deferred_file& operator=(deferred_file&& other) noexcept;
    deferred_file(const deferred_file&) = delete;
    deferred_file& operator=(const deferred_file&) = delete;
    ~deferred_file();

private:
    enum class kind {
        replaced,    // a regular file or none: a new file renamed over it
        in_place,    // a device or a pipe, opened and written
        descriptor,  // the program's own standard output or error
    };

    deferred_file() = default;
    [[nodiscard]] std::string cannot(const std::string& why) const;
    bool replace(const std::string& contents, std::string& problem);
    bool write_in_place(const std::string& contents, std::string& problem);

    std::string path_;  // as given, for messages
    std::string what_;
    kind kind_ = kind::replaced;
    std::string target_;  // the name at the end of the path's symbolic links
    int descriptor_ = -1;
    dev_t device_ = 0;  // of the device or pipe, to see that it is still the one checked
    ino_t inode_ = 0;
    bool fifo_ = false;
    mode_t mode_ = 0644;                            // of the new file
    std::optional<std::pair<uid_t, gid_t>> owner_;  // of the file it replaces
    int slot_ = -1;  // its entry in what the signal handler cleans up
};
