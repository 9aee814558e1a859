// What the benchmark drivers share: CPU sets from the command line, child
// processes started on a CPU set with a chosen environment, and another
// process that keeps one CPU busy.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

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
    bool bind = false;        // OMP_PROC_BIND=close
    bool huge_pages = false;  // GLIBC_TUNABLES=glibc.malloc.hugetlb=1
};

// Runs `program` with `args` on `cpus` and returns what it wrote to standard
// output. A child that fails (a wrong answer, a crash) ends this process with
// status 1, naming `what`.
std::string run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<int>& cpus, const child_environment& environment,
                      const std::string& what);

// The path of a program in this program's own directory.
std::string beside_this_program(const std::string& name);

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
