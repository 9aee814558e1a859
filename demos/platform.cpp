#include "demos/platform.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <string>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

std::uint32_t GetTickCount() {
    const auto since_start = std::chrono::steady_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count();
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

std::size_t format_decimal(char (&buffer)[64], int value) noexcept {
    // to_chars gives the digits of "%d" at a fraction of a formatted print's cost.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer - 1, value);
    *result.ptr = '\0';
    return static_cast<std::size_t>(result.ptr - buffer);
}

namespace {

std::optional<std::uint64_t> read_number(const std::string& path) {
    std::ifstream in(path);
    std::uint64_t value = 0;
    if (in >> value) return value;
    return std::nullopt;
}

std::optional<std::uint64_t> meminfo_available() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (in >> key >> kib >> unit) {
        if (key == "MemAvailable:") return kib * 1024;
    }
    return std::nullopt;
}

// memory.max minus memory.current of this process's control group (v2).
std::optional<std::uint64_t> cgroup_available() {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        if (line.rfind("0::", 0) != 0) continue;
        const std::string dir = "/sys/fs/cgroup" + line.substr(3);
        const auto limit = read_number(dir + "/memory.max");  // "max" reads as none
        const auto used = read_number(dir + "/memory.current");
        if (limit && used) return *limit > *used ? *limit - *used : 0;
    }
    return std::nullopt;
}

// The process's RLIMIT_AS in bytes, when it has one.
std::optional<std::uint64_t> address_space_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return limit.rlim_cur;
}

// Address space left under RLIMIT_AS, from the size the process has mapped.
std::optional<std::uint64_t> address_space_available() {
    const auto limit = address_space_limit();
    if (!limit) return std::nullopt;
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(statm >> pages)) return std::nullopt;
    const std::uint64_t mapped = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return *limit > mapped ? *limit - mapped : 0;
}

}  // namespace

std::optional<std::uint64_t> available_memory() {
    std::optional<std::uint64_t> least;
    for (const auto& bound : {meminfo_available(), cgroup_available(), address_space_available()}) {
        if (bound && (!least || *bound < *least)) least = bound;
    }
    return least;
}

void fit_allocator_to_address_limit() {
    if (address_space_limit()) mallopt(M_ARENA_MAX, 1);
}
