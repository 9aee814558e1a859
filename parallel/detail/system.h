// What the system lets this process use: the CPU quota and the address space
// left, by which the scheduler sizes its pool, and the walk over the process's
// control groups that finds such limits, which the program's memory check
// shares. Not installed: a program of one's own sizes its work by
// scheduler::available_cpus(). Every function reads the system afresh.
//
// A control-group limit is looked up in the process's own group and in every
// group above it, under cgroup v2 and under the v1 hierarchy that holds the
// controller, and the tightest one counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Concurrency::detail {

// Bytes of address space left under the process's RLIMIT_AS, from what it has
// mapped so far; empty when it has no such limit.
[[nodiscard]] std::optional<std::uint64_t> address_space_left();

// `root` is put before every path read (/proc, /sys), so that a test can point
// the lookups at a tree of its own; "" reads the system's.

// CPUs the tightest control-group CPU quota allows, rounded up; 0 when none is set.
[[nodiscard]] unsigned cgroup_cpu_limit(const std::string& root = "");

struct cgroup_directory {
    std::string path;
    bool v2;  // the unified hierarchy, else the v1 hierarchy of the controller
};

// The directories of the process's control groups for `controller` ("cpu",
// "memory") and of every group above them, innermost first.
[[nodiscard]] std::vector<cgroup_directory> cgroup_directories(std::string_view controller,
                                                               const std::string& root = "");

// The first word of a control-group file as a number; empty for "max", "-1"
// or a file that cannot be read.
[[nodiscard]] std::optional<std::uint64_t> read_number(const std::string& path);

}  // namespace Concurrency::detail
