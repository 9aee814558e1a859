// The pool: the worker threads of one scheduler and the slots in which its
// parallel calls are published. How a call's range is shared among the
// threads that take part is in detail/call.h; this file is about threads
// meeting around a call: publishing it, joining it, waiting for it, and
// sleeping. The pool's functions are defined below in the order of one call.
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
//    as many of them as the call has lanes for beyond the workers awake (who
//    see the epoch move before they could sleep). A worker reads epoch_ before
//    it looks for work; finding none, it adds itself to sleepers_, reads
//    epoch_ again and sleeps on it only if it is unchanged (the futex wait
//    itself returns at once if it changed). Prevents: a call published between
//    a worker's look and its sleep, which would leave that worker asleep
//    through the call.
//
// 2. A waiting caller and its slot's participants (wait_for_participants /
//    leave). The caller sets its slot's waiting bit by a fetch_or that also
//    returns how many participants are inside; each participant leaves by a
//    fetch_sub on the same word. So either the caller sees none left and does
//    not sleep, or the last to leave sees the waiting bit and bumps the slot's
//    wake_count, which the caller read before its fetch_or and sleeps on.
//    Prevents: the last participant leaving just as its caller goes to sleep,
//    which would leave the caller asleep for good.
//
// 3. A waiting caller and a call nested in its own (publish / help_descendants).
//    A waiting caller helps with the calls its call's bodies make, since its
//    participants wait for those. Their publisher sets the new slot's bit in
//    active_, then reads the waiting bit of each ancestor's slot and wakes
//    those asleep; the caller sets its waiting bit, then scans active_.
//    Prevents: a nested call published just as an ancestor's caller goes to
//    sleep, which would leave that caller idle while the call it waits for
//    runs short of threads.
//
// Otherwise the active_ bits are only a hint: a thread that finds one set
// tries to join that slot, and the compare and swap on the slot's state decides.
#include "scheduler.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include "detail/call.h"
#include "detail/cpu.h"
#include "detail/execute.h"
#include "detail/observer.h"
#include "detail/process.h"
#include "detail/system.h"
#include "detail/thread_identity.h"

namespace Concurrency {
namespace detail {
namespace {

using steady = std::chrono::steady_clock;

// Where this thread stands: its scheduler (a worker's own, or one a
// scoped_scheduler set; null means the default), its worker number, and the
// innermost call whose work it is running (the parent of any call it makes).
thread_local scheduler* current_scheduler = nullptr;
thread_local unsigned worker_number = 0;
thread_local call* running_call = nullptr;
thread_local std::uint64_t scoped_grain_here = 0;  // the innermost scoped_grain's, or 0

}  // namespace

thread_local constinit call_watch* watch_of_this_thread = nullptr;

namespace {

// How long a worker polls for the next call after it last worked: long enough
// that back-to-back calls find it awake, short enough that a serial run or the
// menu, a moment after a parallel call, has the process on one core.
constexpr auto idle_spin = std::chrono::microseconds(1000);

// How long a caller polls for its last participants before it sleeps; their
// final pieces end within a piece's time of its own.
constexpr auto caller_spin = std::chrono::microseconds(50);

// Spinning threads read the clock only every so many turns of a pause: often
// enough to stop within a few microseconds of their deadline, rarely enough
// that the clock is not what they spend their time on.
constexpr unsigned caller_turns_per_clock = 16;
constexpr unsigned idle_turns_per_clock = 64;
// A waiting caller looks at the lanes for grains left as rarely: a look
// reads the line of every lane that may hold grains, each being written by
// its holder. (Every 256 turns made a first run on four loaded CPUs slower.)
constexpr unsigned caller_turns_per_look = 16;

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
// a thread may look at a slot, and wake its caller through it, after the call
// is gone.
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
//    wakes it through `wake_count`;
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
    std::atomic<std::uint32_t> wake_count{0};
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

// For a caller whose call was cut short by the start of exit(): returning
// would hand it results with offsets missing, and the thread that called
// exit() ends the process soon, this thread with it.
[[noreturn]] void park_forever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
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

    // Whether a call is running on the pool: its slot is held.
    [[nodiscard]] bool calls_running() const noexcept;

    // One parallel call, from start to end; see execute().
    void run(range_runner runner, const void* context, std::uint64_t count,
             const task_ref* callers_task);

    std::atomic<int> scopes{0};  // scoped_schedulers naming this pool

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

    scheduler& owner_;
    const std::uint32_t birth_;  // the process as the pool was made: see process_moved_on
    unsigned worker_count_ = 0;
    // Lanes per call: see the constructor.
    std::uint32_t lane_capacity_ = 0;

    slot slots_[slot_count];
    // Each slot's lanes, and who holds each, slot_count * lane_capacity_ of each.
    std::unique_ptr<lane[]> lanes_;
    std::unique_ptr<unsigned[]> lane_threads_;
    // What a grain of each body cost in its last call, in 1/256 ticks, keyed
    // by its runner (one function per body type): each entry is the low half
    // of the runner's address over the cost, in one word so that a reader
    // never pairs one body's key with another's cost. Two bodies that share
    // an entry take turns in it; a cost read is only a guess, checked by the
    // call itself (see run).
    static constexpr unsigned cost_entries = 64;
    std::atomic<std::uint64_t> costs_[cost_entries] = {};
    // One bit per open slot, so that idle threads scan a word, not every slot.
    // A set bit makes a thread try to join, and the compare and swap on the
    // slot's state decides, so clearing it and an idle worker's reading may be
    // relaxed. Setting it is seq_cst against a sleeping caller (channel 3).
    std::atomic<std::uint64_t> active_[slot_count / 64] = {};

    // Bumped by every publish and at the stop; idle workers sleep on it.
    // Signed 32 bits (it wraps, as atomics do): libc++ wakes a single waiter
    // only on that type, and every waiter on any other.
    alignas(64) std::atomic<std::int32_t> epoch_{0};
    std::atomic<unsigned> sleepers_{0};
    std::atomic<bool> stop_{false};

    std::vector<worker> workers_;  // last: they start using the fields above

    // -- Publishing a call
    slot* claim_free_slot();
    static void fill_in(slot& s, range_runner runner, const void* context, std::uint64_t count,
                        call_observer* observer);
    static void link_to_running_call(call& c);
    std::uint64_t known_cost(range_runner runner) const noexcept;
    std::uint32_t lanes_worth(const call& c, std::uint64_t cost) const noexcept;
    std::uint32_t split_into_lanes(slot& s, bool callers_task, std::uint32_t lanes,
                                   std::uint64_t cost) const;
    void publish(slot& s, std::uint32_t workers_wanted);
    void open_every_lane(slot& s, bool published);
    void wake_workers(std::uint32_t wanted);

    // -- Taking part
    static void run_callers_task(call& c, const task_ref& task);
    static bool join(slot& s) noexcept;
    bool take_part(slot& s, const call* ancestor);
    static void leave(slot& s) noexcept;
    template <typename TrySlot>
    bool any_open_slot(std::memory_order order, TrySlot try_slot);

    // -- The caller's wait
    void close_to_joiners(slot& s);
    void wait_for_participants(slot& s);
    bool help_descendants(const slot& waiting_on);
    static void wake_caller(slot& s);

    // -- After the wait
    static std::uint32_t lanes_held(call& c) noexcept;
    static void check_every_offset_ran(const call& c) noexcept;
    void remember_cost(range_runner runner, const call& c) noexcept;
    static void release(slot& s);

    // -- A call nobody shares
    void run_on_caller(range_runner runner, const void* context, std::uint64_t count,
                       const task_ref* callers_task, call_observer* observer) const;

    // -- Idle workers
    void worker_main(unsigned number);
    bool help_any();
    bool spin_while_idle(std::int32_t seen, steady::time_point until) const;
    void sleep_until_published(std::int32_t seen);

    // -- Threads
    static void* worker_entry(void* argument);
    static std::vector<unsigned> worker_cpus(unsigned workers);
    static unsigned address_space_workers();
};

// ---------------------------------------------------------------------------
// One call

void pool::run(range_runner runner, const void* context, std::uint64_t count,
               const task_ref* callers_task) {
    assert(count != 0);
    // Inside a body of a call of the parent process, a child of fork() records
    // nothing: the recorders there may be in the hands of threads it lacks.
    const bool in_forked_body = running_call != nullptr && forked_since(running_call->pool_birth);
    call_observer* const observer =
        in_forked_body ? nullptr
                       : observe_call(running_call != nullptr ? running_call->observer : nullptr,
                                      {count, callers_task != nullptr, worker_number,
                                       worker_count_ + 1, lane_capacity_});
    slot* s = nullptr;
    if (worker_count_ != 0 && !process_moved_on(birth_)) s = claim_free_slot();
    if (s == nullptr) {
        // No workers, none in this process, the process exiting, or more
        // calls at once than slots: the caller does it all.
        run_on_caller(runner, context, count, callers_task, observer);
        return;
    }
    call& c = s->work;
    fill_in(*s, runner, context, count, observer);
    // A loop whose body's cost the last call of it measured runs on as many
    // lanes as it has work for, the caller's alone when that is all; each
    // function of parallel_invoke, whose runner all share, may be anything.
    // A scoped_grain's grains are the user's, not a measure of the body.
    const bool measured = callers_task == nullptr && c.asked_grain == 0;
    const std::uint64_t cost = measured ? known_cost(runner) : 0;
    // parallel_invoke's functions each fill a lane, besides the caller's own.
    const std::uint32_t lanes =
        callers_task != nullptr
            ? static_cast<std::uint32_t>(std::min<std::uint64_t>(worker_count_, count) + 1)
            : lanes_worth(c, cost);
    const std::uint32_t wanted = split_into_lanes(*s, callers_task != nullptr, lanes, cost);
    bool published = lanes > 1 || callers_task != nullptr;
    if (published) publish(*s, wanted);
    {
        const running_scope scope(c);
        if (callers_task != nullptr) run_callers_task(c, *callers_task);
        if (callers_task == nullptr && lanes < worker_count_ + 1) {
            // The guess was for this body's last call: one that runs well past
            // twice its share opens every lane to the other threads.
            const std::uint64_t share = cost * c.grain_count / 256 / lanes;
            if (work_through(c, c.lanes[0], ticks() + 2 * share + piece_ticks / 8)) {
                open_every_lane(*s, published);
                published = true;
                work_through(c, c.lanes[0]);
            }
        } else {
            work_through(c, c.lanes[0]);
        }
    }
    const trace_time waited_from = observer != nullptr ? observer_clock() : 0;
    if (published) {
        close_to_joiners(*s);
        wait_for_participants(*s);
    }
    if (process_moved_on(birth_)) park_forever();
    std::exception_ptr error = std::move(c.error);
    check_every_offset_ran(c);
    if (observer != nullptr) observer->ended(c.lane_threads, lanes_held(c), waited_from);
    if (measured && !error) remember_cost(runner, c);
    release(*s);
    if (error) std::rethrow_exception(error);
}

// ---------------------------------------------------------------------------
// Publishing a call

// Claims a free slot, under a new generation; null when all are held.
slot* pool::claim_free_slot() {
    for (unsigned k = 0; k < slot_count; ++k) {
        const unsigned i = (slot_hint + k) % slot_count;
        std::uint64_t state = slots_[i].state.load(std::memory_order_relaxed);
        if ((state & busy_bit) != 0) continue;
        const std::uint64_t claimed = (state & ~(generation_unit - 1)) + generation_unit + busy_bit;
        if (slots_[i].state.compare_exchange_strong(state, claimed, std::memory_order_acquire)) {
            slot_hint = i;
            return &slots_[i];
        }
    }
    return nullptr;
}

// What the call is: its range in grains, its place among the calls, a clean
// error, and what observes it.
void pool::fill_in(slot& s, range_runner runner, const void* context, std::uint64_t count,
                   call_observer* observer) {
    call& c = s.work;
    c.generation = static_cast<std::uint32_t>(s.state.load(std::memory_order_relaxed) >> 32);
    c.run = runner;
    c.context = context;
    c.count = count;
    c.grain = count > max_grains ? (count - 1) / max_grains + 1 : 1;
    link_to_running_call(c);
    c.grain = std::max(c.grain, c.asked_grain);
    c.grain_count = static_cast<std::uint32_t>((count - 1) / c.grain + 1);
    c.failed.store(false, std::memory_order_relaxed);
    c.error = nullptr;
    c.observer = observer;
}

// The call this thread runs work of is the parent; the parent's root, or a
// new one, identifies the chain.
void pool::link_to_running_call(call& c) {
    c.parent = running_call;
    // A scoped_grain on this thread, else the grain the enclosing call had.
    c.asked_grain = scoped_grain_here != 0 ? scoped_grain_here
                    : c.parent != nullptr  ? c.parent->asked_grain
                                           : 0;
    c.root_id.store(c.parent != nullptr ? c.parent->root_id.load(std::memory_order_relaxed)
                                        : root_ids.fetch_add(1, std::memory_order_relaxed) + 1,
                    std::memory_order_relaxed);
    c.depth.store(c.parent != nullptr ? c.parent->depth.load(std::memory_order_relaxed) + 1 : 0,
                  std::memory_order_relaxed);
}

// What a grain of this runner's body cost in its last call, in 1/256 ticks;
// 0 when no call of it is remembered.
std::uint64_t pool::known_cost(range_runner runner) const noexcept {
    const auto key = reinterpret_cast<std::uintptr_t>(runner);
    const std::uint64_t entry = costs_[(key >> 4) % cost_entries].load(std::memory_order_relaxed);
    return entry >> 32 == static_cast<std::uint32_t>(key) ? entry & 0xffff'ffff : 0;
}

// The lanes a call's work is worth: one per `lane_ticks` of it expected
// (about 3 us), at least the caller's and at most one per thread; every
// thread's when the cost is not known. Below that a thread joining, taking
// its lane and leaving costs more than the work it takes off the others.
std::uint32_t pool::lanes_worth(const call& c, std::uint64_t cost) const noexcept {
    const std::uint64_t lane_ticks = piece_ticks / 4;
    const std::uint32_t threads = worker_count_ + 1;
    if (cost == 0) return threads;
    const std::uint64_t work = cost * c.grain_count / 256;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(work / lane_ticks, 1, threads));
}

// Splits the range evenly over `lanes` lanes; parallel_invoke leaves the
// caller's lane empty, as the caller runs its own function. Returns how many
// lanes besides the caller's got grains: the workers worth waking.
std::uint32_t pool::split_into_lanes(slot& s, bool callers_task, std::uint32_t lanes,
                                     std::uint64_t cost) const {
    call& c = s.work;
    const std::uint32_t threads = worker_count_ + 1;
    const std::uint32_t first_lane = callers_task ? 1 : 0;
    c.lanes_split = lanes;
    c.lanes_open.store(lanes < threads ? lanes : lane_capacity_, std::memory_order_relaxed);
    const std::uint32_t per_lane = c.grain_count / (lanes - first_lane);
    const std::uint32_t extra = c.grain_count % (lanes - first_lane);
    // A grain the caller asked for is the piece itself.
    const piece_rules rules =
        c.asked_grain != 0 ? piece_rules{} : piece_rules_for(per_lane, lanes, cost, callers_task);
    c.most_per_piece = rules.most;
    c.first_piece = rules.first;
    c.least_stolen.store(rules.least_stolen, std::memory_order_relaxed);
    c.busy_ticks.store(0, std::memory_order_relaxed);
    std::uint32_t next = 0;
    std::uint32_t filled = 0;
    std::uint64_t with_grains = 0;
    for (std::uint32_t k = 0; k < lanes; ++k) {
        std::uint32_t size = 0;
        if (k >= first_lane) size = per_lane + (k - first_lane < extra ? 1 : 0);
        if (size != 0 && k != 0) ++filled;
        if (size != 0) with_grains |= lane_bit(k);
        // Lanes of a call that ran to the end are empty: only fill those that get grains.
        if (size != 0 || s.dirty) {
            c.lanes[k].bounds.store(pack(next, next + size), std::memory_order_relaxed);
        }
        next += size;
    }
    assert(next == c.grain_count);
    if (s.dirty) {
        for (std::uint32_t k = lanes; k < c.lane_capacity; ++k) {
            c.lanes[k].bounds.store(0, std::memory_order_relaxed);
        }
        s.dirty = false;
    }
#ifndef NDEBUG
    c.lanes[0].ran = 0;
#endif
    c.lane_threads[0] = worker_number;
    c.lanes[0].holder.store(c.generation, std::memory_order_relaxed);
    c.lanes_with_grains.store(with_grains, std::memory_order_relaxed);
    c.lanes_taken.store(1, std::memory_order_relaxed);
    return filled;
}

// Makes the slot joinable (channels 1 and 3 of the note at the top): wakes as
// many sleeping workers as the call has lanes for, and the callers of the
// calls this one is nested in, who may be asleep waiting for it.
void pool::publish(slot& s, std::uint32_t workers_wanted) {
    const auto index = static_cast<unsigned>(&s - slots_);
    s.state.fetch_or(open_bit, std::memory_order_seq_cst);
    active_[index / 64].fetch_or(std::uint64_t{1} << (index % 64), std::memory_order_seq_cst);
    wake_workers(workers_wanted);
    for (const call* p = s.work.parent; p != nullptr; p = p->parent) {
        if (p->owner != this) continue;  // its caller helps only on its own scheduler
        slot& ancestor = slots_[p->slot_index];
        if ((ancestor.state.load(std::memory_order_seq_cst) & waiting_bit) != 0) {
            wake_caller(ancestor);
        }
    }
}

// A call that ran on fewer lanes than the pool has threads and turned out
// longer than its last call said: every thread may now take a lane, and
// steal from the caller's.
void pool::open_every_lane(slot& s, bool published) {
    const std::uint32_t before = s.work.lanes_split;
    // The body costs far more than its last call said, so what that cost made
    // too little to steal is worth stealing now.
    s.work.least_stolen.store(1, std::memory_order_relaxed);
    s.work.lanes_open.store(lane_capacity_, std::memory_order_relaxed);
    if (!published) {
        publish(s, worker_count_);
    } else {
        wake_workers(worker_count_ + 1 - before);
    }
}

// Channel 1, the publisher's side (and the stop's, which wants them all). A
// worker woken for a lane with no grains would only look, find nothing and
// sleep again, so a parallel_invoke of three functions wakes two, not every
// sleeper; a loop whose every lane has grains wakes them all.
void pool::wake_workers(std::uint32_t wanted) {
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    const unsigned asleep = sleepers_.load(std::memory_order_seq_cst);
    if (asleep == 0) return;
    // Workers awake look at the call of themselves (they see the epoch move
    // before they sleep): only lanes beyond them wake sleepers. Awake workers
    // busy with another call are counted too; the caller then does more.
    const unsigned awake = worker_count_ - std::min(asleep, worker_count_);
    if (!stop_.load(std::memory_order_relaxed)) wanted -= std::min(wanted, awake);
    if (wanted == 0) return;
    if (wanted >= asleep) {
        epoch_.notify_all();
        return;
    }
    for (std::uint32_t k = 0; k < wanted; ++k) epoch_.notify_one();
}

// ---------------------------------------------------------------------------
// Taking part: the caller's own function, joining, working, leaving

// parallel_invoke's last function, which the caller runs itself as soon as
// the call is published; an observer sees it at offset c.count of lane 0.
void pool::run_callers_task(call& c, const task_ref& task) {
    const trace_time from = c.observer != nullptr ? observer_clock() : 0;
    try {
        task.call(task.object);
    } catch (...) {
        fail(c);
    }
    if (c.observer != nullptr)
        c.observer->piece_ran(0, c.count, c.count + 1, from, observer_clock());
}

bool pool::join(slot& s) noexcept {
    std::uint64_t state = s.state.load(std::memory_order_acquire);
    for (;;) {
        if ((state & open_bit) == 0) return false;
        if (s.state.compare_exchange_weak(state, state + 1, std::memory_order_acquire)) {
            return true;
        }
    }
}

// Joins s, takes a lane and works until nothing is left; with `ancestor`,
// only when s was made by that call's work. False when it did nothing.
bool pool::take_part(slot& s, const call* ancestor) {
    call& c = s.work;
    // A hint, read before joining: a call that has all the threads it opened
    // lanes for is left alone, without a write to its slot.
    if (c.lanes_taken.load(std::memory_order_relaxed) >= lanes_open(c)) return false;
    if (!join(s)) return false;
    bool worked = false;
    if (ancestor == nullptr || descends(c, *ancestor)) {
        std::uint32_t k = 0;
        // Every open lane taken (the call's work is worth no more threads, or
        // threads from outside the pool took them, see lane_capacity_): the
        // others have the grains, so it leaves.
        if (take_lane(c, worker_number, k)) {
            lane& mine = c.lanes[k];
#ifndef NDEBUG
            mine.ran = 0;
#endif
            c.lane_threads[k] = worker_number;
            const running_scope scope(c);
            work_through(c, mine);
            close_to_joiners(s);
            worked = true;
        }
    }
    leave(s);
    return worked;
}

// The other side of channel 2: the last to leave wakes a sleeping caller.
void pool::leave(slot& s) noexcept {
    const std::uint64_t before = s.state.fetch_sub(1, std::memory_order_seq_cst);
    assert((before & participants_mask) != 0);
    if ((before & participants_mask) == 1 && (before & waiting_bit) != 0) wake_caller(s);
}

// Offers each open slot to `try_slot` until it returns true; whether any did.
template <typename TrySlot>
bool pool::any_open_slot(std::memory_order order, TrySlot try_slot) {
    for (unsigned word = 0; word < slot_count / 64; ++word) {
        for (std::uint64_t bits = active_[word].load(order); bits != 0; bits &= bits - 1) {
            if (try_slot(slots_[word * 64 + static_cast<unsigned>(std::countr_zero(bits))])) {
                return true;
            }
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// The caller's wait

// Nobody may join any more. Done by every participant as it leaves, having
// found nothing left to take (or the call stopped); the first one counts,
// the rest are harmless.
void pool::close_to_joiners(slot& s) {
    // The first closes it; a load spares the rest two locked writes.
    if ((s.state.load(std::memory_order_relaxed) & open_bit) == 0) return;
    const auto index = static_cast<unsigned>(&s - slots_);
    active_[index / 64].fetch_and(~(std::uint64_t{1} << (index % 64)), std::memory_order_relaxed);
    s.state.fetch_and(~open_bit, std::memory_order_relaxed);
}

// Waits until every participant has left. Meanwhile it takes back any
// grains still in a lane and helps with the calls nested in this one,
// whose end its participants may be waiting for. After a short spin it
// sleeps (channels 2 and 3 of the note at the top).
void pool::wait_for_participants(slot& s) {
    const auto participants = [&s] {
        return s.state.load(std::memory_order_acquire) & participants_mask;
    };
    const auto deadline = steady::now() + caller_spin;
    for (unsigned turns = 1;; ++turns) {
        if (participants() == 0) return;
        // Grains a thief had in hand when the lanes looked empty: looked for
        // now and then, since each look reads the lines the lanes' holders
        // are writing.
        if (turns % caller_turns_per_look == 0 && !stopped(s.work) &&
            steal_into(s.work, s.work.lanes[0])) {
            const running_scope scope(s.work);
            work_through(s.work, s.work.lanes[0]);
            continue;
        }
        if (help_descendants(s)) continue;
        if (turns % caller_turns_per_clock == 0 && steady::now() >= deadline) break;
        cpu_relax();
    }
    for (;;) {
        const std::uint32_t seen = s.wake_count.load(std::memory_order_seq_cst);
        const std::uint64_t state = s.state.fetch_or(waiting_bit, std::memory_order_seq_cst);
        if ((state & participants_mask) == 0) return;
        if (help_descendants(s)) continue;
        s.wake_count.wait(seen, std::memory_order_seq_cst);
    }
}

// A waiting caller takes part only in calls that its own call's work made.
// Depth and root are hints read before joining; take_part checks for sure.
bool pool::help_descendants(const slot& waiting_on) {
    const call& mine = waiting_on.work;
    const std::uint64_t root = mine.root_id.load(std::memory_order_relaxed);
    const std::uint32_t depth = mine.depth.load(std::memory_order_relaxed);
    return any_open_slot(std::memory_order_seq_cst, [&](slot& s) {
        return &s != &waiting_on && s.work.root_id.load(std::memory_order_relaxed) == root &&
               s.work.depth.load(std::memory_order_relaxed) > depth && take_part(s, &mine);
    });
}

void pool::wake_caller(slot& s) {
    s.wake_count.fetch_add(1, std::memory_order_seq_cst);
    s.wake_count.notify_one();
}

// ---------------------------------------------------------------------------
// After the wait: the checks, and releasing the slot

// The lanes that may have been held, the open ones; for an observer, those
// nobody took are marked held by no thread.
std::uint32_t pool::lanes_held(call& c) noexcept {
    const std::uint32_t lanes = lanes_open(c);
    for (std::uint32_t k = 0; k < lanes; ++k) {
        if (!holds(c, c.lanes[k])) c.lane_threads[k] = ~0u;
    }
    return lanes;
}

// Every offset ran once, unless the call stopped early (debug builds).
void pool::check_every_offset_ran([[maybe_unused]] const call& c) noexcept {
#ifndef NDEBUG
    std::uint64_t ran = 0;
    for (std::uint32_t k = 0; k < lanes_open(c); ++k) {
        if (holds(c, c.lanes[k])) ran += c.lanes[k].ran;
    }
    assert(ran == c.count || c.failed.load(std::memory_order_relaxed));
#endif
}

// What a grain of the call's body cost, for the next call of the same body;
// a call that stopped early says nothing of the grains it skipped.
void pool::remember_cost(range_runner runner, const call& c) noexcept {
    if (c.failed.load(std::memory_order_relaxed)) return;
    const auto key = reinterpret_cast<std::uintptr_t>(runner);
    const std::uint64_t cost = std::clamp<std::uint64_t>(
        c.busy_ticks.load(std::memory_order_relaxed) * 256 / c.grain_count, 1, 0xffff'ffff);
    costs_[(key >> 4) % cost_entries].store(
        std::uint64_t{static_cast<std::uint32_t>(key)} << 32 | cost, std::memory_order_relaxed);
}

// After every participant has left nobody else can write the state
// (joining needs the open bit, claiming a clear busy bit), so a plain store
// does; the generation stays, so a stale join attempt fails.
void pool::release(slot& s) {
    const std::uint64_t state = s.state.load(std::memory_order_relaxed);
    assert((state & (participants_mask | open_bit)) == 0);
    s.dirty = s.work.failed.load(std::memory_order_relaxed);
    s.state.store(state & ~(generation_unit - 1), std::memory_order_release);
}

// ---------------------------------------------------------------------------
// A call nobody shares

// Runs the whole range on the caller. The call still stands, on this stack,
// as the innermost call this thread runs, so that the calls its bodies make
// know their parent and root.
void pool::run_on_caller(range_runner runner, const void* context, std::uint64_t count,
                         const task_ref* callers_task, call_observer* observer) const {
    call here;
    here.pool_birth = birth_;
    link_to_running_call(here);
    here.observer = observer;
    const running_scope scope(here);
    const auto run_piece = [observer](std::uint64_t first, std::uint64_t last, auto run) {
        const trace_time from = observer != nullptr ? observer_clock() : 0;
        // A piece that throws ran up to the throw: it is recorded too.
        const auto record = [&] {
            if (observer != nullptr) observer->piece_ran(0, first, last, from, observer_clock());
        };
        try {
            run();
        } catch (...) {
            record();
            throw;
        }
        record();
    };
    try {
        if (callers_task != nullptr) {
            run_piece(count, count + 1,
                      [callers_task] { callers_task->call(callers_task->object); });
        }
        // Observed, each function of parallel_invoke is a piece of its own; a
        // loop is cut as its scoped_grain asks, or left whole.
        std::uint64_t step = count;
        if (callers_task != nullptr) {
            if (observer != nullptr) step = 1;
        } else if (here.asked_grain != 0) {
            step = here.asked_grain;
        }
        for (std::uint64_t begin = 0; begin < count;) {
            const std::uint64_t end = count - begin > step ? begin + step : count;
            run_piece(begin, end, [&] { runner(context, begin, end); });
            begin = end;
        }
    } catch (...) {
        if (observer != nullptr) observer->ended(&worker_number, 1, std::nullopt);
        throw;
    }
    if (observer != nullptr) observer->ended(&worker_number, 1, std::nullopt);
}

// ---------------------------------------------------------------------------
// Idle workers

void pool::worker_main(unsigned number) {
    current_scheduler = &owner_;
    worker_number = number;
    warm_up_thread();
    // It polls until 1 ms after it last worked; one that has had nothing to
    // do since it started, or since it last slept, sleeps at once.
    steady::time_point poll_until{};
    for (;;) {
        // Read the epoch before looking for work: a call published after
        // the look changes it, and the worker looks again instead of sleeping.
        const std::int32_t seen = epoch_.load(std::memory_order_seq_cst);
        if (stop_.load(std::memory_order_relaxed)) return;
        if (!process_moved_on(birth_) && help_any()) {
            poll_until = steady::now() + idle_spin;
            continue;
        }
        if (spin_while_idle(seen, poll_until)) continue;
        sleep_until_published(seen);
    }
}

// An idle worker: takes part in any open call.
bool pool::help_any() {
    return any_open_slot(std::memory_order_relaxed,
                         [this](slot& s) { return take_part(s, nullptr); });
}

// Polls the epoch until `until`; true when it changed first.
bool pool::spin_while_idle(std::int32_t seen, steady::time_point until) const {
    if (steady::now() >= until) return epoch_.load(std::memory_order_relaxed) != seen;
    for (unsigned turns = 1; epoch_.load(std::memory_order_relaxed) == seen; ++turns) {
        if (turns % idle_turns_per_clock == 0 && steady::now() >= until) return false;
        cpu_relax();
    }
    return true;
}

// Channel 1 of the note at the top, the worker's side.
void pool::sleep_until_published(std::int32_t seen) {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (epoch_.load(std::memory_order_seq_cst) == seen) {
        epoch_.wait(seen, std::memory_order_seq_cst);
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Threads

pool::pool(scheduler& owner, unsigned workers) : owner_(owner), birth_(process_at_pool_birth()) {
    workers = std::min(workers, address_space_workers());
    // Threads that may take part in one call: every worker, and one thread
    // from outside the pool, the caller when it is none of the workers, or
    // else the outside thread that waits for the call's root and helps with
    // what it made. Two or more outside threads can meet in one call only
    // when calls on different schedulers nest in each other; one that finds
    // every lane taken leaves, and the call is done without it.
    lane_capacity_ = workers + 1;
    const std::size_t lanes = std::size_t{slot_count} * lane_capacity_;
    lanes_ = std::make_unique<lane[]>(lanes);
    lane_threads_ = std::make_unique<unsigned[]>(lanes);
    for (unsigned i = 0; i < slot_count; ++i) {
        call& c = slots_[i].work;
        c.owner = this;
        c.slot_index = i;
        c.pool_birth = birth_;
        c.lanes = &lanes_[std::size_t{i} * lane_capacity_];
        c.lane_threads = &lane_threads_[std::size_t{i} * lane_capacity_];
        c.lane_capacity = lane_capacity_;
    }
    workers_.reserve(workers);
    const std::vector<unsigned> cpus = worker_cpus(workers);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, scheduler::worker_stack_size());
    for (unsigned i = 0; i < workers; ++i) {
        worker& w = workers_.emplace_back(worker{this, i + 1, {}});
        if (!cpus.empty()) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpus[i], &one);
            pthread_attr_setaffinity_np(&attributes, sizeof one, &one);
        }
        if (pthread_create(&w.handle, &attributes, &worker_entry, &w) != 0) {
            workers_.pop_back();  // out of threads or memory: run with those we have
            break;
        }
        // Named here rather than by the worker, so the name is set on return.
        pthread_setname_np(w.handle, worker_thread_name(w.number).c_str());
    }
    pthread_attr_destroy(&attributes);
    worker_count_ = static_cast<unsigned>(workers_.size());
}

pool::~pool() {
    stop_.store(true, std::memory_order_seq_cst);
    wake_workers(worker_count_);
    const bool forked = forked_since(birth_);
    for (const worker& w : workers_) {
        // A child of fork has none of these threads; a worker ending the
        // process with exit() may be destroying its own scheduler.
        if (forked || pthread_equal(w.handle, pthread_self())) continue;
        pthread_join(w.handle, nullptr);
    }
}

bool pool::calls_running() const noexcept {
    return std::any_of(std::begin(slots_), std::end(slots_), [](const slot& s) {
        return (s.state.load(std::memory_order_acquire) & busy_bit) != 0;
    });
}

void* pool::worker_entry(void* argument) {
    const worker& w = *static_cast<const worker*>(argument);
    w.owner->worker_main(w.number);
    return nullptr;
}

// A CPU for each worker when the workers and the creating thread together
// fill the CPUs the process may use: each worker then has one of its own,
// and the creator's stays free for the caller. Left to the kernel, a worker
// woken after a long sleep was at times queued behind another thread of the
// call while CPUs stood idle. A pool smaller than the CPU set is not
// pinned: which CPUs to leave to others is not ours to say.
std::vector<unsigned> pool::worker_cpus(unsigned workers) {
    std::vector<unsigned> cpus = scheduler::allowed_cpus();
    if (workers == 0 || cpus.size() != std::size_t{workers} + 1) return {};
    const int creator = sched_getcpu();
    std::erase_if(cpus, [creator](unsigned c) { return static_cast<int>(c) == creator; });
    cpus.resize(workers);  // the creator ran elsewhere: one CPU is left over
    return cpus;
}

// Workers whose stacks fit in a quarter of the address space left, when
// the process has a limit on it; the rest is for the work itself. Beside its
// stack a thread maps a guard page, and the C library puts the thread's
// descriptor and static thread-local storage in the same mapping: 64 KiB is
// a round bound on those.
unsigned pool::address_space_workers() {
    const auto left = address_space_left();
    if (!left) return ~0u;
    const std::uint64_t per_worker = scheduler::worker_stack_size() + 64 * 1024;
    return static_cast<unsigned>(std::min<std::uint64_t>(~0u, *left / 4 / per_worker));
}

namespace {

// The default scheduler, made by the first call that needs it, under a lock
// of our own rather than as a function's static: fork() waits for this lock,
// so that no child is forked while another thread is making the scheduler,
// which the child would wait for for good. Never destroyed: see the header.
std::atomic<scheduler*> the_default{nullptr};
pthread_mutex_t making_default = PTHREAD_MUTEX_INITIALIZER;

void lock_making_default() { pthread_mutex_lock(&making_default); }
void unlock_making_default() { pthread_mutex_unlock(&making_default); }
[[maybe_unused]] const int fork_handlers =
    pthread_atfork(lock_making_default, unlock_making_default, unlock_making_default);

// Ends the process with the line, its control characters and other bytes
// outside printable ASCII written as \xNN. Not exit(): the exit handlers and
// destructors of statics could use the runtime, whose default scheduler this
// thread is making.
[[noreturn]] void refuse_setting(const std::string& line) {
    std::string shown = "parallel: ";
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '\\') {
            shown += c;
        } else {
            constexpr const char* hex = "0123456789abcdef";
            shown += "\\x";
            shown += hex[byte >> 4];
            shown += hex[byte & 0xf];
        }
    }
    shown += '\n';
    std::fflush(nullptr);
    std::fputs(shown.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(2);
}

scheduler* default_scheduler() {
    if (scheduler* s = the_default.load(std::memory_order_acquire)) return s;
    // The first caller's identity for combinable is set up here, as each
    // worker's is when it starts, so that its first local() inside a timed
    // parallel run does not pay for it.
    this_thread_identity();
    struct making {
        making() noexcept { lock_making_default(); }
        ~making() { unlock_making_default(); }
        making(const making&) = delete;
        making& operator=(const making&) = delete;
    } const hold;
    scheduler* s = the_default.load(std::memory_order_relaxed);
    if (s == nullptr) {
        const threads_setting setting = threads_from_environment();
        if (!setting.refusal.empty()) refuse_setting(setting.refusal);
        s = new scheduler(setting.threads.value_or(scheduler::available_cpus()) - 1);
        the_default.store(s, std::memory_order_release);
    }
    return s;
}

}  // namespace

void execute(range_runner run, const void* context, std::uint64_t count,
             const task_ref* callers_task) {
    pool::of(*CurrentScheduler::Get()).run(run, context, count, callers_task);
}

void throw_step_not_positive() {
    throw std::invalid_argument("parallel_for: step must be positive");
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
        detail::begin_exit();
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
    if (getrlimit(RLIMIT_STACK, &limit) != 0) return least;
    if (limit.rlim_cur == RLIM_INFINITY) return most;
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

scoped_grain::scoped_grain(std::uint64_t offsets) noexcept : previous_(detail::scoped_grain_here) {
    detail::scoped_grain_here = offsets;
}

scoped_grain::~scoped_grain() { detail::scoped_grain_here = previous_; }

scheduler* CurrentScheduler::Get() {
    if (detail::current_scheduler != nullptr) return detail::current_scheduler;
    return detail::default_scheduler();
}

std::vector<unsigned> scheduler::allowed_cpus() {
    // A set sized for more CPUs than the kernel has; it says EINVAL to one
    // too small.
    for (std::size_t size = 1024; size <= (std::size_t{1} << 20); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        std::vector<unsigned> cpus;
        const bool got = sched_getaffinity(0, bytes, set) == 0;
        const int error = errno;
        if (got) {
            for (std::size_t cpu = 0; cpu < size; ++cpu) {
                if (CPU_ISSET_S(cpu, bytes, set)) cpus.push_back(static_cast<unsigned>(cpu));
            }
        }
        CPU_FREE(set);
        if (got) return cpus;
        if (error != EINVAL) break;
    }
    return {};
}

unsigned scheduler::available_cpus() {
    const std::size_t allowed = allowed_cpus().size();
    const unsigned cpus =
        allowed != 0 ? static_cast<unsigned>(allowed) : std::thread::hardware_concurrency();
    const unsigned quota = detail::cgroup_cpu_limit();
    return std::max(1u, quota != 0 ? std::min(cpus, quota) : cpus);
}

threads_setting threads_from_environment() {
    const char* value = std::getenv(threads_variable);
    if (value == nullptr || *value == '\0') return {};
    const std::string_view text(value);
    unsigned threads = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), threads);
    // Decimal digits only: from_chars takes no sign, space or prefix.
    if (error == std::errc() && end == text.data() + text.size() && threads >= 1 &&
        threads <= most_threads_from_environment) {
        return {threads, {}};
    }
    return {std::nullopt, std::string(threads_variable) + " is \"" + std::string(text) +
                              "\", not a number of threads from 1 to " +
                              std::to_string(most_threads_from_environment)};
}

unsigned this_worker_number() noexcept { return detail::worker_number; }

std::string worker_thread_name(unsigned worker) {
    return ("parallel-w" + std::to_string(worker)).substr(0, 15);
}

}  // namespace Concurrency
