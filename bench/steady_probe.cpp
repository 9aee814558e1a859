// Option 1's steady state looked into: the demonstration's parallel run again
// and again in one process on a pool of THREADS threads, as demos_bench's
// child and --scaling run it, each run with fresh lists as there. Per run,
// beside its time: the page faults the process took, its user and system
// time, its context switches, and the per-thread lists' lengths.
//
//   steady_probe N THREADS RUNS [references | blocks]
//
// With "references" (one thread only) the loop's body adds to one sum and
// appends to one list through plain references instead of the
// demonstration's per-thread values: the same runtime, the same loop and
// lists, without combinable's lookups, to tell their cost from the rest.
// With "blocks" (any number of threads) each body call is a block of 8192
// indices that looks its thread's sum and list up once, as the peers' loops
// over a chunk do: the same runtime and lists, the lookups a block apart.
//
// The program's allocator settings apply (it links program_allocator);
// MALLOC_CONF in the environment overrides them, to try others. The peers'
// programs print the same lines: PEER_OX --probe N THREADS RUNS SETTING.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "demos/kernels.h"
#include "parallel/parallel.h"

namespace {

bool number(const char* text) { return bench::digits(text, 12); }

// The demonstration's body with its per-thread values replaced by one sum
// and one list: right on one thread only.
struct references_body {
    std::uint64_t& sum;
    sum_list& list;
    void operator()(std::uint64_t i) const {
        if (i % 7 == 0) {
            sum += i;
            list.push_back(i);
        }
    }
};

// One block of block_size indices (the last one shorter): the thread's
// values looked up once, then the loop.
constexpr std::uint64_t block_size = 8192;
struct blocks_body {
    std::uint64_t n;
    Concurrency::combinable<std::uint64_t>& sums;
    Concurrency::combinable<sum_list>& lists;
    void operator()(std::uint64_t block) const {
        const std::uint64_t first = block * block_size + 1;
        const std::uint64_t last = std::min(n, first + block_size - 1);
        sum_list& list = lists.local();
        std::uint64_t sum = 0;
        for (std::uint64_t i = first; i <= last; ++i) {
            if (i % 7 == 0) {
                sum += i;
                list.push_back(i);
            }
        }
        sums.local() += sum;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const bool references = argc == 5 && std::string(argv[4]) == "references";
    const bool blocks = argc == 5 && std::string(argv[4]) == "blocks";
    if ((argc != 4 && !references && !blocks) || !number(argv[1]) || !number(argv[2]) ||
        !number(argv[3]) || std::atoi(argv[2]) < 1 || (references && std::atoi(argv[2]) != 1)) {
        std::fputs("usage: steady_probe N THREADS RUNS [references (THREADS 1) | blocks]\n",
                   stderr);
        return 2;
    }
    const std::uint64_t n = std::strtoull(argv[1], nullptr, 10);
    const auto threads = static_cast<unsigned>(std::atoi(argv[2]));
    const int runs = std::atoi(argv[3]);
    Concurrency::scheduler pool(threads - 1);
    Concurrency::scoped_scheduler use(pool);
    std::fputs(bench::probe_header, stdout);
    for (int r = 0; r < runs; ++r) {
        bench::settle();
        Concurrency::combinable<std::uint64_t> sums(init_sum);
        Concurrency::combinable<sum_list> lists(init_list);
        const bench::process_usage before = bench::usage_now();
        const auto start = bench::clock_type::now();
        int count = 0;
        if (references) {
            sum_list& list = lists.local();
            std::uint64_t& sum = sums.local();
            Concurrency::parallel_for(std::uint64_t{1}, n + 1, std::uint64_t{1},
                                      references_body{sum, list});
            count = static_cast<int>(list.size());
        } else if (blocks) {
            Concurrency::parallel_for(std::uint64_t{0}, (n + block_size - 1) / block_size,
                                      std::uint64_t{1}, blocks_body{n, sums, lists});
            lists.combine_each([&](const sum_list& l) { count += static_cast<int>(l.size()); });
        } else {
            count = accumulate_in_parallel(n, sums, lists);
        }
        const double ms = bench::ms_since(start);
        const bench::process_usage after = bench::usage_now();
        bench::expect(
            sums.combine(std::plus<std::uint64_t>()) == bench::sum_of_multiples_of_seven(n) &&
                static_cast<std::uint64_t>(count) == bench::multiples_of_seven(n),
            "option 1, probe");
        std::vector<std::size_t> lengths;
        lists.combine_each([&](const sum_list& l) { lengths.push_back(l.size()); });
        bench::print_probe_line(r, ms, before, after, lengths);
    }
    return 0;
}
