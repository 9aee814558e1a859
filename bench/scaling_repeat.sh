#!/usr/bin/env bash
# The --scaling curve, repeated: RUNS processes of the program's --scaling on
# option 1 for N, each after the warm program on the same CPUs, and the
# one-thread row of each (its speedup should read about 1), then every row.
#
#   bash bench/scaling_repeat.sh [CPUS] [RUNS] [N] [PROGRAM]
#       defaults: all CPUs, 10 runs, N = 1e8, build/release/parallel-demo
set -euo pipefail
cd "$(dirname "$0")/.."
cpus=${1:-0-$(($(nproc) - 1))}
runs=${2:-10}
n=${3:-100000000}
program=${4:-build/release/parallel-demo}
warm=build/release/bench/warm
echo "CPUs ${cpus}, ${runs} runs of --scaling, option 1, N = ${n}; $(uptime)"
for run in $(seq 1 "${runs}"); do
    taskset -c "${cpus}" "${warm}" 6144 > /dev/null
    out=$(taskset -c "${cpus}" "${program}" --option 1 --number "${n}" --scaling)
    # The table's rows: threads, ms, serial ms, spread, speedup, efficiency, cores.
    rows=$(awk '/^threads +ms/ {t = 1; next} t && NF == 0 {exit} t {print}' <<<"${out}")
    one=$(awk '$1 == 1 {print $5}' <<<"${rows}")
    echo "run ${run}: speedup on 1 thread ${one}"
    sed 's/^/    /' <<<"${rows}"
done
echo "$(uptime)"
