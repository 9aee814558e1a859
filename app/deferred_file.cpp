#include "app/deferred_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/messages.h"

namespace {

// Where each file not yet written stands, as the signal handler finds it.
enum stage : int {
    unused,
    armed,      // nothing written yet
    temporary,  // the temporary file exists, under pending_file::temporary
    renaming,   // complete, being renamed over the target
    writing,    // being written in place: a reader may have part of it
    finished,   // written, or failed with the path as it was
    claimed,    // taken by the handler, which ends the program
};
static_assert(std::atomic<int>::is_always_lock_free, "read by a signal handler");

// One file's entry. The strings are set while `state` is unused or armed and
// only read by the handler, which allocates nothing.
struct pending_file {
    std::atomic<int> state{unused};
    std::string pattern;      // the temporary file's name for mkstemp, XXXXXX at the end
    std::string temporary;    // the name mkstemp made of it
    std::string target;       // what the temporary file is renamed to
    std::string not_written;  // the end of the handler's line, from "; no trace written"
    std::string cut_short;    // the same while it is written in place
};

// Two files at most are planned (the trace and a report); room for a few more.
pending_file pending[4];

struct fatal_signal {
    int number;
    const char* name;
};

// The signals whose default action ends the program and that come from the
// terminal, other programs, a closed pipe or a resource limit.
constexpr fatal_signal fatal_signals[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGTERM, "SIGTERM"},
    {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},
    {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
};
bool handled[std::size(fatal_signals)];  // by end_by_signal, set while any file is pending
std::atomic_flag ending;                 // clear from the start (C++20)

void say(const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

void say(const char* text) { say(text, std::strlen(text)); }

// Removes the temporary files, says which files were not written, and ends
// the program by the signal at its default, so that the caller sees it so.
// Only async-signal-safe calls.
extern "C" void end_by_signal(int number) {
    const int saved = errno;
    if (ending.test_and_set()) {
        errno = saved;
        return;  // another thread's handler is ending the program
    }
    const char* name = "a signal";
    for (const auto& s : fatal_signals) {
        if (s.number == number) name = s.name;
    }
    for (auto& p : pending) {
        const int stage = p.state.exchange(claimed);
        if (stage == temporary) unlink(p.temporary.c_str());
        if (stage == renaming) rename(p.temporary.c_str(), p.target.c_str());
        if (stage == armed || stage == temporary || stage == writing) {
            say(program_name);
            say(": ended by ");
            say(name);
            const std::string& rest = stage == writing ? p.cut_short : p.not_written;
            say(rest.data(), rest.size());
        }
    }
    struct sigaction initial {};
    initial.sa_handler = SIG_DFL;
    sigemptyset(&initial.sa_mask);
    sigaction(number, &initial, nullptr);
    raise(number);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    errno = saved;
}

// A signal the caller ignores (nohup's SIGHUP, a background job's SIGINT) or
// handles is left so. No SA_RESTART: the handler never returns to the call.
void handle_signals() {
    struct sigaction action {};
    action.sa_handler = end_by_signal;
    sigemptyset(&action.sa_mask);
    for (const auto& s : fatal_signals) sigaddset(&action.sa_mask, s.number);
    for (std::size_t k = 0; k < std::size(fatal_signals); ++k) {
        struct sigaction old {};
        if (sigaction(fatal_signals[k].number, nullptr, &old) != 0) continue;
        if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
        handled[k] = sigaction(fatal_signals[k].number, &action, nullptr) == 0;
    }
}

void release_signals() {
    struct sigaction initial {};
    initial.sa_handler = SIG_DFL;
    sigemptyset(&initial.sa_mask);
    for (std::size_t k = 0; k < std::size(fatal_signals); ++k) {
        if (handled[k]) sigaction(fatal_signals[k].number, &initial, nullptr);
        handled[k] = false;
    }
}

bool any_pending() {
    for (const auto& p : pending) {
        if (p.state.load() != unused) return true;
    }
    return false;
}

// A free entry, filled in and armed, with the handler in place; -1 when
// there is none.
int take_slot(const std::string& pattern, const std::string& target, const std::string& not_written,
              const std::string& cut_short) {
    for (std::size_t k = 0; k < std::size(pending); ++k) {
        pending_file& p = pending[k];
        if (p.state.load() != unused) continue;
        p.pattern = pattern;
        p.temporary = pattern;
        p.target = target;
        p.not_written = not_written;
        p.cut_short = cut_short;
        if (!any_pending()) handle_signals();
        p.state.store(armed);
        return static_cast<int>(k);
    }
    return -1;
}

void release_slot(int slot) {
    int stage = pending[slot].state.load();
    while (stage != claimed && !pending[slot].state.compare_exchange_weak(stage, unused)) {
    }
    if (!any_pending()) release_signals();
}

// Moves an entry on from `from` (or from wherever a repeated write left it).
// When a signal's handler has claimed it, on another thread, the program is
// ending: waits for that.
void advance(pending_file& p, int from, int to) {
    int expected = from;
    while (!p.state.compare_exchange_weak(expected, to)) {
        if (expected == claimed) {
            for (;;) pause();
        }
    }
}

// Creates the entry's temporary file, which from then on the handler removes;
// the descriptor, or -1 with errno set.
int create_temporary(pending_file& p) {
    p.temporary = p.pattern;
    const int fd = mkostemp(p.temporary.data(), O_CLOEXEC);
    if (fd >= 0) advance(p, armed, temporary);
    return fd;
}

void remove_temporary(pending_file& p) {
    const int error = errno;
    unlink(p.temporary.c_str());
    advance(p, temporary, armed);
    errno = error;
}

// Gives the new file the owner and group of the one it replaces, as far as
// the system lets this user: root may give any owner, others at most a group
// of their own. What is refused stays this user's, as a new file would.
void keep_owner(int fd, const std::pair<uid_t, gid_t>& owner) {
    const auto [user, group] = owner;
    if (user == geteuid() && group == getegid()) return;
    if (fchown(fd, user, group) != 0 && user != geteuid()) {
        static_cast<void>(fchown(fd, static_cast<uid_t>(-1), group));
    }
}

bool write_all(int fd, const std::string& contents) {
    const char* p = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// What the program wrote to its streams, out before the file: the file may be
// its standard output, or a pipe whose reader reads that first.
void flush_program_output() {
    std::wcout.flush();
    std::cout.flush();
    std::fflush(nullptr);
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool sticky(const struct stat& directory) { return (directory.st_mode & S_ISVTX) != 0; }

// Follows the symbolic links at `path` to the last name in the chain, which
// need not exist yet. As the kernel's protected_symlinks does, refuses a link
// in a sticky world-writable directory that belongs neither to us nor to the
// directory's owner: another user may have left it to have us overwrite a
// file of ours. False, with `why` set, when it cannot be followed.
bool follow_links(const std::string& path, std::string& target, std::string& why) {
    std::string at = path;
    std::vector<char> text(PATH_MAX);
    for (int links = 0; links <= 40; ++links) {
        struct stat link {};
        if (lstat(at.c_str(), &link) != 0) {
            why = std::strerror(errno);
            if (errno != ENOENT) return false;
            target = at;
            return true;
        }
        if (!S_ISLNK(link.st_mode)) {
            target = at;
            return true;
        }
        const std::string directory = directory_of(at);
        struct stat holder {};
        if (stat(directory.c_str(), &holder) == 0 && sticky(holder) &&
            (holder.st_mode & S_IWOTH) != 0 && link.st_uid != geteuid() &&
            link.st_uid != holder.st_uid) {
            why = "it is another user's symbolic link in a shared sticky directory";
            return false;
        }
        const ssize_t n = readlink(at.c_str(), text.data(), text.size());
        if (n < 0 || static_cast<std::size_t>(n) == text.size()) {
            why = std::strerror(n < 0 ? errno : ENAMETOOLONG);
            return false;
        }
        if (n == 0) {
            why = std::strerror(ENOENT);
            return false;
        }
        const std::string next(text.data(), static_cast<std::size_t>(n));
        at = next.front() == '/' ? next : directory + "/" + next;
    }
    why = std::strerror(ELOOP);
    return false;
}

// The program's own standard output or error, open for writing, when `file`
// is it; else -1.
int standard_stream(const struct stat& file) {
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat s {};
        if (fstat(fd, &s) != 0 || s.st_dev != file.st_dev || s.st_ino != file.st_ino) continue;
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) return fd;
    }
    return -1;
}

}  // namespace

std::optional<deferred_file> deferred_file::check(const std::string& path, const std::string& what,
                                                  std::string& problem) {
    deferred_file file;
    file.path_ = path;
    file.what_ = what;
    if (path.empty()) {
        problem = file.cannot("the path is empty");
        return std::nullopt;
    }
    std::string why;
    if (!follow_links(path, file.target_, why)) {
        problem = file.cannot(why);
        return std::nullopt;
    }
    struct stat found {};
    const bool exists = stat(path.c_str(), &found) == 0;
    if (!exists && errno != ENOENT) {
        problem = file.cannot(std::strerror(errno));
        return std::nullopt;
    }
    std::string pattern;
    file.descriptor_ = exists ? standard_stream(found) : -1;
    if (file.descriptor_ >= 0) {
        file.kind_ = kind::descriptor;  // a socket too, when it is standard output
    } else if (exists && S_ISDIR(found.st_mode)) {
        problem = file.cannot("it is a directory");
        return std::nullopt;
    } else if (exists && S_ISSOCK(found.st_mode)) {
        problem = file.cannot("it is a socket");
        return std::nullopt;
    } else if (exists && !S_ISREG(found.st_mode)) {
        file.kind_ = kind::in_place;
        file.device_ = found.st_dev;
        file.inode_ = found.st_ino;
        file.fifo_ = S_ISFIFO(found.st_mode);
        if (access(path.c_str(), W_OK) != 0) {
            problem = file.cannot(std::strerror(errno));
            return std::nullopt;
        }
    } else {
        // Replaced under the name the links end at: that name must be this
        // file (a link of /proc may name a file by what is no name at all).
        struct stat named {};
        const bool named_exists = lstat(file.target_.c_str(), &named) == 0;
        if (named_exists != exists ||
            (exists && (named.st_dev != found.st_dev || named.st_ino != found.st_ino))) {
            problem = file.cannot("its symbolic links lead to no name it can be replaced under");
            return std::nullopt;
        }
        const std::string base = base_of(file.target_);
        if (base.empty()) {
            problem = file.cannot("it names a directory");
            return std::nullopt;
        }
        const std::string directory = directory_of(file.target_);
        if (exists) {
            if (access(file.target_.c_str(), W_OK) != 0) {
                problem = file.cannot(std::strerror(errno));
                return std::nullopt;
            }
            // The rename at the end would be refused.
            struct stat holder {};
            const uid_t us = geteuid();
            if (stat(directory.c_str(), &holder) == 0 && sticky(holder) && us != 0 &&
                found.st_uid != us && holder.st_uid != us) {
                problem = file.cannot(
                    "it is another user's file in a sticky directory, where only its owner may "
                    "replace it");
                return std::nullopt;
            }
            file.mode_ = found.st_mode & 07777;
            file.owner_.emplace(found.st_uid, found.st_gid);
        } else {
            const mode_t mask = umask(0);
            umask(mask);
            file.mode_ = 0666 & ~mask;
        }
        // A hidden name beside it, cut so that it stays a name the directory takes.
        pattern = directory + "/." + base.substr(0, NAME_MAX - 8) + ".XXXXXX";
    }
    const std::string quoted = std::string("'").append(escaped(path)).append("'");
    file.slot_ = take_slot(pattern, file.target_, "; no " + what + " written to " + quoted + "\n",
                           " while writing the " + what + " to " + quoted + "; it is incomplete\n");
    if (file.slot_ < 0) {
        problem = file.cannot("too many files to write at once");
        return std::nullopt;
    }
    pending_file& entry = pending[file.slot_];
    if (file.kind_ == kind::replaced) {
        // The directory must take a new file: try one.
        const int fd = create_temporary(entry);
        if (fd < 0) {
            problem = file.cannot(std::strerror(errno));
            return std::nullopt;
        }
        close(fd);
        remove_temporary(entry);
    }
    return file;
}

bool deferred_file::write(const std::string& contents, std::string& problem) {
    flush_program_output();
    return kind_ == kind::replaced ? replace(contents, problem) : write_in_place(contents, problem);
}

bool deferred_file::replace(const std::string& contents, std::string& problem) {
    pending_file& entry = pending[slot_];
    const int fd = create_temporary(entry);
    if (fd < 0) {
        problem = cannot(std::strerror(errno));
        return false;
    }
    // The owner first: a change of owner clears the set-user and set-group bits.
    if (owner_) keep_owner(fd, *owner_);
    bool done = write_all(fd, contents) && fchmod(fd, mode_) == 0 && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && done) {
        done = false;
        error = errno;
    }
    if (done) {
        advance(entry, temporary, renaming);
        if (rename(entry.temporary.c_str(), target_.c_str()) == 0) {
            advance(entry, renaming, finished);
            return true;
        }
        error = errno;
        advance(entry, renaming, temporary);
    }
    remove_temporary(entry);
    problem = cannot(std::strerror(error));
    return false;
}

bool deferred_file::write_in_place(const std::string& contents, std::string& problem) {
    pending_file& entry = pending[slot_];
    int fd = descriptor_;
    if (kind_ == kind::in_place) {
        // Without O_NONBLOCK a pipe's open waits for a reader, and some
        // devices' for their line.
        constexpr int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
        fd = open(path_.c_str(), flags | O_NONBLOCK);
        if (fd < 0 && errno == ENXIO && fifo_) {
            const std::string line = std::string(program_name) + ": waiting for a reader of '" +
                                     escaped(path_) + "' to write the " + what_ + " to it\n";
            say(line.data(), line.size());
            do {
                fd = open(path_.c_str(), flags);
            } while (fd < 0 && errno == EINTR);
        }
        if (fd < 0) {
            problem = cannot(std::strerror(errno));
            return false;
        }
        struct stat opened {};
        const int status = fcntl(fd, F_GETFL);
        if (fstat(fd, &opened) != 0 || opened.st_dev != device_ || opened.st_ino != inode_ ||
            status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
            close(fd);
            problem = cannot("it is no longer the file it was at the start");
            return false;
        }
    }
    advance(entry, armed, writing);
    bool done = write_all(fd, contents);
    int error = errno;
    if (kind_ == kind::in_place && close(fd) != 0 && done) {
        done = false;
        error = errno;
    }
    advance(entry, writing, finished);
    if (!done) problem = cannot(std::strerror(error));
    return done;
}

std::string deferred_file::not_written(const std::string& reason) const {
    return reason + "; no " + what_ + " written to '" + escaped(path_) + "'";
}

std::string deferred_file::cannot(const std::string& why) const {
    return "cannot write the " + what_ + " to '" + escaped(path_) + "': " + why;
}

deferred_file::deferred_file(deferred_file&& other) noexcept
    : path_(std::move(other.path_)),
      what_(std::move(other.what_)),
      kind_(other.kind_),
      target_(std::move(other.target_)),
      descriptor_(other.descriptor_),
      device_(other.device_),
      inode_(other.inode_),
      fifo_(other.fifo_),
      mode_(other.mode_),
      owner_(other.owner_),
      slot_(std::exchange(other.slot_, -1)) {}

deferred_file& deferred_file::operator=(deferred_file&& other) noexcept {
    if (this != &other) {
        if (slot_ >= 0) release_slot(slot_);
        path_ = std::move(other.path_);
        what_ = std::move(other.what_);
        kind_ = other.kind_;
        target_ = std::move(other.target_);
        descriptor_ = other.descriptor_;
        device_ = other.device_;
        inode_ = other.inode_;
        fifo_ = other.fifo_;
        mode_ = other.mode_;
        owner_ = other.owner_;
        slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
}

deferred_file::~deferred_file() {
    if (slot_ >= 0) release_slot(slot_);
}
