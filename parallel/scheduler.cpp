#include "parallel/scheduler.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <exception>
#include <fstream>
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

// The claimable offsets of one parallel call, and where its first failure goes.
struct work_range {
    // The first offset not yet claimed. Claims move it forward by compare and
    // swap, so it never passes `count` (no overflow near the largest index).
    std::atomic<std::uint64_t> next{0};
    // Atomic only because idle threads peek at it as a hint before joining.
    std::atomic<std::uint64_t> count{0};
    std::uint64_t min_chunk = 1;
    std::uint64_t divisor = 1;
    chunk_runner run = nullptr;
    const void* context = nullptr;
    // The first exception a chunk threw: written once by the thread that sets
    // `failed`, read by the caller after every participant has left.
    std::atomic<bool> failed{false};
    std::exception_ptr error;
};

// Guided claiming: a claim takes a 1/divisor share of what is left, never
// less than min_chunk, so chunks start large and shrink towards the end,
// where the threads even out. Fails once every offset is claimed.
bool claim(work_range& w, std::uint64_t& begin, std::uint64_t& end) noexcept {
    const std::uint64_t count = w.count.load(std::memory_order_relaxed);
    std::uint64_t first = w.next.load(std::memory_order_relaxed);
    while (first < count) {
        const std::uint64_t remaining = count - first;
        const std::uint64_t take =
            std::min(remaining, std::max(w.min_chunk, remaining / w.divisor));
        if (w.next.compare_exchange_weak(first, first + take, std::memory_order_relaxed)) {
            begin = first;
            end = first + take;
            return true;
        }
    }
    return false;
}

// Keeps the first exception and skips every chunk not yet claimed. A claim
// racing with the store fails its compare and swap, so none slips through.
void fail(work_range& w) noexcept {
    if (!w.failed.exchange(true, std::memory_order_relaxed)) w.error = std::current_exception();
    w.next.store(w.count.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void work(work_range& w) noexcept {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    while (claim(w, begin, end)) {
        try {
            w.run(w.context, begin, end);
        } catch (...) {
            fail(w);
        }
    }
}

// A published call lives in a slot of the pool, not on its caller's stack, so
// a thread may look at a slot, and signal through it, after the call is gone.
//
// state: | generation (32) | busy | open | waiting | participants (29) |
// The caller takes a free slot (busy, new generation), fills it and opens it;
// others join by adding a participant while it is open, with a compare and
// swap that fails if the slot has since been closed or taken again.
constexpr std::uint64_t participants_mask = (std::uint64_t{1} << 29) - 1;
constexpr std::uint64_t waiting_bit = std::uint64_t{1} << 29;
constexpr std::uint64_t open_bit = std::uint64_t{1} << 30;
constexpr std::uint64_t busy_bit = std::uint64_t{1} << 31;
constexpr std::uint64_t generation_unit = std::uint64_t{1} << 32;

struct alignas(64) slot {
    std::atomic<std::uint64_t> state{0};
    alignas(64) work_range range;
};

// Where this thread last found a free slot; callers on different threads
// then rarely compete for one.
thread_local unsigned slot_hint = 0;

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
        stop_.store(true, std::memory_order_seq_cst);
        wake_all();
        for (auto& t : threads_) t.join();
    }

    pool(const pool&) = delete;
    pool& operator=(const pool&) = delete;

    [[nodiscard]] unsigned worker_count() const noexcept {
        return static_cast<unsigned>(threads_.size());
    }

    static pool& of(scheduler& s) noexcept { return *s.pool_; }

    void run(chunk_runner runner, const void* context, std::uint64_t count,
             const caller_work* first) {
        slot* shared = worker_count() != 0 ? take_slot() : nullptr;
        if (shared == nullptr) {
            // No workers, or more calls at once than slots: the caller does it all.
            work_range alone;
            fill(alone, runner, context, count, count, 1);
            run_first(alone, first);
            work(alone);
            if (alone.error) std::rethrow_exception(alone.error);
            return;
        }
        const auto index = static_cast<unsigned>(shared - slots_);
        const std::uint64_t threads = std::uint64_t{worker_count()} + 1;
        // A claim takes 1/(8 threads) of what is left, so a thread that the
        // system preempts while it holds a chunk holds little of the rest; a
        // floor of 1/(256 threads) of the range keeps the claims to a few
        // hundred. Both measured on the shuffled prime list, where a thread
        // may start milliseconds late when the system is slow to wake it.
        fill(shared->range, runner, context, count, count / (threads * 256), 8 * threads);
        // Release: a thread that joins sees the range filled in.
        shared->state.fetch_or(open_bit, std::memory_order_release);
        active_[index / 64].fetch_or(std::uint64_t{1} << (index % 64), std::memory_order_relaxed);
        wake_all();

        run_first(shared->range, first);
        work(shared->range);

        active_[index / 64].fetch_and(~(std::uint64_t{1} << (index % 64)),
                                      std::memory_order_relaxed);
        shared->state.fetch_and(~open_bit, std::memory_order_relaxed);
        wait_for_participants(*shared);
        std::exception_ptr error = std::move(shared->range.error);
        // Free again; the generation stays, so a stale join attempt fails.
        shared->state.store(shared->state.load(std::memory_order_relaxed) & ~(generation_unit - 1),
                            std::memory_order_release);
        if (error) std::rethrow_exception(error);
    }

private:
    static constexpr unsigned slot_count = 128;

    static void fill(work_range& w, chunk_runner runner, const void* context, std::uint64_t count,
                     std::uint64_t min_chunk, std::uint64_t divisor) {
        w.next.store(0, std::memory_order_relaxed);
        w.count.store(count, std::memory_order_relaxed);
        w.min_chunk = std::max<std::uint64_t>(1, min_chunk);
        w.divisor = divisor;
        w.run = runner;
        w.context = context;
        w.failed.store(false, std::memory_order_relaxed);
        w.error = nullptr;
    }

    static void run_first(work_range& w, const caller_work* first) {
        if (first == nullptr) return;
        try {
            first->call(first->object);
        } catch (...) {
            fail(w);
        }
    }

    slot* take_slot() {
        for (unsigned k = 0; k < slot_count; ++k) {
            const unsigned i = (slot_hint + k) % slot_count;
            std::uint64_t state = slots_[i].state.load(std::memory_order_relaxed);
            if ((state & busy_bit) != 0) continue;
            const std::uint64_t taken =
                (state & ~(generation_unit - 1)) + generation_unit + busy_bit;
            if (slots_[i].state.compare_exchange_strong(state, taken, std::memory_order_acquire)) {
                slot_hint = i;
                return &slots_[i];
            }
        }
        return nullptr;
    }

    // Bumps the epoch so that threads about to sleep do not, and wakes those
    // asleep. A sleeper announces itself before its last look at the epoch,
    // and this bumps the epoch before it reads sleepers_: one sees the other.
    void wake_all() {
        epoch_.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) != 0) epoch_.notify_all();
    }

    void sleep(std::uint32_t seen) {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if (epoch_.load(std::memory_order_seq_cst) == seen) {
            epoch_.wait(seen, std::memory_order_seq_cst);
        }
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }

    void worker_main() {
        current_scheduler = &owner_;
        for (;;) {
            // Read the epoch before looking for work: a call published after
            // the look changes it, and the worker looks again instead of sleeping.
            const std::uint32_t seen = epoch_.load(std::memory_order_seq_cst);
            if (stop_.load(std::memory_order_relaxed)) return;
            if (help_once()) continue;
            idle(seen);
        }
    }

    void idle(std::uint32_t seen) {
        const auto deadline = std::chrono::steady_clock::now() + idle_spin;
        for (unsigned spins = 1;; ++spins) {
            if (epoch_.load(std::memory_order_relaxed) != seen) return;
            if (spins % 64 == 0 && std::chrono::steady_clock::now() >= deadline) break;
            cpu_relax();
        }
        sleep(seen);
    }

    // Joins one open call that still has chunks to claim, works on it and
    // leaves; false when there was none.
    bool help_once() {
        for (unsigned word = 0; word < slot_count / 64; ++word) {
            for (std::uint64_t bits = active_[word].load(std::memory_order_relaxed); bits != 0;
                 bits &= bits - 1) {
                slot& s = slots_[word * 64 + static_cast<unsigned>(std::countr_zero(bits))];
                if (join(s)) {
                    work(s.range);
                    leave(s);
                    return true;
                }
            }
        }
        return false;
    }

    static bool join(slot& s) {
        std::uint64_t state = s.state.load(std::memory_order_acquire);
        for (;;) {
            if ((state & open_bit) == 0) return false;
            // Only a hint (the slot may be in another call by now); the
            // compare and swap below is what decides.
            if (s.range.next.load(std::memory_order_relaxed) >=
                s.range.count.load(std::memory_order_relaxed)) {
                return false;
            }
            if (s.state.compare_exchange_weak(state, state + 1, std::memory_order_acquire)) {
                return true;
            }
        }
    }

    // Release: the caller, seeing no participant left, sees all they wrote.
    void leave(slot& s) {
        const std::uint64_t before = s.state.fetch_sub(1, std::memory_order_seq_cst);
        if ((before & participants_mask) == 1 && (before & waiting_bit) != 0) wake_all();
    }

    // Waits until every participant has left, running other open calls
    // (often the nested calls of those very participants) meanwhile. After a
    // short spin it sleeps like an idle worker, woken by the last participant
    // to leave or by a new call to help with.
    void wait_for_participants(slot& s) {
        const auto deadline = std::chrono::steady_clock::now() + caller_spin;
        for (unsigned spins = 1;; ++spins) {
            if ((s.state.load(std::memory_order_acquire) & participants_mask) == 0) return;
            if (help_once()) continue;
            if (spins % 16 == 0 && std::chrono::steady_clock::now() >= deadline) break;
            cpu_relax();
        }
        for (;;) {
            const std::uint32_t seen = epoch_.load(std::memory_order_seq_cst);
            std::uint64_t state = s.state.load(std::memory_order_acquire);
            if ((state & participants_mask) == 0) return;
            if (help_once()) continue;
            if ((state & waiting_bit) == 0 &&
                !s.state.compare_exchange_strong(state, state | waiting_bit,
                                                 std::memory_order_seq_cst)) {
                continue;
            }
            sleep(seen);
        }
    }

    scheduler& owner_;

    slot slots_[slot_count];
    // One bit per open slot, so that idle threads scan a word, not every slot.
    std::atomic<std::uint64_t> active_[slot_count / 64] = {};

    // Bumped by every publish, by a last participant leaving a sleeping
    // caller, and at the stop; idle threads sleep on it.
    alignas(64) std::atomic<std::uint32_t> epoch_{0};
    std::atomic<unsigned> sleepers_{0};
    std::atomic<bool> stop_{false};

    std::vector<std::thread> threads_;  // last: they start using the fields above
};

void execute(chunk_runner run, const void* context, std::uint64_t count, const caller_work* first) {
    pool::of(*CurrentScheduler::Get()).run(run, context, count, first);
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
            if (max >> quota >> period && quota != "max")
                lower(quota_cpus(std::stod(quota), period));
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

scoped_scheduler::scoped_scheduler(scheduler& s) noexcept : previous_(detail::current_scheduler) {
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
