// A hand-made --contrast table for the page's tests: option 1 on 4 threads,
// every figure chosen, the shared total by a load then a store wrong in two
// of three rounds.
#pragma once

#include "instruments/contrast.h"

namespace contrast_tables {

// The serial run took 40 ms; the slowest way, the mutex, 160 ms.
inline contrast_figures four_threads() {
    contrast_figures f;
    f.option = 1;
    f.title = "the multiples of seven from 1 to 100";
    f.left_out = "Option 1's lists would need a lock or per-thread storage to be shared.";
    f.threads = 4;
    f.rounds = 3;
    f.sums = true;
    f.serial = {735, 14};
    f.serial_ms = 40;
    const struct {
        contrast_way way;
        double ms, speedup;
        int wrong_runs;
        tally worst;
    } rows[] = {
        {contrast_way::load_then_store, 20, 2, 2, {700, 12}},
        {contrast_way::fetch_add, 80, 0.5, 0, {735, 14}},
        {contrast_way::mutex_per_update, 160, 0.25, 0, {735, 14}},
        {contrast_way::packed_slots, 30, 1.33, 0, {735, 14}},
        {contrast_way::padded_slots, 10, 4, 0, {735, 14}},
        {contrast_way::combinable_totals, 5, 8, 0, {735, 14}},
    };
    for (const auto& r : rows) {
        contrast_row row;
        row.way = r.way;
        row.name = contrast_way_name(r.way);
        row.ms = r.ms;
        row.speedup = r.speedup;
        row.wrong_runs = r.wrong_runs;
        row.worst = r.worst;
        f.rows.push_back(row);
    }
    return f;
}

}  // namespace contrast_tables
