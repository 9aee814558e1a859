#!/usr/bin/env bash
# Option 2 on T threads on CPUS, with and without a busy loop of this script's own pinned to CPU HC (one CPU shared, controlled).
#   bash bench/option2_steady_hog.sh OUT [ROUNDS] [T] [CPUS] [HC]   (absolute OUT; defaults 3 4 0-3 3)
cd "$(dirname "$0")/../build/release/bench"
out=$1; reps=${2:-3}; T=${3:-4}; CPUS=${4:-0-3}; HC=${5:-3}
je="LD_PRELOAD=libjemalloc.so.2 MALLOC_CONF=thp:always,metadata_thp:auto,dirty_decay_ms:-1,muzzy_decay_ms:-1"
huge="GLIBC_TUNABLES=glibc.malloc.hugetlb=1"
{
echo "option 2, taskset -c $CPUS, $T threads, 15 runs a process; hog = a busy loop pinned to CPU $HC for the process's life; $(uptime)"
v=("ours||./demos_bench --steady 2 0 15 $T"
   "OpenMP O2 guided,16 +huge|$huge|./openmp_O2 --steady 2 0 15 $T guided,16"
   "OpenMP O2 dynamic,16 +huge|$huge|./openmp_O2 --steady 2 0 15 $T dynamic,16"
   "oneTBB O2 auto +jemalloc|$je|./tbb_O2 --steady 2 0 15 $T auto")
for rep in $(seq 1 $reps); do
 order=$(for i in 0 1 2 3 4 5 6 7; do echo "$RANDOM $i"; done | sort -n | cut -d' ' -f2)
 for j in $order; do
  i=$((j/2)); h=$((j%2))
  IFS='|' read -r name env cmd <<< "${v[$i]}"
  ./warm >/dev/null
  mode=quiet
  if [ $h = 1 ]; then taskset -c $HC sh -c 'while :; do :; done' & hp=$!; mode=hog; fi
  env $env taskset -c $CPUS $cmd 2>&1 | grep -v serial | sed "s/^/$mode|round $rep|$name|/"
  if [ $h = 1 ]; then kill $hp; wait $hp 2>/dev/null; fi
 done
done
uptime
} > $out 2>&1
