/*
 * Decides before the run how a trace can be written, then writes it afterwards. check() fills a
 * trace_file with what write() later relies on: in place or by replacement, the directory and base
 * name, and the mode. Both get their temporary file from make_temporary(), so the probe in check()
 * exercises the same step that write() depends on.
 */
#include "app/trace_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string cannot(const std::string& path, const std::string& why) {
    return "cannot write the trace to '" + path + "': " + why;
}

std::string cannot(const std::string& path, int error) {
    return cannot(path, std::strerror(error));
}

bool write_all(int fd, const std::string& contents) {
    const char* p = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        // write() may accept fewer bytes than asked, as on a pipe, so the loop advances by what
        // was taken. An interrupted call is retried.
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// A new, empty file beside the target, open for writing; -1 with errno set.
int make_temporary(const std::string& directory, const std::string& base, std::string& name) {
    name = directory + "/." + base + ".XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    const int fd = mkstemp(buffer.data());
    name.assign(buffer.data());
    return fd;
}

}  // namespace

std::optional<trace_file> trace_file::check(const std::string& path, std::string& problem) {
    if (path.empty()) {
        problem = "cannot write the trace to an empty path";
        return std::nullopt;
    }
    trace_file target;
    target.path_ = path;
    struct stat link {};
    struct stat file {};
    // lstat() sees a link itself and stat() what it leads to, so a dangling link exists but
    // doesn't resolve.
    const bool exists = lstat(path.c_str(), &link) == 0;
    const bool resolves = exists && stat(path.c_str(), &file) == 0;
    if (resolves && S_ISDIR(file.st_mode)) {
        problem = cannot(path, "it is a directory");
        return std::nullopt;
    }
    if (exists && (S_ISLNK(link.st_mode) || !S_ISREG(link.st_mode))) {
        target.in_place_ = true;
        if (access(path.c_str(), W_OK) != 0) {
            problem = cannot(path, resolves ? errno : ENOENT);
            return std::nullopt;
        }
        return target;
    }
    const std::size_t slash = path.rfind('/');
    // "out/t.json" splits into "out" and "t.json", "/t.json" into "/" and "t.json", and a bare
    // "t.json" gets ".".
    target.directory_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    target.base_ = slash == std::string::npos ? path : path.substr(slash + 1);
    if (target.base_.empty()) {
        problem = cannot(path, "it names a directory");
        return std::nullopt;
    }
    if (exists && access(path.c_str(), W_OK) != 0) {
        problem = cannot(path, errno);
        return std::nullopt;
    }
    // The directory must take a new file: try one.
    std::string probe;
    const int fd = make_temporary(target.directory_, target.base_, probe);
    if (fd < 0) {
        problem = cannot(path, errno);
        return std::nullopt;
    }
    close(fd);
    unlink(probe.c_str());
    if (exists) {
        target.mode_ = link.st_mode & 07777;
    } else {
        // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives
        // 0666 & ~022 = 0644.
        const mode_t mask = umask(0);
        umask(mask);
        target.mode_ = 0666 & ~mask;
    }
    return target;
}

bool trace_file::write(const std::string& contents, std::string& problem) const {
    if (in_place_) {
        const int fd = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) {
            problem = cannot(path_, errno);
            return false;
        }
        const bool written = write_all(fd, contents);
        // Saved before close(), which may overwrite errno.
        const int error = errno;
        if (close(fd) != 0 || !written) {
            problem = cannot(path_, written ? errno : error);
            return false;
        }
        return true;
    }
    std::string name;
    const int fd = make_temporary(directory_, base_, name);
    if (fd < 0) {
        problem = cannot(path_, errno);
        return false;
    }
    // mkstemp() creates the file with mode 0600, so the mode is set here. The data is synced
    // before the rename, so that the path never names a file whose contents haven't reached the
    // disk.
    bool done = write_all(fd, contents) && fchmod(fd, mode_) == 0 && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && done) {
        done = false;
        error = errno;
    }
    if (done && rename(name.c_str(), path_.c_str()) != 0) {
        done = false;
        error = errno;
    }
    if (!done) {
        unlink(name.c_str());
        problem = cannot(path_, error);
    }
    return done;
}
