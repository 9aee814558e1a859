// The terminal timeline: a recorded parallel run as one row per thread.
#pragma once

#include <ostream>

#include "instruments/run_trace.h"

// Columns the run is drawn over.
inline constexpr int timeline_columns = 72;

// Writes the last parallel run of `group` (its "parallel run" region): a
// heading, one row per thread of the scheduler (the caller first) over
// timeline_columns equal columns, a time axis in milliseconds and a legend.
// A column is marked when the thread worked for at least half of it: a full
// block (#) for its own lane, a shade (+) for work taken from another
// thread's lane, whichever took longer; blank while it was idle. The
// characters in brackets stand in when `utf8` is false. For parallel_invoke
// it then says where each function ran, named by `labels`.
void write_timeline(std::wostream& out, const trace_group& group, const trace_labels& labels,
                    bool utf8);
