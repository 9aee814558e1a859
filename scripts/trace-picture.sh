#!/usr/bin/env bash
# Draws the last parallel run of a trace written by --trace with all its
# threads at once: one row per thread, the caller on top, a box for each
# stretch of work, coloured by whether it came from the thread's own lane or
# was taken from another's, and the caller's wait in grey.
#   bash scripts/trace-picture.sh TRACE.json PICTURE.png [GROUP]
# GROUP is the trace's process number (pid); the last one (with --scaling, the
# largest thread count) by default.
set -euo pipefail
if [ $# -lt 2 ]; then
    echo "usage: $0 TRACE.json PICTURE.png [GROUP]" >&2
    exit 2
fi
trace=$1
picture=$2
here=$(dirname "$0")
source "${here}/packages.sh"
bash "${here}/install-deps.sh" "${trace_tool_packages[@]}" >&2

pid=${3:-$(jq '[.traceEvents[].pid] | max' "${trace}")}
work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT

# The run: its last "parallel run" on the caller. Boxes: thread, start and end
# in ms from the run's start, and what they were.
jq -r --argjson pid "${pid}" '
    .traceEvents as $all
    | ([$all[] | select(.ph == "X" and .pid == $pid and .tid == 0 and .name == "parallel run")]
       | max_by(.ts)) as $run
    | $all[]
    | select(.ph == "X" and .pid == $pid and (.cat == "work" or .cat == "wait")
             and .ts >= $run.ts - 0.001 and .ts + .dur <= $run.ts + $run.dur + 0.001)
    | [.tid, (.ts - $run.ts) / 1000, (.ts + .dur - $run.ts) / 1000,
       (if .cat == "wait" then "wait" else .args.lane end)]
    | @tsv' "${trace}" > "${work}/boxes.tsv"
[ -s "${work}/boxes.tsv" ] || { echo "$0: no parallel run with work in group ${pid}" >&2; exit 1; }

# Names, paths and numbers go to gnuplot as its script's arguments, which it
# reads as data: a name or path holding quotes is drawn or opened as it is.
threads=$(jq --argjson pid "${pid}" \
    '[.traceEvents[] | select(.ph == "M" and .pid == $pid and .name == "thread_name")] | length' \
    "${trace}")
# A line of thread, tab and name for each thread; within a name, a tab or a
# line break stands as a space.
rows=$(jq -r --argjson pid "${pid}" '
    .traceEvents[] | select(.ph == "M" and .pid == $pid and .name == "thread_name")
    | "\(.tid)\t\(.args.name | sub(" \\(.*\\)$"; "") | gsub("[\t\n\r]"; " "))"' "${trace}")
group=$(jq -r --argjson pid "${pid}" \
    '.traceEvents[] | select(.ph == "M" and .pid == $pid and .name == "process_name") | .args.name' \
    "${trace}")
run_ms=$(jq -r --argjson pid "${pid}" '
    [.traceEvents[] | select(.ph == "X" and .pid == $pid and .tid == 0 and .name == "parallel run")]
    | max_by(.ts) | .dur / 1000 | . * 10 | round / 10' "${trace}")

gnuplot -c "${here}/trace-picture.gnuplot" "${work}/boxes.tsv" "${rows}" \
    "${picture}" "${threads}" "${run_ms}" "${group}"
echo "${picture}"
