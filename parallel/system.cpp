/*
 * Reads from /proc, the cgroup file system and getrlimit what the system allows this process: CPU
 * quotas and address space. cgroup_cpu_limit asks cgroup_directories for the groups that bind the
 * process, turns each quota into whole CPUs and keeps the smallest. Nothing is kept between calls,
 * and a file that cannot be read counts as no limit known, not as an error.
 */
#include "detail/system.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <sys/resource.h>
#include <unistd.h>

namespace Concurrency::detail {
namespace {

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// "/a/b" and each group above it: "/a/b", "/a", "" (the hierarchy's root).
std::vector<std::string> this_and_above(std::string group) {
    // Trailing slashes go first, so "/" becomes "" and yields the mount itself just once.
    std::vector<std::string> groups;
    while (!group.empty() && group.back() == '/') group.pop_back();
    for (;;) {
        groups.push_back(group);
        const auto slash = group.rfind('/');
        if (group.empty() || slash == std::string::npos) break;
        group.erase(slash);
    }
    return groups;
}

// 0 means no limit on both sides: it never replaces a limit, and any limit replaces it.
void lower(unsigned& lowest, unsigned cpus) {
    if (cpus != 0 && (lowest == 0 || cpus < lowest)) lowest = cpus;
}

unsigned whole_cpus(std::uint64_t quota, std::uint64_t period) {
    if (quota == 0 || period == 0) return 0;
    // Rounds up: a quota of 150000 in a period of 100000 gives 249999 / 100000 = 2. The cap comes
    // before the cast, which would otherwise drop high bits.
    return static_cast<unsigned>(std::min<std::uint64_t>(~0u, (quota + period - 1) / period));
}

}  // namespace

std::optional<std::uint64_t> read_number(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    // The digit test matters because stoull accepts "-1", cgroup v1's mark for no quota, and wraps
    // it to a huge number.
    if (!(in >> word) || word.empty() || word[0] < '0' || word[0] > '9') return std::nullopt;
    try {
        return std::stoull(word);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<cgroup_directory> cgroup_directories(std::string_view controller,
                                                 const std::string& root) {
    std::vector<cgroup_directory> found;
    std::ifstream groups(root + "/proc/self/cgroup");
    std::string line;
    // Lines read "id:controllers:path"; v2 has id 0 and no controllers.
    while (std::getline(groups, line)) {
        const auto first = line.find(':');
        // With no first colon, first + 1 wraps to 0; the search is still valid and the next line
        // drops the result.
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        std::string mount;
        bool v2 = false;
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            v2 = true;
            mount = root + "/sys/fs/cgroup";
            if (!exists(mount + "/cgroup.controllers")) mount += "/unified";  // hybrid layout
        } else {
            // Names are compared whole, so "cpuset" does not pass for "cpu".
            std::stringstream names(controllers);
            std::string name;
            bool has = false;
            while (std::getline(names, name, ',')) has = has || name == controller;
            if (!has) continue;
            // A v1 mount may carry the joined list, as in "cpu,cpuacct", or the single name.
            mount = root + "/sys/fs/cgroup/" + controllers;
            if (!exists(mount + "/cgroup.procs"))
                mount = root + "/sys/fs/cgroup/" + std::string(controller);
        }
        // Inside a container the group's own directory may be the mount's
        // root; the walk up reaches it either way.
        for (const auto& g : this_and_above(group)) found.push_back({mount + g, v2});
    }
    return found;
}

unsigned cgroup_cpu_limit(const std::string& root) {
    unsigned lowest = 0;
    for (const auto& dir : cgroup_directories("cpu", root)) {
        if (dir.v2) {
            std::ifstream max(dir.path + "/cpu.max");
            std::string quota;
            std::uint64_t period = 0;
            if (max >> quota >> period && quota != "max") {
                try {
                    lower(lowest, whole_cpus(std::stoull(quota), period));
                } catch (const std::exception&) {
                }
            }
        } else {
            const auto quota = read_number(dir.path + "/cpu.cfs_quota_us");
            const auto period = read_number(dir.path + "/cpu.cfs_period_us");
            if (quota && period) lower(lowest, whole_cpus(*quota, *period));
        }
    }
    return lowest;
}

std::optional<std::uint64_t> address_space_left() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(statm >> pages)) return std::nullopt;
    const std::uint64_t mapped = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    // Compared first because the unsigned subtraction would wrap; 0 means nothing is left, unlike
    // nullopt, which means no limit or none known.
    return limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
}

}  // namespace Concurrency::detail
