// Scenarios that need a process of their own, run by process_test:
//
//   runtime_probe exit-on-worker   a body on a worker calls exit(3) in a long loop
//   runtime_probe exit-on-caller   a body on the caller calls exit(4) in a long loop
//   runtime_probe exit-on-worker-static
//                                  exit-on-worker, the loop on a scheduler held in
//                                  a static, which exit() destroys first
//   runtime_probe call-in-atexit   an atexit handler registered before the runtime
//                                  existed makes a call and prints its sum
//   runtime_probe call-in-static-destructor
//                                  the same from the destructor of a static
//   runtime_probe fork             forks once the schedulers exist; the child
//                                  calls both and returns from main
//   runtime_probe fork-in-caller-body, fork-in-worker-body
//                                  a body forks, and the child goes on with the
//                                  call; exits with what became of the child,
//                                  and prints how many more bodies the child ran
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
#include <new>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/mman.h>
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

// A call's sum, printed: what a call made while the process exits gives.
void print_sum_of_a_call() {
    std::atomic<std::uint64_t> sum{0};
    Concurrency::parallel_for(0, 1000, [&](int i) { sum += static_cast<std::uint64_t>(i); });
    std::printf("sum %llu\n", static_cast<unsigned long long>(sum.load()));
}

struct calls_when_destroyed {
    ~calls_when_destroyed() { print_sum_of_a_call(); }
};

// What became of a child: its exit status, or 100 + the signal that ended it;
// 98 if it had not ended 20 s after its parent's call did.
int outcome_of(pid_t child) {
    int status = 0;
    for (int tenths = 0; tenths < 200; ++tenths) {
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFSIGNALED(status) ? 100 + WTERMSIG(status) : WEXITSTATUS(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return 98;
}

// A body forks once some worker is inside the call; the child returns from
// the body into the call, whose other threads it does not have. Each body
// takes longer than a piece aims at, so every piece holds one.
int fork_in_body(bool on_caller) {
    const pid_t parent = getpid();
    std::atomic<bool> worker_inside{false};
    std::atomic<bool> forked{false};
    pid_t child = -1;
    // Counted in memory the child shares: the bodies it ran after the fork.
    void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return 96;
    auto* child_bodies = new (shared) std::atomic<int>(0);
    Concurrency::parallel_for(0, 20'000, [&](int) {
        if (getpid() != parent) {
            child_bodies->fetch_add(1);
            return;
        }
        const bool on_worker = Concurrency::this_worker_number() != 0;
        if (on_worker) worker_inside = true;
        if (on_worker != on_caller && worker_inside && !forked.exchange(true)) {
            const pid_t made = fork();
            if (made == 0) return;
            child = made;
        }
        spin_for_us(50);
    });
    const int outcome = child > 0 ? outcome_of(child) : 97;
    std::printf("child bodies %d\n", child_bodies->load());
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string scenario = argc > 1 ? argv[1] : "";
    // Registered before the runtime's own exit hook, so run after it.
    if (scenario == "call-in-atexit") {
        std::atexit(print_sum_of_a_call);
        Concurrency::CurrentScheduler::Get();
        return 0;
    }
    if (scenario == "call-in-static-destructor") {
        static calls_when_destroyed made_first;
        Concurrency::CurrentScheduler::Get();
        return 0;
    }
    Concurrency::CurrentScheduler::Get();
    if (scenario == "exit-on-worker") {
        long_loop([](int) {
            if (Concurrency::this_worker_number() != 0) std::exit(3);
        });
    } else if (scenario == "exit-on-worker-static") {
        // Made after the runtime's exit hook, so destroyed before it runs.
        static Concurrency::scheduler held(4);
        const Concurrency::scoped_scheduler use(held);
        long_loop([](int) {
            if (Concurrency::this_worker_number() != 0) std::exit(3);
        });
    } else if (scenario == "fork-in-caller-body" || scenario == "fork-in-worker-body") {
        return fork_in_body(scenario == "fork-in-caller-body");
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
