// What the benchmark drivers share: CPU sets from the command line, child
// processes started on a CPU set with a chosen environment, each timed child
// after the warm program, the order of a round's runs from a seed, and
// another process that keeps one CPU busy.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/peer_settings.h"

namespace bench {

std::vector<std::string> split(const std::string& text, char separator);

// The CPUs this process may run on.
std::vector<int> cpus_of_process();

// A CPU set from the command line: "all" (the CPUs of this process) or CPU
// numbers and ranges joined by '+', e.g. "0-7" or "0-3+8-11". Empty when the
// text is malformed or names a CPU this process may not use.
std::vector<int> parse_cpu_set(const std::string& text, const std::vector<int>& allowed);

// The environment a child runs with; a variable left unset here is removed.
struct child_environment {
    bool bind = false;  // OMP_PROC_BIND=close
    peer_settings::heap heap = peer_settings::heap::glibc;
};

// Runs `program` with `args` on `cpus` and returns what it wrote to standard
// output. A child that fails (a wrong answer, a crash) ends this process with
// status 1, naming `what`.
std::string run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<int>& cpus, const child_environment& environment,
                      const std::string& what);

// Starts every program of `programs` (each with its `args`) at once on `cpus`,
// waits for all, and returns what each wrote to standard output, in order. A
// child that fails ends this process as run_child does.
std::vector<std::string> run_children_together(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& programs,
    const std::vector<int>& cpus, const child_environment& environment, const std::string& what);

// The path of a program in this program's own directory.
std::string beside_this_program(const std::string& name);

// The heaps the peer children can be given here: glibc's with and without
// huge pages, and jemalloc and oneTBB's allocator where a peer program,
// started with each preloaded, finds it in its process.
std::vector<peer_settings::heap> heaps_available();

// What the warm program touches before each timed child unless told
// otherwise: more than option 1's lists and their growth take at N = 1e9.
inline constexpr unsigned default_warm_mib = 6144;

// Starts the timed children of a benchmark, each right after the warm
// program has touched and freed `warm_mib` MiB on the same CPUs (none for 0),
// so that every child meets memory in the same state: pages the kernel has
// just had in use. Keeps how long each warm run took: a slow one shows memory
// that had gone cold.
// With `cold_s` above 0 and no warm runs, each child waits that many seconds
// first instead, so that the pages the one before freed have been given back
// to the host and the child meets memory in its slow mode, if the machine has
// one.
class timed_children {
public:
    explicit timed_children(unsigned warm_mib, unsigned cold_s = 0)
        : warm_mib_(warm_mib), cold_s_(cold_s) {}

    // The warm program, then run_child with these arguments.
    std::string run(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<int>& cpus, const child_environment& environment,
                    const std::string& what);

    // One line: the warm runs' count, size, median and range of times.
    std::string warm_report() const;

private:
    unsigned warm_mib_;
    unsigned cold_s_;
    unsigned warm_touched_mib_ = warm_mib_;  // the least, where MemAvailable held it back
    std::vector<double> warm_ms_;            // the touching alone, as the warm program timed it
};

// The order of the runs within a round: shuffled by a generator from a seed
// that the driver prints, so that `--seed` repeats one order.
std::uint64_t fresh_seed();
using order_generator = std::mt19937_64;

// Another process spinning on one CPU while this object lives.
class busy_cpu {
public:
    explicit busy_cpu(int cpu);
    ~busy_cpu();
    busy_cpu(const busy_cpu&) = delete;
    busy_cpu& operator=(const busy_cpu&) = delete;

private:
    pid_t pid_;
};

}  // namespace bench
