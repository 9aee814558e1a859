#include "bench/driver.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench/openmp_settings.h"

namespace bench {

namespace {

void pin(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : cpus) CPU_SET(static_cast<unsigned>(c), &set);
    sched_setaffinity(0, sizeof set, &set);
}

bool parse_cpu(const std::string& text, int& cpu) {
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != text.npos)
        return false;
    cpu = std::stoi(text);
    return true;
}

}  // namespace

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

std::vector<int> cpus_of_process() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (unsigned c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) cpus.push_back(static_cast<int>(c));
    }
    return cpus;
}

std::vector<int> parse_cpu_set(const std::string& text, const std::vector<int>& allowed) {
    if (text == "all") return allowed;
    std::vector<int> cpus;
    for (const auto& part : split(text, '+')) {
        const auto dash = part.find('-');
        int first = 0;
        int last = 0;
        if (!parse_cpu(part.substr(0, dash), first) ||
            !parse_cpu(dash == part.npos ? part : part.substr(dash + 1), last) || last < first)
            return {};
        for (int c = first; c <= last; ++c) {
            if (std::find(allowed.begin(), allowed.end(), c) == allowed.end()) return {};
            if (std::find(cpus.begin(), cpus.end(), c) == cpus.end()) cpus.push_back(c);
        }
    }
    std::sort(cpus.begin(), cpus.end());
    return cpus;
}

std::string run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<int>& cpus, const child_environment& environment,
                      const std::string& what) {
    int out[2];
    if (pipe(out) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        pin(cpus);
        // Only what the setting asks for: nothing inherited changes a child's run.
        unsetenv("OMP_PROC_BIND");
        unsetenv("OMP_PLACES");
        unsetenv("OMP_NUM_THREADS");
        unsetenv("OMP_SCHEDULE");
        unsetenv("GLIBC_TUNABLES");
        if (environment.bind) setenv("OMP_PROC_BIND", "close", 1);
        if (environment.huge_pages)
            setenv("GLIBC_TUNABLES", openmp_settings::huge_pages_tunable, 1);
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        std::perror(program.c_str());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "benchmark stopped: %s failed\n", what.c_str());
        std::exit(1);
    }
    return text;
}

std::string beside_this_program(const std::string& name) {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (self.parent_path() / name).string();
}

busy_cpu::busy_cpu(int cpu) {
    std::fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
        pin({cpu});
        for (unsigned long spin = 0;; ++spin) asm volatile("" : "+r"(spin));
    }
}

busy_cpu::~busy_cpu() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

}  // namespace bench
