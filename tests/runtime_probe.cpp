// Scenarios that need a process of their own, run by process_test:
//
//   runtime_probe exit-on-worker   a body on a worker calls exit(3) in a long loop
//   runtime_probe exit-on-caller   a body on the caller calls exit(4) in a long loop
//   runtime_probe fork             forks once the schedulers exist; the child
//                                  calls both and returns from main
//   runtime_probe idle             makes the scheduler, then idles for 500 ms
//                                  and prints the CPU microseconds its workers
//                                  used, and how many workers it has
#include <dirent.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "parallel/parallel.h"

namespace {

void spin_for_us(int us) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// A loop of 100 us bodies that would keep every thread busy for minutes.
template <typename Body>
void long_loop(Body body) {
    Concurrency::parallel_for(0, 2'000'000, [&](int i) {
        body(i);
        spin_for_us(100);
    });
}

// CPU time of this process's worker threads, in microseconds.
std::uint64_t worker_cpu_us() {
    std::uint64_t ns = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        std::getline(std::ifstream(dir + "/comm"), name);
        std::uint64_t cpu = 0;
        if (name.rfind("parallel-w", 0) == 0 && std::ifstream(dir + "/schedstat") >> cpu) ns += cpu;
    }
    closedir(tasks);
    return ns / 1000;
}

// The child has none of the workers; its calls must still be right.
int fork_child(Concurrency::scheduler& made_before) {
    std::atomic<std::uint64_t> sum{0};
    Concurrency::parallel_for(std::uint64_t{0}, std::uint64_t{100'000},
                              [&](std::uint64_t i) { sum += i; });
    if (sum != std::uint64_t{100'000} * 99'999 / 2) return 10;
    {
        Concurrency::scoped_scheduler use(made_before);
        std::atomic<int> calls{0};
        Concurrency::parallel_invoke([&] { ++calls; }, [&] { ++calls; }, [&] { ++calls; });
        if (calls != 3) return 11;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string scenario = argc > 1 ? argv[1] : "";
    Concurrency::CurrentScheduler::Get();
    if (scenario == "exit-on-worker") {
        long_loop([](int) {
            if (Concurrency::this_worker_number() != 0) std::exit(3);
        });
    } else if (scenario == "exit-on-caller") {
        long_loop([](int i) {
            if (Concurrency::this_worker_number() == 0 && i > 1000) std::exit(4);
        });
    } else if (scenario == "fork") {
        static Concurrency::scheduler made_before(3);  // destroyed at the child's exit too
        // Fork once the workers have set up and gone to sleep: ASan's allocator,
        // unlike glibc's, may stay locked in a child forked mid-allocation.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const pid_t child = fork();
        if (child == 0) return fork_child(made_before);
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFSIGNALED(status)) return 100 + WTERMSIG(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
    } else if (scenario == "idle") {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::printf("%llu %u\n", static_cast<unsigned long long>(worker_cpu_us()),
                    Concurrency::CurrentScheduler::Get()->worker_count());
        return 0;
    }
    std::fprintf(stderr, "runtime_probe: unknown scenario '%s'\n", scenario.c_str());
    return 2;
}
