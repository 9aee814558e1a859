// The report page: a recorded run as one self-contained HTML page that any
// current browser opens from the file system, with no network and no other
// file. It needs no script: the pictures are inline SVG, each stretch's
// details in its tooltip (<title>); a small script only adds zooming.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "instruments/contrast.h"
#include "instruments/cpu_time.h"
#include "instruments/run_trace.h"
#include "instruments/scaling.h"

// What the program knows of a run besides its recorded groups.
struct report_facts {
    std::string title;                     // the command line, as typed
    std::optional<double> parallel_cores;  // a plain run's parallel run: cores kept busy
    // With --scaling: its table, the groups then being those show_scaling
    // records (the serial runs, then one group per thread count).
    const scaling_figures* scaling = nullptr;
    std::string cpu_set;  // the CPUs the process may run on, "0-14"
    unsigned cpus = 0;    // what the scheduler sizes itself to
    // A plain run's parallel run: how long its threads waited for a CPU.
    std::optional<off_cpu_time> off_cpu;
};

// Most marks one timeline may draw (--scaling's timeline of each thread count
// fewer): stretches too narrow to see are merged into marks of their own until
// the count fits, so that the page's size does not grow with the number of
// stretches a run had. A mark takes about 250 bytes.
inline constexpr std::size_t report_marks_per_timeline = 1500;
inline constexpr std::size_t report_marks_per_thread_count = 500;

// Writes the page of `groups` (a plain run: its one group): a summary (the
// two times, the speedup, the cores kept busy, the CPU set, the threads);
// both runs to one scale, the serial run on the caller's row and the parallel
// run on every thread's; the parallel run again, stretched to the full width;
// each thread's share of the work; where the run's thread-time went
// (thread_time.h), each part's nanoseconds in its row's data-ns; and, with
// --scaling, the speedup against the ideal, the efficiency, the thread-time
// of each count and a timeline for each thread count. Every
// stretch of work carries its offsets in the demonstration's terms as data
// attributes (data-first and data-last, or data-ranges for merged marks; a
// function's data-function and data-task), and a taken one data-from, the
// thread that held its lane ("none" when no thread had taken it).
void write_report_html(std::ostream& out, const std::vector<trace_group>& groups,
                       const trace_labels& labels, const report_facts& facts);

// Writes the page of --contrast's `figures` in the same frame: the heading
// (what was computed, on how many threads), a summary (the serial run, the
// rounds, the CPU set, the threads: `facts` gives the command line and the
// CPUs), the table drawn as bars to one scale with the serial run's time
// marked across them and each wrong way striped, the table itself, and what
// it shows in the words the terminal uses. Each bar's group carries its
// data-way, data-ms and data-result ("check", "right" or "wrong"); the
// picture its data-scale (px per ms) and data-left (where the bars start).
void write_contrast_html(std::ostream& out, const contrast_figures& figures,
                         const report_facts& facts);

// The CPUs this process may run on, as a list of ranges: "0-7,16-23".
std::string affinity_text();
