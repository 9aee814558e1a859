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

}  // namespace
