// The words of --contrast's result column, from hand-made figures.
#include <string>

#include <gtest/gtest.h>

#include "instruments/contrast.h"

namespace {

TEST(ContrastTable, AResultIsRightOrSaysHowFarItsWorstRunWasAndHowOften) {
    struct row {
        bool sums;
        int wrong_runs;
        tally worst;
        const char* says;
    };
    // The distance is the serial count less the worst run's: 100 - 88 = 12, and a worst count of
    // 103 gives -3, too many. In the third row the sum is off by 84, yet the text says 12. How
    // many runs were wrong is added when some of the three were right.
    const row rows[] = {
        {true, 0, {700, 100}, "right"},
        {false, 3, {0, 88}, "wrong by 12"},
        {true, 2, {616, 88}, "wrong by 12 (2 of 3 runs)"},
        {false, 1, {0, 103}, "wrong by -3 (1 of 3 runs)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.says);
        contrast_figures figures;
        figures.rounds = 3;
        figures.sums = r.sums;
        figures.serial = {r.sums ? 700u : 0u, 100};
        contrast_row result;
        result.wrong_runs = r.wrong_runs;
        result.worst = r.worst;
        EXPECT_EQ(contrast_result_text(figures, result), r.says);
    }
}

TEST(ContrastTable, FalseSharingIsClaimedOnlyWhereTheSlotsSideBySideTookClearlyLonger) {
    struct row {
        double packed_ms, padded_ms;
        const char* says;
    };
    // The ratio is packed over padded, to one decimal: 347.9 / 69.0 = 5.0 and 4.3 / 5.5 = 0.8. A
    // padded time of 0 leaves nothing to divide by and gets words instead.
    const row rows[] = {
        {347.9, 69.0, "(false sharing): 5.0 times as long as on lines of their own."},
        {15.0, 10.0, "(false sharing): 1.5 times as long as on lines of their own."},
        {4.3, 5.5, "here 0.8 times as long as on lines of their own, as its updates are too few"},
        {1.0, 0.0, "(false sharing): the runs were too short here to compare it."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.says);
        // Looked for as a part, so the sentence around it may change.
        EXPECT_NE(contrast_false_sharing_text(r.packed_ms, r.padded_ms).find(r.says),
                  std::string::npos)
            << contrast_false_sharing_text(r.packed_ms, r.padded_ms);
    }
}

}  // namespace
