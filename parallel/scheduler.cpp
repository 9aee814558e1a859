// The pool: the worker threads of one scheduler and the slots in which its
// parallel calls are published. How a call's range is shared among the
// threads that take part is in call.h; this file is about threads meeting
// around a call: publishing it, joining it, waiting for it, and sleeping.
//
// How threads wake each other
// ---------------------------
// Three channels wake a thread. On each, one side writes its half and then
// reads the other side's half, both with seq_cst (or both halves are one
// read-modify-write of the same word), so whichever goes second sees the
// first: a wake-up cannot fall between a look and a sleep.
//
// 1. An idle worker and the pool's epoch (publish / worker_main, sleep).
//    A publisher opens its slot, bumps epoch_, then reads sleepers_ and wakes
//    them if there are any. A worker reads epoch_ before it looks for work;
//    finding none, it adds itself to sleepers_, reads epoch_ again and sleeps
//    on it only if it is unchanged (the futex wait itself returns at once if
//    it changed). Prevents: a call published between a worker's look and its
//    sleep, which would leave that worker asleep through the call.
//
// 2. A waiting caller and its slot's participants (wait_for_participants /
//    leave). The caller sets its slot's waiting bit by a fetch_or that also
//    returns how many participants are inside; each participant leaves by a
//    fetch_sub on the same word. So either the caller sees none left and does
//    not sleep, or the last to leave sees the waiting bit and bumps the slot's
//    `signal`, which the caller read before its fetch_or and sleeps on.
//    Prevents: the last participant leaving just as its caller goes to sleep,
//    which would leave the caller asleep for good.
//
// 3. A waiting caller and a call nested in its own (publish / help_descendants).
//    A waiting caller helps with the calls its call's bodies make, since its
//    participants wait for those. Their publisher sets the new slot's bit in
//    active_, then reads the waiting bit of each ancestor's slot and signals
//    those asleep; the caller sets its waiting bit, then scans active_.
//    Prevents: a nested call published just as an ancestor's caller goes to
//    sleep, which would leave that caller idle while the call it waits for
//    runs short of threads.
//
// Otherwise the active_ bits are only a hint: a thread that finds one set
// tries to join that slot, and the compare and swap on the slot's state decides.
#include "parallel/scheduler.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include "parallel/call.h"
#include "parallel/combinable.h"
#include "parallel/cpu.h"
#include "parallel/system.h"

namespace Concurrency {
namespace detail {
namespace {

// Where this thread stands: its scheduler (a worker's own, or one a
// scoped_scheduler set; null means the default), its worker number, the
// innermost call whose work it is running (the parent of any call it makes),
// and the recorder its calls report to.
thread_local scheduler* current_scheduler = nullptr;
thread_local unsigned worker_number = 0;
thread_local call* running_call = nullptr;
thread_local work_recorder* current_recorder = nullptr;

// Bumped in the child of a fork: a pool made before it has no workers there.
std::atomic<unsigned> forks{0};

// How long an idle worker polls before it sleeps: long enough that back-to-back
// calls find it awake, short enough that a serial run or the menu, a moment
// after a parallel call, has the process on one core.
constexpr auto idle_spin = std::chrono::microseconds(1000);

// How long a caller polls for its last participants before it sleeps; their
// final pieces end within a piece's time of its own.
constexpr auto caller_spin = std::chrono::microseconds(50);

// Spinning threads read the clock only every so many turns of a pause: often
// enough to stop within a few microseconds of their deadline, rarely enough
// that the clock is not what they spend their time on.
constexpr unsigned caller_turns_per_clock = 16;
constexpr unsigned idle_turns_per_clock = 64;

// Numbers the calls made outside any other call: a nested call inherits its
// root's, so a waiting caller can skip unrelated calls without joining them.
std::atomic<std::uint64_t> root_ids{0};

// Marks the innermost call this thread runs work of, for as long as it does.
class running_scope {
public:
    explicit running_scope(call& c) noexcept : outer_(running_call) { running_call = &c; }
    ~running_scope() { running_call = outer_; }
    running_scope(const running_scope&) = delete;
    running_scope& operator=(const running_scope&) = delete;

private:
    call* outer_;
};

// A published call lives in a slot of the pool, not on its caller's stack, so
// a thread may look at a slot, and signal through it, after the call is gone.
//
// state: | generation (32) | busy | open | waiting | participants (29) |
//  - generation: bumped by the caller when it claims the slot, so that a join
//    attempt prepared for an earlier call fails its compare and swap;
//  - busy: set by claim_free_slot, cleared by release; only the caller
//    holding the slot writes the rest of the slot meanwhile;
//  - open: set by publish, with release, once the call is filled in, so a
//    joiner's acquire sees it; cleared (close_to_joiners) by whichever
//    participant first finds nothing left, after which nobody can join;
//  - waiting: set by a caller about to sleep; a participant leaving last then
//    wakes it through `signal`;
//  - participants: threads other than the caller inside the call, added by a
//    compare and swap while open (join), removed on leaving with release, so
//    that a caller seeing 0 with acquire sees everything they wrote.
constexpr std::uint64_t participants_mask = (std::uint64_t{1} << 29) - 1;
constexpr std::uint64_t waiting_bit = std::uint64_t{1} << 29;
constexpr std::uint64_t open_bit = std::uint64_t{1} << 30;
constexpr std::uint64_t busy_bit = std::uint64_t{1} << 31;
constexpr std::uint64_t generation_unit = std::uint64_t{1} << 32;

struct alignas(64) slot {
    std::atomic<std::uint64_t> state{0};
    // The caller sleeps on it; bumped by the last participant to leave and by
    // the publisher of a call nested in this one.
    std::atomic<std::uint32_t> signal{0};
    // Lanes may hold grains when a call stopped early; the next call clears them.
    bool dirty = false;
    alignas(64) call work;
};

// Where this thread last found a free slot; callers on different threads
// then rarely compete for one.
thread_local unsigned slot_hint = 0;

void warm_up_thread() {
    // What a thread sets up once is paid here, not inside its first piece of
    // work: its identity for combinable, its allocator arena (made on its
    // first allocation, which maps and trims up to 128 MiB) and the first
    // pages of its stack.
    this_thread_identity();
    void* volatile block = std::malloc(256);
    std::free(block);
    volatile char stack[32 * 1024];
    for (std::size_t i = 0; i < sizeof stack; i += 4096) stack[i] = 0;
}

[[noreturn]] void park_forever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// A child of fork() that came back into a call of its parent's: the threads it
// would wait for are not in this process.
[[noreturn]] void stop_forked_child() {
    std::fputs(
        "parallel: a child of fork() went on with a parallel call of its parent, which it "
        "cannot finish (a child must leave a body only through exec or _exit)\n",
        stderr);
    std::abort();
}

}  // namespace

class pool {
public:
    pool(scheduler& owner, unsigned workers);
    ~pool();
    pool(const pool&) = delete;
    pool& operator=(const pool&) = delete;

    static pool& of(scheduler& s) noexcept { return *s.pool_; }
    [[nodiscard]] unsigned worker_count() const noexcept { return worker_count_; }
    std::atomic<int> scopes{0};  // scoped_schedulers naming this pool

    // Whether a call is running on the pool: its slot is held.
    [[nodiscard]] bool calls_running() const noexcept {
        return std::any_of(std::begin(slots_), std::end(slots_), [](const slot& s) {
            return (s.state.load(std::memory_order_acquire) & busy_bit) != 0;
        });
    }

    // One parallel call, from start to end; each step is a section below.
    void run(range_runner runner, const void* context, std::uint64_t count,
             const caller_work* first) {
        if (count == 0) {
            if (first != nullptr) first->call(first->object);
            return;
        }
        call_trace* const trace =
            begin_call_trace(count, first != nullptr, worker_count_ + 1, lane_capacity_);
        slot* s = nullptr;
        if (worker_count_ != 0 && !forked_since_birth() &&
            !process_exiting.load(std::memory_order_relaxed)) {
            s = claim_free_slot();
        }
        if (s == nullptr) {
            // No workers, none in this process, the process exiting, or more
            // calls at once than slots: the caller does it all.
            run_alone(runner, context, count, first, trace);
            return;
        }
        call& c = s->work;
        fill_in(*s, runner, context, count, first != nullptr);
        c.trace = trace;
        publish(*s);
        {
            const running_scope scope(c);
            if (first != nullptr) run_first(c, *first);
            work_through(c, c.lanes[0]);
        }
        close_to_joiners(*s);
        const trace_time waited_from = trace != nullptr ? trace_clock() : 0;
        wait_for_participants(*s);
        if (process_exiting.load(std::memory_order_relaxed)) park_forever();
        std::exception_ptr error = std::move(c.error);
        report(c);
        if (trace != nullptr) end_call_trace(trace, c, waited_from);
        release(*s);
        if (error) std::rethrow_exception(error);
    }

private:
    // Calls open at once on one pool; a call beyond them runs on its caller
    // alone. Far more than nesting and callers on separate threads need, and
    // two words of active_ bits.
    static constexpr unsigned slot_count = 128;

    struct worker {
        pool* owner;
        unsigned number;
        pthread_t handle;
    };

    // -- Threads and process events ------------------------------------------

    static void* worker_entry(void* argument) {
        const worker& w = *static_cast<const worker*>(argument);
        w.owner->worker_main(w.number);
        return nullptr;
    }

    // Set, once per process, the flags that exit() and fork() leave for every
    // pool: exit stops all work, and a pool made before a fork has no threads
    // in the child.
    static void register_process_hooks() {
        static std::once_flag once;
        std::call_once(once, [] {
            std::atexit([] { process_exiting.store(true, std::memory_order_relaxed); });
            pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });
        });
    }

    bool forked_since_birth() const noexcept {
        return forks.load(std::memory_order_relaxed) != born_after_forks_;
    }

    // A CPU for each worker when the workers and the creating thread together
    // fill the CPUs the process may use: each worker then has one of its own,
    // and the creator's stays free for the caller. Left to the kernel, a worker
    // woken after a long sleep was at times queued behind another thread of the
    // call while CPUs stood idle. A pool smaller than the CPU set is not
    // pinned: which CPUs to leave to others is not ours to say.
    static std::vector<int> worker_cpus(unsigned workers) {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        if (workers == 0 || sched_getaffinity(0, sizeof mask, &mask) != 0 ||
            static_cast<unsigned>(CPU_COUNT(&mask)) != workers + 1) {
            return {};
        }
        const int creator = sched_getcpu();
        std::vector<int> cpus;
        for (unsigned c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &mask) && static_cast<int>(c) != creator) {
                cpus.push_back(static_cast<int>(c));
            }
        }
        cpus.resize(workers);  // the creator ran elsewhere: one CPU is left over
        return cpus;
    }

    // Workers whose stacks fit in a quarter of the address space left, when
    // the process has a limit on it; the rest is for the work itself.
    static unsigned address_space_workers() {
        const auto left = system::address_space_left();
        if (!left) return ~0u;
        const std::uint64_t per_worker = scheduler::worker_stack_size() + 64 * 1024;
        return static_cast<unsigned>(std::min<std::uint64_t>(~0u, *left / 4 / per_worker));
    }

    // -- Claiming a slot and publishing the call ------------------------------

    // Claims a free slot, under a new generation; null when all are held.
    slot* claim_free_slot() {
        for (unsigned k = 0; k < slot_count; ++k) {
            const unsigned i = (slot_hint + k) % slot_count;
            std::uint64_t state = slots_[i].state.load(std::memory_order_relaxed);
            if ((state & busy_bit) != 0) continue;
            const std::uint64_t claimed =
                (state & ~(generation_unit - 1)) + generation_unit + busy_bit;
            if (slots_[i].state.compare_exchange_strong(state, claimed,
                                                        std::memory_order_acquire)) {
                slot_hint = i;
                return &slots_[i];
            }
        }
        return nullptr;
    }

    // Fills in the call and splits its range evenly over the lanes of every
    // thread that may take part; parallel_invoke leaves the caller's lane
    // empty, as the caller runs the last function itself.
    void fill_in(slot& s, range_runner runner, const void* context, std::uint64_t count,
                 bool caller_has_own_work) const {
        call& c = s.work;
        c.run = runner;
        c.context = context;
        c.count = count;
        c.grain = count > max_grains ? (count - 1) / max_grains + 1 : 1;
        c.grains = static_cast<std::uint32_t>((count - 1) / c.grain + 1);
        c.parent = running_call;
        c.root.store(c.parent != nullptr ? c.parent->root.load(std::memory_order_relaxed)
                                         : root_ids.fetch_add(1, std::memory_order_relaxed) + 1,
                     std::memory_order_relaxed);
        c.depth.store(c.parent != nullptr ? c.parent->depth.load(std::memory_order_relaxed) + 1 : 0,
                      std::memory_order_relaxed);
        c.failed.store(false, std::memory_order_relaxed);
        c.error = nullptr;

        const std::uint32_t threads = worker_count_ + 1;
        const std::uint32_t first_lane = caller_has_own_work ? 1 : 0;
        const std::uint32_t lanes = threads - first_lane;
        const std::uint32_t per_lane = c.grains / lanes;
        const std::uint32_t extra = c.grains % lanes;
        // A piece may hold 1/512 of a lane: a stretch of expensive offsets then
        // holds its taker back by at most that much of a share, while a body
        // too cheap to time stays in pieces long beside their cost once a lane
        // has a few hundred thousand grains.
        c.most_per_piece = std::max<std::uint32_t>(1, per_lane / 512);
        std::uint32_t next = 0;
        for (std::uint32_t k = 0; k < threads; ++k) {
            std::uint32_t size = 0;
            if (k >= first_lane) size = per_lane + (k - first_lane < extra ? 1 : 0);
            // Lanes of a call that ran to the end are empty: only fill those that get grains.
            if (size != 0 || s.dirty) {
                c.lanes[k].grains.store(pack(next, next + size), std::memory_order_relaxed);
            }
            next += size;
        }
        assert(next == c.grains);
        if (s.dirty) {
            for (std::uint32_t k = threads; k < c.lane_capacity; ++k) {
                c.lanes[k].grains.store(0, std::memory_order_relaxed);
            }
            s.dirty = false;
        }
        c.lanes[0].ran = 0;
        c.lanes[0].thread = worker_number;
        c.lanes_taken.store(1, std::memory_order_relaxed);
    }

    // Makes the slot joinable (channel 1 and 3 of the note at the top): wakes
    // sleeping workers, and the callers of the calls this one is nested in,
    // who may be asleep waiting for it.
    void publish(slot& s) {
        const auto index = static_cast<unsigned>(&s - slots_);
        s.state.fetch_or(open_bit, std::memory_order_seq_cst);
        active_[index / 64].fetch_or(std::uint64_t{1} << (index % 64), std::memory_order_seq_cst);
        wake_workers();
        for (const call* p = s.work.parent; p != nullptr; p = p->parent) {
            if (p->owner != this) continue;  // its caller helps only on its own scheduler
            slot& ancestor = slots_[p->slot_index];
            if ((ancestor.state.load(std::memory_order_seq_cst) & waiting_bit) != 0) {
                wake_caller(ancestor);
            }
        }
    }

    void run_alone(range_runner runner, const void* context, std::uint64_t count,
                   const caller_work* first, call_trace* trace) const {
        if (trace != nullptr) {
            run_traced_alone(trace, runner, context, count, first);
        } else {
            if (first != nullptr) first->call(first->object);
            runner(context, 0, count);
        }
        if (current_recorder != nullptr) current_recorder->add(worker_number, count);
    }

    static void run_first(call& c, const caller_work& first) {
        if (c.trace != nullptr) {
            run_traced_first(c, first);
            return;
        }
        try {
            first.call(first.object);
        } catch (...) {
            fail(c);
        }
    }

    // -- Taking part: joining, working, leaving -------------------------------

    static bool join(slot& s) noexcept {
        std::uint64_t state = s.state.load(std::memory_order_acquire);
        for (;;) {
            if ((state & open_bit) == 0) return false;
            if (s.state.compare_exchange_weak(state, state + 1, std::memory_order_acquire)) {
                return true;
            }
        }
    }

    // The other side of channel 2: the last to leave wakes a sleeping caller.
    static void leave(slot& s) noexcept {
        const std::uint64_t before = s.state.fetch_sub(1, std::memory_order_seq_cst);
        assert((before & participants_mask) != 0);
        if ((before & participants_mask) == 1 && (before & waiting_bit) != 0) wake_caller(s);
    }

    // Joins s, takes a lane and works until nothing is left; with `ancestor`,
    // only when s was made by that call's work. False when it did nothing.
    bool take_part(slot& s, const call* ancestor) {
        if (!join(s)) return false;
        call& c = s.work;
        bool worked = false;
        if (ancestor == nullptr || descends(c, *ancestor)) {
            const std::uint32_t k = c.lanes_taken.fetch_add(1, std::memory_order_relaxed);
            if (k < c.lane_capacity) {
                lane& mine = c.lanes[k];
                mine.ran = 0;
                mine.thread = worker_number;
                const running_scope scope(c);
                work_through(c, mine);
                close_to_joiners(s);
                worked = true;
            }
        }
        leave(s);
        return worked;
    }

    // Offers each open slot to `try_slot` until it returns true; whether any did.
    template <typename TrySlot>
    bool any_open_slot(std::memory_order order, TrySlot try_slot) {
        for (unsigned word = 0; word < slot_count / 64; ++word) {
            for (std::uint64_t bits = active_[word].load(order); bits != 0; bits &= bits - 1) {
                if (try_slot(slots_[word * 64 + static_cast<unsigned>(std::countr_zero(bits))])) {
                    return true;
                }
            }
        }
        return false;
    }

    // An idle worker: takes part in any open call.
    bool help_any() {
        return any_open_slot(std::memory_order_relaxed,
                             [this](slot& s) { return take_part(s, nullptr); });
    }

    // -- The caller's wait ------------------------------------------------------

    // Nobody may join any more. Done by every participant as it leaves, having
    // found nothing left to take (or the call stopped); the first one counts,
    // the rest are harmless.
    void close_to_joiners(slot& s) {
        const auto index = static_cast<unsigned>(&s - slots_);
        active_[index / 64].fetch_and(~(std::uint64_t{1} << (index % 64)),
                                      std::memory_order_relaxed);
        s.state.fetch_and(~open_bit, std::memory_order_relaxed);
    }

    // Waits until every participant has left. Meanwhile it takes back any
    // grains still in a lane and helps with the calls nested in this one,
    // whose end its participants may be waiting for. After a short spin it
    // sleeps (channels 2 and 3 of the note at the top).
    void wait_for_participants(slot& s) {
        const auto participants = [&s] {
            return s.state.load(std::memory_order_acquire) & participants_mask;
        };
        if (participants() != 0 && forked_since_birth()) stop_forked_child();
        const auto deadline = std::chrono::steady_clock::now() + caller_spin;
        for (unsigned turns = 1;; ++turns) {
            if (participants() == 0) return;
            // Grains a thief had in hand when the lanes looked empty.
            if (!stopped(s.work) && steal_into(s.work, s.work.lanes[0])) {
                const running_scope scope(s.work);
                work_through(s.work, s.work.lanes[0]);
                continue;
            }
            if (help_descendants(s)) continue;
            if (turns % caller_turns_per_clock == 0 && std::chrono::steady_clock::now() >= deadline)
                break;
            cpu_relax();
        }
        for (;;) {
            const std::uint32_t seen = s.signal.load(std::memory_order_seq_cst);
            const std::uint64_t state = s.state.fetch_or(waiting_bit, std::memory_order_seq_cst);
            if ((state & participants_mask) == 0) return;
            if (help_descendants(s)) continue;
            s.signal.wait(seen, std::memory_order_seq_cst);
        }
    }

    // A waiting caller takes part only in calls that its own call's work made.
    // Depth and root are hints read before joining; take_part checks for sure.
    bool help_descendants(const slot& waiting_on) {
        const call& mine = waiting_on.work;
        const std::uint64_t root = mine.root.load(std::memory_order_relaxed);
        const std::uint32_t depth = mine.depth.load(std::memory_order_relaxed);
        return any_open_slot(std::memory_order_seq_cst, [&](slot& s) {
            return &s != &waiting_on && s.work.root.load(std::memory_order_relaxed) == root &&
                   s.work.depth.load(std::memory_order_relaxed) > depth && take_part(s, &mine);
        });
    }

    static void wake_caller(slot& s) {
        s.signal.fetch_add(1, std::memory_order_seq_cst);
        s.signal.notify_one();
    }

    // -- After the wait: reporting and releasing the slot ------------------------

    void report(const call& c) const {
        const std::uint32_t lanes =
            std::min(c.lane_capacity, c.lanes_taken.load(std::memory_order_relaxed));
#ifndef NDEBUG
        // Every offset ran once, unless the call stopped early.
        std::uint64_t ran = 0;
        for (std::uint32_t k = 0; k < lanes; ++k) ran += c.lanes[k].ran;
        assert(ran == c.count || c.failed.load(std::memory_order_relaxed));
#endif
        if (current_recorder == nullptr) return;
        for (std::uint32_t k = 0; k < lanes; ++k) {
            if (c.lanes[k].ran != 0) current_recorder->add(c.lanes[k].thread, c.lanes[k].ran);
        }
    }

    // After every participant has left nobody else can write the state
    // (joining needs the open bit, claiming a clear busy bit), so a plain store
    // does; the generation stays, so a stale join attempt fails.
    void release(slot& s) {
        const std::uint64_t state = s.state.load(std::memory_order_relaxed);
        assert((state & (participants_mask | open_bit)) == 0);
        s.dirty = s.work.failed.load(std::memory_order_relaxed);
        s.state.store(state & ~(generation_unit - 1), std::memory_order_release);
    }

    // -- Idle workers -------------------------------------------------------------

    void worker_main(unsigned number) {
        current_scheduler = &owner_;
        worker_number = number;
        warm_up_thread();
        // A worker that has had nothing to do since it started sleeps at once.
        bool has_worked = false;
        for (;;) {
            // Only the thread that forked is in a child, and it is here only
            // if it came back out of a body.
            if (forked_since_birth()) stop_forked_child();
            // Read the epoch before looking for work: a call published after
            // the look changes it, and the worker looks again instead of sleeping.
            const std::uint32_t seen = epoch_.load(std::memory_order_seq_cst);
            if (stop_.load(std::memory_order_relaxed)) return;
            if (!process_exiting.load(std::memory_order_relaxed) && help_any()) {
                has_worked = true;
                continue;
            }
            if (has_worked) spin_while_idle(seen);
            if (epoch_.load(std::memory_order_relaxed) == seen) sleep_until_published(seen);
        }
    }

    void spin_while_idle(std::uint32_t seen) const {
        const auto deadline = std::chrono::steady_clock::now() + idle_spin;
        for (unsigned turns = 1; epoch_.load(std::memory_order_relaxed) == seen; ++turns) {
            if (turns % idle_turns_per_clock == 0 && std::chrono::steady_clock::now() >= deadline)
                return;
            cpu_relax();
        }
    }

    // Channel 1 of the note at the top, the worker's side.
    void sleep_until_published(std::uint32_t seen) {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if (epoch_.load(std::memory_order_seq_cst) == seen) {
            epoch_.wait(seen, std::memory_order_seq_cst);
        }
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }

    // Channel 1, the publisher's side (and the stop's).
    void wake_workers() {
        epoch_.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) != 0) epoch_.notify_all();
    }

    // -- Fields ---------------------------------------------------------------------

    scheduler& owner_;
    const unsigned born_after_forks_;
    unsigned worker_count_ = 0;
    std::uint32_t lane_capacity_ = 0;

    slot slots_[slot_count];
    std::unique_ptr<lane[]> lanes_;
    // One bit per open slot, so that idle threads scan a word, not every slot.
    // A set bit makes a thread try to join, and the compare and swap on the
    // slot's state decides, so clearing it and an idle worker's reading may be
    // relaxed. Setting it is seq_cst against a sleeping caller (channel 3).
    std::atomic<std::uint64_t> active_[slot_count / 64] = {};

    // Bumped by every publish and at the stop; idle workers sleep on it.
    alignas(64) std::atomic<std::uint32_t> epoch_{0};
    std::atomic<unsigned> sleepers_{0};
    std::atomic<bool> stop_{false};

    std::vector<worker> workers_;  // last: they start using the fields above
};

pool::pool(scheduler& owner, unsigned workers)
    : owner_(owner), born_after_forks_(forks.load(std::memory_order_relaxed)) {
    register_process_hooks();
    workers = std::min(workers, address_space_workers());
    lane_capacity_ = workers + 2;  // every worker, the caller, one thread from outside
    lanes_ = std::make_unique<lane[]>(std::size_t{slot_count} * lane_capacity_);
    for (unsigned i = 0; i < slot_count; ++i) {
        slots_[i].work.owner = this;
        slots_[i].work.slot_index = i;
        slots_[i].work.lanes = &lanes_[std::size_t{i} * lane_capacity_];
        slots_[i].work.lane_capacity = lane_capacity_;
    }
    workers_.reserve(workers);
    const std::vector<int> cpus = worker_cpus(workers);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, scheduler::worker_stack_size());
    for (unsigned i = 0; i < workers; ++i) {
        worker& w = workers_.emplace_back(worker{this, i + 1, {}});
        if (!cpus.empty()) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(static_cast<unsigned>(cpus[i]), &one);
            pthread_attr_setaffinity_np(&attributes, sizeof one, &one);
        }
        if (pthread_create(&w.handle, &attributes, &worker_entry, &w) != 0) {
            workers_.pop_back();  // out of threads or memory: run with those we have
            break;
        }
        // Named here rather than by the worker, so the name is set on return.
        const std::string name = "parallel-w" + std::to_string(w.number);
        pthread_setname_np(w.handle, name.substr(0, 15).c_str());
    }
    pthread_attr_destroy(&attributes);
    worker_count_ = static_cast<unsigned>(workers_.size());
    for (slot& s : slots_) s.work.lanes_split = worker_count_ + 1;
}

pool::~pool() {
    stop_.store(true, std::memory_order_seq_cst);
    wake_workers();
    const bool forked = forked_since_birth();
    for (const worker& w : workers_) {
        // A child of fork has none of these threads; a worker ending the
        // process with exit() may be destroying its own scheduler.
        if (forked || pthread_equal(w.handle, pthread_self())) continue;
        pthread_join(w.handle, nullptr);
    }
}

void execute(range_runner run, const void* context, std::uint64_t count, const caller_work* first) {
    pool::of(*CurrentScheduler::Get()).run(run, context, count, first);
}

}  // namespace detail

scheduler::scheduler(unsigned workers) : pool_(std::make_unique<detail::pool>(*this, workers)) {}

scheduler::~scheduler() {
    if (pool_->calls_running()) {
        // Only exit() gets here without breaking the contract: a body that
        // calls it runs the destructor of a scheduler held in a static while
        // calls still run on it. Freeing what they use would corrupt the heap,
        // and joining would wait for the whole call: stop every call instead
        // (their callers then never return) and leave the pool be.
        detail::process_exiting.store(true, std::memory_order_relaxed);
        static_cast<void>(pool_.release());
        return;
    }
#ifndef NDEBUG
    if (pool_->scopes.load() != 0) {
        std::fputs("parallel: a scheduler was destroyed while a scoped_scheduler names it\n",
                   stderr);
        std::abort();
    }
#endif
}

unsigned scheduler::worker_count() const noexcept { return pool_->worker_count(); }

std::size_t scheduler::worker_stack_size() noexcept {
    constexpr std::size_t least = std::size_t{8} << 20;  // Linux's default for the main thread
    constexpr std::size_t most = std::size_t{256} << 20;
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return least;
    return std::clamp(static_cast<std::size_t>(limit.rlim_cur), least, most);
}

scoped_scheduler::scoped_scheduler(scheduler& s) noexcept
    : current_(s), previous_(detail::current_scheduler) {
    detail::current_scheduler = &s;
    s.pool_->scopes.fetch_add(1, std::memory_order_relaxed);
}

scoped_scheduler::~scoped_scheduler() {
    current_.pool_->scopes.fetch_sub(1, std::memory_order_relaxed);
    detail::current_scheduler = previous_;
}

scheduler* CurrentScheduler::Get() {
    if (detail::current_scheduler != nullptr) return detail::current_scheduler;
    // Never destroyed: see the header.
    static scheduler* const default_scheduler = [] {
        detail::this_thread_identity();
        return new scheduler(scheduler::available_cpus() - 1);
    }();
    return default_scheduler;
}

work_recorder::work_recorder() noexcept : previous_(detail::current_recorder) {
    detail::current_recorder = this;
}

work_recorder::~work_recorder() { detail::current_recorder = previous_; }

void work_recorder::add(unsigned thread, std::uint64_t offsets) {
    for (share& s : shares_) {
        if (s.thread == thread) {
            s.offsets += offsets;
            return;
        }
    }
    shares_.push_back({thread, offsets});
    std::sort(shares_.begin(), shares_.end(),
              [](const share& a, const share& b) { return a.thread < b.thread; });
}

unsigned this_worker_number() noexcept { return detail::worker_number; }

}  // namespace Concurrency
