/*
 * Runs the benchmark's programs as child processes on chosen CPUs, with a controlled environment,
 * and hands back what they print. Starting a child and collecting it are separate steps, so that
 * several can run at once; a child that fails ends the whole benchmark. The timed runs put a warm
 * run or a wait before each child and keep the warm figures for a closing report. Around this
 * stand helpers that read and parse CPU sets, find the allocators that can be preloaded, draw a
 * seed and keep a CPU busy with a spinning process.
 */
#include "bench/driver.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "bench/run_summary.h"

namespace bench {

namespace {

// Restricts the calling thread to `cpus`. Used in a freshly forked child, it covers the whole
// program: the set survives execv and passes to the threads created later.
void pin(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : cpus) CPU_SET(static_cast<unsigned>(c), &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Accepts one to four decimal digits, so std::stoi cannot throw; `cpu` is left alone when the text
// is refused.
bool parse_cpu(const std::string& text, int& cpu) {
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != text.npos)
        return false;
    cpu = std::stoi(text);
    return true;
}

struct child_result {
    int status;  // the child's exit status, or -1 when it did not exit
    std::string output;
};

// A child started and not yet waited for.
struct started_child {
    pid_t pid;
    // Belongs to whoever holds this object until finish reads it to the end and closes it.
    int output;  // the read end of its standard output
};

// Starts `program` on `cpus` with only what `environment` asks for. Its
// standard error is the driver's, or /dev/null when `quiet`.
started_child start(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<int>& cpus, const child_environment& environment,
                    bool quiet) {
    int out[2];
    if (pipe(out) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    // Empties the driver's buffers before the fork, so that its own messages come out ahead of the
    // child's and no copy of them stays in the child.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        // From here to _exit only the child runs. It is pinned before execv, so that the program
        // is on its CPUs from its first instruction.
        pin(cpus);
        // Only what the setting asks for: nothing inherited changes a child's run.
        for (const char* name : {"OMP_PROC_BIND", "OMP_PLACES", "OMP_NUM_THREADS", "OMP_SCHEDULE",
                                 "OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "GLIBC_TUNABLES",
                                 "LD_PRELOAD", "MALLOC_CONF", peer_settings::tbbmalloc_huge_pages})
            unsetenv(name);
        using peer_settings::heap;
        // These settings come after the loop that clears the same names; the other way round they
        // would be lost. Plain glibc needs none of them.
        if (environment.bind) setenv("OMP_PROC_BIND", "close", 1);
        if (environment.heap == heap::glibc_huge)
            setenv("GLIBC_TUNABLES", peer_settings::huge_pages_tunable, 1);
        if (environment.heap == heap::jemalloc) {
            setenv("LD_PRELOAD", peer_settings::jemalloc_library, 1);
            setenv("MALLOC_CONF", peer_settings::jemalloc_conf, 1);
        }
        if (environment.heap == heap::tbbmalloc) {
            setenv("LD_PRELOAD", peer_settings::tbbmalloc_library, 1);
            setenv(peer_settings::tbbmalloc_huge_pages, "1", 1);
        }
        // The pipe takes the place of standard output, after which the two original descriptors
        // are no longer needed.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        if (quiet) {
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 2);
        }
        // execv wants a list of pointers ended by a null one. They point into `program` and
        // `args`, which live until the new program replaces the process.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Returns only when the program could not be started. There is no search along PATH, so
        // `program` has to be a path.
        execv(program.c_str(), argv.data());
        std::perror(program.c_str());
        // _exit skips the exit handlers and buffers inherited from the driver. The 127 reaches the
        // caller as an ordinary failure status.
        _exit(127);
    }
    // The driver must give up its copy of the write end: while it stayed open, the read loop in
    // finish would never see the end of the output.
    close(out[1]);
    return {pid, out[0]};
}

// Reads a started child's output to its end and waits for it.
child_result finish(const started_child& child) {
    // The -1 stays when a signal ended the child, so that callers testing for 0 count this as a
    // failure too.
    child_result result{-1, {}};
    char buffer[4096];
    // The output is read before the wait: a child that fills the pipe blocks until someone reads,
    // and waiting for it first would hang both.
    for (ssize_t n; (n = read(child.output, buffer, sizeof buffer)) > 0;)
        result.output.append(buffer, static_cast<std::size_t>(n));
    close(child.output);
    int status = 0;
    waitpid(child.pid, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

child_result spawn(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<int>& cpus, const child_environment& environment, bool quiet) {
    return finish(start(program, args, cpus, environment, quiet));
}

}  // namespace

// Keeps empty parts, so there is one part more than there are separators: "1,,2" gives "1", "" and
// "2", and an empty text gives one empty part.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

// The CPUs this process may run on, in ascending order, or an empty list when the system call
// fails.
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

// Reads single CPUs and ranges joined by "+": "0-2+8" gives 0, 1, 2, 8. The result is sorted and
// free of repeats, so "3+1-3" gives 1, 2, 3. A malformed part, a range that runs backwards or a
// CPU outside `allowed` makes the whole result empty.
std::vector<int> parse_cpu_set(const std::string& text, const std::vector<int>& allowed) {
    if (text == "all") return allowed;
    std::vector<int> cpus;
    for (const auto& part : split(text, '+')) {
        const auto dash = part.find('-');
        int first = 0;
        int last = 0;
        // Without a dash `substr` takes the whole part for both ends, so "8" is treated as 8 to 8.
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

// Returns the child's output, or ends the benchmark with `what` as the name of the failed run. The
// child's own messages have already gone to the driver's standard error.
std::string run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<int>& cpus, const child_environment& environment,
                      const std::string& what) {
    child_result result = spawn(program, args, cpus, environment, false);
    if (result.status != 0) {
        std::fprintf(stderr, "benchmark stopped: %s failed\n", what.c_str());
        std::exit(1);
    }
    // Without the move the text would be copied, as a member of a local object is not moved by a
    // plain return.
    return std::move(result.output);
}

std::vector<std::string> run_children_together(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& programs,
    const std::vector<int>& cpus, const child_environment& environment, const std::string& what) {
    // All children are started before the first is waited for, which makes them run side by side.
    // The outputs come back in the order of `programs`, whichever child ends first.
    std::vector<started_child> started;
    for (const auto& [program, args] : programs)
        started.push_back(start(program, args, cpus, environment, false));
    // Small outputs, printed at the end: reading one child's to its end
    // while the others run does not hold them up.
    std::vector<std::string> outputs;
    for (const auto& child : started) {
        child_result result = finish(child);
        if (result.status != 0) {
            std::fprintf(stderr, "benchmark stopped: %s failed\n", what.c_str());
            std::exit(1);
        }
        outputs.push_back(std::move(result.output));
    }
    return outputs;
}

// Looks in the directory of the running executable, so the benchmark can be started from any
// working directory. When the link cannot be read, the bare name is left.
std::string beside_this_program(const std::string& name) {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (self.parent_path() / name).string();
}

std::vector<peer_settings::heap> heaps_available() {
    using peer_settings::heap;
    std::vector<heap> heaps = {heap::glibc, heap::glibc_huge};
    // Quiet: without the library the loader says so on standard error, and
    // the program runs on glibc's malloc, which the probe then reports.
    for (const auto& [preloaded, said] :
         {std::pair{heap::jemalloc, "jemalloc\n"}, std::pair{heap::tbbmalloc, "tbbmalloc\n"}}) {
        // The probe has to run under the same preload setting as the real children. A heap is
        // added only when the program exits with 0 and names exactly the allocator asked for.
        const child_result probe = spawn(beside_this_program("openmp_O2"), {"--allocator"},
                                         cpus_of_process(), {false, preloaded}, true);
        if (probe.status == 0 && probe.output == said) heaps.push_back(preloaded);
    }
    return heaps;
}

// Prepares memory, then runs the child: with a warm size set the warm program goes first,
// otherwise a wait if one is set, otherwise nothing. The warm run uses the child's CPUs but a
// default environment.
std::string timed_children::run(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<int>& cpus, const child_environment& environment,
                                const std::string& what) {
    if (warm_mib_ > 0) {
        // Straight before the child: a few seconds after pages are freed the
        // kernel reports them to the host, and the warm run would be lost.
        const std::string said = run_child(beside_this_program("warm"), {std::to_string(warm_mib_)},
                                           cpus, {}, "the warm run before " + what);
        unsigned mib = 0;
        double ms = 0;
        // The warm program must print two numbers, the MiB it touched and its milliseconds; "6144
        // 812.5" fills both.
        if (std::sscanf(said.c_str(), "%u %lf", &mib, &ms) != 2) {
            std::fprintf(stderr, "benchmark stopped: warm printed \"%s\"\n", said.c_str());
            std::exit(1);
        }
        // Keeps the smallest amount, so that the report can say "at least" for all warm runs
        // together.
        warm_touched_mib_ = std::min(warm_touched_mib_, mib);
        warm_ms_.push_back(ms);
    } else if (cold_s_ > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(cold_s_));
    }
    return run_child(program, args, cpus, environment, what);
}

// The cases with warm runs off come first; "No warm runs." is left for a driver that had them on
// but has started no child.
std::string timed_children::warm_report() const {
    if (warm_mib_ == 0 && cold_s_ > 0)
        return "No warm runs (--cold " + std::to_string(cold_s_) +
               "): each child waited that many seconds, then met memory given back to the host.";
    if (warm_mib_ == 0) return "No warm runs (--warm-mib 0): each child met memory as it was.";
    if (warm_ms_.empty()) return "No warm runs.";
    return "Warm runs: " + std::to_string(warm_ms_.size()) + ", each touching at least " +
           std::to_string(warm_touched_mib_) + " MiB, ms: " + describe(summarise(warm_ms_), 0) +
           ".";
}

std::uint64_t fresh_seed() {
    std::random_device device;
    // Two 32-bit draws make the upper and lower halves. The first is widened before the shift,
    // since moving a 32-bit value by 32 places is undefined.
    return (std::uint64_t{device()} << 32) ^ device();
}

busy_cpu::busy_cpu(int cpu) {
    std::fflush(stdout);
    // Taken before the fork, so that the child can compare it with its parent.
    const pid_t driver = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // Ends with the driver, also when it stops at a wrong answer or a
        // signal without running this object's destructor.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal is not sent for a driver that ended before prctl was called; the child
        // then has another parent and leaves by itself.
        if (getppid() != driver) _exit(0);
        pin({cpu});
        // The empty assembly statement claims to change `spin`, which keeps the compiler from
        // removing the loop.
        for (unsigned long spin = 0;; ++spin) asm volatile("" : "+r"(spin));
    }
}

busy_cpu::~busy_cpu() {
    // The test matters after a failed fork, when pid_ is -1: kill would take that as every process
    // it may signal. Waiting after the kill makes sure that the spinning process is gone when the
    // destructor returns.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

}  // namespace bench
