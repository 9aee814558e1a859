#!/bin/bash
# Ours against OpenMP's fastest option 1 setting of the 0-7 row, each a fresh
# process after the warm program: the child's own figures, then its page
# faults, task clock, and the TLB shootdowns the machine took meanwhile.
cd "$(dirname "$0")/.."
cpus=${1:-0-7}
tlb() { awk '/TLB/ { s = 0; for (i = 2; i <= NF; ++i) if ($i ~ /^[0-9]+$/) s += $i; print s }' /proc/interrupts; }
for i in 1 2 3 4 5 6; do
  for w in ours omp; do
    taskset -c $cpus build/release/bench/warm > /dev/null
    t0=$(tlb)
    if [ $w = ours ]; then
      out=$(taskset -c $cpus perf stat -x, -e page-faults,task-clock -o /tmp/ps.$w build/release/bench/first_run --child 1)
    else
      out=$(LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2 MALLOC_CONF=thp:always,metadata_thp:auto taskset -c $cpus perf stat -x, -e page-faults,task-clock -o /tmp/ps.$w build/release/bench/openmp_O3 --first-run 1 guided,8192)
    fi
    t1=$(tlb)
    pf=$(awk -F, '/page-faults/ {print $1}' /tmp/ps.$w); tc=$(awk -F, '/task-clock/ {print $1}' /tmp/ps.$w)
    echo "$w $out faults $pf task_ms $tc tlb $((t1 - t0))"
  done
done
