// The scaling curve's figures and the notes under its table, from hand-made
// run times with known answers.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "instruments/scaling.h"

namespace {

std::wstring notes_of(const std::vector<scaling_row>& rows) {
    std::wostringstream out;
    write_scaling_notes(out, rows, {80, 81, 82});
    return out.str();
}

// Five rounds on one thread in which the machine's memory turned fast after
// the second: the median of the serial runs fell in the slow rounds and that
// of the parallel runs in the fast ones, and the row read a speedup of 3.76.
TEST(ScalingRow, TheSpeedupIsTakenRoundByRoundSoAChangeBetweenRoundsMovesBothRuns) {
    const std::vector<double> serial = {362.7, 349.0, 352.5, 80.9, 77.8};
    const std::vector<double> parallel = {442.0, 368.6, 85.7, 92.8, 90.9};
    const scaling_row row = scaling_row_of(1, serial, parallel, {1, 1, 1, 1, 1});
    EXPECT_EQ(row.threads, 1u);
    EXPECT_DOUBLE_EQ(row.serial_ms, 349.0);
    EXPECT_DOUBLE_EQ(row.ms, 92.8);
    EXPECT_NEAR(row.speedup, 80.9 / 92.8, 1e-9) << "the median of the five rounds' ratios";
    EXPECT_NEAR(row.least_speedup, 362.7 / 442.0, 1e-9);
    EXPECT_NEAR(row.spread, 442.0 / 85.7, 1e-9) << "the parallel runs differ more";
}

TEST(ScalingRow, TheSpreadIsTheWiderOfTheSerialAndTheParallelRuns) {
    const scaling_row row = scaling_row_of(4, {100, 300, 150}, {40, 44, 42}, {3.9, 4, 3.8});
    EXPECT_DOUBLE_EQ(row.spread, 3.0);
    EXPECT_DOUBLE_EQ(row.cores, 3.9);
    EXPECT_DOUBLE_EQ(row.speedup, 150.0 / 42);
}

TEST(ScalingNotes, EachMarkOfTheTableIsExplainedOnlyWhereARowHasIt) {
    struct row {
        const char* name;
        std::vector<scaling_row> rows;
        std::vector<std::wstring> says;
        std::vector<std::wstring> not_says;
    };
    const scaling_row steady1{1, 80, 1, 80, 1.1, 1.0, 0.95};
    const scaling_row steady2{2, 42, 2, 80, 1.2, 1.9, 1.8};
    const std::wstring spread = L"! Runs differ by more than 2x on ";
    const std::wstring noise = L"but not in every round: noise";
    const std::wstring fault = L"in every round: the threads did";
    const row rows[] = {
        {"steady",
         {steady1, steady2},
         {L"every result equal to the serial one"},
         {spread, noise, fault}},
        {"a wide spread",
         {steady1, {2, 42, 2, 80, 2.5, 1.9, 1.8}, {4, 30, 3, 80, 3.0, 2.7, 2.0}},
         {spread + L"2 and 4 threads: "},
         {noise, fault}},
        {"an efficiency above 1 in some rounds",
         {{1, 78, 1, 80, 1.1, 1.03, 0.97}, steady2},
         {L"* Efficiency above 1 on 1 thread, " + noise},
         {spread, fault}},
        {"an efficiency above 1 in every round",
         {steady1, {2, 38, 2, 80, 1.1, 2.1, 2.04}},
         {L"* Efficiency above 1 on 2 threads " + fault, L"a measurement\n  fault"},
         {spread, noise}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::wstring text = notes_of(r.rows);
        for (const auto& s : r.says) EXPECT_NE(text.find(s), std::wstring::npos) << s;
        for (const auto& s : r.not_says) EXPECT_EQ(text.find(s), std::wstring::npos) << s;
    }
}

}  // namespace
