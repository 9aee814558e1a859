// The trace file: a recorded run in the trace event format that trace viewers
// read, {"traceEvents": [...]}, with times in microseconds.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "instruments/run_trace.h"

// Writes `groups` as one trace: each group a process (named after it) whose
// threads are named "caller" and "worker k (parallel-wk)"; each region, call,
// stretch of work and wait a complete event ("ph": "X") on its thread, the
// work's args giving its first and last index (offsets in nested calls) and
// the lane it came from. Times count from the first thing recorded; `title`
// names the run in "otherData". A byte of any string that is not UTF-8 is
// written as U+FFFD.
void write_trace_json(std::ostream& out, const std::vector<trace_group>& groups,
                      const trace_labels& labels, const std::string& title);
