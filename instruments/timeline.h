// The terminal timeline: a recorded parallel run as one row per thread.
#pragma once

#include <ostream>

#include "instruments/run_trace.h"

// Columns the run is drawn over.
inline constexpr int timeline_columns = 72;

// Writes, when a serial run is recorded (in `serial_group`, or else in
// `group`), both runs to one scale first: a row for each over columns that fit
// a terminal of `width` characters (at most 72), a time axis and their times.
// Runs of one group are drawn where they ran; a serial run recorded apart
// (--scaling's) is placed end to end with the parallel run.
//
// Then the last parallel run of `group` (its "parallel run" region): a
// heading, one row per thread of the scheduler (the caller first) over
// timeline_columns equal columns, a time axis in milliseconds and a legend.
// A column is marked when the thread worked for at least half of it: a full
// block (#) for its own lane, a shade (+) for work taken from another
// thread's lane, whichever took longer; blank while it was idle. The
// characters in brackets stand in when `utf8` is false. For parallel_invoke
// it then says where each function ran, named by `labels`.
void write_timeline(std::wostream& out, const trace_group& group, const trace_labels& labels,
                    bool utf8, int width = 80, const trace_group* serial_group = nullptr);

// Columns of the drawing of both runs in a terminal `width` characters wide.
int one_scale_columns(int width);
