// The peer computations on OpenMP: a schedule clause for each loop, sections
// or tasks for option 3.
#include <omp.h>

#include "bench/peer_kernels.h"
#include "demos/demos.h"

namespace peer {

namespace {

// Default-constructed, this means static. The chunk is read only for dynamic and guided, where
// parse_schedule accepts nothing below 1.
struct loop_schedule {
    enum class kind { even, dynamic, guided };  // even: schedule(static)
    kind how = kind::even;
    std::int64_t chunk = 0;
};

// "static", "dynamic,CHUNK" or "guided,CHUNK"; false for anything else.
bool parse_schedule(const std::string& text, loop_schedule& schedule) {
    if (text == "static") {
        schedule = {};
        return true;
    }
    // Without a comma, substr(0, npos) yields the whole text, so a bare "dynamic" passes the name
    // test and is turned away by the npos check, before comma + 1 is used.
    const auto comma = text.find(',');
    const std::string kind = text.substr(0, comma);
    if ((kind != "dynamic" && kind != "guided") || comma == std::string::npos) return false;
    const std::string chunk = text.substr(comma + 1);
    // Nine digits at most keep stoll within range, and the digits-only test rules out signs and
    // spaces, so it cannot throw. "guided,0" gets past here and fails at the return, with schedule
    // already changed.
    if (chunk.empty() || chunk.size() > 9 || chunk.find_first_not_of("0123456789") != chunk.npos)
        return false;
    schedule.how = kind == "dynamic" ? loop_schedule::kind::dynamic : loop_schedule::kind::guided;
    schedule.chunk = std::stoll(chunk);
    return schedule.chunk > 0;
}

// Drops the parse result, so callers must have had the setting accepted by valid() first:
// "dynamic,0" would come back as dynamic with chunk 0, which OpenMP does not allow.
loop_schedule schedule_of(const std::string& setting) {
    loop_schedule schedule;
    parse_schedule(setting, schedule);
    return schedule;
}

int team(int threads) { return threads > 0 ? threads : omp_get_max_threads(); }

// Every push_back writes its vector's own bookkeeping. The alignment puts neighbouring threads'
// vectors on different 64-byte blocks, so those writes do not contend for a cache line.
struct alignas(64) padded_list {
    sum_list list;
};

}  // namespace

struct sum_lists {
    std::vector<padded_list> of_thread;
};

void sum_lists_deleter::operator()(sum_lists* lists) const { delete lists; }

sum_lists_ptr make_sum_lists() { return sum_lists_ptr(new sum_lists); }

// In thread-number order; a thread that got no multiples of seven shows as 0.
std::vector<std::size_t> lengths(const sum_lists& lists) {
    std::vector<std::size_t> out;
    for (const auto& own : lists.of_thread) out.push_back(own.list.size());
    return out;
}

bool valid(int option, const std::string& setting) {
    if (option == 3) return setting == "sections" || setting == "tasks";
    loop_schedule schedule;
    return parse_schedule(setting, schedule);
}

// An empty region is enough to make the runtime create its default team, so a later timed run need
// not include that cost.
void start_threads() {
#pragma omp parallel
    {}
}

// Appends to the lists without clearing them, and the returned count is the sum of their lengths,
// so lists must arrive empty. With n = 20 and two static threads, the ranges 1-10 and 11-20 give
// lists {7} and {14}, a total of 21 and a count of 2.
std::uint64_t sum(std::uint64_t n, int threads, const std::string& setting, sum_lists& lists,
                  std::uint64_t& total_out) {
    const loop_schedule schedule = schedule_of(setting);
    // Sized before the region because the threads hold references into this vector; growing it
    // inside would invalidate them.
    lists.of_thread.resize(static_cast<std::size_t>(team(threads)));
    const std::int64_t chunk = schedule.chunk;
    std::uint64_t total = 0;
#pragma omp parallel num_threads(team(threads)) reduction(+ : total)
    {
        sum_list& mine = lists.of_thread[static_cast<std::size_t>(omp_get_thread_num())].list;
        if (schedule.how == loop_schedule::kind::even) {
#pragma omp for schedule(static)
            for (std::uint64_t i = 1; i <= n; ++i) {
                if (i % 7 == 0) {
                    total += i;
                    mine.push_back(i);
                }
            }
        } else if (schedule.how == loop_schedule::kind::dynamic) {
#pragma omp for schedule(dynamic, chunk)
            for (std::uint64_t i = 1; i <= n; ++i) {
                if (i % 7 == 0) {
                    total += i;
                    mine.push_back(i);
                }
            }
        } else {
#pragma omp for schedule(guided, chunk)
            for (std::uint64_t i = 1; i <= n; ++i) {
                if (i % 7 == 0) {
                    total += i;
                    mine.push_back(i);
                }
            }
        }
    }
    // The private sums are combined by the end of the region, so total is complete only from here.
    total_out = total;
    std::uint64_t count = 0;
    for (const auto& own : lists.of_thread) count += own.list.size();
    return count;
}

int primes(const std::vector<int>& list, int threads, const std::string& setting) {
    const loop_schedule schedule = schedule_of(setting);
    int count = 0;
    const auto size = static_cast<std::int64_t>(list.size());
    const std::int64_t chunk = schedule.chunk;
    if (schedule.how == loop_schedule::kind::even) {
#pragma omp parallel for num_threads(team(threads)) schedule(static) reduction(+ : count)
        for (std::int64_t i = 0; i < size; ++i) {
            if (is_prime(list[static_cast<std::size_t>(i)])) ++count;
        }
    } else if (schedule.how == loop_schedule::kind::dynamic) {
#pragma omp parallel for num_threads(team(threads)) schedule(dynamic, chunk) reduction(+ : count)
        for (std::int64_t i = 0; i < size; ++i) {
            if (is_prime(list[static_cast<std::size_t>(i)])) ++count;
        }
    } else {
#pragma omp parallel for num_threads(team(threads)) schedule(guided, chunk) reduction(+ : count)
        for (std::int64_t i = 0; i < size; ++i) {
            if (is_prime(list[static_cast<std::size_t>(i)])) ++count;
        }
    }
    return count;
}

// Any setting but "sections" runs as tasks. Both forms return only when all three computations are
// done, and with fewer than three threads some run one after another.
void even_odd_primes(const even_odd_prime_items& items, int threads, const std::string& setting) {
    if (setting == "sections") {
#pragma omp parallel sections num_threads(team(threads))
        {
#pragma omp section
            items.evens();
#pragma omp section
            items.odds();
#pragma omp section
            items.primes();
        }
    } else {
#pragma omp parallel num_threads(team(threads))
#pragma omp single
        {
#pragma omp task
            items.evens();
#pragma omp task
            items.odds();
            // The thread in the single block does this part itself, while threads waiting at the
            // end of the block can take the two tasks.
            items.primes();
#pragma omp taskwait
        }
    }
}

}  // namespace peer
