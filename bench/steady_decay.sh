#!/bin/bash
# Ours in the steady state (option 1, N = 1e8, 5 runs per count) with the
# program's jemalloc settings (A) and with jemalloc's default decay (B), in turns.
cd "$(dirname "$0")/.."
for round in 1 2 3; do
  for w in A B; do
    build/release/bench/warm > /dev/null
    if [ $w = A ]; then r=$(build/release/bench/demos_bench --steady 1 100000000 5 1,4,15 2>&1 | tr '\n' ' ')
    else r=$(MALLOC_CONF=dirty_decay_ms:10000,muzzy_decay_ms:10000 build/release/bench/demos_bench --steady 1 100000000 5 1,4,15 2>&1 | tr '\n' ' '); fi
    echo "$round $w $r"
  done
done
