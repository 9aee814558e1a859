// How one thread works through lanes: the piece sizes it picks, and what it
// does with a range it steals. A call is built by hand here, without a pool,
// so that the thread's choices can be watched piece by piece.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/detail/call.h"

namespace {

using Concurrency::detail::call;
using Concurrency::detail::lane;
using Concurrency::detail::next_piece;
using Concurrency::detail::pack;
using Concurrency::detail::piece_ticks;

TEST(NextPiece, FollowsWhatTheLastPieceCost) {
    struct row {
        std::uint32_t piece;
        std::uint64_t took;
        std::uint32_t next;
    };
    const row rows[] = {
        {1, 0, 2},                                            // short: twice as many
        {1024, piece_ticks / 4, 2048},                        // short
        {1024, piece_ticks, 1024},                            // about right: the same
        {1024, piece_ticks * 2, 1024},                        // at the edge: the same
        {1024, piece_ticks * 64, 16},                         // long: what its cost per grain fits
        {1024, piece_ticks * 100'000, 1},                     // far too long: never below one
        {1, piece_ticks * 1000, 1},                           // one grain is the least
        {std::uint32_t{1} << 31, 0, std::uint32_t{1} << 31},  // the largest stays
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.piece << " grains in " << r.took << " ticks");
        EXPECT_EQ(next_piece(r.piece, r.took), r.next);
    }
}

// The offsets each run of the body was given, and where the expensive ones lie.
struct recorded_pieces {
    std::uint64_t expensive_from;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
    std::uint64_t expensive_to = ~std::uint64_t{0};
};

void record_piece(const void* context, std::uint64_t begin, std::uint64_t end) {
    auto& record = *const_cast<recorded_pieces*>(static_cast<const recorded_pieces*>(context));
    record.pieces.emplace_back(begin, end);
    // An expensive offset takes several pieces' time; a cheap one nothing.
    for (std::uint64_t offset = begin; offset != end; ++offset) {
        if (offset < record.expensive_from || offset >= record.expensive_to) continue;
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(60);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
}

// A thief once kept the piece size its own cheap lane had grown, and ran a
// stolen stretch of expensive offsets as one piece that no other thread could
// share.
TEST(WorkThrough, AStolenRangeStartsAgainFromAPieceOfOne) {
    constexpr std::uint32_t cheap = 4096;
    constexpr std::uint32_t expensive = 64;
    recorded_pieces record{cheap, {}};
    lane lanes[2];
    call c;
    c.run = &record_piece;
    c.context = &record;
    c.count = cheap + expensive;
    c.grain_count = cheap + expensive;
    c.lanes = lanes;
    c.lane_capacity = 2;
    c.lanes_split = 2;
    c.lanes_taken.store(2);
    c.most_per_piece = Concurrency::detail::max_grains;     // let the cheap lane grow the pieces
    lanes[0].bounds.store(pack(0, cheap));                  // this thread's: cheap
    lanes[1].bounds.store(pack(cheap, cheap + expensive));  // another's: expensive

    Concurrency::detail::work_through(c, lanes[0]);

    std::uint64_t ran = 0;
    for (const auto& [begin, end] : record.pieces) {
        ran += end - begin;
        if (end > cheap) {
            EXPECT_EQ(end - begin, 1u)
                << "a piece of [" << begin << ", " << end << ") holds expensive offsets";
        }
    }
    EXPECT_EQ(ran, c.count);
    EXPECT_GT(record.pieces.front().second, 0u);
}

// A piece never holds more than the call allows, however cheap its grains.
TEST(WorkThrough, NoPieceHoldsMoreThanTheCallAllows) {
    recorded_pieces record{~std::uint64_t{0}, {}};  // nothing expensive
    lane only;
    call c;
    c.run = &record_piece;
    c.context = &record;
    c.count = 100'000;
    c.grain_count = 100'000;
    c.lanes = &only;
    c.lane_capacity = 1;
    c.lanes_split = 1;
    c.lanes_taken.store(1);
    c.most_per_piece = 100;
    only.bounds.store(pack(0, 100'000));

    Concurrency::detail::work_through(c, only);

    std::uint64_t largest = 0;
    std::uint64_t ran = 0;
    for (const auto& [begin, end] : record.pieces) {
        largest = std::max(largest, end - begin);
        ran += end - begin;
    }
    EXPECT_EQ(largest, 100u);
    EXPECT_EQ(ran, c.count);
}

// A small lane of cheap offsets with a cluster of slow ones in it, called as
// the pool calls a body again: first with its cost unknown, then with the cost
// per grain the first call measured. Cheap offsets grow the pieces; on the
// second call the cluster must meet pieces of a few slow offsets, not the 64
// a piece may hold while the cost is unknown, or one thread would hold the
// whole cluster while the others ran out of work.
TEST(WorkThrough, ASlowClusterInASmallLaneMeetsSmallPiecesOnceTheCostIsKnown) {
    constexpr std::uint32_t grains = 2'500;  // a lane of 10^4 indices over four threads
    constexpr std::uint32_t slow_from = 1'023;
    constexpr std::uint32_t slow = 64;
    std::uint64_t cost = 0;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "cost unknown" : "cost known");
        recorded_pieces record{slow_from, {}, slow_from + slow};
        lane only;
        call c;
        c.run = &record_piece;
        c.context = &record;
        c.count = grains;
        c.grain_count = grains;
        c.lanes = &only;
        c.lane_capacity = 1;
        c.lanes_split = 1;
        c.lanes_taken.store(1);
        const Concurrency::detail::piece_rules rules =
            Concurrency::detail::piece_rules_for(grains, 4, cost, false);
        c.most_per_piece = rules.most;
        c.first_piece = rules.first;
        c.least_stolen = rules.least_stolen;
        only.bounds.store(pack(0, grains));

        Concurrency::detail::work_through(c, only);

        std::uint64_t ran = 0;
        std::uint64_t most_slow = 0;
        for (const auto& [begin, end] : record.pieces) {
            ran += end - begin;
            const std::uint64_t from = std::max<std::uint64_t>(begin, slow_from);
            const std::uint64_t to = std::min<std::uint64_t>(end, slow_from + slow);
            if (from < to) most_slow = std::max(most_slow, to - from);
        }
        EXPECT_EQ(ran, c.count);
        if (run == 1) {
            EXPECT_LE(most_slow, 16u) << "slow offsets in one piece";
        }
        cost = c.busy_ticks.load() * 256 / grains;
    }
}

}  // namespace
