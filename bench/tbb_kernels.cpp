// The peer computations on oneTBB, through its own interface: parallel_for
// over a blocked_range with one of its partitioners, per-thread lists in an
// enumerable_thread_specific, and parallel_invoke or a task_group for option
// 3. A team size other than the default is a task_arena of that many threads,
// one per size, kept for the process as a user's program would keep it.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/combinable.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "bench/peer_kernels.h"
#include "demos/demos.h"

namespace peer {

namespace {

namespace tbb = oneapi::tbb;

// "simple,G": the grain G; 0 for the other partitioners' names, -1 for no setting.
long grain_of(const std::string& setting) {
    if (setting == "auto" || setting == "affinity" || setting == "static") return 0;
    const std::string head = "simple,";
    if (setting.rfind(head, 0) != 0) return -1;
    const std::string grain = setting.substr(head.size());
    if (grain.empty() || grain.size() > 9 || grain.find_first_not_of("0123456789") != grain.npos)
        return -1;
    const long g = std::stol(grain);
    return g > 0 ? g : -1;
}

// Waits, inside a parallel loop of one index per thread, until every thread
// of the arena has come (or a moment has passed), so that all exist.
void gather_threads() {
    const int n = tbb::this_task_arena::max_concurrency();
    std::atomic<int> arrived{0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    tbb::parallel_for(
        0, n,
        [&](int) {
            arrived.fetch_add(1);
            while (arrived.load() < n && std::chrono::steady_clock::now() < until) {
            }
        },
        tbb::simple_partitioner());
}

tbb::task_arena& arena_of(int threads) {
    static std::map<int, std::unique_ptr<tbb::task_arena>> arenas;
    auto& arena = arenas[threads];
    if (!arena) {
        arena = std::make_unique<tbb::task_arena>(threads);
        arena->execute(gather_threads);
    }
    return *arena;
}

// Runs `work` on `threads` threads, or on the default arena for 0.
template <typename Work>
void on_threads(int threads, const Work& work) {
    if (threads == 0) {
        work();
    } else {
        arena_of(threads).execute(work);
    }
}

// An affinity_partitioner remembers where each chunk ran, for the next call
// of the same loop: one per loop and team size.
tbb::affinity_partitioner& affinity_of(int option, int threads) {
    static std::map<std::pair<int, int>, std::unique_ptr<tbb::affinity_partitioner>> kept;
    auto& partitioner = kept[{option, threads}];
    if (!partitioner) partitioner = std::make_unique<tbb::affinity_partitioner>();
    return *partitioner;
}

template <typename Index, typename Body>
void loop(int option, Index first, Index last, int threads, const std::string& setting,
          const Body& body) {
    on_threads(threads, [&] {
        if (setting == "auto") {
            tbb::parallel_for(tbb::blocked_range<Index>(first, last), body,
                              tbb::auto_partitioner());
        } else if (setting == "static") {
            tbb::parallel_for(tbb::blocked_range<Index>(first, last), body,
                              tbb::static_partitioner());
        } else if (setting == "affinity") {
            tbb::parallel_for(tbb::blocked_range<Index>(first, last), body,
                              affinity_of(option, threads));
        } else {
            const auto grain = static_cast<std::size_t>(grain_of(setting));
            tbb::parallel_for(tbb::blocked_range<Index>(first, last, grain), body,
                              tbb::simple_partitioner());
        }
    });
}

}  // namespace

struct sum_lists {
    tbb::enumerable_thread_specific<sum_list> of_thread;
};

void sum_lists_deleter::operator()(sum_lists* lists) const { delete lists; }

sum_lists_ptr make_sum_lists() { return sum_lists_ptr(new sum_lists); }

std::vector<std::size_t> lengths(const sum_lists& lists) {
    std::vector<std::size_t> out;
    for (const auto& own : lists.of_thread) out.push_back(own.size());
    return out;
}

bool valid(int option, const std::string& setting) {
    if (option == 3) return setting == "invoke" || setting == "task_group";
    return grain_of(setting) >= 0;
}

void start_threads() { gather_threads(); }

std::uint64_t sum(std::uint64_t n, int threads, const std::string& setting, sum_lists& lists,
                  std::uint64_t& total) {
    tbb::combinable<std::uint64_t> sums([] { return std::uint64_t{0}; });
    loop(1, std::uint64_t{1}, n + 1, threads, setting,
         [&](const tbb::blocked_range<std::uint64_t>& r) {
             sum_list& mine = lists.of_thread.local();
             std::uint64_t s = 0;
             for (std::uint64_t i = r.begin(); i != r.end(); ++i) {
                 if (i % 7 == 0) {
                     s += i;
                     mine.push_back(i);
                 }
             }
             sums.local() += s;
         });
    total = sums.combine([](std::uint64_t a, std::uint64_t b) { return a + b; });
    std::uint64_t count = 0;
    for (const auto& own : lists.of_thread) count += own.size();
    return count;
}

int primes(const std::vector<int>& list, int threads, const std::string& setting) {
    tbb::combinable<int> counts([] { return 0; });
    loop(2, std::size_t{0}, list.size(), threads, setting,
         [&](const tbb::blocked_range<std::size_t>& r) {
             int c = 0;
             for (std::size_t i = r.begin(); i != r.end(); ++i) {
                 if (is_prime(list[i])) ++c;
             }
             counts.local() += c;
         });
    return counts.combine([](int a, int b) { return a + b; });
}

void even_odd_primes(const even_odd_prime_items& items, int threads, const std::string& setting) {
    on_threads(threads, [&] {
        if (setting == "invoke") {
            tbb::parallel_invoke(items.evens, items.odds, items.primes);
        } else {
            tbb::task_group group;
            group.run(items.evens);
            group.run(items.odds);
            items.primes();
            group.wait();
        }
    });
}

}  // namespace peer
