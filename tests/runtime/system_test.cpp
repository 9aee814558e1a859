// The control-group lookups on fake /proc and /sys trees, v1 and v2, the CPUs
// the process may run on, and the CPU count the scheduler sizes itself by.
#include <sched.h>
#include <unistd.h>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/detail/system.h"
#include "parallel/scheduler.h"
#include "tests/fake_root.h"

namespace {

using test_support::fake_root;

// Each row is a small fake file tree and the whole number of CPUs the lookup must report for it. A
// quota divided by its period gives CPUs, rounded up, and the smallest result along the path from
// the group to its ancestors wins: 800000/100000 is 8 in the inner group, but the parent's
// 300000/100000 makes the answer 3.
TEST(CgroupCpuLimit, TheTightestQuotaOfTheGroupAndItsAncestorsRoundedUp) {
    struct row {
        const char* name;
        const char* self_cgroup;
        std::vector<std::pair<const char*, const char*>> files;
        // 0 stands for no limit, as in the row whose only quota is -1; a real quota below one CPU,
        // 50000/100000, must still give 1.
        unsigned cpus;
    };
    const std::vector<row> rows = {
        {"no quota anywhere",
         "1:cpu,cpuacct:/a\n0::/a\n",
         {{"sys/fs/cgroup/cpu,cpuacct/cgroup.procs", ""},
          {"sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "-1"},
          {"sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_period_us", "100000"}},
         0},
        // Once only the root's quota was read, not the process's own group.
        {"v1: the process's own group",
         "4:memory:/m\n1:cpu,cpuacct:/outer/inner\n",
         {{"sys/fs/cgroup/cpu,cpuacct/cgroup.procs", ""},
          {"sys/fs/cgroup/cpu,cpuacct/outer/inner/cpu.cfs_quota_us", "200000"},
          {"sys/fs/cgroup/cpu,cpuacct/outer/inner/cpu.cfs_period_us", "100000"}},
         2},
        {"v1: a parent's quota is tighter",
         "1:cpu:/outer/inner\n",
         {{"sys/fs/cgroup/cpu/cgroup.procs", ""},
          {"sys/fs/cgroup/cpu/outer/inner/cpu.cfs_quota_us", "800000"},
          {"sys/fs/cgroup/cpu/outer/inner/cpu.cfs_period_us", "100000"},
          {"sys/fs/cgroup/cpu/outer/cpu.cfs_quota_us", "300000"},
          {"sys/fs/cgroup/cpu/outer/cpu.cfs_period_us", "100000"}},
         3},
        // Rounding up as x + 0.999 once turned 1.00001 CPUs into 1.
        {"v1: a true ceiling",
         "1:cpu:/g\n",
         {{"sys/fs/cgroup/cpu/cgroup.procs", ""},
          {"sys/fs/cgroup/cpu/g/cpu.cfs_quota_us", "100001"},
          {"sys/fs/cgroup/cpu/g/cpu.cfs_period_us", "100000"}},
         2},
        {"v1: mounted under the controller's own name",
         "3:cpuacct,cpu:/g\n",
         {{"sys/fs/cgroup/cpu/g/cpu.cfs_quota_us", "50000"},
          {"sys/fs/cgroup/cpu/g/cpu.cfs_period_us", "100000"}},
         1},
        {"v2: the tightest of group and parent",
         "0::/a/b\n",
         {{"sys/fs/cgroup/cgroup.controllers", "cpu memory"},
          {"sys/fs/cgroup/a/b/cpu.max", "max 100000"},
          {"sys/fs/cgroup/a/cpu.max", "150000 100000"}},
         2},
        {"v2 beside v1 (hybrid)",
         "1:cpu:/\n0::/g\n",
         {{"sys/fs/cgroup/cpu/cgroup.procs", ""},
          {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1"},
          {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000"},
          {"sys/fs/cgroup/unified/g/cpu.max", "400000 100000"}},
         4},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Made anew for each row, so that a row describes its tree in full and doesn't lean on
        // files written for another.
        const fake_root root;
        root.write("proc/self/cgroup", r.self_cgroup);
        for (const auto& [file, text] : r.files) root.write(file, text);
        EXPECT_EQ(Concurrency::detail::cgroup_cpu_limit(root.path()), r.cpus);
    }
}

// The mask as the system gives it, in a set large enough for this machine.
std::vector<unsigned> mask_of_this_thread() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // Pid 0 means the calling thread. ASSERT_EQ can't be used in a function that returns a value;
    // after a failure the zeroed mask gives an empty list, on which the caller stops.
    EXPECT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    std::vector<unsigned> cpus;
    // Counting upwards makes the list ascending, the order the test demands of allowed_cpus().
    for (unsigned c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &mask)) cpus.push_back(c);
    }
    return cpus;
}

// The affinity mask is per thread; each row confines a thread of its own.
TEST(AllowedCpus, ListsTheAffinityMaskInOrderAtItsEnds) {
    const std::vector<unsigned> all = mask_of_this_thread();
    // front() and back() below need at least one element.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(Concurrency::scheduler::allowed_cpus(), all);
    const std::vector<std::vector<unsigned>> rows = {
        {all.front()}, {all.back()}, {all.front(), all.back()}};
    for (const auto& cpus : rows) {
        std::vector<unsigned> seen;
        // The join comes before seen is read, so the two threads never touch it at once, and the
        // test's own thread keeps its full mask.
        std::thread([&] {
            cpu_set_t mask;
            CPU_ZERO(&mask);
            for (const unsigned c : cpus) CPU_SET(c, &mask);
            // A failed ASSERT leaves only the lambda, not the test: seen stays empty and the
            // comparison below fails too.
            ASSERT_EQ(sched_setaffinity(0, sizeof mask, &mask), 0);
            seen = Concurrency::scheduler::allowed_cpus();
        }).join();
        std::vector<unsigned> expected = cpus;
        // With a single allowed CPU, say 3, the last row is {3, 3}, but a mask holds a CPU once,
        // so {3} is expected.
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        EXPECT_EQ(seen, expected);
    }
}

// Only bounds are checked, since the exact count depends on the machine the test runs on.
TEST(AvailableCpus, NeverMoreThanTheAffinityMaskAndNeverZero) {
    const unsigned cpus = Concurrency::scheduler::available_cpus();
    EXPECT_GE(cpus, 1u);
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    EXPECT_LE(cpus, static_cast<unsigned>(CPU_COUNT(&mask)));
}

}  // namespace
