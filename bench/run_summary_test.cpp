/*
 * Feeds small lists of run times to summarise and compares the result with figures worked out by
 * hand. The first tests check the numbers: one group when the runs lie close together, two when a
 * wide gap parts them, none for an empty list. The later ones compare the printed text exactly, so
 * a change of rounding, spacing or wording fails them.
 */
#include "bench/run_summary.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using bench::summarise;

TEST(RunSummary, GivesMedianAndRangeOfOneMode) {
    struct {
        std::vector<double> ms;
        double median, min, max;
    } const cases[] = {
        {{12, 10, 11}, 11, 10, 12},
        {{16, 10, 14, 12}, 13, 10, 16},  // even count: the mean of the middle two
        {{5}, 5, 5, 5},
        {{10, 20}, 15, 10, 20},  // twice the fastest is still one mode
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ms));
        const bench::run_summary s = summarise(c.ms);
        EXPECT_FALSE(s.two_modes);
        EXPECT_EQ(s.all.count, c.ms.size());
        EXPECT_DOUBLE_EQ(s.all.median, c.median);
        EXPECT_DOUBLE_EQ(s.all.min, c.min);
        EXPECT_DOUBLE_EQ(s.all.max, c.max);
        // With one mode both groups stay empty and the figures stand in all alone.
        EXPECT_EQ(s.fast.count + s.slow.count, 0u);
    }
}

TEST(RunSummary, SplitsTwoModesAtTheWidestGapByRatio) {
    struct {
        std::vector<double> ms;
        std::vector<double> fast;  // count, median, min, max
        std::vector<double> slow;
    } const cases[] = {
        {{202, 85, 210, 88, 90}, {3, 88, 85, 90}, {2, 206, 202, 210}},
        // By difference the widest gap is 10 to 20; by ratio it is 3 to 10.
        {{20, 1, 10, 3}, {2, 2, 1, 3}, {2, 15, 10, 20}},
        {{100, 250}, {1, 100, 100, 100}, {1, 250, 250, 250}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ms));
        const bench::run_summary s = summarise(c.ms);
        // An assertion that ends the test here, because the group figures below mean nothing when
        // no split was made.
        ASSERT_TRUE(s.two_modes);
        const bench::run_group* groups[] = {&s.fast, &s.slow};
        const std::vector<double>* expected[] = {&c.fast, &c.slow};
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(groups[k]->count, static_cast<std::size_t>((*expected[k])[0]));
            EXPECT_DOUBLE_EQ(groups[k]->median, (*expected[k])[1]);
            EXPECT_DOUBLE_EQ(groups[k]->min, (*expected[k])[2]);
            EXPECT_DOUBLE_EQ(groups[k]->max, (*expected[k])[3]);
        }
        // Each run belongs to exactly one group: 3 fast and 2 slow make the 5 of the first case.
        EXPECT_EQ(s.fast.count + s.slow.count, s.all.count);
    }
}

TEST(RunSummary, HasNoSpreadWithoutRuns) {
    const bench::run_summary s = summarise({});
    EXPECT_EQ(s.all.count, 0u);
    EXPECT_FALSE(s.two_modes);
    // An empty list has no fastest run to compare with, yet spread() must still give a number.
    EXPECT_EQ(s.spread(), 0);
}

TEST(RunSummary, DescribesOneModeAsMedianAndRange) {
    EXPECT_EQ(bench::describe(summarise({90.24, 80, 85.1})), "85.1 (80.0-90.2)");
    // A single run prints without a range; the second argument sets the decimals, one by default.
    EXPECT_EQ(bench::describe(summarise({3.14159}), 2), "3.14");
}

TEST(RunSummary, DescribesTwoModesApartAndMarksThem) {
    EXPECT_EQ(bench::describe(summarise({85, 88, 90, 202, 210}), 0),
              std::string("fast 3: 88 (85-90), slow 2: 206 (202-210) ") + bench::two_modes_mark);
    // The fast median is 86.5, printed as 86 because the tie rounds to the even digit.
    EXPECT_EQ(bench::describe(summarise({85, 88, 202}), 0),
              std::string("fast 2: 86 (85-88), slow 1: 202 ") + bench::two_modes_mark);
}

TEST(RunSummary, MarksOnlyASpreadPastTwo) {
    EXPECT_EQ(bench::describe_spread(1.5), "1.50");
    // The limit itself stays unmarked, in line with 10 and 20 counting as one mode above.
    EXPECT_EQ(bench::describe_spread(2.0), "2.00");
    EXPECT_EQ(bench::describe_spread(2.5), std::string("2.50 ") + bench::two_modes_mark);
}

}  // namespace
