#!/usr/bin/env bash
# perf stat of option 2 on T threads on CPUS: each program with COUNTS T (20 runs) and T five times (100 runs); the difference is 80 parallel runs.
#   bash bench/option2_steady_pstat.sh OUT [REPS] [T] [CPUS]   (absolute OUT; defaults 3 4 0-3)
cd "$(dirname "$0")/../build/release/bench"
out=$1; reps=${2:-3}; T=${3:-4}; CPUS=${4:-0-3}
je="LD_PRELOAD=libjemalloc.so.2 MALLOC_CONF=thp:always,metadata_thp:auto,dirty_decay_ms:-1,muzzy_decay_ms:-1"
huge="GLIBC_TUNABLES=glibc.malloc.hugetlb=1"
{
echo "perf stat, option 2, taskset -c $CPUS, 20 runs a count, COUNTS $T and 5 times $T; $(uptime)"
v=("ours||./demos_bench --steady 2 0 20 C"
   "OpenMP O2 guided,16 +huge|$huge|./openmp_O2 --steady 2 0 20 C guided,16"
   "oneTBB O2 auto +jemalloc|$je|./tbb_O2 --steady 2 0 20 C auto")
for rep in $(seq 1 $reps); do
 order=$(for i in 0 1 2 3 4 5; do echo "$RANDOM $i"; done | sort -n | cut -d' ' -f2)
 for j in $order; do
  i=$((j/2)); if [ $((j%2)) = 0 ]; then C=$T; else C=$T,$T,$T,$T,$T; fi
  IFS='|' read -r name env cmd <<< "${v[$i]}"
  cmd=${cmd/ C/ $C}
  ./warm >/dev/null
  echo "== rep $rep | $name | counts $C"
  env $env perf stat -x, -e task-clock,context-switches,cpu-migrations,cycles,instructions taskset -c $CPUS $cmd 2>&1 | grep -v serial
 done
done
uptime
} > $out 2>&1
