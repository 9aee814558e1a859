// Touches memory and frees it, so that the process started next meets memory
// in the state every timed process of the benchmarks meets it: pages the
// kernel has just had in use. On a virtual machine whose kernel initialises
// memory lazily and reports free pages back to the host, memory touched for
// the first time in a while costs several times more than memory freed a
// moment ago, and which a process gets depends on what ran before it.
//
//   warm [MIB]   touches MIB MiB (default 6144) on huge pages where the system
//                offers them, at most 3/4 of MemAvailable; prints the MiB it
//                touched and the milliseconds the touching took.
#include <sys/mman.h>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

constexpr std::size_t mib = std::size_t{1} << 20;
constexpr std::size_t huge_page = 2 * mib;
constexpr std::size_t page = 4096;

// MemAvailable in bytes, 0 when it cannot be read.
std::size_t memory_available() {
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    std::size_t kib = 0;
    std::string unit;
    while (meminfo >> name >> kib >> unit) {
        if (name == "MemAvailable:") return kib * 1024;
    }
    return 0;
}

bool parse_mib(const char* text, std::size_t& value) {
    const std::string s = text;
    if (s.empty() || s.size() > 7 || s.find_first_not_of("0123456789") != s.npos) return false;
    value = std::stoul(s);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t wanted_mib = 6144;
    if (argc > 2 || (argc == 2 && !parse_mib(argv[1], wanted_mib))) {
        std::fputs("usage: warm [MIB]\n", stderr);
        return 2;
    }
    // Three quarters of what is available, so that warming never pushes this
    // machine, shared with other work, into reclaim or the OOM killer.
    const std::size_t allowed = memory_available() / 4 * 3;
    const std::size_t bytes = std::min(wanted_mib * mib, allowed) / huge_page * huge_page;
    const auto start = std::chrono::steady_clock::now();
    if (bytes > 0) {
        // Mapped with a huge page to spare, so that a 2 MiB boundary lies inside.
        void* const mapped = mmap(nullptr, bytes + huge_page, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped == MAP_FAILED) {
            std::perror("warm: mmap");
            return 1;
        }
        const auto address = reinterpret_cast<std::uintptr_t>(mapped);
        auto* const block =
            reinterpret_cast<volatile char*>((address + huge_page - 1) / huge_page * huge_page);
        madvise(const_cast<char*>(block), bytes, MADV_HUGEPAGE);
        // One write a small page: every page is touched where huge pages are refused.
        for (std::size_t at = 0; at < bytes; at += page) block[at] = 1;
        munmap(mapped, bytes + huge_page);
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu %.1f\n", bytes / mib, ms);
    return 0;
}
