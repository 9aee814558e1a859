// Option 1's steady state looked into: the demonstration's parallel run again
// and again in one process on a pool of THREADS threads, as demos_bench's
// child and --scaling run it, each run with fresh lists as there. Per run,
// beside its time: the page faults the process took, its user and system
// time, its context switches, and the per-thread lists' lengths.
//
//   steady_probe N THREADS RUNS
//
// The program's allocator settings apply (it links program_allocator);
// MALLOC_CONF in the environment overrides them, to try others. The peers'
// programs print the same lines: PEER_OX --probe N THREADS RUNS SETTING.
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

bool number(const char* text) {
    const std::string s = text;
    return !s.empty() && s.size() <= 12 && s.find_first_not_of("0123456789") == s.npos;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || !number(argv[1]) || !number(argv[2]) || !number(argv[3]) ||
        std::atoi(argv[2]) < 1) {
        std::fputs("usage: steady_probe N THREADS RUNS\n", stderr);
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
        const int count = accumulate_in_parallel(n, sums, lists);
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
