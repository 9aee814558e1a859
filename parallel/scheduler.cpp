#include "parallel/scheduler.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace Concurrency {
namespace detail {
namespace {

// The scheduler parallel calls on this thread go to: a worker's own, or one a
// scoped_scheduler set; null means the default.
thread_local scheduler* current_scheduler = nullptr;

// How long an idle worker polls before it sleeps: long enough that back-to-back
// calls find it awake, short enough that a serial run or the menu, a moment
// after a parallel call, has the process on one core.
constexpr auto idle_spin = std::chrono::microseconds(1000);

// How long a caller polls for its last participants before it blocks; their
// final chunks usually end within a few microseconds of its own.
constexpr auto caller_spin = std::chrono::microseconds(50);

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Guided claiming: a claim takes a 1/divisor share of what is left, never
// less than min_chunk, so chunks start large and shrink towards the end,
// where the threads even out. Fails once every offset is claimed.
bool claim(job& j, std::uint64_t& begin, std::uint64_t& end) noexcept {
    std::uint64_t first = j.next.load(std::memory_order_relaxed);
    while (first < j.count) {
        const std::uint64_t remaining = j.count - first;
        const std::uint64_t take = std::min(remaining, std::max(j.min_chunk, remaining / j.divisor));
        if (j.next.compare_exchange_weak(first, first + take, std::memory_order_relaxed)) {
            begin = first;
            end = first + take;
            return true;
        }
    }
    return false;
}

// Keeps the first exception and skips every chunk not yet claimed. A claim
// racing with the store fails its compare and swap, so none slips through.
void fail(job& j) noexcept {
    if (!j.failed.exchange(true, std::memory_order_relaxed)) {
        j.error = std::current_exception();
    }
    j.next.store(j.count, std::memory_order_relaxed);
}

void work(job& j) noexcept {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    while (claim(j, begin, end)) {
        try {
            j.run(j.body, begin, end);
        } catch (...) {
            fail(j);
        }
    }
}

}  // namespace

class pool {
public:
    pool(scheduler& owner, unsigned workers) : owner_(owner) {
        threads_.reserve(workers);
        for (unsigned i = 0; i < workers; ++i) {
            try {
                threads_.emplace_back([this] { worker_main(); });
                // Named here rather than by the worker, so the name is set on return.
                const std::string name = "parallel-w" + std::to_string(i + 1);
                pthread_setname_np(threads_.back().native_handle(), name.substr(0, 15).c_str());
            } catch (const std::system_error&) {
                break;  // out of threads or address space: run with the workers we have
            }
        }
    }

    ~pool() {
        {
            std::lock_guard lock(mutex_);
            stop_.store(true, std::memory_order_relaxed);
            epoch_.fetch_add(1, std::memory_order_seq_cst);
        }
        epoch_.notify_all();
        for (auto& t : threads_) t.join();
    }

    pool(const pool&) = delete;
    pool& operator=(const pool&) = delete;

    [[nodiscard]] unsigned worker_count() const noexcept {
        return static_cast<unsigned>(threads_.size());
    }

    static pool& of(scheduler& s) noexcept { return *s.pool_; }

    void run(job& j, const caller_work* first) {
        const std::uint64_t threads = std::uint64_t{worker_count()} + 1;
        // Chunk sizes from the invoke benches and the shuffled prime list: a
        // share of 1/(2 threads) keeps the claims few, and a floor of
        // 1/(64 threads) of the range makes the last chunks small enough to
        // even out a body whose cost varies from index to index.
        j.divisor = 2 * threads;
        j.min_chunk = std::max<std::uint64_t>(1, j.count / (threads * 64));
        const bool shared = worker_count() != 0;
        if (shared) {
            publish(j);
        } else {
            j.min_chunk = std::max<std::uint64_t>(1, j.count);  // alone: one claim
        }
        if (first != nullptr) {
            try {
                first->call(first->object);
            } catch (...) {
                fail(j);
            }
        }
        work(j);
        if (shared) retire_and_wait(j);
        if (j.error) std::rethrow_exception(j.error);
    }

private:
    void worker_main() {
        current_scheduler = &owner_;
        for (;;) {
            // Read the epoch before looking for work: a job published after
            // the look changes it, so idle() returns at once instead of sleeping.
            const std::uint32_t seen = epoch_.load(std::memory_order_seq_cst);
            if (stop_.load(std::memory_order_relaxed)) return;
            job* j = nullptr;
            {
                std::lock_guard lock(mutex_);
                j = join_locked();
            }
            if (j != nullptr) {
                work(*j);
                leave(*j);
            } else {
                idle(seen);
            }
        }
    }

    void idle(std::uint32_t seen) {
        const auto deadline = std::chrono::steady_clock::now() + idle_spin;
        for (unsigned spins = 1;; ++spins) {
            if (epoch_.load(std::memory_order_relaxed) != seen) return;
            if (spins % 64 == 0 && std::chrono::steady_clock::now() >= deadline) break;
            cpu_relax();
        }
        // Announce the sleep before the last look; publish() bumps the epoch
        // before it reads sleepers_, so one of the two sees the other.
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if (epoch_.load(std::memory_order_seq_cst) == seen) {
            epoch_.wait(seen, std::memory_order_seq_cst);
        }
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }

    void publish(job& j) {
        {
            std::lock_guard lock(mutex_);
            j.older = newest_;
            if (newest_ != nullptr) newest_->newer = &j;
            newest_ = &j;
            published_.store(published_.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
            epoch_.fetch_add(1, std::memory_order_seq_cst);
            if (callers_waiting_ != 0) callers_waiting_cv_.notify_all();
        }
        if (sleepers_.load(std::memory_order_seq_cst) != 0) epoch_.notify_all();
    }

    // Newest first, so nested calls, which their callers wait on, go first.
    // Caller holds mutex_.
    job* join_locked() noexcept {
        for (job* j = newest_; j != nullptr; j = j->older) {
            if (j->next.load(std::memory_order_relaxed) < j->count) {
                j->participants.fetch_add(1, std::memory_order_relaxed);
                return j;
            }
        }
        return nullptr;
    }

    // The last touch of `j` by a participant: once participants reads 0 the
    // caller may return and the job's stack frame is gone.
    void leave(job& j) {
        std::lock_guard lock(mutex_);
        const unsigned left = j.participants.load(std::memory_order_relaxed) - 1;
        const bool wake = left == 0 && j.caller_waiting;
        j.participants.store(left, std::memory_order_release);
        if (wake) callers_waiting_cv_.notify_all();
    }

    bool help_once() {
        if (published_.load(std::memory_order_relaxed) == 0) return false;
        job* other = nullptr;
        {
            std::lock_guard lock(mutex_);
            other = join_locked();
        }
        if (other == nullptr) return false;
        work(*other);
        leave(*other);
        return true;
    }

    // Unlinks `j` so that nobody new joins, then waits until every participant
    // has left, running other published work (nested calls of those very
    // participants, often) instead of idling.
    void retire_and_wait(job& j) {
        {
            std::lock_guard lock(mutex_);
            if (j.older != nullptr) j.older->newer = j.newer;
            if (j.newer != nullptr) {
                j.newer->older = j.older;
            } else {
                newest_ = j.older;
            }
            published_.store(published_.load(std::memory_order_relaxed) - 1,
                             std::memory_order_relaxed);
        }
        const auto deadline = std::chrono::steady_clock::now() + caller_spin;
        for (unsigned spins = 1;; ++spins) {
            if (j.participants.load(std::memory_order_acquire) == 0) return;
            if (help_once()) continue;
            if (spins % 16 == 0 && std::chrono::steady_clock::now() >= deadline) break;
            cpu_relax();
        }
        std::unique_lock lock(mutex_);
        while (j.participants.load(std::memory_order_relaxed) != 0) {
            if (job* other = join_locked()) {
                lock.unlock();
                work(*other);
                leave(*other);
                lock.lock();
                continue;
            }
            // Woken by our last participant leaving or by new work to help with.
            j.caller_waiting = true;
            ++callers_waiting_;
            callers_waiting_cv_.wait(lock);
            --callers_waiting_;
            j.caller_waiting = false;
        }
    }

    scheduler& owner_;

    std::mutex mutex_;
    // Published jobs, newest first, and their count (read without the lock
    // only as a hint). Guarded by mutex_.
    job* newest_ = nullptr;
    std::atomic<unsigned> published_{0};
    unsigned callers_waiting_ = 0;
    std::condition_variable callers_waiting_cv_;

    // Bumped under mutex_ by every publish and by the stop; idle workers
    // compare it with the value they saw before looking and sleep on it.
    std::atomic<std::uint32_t> epoch_{0};
    std::atomic<unsigned> sleepers_{0};
    std::atomic<bool> stop_{false};

    std::vector<std::thread> threads_;  // last: they start using the fields above
};

void execute(job& j, const caller_work* first) {
    pool::of(*CurrentScheduler::Get()).run(j, first);
}

namespace {

unsigned affinity_cpus() {
    for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        const int got = sched_getaffinity(0, size, set);
        const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (got == 0) return static_cast<unsigned>(count);
        if (errno != EINVAL) break;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// CPUs' worth of time a quota of "quota period" microseconds allows, or 0.
unsigned quota_cpus(double quota, double period) {
    if (quota <= 0 || period <= 0) return 0;
    const double cpus = quota / period;
    return static_cast<unsigned>(std::max(1.0, cpus + 0.999));
}

// The lowest CPU quota of this process's control group and its ancestors.
unsigned cgroup_cpus() {
    unsigned lowest = 0;
    auto lower = [&lowest](unsigned cpus) {
        if (cpus != 0 && (lowest == 0 || cpus < lowest)) lowest = cpus;
    };
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        if (line.rfind("0::", 0) != 0) continue;
        for (std::string path = line.substr(3);; path.erase(path.rfind('/'))) {
            std::ifstream max("/sys/fs/cgroup" + path + "/cpu.max");
            std::string quota;
            double period = 0;
            if (max >> quota >> period && quota != "max") lower(quota_cpus(std::stod(quota), period));
            if (path.empty() || path == "/" || path.rfind('/') == std::string::npos) break;
        }
    }
    std::ifstream quota_v1("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
    std::ifstream period_v1("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    double quota = 0;
    double period = 0;
    if (quota_v1 >> quota && period_v1 >> period) lower(quota_cpus(quota, period));
    return lowest;
}

}  // namespace
}  // namespace detail

scheduler::scheduler(unsigned workers) : pool_(std::make_unique<detail::pool>(*this, workers)) {}

scheduler::~scheduler() = default;

unsigned scheduler::worker_count() const noexcept { return pool_->worker_count(); }

unsigned scheduler::available_cpus() {
    const unsigned cpus = detail::affinity_cpus();
    const unsigned quota = detail::cgroup_cpus();
    return std::max(1u, quota != 0 ? std::min(cpus, quota) : cpus);
}

scoped_scheduler::scoped_scheduler(scheduler& s) noexcept
    : previous_(detail::current_scheduler) {
    detail::current_scheduler = &s;
}

scoped_scheduler::~scoped_scheduler() { detail::current_scheduler = previous_; }

scheduler* CurrentScheduler::Get() {
    if (detail::current_scheduler != nullptr) return detail::current_scheduler;
    // Made on first use and joined at exit, after main has returned.
    static scheduler default_scheduler(scheduler::available_cpus() - 1);
    return &default_scheduler;
}

}  // namespace Concurrency
