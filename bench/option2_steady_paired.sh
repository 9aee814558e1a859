#!/usr/bin/env bash
# Option 2's steady state, paired rounds: ours and the peers' best settings, each after the warm program, shuffled.
#   bash bench/option2_steady_paired.sh OUT [ROUNDS]   (absolute OUT)
# mode "all": every child on all 15 CPUs (as the earlier rounds); mode "own": taskset -c 0..t-1 per thread count
cd "$(dirname "$0")/../build/release/bench"
out=$1; rounds=${2:-5}
je="LD_PRELOAD=libjemalloc.so.2 MALLOC_CONF=thp:always,metadata_thp:auto,dirty_decay_ms:-1,muzzy_decay_ms:-1"
huge="GLIBC_TUNABLES=glibc.malloc.hugetlb=1"
tbbm="LD_PRELOAD=libtbbmalloc_proxy.so.2 TBB_MALLOC_USE_HUGE_PAGES=1"
{
echo "paired steady-state rounds, option 2, 9 runs each, each child after warm 6144, order shuffled per round; all = 15 CPUs, counts 4,8,15; own = taskset 0..t-1 per count; $(uptime)"
variants=()
for mode in all own4 own8; do
  case $mode in all) pre=""; counts=4,8,15;; own4) pre="taskset -c 0-3"; counts=4;; own8) pre="taskset -c 0-7"; counts=8;; esac
  variants+=("$mode|ours||$pre ./demos_bench --steady 2 0 9 $counts"
    "$mode|OpenMP O2 guided,16 +huge|$huge|$pre ./openmp_O2 --steady 2 0 9 $counts guided,16"
    "$mode|OpenMP O2 static +huge|$huge|$pre ./openmp_O2 --steady 2 0 9 $counts static"
    "$mode|oneTBB O2 static +tbbmalloc|$tbbm|$pre ./tbb_O2 --steady 2 0 9 $counts static"
    "$mode|oneTBB O2 auto +jemalloc|$je|$pre ./tbb_O2 --steady 2 0 9 $counts auto")
done
for round in $(seq 1 $rounds); do
  order=$(for i in "${!variants[@]}"; do echo "$RANDOM $i"; done | sort -n | cut -d' ' -f2)
  for i in $order; do
    IFS='|' read -r mode name env cmd <<< "${variants[$i]}"
    ./warm > /dev/null
    env $env $cmd | grep -v serial | sed "s/^/$mode|round $round|$name|/"
  done
  echo "# end of round $round: $(uptime)"
done
uptime
} > $out 2>&1
