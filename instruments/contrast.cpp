/*
 * Times a demonstration's loop run serially and then each way of sharing its total, checks each
 * way's tally against the serial one, and writes a table with the lessons it supports.
 * show_contrast fills one contrast_figures: first what describes the run, then a row for each way,
 * then timings and tallies round by round, and medians last. The text builders read that finished
 * struct and measure nothing, so they must be called after it is filled. They return narrow
 * strings, which are wrapped and widened only on the way to std::wcout.
 */
#include "instruments/contrast.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "instruments/cpu_time.h"
#include "instruments/progress.h"
#include "parallel/parallel.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Rounds of the serial run and every way, fewer when the ways are slow (a
// mutex per update takes seconds at N = 1e9): none is begun past its share
// of the budget.
constexpr int most_rounds = 3;
// The shares are worked out in whole seconds: a second round begins only if at most 6 s have
// passed (20 * 1 / 3), a third only if at most 13 s have (20 * 2 / 3). A round once begun runs to
// its end, so the total can pass 20 s.
constexpr auto round_budget = std::chrono::seconds(20);
// Before each timed run, as in --scaling: the workers that have worked go to
// sleep within about a millisecond.
constexpr auto settle = std::chrono::milliseconds(10);

template <typename Work>
double time_ms(Work work) {
    // The pause comes before the clock is read, so it is not counted in the result.
    std::this_thread::sleep_for(settle);
    const auto start = clock_type::now();
    work();
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Each char becomes one wide character, which suits ASCII only: a UTF-8 letter of several bytes
// would come out as several characters.
std::wstring widened(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// `text` in lines of at most 80 columns, broken at blanks.
std::wstring wrapped(const std::string& text) {
    std::wstring out;
    std::size_t line = 0;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        // The 1 is the blank before the word: after 74 columns a word of 5 letters still fits (74
        // + 1 + 5 = 80), one of 6 starts a new line. A word longer than 80 is not cut but gets a
        // line to itself.
        if (line != 0 && line + 1 + word.size() > 80) {
            out += L'\n';
            line = 0;
        } else if (line != 0) {
            out += L' ';
            ++line;
        }
        out += widened(word);
        line += word.size();
    }
    return out;
}

// How far `got` is from `expected`, positive when short.
std::int64_t missed(std::uint64_t expected, std::uint64_t got) {
    // The unsigned difference wraps and the cast brings the sign back: 100 expected and 88 got
    // gives 12, while 103 got gives -3.
    return static_cast<std::int64_t>(expected - got);
}

// A way that cannot lose an update.
bool always_right(contrast_way way) { return way != contrast_way::load_then_store; }

// Unsigned gaps in count and sum, added so that opposite errors cannot cancel. It serves only to
// choose a row's worst run; the texts use missed(), which keeps the sign.
std::uint64_t distance(const tally& expected, const tally& got) {
    const auto apart = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; };
    return apart(expected.count, got.count) + apart(expected.sum, got.sum);
}

// Expects std::wcout already set to fixed with two decimals. setw holds for one output only, but
// left and right last, so each row switches back to right before its numbers.
void write_table(const contrast_figures& f) {
    std::wcout << L'\n' << wrapped(contrast_table_note(f))
               << L"\n\nway                                          ms   speedup  result\n"
               << std::left << std::setw(38) << L"serial, into plain totals" << std::right
               << std::setw(10) << f.serial_ms << std::setw(10) << 1.0 << L"  the check\n";
    for (const contrast_row& r : f.rows) {
        std::wcout << std::left << std::setw(38) << widened(r.name) << std::right << std::setw(10)
                   << r.ms << std::setw(10) << r.speedup << L"  "
                   << widened(contrast_result_text(f, r)) << L'\n';
    }
}

// The row of `way`; none in figures made without it.
const contrast_row* row_of(const contrast_figures& f, contrast_way way) {
    const auto found = std::find_if(f.rows.begin(), f.rows.end(),
                                    [way](const contrast_row& r) { return r.way == way; });
    // The pointer is into f.rows, so it is good only while those figures live and the rows are not
    // added to.
    return found == f.rows.end() ? nullptr : &*found;
}

// What the shared total by a load then a store did, and what it means.
std::string lost_update_text(const contrast_figures& f, const contrast_row& lost) {
    if (lost.wrong_runs != 0) {
        std::string text =
            "The shared total with a load then a store lost updates: two threads loaded the same "
            "total, and the later store wiped out what the other added.";
        if (f.sums) {
            text += " Its worst run's count was wrong by " +
                    std::to_string(missed(f.serial.count, lost.worst.count)) + " and its sum by " +
                    std::to_string(missed(f.serial.sum, lost.worst.sum)) + ".";
        }
        return text;
    }
    // A clean result needs a different explanation on one thread, where no update can be lost,
    // than on several, where it was luck.
    if (f.threads == 1) {
        return "The shared total with a load then a store came out right in every run here: on "
               "one thread no other thread can store between its load and its store. Nothing "
               "makes it right: on more threads it loses updates.";
    }
    return "The shared total with a load then a store came out right in every run here: its "
           "threads never happened to load the same total at once. Nothing makes it right: "
           "another run, or another machine, loses updates.";
}

// What the table shows, a paragraph to a line or more.
void write_lessons(const contrast_figures& f) {
    std::wcout << L'\n';
    for (const std::string& lesson : contrast_lessons(f)) std::wcout << wrapped(lesson) << L'\n';
}

}  // namespace

std::string contrast_heading(const contrast_figures& f) {
    return "Option " + std::to_string(f.option) + ": " + f.title + ", on " +
           std::to_string(f.threads) + (f.threads == 1 ? " thread" : " threads") +
           ", done the ways a learner tries first.";
}

std::string contrast_table_note(const contrast_figures& f) {
    return "The medians of " + std::to_string(f.rounds) + (f.rounds == 1 ? " round" : " rounds") +
           " of the serial run and each way in turn. The serial run gave " +
           (f.sums ? "the sum " + std::to_string(f.serial.sum) + " of " +
                         std::to_string(f.serial.count) + " numbers"
                   : "the count " + std::to_string(f.serial.count)) +
           ", which each way is checked against.";
}

std::vector<std::string> contrast_lessons(const contrast_figures& f) {
    std::vector<std::string> lessons;
    if (const contrast_row* lost = row_of(f, contrast_way::load_then_store))
        lessons.push_back(lost_update_text(f, *lost));
    // The lessons after this compare the cost of sharing between threads, which one thread cannot
    // show, so the list ends here.
    if (f.threads == 1) {
        lessons.emplace_back(
            "On one thread nothing passes between threads, so the ways cost about the same: run "
            "it on more threads to see what sharing costs.");
        return lessons;
    }
    lessons.emplace_back(
        "fetch_add and the mutex are right, but every update waits for the one total's cache "
        "line, which the threads pass between them (and the mutex for the lock too).");
    const contrast_row* packed = row_of(f, contrast_way::packed_slots);
    const contrast_row* padded = row_of(f, contrast_way::padded_slots);
    if (packed != nullptr && padded != nullptr)
        lessons.push_back(contrast_false_sharing_text(packed->ms, padded->ms));
    lessons.emplace_back(
        "combinable keeps each thread's total on lines of its own and adds them up once, after "
        "the loop.");
    return lessons;
}

std::string contrast_result_text(const contrast_figures& f, const contrast_row& row) {
    if (row.wrong_runs == 0) return "right";
    std::string text = "wrong by " + std::to_string(missed(f.serial.count, row.worst.count));
    // The share of wrong runs is given only when some came out right; with 3 wrong of 3 the text
    // stops after the number.
    if (row.wrong_runs < f.rounds) {
        text +=
            " (" + std::to_string(row.wrong_runs) + " of " + std::to_string(f.rounds) + " runs)";
    }
    return text;
}

std::string contrast_false_sharing_text(double packed_ms, double padded_ms) {
    // The 0 only avoids a division by zero; it is never printed, since the same condition returns
    // early below.
    const double ratio = padded_ms > 0 ? packed_ms / padded_ms : 0;
    std::ostringstream times;
    times.setf(std::ios::fixed);
    times.precision(1);
    times << ratio;
    std::string text =
        "Side by side, the slots share cache lines, so each thread's store takes the line "
        "from its neighbours (false sharing): ";
    if (padded_ms <= 0) return text + "the runs were too short here to compare it.";
    // The unrounded ratio decides: 1.46 is printed as 1.5 yet takes the last text.
    if (ratio >= 1.5) return text + times.str() + " times as long as on lines of their own.";
    return text + "here " + times.str() +
           " times as long as on lines of their own, as its updates are too few beside the "
           "work between them for the lines' travel to show.";
}

bool show_contrast(const demonstration& d, std::uint64_t n, contrast_figures* figures) {
    const std::unique_ptr<contrast_loop> loop = d.contrast(n);
    contrast_figures f;
    f.option = d.option;
    f.title = d.title(n);
    f.left_out = loop->left_out();
    f.threads = Concurrency::CurrentScheduler::Get()->concurrency();
    f.sums = loop->sums();
    // Kept because the table changes both for the whole stream; they are put back before
    // returning.
    const std::ios_base::fmtflags flags = std::wcout.flags();
    const std::streamsize precision = std::wcout.precision();
    progress_line progress("--contrast");
    progress.print([&] {
        std::wcout << wrapped(contrast_heading(f)) << L'\n';
        if (!f.left_out.empty()) std::wcout << wrapped(f.left_out) << L'\n';
        std::wcout << std::flush;
    });

    const auto ways = contrast_ways();
    for (const contrast_way way : ways) {
        contrast_row r;
        r.way = way;
        r.name = contrast_way_name(way);
        // All rows exist before the first round, so references into f.rows taken in the loop stay
        // valid.
        f.rows.push_back(r);
    }
    std::vector<double> serial_ms;
    std::vector<std::vector<double>> ms(ways.size());
    bool right = true;
    const auto start = clock_type::now();
    for (int round = 0; round < most_rounds; ++round) {
        // The first round is exempt, so the medians below always have at least one value.
        if (round != 0 && clock_type::now() - start > round_budget * round / most_rounds) break;
        ++f.rounds;
        const std::string of =
            "round " + std::to_string(round + 1) + " of " + std::to_string(most_rounds) + ", ";
        progress.say(of + "the serial run");
        serial_ms.push_back(time_ms([&] { f.serial = loop->run_serially(); }));
        // Each round starts one way further on, so that no way always follows
        // the same one.
        for (std::size_t k = 0; k < ways.size(); ++k) {
            // Round 0 starts at row 0, round 1 at row 1, and the remainder wraps round to the rows
            // passed over.
            contrast_row& r = f.rows[(k + static_cast<std::size_t>(round)) % ways.size()];
            progress.say(of + r.name);
            tally got;
            // The row's own index, not k, picks the list, so ms[k] still belongs to rows[k]
            // whatever the starting point.
            ms[static_cast<std::size_t>(&r - f.rows.data())].push_back(
                time_ms([&] { got = loop->run(r.way); }));
            if (got != f.serial) {
                ++r.wrong_runs;
                if (always_right(r.way)) right = false;
            }
            // The first round sets worst even when right; later ones replace it only when strictly
            // further off.
            if (round == 0 || distance(f.serial, got) > distance(f.serial, r.worst)) r.worst = got;
        }
    }
    f.serial_ms = median(serial_ms);
    for (std::size_t k = 0; k < ways.size(); ++k) {
        f.rows[k].ms = median(ms[k]);
        std::vector<double> speedups;
        // Each time is set against the serial run of its own round. With serial runs of 100, 120
        // and 90 ms and a way's of 50, 40 and 45, the ratios are 2, 3 and 2, so the speedup is 2,
        // not 100 / 45.
        for (std::size_t round = 0; round < serial_ms.size(); ++round)
            speedups.push_back(ms[k][round] > 0 ? serial_ms[round] / ms[k][round] : 0);
        f.rows[k].speedup = median(speedups);
    }
    progress.print([&] {
        std::wcout << std::fixed << std::setprecision(2);
        write_table(f);
        write_lessons(f);
        if (!right) {
            std::wcout << L"\n**A way that cannot lose an update gave a wrong result: the "
                          L"runtime or the\nmachine is at fault.\n";
        }
        std::wcout.flush();
    });
    std::wcout.flags(flags);
    std::wcout.precision(precision);
    if (figures != nullptr) *figures = f;
    return right;
}
