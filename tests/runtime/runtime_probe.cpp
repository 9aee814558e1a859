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
//   runtime_probe combinables-in-atexit, combinables-in-static-destructor,
//                 combinables-in-thread-local-destructor
//                                  after main's thread has used combinables, an
//                                  atexit handler, a static's destructor, or the
//                                  thread_local destructors of main's thread and
//                                  of another thread use 100 combinables one
//                                  after another, a loop into one, and a copy,
//                                  a move and a clear of it; prints how many of
//                                  them combined wrong
//   runtime_probe fork-while-registry-busy
//                                  forks 100 children while other threads make
//                                  and drop combinables and start threads; each
//                                  child makes, moves and clears combinables
//                                  and makes a call; prints
//                                  how many ended, up to the first that did
//                                  not end within 10 s
//   runtime_probe fork-while-default-starts
//                                  forks while another thread makes the default
//                                  scheduler; the child makes a call; prints
//                                  whether it ended within 10 s
//   runtime_probe default-threads  prints the default scheduler's threads, twice:
//                                  once made, and after PARALLEL_DEMO_THREADS
//                                  is set to what it refuses
//   runtime_probe address-space    under a limit on its address space 1 GiB
//                                  above what it has mapped, and stacks of
//                                  8 MiB, asks for 1000 workers; prints how
//                                  many started, how many stacks a quarter of
//                                  the space left holds, and a call's sum
#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "parallel/detail/thread_identity.h"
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

// 100 combinables one after another, each reusing the last one's place in
// this thread's cache, and a parallel loop into a combinable; prints how many
// combined wrong.
void use_combinables(const char* where) {
    int wrong = 0;
    for (int k = 0; k < 100; ++k) {
        Concurrency::combinable<long> counts;
        counts.local() += 1;
        counts.local() += 1;
        if (counts.combine(std::plus<long>()) != 2) ++wrong;
    }
    Concurrency::combinable<long> sums;
    Concurrency::parallel_for(0, 1000, [&](int i) { sums.local() += i; });
    if (sums.combine(std::plus<long>()) != 499'500) ++wrong;
    // Copied, moved and cleared, each then used again on every thread.
    Concurrency::combinable<long> copied(sums);
    Concurrency::combinable<long> moved(std::move(sums));
    copied.clear();
    Concurrency::parallel_for(0, 1000, [&](int i) {
        sums.local() += i;
        moved.local() += i;
        copied.local() += i;
    });
    if (sums.combine(std::plus<long>()) != 499'500) ++wrong;
    if (moved.combine(std::plus<long>()) != 999'000) ++wrong;
    if (copied.combine(std::plus<long>()) != 499'500) ++wrong;
    std::printf("%s: wrong %d of 104\n", where, wrong);
    std::fflush(stdout);
}

struct uses_combinables_when_destroyed {
    const char* where;
    ~uses_combinables_when_destroyed() { use_combinables(where); }
};

// Made before the thread's first combinable, so destroyed after whatever the
// runtime keeps for the thread in thread_local objects of its own.
void use_combinables_at_thread_end(const char* where) {
    thread_local uses_combinables_when_destroyed at_end{where};
    static_cast<void>(at_end);
    Concurrency::combinable<long> first;
    first.local() = 1;
}

// Whether the child ended with status 0 within 10 s (killed if not).
bool child_ends(pid_t child) {
    int status = 0;
    for (int ms = 0; ms < 10'000; ++ms) {
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return false;
}

// What a child does: combinables made and dropped, and a call on the
// scheduler made before the fork (which runs on this thread alone), all
// without allocating, as a sanitizer's allocator may be left locked in the
// child by another thread of the parent.
[[noreturn]] void child_makes_combinables_and_a_call() {
    {
        Concurrency::combinable<int> made_and_dropped;
        Concurrency::combinable<int> moved(std::move(made_and_dropped));
        moved.clear();
        made_and_dropped = std::move(moved);
    }
    std::atomic<int> sum{0};
    Concurrency::parallel_for(0, 100, [&](int i) { sum += i; });
    _exit(sum == 4950 ? 0 : 1);
}

int fork_while_registry_busy() {
    Concurrency::CurrentScheduler::Get();
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    // Threads that take the registry's lock again and again: combinables
    // made and dropped, and threads that start, take a number, and end.
    for (int t = 0; t < 2; ++t) {
        busy.emplace_back([&stop] {
            while (!stop.load()) {
                const Concurrency::combinable<int> made_and_dropped;
            }
        });
    }
    busy.emplace_back([&stop] {
        while (!stop.load()) {
            pthread_t starter;
            if (pthread_create(
                    &starter, nullptr,
                    [](void*) -> void* {
                        Concurrency::detail::this_thread_identity();
                        return nullptr;
                    },
                    nullptr) == 0) {
                pthread_join(starter, nullptr);
            }
        }
    });
    int ended = 0;
    while (ended < 100) {
        const pid_t child = fork();
        if (child == 0) child_makes_combinables_and_a_call();
        if (child < 0 || !child_ends(child)) break;
        ++ended;
    }
    stop = true;
    for (auto& t : busy) t.join();
    std::printf("%d of 100 children ended\n", ended);
    return 0;
}

int fork_while_default_starts() {
    std::atomic<bool> starting{false};
    std::thread maker([&starting] {
        starting = true;
        Concurrency::CurrentScheduler::Get();
    });
    while (!starting.load()) {
    }
    const pid_t child = fork();
    if (child == 0) child_makes_combinables_and_a_call();
    const bool ended = child > 0 && child_ends(child);
    maker.join();
    std::printf("%s\n", ended ? "ended" : "stuck");
    return 0;
}

// Bytes of address space this process has mapped.
std::uint64_t mapped_bytes() {
    std::uint64_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

int workers_under_an_address_space_limit() {
    rlimit stack{};
    if (getrlimit(RLIMIT_STACK, &stack) != 0) return 20;
    stack.rlim_cur = std::min<rlim_t>(stack.rlim_max, rlim_t{8} << 20);
    if (setrlimit(RLIMIT_STACK, &stack) != 0) return 21;
    rlimit space{};
    if (getrlimit(RLIMIT_AS, &space) != 0) return 22;
    space.rlim_cur = mapped_bytes() + (rlim_t{1} << 30);
    if (space.rlim_max != RLIM_INFINITY && space.rlim_cur > space.rlim_max) return 23;
    if (setrlimit(RLIMIT_AS, &space) != 0) return 24;
    // One malloc arena, as the program has under such a limit: glibc's arena
    // for each new thread would reserve 64 MiB of the space, so that how many
    // workers start would depend on the allocator, not on the pool.
    mallopt(M_ARENA_MAX, 1);
    const std::uint64_t quarter = (space.rlim_cur - mapped_bytes()) / 4;
    Concurrency::scheduler pool(1000);
    const Concurrency::scoped_scheduler use(pool);
    std::atomic<std::uint64_t> sum{0};
    Concurrency::parallel_for(0, 1000, [&](int i) { sum += static_cast<std::uint64_t>(i); });
    std::printf(
        "%u %llu %llu\n", pool.worker_count(),
        static_cast<unsigned long long>(quarter / Concurrency::scheduler::worker_stack_size()),
        static_cast<unsigned long long>(sum.load()));
    return 0;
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
    if (scenario == "combinables-in-atexit") {
        use_combinables("main");
        std::atexit([] { use_combinables("atexit"); });
        return 0;
    }
    if (scenario == "combinables-in-static-destructor") {
        static uses_combinables_when_destroyed made_first{"static"};
        use_combinables("main");
        return 0;
    }
    if (scenario == "combinables-in-thread-local-destructor") {
        std::thread(use_combinables_at_thread_end, "thread").join();
        use_combinables_at_thread_end("main thread");
        return 0;
    }
    if (scenario == "fork-while-default-starts") return fork_while_default_starts();
    if (scenario == "address-space") return workers_under_an_address_space_limit();
    if (scenario == "default-threads") {
        const unsigned first = Concurrency::CurrentScheduler::Get()->concurrency();
        // Read once: a value set later changes nothing, and is not refused.
        setenv(Concurrency::threads_variable, "none", 1);
        std::printf("%u %u\n", first, Concurrency::CurrentScheduler::Get()->concurrency());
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
    } else if (scenario == "fork-while-registry-busy") {
        return fork_while_registry_busy();
    } else if (scenario == "idle") {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::printf("%llu %u\n", static_cast<unsigned long long>(worker_cpu_us()),
                    Concurrency::CurrentScheduler::Get()->worker_count());
        return 0;
    }
    std::fprintf(stderr, "runtime_probe: unknown scenario '%s'\n", scenario.c_str());
    return 2;
}
