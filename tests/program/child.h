// Starting a built program as a child with pipes for its standard streams,
// under limits, signals, a user and an environment of the test's choosing,
// and reading what it writes within a time limit. POSIX only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

// How to start a child.
struct launch {
    std::vector<std::string> args;    // after the program's name
    std::uint64_t address_space = 0;  // an RLIMIT_AS in bytes, or 0 for none
    std::uint64_t file_size = 0;      // an RLIMIT_FSIZE in bytes, or 0 for none
#ifdef PROGRAM_PATH
    std::string program = PROGRAM_PATH;
#else
    std::string program;
#endif
    std::string output_file;           // standard output to this file instead of the pipe
    bool ignore_sigpipe = false;       // a write to a closed pipe then fails instead of killing
    bool capture_errors = false;       // standard error into child::errors (else inherited)
    bool watch_errors = false;         // standard error through a pipe, read while it runs
    std::vector<int> ignored_signals;  // ignored in the child, others at their default
    uid_t user = 0;  // run as this user and group (the tests must then run as root); 0: as we do
    std::vector<std::pair<std::string, std::string>> environment;  // set in the child
};

// The signals a child gets at their default, whatever this process inherited
// (a background job's SIGINT ignored, SIGPIPE ignored once a child was made).
inline constexpr int reset_signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,
                                        SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ};

// A built program (the demo unless `how` names another) running with pipes
// for its standard input and output. Everything the child needs is made
// before the fork: this process has threads, and a child of a threaded
// process may only make async-signal-safe calls until it execs.
class child {
public:
    explicit child(const launch& how = {}) {
        std::vector<std::string> words = {how.program};
        words.insert(words.end(), how.args.begin(), how.args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> variables;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const auto named = [&entry](const auto& setting) {
                return entry.compare(0, setting.first.size() + 1, setting.first + "=") == 0;
            };
            if (std::none_of(how.environment.begin(), how.environment.end(), named))
                variables.push_back(entry);
        }
        for (const auto& [name, value] : how.environment) variables.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& v : variables) envp.push_back(v.data());
        envp.push_back(nullptr);

        int in[2];
        int out[2];
        int err[2] = {-1, -1};
        if (pipe(in) != 0 || pipe(out) != 0) return;
        if (how.watch_errors && pipe(err) != 0) return;
        if (how.capture_errors) {
            char name[] = "/tmp/child-errors-XXXXXX";
            errors_file_ = mkstemp(name);
            unlink(name);
        }
        const int output_file =
            how.output_file.empty() ? -1 : open(how.output_file.c_str(), O_WRONLY | O_CLOEXEC);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            if (errors_file_ >= 0) dup2(errors_file_, 2);
            if (err[1] >= 0) dup2(err[1], 2);
            dup2(output_file >= 0 ? output_file : out[1], 1);
            for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
                if (fd > 2) close(fd);
            }
            // Set either way: this process ignores SIGPIPE once it has made a
            // child, and a child would inherit that.
            for (const int number : reset_signals) signal(number, SIG_DFL);
            if (how.ignore_sigpipe) signal(SIGPIPE, SIG_IGN);
            for (const int number : how.ignored_signals) signal(number, SIG_IGN);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            // No core files from the children a test ends by a signal.
            rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            if (how.address_space != 0) {
                rlimit limit{how.address_space, how.address_space};
                setrlimit(RLIMIT_AS, &limit);
            }
            if (how.file_size != 0) {
                rlimit limit{how.file_size, how.file_size};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            if (how.user != 0 &&
                (setgroups(0, nullptr) != 0 || setgid(how.user) != 0 || setuid(how.user) != 0)) {
                _exit(126);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (output_file >= 0) close(output_file);
        close(in[0]);
        close(out[1]);
        if (err[1] >= 0) close(err[1]);
        input_ = in[1];
        output_ = out[0];
        errors_pipe_ = err[0];
        signal(SIGPIPE, SIG_IGN);
    }

    ~child() {
        close_input();
        if (output_ >= 0) close(output_);
        if (errors_pipe_ >= 0) close(errors_pipe_);
        if (errors_file_ >= 0) close(errors_file_);
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    child(const child&) = delete;
    child& operator=(const child&) = delete;

    void write(const std::string& text) {
        const char* p = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            const ssize_t n = ::write(input_, p, left);
            if (n <= 0) return;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    void close_input() {
        if (input_ >= 0) close(input_);
        input_ = -1;
    }

    // Closes the reading end of the child's output, as a reader that went away.
    void close_output() {
        if (output_ >= 0) close(output_);
        output_ = -1;
        eof_ = true;
    }

    void send(int number) const {
        if (pid_ > 0) kill(pid_, number);
    }

    // The child's process id, for reading its /proc entries while it runs.
    [[nodiscard]] pid_t pid() const { return pid_; }

    // Reads until `text` has appeared in the output, the output ends, or the
    // time is up; true when it appeared.
    bool read_until(const std::string& text, std::chrono::milliseconds limit) {
        return read_until(
            [&text](const std::string& out) { return out.find(text) != std::string::npos; }, limit);
    }

    // The same until `done(output)` holds.
    template <typename Done>
    bool read_until(Done done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done(output)) {
            if (!read_some(output_, output, eof_, deadline)) return false;
        }
        return true;
    }

    // The same for standard error, with launch::watch_errors.
    bool read_errors_until(const std::string& text, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (errors.find(text) == std::string::npos) {
            if (!read_some(errors_pipe_, errors, errors_eof_, deadline)) return false;
        }
        return true;
    }

    // True when the output ends (the program closed it) within `limit`.
    bool ends_within(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (read_some(output_, output, eof_, deadline)) {
        }
        return eof_;
    }

    // Closes the input, reads to the end and waits; the wait status, or
    // nothing when the program did not end within `limit` (it is then killed).
    std::optional<int> finish(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        close_input();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        if (!ends_within(limit)) return std::nullopt;
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = status;
        while (read_some(errors_pipe_, errors, errors_eof_, deadline)) {
        }
        if (errors_file_ >= 0) {
            char buffer[4096];
            for (off_t at = 0;;) {
                const ssize_t n = pread(errors_file_, buffer, sizeof buffer, at);
                if (n <= 0) break;
                errors.append(buffer, static_cast<std::size_t>(n));
                at += n;
            }
        }
        return status;
    }

    std::string output;
    std::string errors;  // with launch::capture_errors once finished; watch_errors as read

private:
    static bool read_some(int fd, std::string& text, bool& eof,
                          std::chrono::steady_clock::time_point deadline) {
        if (eof || fd < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            eof = true;
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int errors_file_ = -1;
    int errors_pipe_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool eof_ = false;
    bool errors_eof_ = false;
    std::optional<int> status_;
};

inline bool exited_with(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

}  // namespace test_support
