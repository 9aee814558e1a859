// The terminal timeline: a recorded parallel run as one row per thread.
#pragma once

#include <optional>
#include <ostream>

#include "instruments/cpu_time.h"
#include "instruments/run_trace.h"

// Most columns either picture is drawn over.
inline constexpr int timeline_columns = 72;

// The narrowest terminal the pictures fit; a narrower one is taken as this.
inline constexpr int least_timeline_width = 40;

// Writes, when a serial run is recorded (in `serial_group`, or else in
// `group`), both runs to one scale first: a row for each, a time axis and
// their times. Runs of one group are drawn where they ran; a serial run
// recorded apart (--scaling's) is placed end to end with the parallel run.
//
// Then the last parallel run of `group` (its "parallel run" region): a
// heading, one row per thread of the scheduler (the caller first) over equal
// columns, a time axis in milliseconds and a legend. A column is marked when
// the thread worked for at least half of it: a full block (#) for its own
// lane, a shade (+) for work taken from another thread's lane, whichever took
// longer; blank while it was idle. The characters in brackets stand in when
// `utf8` is false. For parallel_invoke it then says where each function ran,
// named by `labels`. Last, where the run's thread-time went (thread_time.h)
// when its serial run is recorded, with the threads' time off their CPUs
// during the run when `off_cpu` has it.
//
// Every line fits a terminal `width` characters wide (40 or more): the
// pictures' columns shrink to it, and text lines are broken at blanks.
void write_timeline(std::wostream& out, const trace_group& group, const trace_labels& labels,
                    bool utf8, int width = 80, const trace_group* serial_group = nullptr,
                    const std::optional<off_cpu_time>& off_cpu = std::nullopt);

// Columns of the drawing of both runs, and of the parallel run's, in a
// terminal `width` characters wide: at most timeline_columns.
int one_scale_columns(int width);
int parallel_run_columns(int width);
// `width`, or least_timeline_width when it is narrower.
int fitted_width(int width);
