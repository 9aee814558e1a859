#!/bin/bash
# ours with the program's jemalloc settings (A) against the same with jemalloc's
# default 10 s decay of freed pages (B): first_run children, warm before each,
# shuffled pairs from a fixed seed.
cd "$(dirname "$0")/.."
RANDOM=2611
for cpus in 0-14 0-3; do
  for i in $(seq 1 11); do
    if (( RANDOM % 2 )); then order="A B"; else order="B A"; fi
    for w in $order; do
      taskset -c $cpus build/release/bench/warm > /dev/null
      if [ $w = A ]; then r=$(taskset -c $cpus build/release/bench/first_run --child 1)
      else r=$(MALLOC_CONF=dirty_decay_ms:10000,muzzy_decay_ms:10000 taskset -c $cpus build/release/bench/first_run --child 1); fi
      echo "$cpus $w $r"
    done
  done
done
